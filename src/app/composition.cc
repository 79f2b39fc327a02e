#include "app/composition.h"

#include "app/agents.h"
#include "app/agents_owners.h"
#include "app/appupdates.h"
#include "app/assistant_readiness.h"
#include "app/conversation.h"
#include "app/dashboard/dashboard.h"
#include "app/eventlog.h"
#include "app/input_sources.h"
#include "app/invokers.h"
#include "app/profile_runtimes.h"
#include "app/toolhost.h"
#include "app/usage/usage.h"
#include "domain/profiles/distribution.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <signal.h>
#include <string.h>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/ui_services.h"
#include "app/voice.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "domain/agents/httpassets/middleware.h"
#include "domain/agents/mcp/adapter.h"
#include "domain/agents/ui/service.h"
#include "domain/appupdates/ui/service.h"
#include "domain/desktoplifecycle/ui/service.h"
#include "domain/desktoplifecycle/version.h"
#include "domain/eventlog/mcp/adapter.h"
#include "domain/eventlog/ui/service.h"
#include "domain/fileselection/ui/service.h"
#include "domain/inputsources/ui/service.h"
#include "domain/memory/mcp/adapter.h"
#include "domain/memory/ui/service.h"
#include "domain/onboarding/public/onboarding.h"
#include "domain/profiles/httpassets/middleware.h"
#include "domain/profiles/mcp/adapter.h"
#include "domain/profiles/ui/service.h"
#include "domain/providers/ui/service.h"
#include "domain/referencedfiles/ui/service.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "domain/remoteaccess/ui/service.h"
#include "domain/services/mcp/adapter.h"
#include "domain/services/services.h"
#include "domain/services/ui/service.h"
#include "domain/services/web/gateway.h"
#include "domain/settings/ui/service.h"
#include "domain/skills/mcp/adapter.h"
#include "domain/skills/ui/service.h"
#include "domain/tailscale/owner.h"
#include "domain/tailscale/ui/service.h"
#include "domain/tasks/mcp/adapter.h"
#include "domain/tasks/ui/service.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/uploads.h"
#include "platform/paths/paths.h"
#include "platform/startup/startup.h"
#include "platform/tailscale/node.h"
#include "platform/version/version.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"

