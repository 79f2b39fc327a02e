// Copies between two Profiles, each with its own gate, Agents and files: what a copy carries
// and what it never does (translate Agent ids, copy a Group name), the source checks around
// each read, bulk copies that stop part-way, and a copy killed at any moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/wait.h"
#include "domain/skills/distribution.h"
#include "domain/skills/order.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::FormFields;
using testing::Tree;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Two Profiles: "work" (Agents ann and bob) and "home" (Agents ann and cat).
class TwoProfiles : public ProfileManagerResolver {
 public:
  TwoProfiles() { Init(); }
  // In memory: the kill test copies hundreds of files a round, each synced.
  explicit TwoProfiles(base::testing::InMemory m) : work{m, false, "work"}, home{m, false, "home"} { Init(); }
  void Init() {
    work.Agent("ann");
    work.Agent("bob");
    home.Agent("ann");
    home.Agent("cat");
    managers["work"] = Manager::NewProfileManager(work.registry(), work.scope()).value();
    managers["home"] = Manager::NewProfileManager(home.registry(), home.scope()).value();
  }
  base::Result<std::shared_ptr<Manager>> ResolveSkills(const std::string& id) override {
    auto it = managers.find(id);
    if (it == managers.end()) return base::Errorf("profiles: unknown Profile {}", base::Quote(id));
    return it->second;
  }
  testing::ProfileFixture work{false, "work"};
  testing::ProfileFixture home{false, "home"};
  std::map<std::string, std::shared_ptr<Manager>> managers;
};

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tools/fmt: a display name, a scripts folder of its own mode, files of three modes.
    w_.work.Skill("tools/fmt");
    w_.work.Write("skills/tools/fmt/.tarnwick-skill.json", "{\"version\": 1, \"name\": \"Formatter\"}\n");
    w_.work.Write("skills/tools/fmt/scripts/run.sh", "#!/bin/sh\necho fmt\n");
    w_.work.Write("skills/tools/fmt/data.txt", "secret\n");
    ::chmod(S("tools/fmt/scripts").c_str(), 0750);
    ::chmod(S("tools/fmt/scripts/run.sh").c_str(), 0755);
    ::chmod(S("tools/fmt/data.txt").c_str(), 0600);
    w_.work.Skill("solo");
    ASSERT_THAT(SaveGroupNames(w_.work.path(), {{"tools", "Tool Kit"}}), IsOk());
  }
  std::string S(std::string_view rel) const { return w_.work.Skills() + "/" + std::string(rel); }
  std::string H(std::string_view rel) const { return w_.home.Skills() + "/" + std::string(rel); }
  CopyRequest Request(std::string id, std::string name, std::string folder, Assignment a) {
    return {"work", std::move(id), "home", std::move(name), std::move(folder), std::move(a)};
  }

  TwoProfiles w_;
  Distribution d_{&w_};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CopyTest, ACopyCarriesTheFolderAndTakesTheDestinationsAccess) {
  // Agent ids are never translated: bob exists only in the source.
  std::map<std::string, std::string> before = Tree(w_.home.path());
  base::Partial<CopyResult> refused = d_.Copy(ctx_, Request("tarvo-tools-fmt", "Fmt", "", {false, {"bob"}, {}}));
  EXPECT_THAT(refused, ErrorIs(&kErrUnknownUserAgent));
  EXPECT_THAT(FormFields(refused.error), ElementsAre(": Some chosen Agents or Groups no longer exist. Choose again."));
  EXPECT_EQ(Tree(w_.home.path()), before);

  base::Partial<CopyResult> copied =
      d_.Copy(ctx_, Request("tarvo-tools-fmt", "  Fmt Copy ", "kit", {false, {"ann"}, {}}));
  ASSERT_THAT(copied, IsOk());
  EXPECT_EQ(copied.value,
            (CopyResult{"home",
                        {"tarvo-kit-fmt-copy", "fmt-copy", "Fmt Copy", "kit", "does things", H("kit/fmt-copy")},
                        {false, {"ann"}, {}}}));
  for (const char* f : {"SKILL.md", "scripts/run.sh", "data.txt"})
    EXPECT_EQ(w_.home.Read(std::string("skills/kit/fmt-copy/") + f),
              w_.work.Read(std::string("skills/tools/fmt/") + f));
  EXPECT_EQ(ModeOf(H("kit/fmt-copy/scripts")), 0750u);
  EXPECT_EQ(ModeOf(H("kit/fmt-copy/scripts/run.sh")), 0755u);
  EXPECT_EQ(ModeOf(H("kit/fmt-copy/data.txt")), 0600u);
  EXPECT_EQ(ModeOf(H("kit/fmt-copy")), 0700u);  // the stage's own mode
  EXPECT_EQ(w_.home.Read("skills/kit/fmt-copy/.tarnwick-skill.json"),
            "{\n  \"version\": 1,\n  \"name\": \"Fmt Copy\"\n}\n");
  EXPECT_TRUE(testing::IsLink(w_.home.Link("ann", "tarvo-kit-fmt-copy")));
  EXPECT_FALSE(testing::Exists(w_.home.Link("cat", "tarvo-kit-fmt-copy")));
  // A single copy names no Group; the source stays as it was.
  EXPECT_TRUE(LoadGroupNames(w_.home.path()).names.empty());
  EXPECT_TRUE(testing::Exists(S("tools/fmt/SKILL.md")));

  struct Case {
    std::string name;
    CopyRequest req;
    std::string text;
  };
  w_.home.Skill("lone");
  w_.home.Write("state/skill-assignments.json",
                "{\"formatVersion\": 1, \"skills\": {\"tarvo-kit-fmt-copy\": {\"global\": false, \"agentIds\": "
                "[\"ann\"]}, \"tarvo-stale\": {\"global\": true}}}");
  for (const Case& c : std::vector<Case>{
           {"same Profile",
            {"work", "tarvo-solo", "work", "x", "", {true}},
            "skills: source and destination Profiles must differ"},
           {"no source",
            {"", "tarvo-solo", "home", "x", "", {true}},
            "skills: source and destination Profile IDs are required"},
           {"unknown Profile", {"work", "tarvo-solo", "gone", "x", "", {true}}, "profiles: unknown Profile \"gone\""},
           {"unknown Skill", Request("tarvo-nope", "x", "", {true}), "skills: unknown skill id: \"tarvo-nope\""},
           {"taken", Request("tarvo-solo", "Fmt Copy", "kit", {true}), "skills: destination Skill already exists"},
           {"a stale assignment entry", Request("tarvo-solo", "Stale", "", {true}),
            "skills: destination Skill already exists: assignment for tarvo-stale"},
           {"an Ungrouped Skill as Group", Request("tarvo-solo", "x", "lone", {true}),
            "skills: destination Skill already exists: \"x\" conflicts with another Skill"},
       }) {
    std::map<std::string, std::string> tree = Tree(w_.home.path());
    base::Partial<CopyResult> r = d_.Copy(ctx_, c.req);
    EXPECT_THAT(r.error, ErrorHasSubstr(c.text)) << c.name;
    EXPECT_EQ(r.value, CopyResult{}) << c.name;
    EXPECT_EQ(Tree(w_.home.path()), tree) << c.name;
  }
  EXPECT_THAT(FormFields(d_.Copy(ctx_, Request("tarvo-solo", "Fmt Copy", "kit", {true})).error),
              ElementsAre("name: Another Skill in this Group already has this name. Choose another."));
  EXPECT_THAT(Distribution(nullptr).Copy(ctx_, Request("tarvo-solo", "x", "", {true})),
              ErrorText("skills: Profile manager resolver is unavailable"));
}

