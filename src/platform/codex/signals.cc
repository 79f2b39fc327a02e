/*
 * Lets threads block on events that other threads raise. Signal closes once and wakes both its
 * notification and its context; WaitAny folds callbacks from several Done values into one wake-up,
 * and Gate uses such a callback so a waiter can leave when its context ends.
 */
#include "platform/codex/signals.h"

#include <vector>

namespace platform::codex {

Signal::Signal() : Signal(base::WithCancel(base::Context::Background())) {}

Signal::Signal(std::pair<base::Context, base::CancelFunc> ctx)
    : notification_(std::make_shared<base::Notification>()),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)) {}

bool Signal::Close() {
  // The exchange picks one closer. It notifies before it cancels, so whoever wakes through
  // `done()` already sees `IsClosed()` as true.
  if (closed_.exchange(true)) return false;
  notification_->Notify();
  cancel_();
  return true;
}

size_t WaitAny(std::initializer_list<base::Done> signals) {
  // Done first, without registering anything.
  size_t i = 0;
  for (const base::Done& d : signals) {
    if (d.IsDone()) return i;
    ++i;
  }
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    bool fired GUARDED_BY(mu) = false;
  };
  // Each callback holds its own reference, so the state does not depend on this stack frame.
  auto state = std::make_shared<State>();
  std::vector<base::DoneCallback> regs;
  regs.reserve(signals.size());
  for (const base::Done& d : signals) {
    regs.push_back(d.OnDone([state] {
      base::MutexLock l(state->mu);
      state->fired = true;
      state->cv.SignalAll();
    }));
  }
  {
    base::MutexLock l(state->mu);
    while (!state->fired) state->cv.Wait(state->mu);
  }
  i = 0;
  for (const base::Done& d : signals) {
    if (d.IsDone()) return i;
    ++i;
  }
  return 0;  // unreachable: a callback only fires for a done signal
}

base::Error Gate::Acquire(const base::Context& ctx) {
  {
    base::MutexLock l(mu_);
    if (!held_) {
      held_ = true;
      return {};
    }
  }
  // Taking `mu_` keeps the wake-up from falling between a waiter's check and its wait.
  base::DoneCallback reg = ctx.done().OnDone([this] {
    base::MutexLock l(mu_);
    cv_.SignalAll();
  });
  bool got = false;
  {
    base::MutexLock l(mu_);
    while (held_ && !ctx.done().IsDone()) cv_.Wait(mu_);
    // If both happened, the ended context wins and the gate stays free.
    if (!held_ && !ctx.done().IsDone()) {
      held_ = true;
      got = true;
    }
  }
  if (got) return {};
  return ctx.Err();
}

void Gate::Release() {
  base::MutexLock l(mu_);
  held_ = false;
  cv_.SignalAll();
}

}  // namespace platform::codex
