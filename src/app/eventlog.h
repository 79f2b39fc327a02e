#pragma once
// The event log's part of the composition root: the one-off activity migration before the log
// opens, and the Profile lookups its UI service and the migration make.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "domain/eventlog/ui/service.h"
#include "domain/profiles/owner.h"

namespace app {

// The Profile registry as the event log's UI service and the activity migration ask it.
class RegistryProfiles final : public domain::eventlog::ui::ProfileSelection {
 public:
  explicit RegistryProfiles(domain::profiles::Owner& owner) : owner_(owner) {}
  base::Result<domain::eventlog::ui::ProfileScope> Resolve(std::string_view profile_id) override;
  base::Result<domain::eventlog::ui::ProfileScope> Selected() override;

 private:
  domain::profiles::Owner& owner_;
};

// Fills the activity day files from the event log's folder once, resolving Profiles through
// the registry; a failure is only logged ("tarnwick: migrate Activity: ...") and start-up
// goes on.
void MigrateActivityAtStart(const std::string& events_dir, domain::profiles::Owner& profiles);

}  // namespace app
