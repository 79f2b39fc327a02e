#ifndef TW_BASE_TESTING_WAIT_H_
#define TW_BASE_TESTING_WAIT_H_

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Polls `done` until it holds or `limit` has passed; true when it held. The waiting thread sleeps
// between polls, so the thread it waits for gets the core even on a machine with two: a bare
// yield loop can starve it there, and without a deadline a lost wake-up hangs the test.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace base::testing

#endif  // TW_BASE_TESTING_WAIT_H_
