#pragma once
// The application-wide Agent defaults (the agent_defaults key of settings.json): the default
// memory preload level, the model and reasoning effort of each role, and a permission mode
// per provider CLI.

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace domain::settings {

struct StageDefaults {
  std::string model;             // a selection key or a bare model id; empty: no default
  std::string reasoning_effort;  // a level of the effort order; empty: no default
  friend bool operator==(const StageDefaults&, const StageDefaults&) = default;
};
TW_JSON_FIELDS(StageDefaults, base::json::Field("model", &StageDefaults::model),
               base::json::Field("reasoning_effort", &StageDefaults::reasoning_effort))

struct PipelineDefaults {
  StageDefaults agent;      // turns of user Agents
  StageDefaults assistant;  // turns of the built-in assistant
  StageDefaults entity;     // entity-extraction helper calls

  // The stage of "agent", "assistant" or "entity"; an empty stage for any other role.
  StageDefaults For(std::string_view role) const;
  StageDefaults* Mutable(std::string_view role);
  friend bool operator==(const PipelineDefaults&, const PipelineDefaults&) = default;
};
TW_JSON_FIELDS(PipelineDefaults, base::json::Field("agent", &PipelineDefaults::agent),
               base::json::Field("assistant", &PipelineDefaults::assistant),
               base::json::Field("entity", &PipelineDefaults::entity))

struct AgentDefaults {
  std::string preload_level;
  PipelineDefaults pipeline;
  std::map<std::string, std::string> permission_modes;  // CLI name -> mode

  // A missing and an empty permission-mode map are the same.
  bool Equal(const AgentDefaults& other) const;
  // Clears the model of every stage the catalog lists as retired (keeping its effort); true
  // when any was cleared.
  bool ResetRetiredModels();
};
TW_JSON_FIELDS(AgentDefaults, base::json::Field("preload_level", &AgentDefaults::preload_level),
               base::json::Field("pipeline", &AgentDefaults::pipeline),
               base::json::OmitEmpty("permission_modes", &AgentDefaults::permission_modes))

// The roles, in the order they are always visited.
inline constexpr std::string_view kRoles[] = {"agent", "assistant", "entity"};

// Checks only the values of `next` that differ from `previous`, so a stored value stays
// acceptable while it is left unchanged. Errors are plain texts naming the role or CLI.
base::Error ValidateAgentDefaults(const AgentDefaults& next, const AgentDefaults& previous);

}  // namespace domain::settings
