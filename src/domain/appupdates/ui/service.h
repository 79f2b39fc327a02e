#pragma once
// The application update UI service: the web UI calls it, it publishes the update status and
// check results as UI events, runs the automatic checks (one at start, then every
// `CheckInterval`) and gives the menu its "Check for Updates..." action. Its runtime drives the
// window framework's updater with the release feed as the only provider, adds the release
// notes and restarts through the AppImage helper.

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/appupdates/owner.h"
#include "platform/httpclient/client.h"
#include "platform/webapp/runtime/event.h"
#include "platform/webapp/updater/updater.h"

namespace platform::webapp::runtime {
class Application;
}

namespace domain::appupdates::ui {

inline constexpr platform::webapp::runtime::EventType<Status> kEventChanged{"appupdates:changed"};
inline constexpr platform::webapp::runtime::EventType<CheckResult> kEventCheckResult{"appupdates:check-result"};

struct SetChannelRequest {
  std::string channel;
};
TW_JSON_FIELDS(SetChannelRequest, base::json::Field("channel", &SetChannelRequest::channel))

// What the service needs besides its configuration; tests replace the defaults.
struct ServiceOptions {
  base::Clock* clock = nullptr;            // timers of the automatic checks and the updater; real when null
  platform::httpclient::Client feed_http;  // template of the feed's clients
  std::optional<platform::httpclient::Client> notes_http;  // release notes; the default when absent
  std::string temp_dir;                                    // the updater's staging parent; the system's when empty
};

// The Runtime of the owner over the framework's updater.
class UpdateRuntime final : public Runtime {
 public:
  UpdateRuntime(Config config, ServiceOptions options);
  void SetChannelSource(std::function<Channel()> channel) { channel_ = std::move(channel); }

  base::Error Start(platform::webapp::runtime::Application* app);
  // Forgets the application: calls from here on answer "has not started".
  void Stop();

  base::Result<std::optional<Release>> Check(const base::Context& ctx) override;
  base::Error Download(const base::Context& ctx, std::function<void(const Progress&)> progress) override;
  base::Error Restart(const base::Context& ctx) override;

 private:
  base::Result<platform::webapp::runtime::Application*> App();

  base::RWMutex mu_;
  const Config config_;
  const ServiceOptions options_;
  std::function<Channel()> channel_;
  platform::webapp::runtime::Application* app_ GUARDED_BY(mu_) = nullptr;
  platform::webapp::updater::Updater updater_;
};

// The updater's progress record read from an event payload (JSON text); nullopt when it is not one.
std::optional<platform::webapp::updater::DownloadProgress> UpdaterProgress(const std::string& payload);

class ApplicationUpdateService {
 public:
  ApplicationUpdateService(ChannelPreferences channels, Config config, ServiceOptions options = {});
  ~ApplicationUpdateService();
  ApplicationUpdateService(const ApplicationUpdateService&) = delete;
  ApplicationUpdateService& operator=(const ApplicationUpdateService&) = delete;

  Status GetStatus();
  base::Result<CheckResult> CheckForUpdates(const base::Context& ctx);
  base::Result<Status> DownloadUpdate(const base::Context& ctx);
  base::Error RestartToUpdate(const base::Context& ctx);
  base::Result<Status> SetChannel(const base::Context& ctx, const SetChannelRequest& request);

  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

  // The menu's "Check for Updates..." action: a manual check in the background.
  void CheckFromMenu();

  Owner& owner() { return *owner_; }

 private:
  Owner::CheckAnswer ManualCheck(const base::Context& ctx, bool from_menu = false);
  void AutomaticCheck(const base::Context& ctx);
  void RunAutomaticChecks(const base::Context& ctx);
  void Emit(const Status& status);
  void EmitCheckResult(const CheckResult& result);

  const Config config_;
  base::Clock& clock_;
  std::unique_ptr<UpdateRuntime> runtime_;
  std::unique_ptr<Owner> owner_;
  base::Mutex mu_;
  platform::webapp::runtime::Application* app_ GUARDED_BY(mu_) = nullptr;
  // Ends the automatic checks and the menu's checks at shutdown.
  base::Context service_ctx_ GUARDED_BY(mu_) = base::Context::Background();
  base::CancelFunc stop_ GUARDED_BY(mu_);
  base::Thread automatic_;
  base::ThreadGroup menu_checks_;
};

}  // namespace domain::appupdates::ui
