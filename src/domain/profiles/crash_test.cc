// A process killed at any moment while it creates and removes Profiles leaves every Profile
// whole or absent, no stage behind, and each removal either not started or hidden.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"

#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/test_support.h"
#include "platform/atomicfile/testing/killed_writes.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {
namespace {

[[noreturn]] void RunChurn(const std::string& home, base::testing::Progress& progress, unsigned seed) {
  base::Result<std::unique_ptr<Owner>> owner = Owner::Open(home, nullptr);
  if (!owner.ok()) ::_exit(3);
  std::mt19937 rng(seed);
  const std::string image = testing::PNGDataURL(static_cast<uint8_t>(seed));
  for (;;) {
    base::Result<ID> id = (*owner)->SuggestID("P");
    if (!id.ok()) ::_exit(4);
    CreateInput in{*id, "Profile " + *id, rng() % 2 ? image : "", "", "#336699"};
    if (!(*owner)->Create(in).ok()) ::_exit(5);
    base::Result<std::vector<Profile>> all = (*owner)->List();
    if (!all.ok()) ::_exit(6);
    if (all->size() > 3 && rng() % 2) {
      const Profile& victim = (*all)[1 + rng() % (all->size() - 1)];
      if ((*owner)->Remove({victim.id, victim.name})) ::_exit(7);
    }
    progress.Report();
  }
}

TEST(CrashSafetyTest, KilledCreatorAndRemoverLeavesWholeOrHiddenProfiles) {
  testing::Home h;
  ASSERT_THAT(h.Open(), base::testing::IsOk());
  std::mt19937 rng(2024);
  int kills = 0;
  int stages_seen = 0;  // kills that fell inside a creation
  // At least 6 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 6 || (kills < 40 && std::chrono::steady_clock::now() < deadline)) {
    ASSERT_THAT(base::testing::KillAtRandomMoment(rng, {.max_delay = std::chrono::microseconds(6000)},
                                                  [&](base::testing::Progress& progress) {
                                                    RunChurn(h.home, progress, static_cast<unsigned>(kills));
                                                  }),
                base::testing::IsOk());
    ++kills;
    for (const std::string& name : testing::Names(h.Path("profiles")))
      stages_seen += name.starts_with(".profile-stage-");

    ASSERT_THAT(h.Open(), base::testing::IsOk()) << "after kill " << kills;
    for (const std::string& name : testing::Names(h.Path("profiles"))) {
      EXPECT_FALSE(name.starts_with(".profile-stage-")) << "stage left after kill " << kills;
    }
    std::vector<Profile> all = MUST(h.owner->List());
    for (const Profile& p : all) {
      ASSERT_FALSE(p.broken) << p.id << " after kill " << kills;
      if (p.root_backed) continue;
      for (const char* entry :
           {"agents", "groups", "skills", "tasks", "output", "USER.md", "state/profile-onboarding.json"}) {
        EXPECT_TRUE(testing::Exists(h.Path("profiles/" + p.id + "/" + entry)))
            << p.id << " lacks " << entry << " after kill " << kills;
      }
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("stages_seen", stages_seen);
}

// Writers of an Agent's agent.json killed mid-write leave temporary files in the Agent folder:
// a capture for a package never takes them, and the next start takes them away once they are
// old enough not to belong to a write of someone else.
TEST(CrashSafetyTest, TemporariesOfKilledWritesNeverTravelAndGoAtALaterStart) {
  namespace killed = platform::atomicfile::testing;
  base::testing::TempDir dir;
  const std::string home = dir.Join("home");
  {
    std::unique_ptr<Owner> owner = Owner::Open(home, nullptr).value();
    ASSERT_TRUE(owner->Create(CreateInput{"p2", "Second", "", "", "#336699"}).ok());
  }
  const std::string agent = home + "/agents/a1";
  std::filesystem::create_directories(agent);
  const std::string record = std::string(200 << 10, ' ') + "{}\n";
  base::testing::WriteFileOrDie(agent + "/agent.json", record);
  std::vector<std::string> left = killed::KillWritersMidWrite(agent + "/agent.json", record);
  ASSERT_FALSE(left.empty()) << "no write was killed mid-way";
  // The same leftovers in a second Profile's Group folder.
  const std::string group = home + "/profiles/p2/groups/g1";
  std::filesystem::create_directories(group);
  base::testing::WriteFileOrDie(group + "/" + left[0], "partial");

  auto capture = [&] {
    platform::rootedfs::Root root = platform::rootedfs::Root::Open(agent).value();
    base::Result<std::vector<package::DefinitionFile>> files = package::CaptureDefinitionFiles(root, ".", "agents/a1");
    std::vector<std::string> paths;
    if (files.ok()) {
      for (const package::DefinitionFile& f : *files) paths.push_back(f.path);
    } else {
      ADD_FAILURE() << files.error().Message();
    }
    EXPECT_THAT(root.Close(), base::testing::IsOk());
    return paths;
  };
  EXPECT_THAT(capture(), ::testing::ElementsAre("agents/a1/agent.json"));

  // Right after the kill they are too young to be told from a write of another process.
  ASSERT_TRUE(Owner::Open(home, nullptr).ok());
  EXPECT_EQ(killed::TemporaryNames(agent).size(), left.size());
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
  for (const std::string& name : left) std::filesystem::last_write_time(agent + "/" + name, old);
  std::filesystem::last_write_time(group + "/" + left[0], old);
  ASSERT_TRUE(Owner::Open(home, nullptr).ok());
  EXPECT_THAT(killed::TemporaryNames(agent), ::testing::IsEmpty());
  EXPECT_THAT(killed::TemporaryNames(group), ::testing::IsEmpty());
  EXPECT_EQ(base::testing::ReadFileOrDie(agent + "/agent.json"), record);
  EXPECT_THAT(capture(), ::testing::ElementsAre("agents/a1/agent.json"));
}

}  // namespace
}  // namespace domain::profiles
