// The main Agent's scaffold, and writers killed half way: whatever moment a process dies at,
// agent.json and SOUL.md are whole or absent, and the next start completes them.

#include "domain/agents/scaffold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/agents/registry.h"
#include "domain/prompts/runtime.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ModeOf;
using testing::ProfileDir;

// Sorted because directory_iterator promises no order. Only direct entries are listed, so the
// contents of memory/ and signals/ do not show.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ScaffoldMainTest, MakesMainOnAnEmptyRoot) {
  ProfileDir dir;
  ASSERT_THAT(ProfileScaffolder().ScaffoldMain(dir.path()), IsOk());
  EXPECT_THAT(Entries(dir.root().AgentDir("main").value()),
              ::testing::ElementsAre("AGENTS.md", "MEMORY.md", "SOUL.md", "agent.json", "memory", "signals"));
  // Compared byte for byte, so key order, indentation, the empty objects and the final newline are
  // all part of the expected record.
  EXPECT_EQ(dir.Read("main"),
            "{\n  \"id\": \"main\",\n  \"name\": \"main\",\n  \"display\": {},\n  \"knobs\": {}\n}\n");
  EXPECT_EQ(dir.Read("main", "SOUL.md"), prompts::DefaultSoulText().value());
  EXPECT_EQ(dir.Read("main", "AGENTS.md"), prompts::DefaultAgentInstructions().value());
  EXPECT_EQ(dir.Read("main", "MEMORY.md"), "");
  for (const char* name : {"agent.json", "SOUL.md", "AGENTS.md", "MEMORY.md"}) {
    EXPECT_EQ(ModeOf(dir.AgentFile("main", name)), 0644u) << name;
  }
  // Only the bits of 0755 have to be there: 0775 masks to 0755 and passes, while 0700 stays 0700
  // and fails.
  EXPECT_EQ(ModeOf(dir.root().AgentDir("main").value()) & 0755, 0755u);
  EXPECT_EQ(FilesystemRegistry(dir.root()).Get("main")->name, "main");
}

TEST(ScaffoldMainTest, CompletesWithoutReplacing) {
  ProfileDir dir;
  dir.Put("main", "SOUL.md", "edited soul");
  dir.Put("main", "agent.json", "{\"name\":\"Mine\"");  // even a damaged record stays
  ASSERT_THAT(ProfileScaffolder().ScaffoldMain(dir.path()), IsOk());
  EXPECT_EQ(dir.Read("main", "SOUL.md"), "edited soul");
  EXPECT_EQ(dir.Read("main"), "{\"name\":\"Mine\"");
  EXPECT_EQ(dir.Read("main", "AGENTS.md"), prompts::DefaultAgentInstructions().value());
  EXPECT_FALSE(std::filesystem::exists(dir.AgentFile("main", "USER.md")));
}

TEST(ScaffoldMainTest, RefusesRelativeRootsBeforeTouchingTheDisk) {
  base::testing::TempDir cwd;
  std::filesystem::path old = std::filesystem::current_path();
  // Moves into an empty folder, so a relative root that was wrongly accepted would leave its
  // folders there for the check below to find.
  std::filesystem::current_path(cwd.path());
  for (const char* root : {"", "home", "./home"}) {
    EXPECT_THAT(ProfileScaffolder().ScaffoldMain(root), ErrorText("agents: Profile root must be an absolute path"));
  }
  EXPECT_TRUE(Entries(cwd.path()).empty());
  // The current folder belongs to the whole process, so later tests would inherit the change. The
  // checks above use EXPECT, which carries on after a mismatch and so still reaches this line.
  std::filesystem::current_path(old);
}

TEST(ScaffoldMainTest, FailuresNameTheStep) {
  ProfileDir dir;
  base::testing::WriteFileOrDie(dir.path() + "/agents", "a file where the folder goes");
  EXPECT_THAT(ProfileScaffolder().ScaffoldMain(dir.path()), ErrorHasSubstr("agents: scaffold main directory: mkdir "));
  EXPECT_THAT(WriteProfileScaffoldFile(dir.path() + "/missing/USER.md", ""),
              ErrorHasSubstr("agents: create Profile main file: open "));
}

