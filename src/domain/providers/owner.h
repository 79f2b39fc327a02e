#pragma once
// The Providers Owner: the one object of provider setup. For every CLI adapter in the invoker
// registry it keeps one VersionInfo record (which installation is used, its version and the
// latest published one, whether it is switched on, its sign-in state, the setup action
// offered), stores that list in state/setup.json and tells its subscribers of every change.
// It also keeps the CLI choices, prepares and seals the first launch (fixing one installation
// per CLI for the whole process), gates every CLI change against running calls, hands out
// installation-pinned invokers and runs the start-up readiness check.
//
//   auto [owner, err] = Owner::Open(state_dir, {.invokers = registry});
//   auto [launch, perr] = owner->PrepareLaunch(ctx, fresh);       // the lifecycle, at start
//   Target t = owner->TargetInstallation("claude");              // an invoker for one turn
//
// Locks, in the order they are taken: the CLI operation gate (change, observation or use),
// then auth_op_mu_ (serialises whole check-and-publish operations), then mu_ (the state; held
// only for short copies and in-place updates, never across a process run, a request, a file
// write or a callback), then the invoker registry's own lock. sub_mu_ guards the subscribers
// and is taken alone. Subscribers run outside every lock of the Owner, on the publishing
// thread, each with its own copy.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/providers/clis/gate.h"
#include "domain/providers/jobs.h"
#include "domain/providers/npm.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/providers/public/clis/choices.h"
#include "domain/providers/public/selection.h"
#include "domain/providers/public/targets.h"
#include "domain/providers/public/types.h"
#include "domain/providers/signins.h"
#include "platform/invokers/contract.h"
#include "platform/invokers/registry.h"

namespace domain::providers {

using VersionsCallback = std::function<void(const std::vector<VersionInfo>&)>;
using JobStatusCallback = std::function<void(const JobStatusEvent&)>;
using LaunchCallback = std::function<void(const LaunchState&)>;

struct OwnerConfig {
  std::optional<catalog::Catalog> catalog;  // absent: the built-in models
  JobStatusCallback emit_status;
  VersionsCallback emit_versions;
  std::shared_ptr<platform::invokers::Registry> invokers;  // absent: a new, empty registry
  bool experimental_pi = false;
  // Whether a CLI counts as installed while it has no record yet; absent: exactly one
  // installation is discovered.
  std::function<bool(const CLIName&)> has_cli;
  std::string agent_invoker_override;  // the CLI forced for the "agent" role
  std::string agent_model_override;    // the model forced for the "agent" role

  // Time stamps, the retry delay and the registry limit run on it; null: the real clock.
  base::Clock* clock = nullptr;
  // The background re-check after a "fresh_unknown" result.
  base::Duration fresh_unknown_retry = std::chrono::seconds(2);
  // Empty: the build's npm registry.
  std::string npm_registry_url;
  // Re-reads the login-shell environment before installations are discovered; absent: the
  // process-wide capture.
  std::function<void()> refresh_user_env;
  // Opens a command in a new terminal window; absent: the terminal launcher.
  std::function<base::Error(std::string_view command)> open_terminal;
  // How long a setup command may take to stop once cancelled before its group is killed.
  base::Duration setup_wait_delay = std::chrono::seconds(5);
};

// The sign-in probe and the update check that run once the launch is sealed, as one unit of
// background work of the desktop lifecycle.
class StartupRuntime {
 public:
  explicit StartupRuntime(class Owner* owner) : owner_(owner) {}
  ~StartupRuntime() { Disable(); }
  StartupRuntime(const StartupRuntime&) = delete;
  StartupRuntime& operator=(const StartupRuntime&) = delete;

  std::string LifecycleLogName() const { return "Provider readiness"; }
  // Starts the work unless it runs or ran since the last Disable. Fails only without an Owner.
  base::Error Enable(const base::Context& ctx) EXCLUDES(mu_);
  // Ends the work and waits for it.
  void Disable() EXCLUDES(mu_);

 private:
  class Owner* const owner_;
  base::Mutex mu_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  std::optional<base::Thread> worker_ GUARDED_BY(mu_);
};

class Owner final : public SelectionSource {
 public:
  // Nothing loaded, nothing persisted.
  static std::unique_ptr<Owner> New(OwnerConfig config);
  // New, then setup.json and the CLI choices read from `state_dir`. The Owner is always
  // returned; the error joins both read failures, setup.json's first.
  static base::Partial<std::unique_ptr<Owner>> Open(const std::string& state_dir, OwnerConfig config);
  ~Owner() override;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // --- state and subscriptions ---

