// One counter shared by every fake host object of a test, so that a scenario can be run once to
// count its host calls and then once per N with the Nth call failing.
#ifndef LMOLEFIO_TESTS_SUPPORT_FAULT_PLAN_H
#define LMOLEFIO_TESTS_SUPPORT_FAULT_PLAN_H

namespace olet {

// Counts every host call made through the fakes attached to it: allocator allocs and reallocs
// (frees are not counted), pool creates, pool allocs and every I/O slot call. Not thread-safe:
// one plan per thread.
class FaultPlan {
public:
  FaultPlan() = default;
  explicit FaultPlan(long failAtCall) : failAt_(failAtCall) {}

  // The nth counted call (1-based) fails; 0 means no call fails.
  void failAt(long n) {
    failAt_ = n;
    failFrom_ = false;
  }
  // Every counted call from the nth on fails; 0 means none.
  void failFrom(long n) {
    failAt_ = n;
    failFrom_ = true;
  }
  // Clears the counters, keeping the failure setting.
  void reset() {
    calls_ = 0;
    failures_ = 0;
  }

  long calls() const { return calls_; }
  bool failedOnce() const { return failures_ > 0; }
  long failures() const { return failures_; }

  // Counts one call; true when that call must fail. Called by the fakes.
  bool next() {
    ++calls_;
    bool fail = failAt_ > 0 && (failFrom_ ? calls_ >= failAt_ : calls_ == failAt_);
    if (fail) {
      ++failures_;
    }
    return fail;
  }

private:
  long failAt_ = 0;
  bool failFrom_ = false;
  long calls_ = 0;
  long failures_ = 0;
};

} // namespace olet

#endif
