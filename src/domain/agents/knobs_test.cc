// The knobs operations on a real Profile: what is stored for a request, every refusal with
// its text (agent.json untouched, nothing published), the assistant's fixed choices, and
// that a knobs write neither invents an Agent nor loses a concurrent record update.

#include <atomic>
#include <thread>

#include "domain/agents/assistant.h"
#include "domain/agents/public/knobs.h"
#include "domain/agents/test_owner.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Map = std::map<std::string, std::string>;

// Runs the cleaner without an Owner. The "retired-mode" row and the second "pi" row show that a
// stored value passes where the catalog would refuse it.
TEST(CleanPermissionModesTest, Table) {
  struct Case {
    Map requested, current;
    Map want;
    // Empty means the row must succeed and give want; otherwise want is not looked at.
    std::string err;
  } cases[] = {
      {{{"claude", " auto "}, {"codex", "full-access"}}, {}, {{"claude", "auto"}, {"codex", "full-access"}}, ""},
      {{{"claude", "  "}}, {{"claude", "auto"}}, {}, ""},  // blank: the CLI inherits
      {{{"claude", "retired-mode"}}, {{"claude", "retired-mode"}}, {{"claude", "retired-mode"}}, ""},
      {{{"claude", "Auto"}}, {}, {}, "unknown claude permission mode \"Auto\""},
      {{{"pi", "auto"}}, {}, {}, "pi has no permission modes"},
      {{{"pi", "auto"}}, {{"pi", "auto"}}, {{"pi", "auto"}}, ""},
  };
  for (const Case& c : cases) {
    // A copy, so that the next lines can show the call left its input as it was.
    Map requested = c.requested;
    base::Result<Map> got = CleanPermissionModes(requested, c.current);
    EXPECT_EQ(requested, c.requested);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, ErrorHasSubstr(c.err));
      // The whole message, not just a part: called directly, the cleaner adds no "agents: "
      // prefix. That comes from SetAgentKnobs.
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Covers the three outcomes: an empty value falls back to the inherited one, a set value wins over
// it, and an invoker without a catalog gives no control. The front() check also pins which mode
// the codex catalog lists first.
TEST(PermissionControlTest, CatalogModesAndEffectiveValue) {
  std::optional<PermissionControl> c = PermissionControlFor("codex", "", "auto-review");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->effective_value, "auto-review");
  EXPECT_EQ(c->modes.front().value, "read-only");
  EXPECT_EQ(PermissionControlFor("claude", "bypassPermissions", "auto")->effective_value, "bypassPermissions");
  EXPECT_FALSE(PermissionControlFor("pi", "x", "y"));
}

// Starts with one Agent, main, and drops the notices from its creation, so each test sees only
// those its own calls cause.
class KnobsOpsTest : public testing::OwnerFixture {
 protected:
  KnobsOpsTest() {
    Make("main");
    TakeNotices();
  }
  // Sends the knobs exactly as given. Fields a test leaves out go as their defaults and overwrite
  // what was stored.
  base::Result<AgentKnobsWire> Set(AgentKnobsWire k, std::string id = "main") {
    return owner_->SetAgentKnobs({.agent_id = std::move(id), .knobs = std::move(k)});
  }
};

// Reading is lenient: "nobody" has no record, yet gives the same knobs as an Agent that never had
// any set. Only an empty id is refused.
TEST_F(KnobsOpsTest, EmptyKnobsAndAMissingAgentRead) {
  AgentKnobsWire empty{.preload_mode = "default", .pipeline_mode = "default"};
  EXPECT_EQ(owner_->GetAgentKnobs({.agent_id = "main"}).value(), empty);
  EXPECT_EQ(owner_->GetAgentKnobs({.agent_id = "nobody"}).value(), empty);
  // Compared as a string, so it pins the member names and their order, and that empty maps and
  // strings are written out instead of omitted.
  EXPECT_EQ(base::json::Marshal(empty).value(),
            R"({"preloadMode":"default","pipelineMode":"default","reasoningEfforts":{},"models":{},)"
            R"("preloadLevel":"","reasoningEffort":"","fastMode":false,"permissionModes":{}})");
  EXPECT_THAT(owner_->GetAgentKnobs({}), ErrorHasSubstr("agents: empty agent id"));
}