namespace app {

using platform::startup::Report;

void ShutdownSteps::RunAll() {
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

std::string CompositionOptions::DefaultAccountServiceURL() { return TW_ACCOUNT_SERVICE_URL; }

base::Result<CoreDependencies> ComposeCoreDependencies(const CompositionOptions& options) {
  std::string home = TRY_WRAP(platform::paths::TarnwickHome(), "resolve Tarnwick home");
  // TARNWICK_HOME may be relative; the registry roots every Profile at an absolute path.
  std::error_code ec;
  std::string absolute_home = std::filesystem::absolute(home, ec).lexically_normal().string();
  if (ec) return base::Errorf("resolve Tarnwick home: {}: {}", base::Quote(home), ec.message());
  // The Profiles owner opens first (it makes the default Profile and recovers interrupted
  // updates), before anything reads Profile content. The Agents' scaffolder comes with them.
  std::unique_ptr<domain::profiles::Owner> profiles =
      TRY_WRAP(domain::profiles::Owner::Open(absolute_home, AgentScaffolder()), "open Profiles");
  TRY_WRAP(domain::desktoplifecycle::PrepareVersion(home, platform::version::Version()), "prepare Tarnwick version");
  CoreDependencies core;
  core.profiles = std::move(profiles);
  core.assistant_approvals = std::make_unique<domain::profiles::AssistantApprovals>();
  core.agent_registry = domain::agents::NewRegistry();
  core.settings = std::make_unique<domain::settings::Owner>();
  // The invokers and the Providers owner are made here (their time-out and connector getters
  // read the settings owner on every request), then the provider sessions and the
  // account-service client.
  domain::settings::Owner* settings = core.settings.get();
  Invokers invokers = NewInvokers([settings] { return settings->AgentTimeout(); },
                                  [settings] { return settings->ClaudeAIConnectorsEnabled(); });
  core.invokers = std::move(invokers.registry);
  core.close_invokers = std::move(invokers.close);
  core.providers = NewProviders(core.invokers, *core.settings);
  core.sessions = TRY(OpenHomeSessions(absolute_home));
  // Then the account-service client is built.
  if (!options.account_service_url.empty()) {
    platform::accountapi::Settings account;
    account.base_url = options.account_service_url;
    account.app_version = platform::version::Version();
    core.account_service =
        TRY_WRAP(domain::profiles::NewAccountRemote(std::move(account)), "build account-service client");
  }
  core.providers_launch = std::make_unique<ProvidersLaunch>(*core.providers);
  core.lifecycle = std::make_unique<domain::desktoplifecycle::Owner>(
      core.providers_launch.get(), [agents = AgentTypes(core.agent_registry)]() -> base::Result<bool> {
        auto state = TRY(domain::onboarding::Compute(agents));
        return state.fresh;
      });
  // The providers' start-up runtime comes first of all work runtimes. Each Profile's Tasks
  // owner gets core.providers->ReadinessCheckDone() when its runtime is built.
  core.providers_startup = core.lifecycle->RegisterRuntime(std::make_shared<ProvidersStartup>(*core.providers));
  // Then the input sources owner opens, the account client goes to the Profiles owner and
  // the referenced-files manager is made.
  core.profiles->ConfigureDistribution(core.account_service.get(), nullptr);
  core.version_cache = std::make_unique<domain::profiles::VersionCache>(absolute_home);
  core.profiles->ConfigureVersionCache(core.version_cache.get());
  core.input_sources = domain::inputsources::Owner::OpenOwner(std::make_shared<InputSourceAgents>(core.agent_registry));
  if (const base::Error& err = core.input_sources->startup_error()) Report("clean orphan upload staging", err);
  core.referenced_files = domain::referencedfiles::Manager::New();
  return core;
}

SharedRuntimeComposition ComposeSharedRuntime(CoreDependencies& core) {
  SharedRuntimeComposition shared;
  std::string dir = platform::startup::EventLogDir();
  MigrateActivityAtStart(dir, *core.profiles);  // before the log opens and anything writes activity files
  domain::settings::Owner* settings = core.settings.get();
  auto log = domain::eventlog::Log::Open(
      dir, {domain::eventlog::WithReadSubdirs({"mcp"}),
            domain::eventlog::WithDebugMode([settings] { return settings != nullptr && settings->DebugMode(); })});
  if (!log.ok()) {
    // Without the event log there are no agent tools either; the rest runs on.
    Report("open event log", log.error());
    return shared;
  }
  shared.events = std::move(log).release_value();
  // The agent tool host, with the event log's tools as its first provider; the other domains
  // add theirs while the Profile runtimes and Services are made.
  shared.tools = StartToolHost(shared.events.get(), {domain::eventlog::mcp::NewAdapter(shared.events.get())});
  return shared;
}

namespace {

// The application-wide input-sources owner as the file browser's resolver of chosen paths.
class FileSelectionInputSources final : public domain::fileselection::ui::InputSourceResolver {
 public:
  // `owner` outlives the adapter.
  explicit FileSelectionInputSources(const domain::inputsources::Owner& owner) : owner_(owner) {}
  base::Result<std::vector<domain::inputsources::Source>> Resolve(
      const std::vector<std::string>& paths) const override {
    return owner_.Resolve(paths);
  }

 private:
  const domain::inputsources::Owner& owner_;
};

// The Services owner over the state folder, with the Agents of the runtime set as owners, the
// Profiles owner for Profile roots, the tailnet owner's status, and its Profile-removal hook
// installed on the set.
// Where the Profile tools' "profiles:changed" goes: the window's dispatcher while it exists,
// nowhere before or after.
class ProfileToolEvents {
 public:
  void Set(platform::webapp::runtime::Emitter emit) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    emit_ = std::move(emit);
  }
  // Emitting only queues the event, so holding the lock keeps Set from returning while the
  // dispatcher is still in use.
  void Changed() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    emit_(domain::profiles::ui::kEventProfilesChanged);
  }

 private:
  base::Mutex mu_;
  platform::webapp::runtime::Emitter emit_ GUARDED_BY(mu_);
};

base::Result<std::unique_ptr<domain::services::Owner>> ComposeServices(
    const std::string& state_dir, CoreDependencies& core, ProfileRuntimeSet& runtimes,
    std::shared_ptr<domain::tailscale::Owner> tailnet) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("find the running executable: {}", ec.message());
  domain::services::Options options;
  options.path = state_dir + "/services.json";
  options.launcher = {exe.string(), {"--tarnwick-service-supervisor"}};
  options.validate_owner = [&runtimes](const std::string& profile_id, const std::string& agent_id) -> base::Error {
    if (profile_id.empty()) return base::Error::New("a user Agent requires a Profile");
    std::shared_ptr<domain::agents::Owner> agents = TRY(runtimes.ResolveAgents(profile_id));
    return agents->GetAgent({.profile_id = profile_id, .agent_id = agent_id}).error();
  };
  domain::profiles::Owner* profiles = core.profiles.get();
  options.profile_root = [profiles](const std::string& profile_id) -> base::Result<std::string> {
    domain::profiles::Scope scope = TRY(profiles->Resolve(profile_id));
    return scope.root;
  };
  // Read under the Services owner's lock; the tailnet owner never calls into Services.
  options.tailscale_status = [tailnet]() -> std::pair<bool, std::string> {
    domain::tailscale::Status status = tailnet->Status();
    return {status.enabled, status.identity.fqdn};
  };
  std::unique_ptr<domain::services::Owner> owner = domain::services::Owner::Open(std::move(options));
  if (!owner->Problem().empty()) base::log::Printf("tarnwick: Services: {}", owner->Problem());
  runtimes.SetServiceRemoval(
      [svc = owner.get()](const domain::profiles::ID& id) -> base::Result<domain::profiles::RemovalFinish> {
        domain::services::RemovalFinish finish = TRY(svc->PrepareProfileRemoval(id));
        return domain::profiles::RemovalFinish([finish = std::move(finish)](bool removed) { finish(removed); });
      });
  return owner;
}

}  // namespace

