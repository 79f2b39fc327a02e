#pragma once
// Small concurrency pieces of the Codex channel: a one-shot signal that can be waited on
// together with contexts and clock time-outs, one-slot hand-over queues and the one-slot write
// gate. Background threads belong to a base::ThreadGroup of their owner.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace platform::codex {

// A one-shot signal. Closing it is idempotent. It is waitable through `done()` (so it can be
// raced against contexts with WaitAny) and hands out a base::Notification for the session-busy
// error, whose Done callers wait on. Thread-safe.
class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // True when this call closed it.
  bool Close();
  bool IsClosed() const { return notification_->HasBeenNotified(); }
  base::Done done() const { return ctx_.done(); }
  const std::shared_ptr<base::Notification>& notification() const { return notification_; }

 private:
  explicit Signal(std::pair<base::Context, base::CancelFunc> ctx);
  std::shared_ptr<base::Notification> notification_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

// Blocks until one of `signals` is done and returns its index (the lowest one when several
// are done already).
size_t WaitAny(std::initializer_list<base::Done> signals);

// A one-slot queue written at most once; the writer never blocks.
template <class T>
class Slot {
 public:
  // False when the slot already held a value (the new one is dropped).
  bool Send(T value) {
    {
      base::MutexLock l(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    ready_.Close();
    return true;
  }
  base::Done ready() const { return ready_.done(); }
  bool IsReady() const { return ready_.IsClosed(); }
  // The value; only valid once ready.
  T Take() const {
    base::MutexLock l(mu_);
    return *value_;
  }

 private:
  mutable base::Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  Signal ready_;
};

// The right to write to the child: at most one holder; a waiter gives up when its context
// ends.
class Gate {
 public:
  // Nil once the right is held; the context's error when it ended first.
  base::Error Acquire(const base::Context& ctx);
  void Release();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace platform::codex
