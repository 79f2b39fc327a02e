#pragma once
// The settings UI binding service: the web UI reads and changes the settings and the user
// avatar through it; after each change it made it sends "settings:changed" with the new view.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/settings/settings.h"
#include "platform/imageasset/upload_calls.h"
#include "platform/webapp/runtime/event.h"

namespace domain::settings::ui {

inline constexpr std::string_view kAvatarProblem =
    "Your saved avatar could not be loaded. Choose another image or remove it.";

struct SettingsView {
  std::string app_name;
  std::string app_icon_color;
  bool experimental_pi = false;
  bool claude_ai_connectors_enabled = false;
  AgentDefaults agent_defaults;
  bool debug_mode = false;
  int64_t agent_timeout_seconds = 0;
  std::string user_avatar;  // a data URL, or empty
  std::string user_avatar_problem;
  std::string theme;
  std::string activity_detail;
  std::string user_message_color;
  std::string week_starts_on;
  bool dashboard_usage_all_profiles = false;
  // Why the stored settings could not be read (the other fields are then the defaults); empty
  // when they were read.
  std::string settings_problem;
};
TW_JSON_FIELDS(SettingsView, base::json::Field("app_name", &SettingsView::app_name),
               base::json::Field("app_icon_color", &SettingsView::app_icon_color),
               base::json::Field("experimental_pi", &SettingsView::experimental_pi),
               base::json::Field("claude_ai_connectors_enabled", &SettingsView::claude_ai_connectors_enabled),
               base::json::Field("agent_defaults", &SettingsView::agent_defaults),
               base::json::Field("debug_mode", &SettingsView::debug_mode),
               base::json::Field("agent_timeout_seconds", &SettingsView::agent_timeout_seconds),
               base::json::Field("user_avatar", &SettingsView::user_avatar),
               base::json::Field("user_avatar_problem", &SettingsView::user_avatar_problem),
               base::json::Field("theme", &SettingsView::theme),
               base::json::Field("activity_detail", &SettingsView::activity_detail),
               base::json::Field("user_message_color", &SettingsView::user_message_color),
               base::json::Field("week_starts_on", &SettingsView::week_starts_on),
               base::json::Field("dashboard_usage_all_profiles", &SettingsView::dashboard_usage_all_profiles),
               base::json::OmitEmpty("settings_problem", &SettingsView::settings_problem))

// The whole record the user can edit; a missing key is empty, false or 0.
struct UpdateSettingsRequest {
  std::string app_name;
  std::string app_icon_color;
  bool experimental_pi = false;
  bool claude_ai_connectors_enabled = false;
  AgentDefaults agent_defaults;
  bool debug_mode = false;
  int64_t agent_timeout_seconds = 0;
  std::string theme;
  std::string activity_detail;
  std::string user_message_color;
  std::string week_starts_on;
  bool dashboard_usage_all_profiles = false;
};
TW_JSON_FIELDS(UpdateSettingsRequest, base::json::Field("app_name", &UpdateSettingsRequest::app_name),
               base::json::Field("app_icon_color", &UpdateSettingsRequest::app_icon_color),
               base::json::Field("experimental_pi", &UpdateSettingsRequest::experimental_pi),
               base::json::Field("claude_ai_connectors_enabled", &UpdateSettingsRequest::claude_ai_connectors_enabled),
               base::json::Field("agent_defaults", &UpdateSettingsRequest::agent_defaults),
               base::json::Field("debug_mode", &UpdateSettingsRequest::debug_mode),
               base::json::Field("agent_timeout_seconds", &UpdateSettingsRequest::agent_timeout_seconds),
               base::json::Field("theme", &UpdateSettingsRequest::theme),
               base::json::Field("activity_detail", &UpdateSettingsRequest::activity_detail),
               base::json::Field("user_message_color", &UpdateSettingsRequest::user_message_color),
               base::json::Field("week_starts_on", &UpdateSettingsRequest::week_starts_on),
               base::json::Field("dashboard_usage_all_profiles", &UpdateSettingsRequest::dashboard_usage_all_profiles))

struct UpdateUserAvatarRequest {
  std::string upload_id;
  bool clear = false;
};
TW_JSON_FIELDS(UpdateUserAvatarRequest, base::json::OmitEmpty("uploadId", &UpdateUserAvatarRequest::upload_id),
               base::json::OmitEmpty("clear", &UpdateUserAvatarRequest::clear))

// Sent after each change the service made, with the new view.
inline constexpr platform::webapp::runtime::EventType<SettingsView> kEventSettingsChanged{"settings:changed"};

// The avatar's chunked upload calls come from UploadCalls (see SettingsBinding).
class SettingsService : public platform::imageasset::UploadCalls {
 public:
  // `owner` and `uploads` outlive the service; the manager is this service's own.
  SettingsService(Owner& owner, platform::imageasset::UploadManager& uploads, platform::webapp::runtime::Emitter emit);

  SettingsView GetSettings() const;
  base::Error UpdateSettings(const UpdateSettingsRequest& request);
  base::Result<SettingsView> UpdateUserAvatar(const base::Context& ctx, const UpdateUserAvatarRequest& request);

  // Events are sent only between these two hooks.
  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

 private:
  void Publish(const SettingsView& view);

  Owner& owner_;
  const platform::webapp::runtime::Emitter emit_;
  mutable base::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
};

SettingsView ToSettingsView(const Settings& record);
// The two upload failures a user can act on become a form error on "uploadId".
base::Error ExplainUserAvatarUpload(base::Error err);

}  // namespace domain::settings::ui
