#pragma once
// The model and reasoning-effort pickers of one role: the current value and its label, the
// recommended and inherited values, every offered model grouped by CLI and provider with the
// reason it cannot run now, the effort options of the current model, fast mode, a notice, and
// for the built-in assistant a fixed effort. Lists are always written, [] when empty.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/providers/public/targets.h"

namespace domain::providers {

struct SelectionChoice {
  std::string value;  // a selection key or an effort name
  std::string label;
  std::string description;
  std::string unavailable_reason;  // empty when it can be used now
  friend bool operator==(const SelectionChoice&, const SelectionChoice&) = default;
};
TW_JSON_FIELDS(SelectionChoice, base::json::Field("value", &SelectionChoice::value),
               base::json::Field("label", &SelectionChoice::label),
               base::json::Field("description", &SelectionChoice::description),
               base::json::Field("unavailableReason", &SelectionChoice::unavailable_reason))

struct ModelProviderGroup {
  std::string id;
  std::vector<SelectionChoice> models;
  friend bool operator==(const ModelProviderGroup&, const ModelProviderGroup&) = default;
};
TW_JSON_FIELDS(ModelProviderGroup, base::json::Field("id", &ModelProviderGroup::id),
               base::json::Field("models", &ModelProviderGroup::models))

struct ModelInvokerGroup {
  std::string id;  // the CLI name
  std::string label;
  std::vector<ModelProviderGroup> providers;
  std::string recommended_value;  // the CLI's own default for the role, when offered
  friend bool operator==(const ModelInvokerGroup&, const ModelInvokerGroup&) = default;
};
TW_JSON_FIELDS(ModelInvokerGroup, base::json::Field("id", &ModelInvokerGroup::id),
               base::json::Field("label", &ModelInvokerGroup::label),
               base::json::Field("providers", &ModelInvokerGroup::providers),
               base::json::OmitEmpty("recommendedValue", &ModelInvokerGroup::recommended_value))

struct ModelControl {
  std::string recommended_value;
  std::string default_value;
  std::string default_label;
  std::string notice;
  std::string value;  // empty when inherited
  std::string label;
  std::string invoker;
  std::string recommended_label;
  std::vector<ModelInvokerGroup> groups;
  friend bool operator==(const ModelControl&, const ModelControl&) = default;
};
TW_JSON_FIELDS(ModelControl, base::json::Field("recommendedValue", &ModelControl::recommended_value),
               base::json::OmitEmpty("defaultValue", &ModelControl::default_value),
               base::json::OmitEmpty("defaultLabel", &ModelControl::default_label),
               base::json::Field("notice", &ModelControl::notice), base::json::Field("value", &ModelControl::value),
               base::json::Field("label", &ModelControl::label), base::json::Field("invoker", &ModelControl::invoker),
               base::json::Field("recommendedLabel", &ModelControl::recommended_label),
               base::json::Field("groups", &ModelControl::groups))

struct ReasoningControl {
  std::string recommended_value;
  std::string default_value;
  std::string default_label;
  std::string value;  // empty when inherited
  std::string label;
  std::string recommended_label;
  std::vector<SelectionChoice> options;
  bool fixed = false;
  std::string fixed_reason;
  std::string warning;
  friend bool operator==(const ReasoningControl&, const ReasoningControl&) = default;
};
TW_JSON_FIELDS(ReasoningControl, base::json::Field("recommendedValue", &ReasoningControl::recommended_value),
               base::json::OmitEmpty("defaultValue", &ReasoningControl::default_value),
               base::json::OmitEmpty("defaultLabel", &ReasoningControl::default_label),
               base::json::Field("value", &ReasoningControl::value),
               base::json::Field("label", &ReasoningControl::label),
               base::json::Field("recommendedLabel", &ReasoningControl::recommended_label),
               base::json::Field("options", &ReasoningControl::options),
               base::json::Field("fixed", &ReasoningControl::fixed),
               base::json::OmitEmpty("fixedReason", &ReasoningControl::fixed_reason),
               base::json::Field("warning", &ReasoningControl::warning))

struct SelectionControls {
  ModelControl model;
  ReasoningControl reasoning;
  bool fast_mode_supported = false;
  double fast_speed_multiplier = 0;
  double fast_usage_multiplier = 0;
  friend bool operator==(const SelectionControls&, const SelectionControls&) = default;
};
TW_JSON_FIELDS(SelectionControls, base::json::Field("model", &SelectionControls::model),
               base::json::Field("reasoning", &SelectionControls::reasoning),
               base::json::Field("fastModeSupported", &SelectionControls::fast_mode_supported),
               base::json::Field("fastSpeedMultiplier", &SelectionControls::fast_speed_multiplier),
               base::json::Field("fastUsageMultiplier", &SelectionControls::fast_usage_multiplier))

// What the pickers are made from; the Providers Owner is one.
class SelectionSource {
 public:
  virtual ~SelectionSource() = default;
  virtual std::vector<catalog::Model> Models() const = 0;
  virtual base::Result<TargetResolution> ResolveTarget(const std::string& role, const std::string& key,
                                                       const std::string& effort) = 0;
  // The groups every enabled CLI is listed in, or nullopt when the source does not know which
  // CLIs are enabled (then none is left out).
  virtual std::optional<std::vector<ModelInvokerGroup>> InvokerGroups() const { return std::nullopt; }
};

struct SelectionInput {
  std::string role;           // "agent", "assistant", "entity"
  std::string current_value;  // the stage's resolved selection key, or the configured model
  std::string default_value;  // the stage's recommended selection key
  std::string configured_effort;
  std::string resolved_effort;
  std::string default_effort;
  bool has_default = false;      // the settings edited inherit from the application defaults
  bool model_inherited = false;  // the model does not come from the settings edited
  bool effort_inherited = false;
};

SelectionControls ProjectSelectionControls(SelectionSource& source, const SelectionInput& in);

}  // namespace domain::providers
