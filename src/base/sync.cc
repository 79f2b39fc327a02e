#include "base/sync.h"

#include "base/check.h"

namespace base {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Longer than the brief sections this is for (a write of one line), short enough that a
// waiter behind a holder that was put to sleep soon sleeps as well.
constexpr auto kSpinFor = std::chrono::microseconds(20);

}  // namespace

void Mutex::LockSpinning() {
  if (mu_.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 16; ++i) CpuRelax();
    if (mu_.try_lock()) return;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  mu_.lock();
}

void CondVar::Wait(Mutex& mu) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  cv_.wait(lock);
  lock.release();
}

bool CondVar::WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
  lock.release();
  return in_time;
}

void Notification::Notify() {
  {
    std::lock_guard<std::mutex> l(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Notification::HasBeenNotified() const {
  std::lock_guard<std::mutex> l(mu_);
  return notified_;
}

void Notification::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return notified_; });
}

bool Notification::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return notified_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  count_ += n;
  BASE_CHECK(count_ >= 0);
}

void WaitGroup::Done() {
  bool zero;
  {
    std::lock_guard<std::mutex> l(mu_);
    --count_;
    BASE_CHECK(count_ >= 0);
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return count_ == 0; });
}

}  // namespace base
