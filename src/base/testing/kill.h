#ifndef TW_BASE_TESTING_KILL_H_
#define TW_BASE_TESTING_KILL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::testing {

// What the work of a killed child tells its parent: after each step it finishes, `Report` with
// what the parent should learn of it (nothing but the fact when `what` is empty).
class Progress {
 public:
  explicit Progress(int fd) : fd_(fd) {}
  void Report(std::string_view what = {});

 private:
  int fd_;
};

struct KillPlan {
  // The parent waits for this many reported bytes (one per plain `Report`) before it starts the
  // random delay, so the kill falls on a child that is well into its work however slow the
  // machine.
  size_t reported_before = 1;
  // The kill comes after a delay drawn from [0, max_delay).
  std::chrono::microseconds max_delay{8000};
  // The longest the parent waits for those first reports.
  std::chrono::milliseconds progress_limit{10000};
};

// Forks a child that runs `work` until the parent kills it with SIGKILL at a random moment of
// the plan, and waits for it. `work` should never return; on a failure of its own it ends the
// child with `_exit` and a code of its choosing. Returns every byte the child reported, or an
// error when the child made no progress in time or ended before the kill (with its status).
base::Result<std::string> KillAtRandomMoment(std::mt19937& rng, const KillPlan& plan,
                                             const std::function<void(Progress&)>& work);

}  // namespace base::testing

#endif  // TW_BASE_TESTING_KILL_H_