// Runs `work` in a child process over and over and kills it at a random moment, `rounds`
// times; `check` runs after each kill.
template <class Work, class Check>
void KillRepeatedly(int rounds, Work work, Check check) {
  // The fixed seed repeats the same random numbers on every run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(2024);
  for (int round = 0; round < rounds; ++round) {
    ASSERT_THAT(base::testing::KillAtRandomMoment(rng, {.max_delay = std::chrono::microseconds(3000)},
                                                  [&](base::testing::Progress& progress) {
                                                    for (int n = 0;; ++n) {
                                                      // Leaves the child at once, without the exit
                                                      // handlers and static destructors of the test
                                                      // process it was started from.
                                                      if (!work(n)) ::_exit(3);
                                                      // Reported after the first complete pass, so it
                                                      // tells that the work succeeded at least once.
                                                      if (n == 0) progress.Report();
                                                    }
                                                  }),
                base::testing::IsOk());
    check(round);
    // A failed ASSERT inside `check` only returns from `check`, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(CrashSafetyTest, KilledKnobAndRecordWritesLeaveAParsableRecord) {
  ProfileDir dir;
  FilesystemRegistry registry(dir.root());
  Agent scout;
  scout.name = "Scout";
  scout.role = std::string(4000, 'r');  // a record large enough to be cut
  ASSERT_THAT(registry.Create("scout", scout), IsOk());
  KillRepeatedly(
      25,
      [&](int n) {
        AgentKnobs knobs;
        // Successive passes write different content: pass 0 uses \"light\" and a role of 4000
        // letters, pass 1 \"rich\" and 4001.
        knobs.preload_level = n % 2 ? "rich" : "light";
        knobs.models = {{"agent", "claude/anthropic/claude-opus-4-" + std::to_string(n)}};
        if (WriteKnobsAt(dir.root(), "scout", knobs)) return false;
        // The name is left empty here, and the check after each kill still expects \"Scout\", so
        // an update must keep it.
        Agent change;
        change.role = std::string(4000 + n % 7, 'r');
        return !registry.Update("scout", change, {});
      },
      [&](int round) {
        base::Result<Agent> got = registry.Get("scout");
        ASSERT_THAT(got, IsOk()) << "after kill " << round;
        EXPECT_EQ(got->name, "Scout");
      });
}

TEST(CrashSafetyTest, KilledScaffoldNeverLeavesAHalfMain) {
  ProfileDir dir;
  std::string agents = dir.root().AgentsRoot();
  KillRepeatedly(
      25,
      [&](int) {
        // Each pass starts from nothing. Otherwise the passes after the first would find every
        // file in place, and a kill would rarely hit a write.
        std::filesystem::remove_all(agents);
        return !ProfileScaffolder().ScaffoldMain(dir.path());
      },
      [&](int round) {
        // Whatever is there is whole; the next start completes it.
        for (const char* name : {"agent.json", "SOUL.md", "AGENTS.md"}) {
          std::string path = dir.AgentFile("main", name);
          if (std::filesystem::exists(path)) {
            EXPECT_GT(std::filesystem::file_size(path), 0u) << name << " " << round;
          }
        }
        ASSERT_THAT(ProfileScaffolder().ScaffoldMain(dir.path()), IsOk());
        base::Result<Classified> main = ClassifyAgentAt(dir.root(), "main");
        ASSERT_THAT(main, IsOk());
        EXPECT_EQ(main->report.status, "healthy") << "after kill " << round;
        // The scaffold never replaces a file, so a SOUL.md cut short by the kill would survive the
        // call above and differ here.
        EXPECT_EQ(dir.Read("main", "SOUL.md"), prompts::DefaultSoulText().value());
      });
}

}  // namespace
}  // namespace domain::agents
