// agent.json as users and older versions leave it: judging, the four writers byte for byte,
// and the files that must never be rewritten.

#include "domain/agents/agent_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/testing/test_support.h"

namespace domain::agents {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ExpectGolden;
using testing::ModeOf;
using testing::MtimeMsOf;
using testing::ProfileDir;
using testing::SetMtimeMs;

constexpr int64_t kOldMtime = 1700000000123;

struct JudgeCase {
  const char* name;
  const char* content;  // nullptr: no agent.json
  bool found;
  const char* status;
  const char* reason;  // exact, or a prefix ending in "*"
  const char* type = "user";
  const char* context = "personal";
};

TEST(ClassifyAgentTest, JudgesEveryShapeOfFileWithoutRewritingIt) {
  const JudgeCase cases[] = {
      {"no file", nullptr, false, "", ""},
      {"empty object", "{}", true, "healthy", ""},
      {"business", R"({"name":"S","context":"business"})", true, "healthy", "", "user", "business"},
      {"other id", R"({"id":"other","name":"Scout"})", true, "healthy", ""},
      {"claims the assistant", R"({"type":"assistant","name":"Halvor"})", true, "healthy", ""},
      {"invalid context", R"({"context":"work"})", true, "broken", "agent.json has invalid context \"work\""},
      {"empty file", "", true, "broken", "agent.json is not valid JSON: unexpected end of JSON input"},
      {"cut", "{\"id\": \"scout\", \"na", true, "broken", "agent.json is not valid JSON: *"},
      {"array", "[{\"id\":\"scout\"}]", true, "broken", "agent.json is not valid JSON: *"},
      {"trailing data", "{} {}", true, "broken",
       "agent.json is not valid JSON: invalid character '{' after top-level value"},
      {"wrong member type", R"({"knobs":"fast"})", true, "broken", "agent.json is not valid JSON: *"},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileDir dir;
    std::filesystem::create_directories(dir.root().AgentDir("scout").value());
    if (c.content) dir.Put("scout", "agent.json", c.content);
    base::Result<Classified> got = ClassifyAgentAt(dir.root(), "scout");
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->found, c.found);
    if (!c.found) continue;
    EXPECT_EQ(got->report.status, c.status);
    EXPECT_EQ(got->agent.id, "scout");
    EXPECT_EQ(got->agent.RootDir(), dir.root().AgentDir("scout").value());
    if (std::string(c.status) == "healthy") {
      EXPECT_TRUE(got->report.reasons.empty());
      EXPECT_EQ(got->agent.type, c.type);
      EXPECT_EQ(got->agent.context, c.context);
    } else {
      ASSERT_EQ(got->report.reasons.size(), 1u);
      std::string reason = c.reason;
      if (reason.back() == '*') {
        EXPECT_THAT(got->report.reasons[0], ::testing::StartsWith(reason.substr(0, reason.size() - 1)));
      } else {
        EXPECT_EQ(got->report.reasons[0], reason);
      }
      EXPECT_EQ(got->agent.name, "");
      EXPECT_THAT(LoadAgentJSONAt(dir.root(), "scout"), ErrorText("agents: scout: " + got->report.reasons[0]));
    }
    EXPECT_EQ(dir.Read("scout"), c.content) << "the file was rewritten";
  }
}

TEST(ClassifyAgentTest, UnreadableFileIsBrokenAndKept) {
  ProfileDir dir;
  // A folder where the file should be.
  std::filesystem::create_directories(dir.AgentFile("folder"));
  base::Result<Classified> folder = ClassifyAgentAt(dir.root(), "folder");
  ASSERT_THAT(folder, IsOk());
  EXPECT_EQ(folder->report.status, "broken");
  EXPECT_THAT(folder->report.reasons, ::testing::ElementsAre(::testing::StartsWith("agent.json unreadable: read ")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.AgentFile("folder")));

  // A link to nothing: no Agent.
  std::filesystem::create_directories(dir.root().AgentDir("dangling").value());
  std::filesystem::create_symlink(dir.path() + "/nowhere.json", dir.AgentFile("dangling"));
  EXPECT_FALSE(ClassifyAgentAt(dir.root(), "dangling")->found);

  // Mode 0000 (root reads it anyway).
  dir.Put("locked", "agent.json", R"({"name":"L"})");
  ::chmod(dir.AgentFile("locked").c_str(), 0);
  base::Result<Classified> locked = ClassifyAgentAt(dir.root(), "locked");
  ASSERT_THAT(locked, IsOk());
  if (::geteuid() == 0) {
    EXPECT_EQ(locked->report.status, "healthy");
  } else {
    EXPECT_THAT(locked->report.reasons, ::testing::ElementsAre(::testing::StartsWith("agent.json unreadable: open ")));
  }
  EXPECT_EQ(ModeOf(dir.AgentFile("locked")), 0u);
}

