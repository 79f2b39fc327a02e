#pragma once
// An Agent's effective configuration: the application's Agent defaults merged with the
// Agent's knobs, every value tagged with the layer it came from. Pure: it reads no file, keeps
// no state and never fails (a role whose model cannot be resolved says so in its stage).

#include <map>
#include <string>
#include <string_view>

#include "domain/agents/public/agent.h"
#include "domain/agents/public/interfaces.h"
#include "domain/settings/public/agent_defaults.h"

namespace domain::agents {

// Where a resolved value comes from.
using ConfigurationSource = std::string;
inline constexpr std::string_view kSourceSettings = "settings";
inline constexpr std::string_view kSourceAgent = "agent";
// Neither layer set a value: the provider's recommendation applies (the value stays empty).
inline constexpr std::string_view kSourceRecommended = "recommended";
// Not configurable: the built-in assistant's reasoning effort.
inline constexpr std::string_view kSourceFixed = "fixed";

// The model roles of an Agent, in the order they are always visited.
inline constexpr std::string_view kConfigurableRoles[] = {"agent", "assistant", "entity"};

struct EffectiveStage {
  std::string configured_effort;  // empty: the provider's choice
  std::string configured_model;   // a selection key, or empty: the provider's choice
  std::string role;
  ConfigurationSource model_source;
  ConfigurationSource reasoning_source;
  TargetResolution resolution;     // of the configured model and effort
  TargetResolution recommended;    // of the role's settings-level model and effort
  std::string recommended_effort;  // the effort the provider picks for the configured model
  std::string error;               // why `resolution` failed
};

struct EffectivePermission {
  std::string value;      // the Agent's own valid mode, else empty
  std::string inherited;  // the settings' valid mode, else the catalog's recommendation
  std::string effective;
  ConfigurationSource source;
};

struct EffectiveConfiguration {
  ConfigurationMode preload_mode;
  ConfigurationMode pipeline_mode;
  preload::PreloadLevel preload_level;
  preload::PreloadLevel recommended_preload;  // what the Agent would inherit
  ConfigurationSource preload_source;
  std::map<std::string, EffectiveStage> stages;            // one per configurable role
  std::map<std::string, EffectivePermission> permissions;  // one per CLI with a permission catalog
};

// `agent` may be null (the defaults alone), `targets` too (only the configured model's
// selection is filled then). At most nine ResolveTarget calls.
EffectiveConfiguration ResolveConfiguration(const Agent* agent, const ConfigurationTargets* targets,
                                            const settings::AgentDefaults& defaults);

}  // namespace domain::agents
