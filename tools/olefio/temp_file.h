// Standard input kept in the temporary folder (Spool), so that a piped compound file is read as a
// file of any size, with flat memory. (Files that replace a target are lmolefio::NewFile's.)
#ifndef OLEFIO_TEMP_FILE_H
#define OLEFIO_TEMP_FILE_H

#include "lmolefio.hpp"

#include <cstddef>
#include <string>

namespace olefio {

// Writes all of length bytes to fd, past interruptions and short writes; false with errno set.
bool writeAll(int fd, const void *bytes, size_t length);

// Standard input copied to a temporary file (the C++ interface's, which has no name where the
// system allows and is gone when the Spool ends). Runs of zero bytes are left as holes where the
// system keeps them, so a piped file with large empty streams costs little disk.
class Spool {
public:
  // Copies all of standard input; false with *error a reason that fits after "-: ".
  bool fill(std::string *error);
  // A path that opens the copy while this object lives.
  std::string path() const { return file_.path().string(); }

private:
  lmolefio::NewFile file_;
};

} // namespace olefio

#endif
