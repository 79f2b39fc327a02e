#include "domain/settings/ui/service.h"

#include "base/format.h"
#include "base/log.h"
#include "platform/imageasset/imageasset.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/runtime/service.h"

namespace domain::settings::ui {

namespace imageasset = platform::imageasset;

namespace {

imageasset::UploadCallTexts UserAvatarUploadTexts() {
  return {"settings", "user avatar upload", "uploadId", "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB.",
          "This image upload is no longer available. Choose the image again."};
}

}  // namespace

SettingsView ToSettingsView(const Settings& r) {
  SettingsView v{r.app_name,
                 r.app_icon_color,
                 r.experimental_pi,
                 r.claude_ai_connectors_enabled,
                 r.agent_defaults,
                 r.debug_mode,
                 r.agent_timeout_seconds,
                 "",
                 "",
                 r.theme,
                 r.activity_detail,
                 r.user_message_color,
                 r.week_starts_on,
                 r.dashboard_usage_all_profiles};
  base::Result<std::string> url = UserAvatarDataURL(r.user_avatar);
  if (url.ok()) {
    v.user_avatar = *url;
  } else {
    base::log::Printf("settings: failed to project user avatar: {}", url.error());
    v.user_avatar_problem = kAvatarProblem;
  }
  return v;
}

base::Error ExplainUserAvatarUpload(base::Error err) {
  return imageasset::ExplainUploadFailure(std::move(err), UserAvatarUploadTexts());
}

SettingsService::SettingsService(Owner& owner, imageasset::UploadManager& uploads,
                                 platform::webapp::runtime::Emitter emit)
    : UploadCalls(uploads, UserAvatarUploadTexts()), owner_(owner), emit_(std::move(emit)) {}

SettingsView SettingsService::GetSettings() const {
  base::Result<Settings> record = owner_.Read();
  if (record.ok()) return ToSettingsView(*record);
  base::log::Printf("settings: failed to load: {}", record.error());
  // The page shows the defaults with the reason, never the defaults as if they were stored.
  SettingsView view = ToSettingsView(Defaults());
  view.settings_problem = record.error().Message();
  return view;
}

void SettingsService::Publish(const SettingsView& view) {
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
  }
  emit_(kEventSettingsChanged, view);
}

base::Error SettingsService::UpdateSettings(const UpdateSettingsRequest& q) {
  Settings next;
  next.app_name = q.app_name;
  next.app_icon_color = q.app_icon_color;
  next.experimental_pi = q.experimental_pi;
  next.claude_ai_connectors_enabled = q.claude_ai_connectors_enabled;
  next.update_channel.clear();
  next.agent_defaults = q.agent_defaults;
  next.debug_mode = q.debug_mode;
  next.agent_timeout_seconds = q.agent_timeout_seconds;
  next.theme = q.theme;
  next.activity_detail = q.activity_detail;
  next.user_message_color = q.user_message_color;
  next.week_starts_on = q.week_starts_on;
  next.dashboard_usage_all_profiles = q.dashboard_usage_all_profiles;
  TRY(owner_.Update(next));
  bool running;
  {
    base::MutexLock lock(mu_);
    running = running_;
  }
  if (running) Publish(GetSettings());
  return {};
}

base::Result<SettingsView> SettingsService::UpdateUserAvatar(const base::Context& ctx,
                                                             const UpdateUserAvatarRequest& q) {
  if (q.upload_id.empty() == !q.clear) {
    return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "settings: choose one user avatar update");
  }
  std::optional<imageasset::Prepared> picture;
  if (!q.upload_id.empty()) picture = TRY(TakeUpload(ctx, q.upload_id));
  Settings record = TRY(owner_.UpdateUserAvatar(picture));
  SettingsView view = ToSettingsView(record);
  Publish(view);
  return view;
}

base::Error SettingsService::ServiceStartup(const base::Context&) {
  base::MutexLock lock(mu_);
  running_ = true;
  return {};
}

base::Error SettingsService::ServiceShutdown() {
  base::MutexLock lock(mu_);
  running_ = false;
  return {};
}

}  // namespace domain::settings::ui
