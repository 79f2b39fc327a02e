// Setup jobs, their outcome, assisted and terminal sign-in, and the sign-in checks the UI asks
// for: the Owner's side of installing, updating and signing in a CLI.

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/process/process.h"
#include "domain/providers/owner.h"
#include "domain/providers/rules.h"
#include "platform/syspath/syspath.h"
#include "platform/terminal/terminal.h"

namespace domain::providers {

namespace invokers = platform::invokers;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kCouldNotConfirm =
    " completed sign-in, but Tarnwick could not confirm it. Select Refresh to check its current state.";

// A terminal emulator on the user's login-shell PATH, else on our own.
std::optional<std::string> FindTerminal(std::string_view program) {
  if (auto found = base::process::LookPath(program, platform::syspath::InteractivePath()); found.ok()) return *found;
  if (auto found = base::process::LookPath(program); found.ok()) return *found;
  return std::nullopt;
}

const VersionInfo* RecordOf(const std::vector<VersionInfo>& list, const CLIName& cli) {
  for (const VersionInfo& v : list) {
    if (v.cli == cli) return &v;
  }
  return nullptr;
}

}  // namespace

std::string Owner::DisplayName(const CLIName& cli) const {
  std::string name = CLIInfo(cli).first;
  return name.empty() ? cli : name;
}

// --- setup jobs ---

base::Result<std::string> Owner::StartJob(const base::Context& ctx, const JobOp& op) {
  base::Registration permit = TRY(operations_.BeginChange());
  CLIName cli = JobCLI(op);
  std::string word = JobOperation(op);
  if (cli.empty() || !invokers_->ByName(cli)) return base::Errorf("setup: unsupported operation {}", base::Quote(op));
  bool sealed = ProcessResolutionSealed();
  bool pinned = ProcessInstallation(cli).has_value();
  if (word == "update" && (!sealed || !pinned)) {
    return base::Errorf("setup: {} can only be updated through its Resolved installation", cli);
  }
  if (word == "install" && sealed && pinned && !ProcessInstallationUnavailable(cli)) {
    return base::Errorf("setup: {} is already process-resolved; use its update action", cli);
  }
  auto held = std::make_shared<base::Registration>(std::move(permit));
  return jobs_->StartJob(op, [held] { held->Reset(); });
}

base::Result<Job> Owner::GetJob(const std::string& id) const {
  std::optional<Job> job = jobs_->GetJob(id);
  if (!job) return base::Errorf("setup: unknown job {}", base::Quote(id));
  return *job;
}

base::Error Owner::OpenJobInTerminal(const std::string& id) {
  base::Registration permit = TRY(operations_.BeginChange());
  std::string command = TRY(jobs_->TerminalCmd(id));
  if (open_terminal_) return open_terminal_(command);
  return platform::terminal::Launcher(FindTerminal).Open(command);
}

bool Owner::Shutdown(base::Duration span) {
  auto until = std::chrono::steady_clock::now() + span;
  auto left = [&] {
    return std::max(base::Duration(0),
                    std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now()));
  };
  jobs_->CancelCurrent();
  bool signins = signins_->Shutdown(left());
  bool job = jobs_->Wait(left());
  return signins && job;
}

base::Partial<std::vector<VersionInfo>> Owner::RefreshAll(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return {LastVersions(), err};
  base::Result<base::Registration> slot = operations_.BeginObservation();
  if (!slot.ok()) return {LastVersions(), slot.error()};
  std::map<CLIName, std::string> pinned;
  for (const CLIName& cli : invokers_->Names()) {
    if (auto inst = ProcessInstallation(cli)) pinned[cli] = inst->path;
  }
  return RefreshAllInstallations(ctx, pinned);
}

