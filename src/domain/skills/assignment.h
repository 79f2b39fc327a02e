#pragma once
// Which of a Profile's Agents may use each Skill, and the file that keeps it:
// ROOT/state/skill-assignments.json, {"formatVersion": 1 or 2, "skills": {id: Assignment}}.
// Format 2 is needed once an entry grants Agent Groups; the version never goes back to 1.
// These steps take no lock: their callers hold the Skills Manager's operations lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/agents/public/membership.h"

namespace domain::skills {

inline constexpr base::Sentinel kErrUnknownUserAgent{"skills: assignment names unknown user Agent"};
inline constexpr base::Sentinel kErrUnknownAgentGroup{"skills: assignment names unknown or broken Agent Group"};

struct Assignment {
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};
TW_JSON_FIELDS(Assignment, base::json::Field("global", &Assignment::global),
               base::json::OmitEmpty("agentIds", &Assignment::agent_ids),
               base::json::OmitEmpty("agentGroupIds", &Assignment::agent_group_ids))

using Assignments = std::map<std::string, Assignment>;

struct AssignmentState {
  int format_version = 1;
  Assignments skills;
};

// Trimmed, empty ones dropped, duplicates dropped, sorted by bytes.
std::vector<std::string> NormalizedAgentIDs(const std::vector<std::string>& ids);
// Both lists normalised; a global assignment has none.
Assignment NormalizedAssignment(const Assignment& a);
// Whether the assignment lets `agent_id` (with its usable group ancestry) use the Skill.
bool Covers(const Assignment& a, std::string_view agent_id, const std::vector<std::string>& ancestry);

// ROOT/state/skill-assignments.json.
std::string AssignmentPath(const std::string& profile_root);
// A missing file is format 1 without entries. Entries come back as stored.
base::Result<AssignmentState> LoadAssignments(const std::string& profile_root);
// The file's bytes: the version raised to 2 when an entry grants Agent Groups.
base::Result<std::string> EncodeAssignments(int format_version, const Assignments& skills);
// Written whole (mode 0600), or not at all.
base::Error SaveAssignments(const std::string& profile_root, int format_version, const Assignments& skills);
// Checks the ids against the Profile's Agents and Agent Groups and drops Agents a listed Group
// already covers. Errors wrap kErrUnknownUserAgent or kErrUnknownAgentGroup with the id.
base::Result<Assignment> PrepareAssignment(const agents::Membership& membership, bool global,
                                           const std::vector<std::string>& agent_ids,
                                           const std::vector<std::string>& group_ids);
base::Error RemoveAssignment(const std::string& profile_root, std::string_view skill_id);

}  // namespace domain::skills