  // Reads dir/setup.json into the state: "setup: read snapshot: %w", "setup: parse snapshot: %w".
  base::Error Load(const std::string& dir) EXCLUDES(mu_);
  // Writes the state to dir/setup.json (0644; the folder made 0755 when missing).
  base::Error Save(const std::string& dir) EXCLUDES(mu_);
  [[nodiscard]] base::Registration Subscribe(VersionsCallback callback) EXCLUDES(sub_mu_);
  [[nodiscard]] base::Registration SubscribeJobs(JobStatusCallback callback) EXCLUDES(sub_mu_);
  [[nodiscard]] base::Registration SubscribeLaunch(LaunchCallback callback) EXCLUDES(sub_mu_);
  // A copy of the state for display; "authentication_check_deferred" is set during a change.
  std::vector<VersionInfo> LastVersions() const EXCLUDES(mu_);
  catalog::Catalog CatalogSnapshot() const EXCLUDES(mu_);

  // --- version and installation checks ---

  // Checks every CLI's installation, version and latest version, stores and publishes the
  // list. While another check or a change runs: the last state and kErrCLIBusy. A result with
  // a "fresh_unknown" CLI schedules one background re-check.
  base::Partial<std::vector<VersionInfo>> CheckVersions(const base::Context& ctx, bool force)
      EXCLUDES(mu_, auth_op_mu_);
  // The full re-check after a refresh or a setup job: a fresh login environment, forced
  // checks, every installation's sign-in probed, pinned installations found running again
  // cleared of their unavailability. `pinned_paths` are the installations pinned for this run.
  base::Partial<std::vector<VersionInfo>> RefreshAllInstallations(const base::Context& ctx,
                                                                  const std::map<CLIName, std::string>& pinned_paths)
      EXCLUDES(mu_, auth_op_mu_);
  // Chooses another installation of a CLI (a CLI change); the CLI's new record.
  base::Result<VersionInfo> SelectInstallation(const base::Context& ctx, const CLIName& cli, const std::string& path);

  // --- launch preparation ---

  LaunchState CurrentLaunchState() const EXCLUDES(mu_);
  // The lifecycle at start (waits for the gate): discovers, and seals when the choices were
  // confirmed before. `fresh`: the home is untouched by the user.
  base::Partial<LaunchState> PrepareLaunch(const base::Context& ctx, bool fresh);
  // Confirms the user's choices and seals.
  base::Partial<LaunchState> ContinueLaunch(const base::Context& ctx);
  base::Partial<LaunchState> SetCLIEnabled(const base::Context& ctx, const CLIName& cli, bool enabled);
  base::Partial<LaunchState> SelectLaunchInstallation(const base::Context& ctx, const CLIName& cli,
                                                      const std::string& path);
  // Forgets every choice before sealing; the way out of an unreadable choice file.
  base::Partial<LaunchState> ResetLaunchState(const base::Context& ctx, bool fresh);
  // Installs the admission every CLI change must also pass (the desktop lifecycle); the
  // registration removes it again.
  [[nodiscard]] base::Registration SetCLIChangeAdmission(clis::ChangeAdmission* admission);

  // --- readiness, sign-in, targets ---

  // Fires once, when the first sign-in probe after sealing ends without being cancelled.
  base::Done ReadinessCheckDone() const;
  // Probes the sign-in state of every pinned installation (waits for the gate).
  base::Error ProbeProcessAuthentication(const base::Context& ctx) EXCLUDES(mu_, auth_op_mu_);
  // Checks one installation's sign-in state and stores it; the caller publishes.
  void ProbeSetup(const base::Context& ctx, const CLIName& cli, const std::string& path) EXCLUDES(mu_);
  // Empty message: the provider can be used; otherwise the status ("checking",
  // "unauthenticated") and why.
  std::pair<CLIStatus, std::string> ProviderAvailability(const CLIName& cli, const std::string& provider) const;
  bool HasDynamicCatalog(const CLIName& cli) const;
  std::vector<ProviderStatus> InitialProviderStatuses(const CLIName& cli) const;
  // The invoker of the CLI's pinned installation, or the reason it cannot run.
  Target TargetInstallation(const CLIName& cli) EXCLUDES(mu_);

  // --- what calls run on ---

