/*
 * Declares plain records that carry pipeline, default and model data to the UI as JSON, and the
 * projection that fills the stage records. GetPipeline and GetAgentDefaultsConfiguration both
 * resolve an EffectiveConfiguration first and then hand it to ProjectPipeline, which returns a
 * Pipeline with the reply stage first. DefaultConfiguration regroups the stages of two such
 * pipelines, while AvailableModel is filled straight from the provider's models. The field lists
 * name the JSON keys by hand, so a new member must be added to its record and to its list.
 */
#pragma once
// The read-only views of an Agent's model work: its pipeline of stages (GetPipeline), the
// application defaults shown the same way (GetAgentDefaultsConfiguration), whether the Agent
// can reply now (GetAgentReadiness) and every model the installed CLIs offer
// (GetAvailableModels). The Owner methods live in pipeline.cc.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "domain/agents/public/configuration.h"
#include "domain/agents/public/knobs.h"
#include "domain/providers/public/selection.h"

namespace domain::agents {

struct GetPipelineRequest {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(GetPipelineRequest, base::json::OmitEmpty("profileId", &GetPipelineRequest::profile_id),
               base::json::Field("agentId", &GetPipelineRequest::agent_id))

struct PipelineStage {
  std::optional<providers::SelectionControls> controls;  // null without a provider source
  // The stage stays in the list when this is set, so the assistant's entity stage is still sent to
  // the UI.
  bool skipped = false;
  std::string name;
  std::string description;
  // ProjectStage leaves this as "llm", and the defaults page copies a user Agent's stages only
  // when it still reads so.
  std::string kind = "llm";
  std::string role;
  // A key of invoker, provider and model id, such as "claude/anthropic/claude-opus-5", or the
  // configured text when nothing resolved.
  std::string model;
  std::string auto_model;
  // Taken from the pickers, or built as "Recommended (" plus auto_model plus ")" when they give
  // none.
  std::string recommended_label;
  bool editable = false;
  // On an Agent's page this is true for a model from any source but the Agent itself; on the
  // defaults page only a recommended one counts.
  bool is_auto = false;
  std::string model_source;
  std::string reasoning_effort;
  std::string auto_reasoning_effort;
  std::string reasoning_source;
  // False for a skipped stage and for the "assistant" role, whose model can still be editable.
  bool reasoning_editable = false;
  // Levels of the current model only; empty when it has no reasoning or is not among the
  // provider's models.
  std::vector<std::string> reasoning_levels;
  // Includes models that are unavailable now; for the "assistant" role only those on its own list.
  std::vector<std::string> allowed_models;
  std::string unavailable_reason;
  std::optional<PermissionControl> permission;  // the reply stage's CLI, when it has modes
  friend bool operator==(const PipelineStage&, const PipelineStage&) = default;
};
// Field keeps its key even for an empty value, so controls is written as null and the lists as [];
// OmitEmpty drops the key.
TW_JSON_FIELDS(PipelineStage, base::json::Field("controls", &PipelineStage::controls),
               base::json::Field("skipped", &PipelineStage::skipped), base::json::Field("name", &PipelineStage::name),
               base::json::Field("description", &PipelineStage::description),
               base::json::Field("kind", &PipelineStage::kind), base::json::OmitEmpty("role", &PipelineStage::role),
               base::json::OmitEmpty("model", &PipelineStage::model),
               base::json::OmitEmpty("autoModel", &PipelineStage::auto_model),
               base::json::OmitEmpty("recommendedLabel", &PipelineStage::recommended_label),
               base::json::Field("editable", &PipelineStage::editable),
               base::json::OmitEmpty("isAuto", &PipelineStage::is_auto),
               base::json::OmitEmpty("modelSource", &PipelineStage::model_source),
               base::json::OmitEmpty("reasoningEffort", &PipelineStage::reasoning_effort),
               base::json::OmitEmpty("autoReasoningEffort", &PipelineStage::auto_reasoning_effort),
               base::json::OmitEmpty("reasoningSource", &PipelineStage::reasoning_source),
               base::json::Field("reasoningEditable", &PipelineStage::reasoning_editable),
               base::json::Field("reasoningLevels", &PipelineStage::reasoning_levels),
               base::json::Field("allowedModels", &PipelineStage::allowed_models),
               base::json::OmitEmpty("unavailableReason", &PipelineStage::unavailable_reason),
               base::json::OmitEmpty("permission", &PipelineStage::permission))

struct Pipeline {
  std::string recommended_preload_label;
  // The reply stage comes first and the entity stage second, skipped or not.
  std::vector<PipelineStage> stages;
  std::string preload_mode;
  std::string pipeline_mode;
  std::string preload_level;
  std::string recommended_preload;
  std::string preload_source;
  friend bool operator==(const Pipeline&, const Pipeline&) = default;
};
TW_JSON_FIELDS(Pipeline, base::json::Field("recommendedPreloadLabel", &Pipeline::recommended_preload_label),
               base::json::Field("stages", &Pipeline::stages),
               base::json::Field("preloadMode", &Pipeline::preload_mode),
               base::json::Field("pipelineMode", &Pipeline::pipeline_mode),
               base::json::Field("preloadLevel", &Pipeline::preload_level),
               base::json::Field("recommendedPreload", &Pipeline::recommended_preload),
               base::json::Field("preloadSource", &Pipeline::preload_source))

struct DefaultConfiguration {
  std::string recommended_preload_label;
  std::string preload_level;
  std::string recommended_preload;
  // Three rows: a user Agent's reply, its entity stage, then the assistant's reply under its own
  // name.
  std::vector<PipelineStage> stages;
  // One entry for each CLI in the permission catalog that has a control; the value is what the
  // settings hold, empty when they hold none.
  std::vector<PermissionControl> permissions;
  friend bool operator==(const DefaultConfiguration&, const DefaultConfiguration&) = default;
};
TW_JSON_FIELDS(DefaultConfiguration,
               base::json::Field("recommendedPreloadLabel", &DefaultConfiguration::recommended_preload_label),
               base::json::Field("preloadLevel", &DefaultConfiguration::preload_level),
               base::json::Field("recommendedPreload", &DefaultConfiguration::recommended_preload),
               base::json::Field("stages", &DefaultConfiguration::stages),
               base::json::Field("permissions", &DefaultConfiguration::permissions))

struct AgentReadinessRequest {
  std::string profile_id;
  std::string agent_id;
};
TW_JSON_FIELDS(AgentReadinessRequest, base::json::OmitEmpty("profileId", &AgentReadinessRequest::profile_id),
               base::json::Field("agentId", &AgentReadinessRequest::agent_id))

// The runtime's readiness as the UI reads it (the same fields and keys).
using AgentReadinessWire = ReadinessResult;

struct AvailableModel {
  std::string invoker;
  std::string invoker_label;
  std::string provider;
  std::string model_id;
  std::string group_label;
  // The whole key, such as "pi/local/small", where model_id is only "small"; this is the form that
  // ResolveTarget and allowed_models use.
  std::string id;
  std::string label;
  std::string description;
  std::string vendor;
  // False also when resolving failed with an error, in which case unavailable_reason can be empty.
  bool available = false;
  std::string unavailable_reason;  // "unauthenticated", "checking", "not-installed"
  std::vector<std::string> reasoning_levels;
  std::string recommended_reasoning_effort;
  bool fast_mode_supported = false;
  // Both multipliers stay 0 without fast mode, so read them only when fast_mode_supported is set.
  double fast_speed_multiplier = 0;
  double fast_usage_multiplier = 0;
  friend bool operator==(const AvailableModel&, const AvailableModel&) = default;
};
TW_JSON_FIELDS(AvailableModel, base::json::Field("invoker", &AvailableModel::invoker),
               base::json::Field("invokerLabel", &AvailableModel::invoker_label),
               base::json::Field("provider", &AvailableModel::provider),
               base::json::Field("modelId", &AvailableModel::model_id),
               base::json::Field("groupLabel", &AvailableModel::group_label),
               base::json::Field("id", &AvailableModel::id), base::json::Field("label", &AvailableModel::label),
               base::json::Field("description", &AvailableModel::description),
               base::json::Field("vendor", &AvailableModel::vendor),
               base::json::Field("available", &AvailableModel::available),
               base::json::OmitEmpty("unavailableReason", &AvailableModel::unavailable_reason),
               base::json::Field("reasoningLevels", &AvailableModel::reasoning_levels),
               base::json::Field("recommendedReasoningEffort", &AvailableModel::recommended_reasoning_effort),
               base::json::Field("fastModeSupported", &AvailableModel::fast_mode_supported),
               base::json::Field("fastSpeedMultiplier", &AvailableModel::fast_speed_multiplier),
               base::json::Field("fastUsageMultiplier", &AvailableModel::fast_usage_multiplier))

// The stage texts of every pipeline.
inline constexpr std::string_view kReplyStageName = "Agent reply";
inline constexpr std::string_view kReplyStageDescription =
    "The agent reads everything it just gathered and writes the reply you see.";
inline constexpr std::string_view kEntitiesStageName = "Extract entities";
inline constexpr std::string_view kEntitiesStageDescription =
    "Pulls out the people, places, and projects mentioned in each Signal written by the Agent so they're easy to "
    "find later.";
// Replaces "Agent reply" on the defaults page, where both replies are listed and would otherwise
// share a name.
inline constexpr std::string_view kAssistantReplyStageName = "Assistant reply";

// The UI records of a configuration, for an Agent's page (source "agent") or the defaults
// page ("settings"); `agent` may be null. Pure apart from the provider source's calls.
Pipeline ProjectPipeline(const Agent* agent, std::string_view source, const EffectiveConfiguration& cfg,
                         const ProviderSource* providers);

}  // namespace domain::agents
