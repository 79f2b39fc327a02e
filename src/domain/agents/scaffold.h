#pragma once
// The main Agent of a Profile root: made when the Profiles owner opens the home, completed
// when files are missing, never replacing one.

#include <string>
#include <string_view>

#include "base/error.h"

namespace domain::agents {

class ProfileScaffolder {
 public:
  // Makes sure `profile_root` (absolute) holds agents/main with memory/, signals/,
  // agent.json, SOUL.md, AGENTS.md and MEMORY.md (no USER.md), adding only what is missing.
  base::Error ScaffoldMain(const std::string& profile_root) const;
};

// Creates a file of a Profile scaffold with mode 0644: whole or not at all, and an existing
// file is left untouched. Errors: "agents: create Profile main file: %w", "agents: write
// Profile main file: %w", "agents: close Profile main file: %w".
base::Error WriteProfileScaffoldFile(const std::string& path, std::string_view content);

}  // namespace domain::agents