// One request with a case for each cleaning rule; want below is the form that must come back and
// be stored.
TEST_F(KnobsOpsTest, StoresTheCleanedFormAndPublishes) {
  AgentKnobsWire in;
  in.preload_mode = "";
  in.pipeline_mode = "custom";
  // The first entry is trimmed, the second is blank and dropped, and the third is dropped because
  // "other" is not a role, whatever its model.
  in.models = {{"agent", " claude/anthropic/claude-opus-5 "}, {"entity", "   "}, {"other", "codex/openai/gpt-6-sol"}};
  // Here the blank "agent" entry stays as "", " low " becomes "low", and "nobody" is dropped as an
  // unknown role.
  in.reasoning_efforts = {{"agent", ""}, {"entity", " low "}, {"nobody", "high"}};
  in.preload_level = " rich ";
  in.reasoning_effort = "high";
  in.fast_mode = true;
  in.permission_modes = {{"claude", "acceptEdits"}, {"codex", ""}};
  AgentKnobsWire got = Set(in).value();
  AgentKnobsWire want{.preload_mode = "default",
                      .pipeline_mode = "custom",
                      .reasoning_efforts = {{"agent", ""}, {"entity", "low"}},
                      .models = {{"agent", "claude/anthropic/claude-opus-5"}},
                      .preload_level = "rich",
                      .reasoning_effort = "high",
                      .fast_mode = true,
                      .permission_modes = {{"claude", "acceptEdits"}}};
  EXPECT_EQ(got, want);
  // Read again through the other operation, to show that the cleaned form was stored and not just
  // returned.
  EXPECT_EQ(owner_->GetAgentKnobs({.agent_id = "main"}).value(), want);
  // Exactly one notice for the whole request, however many knobs it changes.
  EXPECT_THAT(TakeNotices(), ElementsAre("knobs:main"));
  EXPECT_THAT(runtime_.Invalidated(), ElementsAre("main"));
  // The record's other members stay.
  EXPECT_EQ(registry_->Get("main")->name, "main");
}

