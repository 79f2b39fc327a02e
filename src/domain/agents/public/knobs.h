#pragma once
// An Agent's knobs as the settings page reads and replaces them, and the permission-mode
// helpers shared with the Task store: cleaning a requested set of modes and presenting one
// CLI's choice.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::agents {

struct AgentKnobsRequest {
  std::string profile_id;  // only routes the call to the Profile's Owner
  std::string agent_id;
};
TW_JSON_FIELDS(AgentKnobsRequest, base::json::OmitEmpty("profileId", &AgentKnobsRequest::profile_id),
               base::json::Field("agentId", &AgentKnobsRequest::agent_id))

// Every key always present; the maps are never null.
struct AgentKnobsWire {
  ConfigurationMode preload_mode;
  ConfigurationMode pipeline_mode;
  std::map<std::string, std::string> reasoning_efforts;
  std::map<std::string, std::string> models;
  std::string preload_level;
  std::string reasoning_effort;
  bool fast_mode = false;
  std::map<std::string, std::string> permission_modes;
  friend bool operator==(const AgentKnobsWire&, const AgentKnobsWire&) = default;
};
TW_JSON_FIELDS(AgentKnobsWire, base::json::Field("preloadMode", &AgentKnobsWire::preload_mode),
               base::json::Field("pipelineMode", &AgentKnobsWire::pipeline_mode),
               base::json::Field("reasoningEfforts", &AgentKnobsWire::reasoning_efforts),
               base::json::Field("models", &AgentKnobsWire::models),
               base::json::Field("preloadLevel", &AgentKnobsWire::preload_level),
               base::json::Field("reasoningEffort", &AgentKnobsWire::reasoning_effort),
               base::json::Field("fastMode", &AgentKnobsWire::fast_mode),
               base::json::Field("permissionModes", &AgentKnobsWire::permission_modes))

struct SetAgentKnobsRequest {
  std::string profile_id;
  std::string agent_id;
  AgentKnobsWire knobs;
};
TW_JSON_FIELDS(SetAgentKnobsRequest, base::json::OmitEmpty("profileId", &SetAgentKnobsRequest::profile_id),
               base::json::Field("agentId", &SetAgentKnobsRequest::agent_id),
               base::json::Field("knobs", &SetAgentKnobsRequest::knobs))

// One CLI's permission choice as the UI shows it.
struct PermissionControl {
  std::string invoker;
  std::string value;            // set at this level, or empty
  std::string inherited_value;  // what applies when `value` is empty
  std::string effective_value;
  std::vector<providers::catalog::PermissionMode> modes;  // catalog order
  friend bool operator==(const PermissionControl&, const PermissionControl&) = default;
};
TW_JSON_FIELDS(PermissionControl, base::json::Field("invoker", &PermissionControl::invoker),
               base::json::Field("value", &PermissionControl::value),
               base::json::Field("inheritedValue", &PermissionControl::inherited_value),
               base::json::Field("effectiveValue", &PermissionControl::effective_value),
               base::json::Field("modes", &PermissionControl::modes))

// The requested per-CLI modes, cleaned: blank entries dropped (the CLI inherits), a value equal
// to the stored one kept unchecked, any other one checked against the CLI's catalog. Errors:
// "%s has no permission modes", "unknown %s permission mode %q". The inputs are not changed.
base::Result<std::map<std::string, std::string>> CleanPermissionModes(
    const std::map<std::string, std::string>& requested, const std::map<std::string, std::string>& current);

// The control of a CLI with a permission catalog; nullopt for one without (Pi).
std::optional<PermissionControl> PermissionControlFor(std::string_view invoker, std::string_view value,
                                                      std::string_view inherited);

// The wire form of stored knobs: modes normalised, absent maps empty.
AgentKnobsWire KnobsToWire(const AgentKnobs& knobs);

// The reasoning efforts a knob or a setting may name, lowest first.
bool KnownEffort(std::string_view effort);

}  // namespace domain::agents
