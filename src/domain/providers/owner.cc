#include "domain/providers/owner.h"

#include "base/format.h"
#include "base/log.h"
#include "domain/providers/rules.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"
#include "platform/syspath/syspath.h"

namespace domain::providers {

namespace invokers = platform::invokers;

inline constexpr std::string_view kSetupFileName = "setup.json";

// --- records ---

std::string EncodeSetupSnapshot(const std::vector<VersionInfo>& versions) {
  if (versions.empty()) return "null";
  // Only NaN or infinite numbers can fail to encode, and the records hold none.
  return base::json::MarshalIndent(versions, "  ").value_or("null");
}

void JsonEncode(base::json::Writer& w, const LaunchRows& rows) {
  if (rows.rows.empty()) {
    w.Null();
    return;
  }
  base::json::Encode(w, rows.rows);
}

base::Error JsonDecode(const base::json::Value& v, LaunchRows& rows) { return base::json::Decode(v, rows.rows); }

// --- construction ---

Owner::Owner(OwnerConfig config)
    : emit_status_(std::move(config.emit_status)),
      emit_versions_(std::move(config.emit_versions)),
      invokers_(config.invokers ? std::move(config.invokers) : std::make_shared<invokers::Registry>()),
      has_cli_(std::move(config.has_cli)),
      agent_invoker_override_(std::move(config.agent_invoker_override)),
      agent_model_override_(std::move(config.agent_model_override)),
      choices_(clis::Choices::Open("").value),
      readiness_signal_(base::WithCancel(base::Context::Background())),
      clock_(config.clock != nullptr ? config.clock : &base::RealClock()),
      fresh_unknown_retry_(config.fresh_unknown_retry),
      npm_{config.npm_registry_url, clock_},
      refresh_user_env_(std::move(config.refresh_user_env)),
      open_terminal_(std::move(config.open_terminal)),
      stopping_(base::WithCancel(base::Context::Background())) {
  {
    base::MutexLock lock(mu_);
    catalog_ = config.catalog ? std::move(*config.catalog) : catalog::BuiltIn();
  }
  pi_invoker_ = invokers_->ByName("pi");
  ConfigureExperimentalPi(config.experimental_pi);
  if (!has_cli_) has_cli_ = [this](const CLIName& cli) { return ResolveInstallations(cli).size() == 1; };
  signins_ = std::make_unique<SignIns>(*clock_);
  JobRunner::Config jobs;
  jobs.emit = [this](const JobStatusEvent& e) { PublishJobStatus(e); };
  jobs.wait_delay = config.setup_wait_delay;
  jobs.plan_for = [this](const JobOp& op) { return PlanFor(op); };
  jobs.before_run = [this](const base::Context& ctx, const JobOp& op) { return PrepareSetup(ctx, op); };
  jobs.on_succeeded = [this](const base::Context& ctx, const std::string& id, const JobOp& op,
                             const VersionInfo& baseline) { VerifySetupOutcome(ctx, id, op, baseline); };
  // The next version check asks the registry again.
  jobs.on_start = [this](const CLIName& cli) {
    base::MutexLock lock(latest_mu_);
    latest_cache_.erase(cli);
  };
  jobs.terminal_available = [] { return TerminalLauncherAvailable(); };
  jobs.clock = clock_;
  jobs_ = std::make_unique<JobRunner>(std::move(jobs));
}

std::unique_ptr<Owner> Owner::New(OwnerConfig config) { return std::unique_ptr<Owner>(new Owner(std::move(config))); }

base::Partial<std::unique_ptr<Owner>> Owner::Open(const std::string& state_dir, OwnerConfig config) {
  std::unique_ptr<Owner> owner = New(std::move(config));
  owner->persist_dir_ = state_dir;
  base::Error load = owner->Load(state_dir);
  auto [choices, choices_err] = clis::Choices::Open(state_dir);
  owner->choices_ = std::move(choices);
  return {std::move(owner), base::Join(load, choices_err)};
}

Owner::~Owner() {
  // Their workers call back into the Owner: end them while everything else still stands.
  jobs_.reset();
  signins_.reset();
  stopping_.second(base::Error::New("providers: shutting down"));
  background_.JoinAll();
}

int64_t Owner::NowMS() const { return clock_->NowUnixMilli(); }

void Owner::RefreshUserEnv() const {
  if (refresh_user_env_) {
    refresh_user_env_();
  } else {
    platform::syspath::RefreshUserEnv();
  }
}

// --- setup.json ---

base::Error Owner::Load(const std::string& dir) {
  base::Result<std::string> text = platform::filestore::ReadWholeFile(platform::paths::Join({dir, kSetupFileName}));
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return {};
    return base::Wrap(text.error(), "setup: read snapshot");
  }
  std::vector<VersionInfo> decoded;
  if (base::Error err = base::json::Unmarshal(*text, decoded)) return base::Wrap(err, "setup: parse snapshot");
  base::MutexLock lock(mu_);
  last_refresh_ = std::move(decoded);
  setup_loaded_ = true;
  return {};
}