TEST_F(KnobsOpsTest, RefusalsLeaveTheFileAndPublishNothing) {
  ASSERT_THAT(Set({.permission_modes = {{"pi", "auto"}}}), ErrorHasSubstr("pi has no permission modes"));
  struct Case {
    AgentKnobsWire knobs;
    // The full message. The permission rows carry the "agents: " prefix that SetAgentKnobs puts on
    // the cleaner's error.
    std::string err;
  } cases[] = {
      {{.preload_mode = "Custom"}, "agents: unknown configuration mode \"Custom\""},
      {{.pipeline_mode = "x"}, "agents: unknown configuration mode \"x\""},
      {{.preload_level = "huge"}, "agents: unknown preload_level \"huge\""},
      {{.reasoning_effort = "extreme"}, "agents: unknown reasoning_effort \"extreme\""},
      {{.reasoning_efforts = {{"entity", "warp"}}}, "agents: unknown entity reasoning \"warp\""},
      {{.permission_modes = {{"pi", "auto"}}}, "agents: pi has no permission modes"},
      {{.permission_modes = {{"claude", "yolo"}}}, "agents: unknown claude permission mode \"yolo\""},
  };
  // The raw file text, so the comparison after the loop would also notice a record rewritten with
  // the same meaning but other bytes.
  std::string before = dir_.Read("main");
  TakeNotices();
  for (const Case& c : cases) {
    base::Result<AgentKnobsWire> got = Set(c.knobs);
    ASSERT_FALSE(got.ok()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_EQ(dir_.Read("main"), before);
  EXPECT_THAT(TakeNotices(), IsEmpty());
  EXPECT_THAT(runtime_.Invalidated(), IsEmpty());
  // Passes the empty id explicitly, because the helper's default would be main.
  EXPECT_THAT(Set({}, ""), ErrorHasSubstr("agents: empty agent id"));
}

TEST_F(KnobsOpsTest, NoAgentNoWrite) {
  // An id without a folder gets no folder; a damaged record is not replaced by knobs alone.
  EXPECT_FALSE(Set({.preload_level = "max"}, "ghost").ok());
  // The refusal alone would not show whether a folder was created on the way, so the disk is
  // checked too. SetAgentKnobs asks the registry before it looks at the level, so the id is what
  // is refused here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/agents/ghost"));
  // Cut off in the middle of the JSON, so the folder exists but its record cannot be parsed.
  dir_.Put("main", "agent.json", "{\"name\": ");
  EXPECT_FALSE(Set({.preload_level = "max"}).ok());
  EXPECT_EQ(dir_.Read("main"), "{\"name\": ");
  EXPECT_THAT(TakeNotices(), IsEmpty());
}

// The name and the knobs live in one record, and each writer rewrites it. If UpdateAgent could
// read the record before a knobs write and store it afterwards, it would bring back the old knobs;
// the shared lock rules that out.
TEST_F(KnobsOpsTest, ConcurrentRecordUpdatesKeepTheKnobs) {
  constexpr int kRounds = 40;
  // Atomic because one thread writes it while the other polls it; a plain bool would be a data
  // race.
  std::atomic<bool> done = false;
  std::thread updater([&] {
    for (int i = 0; !done; ++i) {
      base::Result<AgentDetail> got =
          owner_->UpdateAgent({.agent_id = "main", .name = "Main " + std::to_string(i % 2), .context = "personal"});
      EXPECT_THAT(got, IsOk());
    }
  });
  AgentKnobsWire last;
  for (int i = 0; i < kRounds; ++i) {
    // Level and fast mode vary with different periods, so neighbouring rounds always differ and a
    // lost write shows. The last round, i = 39, stores "light" with fast mode on, since 39 is odd
    // and divisible by 3.
    last = Set({.preload_mode = "custom", .preload_level = i % 2 == 0 ? "rich" : "light", .fast_mode = i % 3 == 0})
               .value();
  }
  // Must be set before join, or the updater would never leave its loop.
  done = true;
  updater.join();
  // Checked after the updater has stopped, so record updates that ran after the last knobs write
  // are covered as well.
  EXPECT_EQ(owner_->GetAgentKnobs({.agent_id = "main"}).value(), last);
}

TEST(AssistantKnobsTest, ModelAllowListAndFixedReasoning) {
  testing::ProfileDir home;
  // Declared before the runtime and the owner, so the home is set while they are built and remains
  // set until they are destroyed.
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  testing::AdmissionRuntime runtime(home.root());
  std::unique_ptr<Owner> owner = Owner::NewOwner(nullptr, &runtime, NewRegistry(), nullptr);
  // Needed first, because SetAgentKnobs refuses an id for which the registry has no readable
  // Agent.
  ASSERT_THAT(owner->registry()->EnsureBootstrapped("assistant"), IsOk());
  auto set = [&](AgentKnobsWire k) { return owner->SetAgentKnobs({.agent_id = "assistant", .knobs = std::move(k)}); };

  ASSERT_THAT(set({.pipeline_mode = "custom", .models = {{"assistant", "codex/openai/gpt-6-sol"}}}), IsOk());
  // At this point the stored model is the one from the line above, so this counts as a change and
  // has to pass the allow list.
  EXPECT_THAT(set({.pipeline_mode = "custom", .models = {{"assistant", "claude/anthropic/claude-haiku-5"}}}),
              ErrorHasSubstr("agents: model \"claude/anthropic/claude-haiku-5\" is not allowed for the Assistant"));
  // A stored model outside the list may be submitted again as it is.
  AgentKnobs stored;
  stored.pipeline_mode = "custom";
  stored.models = {{"assistant", "claude/anthropic/claude-haiku-5"}};
  // Writes directly, past the checks in SetAgentKnobs, to get a model into the record that a
  // request could not put there.
  ASSERT_THAT(owner->WriteAgentKnobs("assistant", stored), IsOk());
  EXPECT_THAT(set({.pipeline_mode = "custom", .models = {{"assistant", "claude/anthropic/claude-haiku-5"}}}), IsOk());

  // Nothing is stored for either field, so both values are changes: the general effort and the one
  // for the assistant role are refused alike.
  for (AgentKnobsWire k :
       {AgentKnobsWire{.reasoning_effort = "high"}, AgentKnobsWire{.reasoning_efforts = {{"assistant", "low"}}}}) {
    base::Result<AgentKnobsWire> got = set(k);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "agents: Assistant reasoning is fixed");
  }
  // An empty effort for the assistant role passes, and the entity role stays free to set even on
  // the assistant's own record.
  EXPECT_THAT(set({.reasoning_efforts = {{"assistant", ""}, {"entity", "low"}}}), IsOk());
}

}  // namespace
}  // namespace domain::agents