TEST_F(CopyTest, TheSourceMustBeIndependentFilesThatHoldStillWhileRead) {
  auto refused = [&](std::string_view text) {
    std::map<std::string, std::string> tree = Tree(w_.home.path());
    base::Partial<CopyResult> r = d_.Copy(ctx_, Request("tarvo-tools-fmt", "Fmt", "", {true}));
    EXPECT_EQ(Tree(w_.home.path()), tree);
    return r.error.Message() == text ? std::string() : r.error.Message();
  };
  ASSERT_EQ(::symlink("/nowhere", S("tools/fmt/dangling").c_str()), 0);
  EXPECT_EQ(refused("skills: source Skill contains symlink \"dangling\""), "");
  ::unlink(S("tools/fmt/dangling").c_str());
  ASSERT_EQ(::mkfifo(S("tools/fmt/scripts/pipe").c_str(), 0600), 0);
  EXPECT_EQ(refused("skills: source Skill contains special or linked file \"scripts/pipe\""), "");
  ::unlink(S("tools/fmt/scripts/pipe").c_str());
  ASSERT_EQ(::link(S("tools/fmt/data.txt").c_str(), (w_.work.path() + "/elsewhere.txt").c_str()), 0);
  EXPECT_EQ(refused("skills: source Skill contains special or linked file \"data.txt\""), "");
  ::unlink((w_.work.path() + "/elsewhere.txt").c_str());

  // A file rewritten to another length while read, and one touched meanwhile.
  Manager& source = *w_.managers["work"];
  source.SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "read" && path == S("tools/fmt/data.txt")) base::testing::WriteFileOrDie(path, "longer secret\n");
    return {};
  });
  EXPECT_EQ(refused("skills: source Skill changed while reading \"data.txt\""), "");
  source.SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "read" && path == S("tools/fmt/data.txt")) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
      ::utimensat(AT_FDCWD, S("tools/fmt/SKILL.md").c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return {};
  });
  EXPECT_EQ(refused("skills: source Skill changed while copying"), "");
  source.SetFaultHookForTest({});
  EXPECT_THAT(d_.Copy(ctx_, Request("tarvo-tools-fmt", "Fmt", "", {true})), IsOk());
}

