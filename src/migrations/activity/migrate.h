#pragma once
// The one-off filling of the activity day files from the event log: every past Turn and task
// run recorded in the event day files gets its saved activity record (rows, elapsed time,
// activity count) in its Agent's activity folder, unless one is saved already. A marker file
// in the events folder tells that it is done; from then on a start only tests the marker.
//
// Runs alone on the start-up thread before the event log opens and before anything writes
// activity files.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace migrations::activity {

// In the events folder; "complete\n" once a run finished.
inline constexpr std::string_view kMarkerName = ".activity-migration-v2";

// The root folder of a Profile, std::nullopt when that Profile no longer exists (its records
// are then dropped). Any error keeps the run from completing, so it is retried at the next
// start.
using ProfileRootResolver = std::function<base::Result<std::optional<std::string>>(const std::string& profile_id)>;

// Migrates the event day files of `events_dir` (and of its "mcp" subfolder) once. Records
// whose Profile fails to resolve are reported together after every other record is merged,
// and the marker is then not written.
base::Error MigrateActivity(const std::string& events_dir, const ProfileRootResolver& resolve);

}  // namespace migrations::activity
