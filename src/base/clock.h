#pragma once
// An injectable clock with timers, so code with timers is tested without sleeping.
//
//   base::Clock& clock = base::RealClock();        // production
//   base::FakeClock clock;  clock.Advance(10s);    // tests (base/testing/fake_clock.h)

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A pending call made by Clock::AfterFunc. Destroying the handle does not stop it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started yet; true when this call stopped it.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Runs `fn` once, on a clock thread, after `delay`. `fn` must not block for long.
  virtual std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;

  int64_t NowUnixMilli() const;
};

// The process's real clock; its timers run on one background thread.
Clock& RealClock();

int64_t UnixMilli(SystemTime t);
SystemTime FromUnixMilli(int64_t ms);

}  // namespace base
