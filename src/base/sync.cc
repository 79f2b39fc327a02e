#include "base/sync.h"

#include "base/check.h"

namespace base {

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
