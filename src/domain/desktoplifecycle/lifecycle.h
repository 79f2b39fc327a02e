#pragma once
// The desktop lifecycle: the one object that decides when the application may do background
// work. Long-lived work is registered as a WorkRuntime; the Owner enables every runtime (in
// registration order) when the providers' launch preparation is sealed, disables them (in
// reverse order) when it reopens, and admits work permits and CLI changes.
//
// Locks: `transition_` (serialises transitions and every call into runtimes and subscribers)
// is always taken before `mu_` (short bookkeeping). State(), SubscribeState(), Begin() and
// BeginCLIChange() take only `mu_` and never wait for a transition.
//
// Registration never waits for the transition lock: when a transition is running (possibly
// on this very thread, inside a runtime's Enable), the request is queued and the thread
// holding the transition lock carries it out before releasing it. So a runtime may register
// further runtimes from inside its own Enable, also from a helper thread it waits for.
// Unregistration returns only once the runtime is disabled: on the transition's own thread it
// runs in place, on any other thread it waits for the transition lock. (A helper thread that a
// runtime's Enable or Disable waits for must therefore not unregister.)
//
// Everything handed out (runtime registrations, state subscriptions, permits, CLI-change
// admissions) is a move-only base::Registration that undoes itself when reset or destroyed;
// one that outlives the Owner does nothing.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/providers/public/clibusy/clibusy.h"

namespace domain::desktoplifecycle {

inline constexpr std::string_view kPhaseLaunch = "launch";
inline constexpr std::string_view kPhaseOrdinary = "ordinary";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr base::Sentinel kErrLaunchNotReady{"Tarnwick cannot start work until launch preparation finishes"};
// The CLI-busy refusal: the very object the providers' CLI operations gate returns, so that
// both sides test one identity.
inline constexpr const base::Sentinel& kErrCLIChangeBusy = providers::clibusy::kErrCLIBusy;

struct RuntimeFailure {
  std::string name;
  std::string error;
  friend bool operator==(const RuntimeFailure&, const RuntimeFailure&) = default;
};
TW_JSON_FIELDS(RuntimeFailure, base::json::Field("name", &RuntimeFailure::name),
               base::json::Field("error", &RuntimeFailure::error))

// The published record. `failures` is absent (JSON null) when no runtime has failed.
struct State {
  int64_t revision = 0;
  std::string phase;
  std::string error;
  std::optional<std::vector<RuntimeFailure>> failures;
  friend bool operator==(const State&, const State&) = default;
};
TW_JSON_FIELDS(State, base::json::Field("revision", &State::revision), base::json::Field("phase", &State::phase),
               base::json::OmitEmpty("error", &State::error), base::json::Field("failures", &State::failures))

// A unit of background work.
class WorkRuntime {
 public:
  virtual ~WorkRuntime() = default;
  // Stops the unit's work; also called right after a failed Enable.
  virtual void Disable() = 0;
  // Starts the unit's work. `ctx` is never cancelled by the Owner.
  virtual base::Error Enable(const base::Context& ctx) = 0;
  // Name in logs and failure records; empty: the runtime's kind.
  virtual std::string LifecycleLogName() const { return ""; }
};

// A WorkRuntime made of functions; absent functions do nothing.
struct WorkRuntimeFuncs final : WorkRuntime {
  std::string log_name;
  std::function<base::Error(const base::Context&)> enable_func;
  std::function<void()> disable_func;

  WorkRuntimeFuncs() = default;
  WorkRuntimeFuncs(std::string name, std::function<base::Error(const base::Context&)> enable,
                   std::function<void()> disable = nullptr)
      : log_name(std::move(name)), enable_func(std::move(enable)), disable_func(std::move(disable)) {}
  void Disable() override {
    if (disable_func) disable_func();
  }
  base::Error Enable(const base::Context& ctx) override { return enable_func ? enable_func(ctx) : base::Error(); }
  std::string LifecycleLogName() const override { return log_name; }
};

// The lifecycle's view of the providers' first-launch state. `clis` and `resolved` hold one
// stable text per entry (the providers' adapter renders them), so that whole states can be
// compared element by element.
struct LaunchState {
  std::string phase;
  std::string reason;
  bool fresh = false;
  bool can_continue = false;
  std::vector<std::string> clis;
  std::vector<std::string> resolved;
  std::string error;
  friend bool operator==(const LaunchState&, const LaunchState&) = default;
};
inline constexpr std::string_view kLaunchSealed = "sealed";

// The admission point for CLI changes, as the providers' CLI operations gate asks it.
class ChangeAdmission {
 public:
  virtual ~ChangeAdmission() = default;
  // The admission (released when reset or destroyed) or kErrCLIChangeBusy.
  virtual base::Result<base::Registration> BeginCLIChange() = 0;
};

// Implemented by the providers' Owner.
class LaunchProvider {
 public:
  virtual ~LaunchProvider() = default;
  virtual LaunchState GetLaunchState() = 0;
  // Returns a launch state even on error.
  virtual base::Partial<LaunchState> PrepareLaunch(const base::Context& ctx, bool fresh) = 0;
  // The callback is never called during the subscription itself; it ends with the registration.
  virtual base::Registration SubscribeLaunch(std::function<void(const LaunchState&)> callback) = 0;
  // Optional capability: providers that gate CLI changes install the admission here and drop
  // it when the registration goes. Others return an empty registration.
  virtual base::Registration SetCLIChangeAdmission(ChangeAdmission* admission) { return {}; }
};

// Whether the home is untouched by the user; false with an error when it cannot tell.
using OnboardingFunc = std::function<base::Result<bool>()>;

struct Permit {
  base::Context ctx;
  base::Registration release;  // ends the permit when reset or destroyed
};

class Owner final : public ChangeAdmission {
 public:
  // `providers` and `onboarding` may be absent; `providers` must outlive the Owner.
  Owner(LaunchProvider* providers, OnboardingFunc onboarding);
  ~Owner() override;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Called once by the lifecycle UI service. Fails only without a LaunchProvider.
  base::Error Start(const base::Context& ctx);
  void Stop();