namespace {

// The window's start-up (the toolkit's and the engine's first frames, which compile their
// shaders in software on a machine without a GPU, and the page's first calls) frees some ten
// megabytes inside the heap that malloc keeps resident, in holes it never hands back by itself.
// Once start-up has passed they are returned to the system: a first time when it usually has,
// and once more for a start that ran late on a busy machine. Each is one pass over the free
// lists, a few milliseconds.
constexpr std::chrono::seconds kStartupTrims[] = {std::chrono::seconds(10), std::chrono::seconds(60)};

class StartupHeapTrims {
 public:
  StartupHeapTrims() {
    for (auto delay : kStartupTrims) timers_.push_back(base::RealClock().AfterFunc(delay, [] { ::malloc_trim(0); }));
  }
  ~StartupHeapTrims() {
    for (auto& t : timers_) t->Stop();
  }
  StartupHeapTrims(const StartupHeapTrims&) = delete;
  StartupHeapTrims& operator=(const StartupHeapTrims&) = delete;

 private:
  std::vector<std::shared_ptr<base::Timer>> timers_;
};

// SIGINT and SIGTERM arrive through a pipe: a library loaded with the window toolkit may start
// threads before main blocks the signals, so a handler (which runs in whichever thread gets
// the signal) is the reliable way to hear them.
int signal_pipe[2] = {-1, -1};
// Set once nobody will read the pipe (a failed start-up shows its dialog and ends): a
// termination signal then gets its default action instead of waiting in the pipe.
std::atomic<bool> signals_unheard{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void OnTerminationSignal(int sig) {
  if (signals_unheard.load()) {
    // The signal stays blocked while its handler runs, so it ends the process on return.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &b, 1);
  errno = saved;
}

// From here on termination signals end the process; one that arrived before and is still
// waiting in the pipe does so now.
void StopHearingSignals() {
  signals_unheard.store(true);
  ::fcntl(signal_pipe[0], F_SETFL, ::fcntl(signal_pipe[0], F_GETFL) | O_NONBLOCK);
  unsigned char b = 0;
  while (::read(signal_pipe[0], &b, 1) == 1) {
    if (b != 0) {
      ::signal(b, SIG_DFL);
      ::raise(b);
    }
  }
}

base::Error InstallTerminationHandlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return base::Errno("pipe", "", errno);
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return {};
}

// Returns on SIGINT or SIGTERM, or when `finished` is set and a zero byte is written.
base::Error WaitForTerminationSignal(const std::atomic<bool>& finished) {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return base::Errno("read signal pipe", "", errno);
  }
  if (finished) return {};  // our own wake-up after the GUI loop ended
  int sig = b;
  const char* name = sigabbrev_np(sig);
  base::log::Printf("tarnwick: received {}, shutting down", name ? "SIG" + std::string(name) : std::to_string(sig));
  return {};
}

// Composes everything on the claimed home and runs the window until it ends. `window_started`
// is set once the GUI loop is about to run: failures before that leave the user with no
// window at all.
base::Error ComposeAndRun(platform::startup::Process& process, bool& window_started);

}  // namespace

