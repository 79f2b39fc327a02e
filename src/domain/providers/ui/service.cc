/*
 * Forwards the web UI's calls to the Owner and passes the Owner's changes back as events. The
 * constructor subscribes at once, but Emit drops events until ServiceStartup has run and again
 * after ServiceShutdown. `mu_` guards the two lifecycle flags and the three registrations, and it
 * is released before the Owner or the emitter is called. Most calls turn the Owner's answer into a
 * plain result; those that open a terminal or handle Codex sign-in check the caller first.
 */
#include "domain/providers/ui/service.h"

#include "base/log.h"
#include "platform/callorigin/callorigin.h"
#include "platform/terminal/terminal.h"

namespace domain::providers::ui {

namespace callorigin = platform::callorigin;

namespace {

base::Context Background() { return base::Context::Background(); }

// The native window and Browser sessions are known callers; anything else is refused.
base::Error RequireKnownCaller(const base::Context& ctx) {
  // Only whether the origin resolves matters; the kind itself is not looked at.
  base::Result<callorigin::CallerKind> kind = callorigin::Resolve(ctx);
  return kind.ok() ? base::Error() : kind.error();
}

// Turns a value that may come with an error into one or the other. When both are present the error
// wins and the partial value is dropped, so a version list with one failed check reaches the
// caller as that error alone.
template <class T>
base::Result<T> Joined(base::Partial<T> r) {
  if (r.error) return r.error;
  return std::move(r.value);
}

}  // namespace

SetupService::SetupService(Owner& owner, runtime::Emitter emit, Options options)
    : owner_(owner), emit_(std::move(emit)), options_(std::move(options)) {
  // Subscribing happens before `mu_` is taken, because the callbacks take it in Emit. An event
  // that arrives during construction finds `started_` false and is dropped.
  base::Registration versions =
      owner_.Subscribe([this](const std::vector<VersionInfo>& list) { Emit(kEventStatus, list); });
  base::Registration jobs = owner_.SubscribeJobs([this](const JobStatusEvent& e) { Emit(kEventJobStatus, e); });
  base::Registration launch = owner_.SubscribeLaunch([this](const LaunchState& s) { Emit(kEventLaunch, s); });
  base::MutexLock lock(mu_);
  versions_ = std::move(versions);
  jobs_ = std::move(jobs);
  launch_ = std::move(launch);
}

SetupService::~SetupService() {
  // Declared outside the locked block so that the registrations are destroyed after `mu_` is
  // released; a callback waiting for the lock in Emit can then finish.
  base::Registration versions, jobs, launch;
  {
    base::MutexLock lock(mu_);
    started_ = false;
    versions = std::move(versions_);
    jobs = std::move(jobs_);
    launch = std::move(launch_);
  }
}

template <class T>
void SetupService::Emit(const runtime::EventType<T>& type, const T& payload) {
  {
    base::MutexLock lock(mu_);
    if (!started_) return;  // nothing to show it yet, or any more
  }
  // Called without the lock, so an emitter that calls back into the service does not block on
  // `mu_`.
  emit_(type, payload);
}

base::Error SetupService::ServiceStartup(const base::Context&) {
  base::MutexLock lock(mu_);
  // Shut-down is final: a start-up that comes after it leaves events off.
  if (!shut_down_) started_ = true;
  return {};
}

base::Error SetupService::ServiceShutdown() {
  base::Registration versions, jobs, launch;
  {
    base::MutexLock lock(mu_);
    // A second call returns success without draining the Owner again.
    if (shut_down_) return {};
    shut_down_ = true;
    started_ = false;
    versions = std::move(versions_);
    jobs = std::move(jobs_);
    launch = std::move(launch_);
  }
  // The subscriptions go before the drain, so changes made while the last job and sign-in wind
  // down are not sent to the UI.
  versions.Reset();
  jobs.Reset();
  launch.Reset();
  // A drain that runs out of time is only logged; the hook still reports success.
  if (!owner_.Shutdown(options_.drain)) base::log::Printf("setup: ServiceShutdown drain timed out");
  return {};
}

// --- versions and sign-in state ---

base::Result<std::vector<VersionInfo>> SetupService::CheckVersions(const CheckVersionsRequest& request) {
  return Joined(owner_.CheckVersions(Background(), request.force));
}

std::vector<VersionInfo> SetupService::LastVersions() { return owner_.LastVersions(); }

base::Result<std::vector<VersionInfo>> SetupService::RefreshAll() { return Joined(owner_.RefreshAll(Background())); }

base::Result<VersionInfo> SetupService::CheckAuthentication(const CLIRequest& request) {
  return Joined(owner_.CheckAuthentication(Background(), request.cli));
}

base::Error SetupService::AutoAuthProbe() { return owner_.AutoAuthProbe(Background()); }

bool SetupService::NeedsSignIn(const SignInFailure& request) {
  return owner_.NeedsSignIn(request.invoker, request.provider);
}

base::Result<SignInCommandResponse> SetupService::GetSignInCommand(const CLIRequest& request) {
  // An omitted provider arrives as an empty string and is passed on as such.
  std::string command = TRY(owner_.ProviderSignInCommand(request.cli, request.provider));
  return SignInCommandResponse{std::move(command)};
}

base::Error SetupService::OpenTerminal(const base::Context& ctx) {
  // The origin check comes first, so a refused caller opens nothing, not even through the
  // `open_shell` option.
  TRY(callorigin::RequireNative(ctx));
  if (options_.open_shell) return options_.open_shell();
  return platform::terminal::Launcher(nullptr).OpenShell();
}

// --- jobs ---

base::Result<std::string> SetupService::StartJob(const StartJobRequest& request) {
  return owner_.StartJob(Background(), request.op);
}

base::Result<Job> SetupService::GetJob(const std::string& id) { return owner_.GetJob(id); }

base::Error SetupService::CancelJob(const std::string& id) { return owner_.CancelJob(id); }

base::Error SetupService::OpenJobInTerminal(const base::Context& ctx, const std::string& id) {
  TRY(callorigin::RequireNative(ctx));
  return owner_.OpenJobInTerminal(id);
}

// --- the first launch ---

LaunchState SetupService::GetLaunchState() { return owner_.CurrentLaunchState(); }

base::Result<onboarding::State> SetupService::OnboardingState() {
  onboarding::AgentTypeLister agents = options_.agents;
  if (!agents) {
    // Without a lister the answer is a successful empty list, not an error, so the onboarding
    // state is still computed.
    agents = []() -> base::Result<std::vector<std::optional<std::string>>> {
      return std::vector<std::optional<std::string>>();
    };
  }
  return onboarding::Compute(agents);
}

base::Result<LaunchState> SetupService::RetryLaunch() {
  // The onboarding state is computed anew for each retry, as its `fresh` flag is handed to the
  // Owner. If computing it fails, that error is returned and the launch is not prepared.
  onboarding::State state = TRY(OnboardingState());
  return Joined(owner_.PrepareLaunch(Background(), state.fresh));
}

base::Result<LaunchState> SetupService::ContinueLaunch() { return Joined(owner_.ContinueLaunch(Background())); }

base::Result<LaunchState> SetupService::SetCLIEnabled(const SetCLIEnabledRequest& request) {
  return Joined(owner_.SetCLIEnabled(Background(), request.cli, request.enabled));
}

base::Result<LaunchState> SetupService::SelectLaunchInstallation(const SelectInstallationRequest& request) {
  return Joined(owner_.SelectLaunchInstallation(Background(), request.cli, request.path));
}

base::Result<LaunchState> SetupService::ResetLaunchState() {
  // As in RetryLaunch, a failure here leaves the launch state untouched.
  onboarding::State state = TRY(OnboardingState());
  return Joined(owner_.ResetLaunchState(Background(), state.fresh));
}

base::Result<AssistantReadiness> SetupService::AssistantReadiness() {
  // The `ui::` prefix is needed because inside the class the bare name means this method, not the
  // struct.
  if (options_.assistant == nullptr) return ui::AssistantReadiness{true, ""};
  return options_.assistant->AssistantReadiness();
}

// --- sign-in ---

base::Result<SignInState> SetupService::StartCodexSignIn(const base::Context& ctx) {
  // An unresolved caller gets the resolver's error before the Owner is asked for anything; the two
  // calls below keep the same order.
  TRY(RequireKnownCaller(ctx));
  return owner_.StartCodexSignIn();
}

base::Result<SignInState> SetupService::CodexSignIn(const base::Context& ctx, const CodexSignInRequest& request) {
  TRY(RequireKnownCaller(ctx));
  return owner_.CodexSignIn(request.id);
}

base::Error SetupService::CancelCodexSignIn(const base::Context& ctx, const CodexSignInRequest& request) {
  TRY(RequireKnownCaller(ctx));
  return owner_.CancelCodexSignIn(request.id);
}

base::Result<SignInState> SetupService::StartPiSignIn(const StartPiSignInRequest& request) {
  return owner_.StartPiSignIn(request.provider);
}

base::Result<SignInState> SetupService::PiSignIn(const PiSignInRequest& request) { return owner_.PiSignIn(request.id); }

base::Error SetupService::ReplyPiSignIn(const ReplyPiSignInRequest& request) {
  // Carries the prompt's id beside the sign-in's id, so the Owner is told which prompt the value
  // answers.
  return owner_.ReplyPiSignIn(request.id, request.prompt_id, request.value);
}

base::Error SetupService::CancelPiSignIn(const PiSignInRequest& request) { return owner_.CancelPiSignIn(request.id); }

}  // namespace domain::providers::ui
