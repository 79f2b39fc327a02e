#include "platform/paths/paths.h"

namespace platform::paths {

base::Result<ProfileRoot> NewProfileRoot(std::string_view path) {
  if (path.empty() || path[0] != '/') return base::Error::New("paths: Profile root must be an absolute path");
  return ProfileRoot(Clean(path));
}

std::string ProfileRoot::AgentsRoot() const { return Join({root_, "agents"}); }
std::string ProfileRoot::GroupsRoot() const { return Join({root_, "groups"}); }
std::string ProfileRoot::SkillsRoot() const { return Join({root_, "skills"}); }
std::string ProfileRoot::TasksRoot() const { return Join({root_, "tasks"}); }
std::string ProfileRoot::OutputRoot() const { return Join({root_, "output"}); }
std::string ProfileRoot::StateRoot() const { return Join({root_, "state"}); }
std::string ProfileRoot::UserPath() const { return Join({root_, "USER.md"}); }
std::string ProfileRoot::ServiceGroupsRoot() const { return Join({root_, "service-groups"}); }
std::string ProfileRoot::GroupOrderPath() const { return Join({root_, "groups", "order.json"}); }

base::Result<std::string> ProfileRoot::AgentDir(std::string_view agent_id) const {
  TRY(CheckID("agent", agent_id));
  return Join({root_, "agents", agent_id});
}
base::Result<std::string> ProfileRoot::AgentOutputDir(std::string_view agent_id) const {
  TRY(CheckID("agent", agent_id));
  return Join({root_, "output", agent_id});
}
base::Result<std::string> ProfileRoot::AgentFile(std::string_view agent_id, std::string_view name) const {
  std::string dir = TRY(AgentDir(agent_id));
  return Join({dir, name});
}
base::Result<std::string> ProfileRoot::AgentJSONPath(std::string_view id) const { return AgentFile(id, "agent.json"); }
base::Result<std::string> ProfileRoot::MemoryDir(std::string_view id) const { return AgentFile(id, "memory"); }
base::Result<std::string> ProfileRoot::SignalsDir(std::string_view id) const { return AgentFile(id, "signals"); }
base::Result<std::string> ProfileRoot::IndexPath(std::string_view id) const { return AgentFile(id, ".index.sqlite"); }
base::Result<std::string> ProfileRoot::UsageDir(std::string_view id) const { return AgentFile(id, "usage"); }
base::Result<std::string> ProfileRoot::AgentMemoryPath(std::string_view id) const { return AgentFile(id, "MEMORY.md"); }
base::Result<std::string> ProfileRoot::AgentUserPath(std::string_view id) const { return AgentFile(id, "USER.md"); }

base::Result<std::string> ProfileRoot::GroupDir(std::string_view group_id) const {
  TRY(CheckID("group", group_id));
  return Join({root_, "groups", group_id});
}
base::Result<std::string> ProfileRoot::GroupJSONPath(std::string_view group_id) const {
  std::string dir = TRY(GroupDir(group_id));
  return Join({dir, "group.json"});
}

}  // namespace platform::paths
