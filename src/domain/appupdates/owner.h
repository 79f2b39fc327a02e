#pragma once
// The application update owner: the one object that knows where the application stands with
// its own updates. It keeps the update `Status` (channel, phase, candidate release, progress,
// failure) with the notice and dialog the web UI shows for it, runs one update operation at a
// time through a `Runtime`, and hands a copy of the status to `notify` after every visible
// change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace domain::appupdates {

// "stable", "beta" or "alpha"; each channel includes the releases of the ones before it.
using Channel = std::string;
inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelBeta = "beta";
inline constexpr std::string_view kChannelAlpha = "alpha";
// The channels in the order every list of them is built.
const std::vector<Channel>& Channels();
bool IsChannel(std::string_view name);

namespace phase {
inline constexpr std::string_view kDisabled = "disabled";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kChecking = "checking";
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kRestarting = "restarting";
}  // namespace phase

namespace outcome {
inline constexpr std::string_view kCurrent = "current";
inline constexpr std::string_view kUpdateFound = "update_found";
inline constexpr std::string_view kFailed = "failed";
}  // namespace outcome

// Progress stages the runtime reports.
namespace stage {
inline constexpr std::string_view kDownloading = "downloading";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kInstalling = "installing";
}  // namespace stage

// What a check found.
struct Release {
  std::string version;  // without a leading "v"
  std::string name;
  std::string notes;  // Markdown
};

struct Progress {
  std::string stage;
  int64_t written = 0;
  int64_t total = 0;  // 0 or less: unknown
};

struct Notice {
  std::string title;
  std::string message;
  friend bool operator==(const Notice&, const Notice&) = default;
};
TW_JSON_FIELDS(Notice, base::json::Field("title", &Notice::title), base::json::Field("message", &Notice::message))

struct Feedback {
  std::string kind;  // "working", "failure", "success"
  std::string message;
  int progress = 0;
  bool progress_known = false;
  friend bool operator==(const Feedback&, const Feedback&) = default;
};
TW_JSON_FIELDS(Feedback, base::json::Field("kind", &Feedback::kind), base::json::Field("message", &Feedback::message),
               base::json::OmitEmpty("progress", &Feedback::progress),
               base::json::OmitEmpty("progressKnown", &Feedback::progress_known))

struct Action {
  std::string kind;  // "check", "close", "download", "restart"
  std::string label;
  bool enabled = false;
  std::string disabled_reason;
  friend bool operator==(const Action&, const Action&) = default;
};
TW_JSON_FIELDS(Action, base::json::Field("kind", &Action::kind), base::json::Field("label", &Action::label),
               base::json::Field("enabled", &Action::enabled),
               base::json::OmitEmpty("disabledReason", &Action::disabled_reason))

// An empty dialog (all fields zero) means that there is none.
struct Dialog {
  std::string kind;  // "checking", "current", "failed", "update"
  bool open = false;
  std::string title;
  std::string description;
  std::string footer_message;
  std::optional<Feedback> feedback;
  std::optional<Action> primary_action;
  std::optional<Action> secondary_action;
  // A failed check's error chain, for a person who wants to look further; empty when the
  // description says all there is.
  std::string detail;
  friend bool operator==(const Dialog&, const Dialog&) = default;
};
TW_JSON_FIELDS(Dialog, base::json::Field("kind", &Dialog::kind), base::json::Field("open", &Dialog::open),
               base::json::Field("title", &Dialog::title), base::json::Field("description", &Dialog::description),
               base::json::OmitEmpty("footerMessage", &Dialog::footer_message),
               base::json::OmitEmpty("feedback", &Dialog::feedback),
               base::json::OmitEmpty("primaryAction", &Dialog::primary_action),
               base::json::OmitEmpty("secondaryAction", &Dialog::secondary_action),
               base::json::OmitEmpty("detail", &Dialog::detail))

struct Status {
  Channel channel;
  std::vector<Channel> available_channels;
  bool can_change_channel = false;
  bool enabled = false;
  std::string current_version;
  std::string latest_version;
  std::string release_name;
  std::string release_notes;
  std::string phase;
  std::string message;
  std::string failure;
  int progress = 0;
  bool progress_known = false;
  std::optional<Notice> notice;
  Dialog dialog;
  friend bool operator==(const Status&, const Status&) = default;
};
TW_JSON_FIELDS(Status, base::json::Field("channel", &Status::channel),
               base::json::Field("availableChannels", &Status::available_channels),
               base::json::Field("canChangeChannel", &Status::can_change_channel),
               base::json::Field("enabled", &Status::enabled),
               base::json::Field("currentVersion", &Status::current_version),
               base::json::OmitEmpty("latestVersion", &Status::latest_version),
               base::json::OmitEmpty("releaseName", &Status::release_name),
               base::json::OmitEmpty("releaseNotes", &Status::release_notes),
               base::json::Field("phase", &Status::phase), base::json::Field("message", &Status::message),
               base::json::OmitEmpty("failure", &Status::failure), base::json::OmitEmpty("progress", &Status::progress),
               base::json::OmitEmpty("progressKnown", &Status::progress_known),
               base::json::OmitEmpty("notice", &Status::notice), base::json::Field("dialog", &Status::dialog))

