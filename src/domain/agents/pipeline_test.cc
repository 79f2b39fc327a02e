// The pipeline and defaults views, readiness and the model list over a fake provider source:
// the stage layout of a user Agent and of the assistant, where values come from on each page,
// permission controls, unavailable models and the errors that end a call.

#include "domain/agents/pipeline.h"

#include "domain/agents/assistant.h"
#include "domain/agents/test_owner.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace catalog = providers::catalog;

// The label, description and vendor are derived from id and provider. Reasoning and fast mode are
// set only on request, so the tests cover models with and without them; "medium" is the
// recommended effort.
catalog::Model ModelOf(std::string invoker, std::string provider, std::string id, bool reasoning, bool fast) {
  catalog::Model m;
  m.invoker = std::move(invoker);
  m.provider = std::move(provider);
  m.id = std::move(id);
  m.label = m.id + " label";
  m.description = m.id + " text";
  m.vendor = m.provider;
  if (reasoning) m.reasoning = catalog::Reasoning{"medium", {"low", "medium", "high"}, "low"};
  if (fast) m.fast_mode = catalog::FastModePolicy{"priority", 2.5, 2};
  return m;
}

// Three models: a Claude one on the assistant's list, a Codex one and a Pi one. The Codex CLI is
// signed out; a key "bad/x/y" fails to resolve. An empty key resolves to the CLI's default.
class FakeProviders final : public ProviderSource {
 public:
  // The resolution is filled in even when error is set, so a caller has to look at error before it
  // uses the target.
  TargetResult ResolveTarget(std::string_view role, std::string_view model, std::string_view effort) const override {
    TargetResult r;
    std::string key(model);
    if (key.empty()) key = role == "entity" ? "pi/local/small" : "claude/anthropic/claude-opus-5";
    r.resolution.target.selection = catalog::Parse(key);
    // An empty effort becomes "medium", which stands for the model's default.
    r.resolution.target.effort = effort.empty() ? "medium" : std::string(effort);
    if (key == "bad/x/y") r.error = base::Error::New("catalog: unknown model");
    if (r.resolution.target.selection.invoker == "codex") {
      r.resolution.unavailable = TargetUnavailable{key, "openai", "codex", "unauthenticated", "Sign in to Codex."};
    }
    return r;
  }
  bool AvailabilityKnown() const override { return true; }
  std::vector<catalog::Model> Models() const override {
    // Tests compare lists and index results in this order.
    return {ModelOf("claude", "anthropic", "claude-opus-5", true, true),
            ModelOf("codex", "openai", "gpt-6-sol", true, false), ModelOf("pi", "local", "small", false, false)};
  }
};

class FixedDefaults final : public DefaultsSource {
 public:
  base::Result<settings::AgentDefaults> ReadAgentDefaults() const override {
    if (fail) return base::Error::New("settings: broken");
    return defaults;
  }
  // Changed by the tests after the owner is built; the owner keeps a pointer to this object and
  // reads it on each call, so the change is seen.
  settings::AgentDefaults defaults;
  // When set, reads fail, which lets one test follow the error out of both views.
  bool fail = false;
};

// Runs a real Owner over the fakes. Its registry, scope and runtime come from OwnerFixture, and an
// Agent with the id "main" exists before each test.
class PipelineTest : public testing::OwnerFixture {
 protected:
  PipelineTest() {
    owner_ = Owner::NewProfileOwner(scope_, &defaults_, &runtime_, registry_, &providers_, nullptr).value();
    Make("main");
  }
  Pipeline Get(std::string id = "main") { return owner_->GetPipeline({.agent_id = std::move(id)}).value(); }
  // Returns void because ASSERT_THAT needs it; a failure leaves this helper but not the test that
  // called it.
  void SetKnobs(AgentKnobsWire k) { ASSERT_THAT(owner_->SetAgentKnobs({.agent_id = "main", .knobs = k}), IsOk()); }

  FixedDefaults defaults_;
  FakeProviders providers_;
};