base::Error RunWithApplicationPlatform() {
  TRY(InstallTerminationHandlers());
  base::Result<platform::startup::Process> prepared = platform::startup::Prepare();
  if (!prepared.ok()) {
    // The dialog waits for the user; a SIGINT or SIGTERM meanwhile must still end the process.
    StopHearingSignals();
    platform::startup::ReportPreparationFailure(prepared.error());
    return prepared.error();
  }
  platform::startup::Process process = std::move(prepared).release_value();
  bool window_started = false;
  base::Error err = ComposeAndRun(process, window_started);
  if (err && !window_started) {
    // Without a window the reason would reach only standard error and the log. Everything
    // composed so far, the home lease included, is already given back.
    StopHearingSignals();
    platform::startup::ReportPreparationFailure(err);
  }
  return err;
}

namespace {

base::Error ComposeAndRun(platform::startup::Process& process, bool& window_started) {
  ShutdownSteps shutdown;
  shutdown.Add([&process] { process.Cleanup(); });  // A: the home lease goes last

  std::string state_dir = TRY(platform::paths::StateDir());
  std::string home = TRY(platform::paths::TarnwickHome());
  // The tailnet owner over the embedded node (the loopback stand-in in this build); one that
  // failed to read its preferences is used all the same. Its Close is shutdown step B. Shared
  // with the closers of everything that serves through its node.
  auto [tailnet_owned, tailnet_err] = domain::tailscale::Owner::Open(state_dir, platform::tailscale::Open);
  Report("open Tailscale state", tailnet_err);
  std::shared_ptr<domain::tailscale::Owner> tailnet = std::move(tailnet_owned);
  shutdown.Add([tailnet] { tailnet->Close(); });  // B
  // Then the remote-access state ("open Remote access authentication"). A Manager that failed
  // to open is used all the same: it stays locked until a password is set. Shared with the
  // closers of everything that serves through its middlewares.
  auto [remote_access_owned, remote_access_err] = domain::remoteaccess::Manager::Open(state_dir);
  Report("open Remote access authentication", remote_access_err);
  std::shared_ptr<domain::remoteaccess::Manager> remote_access = std::move(remote_access_owned);

  CoreDependencies core = TRY(ComposeCoreDependencies());
  SharedRuntimeComposition shared = ComposeSharedRuntime(core);
  // The runtime set closes the event log last of its owners.
  shutdown.Add([&shared] {
    if (shared.events) Report("close event log", shared.events->Close());
  });
  shutdown.Add([&shared] { StopToolHost(shared.tools.get()); });  // before the event log closes
  // The Agents resolve their models through the Providers owner.
  std::unique_ptr<ProviderAgentSource> agent_providers =
      core.providers ? std::make_unique<ProviderAgentSource>(*core.providers) : nullptr;
  std::unique_ptr<ProvidersReadiness> assistant_versions =
      core.providers ? std::make_unique<ProvidersReadiness>(*core.providers) : nullptr;
  // The Profiles' Tasks look at their schedules, and run, once the providers' start-up
  // readiness check has finished.
  std::optional<base::Done> providers_ready;
  if (core.providers) providers_ready = core.providers->ReadinessCheckDone();
  auto runtimes = ProfileRuntimeSet::New({.profiles = core.profiles.get(),
                                          .lifecycle = core.lifecycle.get(),
                                          .settings = core.settings.get(),
                                          .agent_providers = agent_providers.get(),
                                          .assistant_readiness = assistant_versions.get(),
                                          .agent_registry = core.agent_registry,
                                          .sessions = core.sessions.get(),
                                          .events = shared.events.get(),
                                          .tools = shared.tools.get(),
                                          .referenced_files = core.referenced_files.get(),
                                          .input_sources = core.input_sources.get(),
                                          .readiness_check = providers_ready});
  if (!runtimes.ok()) return base::Wrap(runtimes.error(), "open Profile runtimes");
  shutdown.Add([&runtimes] { (*runtimes)->Close(); });  // C
  // The usage ledger: its recorder on the event log, writing under every Profile of the
  // Profiles owner, and its views over each Profile's usage Owner in the runtime set. The
  // recorder stops before the set closes.
  std::unique_ptr<usage::UsageComposition> ledger =
      usage::ComposeUsage(shared.events.get(), home, nullptr, core.profiles.get(), runtimes->get());
  shutdown.Add([&ledger] { ledger->StopRecording(); });
  AgentsUIOwners agent_owners(**runtimes);
  // The memory tools come right after the event log's, over the set as their store resolver;
  // the Agent tools follow them.
  if (shared.tools) {
    shared.tools->AddToolProvider(domain::memory::mcp::NewProfileAdapter(runtimes->get()));
    shared.tools->AddToolProvider(domain::agents::mcp::NewProfileAdapter(&agent_owners));
    shared.tools->AddToolProvider(domain::tasks::mcp::NewProfileAdapter(runtimes->get()));
    // The Skill tools follow the Task tools.
    shared.tools->AddToolProvider(
        domain::skills::mcp::NewProfileAdapter(runtimes->get(), &(*runtimes)->skill_distribution()));
  }
  // Services are composed next; their closer is step D. Then the HostEventDispatcher and the
  // host options.
  // Step D owns the Services owner and its work runtime, so every way out reaches them alive.
  std::shared_ptr<domain::services::Owner> services = TRY(ComposeServices(state_dir, core, **runtimes, tailnet));
  auto services_runtime = std::make_shared<base::Registration>(
      core.lifecycle->RegisterRuntime(std::make_shared<domain::desktoplifecycle::WorkRuntimeFuncs>(
          "Services", nullptr, [owner = services.get()] { Report("stop Services", owner->StopAll()); })));
  // The Service tools come right after the Services work runtime, when there is a tool host.
  if (shared.tools) shared.tools->AddToolProvider(domain::services::mcp::NewAdapter(services));
  shutdown.Add([services, services_runtime, set = runtimes->get()] {  // D
    services_runtime->Reset();
    Report("close Services", services->Close());
    set->SetServiceRemoval(nullptr);
  });
  // The web gateway forwards the running web Services; it closes before the Services owner. Its
  // tailnet forwarders listen on the tailnet owner's node (shared with the gateway's closer, so
  // the owner outlives the forwarders on every way out) behind the remote-access Service login.
  std::shared_ptr<domain::services::web::Gateway> gateway = domain::services::web::Gateway::Start(
      domain::services::web::Source::Of(*services), tailnet->connection(),
      [remote_access](platform::http::Handler next) { return remote_access->ServiceMiddleware(std::move(next)); });
  shutdown.Add([gateway, tailnet, remote_access] { gateway->Close(); });
  shutdown.Add([&core] {
    if (core.lifecycle) core.lifecycle->Stop();
    if (core.close_invokers) core.close_invokers();
  });

  platform::webapp::events::HostEventDispatcher dispatcher;
  platform::webapp::runtime::Emitter emit = dispatcher.Emitter();
  // The Skills Managers' watchers announce "skills:changed" on the window's dispatcher from now
  // on, and stop before it goes: the guard is destroyed first, on every return.
  (*runtimes)->SetSkillsEmitter(emit);
  struct SkillsEmitterReset {
    ProfileRuntimeSet* set;
    ~SkillsEmitterReset() { set->SetSkillsEmitter({}); }
  } skills_emitter_reset{runtimes->get()};
  // The Profile tools come last of all, after the Service tools. A tool-driven apply announces
  // "profiles:changed" on the window's dispatcher; the relay lets go of it before it goes (a
  // tool call may still be running on the host's threads then), on every return.
  auto profile_tool_events = std::make_shared<ProfileToolEvents>();
  profile_tool_events->Set(emit);
  struct ProfileToolEventsReset {
    ProfileToolEvents* events;
    ~ProfileToolEventsReset() { events->Set({}); }
  } profile_tool_events_reset{profile_tool_events.get()};
  if (shared.tools) {
    shared.tools->AddToolProvider(
        domain::profiles::mcp::NewAdapter(core.profiles.get(), core.assistant_approvals.get(),
                                          [profile_tool_events] { profile_tool_events->Changed(); }));
  }
  domain::remoteaccess::ui::RemoteAccessService remote_access_service(remote_access.get(), emit);
  // A remote browser that signs itself out changes the Password card's session count.
  remote_access->SetSignOutListener([emit] {
    emit(domain::remoteaccess::ui::kEventRemoteAccessChanged, domain::remoteaccess::ui::RemoteAccessChanged{});
  });
  // Second of the UI services: it starts the tailnet owner's loop with them and closes it at
  // their shutdown.
  domain::tailscale::ui::TailscaleService tailscale_service(tailnet.get(), emit);
  domain::desktoplifecycle::ui::Service lifecycle_service(*core.lifecycle, emit);
  platform::imageasset::UploadManager avatar_uploads;
  domain::settings::ui::SettingsService settings_service(*core.settings, avatar_uploads, emit);
  platform::imageasset::UploadManager profile_image_uploads;
  // The page issues the codes that the assistant's Profile tools redeem: one object for both.
  domain::profiles::ui::ProfilesService profiles_service(*core.profiles, profile_image_uploads, emit,
                                                         core.assistant_approvals.get());
  // The Setup page asks Halvor's conversation Owner whether Halvor can reply.
  AssistantReadinessFromConversation assistant_readiness((*runtimes)->halvor_conversation());
  domain::providers::ui::SetupService setup_service(
      *core.providers, emit, {.agents = AgentTypes(core.agent_registry), .assistant = &assistant_readiness});
  // Chat calls find their Owner through the runtime set: Halvor's, or the Profile's.
  domain::conversation::ui::ChatService chat_service(*runtimes->get(), emit);
  RegistryProfiles profiles(*core.profiles);
  // Storage and the dashboard: each Profile's Agents from its runtime and its own usage ledger.
  std::unique_ptr<dashboard::DashboardComposition> dash =
      dashboard::ComposeDashboard(**runtimes, core.providers.get(), runtimes->get(), nullptr, core.settings.get());
  domain::agents::ui::AgentsService agents_service(&agent_owners, emit);
  domain::memory::ui::MemoryService memory_service(runtimes->get());
  domain::skills::ui::SkillsService skills_service(runtimes->get(), &(*runtimes)->skill_distribution());
  // Every Tasks Owner's notices reach the service from the moment its runtime was built (so an
  // open chat hears of a run that finished before the Tasks page was ever opened); the handler
  // goes before the service does, on every return.
  domain::tasks::ui::TasksService tasks_service(runtimes->get(), core.referenced_files.get(), emit,
                                                {.subscribe_on_resolve = false});
  (*runtimes)->SetTaskChangeHandler(
      [&tasks_service](const domain::tasks::Change& c) { tasks_service.HandleTaskChange(c); });
  struct TaskChangeHandlerReset {
    ProfileRuntimeSet* set;
    ~TaskChangeHandlerReset() { set->SetTaskChangeHandler({}); }
  } task_change_handler_reset{runtimes->get()};
  domain::eventlog::ui::EventLogService eventlog_service(shared.events.get(), &profiles, emit);
  domain::referencedfiles::ui::ReferencedFilesService referenced_files_service(core.referenced_files.get());
  domain::services::ui::ServicesService services_service(services.get());
  // The host file browser over the user's home; without a home every session is refused.
  std::unique_ptr<domain::fileselection::Selector> selector;
  if (const char* user_home = std::getenv("HOME"); user_home != nullptr && *user_home != '\0') {
    selector = std::make_unique<domain::fileselection::Selector>(
        domain::fileselection::NewHostFilesystemScope(user_home), domain::fileselection::SelectorOptions{});
  } else {
    base::log::Printf("tarnwick: resolve home for file selection: {}", "HOME is not set");
  }
  FileSelectionInputSources selection_sources(*core.input_sources);
  domain::fileselection::ui::FileSelectionService file_selection_service(selector.get(), &selection_sources,
                                                                         core.referenced_files.get());
  // Input sources: the global Owner and each Profile runtime's, picked per call; drops on the
  // window become "input-sources:dropped" for that window.
  domain::inputsources::ProfileOwners input_owners(runtimes->get(), core.input_sources.get());
  domain::inputsources::ui::InputSourcesService input_sources_service(&input_owners, core.referenced_files.get());
  domain::inputsources::ui::DropAdapter input_drops(&input_sources_service);
  VoiceComposition voice(emit);
  auto updates = ComposeApplicationUpdates(*core.settings);
  if (!updates.ok()) {
    shutdown.RunAll();
    return updates.error();
  }

  platform::webapp::host::HostOptions options;
  auto files = platform::webapp::frontend::Files();
  if (!files.ok()) return base::Wrap(files.error(), "load the web UI");
  options.frontend = *files;
  options.icon = std::string(platform::webapp::frontend::Icon());
  options.desktop_entry = platform::webapp::host::DefaultDesktopEntry();
  options.services = BindUIServices({.remote_access = &remote_access_service,
                                     .tailscale = &tailscale_service,
                                     .lifecycle = &lifecycle_service,
                                     .settings = &settings_service,
                                     .profiles = &profiles_service,
                                     .storage = dash->storage.get(),
                                     .voice = voice.service(),
                                     .referenced_files = &referenced_files_service,
                                     .file_selection = &file_selection_service,
                                     .input_sources = &input_sources_service,
                                     .setup = &setup_service,
                                     .skills = &skills_service,
                                     .tasks = &tasks_service,
                                     .chat = &chat_service,
                                     .agents = &agents_service,
                                     .memory = &memory_service,
                                     .eventlog = &eventlog_service,
                                     .dashboard = dash->service.get(),
                                     .usage = ledger->service.get(),
                                     .application_update = updates->get(),
                                     .services = &services_service});
  options.menu_update_check = [svc = updates->get()] { svc->CheckFromMenu(); };
  options.file_drop = [&input_drops](
                          const std::string& scope, const std::string& target,
                          const std::vector<std::string>& files) -> std::optional<platform::webapp::runtime::Event> {
    return input_drops.Event(scope, target, files);
  };
  // The application's routes before the web UI's files: referenced files and Agent avatars
  // come before the Profile images.
  options.asset_chain = [routes = std::vector<platform::http::Middleware>{
                             core.referenced_files->AssetMiddleware(),
                             domain::agents::httpassets::Middleware(&agent_owners),
                             domain::profiles::httpassets::Middleware(*core.profiles)}](platform::http::Handler next) {
    return platform::http::Chain(std::move(next), routes);
  };
  options.tailnet = tailnet->connection();
  // The tailnet UI server's addresses for the Tailscale card.
  options.report_endpoint = [tailnet](const std::string& primary, const std::string& fallback,
                                      const std::string& problem) {
    tailnet->SetEndpointStatus(primary, fallback, problem);
  };
  options.login_middleware = [remote_access](platform::http::Handler next) {
    return remote_access->Middleware(std::move(next));
  };
  options.dispatcher = &dispatcher;
  options.version = platform::version::Version();
  options.error_marshaller = [](const base::Error& err) { return platform::formerrors::Marshal(err); };
  options.mistake_classifier = CallerMistakeOf;
  auto host = platform::webapp::host::Host::New(std::move(options));
  if (!host.ok()) {
    shutdown.RunAll();
    return base::Wrap(host.error(), "configure window framework application");
  }

  // SIGINT and SIGTERM (heard since the start of this function) end the GUI loop like the
  // Quit item does.
  std::atomic<bool> finished{false};
  platform::webapp::gui::Application& gui = (*host)->app();
  std::thread signals([&] {
    base::Error err = WaitForTerminationSignal(finished);
    if (finished) return;
    if (err) base::log::Printf("tarnwick: {}", err);
    gui.Quit();
  });
  window_started = true;
  StartupHeapTrims trims;
  base::Error err = (*host)->Run();
  finished = true;
  unsigned char wake = 0;
  (void)!::write(signal_pipe[1], &wake, 1);
  signals.join();
  host->reset();
  shutdown.RunAll();
  return base::Wrap(err, "run window framework application");
}

}  // namespace

}  // namespace app