BootstrapPlan Owner::PlanFor(const JobOp& op) {
  CLIName cli = JobCLI(op);
  std::string word = JobOperation(op);
  BootstrapPlan plan;
  std::shared_ptr<invokers::Invoker> inv = cli.empty() ? nullptr : invokers_->ByName(cli);
  if (!inv) return plan;

  std::optional<invokers::Installation> inst;
  std::vector<VersionInfo> versions = CopyState();
  if (ProcessResolutionSealed()) {
    inst = ProcessInstallation(cli);
  } else {
    for (const VersionInfo& v : versions) {
      if (v.cli != cli || v.path.empty()) continue;
      inst = invokers::Installation{v.path, v.path, DomainInstallationMethod(v.method)};
      break;
    }
  }
  // A pinned installation found broken is installed afresh.
  if (word == "install" && ProcessInstallationUnavailable(cli)) inst.reset();

  std::optional<std::vector<invokers::SetupStep>> steps;
  if (auto planner = invokers::Offers<invokers::SetupPlanner>(inv)) {
    steps = planner->SetupPlan(word, inst.value_or(invokers::Installation{}));
  }
  if (steps) {
    for (const invokers::SetupStep& s : *steps)
      plan.steps.push_back({s.description, s.command, s.needs_sudo, false, s.download_failure});
  }
  if (word == "update" && plan.steps.empty()) {
    plan.problem = fmt::format(
        "setup: Tarnwick cannot safely update the selected {} installation; update the selected {} installation "
        "manually",
        cli, cli);
  }
  plan.display_name = DisplayName(cli);
  if (const VersionInfo* v = RecordOf(versions, cli)) plan.baseline = *v;
  return plan;
}

base::Error Owner::PrepareSetup(const base::Context& ctx, const JobOp& op) {
  if (base::Error err = ctx.Err()) return err;
  if (JobOperation(op) != "update") return {};
  CLIName cli = JobCLI(op);
  std::optional<invokers::Installation> pinned = ProcessInstallation(cli);
  if (!pinned) return base::Errorf("setup: {} has no selected installation", cli);
  // Nothing may run on the executable while it is replaced; the refresh after the job
  // revalidates it.
  MarkProcessUnavailable(cli);
  if (auto retirer = invokers::Offers<invokers::ExecutableRetirer>(invokers_->ByName(cli))) {
    return retirer->RetireExecutable(pinned->path);
  }
  return {};
}

void Owner::VerifySetupOutcome(const base::Context& ctx, const std::string& id, const JobOp& op,
                               const VersionInfo& baseline) {
  auto [vctx, cancel] = base::WithTimeout(ctx, 60s, *clock_);
  CLIName cli = JobCLI(op);
  std::string name = DisplayName(cli);
  auto [list, err] = AfterSetupSucceeded(vctx, op);
  base::Error ended = vctx.Err();
  SetupFeedback feedback;
  if (err || ended) {
    base::log::Printf("providers: verify setup outcome: job={} cli={} error={}", id, cli, base::Join(err, ended));
    feedback = SetupVerificationFailedFeedback(name, op);
  } else {
    feedback = SetupFeedbackFor(name, op, RecordOf(list, cli), baseline);
  }
  jobs_->SetFeedback(id, feedback.kind, feedback.message);
  cancel();
}

base::Partial<std::vector<VersionInfo>> Owner::AfterSetupSucceeded(const base::Context& ctx, const JobOp& op) {
  // The job may have put a new executable on the user's search path.
  RefreshUserEnv();
  CLIName cli = JobCLI(op);
  bool update = JobOperation(op) == "update";
  if (!update) {
    auto [state, err] = EnableInstalledCLI(ctx, cli);
    if (err || !ProcessResolutionSealed()) return {LaunchVersions(state), err};
  }
  if (ProcessResolutionSealed()) {
    std::map<CLIName, std::string> pinned;
    if (update) {
      if (auto inst = ProcessInstallation(cli)) pinned[cli] = inst->path;
    }
    return RefreshAllInstallations(ctx, pinned);
  }
  base::MutexLock lock(auth_op_mu_);
  auto [state, err] = Prepare(ctx);
  return {LastVersions(), err};
}

base::Partial<LaunchState> Owner::EnableInstalledCLI(const base::Context& ctx, const CLIName& cli) {
  base::MutexLock lock(auth_op_mu_);
  base::Result<std::vector<clis::Observation>> observed = choices_->Observe(ctx, *invokers_);
  if (!observed.ok()) return {CurrentLaunchState(), observed.error()};
  bool found = false;
  for (const clis::Observation& o : *observed) {
    if (o.name != cli) continue;
    for (const clis::InstallationObservation& inst : o.installations) {
      if (inst.version.empty() || !inst.problem.empty()) continue;
      if (!o.choice.path.empty() && inst.installation.path != o.choice.path) continue;
      found = true;
      break;
    }
    break;
  }
  if (!found) return {CurrentLaunchState(), base::Errorf("setup: no usable installation found for {}", cli)};
  if (base::Error err = choices_->Change(ctx, *invokers_, cli, true, "")) return {CurrentLaunchState(), err};
  return Prepare(ctx);
}

// --- sign-in ---

