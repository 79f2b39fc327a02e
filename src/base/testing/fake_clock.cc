#include "base/testing/fake_clock.h"

namespace base {

struct FakeClock::Entry final : Timer {
  FakeClock* clock = nullptr;
  Key key;
  std::function<void()> fn;
  bool Stop() override { return clock->Remove(key); }
};

FakeClock::FakeClock() : FakeClock(FromUnixMilli(1735689600000)) {}
FakeClock::FakeClock(SystemTime start) : wall_(start) {}

SystemTime FakeClock::Now() const {
  std::lock_guard<std::mutex> l(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> l(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_ + std::chrono::hours(1)));
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->clock = this;
  e->fn = std::move(fn);
  std::lock_guard<std::mutex> l(mu_);
  if (delay < Duration::zero()) delay = Duration::zero();
  e->key = Key(elapsed_ + delay, seq_++);
  timers_.emplace(e->key, e);
  return e;
}

bool FakeClock::Remove(const Key& key) {
  std::lock_guard<std::mutex> l(mu_);
  return timers_.erase(key) > 0;
}

void FakeClock::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard<std::mutex> l(mu_);
    target = elapsed_ + d;
  }
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        wall_ += std::chrono::duration_cast<SystemTime::duration>(target - elapsed_);
        elapsed_ = target;
        return;
      }
      wall_ += std::chrono::duration_cast<SystemTime::duration>(it->first.first - elapsed_);
      elapsed_ = it->first.first;
      due = it->second;
      timers_.erase(it);
    }
    due->fn();
  }
}

void FakeClock::SetNow(SystemTime t) {
  std::lock_guard<std::mutex> l(mu_);
  wall_ = t;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> l(mu_);
  return timers_.size();
}

}  // namespace base
