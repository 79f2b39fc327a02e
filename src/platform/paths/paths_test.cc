#include "platform/paths/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::paths {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(HomeTest, LayoutFollowsTheEnvironment) {
  ScopedEnv home("HOME", "/u");
  ScopedEnv th("TARNWICK_HOME", nullptr);
  ScopedEnv ev("TARNWICK_EVENTS_DIR", nullptr);
  ScopedEnv cs("TARNWICK_CLAUDE_SKILLS_DIR", nullptr);
  ScopedEnv as("TARNWICK_AGENTS_SKILLS_DIR", nullptr);
  struct Case {
    const char* name;
    base::Result<std::string> (*op)();
    const char* want;
  };
  const Case kCases[] = {
      {"home", TarnwickHome, "/u/.tarnwick"},
      {"state", StateDir, "/u/.tarnwick/state"},
      {"logs", LogsDir, "/u/.tarnwick/logs"},
      {"log", AppLogPath, "/u/.tarnwick/logs/tarnwick.log"},
      {"events", EventsDir, "/u/.tarnwick/logs/events"},
      {"settings", SettingsPath, "/u/.tarnwick/settings.json"},
      {"user md", GlobalUserMDPath, "/u/.tarnwick/USER.md"},
      {"agents", AgentsRoot, "/u/.tarnwick/agents"},
      {"output", OutputRoot, "/u/.tarnwick/output"},
      {"claude", ClaudeHome, "/u/.tarnwick/state/claude"},
      {"codex", CodexHome, "/u/.tarnwick/state/codex"},
      {"pi", PiHome, "/u/.tarnwick/state/pi"},
      {"voice models", VoiceModelsDir, "/u/.tarnwick/state/models/voice"},
      {"voice state", VoiceStatePath, "/u/.tarnwick/state/voice.json"},
      {"claude skills", ClaudeSkillsDir, "/u/.claude/skills"},
      {"agents skills", AgentsSkillsDir, "/u/.agents/skills"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MUST(c.op()), c.want);
  }
  EXPECT_EQ(MUST(AgentDir("main")), "/u/.tarnwick/agents/main");
  EXPECT_EQ(MUST(AgentOutputDir("main")), "/u/.tarnwick/output/main");
  EXPECT_EQ(MUST(UsageDir("main")), "/u/.tarnwick/agents/main/usage");
}

TEST(HomeTest, VariablesOverrideAndFallBack) {
  ScopedEnv home("HOME", "/u");
  {
    // A relative TARNWICK_HOME is returned as it is; joined paths are cleaned.
    ScopedEnv th("TARNWICK_HOME", "rel//home/");
    EXPECT_EQ(MUST(TarnwickHome()), "rel//home/");
    EXPECT_EQ(MUST(StateDir()), "rel/home/state");
  }
  {
    ScopedEnv th("TARNWICK_HOME", "");
    EXPECT_EQ(MUST(TarnwickHome()), "/u/.tarnwick");
  }
  {
    ScopedEnv ev("TARNWICK_EVENTS_DIR", "/elsewhere/ev");
    ScopedEnv cs("TARNWICK_CLAUDE_SKILLS_DIR", "/c");
    ScopedEnv as("TARNWICK_AGENTS_SKILLS_DIR", "/a");
    ScopedEnv no_home("HOME", nullptr);
    ScopedEnv th("TARNWICK_HOME", nullptr);
    EXPECT_EQ(MUST(EventsDir()), "/elsewhere/ev");
    EXPECT_EQ(MUST(ClaudeSkillsDir()), "/c");
    EXPECT_EQ(MUST(AgentsSkillsDir()), "/a");
  }
  {
    ScopedEnv no_home("HOME", "");
    ScopedEnv th("TARNWICK_HOME", nullptr);
    ScopedEnv cs("TARNWICK_CLAUDE_SKILLS_DIR", nullptr);
    const char* kWant = "paths: resolve home: $HOME is not defined";
    EXPECT_THAT(TarnwickHome(), ErrorText(kWant));
    EXPECT_THAT(SettingsPath(), ErrorText(kWant));
    EXPECT_THAT(AgentDir("main"), ErrorText(kWant));
    EXPECT_THAT(ClaudeSkillsDir(), ErrorText(kWant));
  }
}