base::Result<SignInState> Owner::StartCodexSignIn() { return StartSignIn("codex", "", "Codex"); }

base::Result<SignInState> Owner::StartPiSignIn(const std::string& provider) {
  if (provider != "openrouter" && provider != "openai-codex") {
    return base::Error::New("This Pi provider is not supported");
  }
  return StartSignIn("pi", provider, "Pi");
}

base::Error Owner::CancelCodexSignIn(const std::string& id) {
  signins_->Cancel(id);
  return {};
}

base::Error Owner::CancelPiSignIn(const std::string& id) {
  signins_->Cancel(id);
  return {};
}

base::Result<SignInState> Owner::StartSignIn(const CLIName& cli, const std::string& provider,
                                             const std::string& display_name) {
  // The attempt holds the change until its flow ends: no turn, job or other sign-in meanwhile.
  base::Registration change = TRY(operations_.BeginChange());
  std::optional<invokers::Installation> pinned = ProcessInstallation(cli);
  if (!ProcessResolutionSealed() || !pinned) {
    return base::Errorf("Enable {} and select its installation in Settings before signing in", display_name);
  }
  if (!invokers::Offers<invokers::ProviderAuthenticator>(invokers_->ByName(cli))) {
    return base::Errorf("This {} installation does not support assisted sign-in", display_name);
  }
  auto held = std::make_shared<base::Registration>(std::move(change));
  std::string path = pinned->path;
  return signins_->Start(
      display_name, provider,
      [this, cli, path, provider, display_name](const base::Context& ctx, const invokers::SignInInteraction& io) {
        return AssistedSignIn(ctx, cli, path, provider, display_name, io);
      },
      [held] { held->Reset(); });
}

base::Error Owner::AssistedSignIn(const base::Context& ctx, const CLIName& cli, const std::string& path,
                                  const std::string& provider, const std::string& display_name,
                                  const invokers::SignInInteraction& io) {
  auto authenticator = invokers::Offers<invokers::ProviderAuthenticator>(invokers_->ByName(cli));
  if (!authenticator) return base::Errorf("This {} installation does not support assisted sign-in", display_name);
  TRY(authenticator->Authenticate(ctx, path, provider, io));
  base::MutexLock op(auth_op_mu_);
  ProbeSetup(ctx, cli, path);
  std::vector<VersionInfo> list = LastVersions();
  if (const VersionInfo* v = RecordOf(list, cli)) {
    if (cli == "codex" && v->auth_status != kAuthAuthenticated) {
      io.notify(invokers::SignInNotice{"Codex" + std::string(kCouldNotConfirm), "", "", ""});
    }
    for (const ProviderStatus& p : v->providers) {
      if (p.provider == provider && p.auth_status != kAuthAuthenticated) {
        io.notify(invokers::SignInNotice{display_name + std::string(kCouldNotConfirm), "", "", ""});
      }
    }
  }
  if (PublishVersions(CopyState())) {
    return base::Errorf("{} saved sign-in, but Tarnwick could not refresh its status. Select Refresh to check it",
                        display_name);
  }
  return ctx.Err();
}

base::Result<std::string> Owner::ProviderSignInCommand(const CLIName& cli, const std::string& provider) const {
  bool sealed = ProcessResolutionSealed();
  std::optional<invokers::Installation> pinned = ProcessInstallation(cli);
  if (sealed && !pinned) {
    return base::Errorf("setup: enable {} and choose its installation in Settings before signing in", cli);
  }
  std::string path = pinned ? pinned->path : "";
  if (path.empty()) {
    std::vector<VersionInfo> list = CopyState();
    if (const VersionInfo* v = RecordOf(list, cli)) {
      path = v->path;
    } else if (!sealed) {
      std::vector<invokers::Installation> found = ResolveInstallations(cli);
      if (found.size() == 1) path = found.front().path;
    }
  }
  if (path.empty()) return base::Errorf("setup: {} has no resolved installation; cannot sign in", cli);
  std::shared_ptr<invokers::Invoker> inv = invokers_->ByName(cli);
  if (auto commander = invokers::Offers<invokers::ProviderSignInCommander>(inv)) {
    return commander->ProviderSignInCommand(path, provider);
  }
  if (!provider.empty()) return base::Errorf("setup: {} does not offer Provider-scoped sign-in", cli);
  if (auto commander = invokers::Offers<invokers::SignInCommander>(inv)) return commander->SignInCommand(path);
  return base::Errorf("setup: {} does not support sign in", cli);
}