  // Never waits for a transition in progress; when one runs, the registration is carried out
  // right after it, before the transition lock is given up. Resetting or destroying the
  // registration unregisters the runtime and returns once it is disabled.
  [[nodiscard]] base::Registration RegisterRuntime(std::shared_ptr<WorkRuntime> runtime);

  State GetState() const;
  // The current state, and `callback` registered under the same hold of the state lock; it is
  // not called for the returned state.
  std::pair<State, base::Registration> SubscribeState(std::function<void(const State&)> callback);

  // A work permit: a child context of `ctx` cancelled with kErrLaunchNotReady when the
  // lifecycle leaves "ordinary", fails or stops. Refused with kErrLaunchNotReady outside
  // "ordinary" (unless `ctx` comes from a running enablement) or kErrCLIChangeBusy.
  base::Result<Permit> Begin(const base::Context& ctx);
  base::Result<base::Registration> BeginCLIChange() override;

  void RetryFailedRuntimes();

 private:
  struct RegisteredRuntime {
    uint64_t id;
    std::shared_ptr<WorkRuntime> runtime;
  };

 public:
  struct EnablePermit;

 private:
  // The transition lock. Hand-made so that a failed TryLock from the holding thread itself is
  // well defined.
  class CAPABILITY("mutex") TransitionLock {
   public:
    void Lock() ACQUIRE();
    bool TryLock() TW_THREAD_ANNOTATION(try_acquire_capability(true));
    void Unlock() RELEASE();
    bool HeldByCurrentThread();
    // Tells the analysis what HeldByCurrentThread found.
    void AssertHeld() ASSERT_CAPABILITY(this) {}

   private:
    base::Mutex mu_;
    base::CondVar cv_;
    bool held_ GUARDED_BY(mu_) = false;
    std::thread::id holder_ GUARDED_BY(mu_);
  };

  void LockTransition() ACQUIRE(transition_);
  // Carries out the queued registrations, then releases the transition lock.
  void UnlockTransition() RELEASE(transition_);
  void RunPendingIfFree() EXCLUDES(mu_);

  void OnLaunchChanged(const LaunchState& state) EXCLUDES(mu_);
  void Recompute() REQUIRES(transition_);
  void EnableOrdinary(const State& previous, const std::vector<RegisteredRuntime>& registered) REQUIRES(transition_);
  base::Error EnableRuntime(const base::Context& ctx, WorkRuntime& runtime) REQUIRES(transition_);
  void DisableRuntimes(const std::vector<RegisteredRuntime>& list, std::string_view reason) REQUIRES(transition_);
  void PublishFailures() REQUIRES(transition_);
  void Fail(const base::Error& err) REQUIRES(transition_);
  void DoRegister(uint64_t id, std::shared_ptr<WorkRuntime> runtime) REQUIRES(transition_);
  void DoUnregister(uint64_t id) REQUIRES(transition_);
  void Unregister(uint64_t id) EXCLUDES(mu_);

  std::vector<RegisteredRuntime> RegisteredSnapshotLocked() const REQUIRES(mu_);
  std::vector<RegisteredRuntime> RunningSnapshotLocked() const REQUIRES(mu_);
  std::optional<std::vector<RuntimeFailure>> FailureListLocked() const REQUIRES(mu_);
  std::vector<std::function<void(const State&)>> SubscriberSnapshotLocked() const REQUIRES(mu_);
  std::vector<base::CancelFunc> TakePermitsLocked() REQUIRES(mu_);
  bool IsRuntimeEnableContext(const base::Context& ctx) const;
  void LogPhaseTransition(std::string_view from, const State& to, size_t runtimes) REQUIRES(mu_);

  LaunchProvider* const providers_;
  const OnboardingFunc onboarding_;

  TransitionLock transition_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;

  bool started_ GUARDED_BY(mu_) = false;
  bool cli_changing_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  State state_ GUARDED_BY(mu_);
  LaunchState launch_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<WorkRuntime>> runtimes_ GUARDED_BY(mu_);
  std::map<uint64_t, base::Error> failures_ GUARDED_BY(mu_);
  uint64_t next_runtime_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void(const State&)>> subscribers_ GUARDED_BY(mu_);
  uint64_t next_subscriber_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, base::CancelFunc> permits_ GUARDED_BY(mu_);
  uint64_t next_permit_id_ GUARDED_BY(mu_) = 0;
  base::Registration launch_subscription_ GUARDED_BY(mu_);
  base::Registration admission_;
  // Registrations handed out hold it weakly; one that outlives the Owner does nothing.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Registrations and unregistrations waiting for the transition lock, in arrival order.
  std::deque<std::function<void()>> pending_ GUARDED_BY(mu_);
};

// The log name of a runtime: its LifecycleLogName, else the name of its type.
std::string WorkRuntimeLogName(const WorkRuntime& runtime);

}  // namespace domain::desktoplifecycle