TEST(IdentifierTest, RefusesNamesThatLeaveTheFolder) {
  ScopedEnv th("TARNWICK_HOME", "/h");
  ProfileRoot root = MUST(NewProfileRoot("/p"));
  const struct {
    std::string id;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"..", R"(paths: invalid agent id "..")"},
      {".", R"(paths: invalid agent id ".")"},
      {"a/b", R"(paths: invalid agent id "a/b")"},
      {"a/", R"(paths: invalid agent id "a/")"},
      {"/x", R"(paths: invalid agent id "/x")"},
      {"", R"(paths: invalid agent id "")"},
      {std::string("a\0b", 3), R"(paths: invalid agent id "a\x00b")"},
      {"..a", nullptr},
      {"a b", nullptr},
      {"back\\slash", nullptr},
      {".hidden", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    if (c.error != nullptr) {
      EXPECT_THAT(AgentDir(c.id), ErrorText(c.error));
      EXPECT_THAT(AgentOutputDir(c.id), ErrorText(c.error));
      EXPECT_THAT(root.AgentJSONPath(c.id), ErrorText(c.error));
      EXPECT_THAT(root.AgentFile(c.id, "SOUL.md"), ErrorText(c.error));
    } else {
      EXPECT_EQ(MUST(AgentDir(c.id)), "/h/agents/" + c.id);
      EXPECT_EQ(MUST(root.MemoryDir(c.id)), "/p/agents/" + c.id + "/memory");
    }
  }
  EXPECT_THAT(root.GroupDir("x/y"), ErrorText(R"(paths: invalid group id "x/y")"));
  EXPECT_THAT(root.GroupJSONPath(".."), ErrorText(R"(paths: invalid group id "..")"));
}

TEST(ProfileRootTest, CleansAndLaysOutTheRoot) {
  EXPECT_THAT(NewProfileRoot(""), ErrorText("paths: Profile root must be an absolute path"));
  EXPECT_THAT(NewProfileRoot("a/b"), ErrorText("paths: Profile root must be an absolute path"));
  ProfileRoot root = MUST(NewProfileRoot("/a/b/../c/"));
  EXPECT_EQ(root.Root(), "/a/c");
  EXPECT_EQ(root.AgentsRoot(), "/a/c/agents");
  EXPECT_EQ(root.GroupsRoot(), "/a/c/groups");
  EXPECT_EQ(root.SkillsRoot(), "/a/c/skills");
  EXPECT_EQ(root.TasksRoot(), "/a/c/tasks");
  EXPECT_EQ(root.OutputRoot(), "/a/c/output");
  EXPECT_EQ(root.StateRoot(), "/a/c/state");
  EXPECT_EQ(root.UserPath(), "/a/c/USER.md");
  EXPECT_EQ(root.ServiceGroupsRoot(), "/a/c/service-groups");
  EXPECT_EQ(root.GroupOrderPath(), "/a/c/groups/order.json");
  EXPECT_EQ(MUST(root.AgentDir("m")), "/a/c/agents/m");
  EXPECT_EQ(MUST(root.AgentOutputDir("m")), "/a/c/output/m");
  EXPECT_EQ(MUST(root.SignalsDir("m")), "/a/c/agents/m/signals");
  EXPECT_EQ(MUST(root.IndexPath("m")), "/a/c/agents/m/.index.sqlite");
  EXPECT_EQ(MUST(root.UsageDir("m")), "/a/c/agents/m/usage");
  EXPECT_EQ(MUST(root.AgentMemoryPath("m")), "/a/c/agents/m/MEMORY.md");
  EXPECT_EQ(MUST(root.AgentUserPath("m")), "/a/c/agents/m/USER.md");
  EXPECT_EQ(MUST(root.GroupJSONPath("g")), "/a/c/groups/g/group.json");
  EXPECT_EQ(MUST(NewProfileRoot("/")).AgentsRoot(), "/agents");
  EXPECT_TRUE(ProfileRoot().empty());
}