TEST(ClassifyAgentTest, RefusesIdThatIsNoPathPart) {
  ProfileDir dir;
  EXPECT_THAT(ClassifyAgentAt(dir.root(), ".."), ErrorText("paths: invalid agent id \"..\""));
  EXPECT_THAT(ClassifyAgentAt(dir.root(), "a/b"), ErrorText("paths: invalid agent id \"a/b\""));
  EXPECT_THAT(ClassifyAgentAt(dir.root(), std::string("a\0b", 3)), ErrorText("paths: invalid agent id \"a\\x00b\""));
}

TEST(RetiredModelsTest, ReadDropsThemFromRecordAndFileKeepingTheRest) {
  ProfileDir dir;
  dir.Put("scout", "agent.json",
          "{\"name\": \"Scout\", \"zeta\": [1.50, {\"b\": 1, \"a\": 2}],\n"
          " \"knobs\": {\"models\": {\"entity\": \"codex/openai/gpt-5.4\", \"agent\": "
          "\"claude/anthropic/claude-opus-4-5\"},"
          " \"fast_mode\": true, \"custom_knob\": \"\\u00e9\"}, \"id\": \"scout\"}\n");
  ::chmod(dir.AgentFile("scout").c_str(), 0640);
  SetMtimeMs(dir.AgentFile("scout"), kOldMtime);

  base::Result<Classified> got = ClassifyAgentAt(dir.root(), "scout");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->agent.knobs.models,
            (std::map<std::string, std::string>{{"agent", "claude/anthropic/claude-opus-4-5"}}));
  ExpectGolden("migrate_retired_models.json", dir.Read("scout"));
  EXPECT_EQ(MtimeMsOf(dir.AgentFile("scout")), kOldMtime);
  EXPECT_EQ(ModeOf(dir.AgentFile("scout")), 0640u);

  // Nothing retired left: no write at all.
  SetMtimeMs(dir.AgentFile("scout"), kOldMtime + 5);
  std::string before = dir.Read("scout");
  ASSERT_THAT(ReadKnobsAt(dir.root(), "scout"), IsOk());
  EXPECT_EQ(dir.Read("scout"), before);
  EXPECT_EQ(MtimeMsOf(dir.AgentFile("scout")), kOldMtime + 5);
}

