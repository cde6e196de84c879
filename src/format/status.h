// The library's internal result convention.
//
// An operation that can fail for more than one reason returns a Status, which a caller cannot
// drop unnoticed. Its values are the public error codes, so that an entry point whose result is an
// error code returns errorCode(status) unchanged. A yes-or-no question, or an operation with one
// way to fail, returns bool. Entry points keep the results their slots define (1/0, -1, a size, a
// pointer or an error code). Older internal operations keep the forms they were written with: the
// reader's opening operations a 16-bit 0/-1, its loaders 0/-1, the writer's operations an int32_t
// error code (statusOf turns one into a Status).
#ifndef LMOLEFIO_FORMAT_STATUS_H
#define LMOLEFIO_FORMAT_STATUS_H

#include "lmolefio.h"

#include <cstdint>

enum class [[nodiscard]] Status : int32_t{
    Ok = 0,
    NoMemory = OLEERR_NOMEMORY, // an allocator, a pool or the runtime heap gave nothing
    Corrupt = OLEERR_CORRUPT,   // the file contradicts itself
    BadState = OLEERR_BADSTATE, // not possible in the present state, the library's own included
    IoOpen = OLEERR_IOOPEN,     // the output I/O object cannot be used for writing
    Write = OLEERR_WRITE,       // the output I/O object has no write slot, or its write failed
    BadArg = OLEERR_BADARG,     // a null or out-of-range argument
};

constexpr int32_t errorCode(Status status) {
  return static_cast<int32_t>(status);
}

// An error code of the writer's operations (0 or one of the codes above) as a Status.
constexpr Status statusOf(int32_t code) {
  return static_cast<Status>(code);
}

#endif
