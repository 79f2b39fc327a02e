#include "domain/providers/public/selection.h"

#include <set>

namespace domain::providers {

namespace {

constexpr std::string_view kNoticeAgent =
    "Changing the AI tool or model starts a new session; memory and recent conversation are preserved.";
constexpr std::string_view kNoticeAssistant =
    "Halvor uses a limited set of supported models from your enabled AI tools. Other agents offer more models. "
    "Experimental tools are not supported here. ";

std::string SelectionLabel(const std::vector<catalog::Model>& models, const std::string& key) {
  if (key.empty()) return "Unavailable";
  for (const catalog::Model& m : models) {
    if (m.Selection().Key() != key) continue;
    std::string cli = catalog::InvokerLabel(m.invoker);
    if (m.invoker == "codex" || m.invoker == "claude") {
      std::string label = m.label;
      if (label.rfind(cli + " ", 0) == 0) label = label.substr(cli.size() + 1);
      return cli + " " + label;
    }
    return cli + " / " + m.provider + " / " + m.label;
  }
  return key;
}

std::string Recommended(const std::string& label) { return "Recommended (" + label + ")"; }

void AddChoice(std::vector<ModelInvokerGroup>& groups, const std::string& cli, const std::string& provider,
               SelectionChoice choice) {
  ModelInvokerGroup* group = nullptr;
  for (ModelInvokerGroup& g : groups) {
    if (g.id == cli) group = &g;
  }
  if (group == nullptr) group = &groups.emplace_back(ModelInvokerGroup{cli, catalog::InvokerLabel(cli), {}, ""});
  ModelProviderGroup* pg = nullptr;
  for (ModelProviderGroup& p : group->providers) {
    if (p.id == provider) pg = &p;
  }
  if (pg == nullptr) pg = &group->providers.emplace_back(ModelProviderGroup{provider, {}});
  pg->models.push_back(std::move(choice));
}

}  // namespace

SelectionControls ProjectSelectionControls(SelectionSource& source, const SelectionInput& in) {
  const bool assistant = in.role == "assistant";
  catalog::Selection parsed = catalog::Parse(in.current_value);
  std::vector<catalog::Model> models = source.Models();

  SelectionControls out;
  ModelControl& model = out.model;
  ReasoningControl& reasoning = out.reasoning;
  model.value = in.current_value;
  model.label = in.current_value;
  model.invoker = parsed.invoker;
  reasoning.value = in.configured_effort;
  reasoning.fixed = assistant;

  std::optional<std::set<std::string>> enabled;
  if (std::optional<std::vector<ModelInvokerGroup>> groups = source.InvokerGroups()) {
    enabled.emplace();
    for (const ModelInvokerGroup& g : *groups) enabled->insert(g.id);
    if (!assistant) model.groups = std::move(*groups);
  }
  if (in.role == "agent" || assistant) {
    model.notice = std::string(assistant ? kNoticeAssistant : "") + std::string(kNoticeAgent);
  }

  bool met = false;
  for (const catalog::Model& m : models) {
    catalog::Selection s = m.Selection();
    std::string key = s.Key();
    if (key == in.current_value) {
      met = true;
      model.label = SelectionLabel(models, key);
      if (m.reasoning) {
        for (const std::string& level : m.reasoning->main_levels) {
          reasoning.options.push_back(SelectionChoice{level, catalog::EffortLabel(level), "", ""});
        }
      }
      if (m.fast_mode) {
        out.fast_mode_supported = true;
        out.fast_speed_multiplier = m.fast_mode->speed_multiplier;
        out.fast_usage_multiplier = m.fast_mode->usage_multiplier;
      }
    }
    if (enabled && !enabled->count(m.invoker)) continue;
    if (assistant && !catalog::AssistantAllowed(s)) continue;
    SelectionChoice choice{key, m.label, m.description, ""};
    base::Result<TargetResolution> r = source.ResolveTarget(in.role, key, "");
    if (!r.ok()) {
      choice.unavailable_reason = r.error().Message();
    } else if (r->unavailable) {
      choice.unavailable_reason = r->unavailable->reason;
    }
    AddChoice(model.groups, m.invoker, m.provider, std::move(choice));
  }

  if ((!met || (assistant && !catalog::AssistantAllowed(parsed))) && parsed.Valid() &&
      (!enabled || enabled->count(parsed.invoker))) {
    AddChoice(model.groups, parsed.invoker, parsed.provider,
              SelectionChoice{in.current_value, parsed.model.empty() ? in.current_value : parsed.model, "",
                              "Saved selection is unavailable"});
  }

  for (ModelInvokerGroup& g : model.groups) {
    std::string id = catalog::DefaultModel(g.id, assistant ? "agent" : in.role);
    if (id.empty()) continue;
    std::string key = catalog::Recorded(g.id, "", id).Key();
    for (const ModelProviderGroup& p : g.providers) {
      for (const SelectionChoice& c : p.models) {
        if (c.value == key) g.recommended_value = key;
      }
    }
  }

  base::Result<TargetResolution> recommended = source.ResolveTarget(in.role, "", "");
  if (recommended.ok()) model.recommended_value = recommended->target.selection.Key();
  model.recommended_label = Recommended(SelectionLabel(models, model.recommended_value));
  if (in.has_default) {
    model.default_value = in.default_value;
    model.default_label = SelectionLabel(models, in.default_value);
  }
  if (in.model_inherited) model.value.clear();

  base::Result<TargetResolution> current = source.ResolveTarget(in.role, in.current_value, "");
  if (current.ok()) reasoning.recommended_value = current->target.effort;
  reasoning.recommended_label = Recommended(catalog::EffortLabel(reasoning.recommended_value));
  if (in.has_default) {
    reasoning.default_value = in.default_effort;
    reasoning.default_label = catalog::EffortLabel(in.default_effort);
  }
  reasoning.label = catalog::EffortLabel(in.configured_effort);
  if (in.effort_inherited) {
    reasoning.value.clear();
    reasoning.label = catalog::EffortLabel(in.resolved_effort);
  } else if (in.configured_effort != in.resolved_effort) {
    reasoning.label += " (uses " + catalog::EffortLabel(in.resolved_effort) + ")";
  }
  if (reasoning.fixed) {
    reasoning.value = in.resolved_effort;
    reasoning.label = catalog::EffortLabel(in.resolved_effort);
    reasoning.fixed_reason =
        "Halvor always uses " + reasoning.label +
        " reasoning. Tarnwick sets it so Halvor can reliably manage your agents, skills, and setup.";
    reasoning.options.clear();
  }
  if (in.resolved_effort == "ultra") {
    reasoning.warning = "Ultra uses subagents to accelerate complex work and can increase usage quickly.";
  }
  return out;
}

}  // namespace domain::providers
