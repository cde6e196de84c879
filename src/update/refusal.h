// Which files a change refuses: those whose check finds damage a change could spread. One rule
// for every way a file is changed (in place, and the rewrite that replaces it), so that each
// refuses the same files with the same words.
#ifndef LMOLEFIO_UPDATE_REFUSAL_H
#define LMOLEFIO_UPDATE_REFUSAL_H

#include "lmolefio_ext.h"

#include <cstddef>
#include <cstdint>

namespace update {

// The runtime heap as an allocator, for the checker and the file model.
OLEAllocator runtimeHeap();

// True for a finding that refuses a change: an error (OLECHECK_ERROR) of any kind but those a
// change leaves as they were or mends. A change builds on the chains, the tables and the
// directory as they stand: a chain past the end of the file or into a free sector, a sector or an
// entry used twice, a loop, a directory that cannot be walked or a table the check could not read
// would hand the change sectors that other data holds. Siblings out of order
// (OLECHECK_SIBLING_ORDER: the change lays such trees out anew), entries no tree reaches
// (OLECHECK_UNREACHABLE: their sectors stay theirs), names longer than the field
// (OLECHECK_NAME_LENGTH) and header fields (OLECHECK_HEADER: a byte order, version or count the
// change keeps or mends) do not refuse; the one header field that does is the mini stream cutoff,
// which changeRefusal looks at itself.
bool refusesChange(const OLECheckFindingEx &finding);

// Checks the file behind io (read, seek and size) for a change. 0 when it may be changed;
// OLEERR_DAMAGED for a mini stream cutoff other than 4096 (readers differ on where the streams
// below it lie, and a change would add to them) or a refusing finding, with why (NUL-terminated,
// cut to size; the count of further refusing findings added); OLEERR_NOMEMORY; OLEERR_BADARG (null
// io). why may be null when size is 0.
int32_t changeRefusal(OLEIo64 *io, char *why, size_t size);

} // namespace update

#endif
