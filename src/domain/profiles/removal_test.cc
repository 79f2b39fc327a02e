// Removing Profiles on a real temporary home: the impact, what stays, what goes, and that
// nothing outside the Profile folder is touched.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::Home;
namespace stdfs = std::filesystem;

// Flattens a ListError into (field, message) pairs so a test can compare them in one EXPECT_EQ. An
// error of another type gives an empty vector, so a refusal that is not a form error fails the
// comparison too.
std::vector<std::pair<std::string, std::string>> FormErrors(const base::Error& err) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* list = base::As<platform::formerrors::ListError>(err)) {
    for (const auto& e : list->list().errors) out.emplace_back(e.field, e.message);
  }
  return out;
}

// Records the coordinator's calls; `prepare_error` and `complete_error` make them fail.
struct FakeCoordinator : ProfileRemovalCoordinator {
  // The call is logged before the error is looked at, so a failed prepare still shows up in
  // `calls`. It hands out no finish callback, so no "finish" entry can follow it.
  base::Result<RemovalFinish> PrepareProfileRemoval(const ID& id) override {
    calls.push_back("prepare " + id);
    if (prepare_error) return prepare_error;
    // The callback captures `this`, so the fake has to live until the removal has called it.
    return RemovalFinish([this](bool committed) { calls.push_back(committed ? "finish true" : "finish false"); });
  }
  base::Error CompleteProfileRemoval(const ID& id) override {
    calls.push_back("complete " + id);
    return complete_error;
  }
  std::vector<std::string> calls;
  // A default-constructed Error counts as no error, so both steps succeed until a test sets one of
  // these.
  base::Error prepare_error, complete_error;
};

// A Profile with content of every kind, a link to a folder outside the home inside it, and
// agents/ itself a link to another outside folder.
struct Fixture {
  // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a constructor. The home
  // has to be open before Create can use its owner.
  Fixture() {
    EXPECT_THAT(h.Open(), IsOk());
    scope = MUST(h.owner->Create({"work", "Work", testing::PNGDataURL(), "", ""}));
    outside = h.dir.Join("outside");
    stdfs::create_directories(outside + "/keep");
    base::testing::WriteFileOrDie(outside + "/keep/precious.txt", "keep me");
    base::testing::WriteFileOrDie(outside + "/agent/agent.json", "{}");
    const std::string root = scope.root;
    // The name must be free before the link can take it. stdfs::remove deletes a directory only
    // when it is empty and throws otherwise, so this also relies on Create leaving agents/ empty.
    stdfs::remove(root + "/agents");
    stdfs::create_directory_symlink(outside + "/agent", root + "/agents");
    stdfs::create_directories(root + "/groups/team");
    // Sits beside "team" and the link "linked", yet the expected group count is 1.
    stdfs::create_directories(root + "/groups/.hidden");
    stdfs::create_directory_symlink(outside + "/keep", root + "/groups/linked");
    h.Write("profiles/work/skills/writing/SKILL.md", "# w");
    // One Skill directly under skills/ and one nested in a folder make the expected two. The loose
    // notes.md and the link "escape" must not add to them.
    h.Write("profiles/work/skills/team/editing/SKILL.md", "# e");
    h.Write("profiles/work/skills/notes.md", "n");
    stdfs::create_directory_symlink(outside + "/keep", root + "/skills/escape");
    stdfs::create_directories(root + "/tasks/t1");
    stdfs::create_directories(root + "/tasks/.trash");
    h.Write("profiles/work/task-groups/order.json", "{}");
    h.Write("profiles/work/output/main/report.md", "12345");
    h.Write("profiles/work/output/main/data.csv", "123");
    h.Write("profiles/work/USER.md", "about me");
    h.Write("profiles/work/notes.txt", "mine");
    // Follows the naming of managed images but is not the Profile's current one; it must be left
    // out of other_root_items and still survive removal.
    h.Write("profiles/work/image-" + std::string(64, 'a') + ".png", "old image");
    // Lies outside the Profile's root, so removal has to clear it separately from the folder's own
    // contents.
    h.Write("cache/profile-versions/work/1/package.twprofile", "zip");
  }
  // Members are destroyed in reverse order, so the Scope goes before the Home it came from.
  Home h;
  Scope scope;
  std::string outside;
};

