#include "base/clock.h"

#include <pthread.h>

#include <map>
#include <thread>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/sync.h"

namespace base {

int64_t UnixMilli(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SystemTime FromUnixMilli(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }
int64_t Clock::NowUnixMilli() const { return UnixMilli(Now()); }

namespace {

// One thread serves every timer of the real clock. The clock serves the whole process and is
// never destroyed, so its thread is never joined; it ends with the process.
class RealClockImpl final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    entry->owner = this;
    bool first = false;
    {
      MutexLock l(mu_);
      if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { Loop(); });
      }
      auto it = queue_.emplace(std::make_pair(SteadyNow() + delay, next_seq_++), entry).first;
      entry->key = it->first;
      first = it == queue_.begin();
    }
    // The thread waits for the first timer: a later one changes nothing for it. (A deadline per
    // request, hours away, would otherwise wake it for every request.)
    if (first) cv_.SignalAll();
    return entry;
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;
  struct Entry final : Timer {
    std::function<void()> fn;
    RealClockImpl* owner = nullptr;
    Key key;
    bool Stop() override { return owner->Remove(key); }
  };

  bool Remove(const Key& key) EXCLUDES(mu_) {
    MutexLock l(mu_);
    return queue_.erase(key) > 0;
  }

  // Waits for the first timer that is due and takes it off the queue.
  std::shared_ptr<Entry> NextDue() EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > SteadyNow()) {
        // A copy: the entry may be removed (and freed) while this thread waits.
        SteadyTime at = it->first.first;
        cv_.WaitUntil(mu_, at);
        continue;
      }
      std::shared_ptr<Entry> e = it->second;
      queue_.erase(it);
      return e;
    }
  }

  void Loop() EXCLUDES(mu_) {
    // A name of its own: a thread inherits its starter's, and whichever thread set the first
    // timer would otherwise lend its name to every timer's wake-up.
    pthread_setname_np(pthread_self(), "clock timers");
    for (;;) {
      std::shared_ptr<Entry> e = NextDue();
      try {
        e->fn();
      } catch (const std::exception& ex) {
        log::Printf("tarnwick: timer callback failed: {}", ex.what());
      } catch (...) {
        log::Printf("tarnwick: timer callback failed");
      }
      e->fn = nullptr;
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::shared_ptr<Entry>> queue_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace

Clock& RealClock() {
  static base::NoDestructor<RealClockImpl> clock;
  return *clock;
}

}  // namespace base
