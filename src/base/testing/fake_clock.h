#pragma once
// A manual clock for tests: time moves only through Advance, which runs due timers on the
// calling thread in time order.

#include <map>
#include <mutex>

#include "base/clock.h"

namespace base {

class FakeClock final : public Clock {
 public:
  FakeClock();  // starts at 2025-01-01T00:00:00Z
  explicit FakeClock(SystemTime start);
  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves time forward, firing every timer that falls due (including timers that the fired
  // callbacks add within the window).
  void Advance(Duration d);
  void SetNow(SystemTime t);
  size_t PendingTimers() const;

 private:
  struct Entry;
  using Key = std::pair<Duration, uint64_t>;
  bool Remove(const Key& key);

  mutable std::mutex mu_;
  SystemTime wall_;
  Duration elapsed_{0};
  uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<Entry>> timers_;
};

}  // namespace base