TEST_F(CopyTest, BulkCopiesNameOnlyNewGroupsAndStopPartWay) {
  w_.work.Skill("tools/lint");
  w_.work.Skill("crew/a");
  w_.work.Write("skills/crew/a/.tarnwick-skill.json", "{\"version\": 1, \"name\": \"Same\"}\n");
  w_.work.Skill("crew/b");
  w_.work.Write("skills/crew/b/.tarnwick-skill.json", "{\"version\": 1, \"name\": \"same!\"}\n");
  ASSERT_THAT(SaveGroupNames(w_.work.path(), {{"tools", "Tool Kit"}, {"crew", "The Crew"}}), IsOk());
  BulkResult applied;
  struct Case {
    std::vector<std::string> ids;
    std::optional<Assignment> assignment;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"tarvo-solo"}, std::nullopt, "skills: choose destination Agent access explicitly"},
           {{}, Assignment{true}, "skills: select at least one Skill"},
           {{"tarvo-solo", "tarvo-solo"},
            Assignment{true},
            "skills: the selection contains an empty or repeated Skill; select again"},
           // Two Skills of one Group whose names give one folder: refused together.
           {{"tarvo-crew-a", "tarvo-crew-b"}, Assignment{true}, "skills: destination Skill already exists"},
       }) {
    std::map<std::string, std::string> tree = Tree(w_.home.path());
    EXPECT_THAT(d_.BulkCopy(ctx_, "work", c.ids, "home", c.assignment, applied), ErrorHasSubstr(c.text)) << c.text;
    EXPECT_TRUE(applied.applied.empty());
    EXPECT_EQ(Tree(w_.home.path()), tree);
  }

  // "crew" exists in the destination under a name of its own, "tools" does not.
  std::filesystem::create_directories(H("crew"));
  ASSERT_THAT(SaveGroupNames(w_.home.path(), {{"crew", "Mine"}}), IsOk());
  ASSERT_THAT(
      d_.BulkCopy(ctx_, "work", {"tarvo-tools-fmt", "tarvo-crew-a"}, "home", Assignment{false, {"cat"}, {}}, applied),
      IsOk());
  ASSERT_EQ(applied.applied.size(), 2u);
  EXPECT_EQ(applied.applied[0].source_id, "tarvo-tools-fmt");
  EXPECT_EQ(applied.applied[0].skill.id, "tarvo-tools-formatter");  // the folder comes from the display name
  EXPECT_EQ(applied.applied[1].skill.id, "tarvo-crew-same");
  EXPECT_EQ(LoadGroupNames(w_.home.path()).names, (GroupNames{{"crew", "Mine"}, {"tools", "Tool Kit"}}));
  EXPECT_TRUE(testing::IsLink(w_.home.Link("cat", "tarvo-tools-formatter")));

  // The second install fails: the first copy stays, and says so.
  Manager& home = *w_.managers["home"];
  int stages = 0;
  home.SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "stage" && ++stages == 2) return base::Errno("rename", path, ENOSPC);
    return {};
  });
  base::Error partial =
      d_.BulkCopy(ctx_, "work", {"tarvo-solo", "tarvo-tools-lint"}, "home", Assignment{true}, applied);
  EXPECT_THAT(partial, ErrorHasSubstr("skills: bulk copy stopped after applying changes to 1 of 2 Skills; review the "
                                      "refreshed Skills: rename "));
  ASSERT_EQ(applied.applied.size(), 1u);
  EXPECT_EQ(applied.applied[0].skill.id, "tarvo-solo");
  EXPECT_TRUE(testing::Exists(H("solo/SKILL.md")));
  EXPECT_FALSE(testing::Exists(H("tools/lint")));
  EXPECT_TRUE(FormFields(partial).empty());  // something was applied: no form text
}

