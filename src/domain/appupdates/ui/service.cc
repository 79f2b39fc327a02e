/*
 * Connects the update state kept by Owner to the running application. UpdateRuntime does the work
 * (check, download, restart) through the framework's updater, and ApplicationUpdateService turns
 * Owner's answers into return values and events on the application's bus. A request goes from the
 * service to Owner and on to the runtime; status changes come back through Emit. Both classes hold
 * an application pointer under a lock of their own, set at startup and cleared at shutdown.
 * Without it events are dropped and checks answer with an error.
 */
#include "domain/appupdates/ui/service.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "domain/appupdates/feed.h"
#include "domain/appupdates/ui/helper.h"
#include "platform/releasechangelog/changelog.h"
#include "platform/webapp/runtime/application.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::appupdates::ui {

namespace runtime = platform::webapp::runtime;
namespace updater = platform::webapp::updater;

// --- the runtime ---------------------------------------------------------------------------

UpdateRuntime::UpdateRuntime(Config config, ServiceOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

// Disabled updates still count as a successful start; App() then answers kErrUpdatesDisabled to
// each later operation. The channel source must be set before this runs, because channel_ is
// handed to the provider here.
base::Error UpdateRuntime::Start(runtime::Application* app) {
  base::WriterLock lock(mu_);
  app_ = app;
  if (!config_.enabled) return {};
  auto provider = ChannelProvider::New(config_.manifest_url, channel_, config_.public_key, options_.feed_http);
  if (!provider.ok()) return base::Wrap(provider.error(), "configure Application update endpoint");
  updater::Options o;
  o.current_version = config_.current_version;
  o.provider = *provider;
  o.public_key = config_.public_key;
  o.bus = &app->Bus();
  o.clock = options_.clock;
  o.temp_dir = options_.temp_dir;
  if (base::Error err = updater_.Initialize(std::move(o))) return base::Wrap(err, "initialise the framework updater");
  return {};
}

void UpdateRuntime::Stop() {
  base::WriterLock lock(mu_);
  app_ = nullptr;
}

// The order of the tests decides the answer: a disabled runtime says so even when it has not
// started. The lock covers just the look-up, so Stop does not wait for a long download that began
// with this pointer.
base::Result<runtime::Application*> UpdateRuntime::App() {
  base::ReaderLock lock(mu_);
  if (!config_.enabled) return kErrUpdatesDisabled;
  if (app_ == nullptr) return base::Error::New("Application update runtime has not started");
  return app_;
}

base::Result<std::optional<Release>> UpdateRuntime::Check(const base::Context& ctx) {
  // The pointer itself is not needed; the call ends the check early when updates are disabled or
  // the runtime has not started, before no_feed is looked at.
  TRY(App());
  if (config_.no_feed) return base::Error(kErrNoUpdateFeed);
  std::optional<updater::Release> found = TRY(updater_.Check(ctx));
  // Having nothing to offer is a success with an empty optional, not an error.
  if (!found) return std::optional<Release>();
  Release r{found->version, found->name, found->notes};
  // Notes that cannot be read leave the manifest's in place.
  auto notes = platform::releasechangelog::Read(ctx, config_.manifest_url, found->version, options_.notes_http);
  if (notes.ok()) r.notes = std::move(*notes);
  return std::optional<Release>(std::move(r));
}

// Text that does not parse, JSON that is not an object and a field of the wrong type all give
// nullopt, and Download then skips the event. An object without the fields is accepted: "{}" reads
// as 0 of 0.
std::optional<updater::DownloadProgress> UpdaterProgress(const std::string& payload) {
  auto value = base::json::Parse(payload);
  if (!value.ok() || !value->is_object()) return std::nullopt;
  updater::DownloadProgress p;
  if (base::json::Decode(*value, p)) return std::nullopt;
  return p;
}

// The updater announces its stages on the bus, so three listeners translate them into progress
// calls while this method runs. They end with their registrations when it returns.
base::Error UpdateRuntime::Download(const base::Context& ctx, std::function<void(const Progress&)> progress) {
  runtime::Application* app = TRY(App());
  runtime::EventBus& bus = app->Bus();
  base::Registration on_progress =
      bus.Subscribe(std::string(updater::kEventDownloadProgress.name), [progress](const runtime::Event& e) {
        std::optional<updater::DownloadProgress> p = UpdaterProgress(e.data);
        if (p) progress({std::string(stage::kDownloading), p->written, p->total});
      });
  base::Registration on_verifying =
      bus.Subscribe(std::string(updater::kEventVerifying.name), [progress](const runtime::Event&) {
        progress({std::string(stage::kVerifying), 0, 0});
      });
  base::Registration on_installing =
      bus.Subscribe(std::string(updater::kEventInstalling.name), [progress](const runtime::Event&) {
        progress({std::string(stage::kInstalling), 0, 0});
      });
  // The error is kept instead of returned at once, so a failed download is drained like a
  // successful one.
  base::Error err = updater_.DownloadAndInstall(ctx);
  // Every event of this download reaches the listeners before they go.
  bus.Drain();
  return err;
}

base::Error UpdateRuntime::Restart(const base::Context& ctx) {
  runtime::Application* app = TRY(App());
  return RestartDownloaded(ctx, *app, updater_.DownloadedPath());
}

// --- the service ---------------------------------------------------------------------------

ApplicationUpdateService::ApplicationUpdateService(ChannelPreferences channels, Config config, ServiceOptions options)
    : config_([&] {
        // The preferences must be in place before config_ is initialised: it is const, and both
        // the runtime and Owner are built from it.
        config.channels = std::make_shared<ChannelPreferences>(std::move(channels));
        return config;
      }()),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {
  runtime_ = std::make_unique<UpdateRuntime>(config_, std::move(options));
  owner_ = std::make_unique<Owner>(
      *runtime_, [this](const Status& s) { Emit(s); }, config_);
  // Set last, because the closure reads owner_, whose construction needed the runtime. It asks
  // Owner at every call, so no channel is remembered here.
  runtime_->SetChannelSource([this] { return owner_->EffectiveChannel(); });
}

// Runs the shutdown again even when it was already called, so its steps must bear being repeated.
ApplicationUpdateService::~ApplicationUpdateService() { (void)ServiceShutdown(); }

// Before startup and after shutdown app_ is null and the status is dropped. Holding mu_ while
// emitting keeps ServiceShutdown from clearing the pointer halfway.
void ApplicationUpdateService::Emit(const Status& status) {
  base::MutexLock lock(mu_);
  if (app_ != nullptr) app_->Bus().Emit(kEventChanged, status);
}

void ApplicationUpdateService::EmitCheckResult(const CheckResult& result) {
  base::MutexLock lock(mu_);
  if (app_ != nullptr) app_->Bus().Emit(kEventCheckResult, result);
}

Status ApplicationUpdateService::GetStatus() { return owner_->Snapshot(); }

// The result is published for a failed check too, so listeners learn of the failure as well as the
// caller.
Owner::CheckAnswer ApplicationUpdateService::ManualCheck(const base::Context& ctx, bool from_menu) {
  Owner::CheckAnswer answer = owner_->Check(ctx);
  answer.result.from_menu = from_menu;
  EmitCheckResult(answer.result);
  return answer;
}

base::Result<CheckResult> ApplicationUpdateService::CheckForUpdates(const base::Context& ctx) {
  Owner::CheckAnswer answer = ManualCheck(ctx);
  if (answer.err) return answer.err;
  return answer.result;
}

base::Result<Status> ApplicationUpdateService::DownloadUpdate(const base::Context& ctx) {
  Owner::StatusAnswer answer = owner_->Download(ctx);
  if (answer.err) return answer.err;
  return answer.status;
}

base::Error ApplicationUpdateService::RestartToUpdate(const base::Context& ctx) { return owner_->Restart(ctx); }

// A refused channel ends here without a check. An error from the check comes back although the
// channel step has already succeeded.
base::Result<Status> ApplicationUpdateService::SetChannel(const base::Context& ctx, const SetChannelRequest& request) {
  Owner::StatusAnswer set = owner_->SetChannel(request.channel);
  if (set.err) return set.err;
  Owner::CheckAnswer check = ManualCheck(ctx);
  if (check.err) return check.err;
  return check.result.status;
}

void ApplicationUpdateService::AutomaticCheck(const base::Context& ctx) {
  Owner::CheckAnswer answer = owner_->CheckAutomatically(ctx);
  if (answer.err) {
    base::log::Printf("appupdates: automatic check: {}", answer.err);
    return;
  }
  if (answer.result.reveal_notice) EmitCheckResult(answer.result);
}

void ApplicationUpdateService::RunAutomaticChecks(const base::Context& ctx) {
  AutomaticCheck(ctx);
  const base::Duration interval = config_.check_interval;
  // A ticker counted from the end of the first check: a tick that falls while a check runs is
  // kept (one), so the next check follows at once; the others are dropped.
  const base::SteadyTime start = clock_.SteadyNow();
  int64_t tick = 1;
  while (!ctx.Err()) {
    // Due times are multiples of the interval counted from start, so the time the checks take does
    // not add up to a drift.
    base::SteadyTime due = start + interval * tick;
    base::SteadyTime now = clock_.SteadyNow();
    if (due > now && base::SleepFor(ctx, due - now, clock_)) return;
    AutomaticCheck(ctx);
    now = clock_.SteadyNow();
    // With an interval of 6 h, a check that ends 13 h after start gives tick 2, due at 12 h, and
    // runs again at once; one that ends at 19 h gives tick 3, and the tick of 12 h is lost.
    if (start + interval * (tick + 1) <= now) {
      tick = (now - start) / interval;
    } else {
      ++tick;
    }
  }
}

// The runtime starts first: if that fails, app_ stays null and no thread is started.
base::Error ApplicationUpdateService::ServiceStartup(const base::Context& ctx) {
  runtime::Application* app = runtime::RunningApplication(ctx);
  if (app == nullptr) return base::Error::New("appupdates: the window framework application is unavailable");
  TRY(runtime_->Start(app));
  base::Context checks = base::Context::Background();
  {
    base::MutexLock lock(mu_);
    app_ = app;
    auto [c, cancel] = base::WithCancel(ctx);
    service_ctx_ = c;
    stop_ = cancel;
    checks = c;
  }
  // An interval of 0 also leaves out the check at start.
  if (config_.enabled && config_.check_interval > base::Duration(0)) {
    automatic_ = base::Thread("appupdates-auto", [this, checks] { RunAutomaticChecks(checks); });
  }
  return {};
}

base::Error ApplicationUpdateService::ServiceShutdown() {
  {
    base::MutexLock lock(mu_);
    stop_(base::Error::New("appupdates: shutting down"));
  }
  // The joins must happen without mu_, since a check that is still ending takes it in Emit. The
  // cancellation comes before them, or the join could wait for the rest of an interval.
  automatic_.Join();
  menu_checks_.JoinAll();
  runtime_->Stop();
  base::MutexLock lock(mu_);
  app_ = nullptr;
  return {};
}

void ApplicationUpdateService::CheckFromMenu() {
  base::Context ctx = base::Context::Background();
  {
    base::MutexLock lock(mu_);
    ctx = service_ctx_;
  }
  menu_checks_.Start("appupdates-menu", [this, ctx] {
    Owner::CheckAnswer answer = ManualCheck(ctx, true);
    // Disabled updates are an expected answer here and stay out of the log.
    if (answer.err && !base::Is(answer.err, kErrUpdatesDisabled)) {
      base::log::Printf("appupdates: menu check: {}", answer.err);
    }
  });
}

}  // namespace domain::appupdates::ui
