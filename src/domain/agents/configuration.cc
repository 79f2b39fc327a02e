/*
 * Works out what an Agent runs with by laying its own knobs over the Settings defaults, and
 * records beside each value which layer supplied it. ResolveConfiguration settles the preload
 * level, gets the permissions from ResolvePermissions, then fills one stage for each configurable
 * role. Given targets, it also resolves each stage's model and effort; without them it only parses
 * the configured model.
 */
#include "domain/agents/public/configuration.h"

#include "base/format.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::agents {
namespace {

// A mode counts only if the invoker's catalog knows it; otherwise the layer below stays in force.
// With "acceptEdits" in Settings and "nonsense" in the knobs, "acceptEdits" stays effective and
// value stays empty. Knobs for an invoker without a catalog are ignored.
std::map<std::string, EffectivePermission> ResolvePermissions(const AgentKnobs& knobs,
                                                              const settings::AgentDefaults& defaults) {
  std::map<std::string, EffectivePermission> out;
  for (const providers::catalog::PermissionCatalog& catalog : providers::catalog::PermissionCatalogs()) {
    EffectivePermission p;
    p.inherited = catalog.recommended;
    p.source = std::string(kSourceRecommended);
    if (auto it = defaults.permission_modes.find(catalog.invoker);
        it != defaults.permission_modes.end() && catalog.Mode(it->second)) {
      p.inherited = it->second;
      p.source = std::string(kSourceSettings);
    }
    p.effective = p.inherited;
    if (auto it = knobs.permission_modes.find(catalog.invoker);
        it != knobs.permission_modes.end() && catalog.Mode(it->second)) {
      p.value = it->second;
      p.effective = it->second;
      p.source = std::string(kSourceAgent);
    }
    out[catalog.invoker] = std::move(p);
  }
  return out;
}

}  // namespace

EffectiveConfiguration ResolveConfiguration(const Agent* agent, const ConfigurationTargets* targets,
                                            const settings::AgentDefaults& defaults) {
  // Static, so the reference below stays valid when there is no Agent.
  static const AgentKnobs kNoKnobs;
  const AgentKnobs& knobs = agent != nullptr ? agent->knobs : kNoKnobs;
  EffectiveConfiguration cfg;
  cfg.preload_mode = NormalizeMode(knobs.preload_mode);
  cfg.pipeline_mode = NormalizeMode(knobs.pipeline_mode);
  cfg.preload_level = preload::Normalize(defaults.preload_level);
  // Copied before the Agent's knob applies, so it shows the level without it.
  cfg.recommended_preload = cfg.preload_level;
  // The source follows the raw setting: an unknown level still counts as coming from Settings,
  // even though it is normalized.
  cfg.preload_source = std::string(defaults.preload_level.empty() ? kSourceRecommended : kSourceSettings);
  if (cfg.preload_mode == kModeCustom && !knobs.preload_level.empty()) {
    cfg.preload_level = preload::Normalize(knobs.preload_level);
    cfg.preload_source = std::string(kSourceAgent);
  }
  cfg.permissions = ResolvePermissions(knobs, defaults);

  bool custom = cfg.pipeline_mode == kModeCustom;
  for (std::string_view role_view : kConfigurableRoles) {
    std::string role(role_view);
    settings::StageDefaults settings_pair = defaults.pipeline.For(role);
    EffectiveStage stage;
    stage.role = role;
    stage.configured_model = settings_pair.model;
    stage.model_source = std::string(settings_pair.model.empty() ? kSourceRecommended : kSourceSettings);
    stage.configured_effort = settings_pair.reasoning_effort;
    stage.reasoning_source = std::string(settings_pair.reasoning_effort.empty() ? kSourceRecommended : kSourceSettings);
    if (custom) {
      if (std::string model = knobs.ModelFor(role); !model.empty()) {
        stage.configured_model = model;
        stage.model_source = std::string(kSourceAgent);
      }
      // An entry of the role, even an empty one, keeps the Agent-wide effort from applying.
      std::string candidate;
      if (auto it = knobs.reasoning_efforts.find(role); it != knobs.reasoning_efforts.end()) {
        candidate = it->second;
      } else if (role == "agent" || role == "assistant") {
        // Other roles take an effort only from their own entry, so an Agent-wide "high" leaves
        // entity alone.
        candidate = knobs.reasoning_effort;
      }
      if (!candidate.empty()) {
        stage.configured_effort = candidate;
        stage.reasoning_source = std::string(kSourceAgent);
      }
    }
    // This comes after the knobs on purpose: the assistant's effort is dropped whichever layer set
    // it.
    if (role == "assistant") {
      stage.configured_effort.clear();
      stage.reasoning_source = std::string(kSourceFixed);
    }
    if (targets != nullptr) {
      TargetResult configured = targets->ResolveTarget(role, stage.configured_model, stage.configured_effort);
      stage.resolution = std::move(configured.resolution);
      // The resolution was taken over first, so it survives an error.
      if (configured.error) {
        stage.error = fmt::format("{} model {}: {}", role, base::Quote(stage.configured_model), configured.error);
      }
      stage.recommended = targets->ResolveTarget(role, settings_pair.model, settings_pair.reasoning_effort).resolution;
      // Pairs the configured model with the effort from Settings, giving the effort that would
      // apply without the Agent's own.
      stage.recommended_effort =
          targets->ResolveTarget(role, stage.configured_model, settings_pair.reasoning_effort).resolution.target.effort;
    } else {
      stage.resolution.target.selection = providers::catalog::Parse(stage.configured_model);
    }
    cfg.stages[role] = std::move(stage);
  }
  return cfg;
}

}  // namespace domain::agents