TEST_F(CopyTest, AnAgentsCopyCapturesAsItsAcceptedWork) {
  // Agent ann's turn holds admitted work in the source while a snapshot waits for it: the
  // capture passes as ann's work, and the install is an ordinary change of the destination.
  std::optional<profiles::AgentWork> work = w_.work.scope().AcquireAgentWork("ann");
  ASSERT_TRUE(work.has_value());
  std::thread snap([&] { (void)w_.work.scope().AcquireSnapshot(ctx_); });
  ASSERT_TRUE(base::testing::Eventually([&] { return profiles::GateProbe::SnapshotWaiters(w_.work.scope()) == 1; }));
  EXPECT_THAT(d_.CopyFromAcceptedWork(ctx_, "ann", Request("tarvo-solo", "Solo", "", {true})), IsOk());
  work->Release();
  snap.join();
  EXPECT_TRUE(testing::Exists(H("solo/SKILL.md")));
}

// Copies one Skill of 200 files again and again under new names, reporting each one done.
[[noreturn]] void RunCopies(TwoProfiles& w, base::testing::Progress& progress) {
  Distribution d(&w);
  for (int i = 0;; ++i) {
    base::Partial<CopyResult> r =
        d.Copy(base::Context::Background(), {"work", "tarvo-big", "home", "Copy " + std::to_string(i), "", {true}});
    if (r.error) ::_exit(3);
    progress.Report();
  }
}

TEST(CopyCrashTest, AKilledCopyLeavesTheWholeSkillOrNone) {
  // A SIGKILL leaves the page cache whole, so the syncs' wait on a disk proves nothing here.
  TwoProfiles w{base::testing::InMemory{}};
  for (int i = 0; i < 200; ++i)
    w.work.Write("skills/big/f" + std::to_string(i) + ".txt", std::string(512, 'a' + i % 26));
  w.work.Skill("big");
  std::map<std::string, std::string> source = Tree(w.work.Skills() + "/big");
  std::mt19937 rng(53);
  for (int kill = 0; kill < 8; ++kill) {
    ASSERT_THAT(base::testing::KillAtRandomMoment(rng, {.max_delay = std::chrono::microseconds(100000)},
                                                  [&](base::testing::Progress& p) { RunCopies(w, p); }),
                IsOk());
    std::vector<CheckedSkill> listed = ListCheckedAt(w.home.Skills()).value();
    AssignmentState state = LoadAssignments(w.home.path()).value();
    for (const CheckedSkill& c : listed) {
      std::map<std::string, std::string> copy = Tree(c.skill.source_path);
      copy.erase("/.tarnwick-skill.json");
      EXPECT_EQ(copy, source) << c.skill.id << " after kill " << kill;
      EXPECT_EQ(state.skills.count(c.skill.id), 1u) << c.skill.id;  // never a folder without its access
    }
    // The next copy under a name a kill interrupted starts afresh: clear the destination.
    std::filesystem::remove_all(w.home.Skills());
    std::filesystem::remove(w.home.path() + "/state/skill-assignments.json");
  }
}

}  // namespace
}  // namespace domain::skills