TEST(AgentJSONTest, SaveWritesFieldOrderAndOmissions) {
  ProfileDir dir;
  Agent minimal;
  minimal.id = "scout";
  minimal.name = "scout";
  ASSERT_THAT(SaveAgentJSONAt(dir.root(), minimal), IsOk());
  EXPECT_EQ(dir.Read("scout"),
            "{\n  \"id\": \"scout\",\n  \"name\": \"scout\",\n  \"display\": {},\n  \"knobs\": {}\n}\n");
  EXPECT_EQ(ModeOf(dir.AgentFile("scout")), 0644u);

  Agent full;
  full.id = "scout";
  full.name = "Scout <3";
  full.type = "user";
  full.context = "business";
  full.role = "Research";
  full.group = "team";
  full.display = {.creature = "owl", .vibe = "calm", .emoji = "🦉", .avatar = "avatar-x.png", .color = "#112233"};
  full.knobs.preload_mode = "custom";
  full.knobs.pipeline_mode = "custom";
  full.knobs.reasoning_efforts = {{"entity", "low"}, {"agent", ""}};
  full.knobs.models = {{"agent", "claude/anthropic/claude-opus-4-5"}};
  full.knobs.preload_level = "rich";
  full.knobs.reasoning_effort = "high";
  full.knobs.fast_mode = true;
  full.knobs.permission_modes = {{"codex", "auto-review"}, {"claude", "auto"}};
  // An existing file keeps its mode and loses keys the record does not know.
  dir.Put("scout", "agent.json", R"({"id":"scout","unknown":1})");
  ::chmod(dir.AgentFile("scout").c_str(), 0600);
  ASSERT_THAT(SaveAgentJSONAt(dir.root(), full), IsOk());
  ExpectGolden("save_full_record.json", dir.Read("scout"));
  EXPECT_EQ(ModeOf(dir.AgentFile("scout")), 0600u);

  base::Result<std::optional<Agent>> back = LoadAgentJSONAt(dir.root(), "scout");
  ASSERT_THAT(back, IsOk());
  full.root_dir = dir.root().AgentDir("scout").value();
  EXPECT_EQ(**back, full);

  EXPECT_THAT(SaveAgentJSONAt(dir.root(), Agent{}), ErrorText("agents: empty Agent.ID"));
}

TEST(AgentJSONTest, KnobAccessors) {
  struct {
    const char* level;
    const char* effective;
  } levels[] = {{"none", "none"}, {"max", "max"}, {"Rich", "balanced"}, {"", "balanced"}, {"huge", "balanced"}};
  for (const auto& c : levels) {
    AgentKnobs k;
    k.preload_level = c.level;
    EXPECT_EQ(k.EffectivePreloadLevel(), c.effective) << c.level;
  }
  AgentKnobs k;
  k.reasoning_effort = "high";
  EXPECT_EQ(k.EffortFor("agent"), "high");
  EXPECT_EQ(k.EffortFor("assistant"), "high");
  EXPECT_EQ(k.EffortFor("entity"), "");
  k.reasoning_efforts["agent"] = "";
  EXPECT_EQ(k.EffortFor("agent"), "");
  k.models["agent"] = "claude/anthropic/claude-opus-4-5";
  EXPECT_EQ(k.ModelFor("agent"), "claude/anthropic/claude-opus-4-5");
  EXPECT_EQ(k.ModelFor("entity"), "");
}