struct CheckResult {
  Status status;
  std::string outcome;  // "current", "update_found", "failed"
  Dialog dialog;
  bool reveal_notice = false;
  // Asked for from the application menu, which only the desktop window has: no browser asked.
  bool from_menu = false;
};
TW_JSON_FIELDS(CheckResult, base::json::Field("status", &CheckResult::status),
               base::json::Field("outcome", &CheckResult::outcome), base::json::Field("dialog", &CheckResult::dialog),
               base::json::Field("revealNotice", &CheckResult::reveal_notice),
               base::json::OmitEmpty("fromMenu", &CheckResult::from_menu))

// Where the chosen channel is kept (settings.json); read back at every refresh.
struct ChannelPreferences {
  std::function<base::Result<std::string>()> read;
  std::function<base::Error(const std::string&)> write;
};

struct Config {
  std::shared_ptr<ChannelPreferences> channels;
  bool enabled = false;
  std::string manifest_url;
  std::string public_key;  // the PEM text
  std::string current_version;
  base::Duration check_interval{0};
  // The build was configured without a feed of its own: its manifest address is a reserved
  // name that never resolves, so a check says so instead of trying the network.
  bool no_feed = false;
};

// Does the actual feed access, download, verification and self-replacement.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // A release newer than the running one; nullopt when up to date.
  virtual base::Result<std::optional<Release>> Check(const base::Context& ctx) = 0;
  // Downloads, verifies and stages the release the last Check found; `progress` may be called
  // from any thread while it runs.
  virtual base::Error Download(const base::Context& ctx, std::function<void(const Progress&)> progress) = 0;
  // Starts the staged release in place of the running application and makes it quit.
  virtual base::Error Restart(const base::Context& ctx) = 0;
};

inline constexpr base::Sentinel kErrOperationInProgress{"Application update operation already in progress"};
inline constexpr base::Sentinel kErrNoUpdateAvailable{"no Application update is available"};
inline constexpr base::Sentinel kErrUpdateNotReady{"Application update is not ready to apply"};
inline constexpr base::Sentinel kErrUpdatesDisabled{"Application updates are disabled in this build"};
inline constexpr base::Sentinel kErrNoUpdateFeed{"this build has no update feed"};
// A check whose effective channel changed while it ran: its answer belongs to the old channel.
inline constexpr base::Sentinel kErrChannelChanged{"release channel changed during the Application update check"};

class Owner {
 public:
  // `runtime` outlives the owner; `notify` may be empty.
  Owner(Runtime& runtime, std::function<void(const Status&)> notify, const Config& config);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Answers carry the status (and a check's dialog) also when they fail.
  struct CheckAnswer {
    CheckResult result;
    base::Error err;
  };
  struct StatusAnswer {
    Status status;
    base::Error err;
  };

  Status Snapshot();
  CheckAnswer Check(const base::Context& ctx);
  CheckAnswer CheckAutomatically(const base::Context& ctx);
  StatusAnswer Download(const base::Context& ctx);
  base::Error Restart(const base::Context& ctx);
  StatusAnswer SetChannel(const std::string& channel);
  // The status's channel, without a refresh: the feed client asks it at every access.
  Channel EffectiveChannel();

 private:
  CheckAnswer RunCheck(const base::Context& ctx, bool manual);
  void ReportProgress(const Progress& progress);
  void RefreshChannelsLocked() REQUIRES(mu_);
  void ClearCandidateLocked() REQUIRES(mu_);
  void RefreshViewLocked() REQUIRES(mu_);
  bool CanChangeChannelLocked() const REQUIRES(mu_);
  void Publish(const Status& status);

  std::shared_ptr<ChannelPreferences> channels_;
  base::Mutex mu_;
  Runtime& runtime_;
  Status status_ GUARDED_BY(mu_);
  std::function<void(const Status&)> notify_;
  bool active_ GUARDED_BY(mu_) = false;
};

// The dialog of a failed check; its description follows the error.
Dialog FailedCheckDialog(bool manual, const base::Error& err);

}  // namespace domain::appupdates
