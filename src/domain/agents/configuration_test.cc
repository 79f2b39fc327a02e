// The effective configuration over a recording fake of the providers' resolution.

#include "domain/agents/public/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/format.h"

namespace domain::agents {
namespace {

// Resolves every model key to its parsed selection and the asked effort ("medium" when none
// is asked); the key "bad/model/x" fails.
class FakeTargets final : public ConfigurationTargets {
 public:
  // Records each request as role, model and effort joined by bars, so a test can check both the
  // arguments and the order of the calls. The resolution is filled even when the error is set,
  // which lets a test see that a failed one is kept.
  TargetResult ResolveTarget(std::string_view role, std::string_view model, std::string_view effort) const override {
    calls.push_back(fmt::format("{}|{}|{}", role, model, effort));
    TargetResult r;
    r.resolution.target.selection = providers::catalog::Parse(model);
    r.resolution.target.effort = effort.empty() ? "medium" : std::string(effort);
    if (model == "bad/model/x") r.error = base::Error::New("catalog: unknown model");
    return r;
  }
  // Mutable because the interface's method is const but has to record its calls.
  mutable std::vector<std::string> calls;
};

// Uneven on purpose. The entity stage has an effort but no model, so the two sources of one stage
// can differ, and the codex mode is one its catalog does not know.
settings::AgentDefaults Defaults() {
  settings::AgentDefaults d;
  d.preload_level = "light";
  d.pipeline.agent = {"claude/anthropic/claude-opus-4-5", "low"};
  d.pipeline.assistant = {"codex/openai/gpt-5.2", "high"};
  d.pipeline.entity = {"", "minimal"};
  d.permission_modes = {{"claude", "acceptEdits"}, {"codex", "no-such-mode"}};
  return d;
}

// With no Agent, no targets and empty Settings, everything falls back to the recommendation. An
// empty configured model or effort means that nobody chose one. The assistant differs only in its
// effort source, which is fixed.
TEST(ResolveConfigurationTest, DefaultsAlone) {
  EffectiveConfiguration cfg = ResolveConfiguration(nullptr, nullptr, {});
  EXPECT_EQ(cfg.preload_mode, "default");
  EXPECT_EQ(cfg.pipeline_mode, "default");
  EXPECT_EQ(cfg.preload_level, "balanced");
  EXPECT_EQ(cfg.recommended_preload, "balanced");
  EXPECT_EQ(cfg.preload_source, "recommended");
  ASSERT_EQ(cfg.stages.size(), 3u);
  for (const auto& [role, stage] : cfg.stages) {
    EXPECT_EQ(stage.role, role);
    EXPECT_EQ(stage.configured_model, "");
    EXPECT_EQ(stage.configured_effort, "");
    EXPECT_EQ(stage.model_source, "recommended");
    EXPECT_EQ(stage.reasoning_source, role == "assistant" ? "fixed" : "recommended") << role;
  }
  ASSERT_EQ(cfg.permissions.size(), 2u);
  EXPECT_EQ(cfg.permissions["claude"].effective, "auto");
  EXPECT_EQ(cfg.permissions["claude"].source, "recommended");
  EXPECT_EQ(cfg.permissions["codex"].effective, "auto-review");
  EXPECT_EQ(cfg.permissions["codex"].source, "recommended");
}

// The sets of knobs build on each other, so a change to an earlier one carries over into those
// copied from it.
TEST(ResolveConfigurationTest, KnobsApplyOnlyInCustomMode) {
  struct Case {
    const char* name;
    AgentKnobs knobs;
    std::map<std::string, std::pair<std::string, std::string>> efforts;  // role -> effort, source
    std::string agent_model;
    std::string agent_model_source;
  };
  // The mode is left unset here, so the model and the "xhigh" effort must both be ignored and
  // agent keeps "low" from Settings.
  AgentKnobs default_mode;
  default_mode.models = {{"agent", "codex/openai/gpt-5.2"}};
  default_mode.reasoning_effort = "xhigh";
  // Custom mode with an Agent-wide effort and no models: agent takes "high", while entity keeps
  // "minimal" because that effort does not reach it.
  AgentKnobs wide = default_mode;
  wide.pipeline_mode = "custom";
  wide.models.clear();
  wide.reasoning_effort = "high";
  AgentKnobs empty_entry = wide;
  // The empty entry for agent blocks the Agent-wide "high" without setting anything itself, so
  // "low" from Settings applies. The entity entry is not empty and wins with "max".
  empty_entry.reasoning_efforts = {{"agent", ""}, {"entity", "max"}};
  AgentKnobs model = wide;
  // An empty model counts as not chosen, so entity keeps the recommended source while agent gets
  // its own model.
  model.models = {{"agent", "codex/openai/gpt-5.2"}, {"entity", ""}};
  const Case cases[] = {
      {"default mode",
       default_mode,
       {{"agent", {"low", "settings"}}, {"assistant", {"", "fixed"}}, {"entity", {"minimal", "settings"}}},
       "claude/anthropic/claude-opus-4-5",
       "settings"},
      {"agent-wide effort",
       wide,
       {{"agent", {"high", "agent"}}, {"assistant", {"", "fixed"}}, {"entity", {"minimal", "settings"}}},
       "claude/anthropic/claude-opus-4-5",
       "settings"},
      {"empty role entry",
       empty_entry,
       {{"agent", {"low", "settings"}}, {"assistant", {"", "fixed"}}, {"entity", {"max", "agent"}}},
       "claude/anthropic/claude-opus-4-5",
       "settings"},
      {"own model",
       model,
       {{"agent", {"high", "agent"}}, {"assistant", {"", "fixed"}}, {"entity", {"minimal", "settings"}}},
       "codex/openai/gpt-5.2",
       "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent;
    agent.knobs = c.knobs;
    EffectiveConfiguration cfg = ResolveConfiguration(&agent, nullptr, Defaults());
    for (const auto& [role, want] : c.efforts) {
      EXPECT_EQ(cfg.stages[role].configured_effort, want.first) << role;
      EXPECT_EQ(cfg.stages[role].reasoning_source, want.second) << role;
    }
    EXPECT_EQ(cfg.stages["agent"].configured_model, c.agent_model);
    EXPECT_EQ(cfg.stages["agent"].model_source, c.agent_model_source);
    EXPECT_EQ(cfg.stages["entity"].model_source, "recommended") << "an empty model knob keeps the default";
    // Without targets only the selection of the configured model is filled.
    EXPECT_EQ(cfg.stages["agent"].resolution.target.selection, providers::catalog::Parse(c.agent_model));
    EXPECT_EQ(cfg.stages["agent"].resolution.target.effort, "");
    EXPECT_EQ(cfg.stages["agent"].recommended.target.selection, providers::catalog::Selection{});
  }
}

// Most rows are about odd values. "huge" and "Rich" are not known levels and become "balanced",
// yet the source still names the layer that held them. "Custom" with a capital is not the custom
// mode, so the knob "max" is ignored and "light" stays.
TEST(ResolveConfigurationTest, PreloadLevels) {
  const struct {
    const char* settings;
    const char* mode;
    const char* knob;
    const char* level;
    const char* source;
  } cases[] = {
      {"", "", "", "balanced", "recommended"},         {"light", "", "max", "light", "settings"},
      {"huge", "", "", "balanced", "settings"},        {"light", "custom", "max", "max", "agent"},
      {"light", "custom", "", "light", "settings"},    {"light", "custom", "Rich", "balanced", "agent"},
      {"light", "Custom", "max", "light", "settings"},
  };
  for (const auto& c : cases) {
    Agent agent;
    agent.knobs.preload_mode = c.mode;
    agent.knobs.preload_level = c.knob;
    settings::AgentDefaults d;
    d.preload_level = c.settings;
    EffectiveConfiguration cfg = ResolveConfiguration(&agent, nullptr, d);
    EXPECT_EQ(cfg.preload_level, c.level) << c.settings << "/" << c.mode << "/" << c.knob;
    EXPECT_EQ(cfg.preload_source, c.source) << c.settings << "/" << c.mode << "/" << c.knob;
    // The recommended level follows Settings alone: with "light" there and a custom "max", it is
    // still "light" while the effective level is "max".
    EXPECT_EQ(cfg.recommended_preload, preload::Normalize(c.settings));
  }
}

TEST(ResolveConfigurationTest, PermissionModes) {
  Agent agent;
  // One knob for each outcome: a known mode for codex that takes effect, an unknown one for claude
  // that falls back to Settings, and one for an invoker that must not show up in the result.
  agent.knobs.permission_modes = {{"codex", "full-access"}, {"claude", "nonsense"}, {"pi", "anything"}};
  EffectiveConfiguration cfg = ResolveConfiguration(&agent, nullptr, Defaults());
  ASSERT_EQ(cfg.permissions.size(), 2u) << "Pi has no permission catalog";
  // An empty value shows that no choice of the Agent was accepted; the effective mode is then the
  // inherited one.
  EXPECT_EQ(cfg.permissions["claude"].value, "");
  EXPECT_EQ(cfg.permissions["claude"].inherited, "acceptEdits");
  EXPECT_EQ(cfg.permissions["claude"].effective, "acceptEdits");
  EXPECT_EQ(cfg.permissions["claude"].source, "settings");
  EXPECT_EQ(cfg.permissions["codex"].inherited, "auto-review") << "an unknown settings mode is ignored";
  EXPECT_EQ(cfg.permissions["codex"].value, "full-access");
  EXPECT_EQ(cfg.permissions["codex"].effective, "full-access");
  EXPECT_EQ(cfg.permissions["codex"].source, "agent");
}

TEST(ResolveConfigurationTest, ResolvesThreeTargetsPerRole) {
  FakeTargets targets;
  Agent agent;
  agent.knobs.pipeline_mode = "custom";
  agent.knobs.models = {{"entity", "bad/model/x"}};
  // The assistant's "max" is here to be dropped: its first recorded call below has an empty
  // effort.
  agent.knobs.reasoning_efforts = {{"agent", "xhigh"}, {"assistant", "max"}};
  EffectiveConfiguration cfg = ResolveConfiguration(&agent, &targets, Defaults());
  // Each role asks three times: for the configured pair, for the Settings pair, and for the
  // configured model with the Settings effort. Entity shows the difference best, as its Settings
  // pair has no model and so its middle call has an empty one.
  EXPECT_THAT(targets.calls,
              ::testing::ElementsAre("agent|claude/anthropic/claude-opus-4-5|xhigh",
                                     "agent|claude/anthropic/claude-opus-4-5|low",
                                     "agent|claude/anthropic/claude-opus-4-5|low", "assistant|codex/openai/gpt-5.2|",
                                     "assistant|codex/openai/gpt-5.2|high", "assistant|codex/openai/gpt-5.2|high",
                                     "entity|bad/model/x|minimal", "entity||minimal", "entity|bad/model/x|minimal"));
  EXPECT_EQ(cfg.stages["agent"].error, "");
  EXPECT_EQ(cfg.stages["agent"].resolution.target.effort, "xhigh");
  EXPECT_EQ(cfg.stages["agent"].recommended_effort, "low");
  // The assistant is asked with no effort, so this is the fake's own "medium" and not the "high"
  // from Settings.
  EXPECT_EQ(cfg.stages["assistant"].resolution.target.effort, "medium");
  EXPECT_EQ(cfg.stages["entity"].error, "entity model \"bad/model/x\": catalog: unknown model");
  EXPECT_EQ(cfg.stages["entity"].resolution.target.selection.invoker, "bad") << "the failed resolution is kept";
  // The recommendation comes from the Settings pair, whose model is empty, so the Agent's failing
  // model must not appear in it.
  EXPECT_EQ(cfg.stages["entity"].recommended.target.selection, providers::catalog::Selection{});
}

}  // namespace
}  // namespace domain::agents
