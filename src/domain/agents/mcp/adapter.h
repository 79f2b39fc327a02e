#pragma once
// The Agent tools of a Turn: a user Agent lists its fellow Agents (list_agents); the built-in
// assistant lists, inspects, creates, edits and deletes Agents and Agent Groups and reads and
// writes identity files (twelve tools). Task runs get none. Each tool finds the Owner of the
// Profile named in the call (the Turn's tool Profile when none is named), calls one Owner
// operation and answers with a short text and a structured result.

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "domain/toolhost/turn.h"

namespace domain::agents {
class Owner;
}

namespace domain::agents::mcp {

struct AgentListAgentsInput {};
TW_JSON_FIELDS(AgentListAgentsInput)

struct ListAgentsInput {
  std::string profile_id;
};
TW_JSON_FIELDS(ListAgentsInput, base::json::OmitEmpty("profile_id", &ListAgentsInput::profile_id))

struct GetAgentDirectoryInput {
  std::string profile_id;
};
TW_JSON_FIELDS(GetAgentDirectoryInput, base::json::OmitEmpty("profile_id", &GetAgentDirectoryInput::profile_id))

struct GetAgentInput {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(GetAgentInput, base::json::OmitEmpty("profile_id", &GetAgentInput::profile_id),
               base::json::Field("agent_id", &GetAgentInput::agent_id))

struct ReadAgentFileInput {
  std::string profile_id;
  std::string agent_id;
  std::string name;
};
TW_JSON_FIELDS(ReadAgentFileInput, base::json::OmitEmpty("profile_id", &ReadAgentFileInput::profile_id),
               base::json::Field("agent_id", &ReadAgentFileInput::agent_id),
               base::json::Field("name", &ReadAgentFileInput::name))

struct CreateAgentInput {
  std::string profile_id;
  std::string id;
  std::string name;
  std::string context;
  std::string role;
  std::string group;
  std::optional<agents::Display> display;
  bool auto_onboard = false;
};
TW_JSON_FIELDS(CreateAgentInput, base::json::OmitEmpty("profile_id", &CreateAgentInput::profile_id),
               base::json::Field("id", &CreateAgentInput::id), base::json::Field("name", &CreateAgentInput::name),
               base::json::OmitEmpty("context", &CreateAgentInput::context),
               base::json::OmitEmpty("role", &CreateAgentInput::role),
               base::json::OmitEmpty("group", &CreateAgentInput::group),
               base::json::OmitEmpty("display", &CreateAgentInput::display),
               base::json::OmitEmpty("auto_onboard", &CreateAgentInput::auto_onboard))

struct UpdateAgentInput {
  std::string profile_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> context;
  std::optional<std::string> role;
  std::optional<std::string> group;
  std::optional<agents::Display> display;
};
TW_JSON_FIELDS(UpdateAgentInput, base::json::OmitEmpty("profile_id", &UpdateAgentInput::profile_id),
               base::json::Field("id", &UpdateAgentInput::id), base::json::OmitEmpty("name", &UpdateAgentInput::name),
               base::json::OmitEmpty("context", &UpdateAgentInput::context),
               base::json::OmitEmpty("role", &UpdateAgentInput::role),
               base::json::OmitEmpty("group", &UpdateAgentInput::group),
               base::json::OmitEmpty("display", &UpdateAgentInput::display))

struct CreateAgentGroupInput {
  std::string profile_id;
  std::string name;
  std::string emoji;
  std::string parent_id;
};
TW_JSON_FIELDS(CreateAgentGroupInput, base::json::OmitEmpty("profile_id", &CreateAgentGroupInput::profile_id),
               base::json::Field("name", &CreateAgentGroupInput::name),
               base::json::OmitEmpty("emoji", &CreateAgentGroupInput::emoji),
               base::json::OmitEmpty("parent_id", &CreateAgentGroupInput::parent_id))

struct UpdateAgentGroupInput {
  std::string profile_id;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<std::string> parent_id;
};
TW_JSON_FIELDS(UpdateAgentGroupInput, base::json::OmitEmpty("profile_id", &UpdateAgentGroupInput::profile_id),
               base::json::Field("id", &UpdateAgentGroupInput::id),
               base::json::OmitEmpty("name", &UpdateAgentGroupInput::name),
               base::json::OmitEmpty("emoji", &UpdateAgentGroupInput::emoji),
               base::json::OmitEmpty("parent_id", &UpdateAgentGroupInput::parent_id))

struct DeleteAgentGroupInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteAgentGroupInput, base::json::OmitEmpty("profile_id", &DeleteAgentGroupInput::profile_id),
               base::json::Field("id", &DeleteAgentGroupInput::id))

struct WriteAgentFileInput {
  std::string profile_id;
  std::string agent_id;
  std::string name;
  std::string body;
  int64_t expected_mtime = 0;
};
TW_JSON_FIELDS(WriteAgentFileInput, base::json::OmitEmpty("profile_id", &WriteAgentFileInput::profile_id),
               base::json::Field("agent_id", &WriteAgentFileInput::agent_id),
               base::json::Field("name", &WriteAgentFileInput::name),
               base::json::Field("body", &WriteAgentFileInput::body),
               base::json::Field("expected_mtime", &WriteAgentFileInput::expected_mtime))

struct DeleteAgentImpactInput {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(DeleteAgentImpactInput, base::json::OmitEmpty("profile_id", &DeleteAgentImpactInput::profile_id),
               base::json::Field("agent_id", &DeleteAgentImpactInput::agent_id))

struct DeleteAgentInput {
  std::string profile_id;
  std::string agent_id;
  std::string confirmation_name;
};
TW_JSON_FIELDS(DeleteAgentInput, base::json::OmitEmpty("profile_id", &DeleteAgentInput::profile_id),
               base::json::Field("agent_id", &DeleteAgentInput::agent_id),
               base::json::Field("confirmation_name", &DeleteAgentInput::confirmation_name))

// Finds the Agents Owner of a Profile ("assistant": Halvor's, whatever the Profile).
// Implemented by the composition root's Profile runtime set.
class OwnerResolver {
 public:
  virtual ~OwnerResolver() = default;
  virtual base::Result<std::shared_ptr<Owner>> ResolveAgentOwner(const std::string& profile_id,
                                                                 const std::string& agent_id) = 0;
};

class Adapter final : public toolhost::ToolProvider {
 public:
  // Either may be null; with neither nothing is registered. `owner` outlives the Adapter.
  Adapter(std::shared_ptr<Owner> owner, OwnerResolver* owners) : owner_(std::move(owner)), owners_(owners) {}
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  std::shared_ptr<Owner> owner_;
  OwnerResolver* const owners_;
};

// The Adapter the composition root adds to the tool host: over the Profile runtime set.
std::shared_ptr<Adapter> NewProfileAdapter(OwnerResolver* owners);

}  // namespace domain::agents::mcp