TEST(CleanTest, ResolvesLexically) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/..", "a"},
      {"/../x", "/x"},     {"../../x", "../../x"},
      {"a/../..", ".."},   {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(DayFilenameTest, UsesTheLocalCalendarDate) {
  // 2024-12-31T23:30 local in each zone.
  const struct {
    const char* tz;
    int64_t unix_ms;
    const char* want;
  } kCases[] = {
      {"UTC", 1735687800000, "2024-12-31.md"},
      {"Asia/Tokyo", 1735655400000, "2024-12-31.md"},           // +09:00
      {"America/Los_Angeles", 1735716600000, "2024-12-31.md"},  // -08:00
      {"Pacific/Kiritimati", 1735637400000, "2024-12-31.md"},   // +14:00
      {"UTC", -1, "1969-12-31.md"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(DayFilename(c.unix_ms), c.want);
    EXPECT_EQ(DayFilename(c.unix_ms + 60 * 60 * 1000), c.unix_ms < 0 ? "1970-01-01.md" : "2025-01-01.md");
  }
}

TEST(LocateFileTest, DescribesPathsAgainstTheHomes) {
  ScopedEnv home("HOME", "/h");
  ScopedEnv th("TARNWICK_HOME", "/h/.tarnwick");
  using V = std::vector<std::string>;
  const struct {
    const char* path;
    std::optional<FileLocation> want;
  } kCases[] = {
      {"/h/.tarnwick/agents/main/notes/a.md", FileLocation{"agent-home", V{"notes"}}},
      {"/h/.tarnwick/profiles/p1/output/main/x.png", FileLocation{"agent-output", V{}}},
      {"/h/.tarnwick/profiles/p1/agents/main/a/b/c.md", FileLocation{"agent-home", V{"a", "b"}}},
      {"/h/.tarnwick/profiles/p1/skills/s/SKILL.md", FileLocation{"tarnwick-home", V{"profiles", "p1", "skills", "s"}}},
      {"/h/.tarnwick/profiles/agents/x", FileLocation{"tarnwick-home", V{"profiles", "agents"}}},
      {"/h/.tarnwick/settings.json", FileLocation{"tarnwick-home", V{}}},
      {"/h/.tarnwick/agents/main", FileLocation{"tarnwick-home", V{"agents"}}},
      {"/h/docs/a.txt", FileLocation{"user-home", V{"docs"}}},
      {"/h/.tarnwick", FileLocation{"user-home", V{}}},
      {"/h//docs/./b.txt", FileLocation{"user-home", V{"docs"}}},
      {"/h", std::nullopt},
      {"/etc/x", std::nullopt},
      {"docs/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LocateFile(c.path), c.want);
  }
  {
    // A relative home is never matched; the user's home still is.
    ScopedEnv rel("TARNWICK_HOME", "rel");
    EXPECT_EQ(LocateFile("/h/rel/x"), (FileLocation{"user-home", V{"rel"}}));
  }
  EXPECT_EQ(MUST(base::json::Marshal(FileLocation{"user-home", V{}})), R"({"root":"user-home","folders":[]})");
  EXPECT_EQ(MUST(base::json::Marshal(FileLocation{"agent-home", V{"a"}})), R"({"root":"agent-home","folders":["a"]})");
}

TEST(CollapseHomeTest, MatchesTheHomeAndItsResolvedForm) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("data/u"));
  std::filesystem::create_directories(dir.Join("home"));
  std::string home = dir.Join("home/u");
  ASSERT_EQ(::symlink(dir.Join("data/u").c_str(), home.c_str()), 0);
  std::string real = std::filesystem::canonical(dir.Join("data/u")).string();
  ScopedEnv env("HOME", home.c_str());
  const struct {
    std::string in, want;
  } kCases[] = {
      {home, "~"},
      {home + "/", "~"},
      {home + "/a//b", "~/a/b"},
      {real + "/x/y", "~/x/y"},
      {home + "2", home + "2"},
      {"/tmp//x", "/tmp//x"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(CollapseHome(c.in), c.want) << c.in;
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(CollapseHome(home + "/a"), home + "/a");
  // A home at the root is no prefix of every path.
  ScopedEnv root_home("HOME", "/");
  EXPECT_EQ(CollapseHome("/etc/x"), "/etc/x");
  EXPECT_EQ(CollapseHome("/"), "~");
}

}  // namespace
}  // namespace platform::paths
