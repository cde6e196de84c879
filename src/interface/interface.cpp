// The module's one export: it fills the host's table of entry points.
#include "lmolefio.h"

#include "interface/context_slots.h"
#include "reader/document.h"
#include "writer/writer_entry_points.h"

// Hands the host the library's functions by filling a table the host supplies. The assertion pins
// that table to 22 pointers, the number of assignments below, so a slot added to the header breaks
// the build until this check is revisited.
static_assert(sizeof(OLEInterface) == 22 * sizeof(void *), "OLEInterface holds 22 slots");

// The host provides the table, with room for all 22 slots, and gets the same pointer back.
extern "C" LMOLEFIO_API OLEInterface *OLE_CALL GetOLEInterface(OLEInterface *table) {
  table->pOLEopen = pOLEopen;
  table->pOLEclone = pOLEclone;
  table->iOLEopenStream = iOLEopenStream;
  table->iOLEfindStream = iOLEfindStream;
  table->iOLEopenSubStream = iOLEopenSubStream;
  table->lOLEseek = lOLEseek;
  table->lOLEtell = lOLEtell;
  table->lOLEread = lOLEread;
  table->iOLEclose = iOLEclose;
  table->iOLErelease = iOLErelease;
  table->iOLEcloseStream = iOLEcloseStream;
  table->pOLEstreamIo = pOLEstreamIo;
  table->pOLEfreeStreamIo = pOLEfreeStreamIo;
  table->iOLEgetWordPicture = iOLEgetWordPicture;
  table->lOLEopenPicture = lOLEopenPicture;
  table->iOLEopenStreamPath = iOLEopenStreamPath;
  table->iOLEentryType = iOLEentryType;
  table->iOLElistStorage = iOLElistStorage;
  table->pOLEopenWriter = pOLEopenWriter;
  table->iOLEopenEntry = iOLEopenEntry;
  table->iOLEwrite = iOLEwrite;
  table->iOLEgetTree = iOLEgetTree;
  return table;
}
