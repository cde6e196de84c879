// Standard input kept in the temporary folder (Spool), so that a piped compound file is read as a
// file of any size, with flat memory. (Files that replace a target are lmolefio::NewFile's.)
#ifndef OLEFIO_TEMP_FILE_H
#define OLEFIO_TEMP_FILE_H

#include <cstddef>
#include <string>

namespace olefio {

// Writes all of length bytes to fd, past interruptions and short writes; false with errno set.
bool writeAll(int fd, const void *bytes, size_t length);

// Standard input copied to a temporary file that has no name where the system allows (and is
// removed when the Spool ends elsewhere). Runs of zero bytes are left as holes where the system
// keeps them, so a piped file with large empty streams costs little disk.
class Spool {
public:
  Spool() = default;
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Copies all of standard input; false with *error a reason that fits after "-: ".
  bool fill(std::string *error);
  // A path that opens the copy while this object lives.
  const std::string &path() const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
  bool named_ = false; // path_ names the file in its folder
};

} // namespace olefio

#endif