// The Agent has no knobs of its own, so its model, effort and permission mode come from the saved
// defaults.
TEST_F(PipelineTest, UserAgentInheritsFromTheSettings) {
  defaults_.defaults.pipeline.agent = {"claude/anthropic/claude-opus-5", "high"};
  defaults_.defaults.permission_modes = {{"claude", "acceptEdits"}};
  Pipeline p = Get();
  EXPECT_EQ(p.recommended_preload_label, "Recommended (Balanced)");
  EXPECT_EQ(p.preload_source, "recommended");
  ASSERT_EQ(p.stages.size(), 2u);
  const PipelineStage& reply = p.stages[0];
  EXPECT_EQ(reply.name, "Agent reply");
  EXPECT_EQ(reply.role, "agent");
  EXPECT_EQ(reply.model, "claude/anthropic/claude-opus-5");
  EXPECT_TRUE(reply.is_auto);  // from the settings, not the Agent's own
  EXPECT_EQ(reply.model_source, "settings");
  EXPECT_EQ(reply.reasoning_effort, "high");
  EXPECT_TRUE(reply.reasoning_editable);
  EXPECT_THAT(reply.reasoning_levels, ElementsAre("low", "medium", "high"));
  // The signed-out Codex model is still offered: this list does not depend on availability.
  EXPECT_THAT(reply.allowed_models,
              ElementsAre("claude/anthropic/claude-opus-5", "codex/openai/gpt-6-sol", "pi/local/small"));
  ASSERT_TRUE(reply.permission);
  EXPECT_EQ(reply.permission->invoker, "claude");
  // The Agent's own value is empty and the inherited mode takes effect.
  EXPECT_EQ(reply.permission->value, "");
  EXPECT_EQ(reply.permission->effective_value, "acceptEdits");
  EXPECT_EQ(reply.recommended_label, "Recommended (claude/anthropic/claude-opus-5)");
  EXPECT_FALSE(reply.controls);  // the fake makes no pickers
  const PipelineStage& entities = p.stages[1];
  EXPECT_EQ(entities.name, "Extract entities");
  EXPECT_FALSE(entities.skipped);
  EXPECT_FALSE(entities.permission);
}

// Two ways for a stage to fail: the reply names a model whose CLI is signed out, the entity stage
// one that does not resolve.
TEST_F(PipelineTest, CustomKnobsUnavailableAndRejectedModels) {
  SetKnobs({.pipeline_mode = "custom",
            .models = {{"agent", "codex/openai/gpt-6-sol"}, {"entity", "bad/x/y"}},
            .permission_modes = {{"codex", "read-only"}}});
  Pipeline p = Get();
  const PipelineStage& reply = p.stages[0];
  EXPECT_FALSE(reply.is_auto);
  EXPECT_EQ(reply.model_source, "agent");
  EXPECT_EQ(reply.unavailable_reason, "Sign in to Codex.");
  ASSERT_TRUE(reply.permission);
  EXPECT_EQ(reply.permission->value, "read-only");
  // The text before "catalog:" is not in the fake's error, so it is added while the configuration
  // is resolved.
  EXPECT_EQ(p.stages[1].unavailable_reason, "entity model \"bad/x/y\": catalog: unknown model");

  // A Pi reply has no permission control.
  SetKnobs({.pipeline_mode = "custom", .models = {{"agent", "pi/local/small"}}});
  EXPECT_FALSE(Get().stages[0].permission);
}

// Resolves a hand-made assistant directly, without the registry or an owner.
TEST_F(PipelineTest, TheAssistantSkipsEntitiesAndListsOnlyItsModels) {
  Agent halvor;
  halvor.id = "assistant";
  halvor.type = "assistant";
  EffectiveConfiguration cfg = ResolveConfiguration(&halvor, &providers_, {});
  Pipeline p = ProjectPipeline(&halvor, "agent", cfg, &providers_);
  ASSERT_EQ(p.stages.size(), 2u);
  EXPECT_EQ(p.stages[0].role, "assistant");
  EXPECT_FALSE(p.stages[0].reasoning_editable);
  EXPECT_EQ(p.stages[0].reasoning_source, "fixed");
  // The Pi model is missing because AssistantAllowed rejects it; availability again plays no part,
  // as Codex stays.
  EXPECT_THAT(p.stages[0].allowed_models, ElementsAre("claude/anthropic/claude-opus-5", "codex/openai/gpt-6-sol"));
  EXPECT_TRUE(p.stages[1].skipped);
  EXPECT_FALSE(p.stages[1].editable);
  EXPECT_FALSE(p.stages[1].reasoning_editable);

  // Without a provider source: no pickers, empty lists, the bare label.
  Pipeline bare = ProjectPipeline(&halvor, "agent", ResolveConfiguration(&halvor, nullptr, {}), nullptr);
  EXPECT_FALSE(bare.stages[0].controls);
  EXPECT_THAT(bare.stages[0].allowed_models, IsEmpty());
  // With no provider there is no recommended key, so nothing stands between the brackets.
  EXPECT_EQ(bare.stages[0].recommended_label, "Recommended ()");
  // The UI gets null and an empty list, not missing keys.
  std::string json = base::json::Marshal(bare.stages[0]).value();
  EXPECT_NE(json.find(R"("controls":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("allowedModels":[])"), std::string::npos) << json;
}