  // What a call of `role` with the model key and effort runs on; only an unreadable key is
  // an error ("providers: model %q is not recognized").
  base::Result<TargetResolution> ResolveTarget(const std::string& role, const std::string& key,
                                               const std::string& effort) override;
  bool NeedsSignIn(const CLIName& invoker, const std::string& provider) const;
  // A copy of the catalog's models, the run-time Pi models included.
  std::vector<catalog::Model> Models() const override;
  // Of the catalog model the key resolves to; 0 when none.
  int64_t ContextWindow(const std::string& key) const;
  // Some CLI record is held.
  bool AvailabilityKnown() const;
  // Some CLI is not switched off and runs.
  bool AnyUsable() const;
  // One empty group per explicitly enabled CLI, in registration order; none when the choices
  // cannot be read.
  std::vector<ModelInvokerGroup> ModelInvokerGroups() const;
  std::optional<std::vector<ModelInvokerGroup>> InvokerGroups() const override { return ModelInvokerGroups(); }

  // --- sign-in ---

  // Checks one CLI's sign-in now. While a CLI change runs (or the gate stays taken for 5 s)
  // the stored record comes back unchanged, with no error.
  base::Partial<VersionInfo> CheckAuthentication(const base::Context& ctx, const CLIName& cli)
      EXCLUDES(mu_, auth_op_mu_);
  // The UI's automatic probe of installations never checked (sealed: every pinned one).
  base::Error AutoAuthProbe(const base::Context& ctx) EXCLUDES(mu_, auth_op_mu_);
  base::Result<SignInState> StartCodexSignIn();
  base::Result<SignInState> CodexSignIn(const std::string& id) const { return signins_->Get(id); }
  base::Error CancelCodexSignIn(const std::string& id);
  // "openrouter" or "openai-codex", else "This Pi provider is not supported".
  base::Result<SignInState> StartPiSignIn(const std::string& provider);
  base::Result<SignInState> PiSignIn(const std::string& id) const { return signins_->Get(id); }
  base::Error ReplyPiSignIn(const std::string& id, const std::string& prompt_id, const std::string& value) {
    return signins_->Reply(id, prompt_id, value);
  }
  base::Error CancelPiSignIn(const std::string& id);
  // The command a user runs in a terminal to sign the CLI (or one of its providers) in.
  base::Result<std::string> ProviderSignInCommand(const CLIName& cli, const std::string& provider) const;
  base::Result<std::string> SignInCommand(const CLIName& cli) const { return ProviderSignInCommand(cli, ""); }

  // --- setup jobs ---

  // Installs or updates one CLI in the background; the job ID.
  base::Result<std::string> StartJob(const base::Context& ctx, const JobOp& op);
  base::Result<Job> GetJob(const std::string& id) const;
  base::Error CancelJob(const std::string& id) { return jobs_->CancelJob(id); }
  // Opens a handed-off job's command in a terminal.
  base::Error OpenJobInTerminal(const std::string& id);
  // True when no job was started or the current one ended within `span`.
  bool Wait(base::Duration span) const { return jobs_->Wait(span); }
  // Cancels the current job and the sign-in attempt; true when both ended within `span`.
  bool Shutdown(base::Duration span);
  // The Refresh action: every CLI checked again from scratch. While the gate is taken: the
  // stored list and kErrCLIBusy.
  base::Partial<std::vector<VersionInfo>> RefreshAll(const base::Context& ctx) EXCLUDES(mu_, auth_op_mu_);

  // --- the experimental Pi switch ---

  // The settings owner's hook: `save` writes the new settings file; it runs only once the
  // switch is found applicable (and its failure leaves everything as it was).
  base::Error ChangeExperimentalPi(bool enabled, const std::function<base::Error()>& save);

  const std::string& agent_invoker_override() const { return agent_invoker_override_; }
  const std::string& agent_model_override() const { return agent_model_override_; }

 private:
  friend class StartupRuntime;
  friend class InstallationInvoker;
  explicit Owner(OwnerConfig config);

  struct CachedVersion {
    std::string version;
    base::SystemTime at;
  };
  // One installation to pin per turned-on CLI.
  struct Candidate {
    CLIName cli;
    platform::invokers::Installation installation;
  };
  struct Discovery {
    LaunchState state;
    std::vector<Candidate> candidates;
  };

  int64_t NowMS() const;
  void RefreshUserEnv() const;

  ResolutionInputs ResolutionSnapshot();

  // --- setup jobs and sign-in (setup.cc) ---
  BootstrapPlan PlanFor(const JobOp& op) EXCLUDES(mu_);
  base::Error PrepareSetup(const base::Context& ctx, const JobOp& op);
  void VerifySetupOutcome(const base::Context& ctx, const std::string& id, const JobOp& op,
                          const VersionInfo& baseline);
  base::Partial<std::vector<VersionInfo>> AfterSetupSucceeded(const base::Context& ctx, const JobOp& op);
  base::Partial<LaunchState> EnableInstalledCLI(const base::Context& ctx, const CLIName& cli) EXCLUDES(auth_op_mu_);
  std::string DisplayName(const CLIName& cli) const;
  base::Result<SignInState> StartSignIn(const CLIName& cli, const std::string& provider,
                                        const std::string& display_name);
  base::Error AssistedSignIn(const base::Context& ctx, const CLIName& cli, const std::string& path,
                             const std::string& provider, const std::string& display_name,
                             const platform::invokers::SignInInteraction& io) EXCLUDES(auth_op_mu_);

