/*
 * Moves the registered runtimes between the phases launch, ordinary and failed as the providers'
 * launch state changes, and decides which work may run. A launch change is stored first; Recompute
 * then enables or disables the runtimes and tells the subscribers. The transition lock is held
 * across a whole change, calls into runtimes included, while the Owner's mu_ guards the fields and
 * is let go before runtimes, cancel functions or state callbacks are called. Begin hands out
 * permits, which are cancelled when the ordinary phase ends and which keep a CLI change from
 * starting. Stop is final.
 */
#include "domain/desktoplifecycle/lifecycle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/format.h"
#include "base/log.h"

namespace domain::desktoplifecycle {

using base::Quote;
namespace log = base::log;

// Carried by the context handed to Enable during an ordinary enablement; lets work started
// inside that Enable pass the admission while the phase is still "launch".
struct Owner::EnablePermit {
  // Compared on admission, so a context from one Owner's enablement opens nothing at another.
  const Owner* owner;
  // Atomic because it is cleared without a lock while Begin may read it on another thread. A
  // runtime can keep the context after its Enable returns, so this flag, not the lifetime of the
  // permit, ends the exception.
  std::atomic<bool> active{true};
};

namespace {

inline constexpr base::ContextKey<std::shared_ptr<Owner::EnablePermit>> kRuntimeEnableKey{
    "desktoplifecycle.runtime-enable"};

// __cxa_demangle allocates its result with malloc, so it has to be released with free, after the
// copy into name. On failure the raw type name is used, and free of a null pointer does nothing.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

// Prefers the name the runtime gives itself and falls back to its type name, so a log line is
// never without one.
std::string WorkRuntimeLogName(const WorkRuntime& runtime) {
  std::string name = runtime.LifecycleLogName();
  if (!name.empty()) return name;
  return TypeName(typeid(runtime));
}

// --- the transition lock ---

void Owner::TransitionLock::Lock() {
  base::MutexLock lock(mu_);
  while (held_) cv_.Wait(mu_);
  held_ = true;
  // Remembered so that Unregister can tell a call made from inside a transition from one made
  // elsewhere.
  holder_ = std::this_thread::get_id();
}

bool Owner::TransitionLock::TryLock() {
  base::MutexLock lock(mu_);
  if (held_) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void Owner::TransitionLock::Unlock() {
  {
    base::MutexLock lock(mu_);
    held_ = false;
    holder_ = std::thread::id();
  }
  // Signalled after mu_ is released, so the woken thread need not wait for it. One waiter is
  // enough, since only one can take the lock.
  cv_.Signal();
}

bool Owner::TransitionLock::HeldByCurrentThread() {
  base::MutexLock lock(mu_);
  return held_ && holder_ == std::this_thread::get_id();
}

// Not reentrant: a thread that already holds the transition, such as a runtime inside its own
// Enable, would wait for itself here.
void Owner::LockTransition() { transition_.Lock(); }

// Carries out queued registrations before letting go, so one made during a transition takes effect
// right after it, on the holder's thread.
void Owner::UnlockTransition() {
  for (;;) {
    for (;;) {
      std::function<void()> op;
      {
        base::MutexLock lock(mu_);
        if (pending_.empty()) break;
        // Taken off the queue under mu_ but run without it, because the operation locks mu_ itself
        // and may call a runtime's Enable.
        op = std::move(pending_.front());
        pending_.pop_front();
      }
      op();
    }
    transition_.Unlock();
    // A request queued between our last look and the unlock found the lock taken; whoever
    // takes the lock next (us, if nobody else) carries it out.
    {
      base::MutexLock lock(mu_);
      if (pending_.empty()) return;
    }
    // If this fails, another thread holds the lock and will empty the queue in its own
    // UnlockTransition.
    if (!transition_.TryLock()) return;
  }
}

void Owner::RunPendingIfFree() NO_THREAD_SAFETY_ANALYSIS {
  if (!transition_.TryLock()) return;  // the holder runs the queue before it lets go
  UnlockTransition();
}

// --- construction and snapshots ---

Owner::Owner(LaunchProvider* providers, OnboardingFunc onboarding)
    : providers_(providers), onboarding_(std::move(onboarding)) {
  {
    base::MutexLock lock(mu_);
    // Revisions start at 1 and grow by one with each new state: becoming ordinary gives 2, falling
    // back to launch gives 3.
    state_ = State{1, std::string(kPhaseLaunch), "", std::nullopt};
  }
  if (providers_) admission_ = providers_->SetCLIChangeAdmission(this);
}

// Stop comes first, so runtimes are disabled and permits cancelled while the Owner is still whole.
// It does nothing if Stop was called before.
Owner::~Owner() {
  Stop();
  admission_.Reset();
}

std::vector<Owner::RegisteredRuntime> Owner::RegisteredSnapshotLocked() const {
  std::vector<RegisteredRuntime> out;
  for (const auto& [id, rt] : runtimes_) out.push_back({id, rt});
  return out;
}

// Leaves out failed runtimes, because EnableRuntime has already disabled them. It reads failures_,
// so callers take this snapshot before they clear that map.
std::vector<Owner::RegisteredRuntime> Owner::RunningSnapshotLocked() const {
  std::vector<RegisteredRuntime> out;
  for (const auto& [id, rt] : runtimes_) {
    if (!failures_.contains(id)) out.push_back({id, rt});
  }
  return out;
}

// Gives nullopt, not an empty list, when nothing has failed.
std::optional<std::vector<RuntimeFailure>> Owner::FailureListLocked() const {
  std::vector<RuntimeFailure> out;
  for (const auto& [id, rt] : runtimes_) {
    auto it = failures_.find(id);
    if (it == failures_.end()) continue;
    out.push_back({WorkRuntimeLogName(*rt), it->second.Message()});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::function<void(const State&)>> Owner::SubscriberSnapshotLocked() const {
  std::vector<std::function<void(const State&)>> out;
  for (const auto& [id, cb] : subscribers_) out.push_back(cb);
  return out;
}

// Empties the map under mu_ and leaves the cancelling to the caller, after the lock is released. A
// permit released later finds its id gone, and erasing it again is harmless.
std::vector<base::CancelFunc> Owner::TakePermitsLocked() {
  std::vector<base::CancelFunc> out;
  for (auto& [id, cancel] : permits_) out.push_back(cancel);
  permits_.clear();
  return out;
}

// Reads launch_, so it has to be called with mu_ held.
void Owner::LogPhaseTransition(std::string_view from, const State& to, size_t runtimes) {
  log::Printf("desktop lifecycle: phase {} -> {} revision={} launch={}/{} runtimes={}", from, to.phase, to.revision,
              launch_.phase, launch_.reason, runtimes);
}

// --- start, launch changes and transitions ---

base::Error Owner::Start(const base::Context& ctx) {
  size_t count = 0;
  {
    base::MutexLock lock(mu_);
    // A second Start, or one after Stop, does nothing and reports no error.
    if (started_ || stopped_) return {};
    started_ = true;
    if (providers_) {
      // Subscribed before PrepareLaunch, so a change during the preparation is not missed. Storing
      // it under the same lock as started_ lets a later Stop find and end the subscription.
      launch_subscription_ = providers_->SubscribeLaunch([this](const LaunchState& s) { OnLaunchChanged(s); });
    }
    count = runtimes_.size();
  }
  log::Printf("desktop lifecycle: start runtimes={}", count);
  // Stays false if the onboarding state cannot be read, so that failure does not hold up the
  // launch.
  bool fresh = false;
  if (onboarding_) {
    base::Result<bool> r = onboarding_();
    if (r.ok()) {
      fresh = *r;
    } else {
      log::Printf("desktop lifecycle: read onboarding state: {}", r.error());
    }
  }
  if (!providers_) {
    base::Error err = base::Error::New("desktop lifecycle: Providers is not configured");
    LockTransition();
    Fail(err);
    UnlockTransition();
    return err;
  }
  auto [launch, err] = providers_->PrepareLaunch(ctx, fresh);
  // Not returned to the caller: the launch state that came with the error is still applied, and
  // Start succeeds.
  if (err) log::Printf("desktop lifecycle: prepare launch: {}", err);
  // Takes the same path as a notification. If the subscription already delivered this phase, the
  // call ends early.
  OnLaunchChanged(launch);
  return {};
}

void Owner::OnLaunchChanged(const LaunchState& next) {
  bool phase_changed = false;
  {
    base::MutexLock lock(mu_);
    LaunchState previous = launch_;
    // Stored before waiting for the transition lock, so an enablement already running sees the new
    // phase at its cancel check.
    launch_ = next;
    if (!(previous == next)) {
      if (!next.error.empty()) {
        log::Printf("desktop lifecycle: launch phase={} reason={} resolved={} clis={} error={}", next.phase,
                    next.reason, next.resolved.size(), next.clis.size(), Quote(next.error));
      } else {
        log::Printf("desktop lifecycle: launch phase={} reason={} resolved={} clis={}", next.phase, next.reason,
                    next.resolved.size(), next.clis.size());
      }
    }
    phase_changed = previous.phase != next.phase;
  }
  if (!phase_changed) return;
  LockTransition();
  // Works from the stored launch state and not from next, since newer changes may have come in
  // while this thread waited. If sealing is withdrawn during an enablement, that enablement
  // cancels itself, and Recompute then finds the phase still "launch" and does nothing.
  Recompute();
  UnlockTransition();
}

void Owner::Recompute() {
  bool to_ordinary = false;
  std::vector<RegisteredRuntime> runtimes;  // to enable, or the running ones to disable
  std::vector<base::CancelFunc> permits;
  std::vector<std::function<void(const State&)>> subscribers;
  State current;
  {
    base::MutexLock lock(mu_);
    // A failed phase is never left again, whatever the launch state does.
    if (stopped_ || state_.phase == kPhaseFailed) return;
    std::string_view target = launch_.phase == kLaunchSealed ? kPhaseOrdinary : kPhaseLaunch;
    if (target == state_.phase) return;
    to_ordinary = target == kPhaseOrdinary;
    // The two directions differ in order. Towards ordinary, the state stays as it is until the
    // runtimes have been tried, so that outside work is refused meanwhile. Towards launch, the
    // state changes first, so Begin refuses new work before the old work is cancelled.
    if (to_ordinary) {
      current = state_;
      runtimes = RegisteredSnapshotLocked();
    } else {
      // Has to come before failures_ is cleared; otherwise runtimes that failed would look as if
      // they were running and be disabled a second time.
      runtimes = RunningSnapshotLocked();
      failures_.clear();
      std::string from = state_.phase;
      state_ = State{state_.revision + 1, std::string(kPhaseLaunch), "", std::nullopt};
      current = state_;
      subscribers = SubscriberSnapshotLocked();
      permits = TakePermitsLocked();
      LogPhaseTransition(from, current, runtimes.size());
    }
  }
  if (to_ordinary) {
    EnableOrdinary(current, runtimes);
    return;
  }
  // Work is cancelled before the runtimes under it are disabled, and the subscribers hear of the
  // change once both are done.
  for (const auto& cancel : permits) cancel(kErrLaunchNotReady);
  DisableRuntimes(runtimes, "phase transition");
  for (const auto& cb : subscribers) cb(current);
}

// Tries every registered runtime, then either commits the ordinary phase or takes the enablement
// back. One failure does not stop the others; it is recorded in the state that is published.
void Owner::EnableOrdinary(const State& previous, const std::vector<RegisteredRuntime>& registered) {
  auto permit = std::make_shared<EnablePermit>();
  permit->owner = this;
  base::Context enable_ctx = base::WithValue(base::Context::Background(), kRuntimeEnableKey, permit);
  auto release = [&] { permit->active.store(false); };

  const size_t n = registered.size();
  log::Printf("desktop lifecycle: enable ordinary runtimes={}", n);
  // Kept local until the commit, so a cancelled enablement leaves no trace in failures_.
  std::map<uint64_t, base::Error> fresh_failures;
  std::vector<RegisteredRuntime> enabled;
  for (size_t i = 0; i < n; ++i) {
    const RegisteredRuntime& entry = registered[i];
    log::Printf("desktop lifecycle: enable runtime={} index={}/{}", Quote(WorkRuntimeLogName(*entry.runtime)), i + 1,
                n);
    if (base::Error err = EnableRuntime(enable_ctx, *entry.runtime)) {
      fresh_failures[entry.id] = std::move(err);
    } else {
      enabled.push_back(entry);
    }
  }

  std::vector<std::function<void(const State&)>> subscribers;
  State next;
  bool canceled = false;
  std::string launch_phase, launch_reason;
  {
    base::MutexLock lock(mu_);
    // Looks again at what may have changed while the runtimes were being enabled without mu_. A
    // launch change that arrives after this check waits for the transition lock and is handled by
    // its own Recompute.
    canceled = stopped_ || launch_.phase != kLaunchSealed;
    launch_phase = launch_.phase;
    launch_reason = launch_.reason;
  }
  if (canceled) {
    log::Printf("desktop lifecycle: cancel ordinary enablement launch={}/{}", launch_phase, launch_reason);
    // Only the runtimes that came up; the failed ones were disabled by EnableRuntime.
    DisableRuntimes(enabled, "ordinary enablement canceled");
    release();
    return;
  }
  {
    // Nothing else moves the phase or the stop flag while we hold the transition lock.
    base::MutexLock lock(mu_);
    failures_ = std::move(fresh_failures);
    // Built after failures_ is replaced, because FailureListLocked reads that map.
    state_ = State{previous.revision + 1, std::string(kPhaseOrdinary), "", FailureListLocked()};
    next = state_;
    subscribers = SubscriberSnapshotLocked();
    LogPhaseTransition(previous.phase, next, n);
  }
  for (const auto& cb : subscribers) cb(next);
  // From here on, work that still carries the enabling context is admitted by the same checks as
  // other work.
  release();
}

base::Error Owner::EnableRuntime(const base::Context& ctx, WorkRuntime& runtime) {
  base::Error err = runtime.Enable(ctx);
  if (!err) return {};
  log::Printf("desktop lifecycle: runtime={} failed to enable: {}", Quote(WorkRuntimeLogName(runtime)), err);
  // A failed Enable may have started part of its work, so a runtime has to accept Disable after an
  // Enable that failed.
  runtime.Disable();
  return err;
}

void Owner::DisableRuntimes(const std::vector<RegisteredRuntime>& list, std::string_view reason) {
  const size_t n = list.size();
  // Goes backwards, so the runtime enabled last is disabled first. The index is unsigned, so the
  // loop counts from n down to 1 and reads list[i - 1]; with three runtimes the log shows 3/3,
  // 2/3, 1/3.
  for (size_t i = n; i > 0; --i) {
    WorkRuntime& runtime = *list[i - 1].runtime;
    log::Printf("desktop lifecycle: disable runtime={} index={}/{} reason={}", Quote(WorkRuntimeLogName(runtime)), i, n,
                reason);
    runtime.Disable();
  }
}

// Publishes a new revision of the same phase, so subscribers learn that the list of failures has
// changed or become empty.
void Owner::PublishFailures() {
  std::vector<std::function<void(const State&)>> subscribers;
  State next;
  {
    base::MutexLock lock(mu_);
    state_.revision += 1;
    state_.failures = FailureListLocked();
    next = state_;
    subscribers = SubscriberSnapshotLocked();
  }
  for (const auto& cb : subscribers) cb(next);
}

void Owner::Fail(const base::Error& err) {
  std::vector<RegisteredRuntime> running;
  std::vector<base::CancelFunc> permits;
  std::vector<std::function<void(const State&)>> subscribers;
  State previous, next;
  {
    base::MutexLock lock(mu_);
    previous = state_;
    state_ = State{state_.revision + 1, std::string(kPhaseFailed), err.Message(), std::nullopt};
    running = RunningSnapshotLocked();
    failures_.clear();
    next = state_;
    subscribers = SubscriberSnapshotLocked();
    permits = TakePermitsLocked();
  }
  log::Printf("desktop lifecycle: failed from={} revision={} error={}", previous.phase, next.revision, err);
  for (const auto& cancel : permits) cancel(kErrLaunchNotReady);
  // In the launch phase the registered runtimes have not been enabled, so there is nothing to
  // disable.
  if (previous.phase == kPhaseOrdinary) DisableRuntimes(running, "lifecycle failure");
  for (const auto& cb : subscribers) cb(next);
}

void Owner::Stop() {
  // Waits for a running transition to end, so the runtimes seen below are settled and not halfway
  // through Enable.
  LockTransition();
  base::Registration launch_subscription;
  std::vector<RegisteredRuntime> running;
  std::vector<base::CancelFunc> permits;
  bool ordinary = false, already = false;
  std::string phase;
  {
    base::MutexLock lock(mu_);
    already = stopped_;
    if (!already) {
      stopped_ = true;
      // Moved out here and reset below without mu_, because a launch notification under way needs
      // that lock to finish.
      launch_subscription = std::move(launch_subscription_);
      running = RunningSnapshotLocked();
      ordinary = state_.phase == kPhaseOrdinary;
      phase = state_.phase;
      permits = TakePermitsLocked();
    }
  }
  if (already) {
    UnlockTransition();
    return;
  }
  log::Printf("desktop lifecycle: stop phase={} runtimes={} active_work={}", phase, running.size(), permits.size());
  launch_subscription.Reset();
  for (const auto& cancel : permits) cancel(kErrLaunchNotReady);
  if (ordinary) DisableRuntimes(running, "shutdown");
  log::Printf("desktop lifecycle: stopped");
  // Registrations still in the queue run now, find stopped_ set and are dropped.
  UnlockTransition();
}

// --- registration ---

base::Registration Owner::RegisterRuntime(std::shared_ptr<WorkRuntime> runtime) {
  // A null runtime, like one offered after Stop, gives an empty registration and not an error.
  if (!runtime) return {};
  uint64_t id = 0;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return {};
    id = next_runtime_id_++;
    // Queued and not run directly, so a runtime may register another from inside its own Enable
    // without waiting for the transition it is part of.
    pending_.push_back([this, id, runtime]() NO_THREAD_SAFETY_ANALYSIS { DoRegister(id, runtime); });
  }
  RunPendingIfFree();
  return base::Registration([this, id, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) Unregister(id);
  });
}

void Owner::Unregister(uint64_t id) {
  // A runtime's own Enable or Disable (the transition's thread) unregisters in place; anyone
  // else waits for the transition, so that whatever the runtime uses may be freed as soon as
  // this returns.
  if (transition_.HeldByCurrentThread()) {
    transition_.AssertHeld();
    DoUnregister(id);
    return;
  }
  LockTransition();
  DoUnregister(id);
  UnlockTransition();
}

void Owner::DoRegister(uint64_t id, std::shared_ptr<WorkRuntime> runtime) {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    // Outside the ordinary phase the runtime is only recorded; EnableOrdinary picks it up later.
    if (state_.phase != kPhaseOrdinary) {
      runtimes_[id] = std::move(runtime);
      return;
    }
  }
  // Taken now because runtime is moved into the map before the name is logged again.
  std::string name = WorkRuntimeLogName(*runtime);
  log::Printf("desktop lifecycle: enable newly registered runtime={}", Quote(name));
  // A plain context is enough: the phase is already ordinary, so work started inside Enable passes
  // the usual checks.
  base::Error err = EnableRuntime(base::Context::Background(), *runtime);
  {
    base::MutexLock lock(mu_);
    runtimes_[id] = std::move(runtime);
    if (err) failures_[id] = err;
  }
  if (err) {
    PublishFailures();
  } else {
    log::Printf("desktop lifecycle: enabled newly registered runtime={}", Quote(name));
  }
}

void Owner::DoUnregister(uint64_t id) {
  std::shared_ptr<WorkRuntime> runtime;
  bool had_failure = false, ordinary = false;
  {
    base::MutexLock lock(mu_);
    auto it = runtimes_.find(id);
    if (it != runtimes_.end()) {
      runtime = it->second;
      runtimes_.erase(it);
    }
    had_failure = failures_.erase(id) > 0;
    ordinary = state_.phase == kPhaseOrdinary && !stopped_;
  }
  // A failed runtime is already disabled, so removing it only changes the published failures. One
  // that is running has to be disabled, and in the launch phase there is neither to do.
  if (had_failure) {
    PublishFailures();
  } else if (runtime && ordinary) {
    DisableRuntimes({{id, runtime}}, "runtime unregistered");
  }
}

// --- state ---

State Owner::GetState() const {
  base::MutexLock lock(mu_);
  return state_;
}

std::pair<State, base::Registration> Owner::SubscribeState(std::function<void(const State&)> callback) {
  // The state is read and the callback added under one lock, so no change falls between the two.
  // The callback is not called for the state returned here.
  base::MutexLock lock(mu_);
  if (!callback) return {state_, base::Registration()};
  uint64_t id = next_subscriber_id_++;
  subscribers_[id] = std::move(callback);
  return {state_, base::Registration([this, id, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.lock()) return;
            base::MutexLock lock(mu_);
            // A change that has already copied the subscribers may still call the callback once
            // after this.
            subscribers_.erase(id);
          })};
}

// --- admission ---

bool Owner::IsRuntimeEnableContext(const base::Context& ctx) const {
  const std::shared_ptr<EnablePermit>* permit = ctx.Value(kRuntimeEnableKey);
  return permit && *permit && (*permit)->owner == this && (*permit)->active.load();
}

base::Result<Permit> Owner::Begin(const base::Context& ctx) {
  const bool enabling = IsRuntimeEnableContext(ctx);
  if (!enabling) {
    base::MutexLock lock(mu_);
    // An early refusal that saves making a context. It does not settle the matter, so the same
    // conditions are tested again below.
    if (stopped_ || state_.phase != kPhaseOrdinary) return kErrLaunchNotReady;
  }
  auto made = base::WithCancel(ctx);
  const base::Context permit_ctx = made.first;
  const base::CancelFunc cancel = made.second;  // captured below: a structured binding cannot be
  uint64_t id = 0;
  const base::Sentinel* refusal = nullptr;
  {
    // The checks and the entry into permits_ share one lock, so a phase change either refuses this
    // work or finds its permit and cancels it. Work started inside Enable skips the checks on
    // phase and CLI change, but not the one on stopping.
    base::MutexLock lock(mu_);
    if (cli_changing_ && !enabling) {
      refusal = &kErrCLIChangeBusy;
    } else if (!enabling && state_.phase != kPhaseOrdinary) {
      refusal = &kErrLaunchNotReady;
    } else if (stopped_) {
      refusal = &kErrLaunchNotReady;
    }
    if (!refusal) {
      id = next_permit_id_++;
      permits_[id] = cancel;
    }
  }
  if (refusal) {
    cancel(*refusal);
    return *refusal;
  }
  return Permit{permit_ctx, base::Registration([this, id, cancel, alive = std::weak_ptr<int>(alive_)] {
                  if (alive.lock()) {
                    base::MutexLock lock(mu_);
                    // Frees the way for a CLI change once no other permit is left.
                    permits_.erase(id);
                  }
                  cancel();
                })};
}

base::Result<base::Registration> Owner::BeginCLIChange() {
  base::MutexLock lock(mu_);
  // Does not wait for running work: one open permit is enough to refuse. Once granted, the flag
  // makes Begin refuse ordinary work until the registration is released.
  if (stopped_ || cli_changing_ || !permits_.empty()) return kErrCLIChangeBusy;
  cli_changing_ = true;
  return base::Registration([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    base::MutexLock lock(mu_);
    cli_changing_ = false;
  });
}

// --- retry ---

void Owner::RetryFailedRuntimes() {
  // Held through all the retries, so the phase cannot change and no runtime can be removed by
  // another thread in between.
  LockTransition();
  std::vector<RegisteredRuntime> failed;
  {
    base::MutexLock lock(mu_);
    if (!stopped_ && state_.phase == kPhaseOrdinary && !failures_.empty()) {
      for (const auto& [id, rt] : runtimes_) {
        if (failures_.contains(id)) failed.push_back({id, rt});
      }
    }
  }
  if (failed.empty()) {
    UnlockTransition();
    return;
  }
  for (const RegisteredRuntime& entry : failed) {
    log::Printf("desktop lifecycle: retry runtime={}", Quote(WorkRuntimeLogName(*entry.runtime)));
    base::Error err = EnableRuntime(base::Context::Background(), *entry.runtime);
    // Locked only after Enable has returned, and let go again at the end of each round.
    base::MutexLock lock(mu_);
    if (err) {
      failures_[entry.id] = err;
    } else {
      failures_.erase(entry.id);
    }
  }
  // One revision for the whole retry, published even if every runtime failed again, since the
  // messages may differ.
  PublishFailures();
  UnlockTransition();
}

}  // namespace domain::desktoplifecycle
