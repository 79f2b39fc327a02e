#pragma once
// What the Profiles owner asks of the Agents domain, declared here so that the Agents can
// implement it (the composition root plugs them in).

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "domain/profiles/public/profile.h"

namespace domain::profiles {

// Makes the default Profile's main Agent (the Agents domain implements it).
class AgentScaffolder {
 public:
  virtual ~AgentScaffolder() = default;
  virtual base::Error ScaffoldMain(const std::string& profile_root) = 0;
};

// Whether a window may select an Agent in a Profile (the Agents domain implements it).
class AgentNavigation {
 public:
  virtual ~AgentNavigation() = default;
  virtual base::Result<bool> AgentSelectable(const ID& profile_id, const std::string& agent_id) = 0;
};

}  // namespace domain::profiles