base::Error Owner::Save(const std::string& dir) {
  std::vector<VersionInfo> copy = CopyState();
  if (base::Error err = platform::filestore::MkdirAll(dir, 0755)) {
    return base::Wrapf(err, "setup: mkdir {}: {}", base::Quote(dir), err);
  }
  std::string text = EncodeSetupSnapshot(copy);
  TRY_WRAP(platform::atomicfile::Write(platform::paths::Join({dir, kSetupFileName}), text, 0644),
           "setup: write snapshot");
  return {};
}

std::vector<VersionInfo> Owner::CopyState() const {
  base::MutexLock lock(mu_);
  return last_refresh_;
}

// --- subscriptions and publication ---

namespace {

template <class Map, class Callback>
base::Registration Store(base::Mutex& mu, Map& map, uint64_t& next_id, Callback callback,
                         const std::shared_ptr<int>& alive) NO_THREAD_SAFETY_ANALYSIS {
  if (!callback) return base::Registration();
  uint64_t id;
  {
    base::MutexLock lock(mu);
    id = next_id++;
    map.emplace(id, std::move(callback));
  }
  return base::Registration([&mu, &map, id, token = std::weak_ptr<int>(alive)]() NO_THREAD_SAFETY_ANALYSIS {
    if (!token.lock()) return;
    base::MutexLock lock(mu);
    map.erase(id);
  });
}

template <class Map>
std::vector<typename Map::mapped_type> Callbacks(base::Mutex& mu, const Map& map) NO_THREAD_SAFETY_ANALYSIS {
  base::MutexLock lock(mu);
  std::vector<typename Map::mapped_type> out;
  out.reserve(map.size());
  for (const auto& [id, cb] : map) out.push_back(cb);
  return out;
}

}  // namespace

base::Registration Owner::Subscribe(VersionsCallback callback) {
  return Store(sub_mu_, subscribers_, next_subscriber_id_, std::move(callback), alive_);
}

base::Registration Owner::SubscribeJobs(JobStatusCallback callback) {
  return Store(sub_mu_, job_status_subscribers_, next_subscriber_id_, std::move(callback), alive_);
}

base::Registration Owner::SubscribeLaunch(LaunchCallback callback) {
  return Store(sub_mu_, launch_subscribers_, next_subscriber_id_, std::move(callback), alive_);
}

std::vector<VersionInfo> Owner::ProjectVersions(const std::vector<VersionInfo>& versions) const {
  std::vector<VersionInfo> out = versions;  // the nested lists are values: copied too
  for (VersionInfo& v : out) v.auto_check_authentication = AutomaticAuthenticationCheck(v);
  return out;
}

base::Error Owner::PublishVersions(const std::vector<VersionInfo>& versions) {
  RefreshLaunchObservations(versions);
  base::Error saved;
  if (!persist_dir_.empty()) saved = Save(persist_dir_);
  if (emit_versions_) emit_versions_(ProjectVersions(versions));
  for (const VersionsCallback& cb : Callbacks(sub_mu_, subscribers_)) cb(ProjectVersions(versions));
  return saved;
}

void Owner::PublishJobStatus(const JobStatusEvent& event) {
  if (emit_status_) emit_status_(event);
  for (const JobStatusCallback& cb : Callbacks(sub_mu_, job_status_subscribers_)) cb(event);
}

void Owner::PublishLaunch(const LaunchState& state) {
  for (const LaunchCallback& cb : Callbacks(sub_mu_, launch_subscribers_)) cb(LaunchState(state));
}

std::vector<VersionInfo> Owner::LastVersions() const {
  base::MutexLock lock(mu_);
  std::vector<VersionInfo> out = ProjectVersions(last_refresh_);
  bool deferred = operations_.ChangeInProgress();
  for (VersionInfo& v : out) v.authentication_check_deferred = deferred;
  return out;
}

catalog::Catalog Owner::CatalogSnapshot() const {
  base::MutexLock lock(mu_);
  return catalog_;
}

// --- the experimental Pi switch's registry side ---

void Owner::ConfigureExperimentalPi(bool enabled) {
  if (enabled && pi_invoker_) {
    invokers_->Register(pi_invoker_);
    return;
  }
  invokers_->Unregister("pi");
  base::MutexLock lock(mu_);
  catalog_ = catalog_.WithoutInvoker("pi");
}

}  // namespace domain::providers