TEST(RemovalImpactTest, CountsWithoutFollowingLinks) {
  Fixture f;
  RemovalImpact impact = MUST(f.h.owner->ImpactOfRemoval("work"));
  EXPECT_EQ(impact.profile_id, "work");
  EXPECT_EQ(impact.name, "Work");
  EXPECT_EQ(impact.agent_count, 0);  // agents/ is a link
  EXPECT_EQ(impact.group_count, 1);
  EXPECT_EQ(impact.skill_count, 2);
  EXPECT_EQ(impact.task_count, 1);
  EXPECT_EQ(impact.profile_state_files, 1);
  // The 8 bytes are the text "about me" in USER.md.
  EXPECT_EQ(impact.shared_context_bytes, 8);
  EXPECT_EQ(impact.output_files, 2);
  // 5 bytes of report.md ("12345") plus 3 of data.csv ("123").
  EXPECT_EQ(impact.output_bytes, 8);
  EXPECT_EQ(impact.other_root_items, 1);  // notes.txt; managed images are not counted
  EXPECT_TRUE(impact.deletion_allowed);
  EXPECT_EQ(impact.blocker_reason, "");

  // A bare root counts nothing.
  Scope bare = f.h.Create("bare", "Bare");
  // The folders are deleted, not just emptied, so the impact call has to accept missing ones and
  // still succeed.
  for (const char* d : {"agents", "groups", "skills", "tasks", "output", "state"})
    stdfs::remove_all(bare.root + "/" + d);
  stdfs::remove(bare.root + "/USER.md");
  impact = MUST(f.h.owner->ImpactOfRemoval("bare"));
  // profile.json is still in the root here, so a zero sum also shows that it is not counted as an
  // other root item.
  EXPECT_EQ(impact.agent_count + impact.group_count + impact.skill_count + impact.task_count + impact.output_files +
                impact.profile_state_files + impact.shared_context_bytes + impact.other_root_items,
            0);
}

TEST(RemoveTest, LeavesOutputMarkerAndUnknownEntriesAndNothingOutside) {
  Fixture f;
  FakeCoordinator coordinator;
  f.h.owner->ConfigureRemoval(&coordinator);
  const std::string image = f.scope.profile.image;
  ASSERT_THAT(f.h.owner->Remove({"work", "Work"}), IsOk());
  // The finish callback runs last, after the runtime was closed, and is told that the removal was
  // committed.
  EXPECT_THAT(coordinator.calls, ElementsAre("prepare work", "complete work", "finish true"));

  // ElementsAre checks order and completeness, so any further entry fails here. The links agents/,
  // groups/linked and skills/escape are gone along with the folders that held them.
  EXPECT_THAT(testing::Names(f.scope.root),
              ElementsAre("image-" + std::string(64, 'a') + ".png", "notes.txt", "output", "profile.json"));
  EXPECT_EQ(f.h.Read("profiles/work/output/main/report.md"), "12345");
  // profile.json stays behind as the marker: it still parses, keeps the name and carries the
  // deleted flag.
  Profile marker = MUST(ReadMetadata(f.scope.root + "/profile.json", false));
  EXPECT_TRUE(marker.deleted);
  EXPECT_EQ(marker.name, "Work");
  EXPECT_FALSE(testing::Exists(f.h.Path("cache/profile-versions/work")));
  // The link targets outside survive.
  EXPECT_EQ(base::testing::ReadFileOrDie(f.outside + "/keep/precious.txt"), "keep me");
  EXPECT_EQ(base::testing::ReadFileOrDie(f.outside + "/agent/agent.json"), "{}");

  // Gone from the registry, its image unserved, its ID kept.
  EXPECT_THAT(f.h.owner->Resolve("work"), ErrorIs(&kErrProfileNotFound));
  EXPECT_THAT(f.h.owner->ImageAsset("work", image), ErrorIs(&kErrProfileNotFound));
  // The check itself succeeds; it is the answer that says the ID cannot be taken again.
  EXPECT_FALSE(MUST(f.h.owner->ValidateID("work")).available);
  for (const Profile& p : MUST(f.h.owner->List())) EXPECT_NE(p.id, "work");
  // Late users of the old Scope find it removed.
  EXPECT_THAT(f.scope.WithProfileMutation([](const MutationToken&) { return base::Error(); }),
              ErrorIs(&kErrProfileRemoved));
  // Work on a removed Profile is refused with an empty optional, not with an error as for
  // mutations.
  EXPECT_FALSE(f.scope.AcquireAgentWork("main"));
}

