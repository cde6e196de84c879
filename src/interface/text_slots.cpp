// The extended table's text slots over format/unicode (the one UTF-8 codec) and the property
// layer's code page names.
#include "interface/text_slots.h"

#include "format/unicode.h"
#include "properties/code_page.h"

namespace {

// Checks the host's pointers and flags, then hands the work to the shared codec or the code page
// names. A null pointer is accepted when its length or capacity is 0, so a call without an output
// buffer still reaches the codec. The conversions return -1 for refused arguments.
int64_t OLE_CALL iOLEextUnitsToUtf8(const uint16_t *units, size_t count, char *out,
                                    size_t capacity) {
  if ((units == nullptr && count != 0) || (out == nullptr && capacity != 0))
    return -1;
  return static_cast<int64_t>(cfb::unitsToUtf8(units, count, out, capacity));
}

// Flag bits other than OLE_UTF8_SURROGATES are refused, not ignored.
int64_t OLE_CALL iOLEextUtf8ToUnits(const char *text, size_t length, uint16_t *out, size_t capacity,
                                    int32_t flags) {
  if ((text == nullptr && length != 0) || (out == nullptr && capacity != 0) ||
      (flags & ~OLE_UTF8_SURROGATES) != 0)
    return -1;
  return cfb::utf8ToUnits(text, length, out, capacity, (flags & OLE_UTF8_SURROGATES) != 0);
}

const char *OLE_CALL pOLEextCodePageName(uint32_t codePage) {
  return props::codePageName(codePage);
}

} // namespace

void fillTextSlots(OLEExtInterface *table) {
  table->iOLEextUnitsToUtf8 = iOLEextUnitsToUtf8;
  table->iOLEextUtf8ToUnits = iOLEextUtf8ToUnits;
  table->pOLEextCodePageName = pOLEextCodePageName;
}
