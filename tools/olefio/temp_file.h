// A temporary file beside a target (or in the temporary folder for standard output), so that a
// failed command leaves the target as it was: the file is moved over the target, or copied to
// standard output for "-", only when complete.
#ifndef OLEFIO_TEMP_FILE_H
#define OLEFIO_TEMP_FILE_H

#include <string>

namespace olefio {

class TempFile {
public:
  // Creates the file with the mode a new file would get; created() tells whether it was made.
  explicit TempFile(const std::string &target);
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  bool created() const { return created_; }
  const std::string &path() const { return path_; }
  // Moves the file to target, or copies it to standard output for "-"; *why says what failed.
  bool commit(const std::string &target, std::string *why);

private:
  std::string path_;
  bool created_ = false;
};

} // namespace olefio

#endif
