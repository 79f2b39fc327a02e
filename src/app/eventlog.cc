#include "app/eventlog.h"

#include <optional>

#include "base/format.h"
#include "migrations/activity/migrate.h"
#include "platform/startup/startup.h"

namespace app {

base::Result<domain::eventlog::ui::ProfileScope> RegistryProfiles::Resolve(std::string_view profile_id) {
  domain::profiles::Scope scope = TRY(owner_.Resolve(std::string(profile_id)));
  return domain::eventlog::ui::ProfileScope{scope.profile.id, scope.root};
}

base::Result<domain::eventlog::ui::ProfileScope> RegistryProfiles::Selected() {
  domain::profiles::Scope scope = TRY(owner_.Selected());
  return domain::eventlog::ui::ProfileScope{scope.profile.id, scope.root};
}

void MigrateActivityAtStart(const std::string& events_dir, domain::profiles::Owner& profiles) {
  auto resolve = [&profiles](const std::string& id) -> base::Result<std::optional<std::string>> {
    base::Result<domain::profiles::Scope> scope = profiles.Resolve(id);
    if (scope.ok()) return std::optional<std::string>(scope->root);
    // A removed (or never made) Profile: its records have nowhere to go.
    if (base::Is(scope.error(), domain::profiles::kErrProfileNotFound)) return std::optional<std::string>();
    return scope.error();
  };
  platform::startup::Report("migrate Activity", migrations::activity::MigrateActivity(events_dir, resolve));
}

}  // namespace app
