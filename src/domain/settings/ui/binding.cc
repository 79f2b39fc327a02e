#include "domain/settings/ui/binding.h"

namespace domain::settings::ui {

platform::webapp::runtime::Binding<SettingsService> SettingsBinding() {
  return platform::webapp::runtime::Binding<SettingsService>("settings.SettingsService")
      .Bind("GetSettings", &SettingsService::GetSettings)
      .Bind("UpdateSettings", &SettingsService::UpdateSettings)
      .Bind("BeginUserAvatarUpload", &SettingsService::BeginImageUpload)
      .Bind("AppendUserAvatarUpload", &SettingsService::AppendImageUpload)
      .Bind("CancelUserAvatarUpload", &SettingsService::CancelImageUpload)
      .Bind("UpdateUserAvatar", &SettingsService::UpdateUserAvatar)
      .Emits(kEventSettingsChanged)
      .Hooks(&SettingsService::ServiceStartup, &SettingsService::ServiceShutdown);
}

}  // namespace domain::settings::ui
