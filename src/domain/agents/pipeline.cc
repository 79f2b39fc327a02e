// The pipeline and defaults views, readiness and the available models.

#include "domain/agents/pipeline.h"

#include <algorithm>

#include "domain/agents/assistant.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/preload/levels.h"

namespace domain::agents {
namespace {

namespace catalog = providers::catalog;

// Builds one stage record from the resolved configuration. A value counts as inherited when its
// recorded source differs from the page named by source: on the "agent" page, a model from
// "settings" sets is_auto.
PipelineStage ProjectStage(std::string_view role, std::string_view name, std::string_view description, bool skipped,
                           bool reply, std::string_view source, const EffectiveConfiguration& cfg,
                           const ProviderSource* providers) {
  // A role missing from cfg reads as this empty stage. As a named object it lets the ternary below
  // yield a reference; a temporary there would copy the stage instead.
  static const EffectiveStage kNoStage;
  auto it = cfg.stages.find(std::string(role));
  const EffectiveStage& s = it == cfg.stages.end() ? kNoStage : it->second;
  PipelineStage out;
  out.name = std::string(name);
  out.description = std::string(description);
  out.role = std::string(role);
  out.model = s.resolution.target.selection.Key();
  // When the resolution holds no model, the configured text stands in, so the stage still names
  // what was asked for.
  if (s.resolution.target.selection.empty() || out.model.empty()) out.model = s.configured_model;
  if (!s.recommended.target.selection.empty()) out.auto_model = s.recommended.target.selection.Key();
  out.skipped = skipped;
  out.editable = !skipped;
  out.is_auto = s.model_source != source;
  out.model_source = s.model_source;
  out.reasoning_source = s.reasoning_source;
  out.reasoning_effort = s.resolution.target.effort;
  out.auto_reasoning_effort = s.recommended_effort;
  out.reasoning_editable = !skipped && role != "assistant";
  out.unavailable_reason = s.error;
  // Runs after the line above so that the reason for an unavailable target replaces a general
  // error.
  if (s.resolution.unavailable) out.unavailable_reason = s.resolution.unavailable->reason;
  if (providers != nullptr) {
    providers::SelectionInput in;
    in.role = std::string(role);
    in.current_value = out.model;
    in.default_value = out.auto_model;
    in.configured_effort = s.configured_effort;
    in.resolved_effort = out.reasoning_effort;
    in.default_effort = out.auto_reasoning_effort;
    in.has_default = source == kSourceAgent;
    in.model_inherited = out.is_auto;
    in.effort_inherited = s.reasoning_source != source;
    out.controls = providers->SelectionControlsFor(in);
    if (out.controls) out.recommended_label = out.controls->model.recommended_label;
    for (const catalog::Model& m : providers->Models()) {
      std::string key = m.Selection().Key();
      // The levels are taken before the assistant's filter, so a current model outside that filter
      // still shows them, and before key is moved from.
      if (key == out.model && m.reasoning) {
        out.reasoning_levels.insert(out.reasoning_levels.end(), m.reasoning->main_levels.begin(),
                                    m.reasoning->main_levels.end());
      }
      if (role == "assistant" && !catalog::AssistantAllowed(m.Selection())) continue;
      out.allowed_models.push_back(std::move(key));
    }
  }
  if (reply) {
    const std::string& cli = s.resolution.target.selection.invoker;
    // The permission follows the CLI the reply resolved to, so it changes with the model; without
    // an entry for that CLI it stays null.
    if (auto p = cfg.permissions.find(cli); p != cfg.permissions.end()) {
      out.permission = PermissionControlFor(cli, p->second.value, p->second.inherited);
    }
  }
  if (out.recommended_label.empty()) out.recommended_label = "Recommended (" + out.auto_model + ")";
  return out;
}

std::string UnavailableReasonOf(std::string_view status) {
  if (status == "unauthenticated") return "unauthenticated";
  if (status == "checking") return "checking";
  return "not-installed";
}

}  // namespace

// Lays out the reply first and the entities second. The assistant's entity stage is marked skipped
// rather than left out, so both layouts have two stages; a null agent gets the layout of a user
// Agent.
Pipeline ProjectPipeline(const Agent* agent, std::string_view source, const EffectiveConfiguration& cfg,
                         const ProviderSource* providers) {
  const bool assistant = agent != nullptr && agent->IsAssistant();
  Pipeline p;
  p.recommended_preload_label = preload::RecommendedPreloadLabel(cfg.recommended_preload);
  p.preload_mode = cfg.preload_mode;
  p.pipeline_mode = cfg.pipeline_mode;
  p.preload_level = cfg.preload_level;
  p.recommended_preload = cfg.recommended_preload;
  p.preload_source = cfg.preload_source;
  p.stages.push_back(ProjectStage(assistant ? "assistant" : "agent", kReplyStageName, kReplyStageDescription, false,
                                  true, source, cfg, providers));
  p.stages.push_back(
      ProjectStage("entity", kEntitiesStageName, kEntitiesStageDescription, assistant, false, source, cfg, providers));
  return p;
}

// Resolves the Agent over the application defaults and projects the result. An unknown id or a
// failed read of the defaults ends the call; an owner without a defaults source goes on with empty
// defaults.
base::Result<Pipeline> Owner::GetPipeline(const GetPipelineRequest& request) const {
  if (!registry_) return base::Error::New("agents: registry not configured");
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  Agent agent = TRY(registry_->Get(request.agent_id));
  settings::AgentDefaults defaults;
  if (defaults_ != nullptr) defaults = TRY(defaults_->ReadAgentDefaults());
  EffectiveConfiguration cfg = ResolveConfiguration(&agent, providers_, defaults);
  return ProjectPipeline(&agent, kSourceAgent, cfg, providers_);
}

// Resolves twice without an Agent: once over the saved defaults for the values in force, and once
// over empty defaults for what would be recommended. The page's stages come from two projections
// of the first result.
base::Result<DefaultConfiguration> Owner::GetAgentDefaultsConfiguration() const {
  settings::AgentDefaults defaults;
  if (defaults_ != nullptr) defaults = TRY(defaults_->ReadAgentDefaults());
  EffectiveConfiguration effective = ResolveConfiguration(nullptr, providers_, defaults);
  EffectiveConfiguration recommendation = ResolveConfiguration(nullptr, providers_, settings::AgentDefaults{});
  for (auto& [role, stage] : effective.stages) {
    if (auto it = recommendation.stages.find(role); it != recommendation.stages.end()) {
      stage.recommended = it->second.resolution;
    }
    if (providers_ != nullptr) {
      // No effort is passed, so the recommended effort follows the model in force and not the
      // recommended model. On an error the earlier value stays.
      TargetResult r = providers_->ResolveTarget(role, stage.resolution.target.selection.Key(), "");
      if (!r.error) stage.recommended_effort = r.resolution.target.effort;
    }
  }
  Pipeline plain = ProjectPipeline(nullptr, kSourceSettings, effective, providers_);
  Agent assistant;
  assistant.id = std::string(kAssistantID);
  assistant.type = std::string(kTypeAssistant);
  Pipeline halvor = ProjectPipeline(&assistant, kSourceSettings, effective, providers_);

  DefaultConfiguration out;
  out.preload_level = effective.preload_level;
  out.recommended_preload = std::string(preload::kDefaultLevel);
  out.recommended_preload_label = preload::RecommendedPreloadLabel(preload::kDefaultLevel);
  for (const PipelineStage& s : plain.stages) {
    if (s.kind == "llm") out.stages.push_back(s);
  }
  for (const PipelineStage& s : halvor.stages) {
    // Only the reply is taken from the assistant's layout; its other stage is skipped and would
    // double the "entity" row of the plain one.
    if (s.role != "assistant") continue;
    out.stages.push_back(s);
    out.stages.back().name = std::string(kAssistantReplyStageName);
  }
  // The projection marked as automatic whatever did not come from the settings; here only a
  // recommended value counts, so a stage with another source is not automatic.
  for (PipelineStage& s : out.stages) s.is_auto = s.model_source == kSourceRecommended;
  for (const catalog::PermissionCatalog& c : catalog::PermissionCatalogs()) {
    std::string value;
    if (auto it = effective.permissions.find(c.invoker);
        it != effective.permissions.end() && it->second.source == kSourceSettings) {
      // With no Agent in play, a mode from the settings sits in the inherited slot. On this page
      // it is the page's own value, and the catalog's recommendation becomes what is inherited. A
      // saved "full-access" for codex thus shows as its value, while claude without a saved mode
      // shows an empty value over "auto".
      value = it->second.inherited;
    }
    if (std::optional<PermissionControl> control = PermissionControlFor(c.invoker, value, c.recommended)) {
      out.permissions.push_back(std::move(*control));
    }
  }
  return out;
}

base::Result<AgentReadinessWire> Owner::GetAgentReadiness(const AgentReadinessRequest& request) const {
  if (runtime_ == nullptr) return kErrRuntimeNotConfigured;
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  if (!registry_) return base::Error::New("agents: registry not configured");
  return runtime_->Readiness(request.agent_id);
}

base::Result<std::vector<AvailableModel>> Owner::GetAvailableModels() const {
  if (providers_ == nullptr) return base::Error::New("agents: providers not configured");
  std::vector<AvailableModel> out;
  for (const catalog::Model& m : providers_->Models()) {
    AvailableModel a;
    a.id = m.Selection().Key();
    TargetResult r = providers_->ResolveTarget("agent", a.id, "");
    a.available = !r.error && !r.resolution.unavailable;
    // A model that fails with an error rather than an unavailable target is listed with available
    // false and no reason.
    if (r.resolution.unavailable) a.unavailable_reason = UnavailableReasonOf(r.resolution.unavailable->status);
    if (m.reasoning) {
      a.reasoning_levels = m.reasoning->main_levels;
      a.recommended_reasoning_effort = m.reasoning->recommended_effort;
    }
    if (m.fast_mode) {
      a.fast_mode_supported = true;
      a.fast_speed_multiplier = m.fast_mode->speed_multiplier;
      a.fast_usage_multiplier = m.fast_mode->usage_multiplier;
    }
    a.invoker = m.invoker;
    a.invoker_label = catalog::InvokerLabel(m.invoker);
    a.provider = m.provider;
    a.group_label = a.invoker_label + " / " + m.provider;
    a.model_id = m.id;
    a.label = m.label;
    a.description = m.description;
    a.vendor = m.vendor;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace domain::agents
