#pragma once
// Version preparation: records the running version in HOME/state/tarnwick.json and, whenever
// the recorded one differs, removes the saved provider sessions (and two obsolete reset
// markers) of the default Profile and of every other Profile, so that after a change of
// version each conversation starts a fresh provider session.

#include <string_view>

#include "base/error.h"

namespace domain::desktoplifecycle {

// `home` must be absolute; `version` is the application version without a leading "v".
// A recorded version file that is damaged (not JSON, or not a semantic version) is treated
// as an unknown earlier version: it is logged and the preparation goes on.
base::Error PrepareVersion(std::string_view home, std::string_view version);

// Whether "v" + `version` is a semantic version (major, major.minor also accepted).
bool ValidVersion(std::string_view version);

}  // namespace domain::desktoplifecycle
