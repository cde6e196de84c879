/*
 * Draws a counter on standard error that overwrites itself by way of a carriage return. Counts
 * pass from step or set through a 100 ms limit to draw, and drawn_ tells clear whether a line is
 * showing. Off a terminal the count is still kept, but nothing is drawn.
 */
#include "progress.h"

#include <cstdio>
#include <unistd.h>

namespace olefio {

Progress::Progress(std::string what, uint64_t total, std::string unit)
    : enabled_(isatty(STDERR_FILENO) == 1), what_(std::move(what)), total_(total),
      unit_(std::move(unit)) {
  if (enabled_)
    draw();
}

void Progress::step() {
  set(done_ + 1);
}

void Progress::set(uint64_t done) {
  done_ = done;
  if (!enabled_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= std::chrono::milliseconds(100))
    draw();
}

void Progress::draw() {
  last_ = std::chrono::steady_clock::now();
  if (total_ > 0)
    std::fprintf(stderr, "\rolefio %s: %llu/%llu %s", what_.c_str(),
                 static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_),
                 unit_.c_str());
  else
    std::fprintf(stderr, "\rolefio %s: %llu %s", what_.c_str(),
                 static_cast<unsigned long long>(done_), unit_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

lmolefio::progress_function progressInMiB(std::unique_ptr<Progress> &progress, std::string what) {
  // progress is captured by reference, so the caller's pointer must outlive the callback. Shifting
  // by 20 rounds down to whole MiB: 3.9 MiB shows as 3.
  return [&progress, what = std::move(what)](uint64_t done, uint64_t total) {
    if (!progress)
      progress = std::make_unique<Progress>(what, total >> 20, "MiB");
    progress->set(done >> 20);
  };
}

void Progress::clear() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

void Progress::finish() {
  clear();
  enabled_ = false;
}

} // namespace olefio
