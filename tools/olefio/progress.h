// Progress of a long run on standard error, drawn only when standard error is a terminal.
#ifndef OLEFIO_PROGRESS_H
#define OLEFIO_PROGRESS_H

#include "lmolefio.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace olefio {

class Progress {
public:
  // what: "extract" or "pack"; total: entries expected (or of unit: "MiB"), 0 when not known.
  Progress(std::string what, uint64_t total, std::string unit = "entries");
  ~Progress() { finish(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // One more entry done; redraws at most ten times a second.
  void step();
  // done of the total done, as step().
  void set(uint64_t done);
  // Clears the line for a message; drawing resumes with the next step.
  void clear();
  // Clears the line for good.
  void finish();

private:
  void draw();

  bool enabled_;
  bool drawn_ = false;
  std::string what_;
  uint64_t total_;
  std::string unit_;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// A progress callback for the library's long operations (bytes done of total), drawn in MiB into
// progress, which the first call makes; reset progress to clear the line.
lmolefio::progress_function progressInMiB(std::unique_ptr<Progress> &progress, std::string what);

} // namespace olefio

#endif
