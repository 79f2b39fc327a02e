#pragma once
// What the Agents and Skills owners and this package exchange while a Profile is captured into
// a package or a package is installed: plain values, owned by whoever receives them. Package
// paths are relative, "/"-separated and cleaned (agents/main/agent.json).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/profiles/public/package/package.h"

namespace domain::profiles::package {

struct DefinitionFile {
  std::string path;
  std::string content;
  uint32_t mode = 0;  // permission bits only
  friend bool operator==(const DefinitionFile&, const DefinitionFile&) = default;
};

struct DefinitionLink {
  std::string path;
  std::string target;  // the cleaned relative target PortableLinkTarget gave
  friend bool operator==(const DefinitionLink&, const DefinitionLink&) = default;
};

// Something left out of a package for a reason the user should see.
struct SkippedPackageEntry {
  std::string path;
  std::string reason;
  friend bool operator==(const SkippedPackageEntry&, const SkippedPackageEntry&) = default;
};
TW_JSON_FIELDS(SkippedPackageEntry, base::json::Field("path", &SkippedPackageEntry::path),
               base::json::Field("reason", &SkippedPackageEntry::reason))

struct AgentDefinition {
  std::string id, name, context, role, group_id, emoji, creature, vibe, avatar, color;
  friend bool operator==(const AgentDefinition&, const AgentDefinition&) = default;
};

struct GroupDefinition {
  std::string id, name, emoji, parent_id;
  friend bool operator==(const GroupDefinition&, const GroupDefinition&) = default;
};

struct AgentDefinitions {
  std::vector<AgentDefinition> agents;
  std::vector<GroupDefinition> groups;
  std::vector<DirectoryItem> directory;  // the display order of Agents and Groups
  std::vector<DefinitionFile> files;     // everything under agents/ and groups/, groups/order.json included
  std::vector<SkippedPackageEntry> skipped;
  friend bool operator==(const AgentDefinitions&, const AgentDefinitions&) = default;
};

struct SkillDefinition {
  std::string id;
  std::string root;  // skills/<name> or skills/<folder>/<name>
  std::string name;  // the last part of the root
  std::string description;
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
  std::vector<DefinitionFile> files;  // every path below root + "/"
  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

struct SkillDefinitions {
  std::vector<SkillDefinition> skills;
  std::vector<std::string> group_order;                  // Skill Group folders in display order
  std::map<std::string, std::string> group_names;        // folder to display name
  std::map<std::string, std::string> empty_group_names;  // Skill Groups without Skills; never packaged
  std::vector<SkippedPackageEntry> skipped;
  friend bool operator==(const SkillDefinitions&, const SkillDefinitions&) = default;
};

// At capture the captured Agents, for the Skills owner; at install the installed ones.
struct InstalledAgents {
  std::vector<std::string> ids;
  friend bool operator==(const InstalledAgents&, const InstalledAgents&) = default;
};

struct ProfileStructure {
  std::map<std::string, std::string> agent_groups;   // Agent ID to Group ID
  std::map<std::string, std::string> group_parents;  // Group ID to parent Group ID
};

struct SkillAssignment {
  bool global = false;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
  friend bool operator==(const SkillAssignment&, const SkillAssignment&) = default;
};

struct SkillState {
  std::map<std::string, std::string> skills;  // Skill ID to root
  std::map<std::string, SkillAssignment> assignments;
  int64_t format_version = 0;  // of the Skills assignment file
  std::map<std::string, std::string> group_names;
  // Absent: no order file is to be written (an empty list still writes one).
  std::optional<std::vector<std::string>> group_order;
};

// The rows a publish review shows.
struct AgentReview {
  std::string id, name, context, role, group_id, emoji, creature, vibe, avatar, color;
};
TW_JSON_FIELDS(AgentReview, base::json::Field("id", &AgentReview::id), base::json::Field("name", &AgentReview::name),
               base::json::Field("context", &AgentReview::context), base::json::OmitEmpty("role", &AgentReview::role),
               base::json::OmitEmpty("groupId", &AgentReview::group_id),
               base::json::OmitEmpty("emoji", &AgentReview::emoji),
               base::json::OmitEmpty("creature", &AgentReview::creature),
               base::json::OmitEmpty("vibe", &AgentReview::vibe), base::json::OmitEmpty("avatar", &AgentReview::avatar),
               base::json::OmitEmpty("color", &AgentReview::color))
struct GroupReview {
  std::string id, name, emoji, parent_id;
};
TW_JSON_FIELDS(GroupReview, base::json::Field("id", &GroupReview::id), base::json::Field("name", &GroupReview::name),
               base::json::OmitEmpty("emoji", &GroupReview::emoji),
               base::json::OmitEmpty("parentId", &GroupReview::parent_id))
struct SkillReview {
  std::string id, name, description;
  bool global = false;
  std::optional<std::vector<std::string>> agent_ids;  // null when the Skill names no Agent
  std::vector<std::string> agent_group_ids;           // always a list
};
TW_JSON_FIELDS(SkillReview, base::json::Field("id", &SkillReview::id), base::json::Field("name", &SkillReview::name),
               base::json::Field("description", &SkillReview::description),
               base::json::Field("global", &SkillReview::global),
               base::json::Field("agentIds", &SkillReview::agent_ids),
               base::json::Field("agentGroupIds", &SkillReview::agent_group_ids))
struct PackageSummary {
  int64_t agent_count = 0, group_count = 0, skill_count = 0, file_count = 0, total_bytes = 0;
};
TW_JSON_FIELDS(PackageSummary, base::json::Field("agentCount", &PackageSummary::agent_count),
               base::json::Field("groupCount", &PackageSummary::group_count),
               base::json::Field("skillCount", &PackageSummary::skill_count),
               base::json::Field("fileCount", &PackageSummary::file_count),
               base::json::Field("totalBytes", &PackageSummary::total_bytes))

// The part of a publish review that capture fills; the publishing side adds version labels
// and change lists.
struct PackagePreview {
  std::string profile_id;
  PackagePresentation presentation;
  std::string presentation_image_label;  // "Image selected", the emoji, or "None"
  std::vector<AgentReview> agents;
  std::vector<GroupReview> groups;
  std::vector<DirectoryItem> directory;
  std::vector<SkillReview> skills;
  PackageManifest manifest;
  PackageSummary summary;
};

}  // namespace domain::profiles::package
