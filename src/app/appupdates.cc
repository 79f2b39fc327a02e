#include "app/appupdates.h"

#include "domain/appupdates/config.h"
#include "domain/appupdates/ui/service.h"
#include "domain/settings/settings.h"
#include "platform/version/version.h"

namespace app {

base::Result<std::unique_ptr<domain::appupdates::ui::ApplicationUpdateService>> ComposeApplicationUpdates(
    domain::settings::Owner& settings) {
  auto config = domain::appupdates::EmbeddedConfig(std::string(platform::version::Version()));
  if (!config.ok()) return base::Wrap(config.error(), "configure Application updates");
  // The channel is read back from settings.json at every refresh: the file is the one record.
  domain::appupdates::ChannelPreferences channels;
  channels.read = [&settings] { return settings.UpdateChannel(); };
  channels.write = [&settings](const std::string& channel) { return settings.SetUpdateChannel(channel); };
  return std::make_unique<domain::appupdates::ui::ApplicationUpdateService>(std::move(channels), std::move(*config));
}

}  // namespace app