  // --- state (owner.cc) ---
  base::Error PublishVersions(const std::vector<VersionInfo>& versions) EXCLUDES(mu_, sub_mu_);
  void PublishJobStatus(const JobStatusEvent& event) EXCLUDES(sub_mu_);
  std::vector<VersionInfo> ProjectVersions(const std::vector<VersionInfo>& versions) const;
  std::vector<VersionInfo> CopyState() const EXCLUDES(mu_);
  void ConfigureExperimentalPi(bool enabled) EXCLUDES(mu_);

  // --- adapter bridge (versions.cc) ---
  std::vector<CLIName> CLINames() const;
  std::pair<std::string, std::string> CLIInfo(const CLIName& cli) const;
  std::vector<platform::invokers::Installation> ResolveInstallations(const CLIName& cli) const;
  base::Result<std::string> InspectVersion(const base::Context& ctx, const CLIName& cli, const std::string& path);
  std::pair<AuthenticationStatus, std::string> AuthenticationStatusOf(const base::Context& ctx, const CLIName& cli,
                                                                      const std::string& path);

  // --- version checks (versions.cc) ---
  std::vector<VersionInfo> CheckVersionsInner(const base::Context& ctx, bool force) EXCLUDES(mu_);
  VersionInfo CheckOne(const base::Context& ctx, const CLIName& cli, bool force) EXCLUDES(mu_);
  VersionInfo CheckProcessInstallation(const base::Context& ctx, const CLIName& cli, bool force,
                                       const platform::invokers::Installation& pinned) EXCLUDES(mu_);
  VersionInfo CheckInactiveObservedInstallation(const base::Context& ctx, const CLIName& cli, bool force) EXCLUDES(mu_);
  VersionInfo InspectChosen(const base::Context& ctx, const CLIName& cli, bool force, VersionInfo entry);
  std::pair<std::vector<platform::invokers::Installation>, int> InstallationResolution(const CLIName& cli,
                                                                                       const std::string& path,
                                                                                       bool allow_single) const;
  std::string SelectedInstallationPath(const CLIName& cli) const EXCLUDES(mu_);
  void RevalidateInstallations(const base::Context& ctx, const std::map<CLIName, std::string>& pinned_paths,
                               const std::vector<VersionInfo>& versions) EXCLUDES(mu_);
  void StartFreshUnknownRetry();
  void RetryFreshUnknown() EXCLUDES(mu_, auth_op_mu_);
  base::Result<std::string> LatestVersion(const base::Context& ctx, const CLIName& cli, bool force)
      EXCLUDES(latest_mu_);

  // --- readiness (readiness.cc) ---
  base::Error ProbeReadiness(const base::Context& ctx);
  base::Error CheckProcessUpdates(const base::Context& ctx) EXCLUDES(mu_, auth_op_mu_);
  void BeginReadinessCheck() EXCLUDES(readiness_mu_);
  bool ReadinessCheckRunning() const EXCLUDES(readiness_mu_);
  base::Error FinishReadinessCheck() EXCLUDES(readiness_mu_, mu_);

  // --- sign-in state (auth.cc) ---
  std::vector<VersionInfo> MarkAuthenticationProbing(const std::vector<VersionInfo>& records) EXCLUDES(mu_);
  void ProbeConcurrent(const base::Context& ctx, const std::vector<VersionInfo>& records);
  void ApplyAuthResult(const CLIName& cli, const AuthenticationStatus& status, const std::string& error) EXCLUDES(mu_);
  base::Error ObserveInvocationFailure(const CLIName& cli, const std::string& path, const std::string& provider,
                                       base::Error err) EXCLUDES(mu_, auth_op_mu_);

  // --- the process installation table (pinned.cc) ---
  std::optional<platform::invokers::Installation> ProcessInstallation(const CLIName& cli) const EXCLUDES(mu_);
  void MarkProcessUnavailable(const CLIName& cli) EXCLUDES(mu_);
  bool ProcessInstallationUnavailable(const CLIName& cli) const EXCLUDES(mu_);
  bool ProcessResolutionSealed() const EXCLUDES(mu_);
  void BumpProcessGeneration() REQUIRES(mu_);