// Saves a reply model and a Codex permission mode, so the view has saved values beside recommended
// ones.
TEST_F(PipelineTest, DefaultsView) {
  defaults_.defaults.pipeline.agent = {"claude/anthropic/claude-opus-5", ""};
  defaults_.defaults.permission_modes = {{"codex", "full-access"}};
  DefaultConfiguration d = owner_->GetAgentDefaultsConfiguration().value();
  EXPECT_EQ(d.recommended_preload, "balanced");
  EXPECT_EQ(d.recommended_preload_label, "Recommended (Balanced)");
  // Two stages from the user Agent's layout plus the assistant's reply; the assistant's skipped
  // entity stage is not repeated.
  ASSERT_EQ(d.stages.size(), 3u);
  EXPECT_EQ(d.stages[0].name, "Agent reply");
  EXPECT_EQ(d.stages[1].name, "Extract entities");
  EXPECT_EQ(d.stages[2].name, "Assistant reply");
  EXPECT_FALSE(d.stages[0].is_auto);  // set on this page
  EXPECT_TRUE(d.stages[1].is_auto);
  EXPECT_EQ(d.stages[2].role, "assistant");
  ASSERT_EQ(d.permissions.size(), 2u);
  EXPECT_EQ(d.permissions[0].invoker, "claude");
  EXPECT_EQ(d.permissions[0].value, "");
  // Nothing is saved for Claude, so the catalog's recommendation is what it inherits.
  EXPECT_EQ(d.permissions[0].inherited_value, "auto");
  EXPECT_EQ(d.permissions[1].invoker, "codex");
  EXPECT_EQ(d.permissions[1].value, "full-access");
  EXPECT_EQ(d.permissions[1].effective_value, "full-access");

  // A broken defaults store must end both calls; falling back to empty defaults would hide it.
  defaults_.fail = true;
  EXPECT_THAT(owner_->GetAgentDefaultsConfiguration(), ErrorHasSubstr("settings: broken"));
  EXPECT_THAT(owner_->GetPipeline({.agent_id = "main"}), ErrorHasSubstr("settings: broken"));
}

TEST_F(PipelineTest, ErrorsThatEndACall) {
  EXPECT_THAT(owner_->GetPipeline({}), ErrorHasSubstr("agents: empty agent id"));
  EXPECT_FALSE(owner_->GetPipeline({.agent_id = "ghost"}).ok());
  // The fixture has a runtime, so the empty id is the first check to fail.
  EXPECT_THAT(owner_->GetAgentReadiness({}), ErrorHasSubstr("agents: empty agent id"));
  std::unique_ptr<Owner> bare = Owner::NewProfileOwner(scope_, nullptr, nullptr, registry_, nullptr, nullptr).value();
  // This owner lacks a runtime, which is checked before the id and the registry.
  EXPECT_THAT(bare->GetAgentReadiness({.agent_id = "main"}), ErrorHasSubstr("agents: runtime not configured"));
  EXPECT_THAT(bare->GetAvailableModels(), ErrorHasSubstr("agents: providers not configured"));
}

TEST_F(PipelineTest, AvailableModels) {
  std::vector<AvailableModel> got = owner_->GetAvailableModels().value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "claude/anthropic/claude-opus-5");
  EXPECT_EQ(got[0].group_label, "Claude / anthropic");
  EXPECT_TRUE(got[0].available);
  EXPECT_TRUE(got[0].fast_mode_supported);
  EXPECT_EQ(got[0].fast_speed_multiplier, 2.5);
  EXPECT_EQ(got[0].recommended_reasoning_effort, "medium");
  EXPECT_FALSE(got[1].available);
  // The short status is reported here, not the sentence "Sign in to Codex." that the pipeline view
  // shows.
  EXPECT_EQ(got[1].unavailable_reason, "unauthenticated");
  EXPECT_FALSE(got[1].fast_mode_supported);
  EXPECT_EQ(got[1].fast_usage_multiplier, 0);
  EXPECT_EQ(got[2].invoker_label, "Pi");
  // A model without a reasoning policy has an empty list, which must still be written as [].
  EXPECT_THAT(got[2].reasoning_levels, IsEmpty());
  std::string json = base::json::Marshal(got[2]).value();
  EXPECT_NE(json.find(R"("reasoningLevels":[])"), std::string::npos) << json;
}

}  // namespace
}  // namespace domain::agents