// --- sign-in checks ---

base::Partial<VersionInfo> Owner::CheckAuthentication(const base::Context& ctx, const CLIName& cli) {
  auto [overall, cancel_overall] = base::WithTimeout(ctx, 20s, *clock_);
  struct Ends {
    base::CancelFunc cancel;
    ~Ends() { cancel(); }
  } ends{cancel_overall};
  auto [admission, cancel_admission] = base::WithTimeout(overall, 5s, *clock_);
  base::Result<base::Registration> permit = operations_.ObserveAuthentication(admission);
  cancel_admission();  // a permit already granted stays valid
  if (!permit.ok()) {
    base::Error err = permit.error();
    if (overall.Err()) return {{}, err};
    if (base::Is(err, clis::kErrCLIBusy) || base::Is(err, base::kErrDeadlineExceeded)) {
      // A change runs: the UI sees "authentication_check_deferred" and asks again later.
      std::vector<VersionInfo> list = LastVersions();
      if (const VersionInfo* v = RecordOf(list, cli)) return {*v, {}};
      return {{}, base::Errorf("setup: unknown CLI {}", base::Quote(cli))};
    }
    return {{}, err};
  }
  base::MutexLock op(auth_op_mu_);

  std::string path;
  if (std::optional<invokers::Installation> pinned = ProcessInstallation(cli)) {
    path = pinned->path;
  } else if (ProcessResolutionSealed()) {
    return {{}, base::Errorf("setup: enable {} and choose its installation in Settings before checking sign-in", cli)};
  } else {
    std::vector<VersionInfo> list = CopyState();
    if (const VersionInfo* v = RecordOf(list, cli)) {
      path = v->path;
    } else {
      std::vector<invokers::Installation> found = ResolveInstallations(cli);
      if (found.size() == 1) path = found.front().path;
    }
  }
  if (path.empty()) return {{}, base::Errorf("setup: {} has no resolved installation; cannot check sign-in", cli)};

  std::vector<ProviderStatus> initial = InitialProviderStatuses(cli);
  std::optional<VersionInfo> existing;
  size_t at = 0;
  {
    base::MutexLock lock(mu_);
    for (; at < last_refresh_.size(); ++at) {
      if (last_refresh_[at].cli != cli) continue;
      if (last_refresh_[at].providers.empty()) last_refresh_[at].providers = initial;
      existing = last_refresh_[at];
      break;
    }
    if (!existing) {
      VersionInfo fresh;
      fresh.cli = cli;
      fresh.path = path;
      fresh.checked_at = NowMS();
      last_refresh_.push_back(std::move(fresh));
      at = last_refresh_.size() - 1;
    }
  }
  base::Error first;
  if (existing) first = PublishVersions(MarkAuthenticationProbing({*existing}));
  ProbeSetup(overall, cli, path);
  std::vector<VersionInfo> list = CopyState();
  std::vector<VersionInfo> projected = ProjectVersions(list);
  VersionInfo result = at < projected.size() ? projected[at] : VersionInfo{};
  base::Error second = PublishVersions(list);
  return {result, base::Join(first, second)};
}

base::Error Owner::AutoAuthProbe(const base::Context& ctx) {
  if (ProcessResolutionSealed()) return ProbeProcessAuthentication(ctx);
  base::Registration slot = TRY(operations_.BeginObservation());
  base::MutexLock op(auth_op_mu_);
  bool first_probe = false;
  std::vector<VersionInfo> list;
  {
    base::MutexLock lock(mu_);
    first_probe = !auto_probed_;
    auto_probed_ = true;
    list = last_refresh_;
  }
  bool checked = false;
  if (first_probe || list.empty()) {
    list = CheckVersionsInner(ctx, false);
    checked = true;
  }
  bool sealed = ProcessResolutionSealed();
  std::vector<VersionInfo> candidates;
  for (const VersionInfo& v : list) {
    if (CLIUsable(v.status) && !v.path.empty() && v.auth_checked_at <= 0 && (!sealed || v.process_resolved)) {
      candidates.push_back(v);
    }
  }
  base::Error first;
  if (!candidates.empty()) {
    first = PublishVersions(MarkAuthenticationProbing(candidates));
  } else if (checked) {
    first = PublishVersions(list);
  }
  ProbeConcurrent(ctx, candidates);
  base::Error second = PublishVersions(CopyState());
  return base::Join(first, second);
}

}  // namespace domain::providers
