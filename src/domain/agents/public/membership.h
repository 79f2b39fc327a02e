#pragma once
// Which Groups each user Agent of a Profile belongs to, so that something given to a Group
// (a Skill) reaches the Agents inside it and inside its child Group. Reads only.

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "domain/agents/public/records.h"
#include "domain/agents/public/registry.h"
#include "domain/profiles/public/gate.h"

namespace domain::agents {

struct Membership {
  std::vector<Agent> agents;                           // the registry's, as listed
  std::map<std::string, GroupSummary> groups;          // every Group folder, broken ones too
  std::map<std::string, std::vector<std::string>> of;  // user Agent id -> its Group ids, sorted
};

// A Group whose chain to the top level is unusable (a missing, broken or repeated Group, or
// more than two levels) gives its Agents no Group and is reported broken.
base::Result<Membership> ReadMembership(const Registry* registry, const profiles::Scope& scope);

}  // namespace domain::agents