TEST(KnobsTest, WriteKeepsOtherKeysInNameOrderAndTheTime) {
  ProfileDir dir;
  dir.Put("scout", "agent.json",
          "{\"name\":\"Scout\",\"id\":\"scout\",\"display\":{\"vibe\":\"calm\",\"creature\":\"owl\"},"
          "\"extra\":{\"z\":[{\"y\":1,\"x\":2}],\"a\":null},\"knobs\":{\"models\":{\"agent\":\"old\"}}}");
  ::chmod(dir.AgentFile("scout").c_str(), 0640);
  SetMtimeMs(dir.AgentFile("scout"), kOldMtime);
  AgentKnobs knobs;
  knobs.pipeline_mode = "custom";
  knobs.models = {{"entity", "codex/openai/gpt-5.5"}, {"agent", "claude/anthropic/claude-opus-4-5"}};
  knobs.preload_level = "light";
  ASSERT_THAT(WriteKnobsAt(dir.root(), "scout", knobs), IsOk());
  ExpectGolden("write_knobs_user.json", dir.Read("scout"));
  EXPECT_EQ(MtimeMsOf(dir.AgentFile("scout")), kOldMtime);
  EXPECT_EQ(ModeOf(dir.AgentFile("scout")), 0640u);
  EXPECT_EQ(knobs.models.size(), 2u) << "the caller's models were changed";

  // The assistant's file keeps knobs only.
  dir.Put("assistant", "agent.json",
          R"({"id":"assistant","name":"Other","type":"assistant","context":"x","description":"d","role":"r",)"
          R"("group":"g","groups":[],"display":{"color":"#000"},"kept":true,"knobs":{"fast_mode":true}})");
  AgentKnobs fast;
  fast.fast_mode = true;
  ASSERT_THAT(WriteKnobsAt(dir.root(), "assistant", fast), IsOk());
  EXPECT_EQ(dir.Read("assistant"), "{\n  \"kept\": true,\n  \"knobs\": {\n    \"fast_mode\": true\n  }\n}\n");

  // A new file, and one that does not parse, become knobs alone.
  ASSERT_THAT(WriteKnobsAt(dir.root(), "fresh", AgentKnobs{}), IsOk());
  EXPECT_EQ(dir.Read("fresh"), "{\n  \"knobs\": {}\n}\n");
  EXPECT_EQ(ModeOf(dir.AgentFile("fresh")), 0644u);
  dir.Put("cut", "agent.json", "{\"name\":");
  ASSERT_THAT(WriteKnobsAt(dir.root(), "cut", AgentKnobs{}), IsOk());
  EXPECT_EQ(dir.Read("cut"), "{\n  \"knobs\": {}\n}\n");

  EXPECT_THAT(WriteKnobsAt(dir.root(), "", AgentKnobs{}), ErrorText("agents: empty id"));
}

TEST(KnobsTest, ReadIgnoresMissingAndDamagedFiles) {
  ProfileDir dir;
  EXPECT_EQ(ReadKnobsAt(dir.root(), "none").value(), AgentKnobs{});
  for (const char* content : {"", "{", "[]", R"({"knobs":{"fast_mode":"yes"}})"}) {
    dir.Put("bad", "agent.json", content);
    EXPECT_EQ(ReadKnobsAt(dir.root(), "bad").value(), AgentKnobs{}) << content;
    EXPECT_EQ(dir.Read("bad"), content);
  }
  dir.Put("ok", "agent.json", R"({"Knobs":{"preload_level":"max"},"name":5})");
  EXPECT_EQ(ReadKnobsAt(dir.root(), "ok")->preload_level, "max");
  EXPECT_THAT(ReadKnobsAt(dir.root(), ""), ErrorText("agents: empty id"));
}

TEST(LegacyMigrationTest, RewritesOldFilesOnceAndLeavesOddOnesAlone) {
  ProfileDir dir;
  dir.Put("old", "agent.json", R"({"id":"old","name":"Old","description":"Writes things","groups":["a","b"]})");
  dir.Put("kept-role", "agent.json", R"({"id":"k","role":"Mine","description":"Other","context":""})");
  const std::pair<const char*, const char*> untouched[] = {
      {"numeric-role", R"({"id":"n","description":"d","role":7})"},
      {"numeric-context", R"({"id":"c","context":3})"},
      {"unparsable", "{\"id\":"},
      {"current", "{\"context\":\"business\",\"id\":\"current\"}"},
      {"assistant", R"({"description":"d"})"},
  };
  for (const auto& [id, content] : untouched) dir.Put(id, "agent.json", content);
  std::filesystem::create_directories(dir.root().AgentDir("no-file").value());
  base::testing::WriteFileOrDie(dir.root().AgentsRoot() + "/plain-file", "x");

  ASSERT_THAT(MigrateLegacyAgentJSONIn(dir.root().AgentsRoot()), IsOk());
  EXPECT_EQ(
      dir.Read("old"),
      "{\n  \"context\": \"personal\",\n  \"id\": \"old\",\n  \"name\": \"Old\",\n  \"role\": \"Writes things\"\n}\n");
  EXPECT_EQ(ModeOf(dir.AgentFile("old")), 0600u);
  EXPECT_EQ(dir.Read("kept-role"), "{\n  \"context\": \"personal\",\n  \"id\": \"k\",\n  \"role\": \"Mine\"\n}\n");
  for (const auto& [id, content] : untouched) EXPECT_EQ(dir.Read(id), content) << id;

  // A second pass finds nothing to change.
  SetMtimeMs(dir.AgentFile("old"), kOldMtime);
  ASSERT_THAT(MigrateLegacyAgentJSONIn(dir.root().AgentsRoot()), IsOk());
  EXPECT_EQ(MtimeMsOf(dir.AgentFile("old")), kOldMtime);

  base::testing::TempDir empty;
  EXPECT_THAT(MigrateLegacyAgentJSONIn(empty.Join("agents")), IsOk());
}

}  // namespace
}  // namespace domain::agents