  // --- launch preparation (launch.cc) ---
  base::Result<Discovery> DiscoverLaunch(const base::Context& ctx, const platform::invokers::Registry& registry)
      EXCLUDES(mu_);
  // Chooses, and saves as the choice, the one usable installation of every turned-on CLI that
  // has none chosen; `observed` is updated to match.
  void AdoptSoleInstallations(std::vector<clis::Observation>& observed);
  LaunchState SealLaunch(const std::vector<Candidate>& candidates, LaunchState state) EXCLUDES(mu_);
  std::vector<VersionInfo> LaunchVersions(const LaunchState& state) const;
  void RefreshLaunchObservations(const std::vector<VersionInfo>& versions) EXCLUDES(mu_);
  LaunchState InstallLaunchState(const LaunchState& state) EXCLUDES(mu_);
  LaunchState FailLaunch(std::string_view reason, const base::Error& err) EXCLUDES(mu_);
  void PublishLaunch(const LaunchState& state) EXCLUDES(sub_mu_);
  base::Partial<LaunchState> Prepare(const base::Context& ctx);
  base::Partial<LaunchState> ChangeCLI(const base::Context& ctx, const CLIName& cli, std::optional<bool> enabled,
                                       const std::string& path);
  // A CLI change: the gate's change and auth_op_mu_ taken without waiting.
  base::Result<base::Registration> BeginCLIChange() EXCLUDES(auth_op_mu_);

  const JobStatusCallback emit_status_;
  const VersionsCallback emit_versions_;

  // Serialises every operation that checks versions or sign-in and then publishes.
  base::Mutex auth_op_mu_;
  mutable base::Mutex mu_ ACQUIRED_AFTER(auth_op_mu_);
  std::vector<VersionInfo> last_refresh_ GUARDED_BY(mu_);
  bool auto_probed_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<platform::invokers::Registry> invokers_;
  std::shared_ptr<platform::invokers::Invoker> pi_invoker_;  // set once, in the constructor
  catalog::Catalog catalog_ GUARDED_BY(mu_);
  std::function<bool(const CLIName&)> has_cli_;
  const std::string agent_invoker_override_;
  const std::string agent_model_override_;
  std::string persist_dir_;  // set once by Open; empty: nothing is persisted

  mutable base::Mutex sub_mu_;
  std::map<uint64_t, VersionsCallback> subscribers_ GUARDED_BY(sub_mu_);
  std::map<uint64_t, JobStatusCallback> job_status_subscribers_ GUARDED_BY(sub_mu_);
  std::map<uint64_t, LaunchCallback> launch_subscribers_ GUARDED_BY(sub_mu_);
  uint64_t next_subscriber_id_ GUARDED_BY(sub_mu_) = 0;

  std::unique_ptr<clis::Choices> choices_;  // replaced only by Open, before the Owner is shared
  clis::Operations operations_;

  bool setup_loaded_ GUARDED_BY(mu_) = false;
  bool launch_fresh_ GUARDED_BY(mu_) = false;
  LaunchState launch_state_ GUARDED_BY(mu_);
  std::map<CLIName, platform::invokers::Installation> process_installations_ GUARDED_BY(mu_);
  std::map<CLIName, bool> process_unavailable_ GUARDED_BY(mu_);
  // Counts changes of the two tables above, so a pinned call can tell without the state lock
  // whether what it checked last still holds.
  std::atomic<uint64_t> process_generation_{1};

  // The readiness check: begun, finished (never reset), and its signal.
  mutable base::Mutex readiness_mu_;
  bool readiness_started_ GUARDED_BY(readiness_mu_) = false;
  bool readiness_finished_ GUARDED_BY(readiness_mu_) = false;
  const std::pair<base::Context, base::CancelFunc> readiness_signal_;

  base::Clock* const clock_;
  const base::Duration fresh_unknown_retry_;
  const NpmRegistry npm_;
  const std::function<void()> refresh_user_env_;
  mutable base::Mutex latest_mu_;
  std::map<CLIName, CachedVersion> latest_cache_ GUARDED_BY(latest_mu_);

  const std::function<base::Error(std::string_view)> open_terminal_;
  // Made in the constructor, ended first by the destructor (their workers call back in).
  std::unique_ptr<SignIns> signins_;
  std::unique_ptr<JobRunner> jobs_;

  // Background re-checks; ended and joined by the destructor.
  const std::pair<base::Context, base::CancelFunc> stopping_;
  base::ThreadGroup background_;
  // Registrations handed out hold it weakly: one that outlives the Owner does nothing.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace domain::providers