TEST(RemoveTest, RefusalsChangeNothing) {
  Fixture f;
  FakeCoordinator coordinator;
  f.h.owner->ConfigureRemoval(&coordinator);
  std::vector<std::string> before = testing::Names(f.scope.root);
  // Compares the top-level names in the root and the deleted flag, not file contents; `what` names
  // the refusal that preceded a failure.
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(testing::Names(f.scope.root), before) << what;
    EXPECT_FALSE(MUST(ReadMetadata(f.scope.root + "/profile.json", false)).deleted) << what;
  };

  // The typed name must match exactly: a trailing space, the ID in lower case, another name and an
  // empty string are each refused.
  for (std::string_view typed : {"Work ", "work", "Old name", ""}) {
    base::Error err = f.h.owner->Remove({"work", std::string(typed)});
    EXPECT_THAT(err, ErrorIs(&kErrConfirmationMismatch));
    EXPECT_EQ(
        FormErrors(err),
        (std::vector<std::pair<std::string, std::string>>{{"confirmationName", "Type \"Work\" to confirm removal."}}));
  }
  unchanged("confirmation");

  for (const char* id : {"default"}) {
    // For the default Profile the impact call itself fails, unlike the busy case below, where it
    // succeeds and reports a blocker. The empty field name ties the message to no input field.
    for (bool impact : {true, false}) {
      base::Error err = impact ? f.h.owner->ImpactOfRemoval(id).error() : f.h.owner->Remove({id, "Default"});
      EXPECT_EQ(FormErrors(err),
                (std::vector<std::pair<std::string, std::string>>{{"", "The default Profile cannot be removed."}}));
    }
  }

  // A running turn: the impact shows the blocker and removal refuses with the same words.
  {
    // Held until the end of this block. Its destruction ends the turn, which lets the next removal
    // get as far as the coordinator.
    std::optional<AgentWork> turn = f.scope.AcquireAgentWork("main");
    RemovalImpact impact = MUST(f.h.owner->ImpactOfRemoval("work"));
    EXPECT_FALSE(impact.deletion_allowed);
    const std::string busy = "Stop or wait for active and queued work in this Profile before removing it.";
    EXPECT_EQ(impact.blocker_reason, busy);
    base::Error err = f.h.owner->Remove({"work", "Work"});
    EXPECT_THAT(err, ErrorIs(&kErrProfileBusy));
    EXPECT_EQ(FormErrors(err), (std::vector<std::pair<std::string, std::string>>{{"", busy}}));
  }
  unchanged("busy");

  // A coordinator that cannot stop the Services aborts before anything is marked.
  coordinator.prepare_error = base::Error::New("stop Service web: timed out");
  EXPECT_THAT(f.h.owner->Remove({"work", "Work"}), ErrorHasSubstr("profiles: prepare removal: stop Service web"));
  unchanged("prepare");
  coordinator.prepare_error = {};
  // A single entry for all the attempts above: wrong names, the default Profile and a busy Profile
  // are refused before the coordinator is asked. No "finish" follows, since the failed prepare
  // returned no callback.
  EXPECT_THAT(coordinator.calls, ElementsAre("prepare work"));
  // ...and the Profile is usable again.
  EXPECT_TRUE(f.scope.AcquireAgentWork("main"));
}

TEST(RemoveTest, FailuresAfterTheMarkerAreReportedButTheProfileIsGone) {
  Fixture f;
  FakeCoordinator coordinator;
  coordinator.complete_error = base::Error::New("close runtime: stuck");
  f.h.owner->ConfigureRemoval(&coordinator);
  EXPECT_THAT(f.h.owner->Remove({"work", "Work"}),
              ErrorHasSubstr("profiles: complete runtime removal: close runtime: stuck"));
  // The failed completion does not turn the outcome into "finish false": the Profile is already
  // marked as deleted, so the removal counts as committed.
  EXPECT_THAT(coordinator.calls, ElementsAre("prepare work", "complete work", "finish true"));
  EXPECT_THAT(f.h.owner->Resolve("work"), ErrorIs(&kErrProfileNotFound));
  // Content is deleted even though completing the runtime removal failed.
  EXPECT_FALSE(testing::Exists(f.scope.root + "/skills"));
}

// ConfigureRemoval is never called here, so removal has to work with no coordinator at all.
TEST(RemoveTest, WithoutCoordinatorStillMarksAndDeletes) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  Scope scope = h.Create("solo", "Solo");
  ASSERT_THAT(h.owner->Remove({"solo", "Solo"}), IsOk());
  // "output" stays even though the test wrote nothing into it.
  EXPECT_THAT(testing::Names(scope.root), ElementsAre("output", "profile.json"));
}

}  // namespace
}  // namespace domain::profiles
