// Start-up recovery of interrupted updates on a real home: journals restored or finished by the
// Profile's version, refused journals that change nothing, orphan backups and stage folders.

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/update_plans.h"
#include "domain/profiles/update_test_support.h"

namespace domain::profiles {
namespace {

namespace sfs = std::filesystem;
using base::testing::ErrorText;
using base::testing::IsOk;

// Exercises start-up recovery by laying out on disk what a crashed update would leave and then
// opening the home again. SetUp opens a fresh home and links one Profile at version 1; each
// fixture test then writes some mix of plan, journal, backup and changed content, and calls Open
// once more, which is the step under test. The version in profile.json decides the outcome, so
// Link is how a test chooses between restoring and finishing. Results are judged by comparing
// whole-tree snapshots, so they must be taken after the last deliberate change. The final test
// needs no home and checks the journal writer directly.
constexpr std::string_view kPublished = "published_profile_0123456789abcdef0123456789abcdef";
// The 15-character prefix plus 32 letters gives 47 characters, the exact length a stored plan's ID
// must have. A shorter ID would make WritePlan fail.
const std::string kPlanID = "profile_update_" + std::string(32, 'a');

// The helpers build valid records for one Profile, "field", going from version 1 to 2; a test
// changes just the part it is about.
class RecoveryTest : public ::testing::Test {
 protected:
  // This first Open meets no journal, so it must succeed. Recovery is tested by the later Open
  // calls.
  void SetUp() override {
    ASSERT_THAT(h_.Open(), IsOk());
    Link("field", 1);
  }
  // A Profile linked to the Published Profile at `version`.
  void Link(const std::string& id, int64_t version) {
    // Creation is skipped for an existing Profile, so a test can call Link again just to move the
    // version, as from 1 to 2 once the content is installed.
    if (!sfs::exists(h_.Path("profiles/" + id))) h_.Create(id, "Field " + id);
    std::string path = h_.Path("profiles/" + id + "/profile.json");
    // The record is read, changed and written back so that its other fields survive.
    Profile p = MUST(ReadMetadata(path, false));
    p.published_profile_id = std::string(kPublished);
    p.base_version = version;
    ASSERT_THAT(WriteMetadata(path, p), IsOk());
  }
  std::string Root(const std::string& rel = "") const {
    return h_.Path("profiles/field") + (rel.empty() ? "" : "/" + rel);
  }
  // A journal that passes validation as it stands: no entries, and created_directories left unset.
  // Its IDs and versions agree with WritePlan, and its base version agrees with SetUp.
  PendingProfileUpdate Journal() const {
    PendingProfileUpdate j;
    j.profile_id = "field";
    j.plan_id = kPlanID;
    j.published_profile_id = std::string(kPublished);
    j.base_version = 1;
    j.target_version = 2;
    return j;
  }
  void WritePlan() {
    StoredUpdatePlan stored;
    stored.plan.id = kPlanID;
    stored.plan.profile_id = "field";
    stored.plan.published_profile_id = std::string(kPublished);
    stored.plan.base_version = 1;
    stored.plan.target_version = 2;
    // Validation looks at the form of the digests and not at the content they describe, so one
    // string of 64 hex digits serves for all three.
    stored.base_digest = stored.target_digest = stored.local_digest = std::string(64, 'c');
    ASSERT_THAT(WriteUpdatePlan(h_.home, stored), IsOk());
  }
  std::string State(const std::string& name) const { return UpdateStateDir(h_.home) + "/" + name; }

  testing::Home h_;
};

// The update had replaced notes/a.md (backed up), added notes/new.md, removed old.md, turned
// link l into a file and created the folder x with x/y/z.md; the folder "gone" it created is by
// now a file, which is not the update's to remove, and nothing can be below it.
TEST_F(RecoveryTest, AtTheBaseVersionRestoresLastFirstAndKeepsThePlan) {
  base::testing::WriteFileOrDie(Root("notes/a.md"), "before\n");
  ::chmod(Root("notes/a.md").c_str(), 0640);
  base::testing::WriteFileOrDie(Root("old.md"), "old\n");
  sfs::create_symlink("notes/a.md", Root("l"));
  // Taken while the Profile is still whole. It covers the Profile's root alone, so the plan,
  // journal and backup written below under state/ do not disturb the comparison.
  const auto before = testing::TreeOf(Root());

  WritePlan();
  // The backup holds the two regular files that were replaced or removed. The link needs no copy,
  // because its journal entry carries the target.
  base::testing::WriteFileOrDie(State("field.backup/notes/a.md"), "before\n");
  base::testing::WriteFileOrDie(State("field.backup/old.md"), "old\n");
  PendingProfileUpdate j = Journal();
  // An entry tells what stood at the path before the update. An empty kind means nothing did, so
  // restoring removes whatever is there now; "file" takes the content from the backup and the mode
  // from the entry; "link" is rebuilt from the last field.
  j.entries = {{"notes/a.md", "file", 0640, ""},
               {"notes/new.md", "", 0, ""},
               {"old.md", "file", 0644, ""},
               {"l", "link", 0, "notes/a.md"},
               {"x/y/z.md", "", 0, ""},
               {"gone/f", "", 0, ""}};
  // Only the topmost new folder is listed. x/y is not, yet it has to disappear along with x, since
  // the final comparison allows no leftover folder.
  j.created_directories = std::vector<std::string>{"x", "gone"};
  ASSERT_THAT(WritePendingUpdate(h_.home, j), IsOk());

  // The half-installed state a crash leaves.
  base::testing::WriteFileOrDie(Root("notes/a.md"), "after\n");
  base::testing::WriteFileOrDie(Root("notes/new.md"), "new\n");
  sfs::remove(Root("old.md"));
  sfs::remove(Root("l"));
  base::testing::WriteFileOrDie(Root("l"), "a file now\n");
  base::testing::WriteFileOrDie(Root("x/y/z.md"), "z\n");
  // With a file at "gone", the path gone/f cannot exist. Recovery has to take that as already
  // removed rather than fail on it.
  base::testing::WriteFileOrDie(Root("gone"), "mine\n");

  // profile.json still says version 1, the journal's base, so this start restores.
  ASSERT_THAT(h_.Open(), IsOk());
  auto after = testing::TreeOf(Root());
  // The erase does two jobs: a count of 1 proves the user's file survived, and dropping it leaves
  // a tree that can equal the snapshot, which never had it.
  EXPECT_EQ(after.erase("gone"), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(h_.Read("profiles/field/gone"), "mine\n");
  // The update did not happen, so its plan stays available, while the journal and backup have
  // served their purpose and go.
  EXPECT_TRUE(sfs::exists(UpdatePlanPath(h_.home, "field")));
  EXPECT_FALSE(sfs::exists(PendingUpdatePath(h_.home, "field")));
  EXPECT_FALSE(sfs::exists(UpdateBackupPath(h_.home, "field")));
}

// A Profile already at the journal's target version counts as fully installed. What remains is
// clearing the plan, journal and backup.
TEST_F(RecoveryTest, AtTheTargetVersionFinishesWithoutTouchingContent) {
  WritePlan();
  // The backup differs from the installed text on purpose: a restore made by mistake would put
  // "before" back and show up in the tree comparison.
  base::testing::WriteFileOrDie(State("field.backup/notes/a.md"), "before\n");
  PendingProfileUpdate j = Journal();
  j.entries = {{"notes/a.md", "file", 0644, ""}};
  ASSERT_THAT(WritePendingUpdate(h_.home, j), IsOk());
  base::testing::WriteFileOrDie(Root("notes/a.md"), "after\n");
  // Moving the version rewrites profile.json, which is part of the tree, so it has to come before
  // the snapshot.
  Link("field", 2);
  const auto installed = testing::TreeOf(Root());

  ASSERT_THAT(h_.Open(), IsOk());
  EXPECT_EQ(testing::TreeOf(Root()), installed);
  EXPECT_FALSE(sfs::exists(UpdatePlanPath(h_.home, "field")));
  EXPECT_FALSE(sfs::exists(PendingUpdatePath(h_.home, "field")));
  EXPECT_FALSE(sfs::exists(UpdateBackupPath(h_.home, "field")));
  // The state folder itself stays; just its contents for this Profile are cleared.
  EXPECT_TRUE(sfs::exists(State(".")));
}

// Journals that no update of this Profile could have written stop the start and change nothing:
// not the content, not the journal, not the backup.
TEST_F(RecoveryTest, RefusedJournalsStopTheStartAndChangeNothing) {
  // A second real Profile, so that the path ../other/USER.md points at something that exists and
  // other.pending.json carries the name of a known Profile.
  Link("other", 1);
  struct Case {
    std::string name;
    std::string file;  // the journal's file name
    // Changes a valid journal in place. A null function means the file gets broken JSON instead.
    std::function<void(PendingProfileUpdate&)> edit;
    std::string error;
  };
  // Each edit spoils one aspect of an otherwise valid journal, so the expected error shows which
  // check stopped it.
  const std::vector<Case> cases = {
      {"directory kind", "field.pending.json", [](auto& j) { j.entries = {{"notes", "directory", 0755, ""}}; },
       "profiles: pending Profile update is invalid"},
      {"base equals target", "field.pending.json", [](auto& j) { j.target_version = 1; },
       "profiles: pending Profile update is invalid"},
      {"dot-dot path", "field.pending.json", [](auto& j) { j.entries = {{"../other/USER.md", "", 0, ""}}; },
       "profiles: pending Profile update is invalid"},
      {"dot-dot folder", "field.pending.json", [](auto& j) { j.created_directories = std::vector<std::string>{".."}; },
       "profiles: pending Profile update is invalid"},
      {"named for another Profile", "other.pending.json", [](auto&) {},
       "profiles: pending Profile update path does not match its Profile"},
      {"Profile at neither version", "field.pending.json",
       [](auto& j) {
         // 4 to 5 is a valid pair by itself, so the record passes its own checks and fails only
         // against the Profile, which is at 1.
         j.base_version = 4;
         j.target_version = 5;
       },
       "profiles: pending Profile update does not match the Profile version"},
      {"another Published Profile", "field.pending.json",
       [](auto& j) { j.published_profile_id = "published_profile_" + std::string(32, 'f'); },
       "profiles: pending Profile update does not match its Profile"},
      {"not JSON", "field.pending.json", nullptr, "profiles: pending Profile update is invalid"},
  };
  // Gives a wrongly started restore something to copy, so that it would be noticed.
  base::testing::WriteFileOrDie(State("field.backup/USER.md"), "backed up\n");
  const auto before = testing::TreeOf(h_.home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingProfileUpdate j = Journal();
    j.entries = {{"USER.md", "file", 0644, ""}};
    std::string text = "{\"formatVersion\": 2, ";
    if (c.edit) {
      c.edit(j);
      // Encoded by hand because WritePendingUpdate validates first and would refuse most of these
      // journals.
      text = MUST(base::json::MarshalIndent(j)) + "\n";
    }
    base::testing::WriteFileOrDie(State(c.file), text);
    // Taken with the journal in place, so the comparison after the failed start also proves that
    // the journal was kept.
    const auto with_journal = testing::TreeOf(h_.home);
    EXPECT_THAT(h_.Open(), ErrorText(c.error));
    EXPECT_EQ(testing::TreeOf(h_.home), with_journal);
    // Each case must meet its own journal alone; one left behind would stop the next start with
    // the wrong error.
    sfs::remove(State(c.file));
  }
  EXPECT_EQ(testing::TreeOf(h_.home), before);
}

TEST_F(RecoveryTest, OrphanBackupsAndStagesGoWhileAJournalsBackupStays) {
  // No journal names the Profile "gone", which is what makes this backup an orphan.
  base::testing::WriteFileOrDie(State("gone.backup/USER.md"), "orphan\n");
  base::testing::WriteFileOrDie(h_.Path("profiles/.profile-update-1234/profile.json"), "{}");
  // The bare prefix with nothing after it counts as a stage folder too.
  sfs::create_directories(h_.Path("profiles/.profile-update-"));
  ASSERT_THAT(h_.Open(), IsOk());
  EXPECT_FALSE(sfs::exists(State("gone.backup")));
  EXPECT_FALSE(sfs::exists(h_.Path("profiles/.profile-update-1234")));
  EXPECT_FALSE(sfs::exists(h_.Path("profiles/.profile-update-")));

  // Without a state folder the stages still go.
  sfs::remove_all(UpdateStateDir(h_.home));
  sfs::create_directories(h_.Path("profiles/.profile-update-x/agents"));
  ASSERT_THAT(h_.Open(), IsOk());
  EXPECT_FALSE(sfs::exists(h_.Path("profiles/.profile-update-x")));

  // A backup whose journal cannot be settled stays with it for the next start.
  base::testing::WriteFileOrDie(State("field.backup/USER.md"), "kept\n");
  PendingProfileUpdate j = Journal();
  // Valid as a record, but the Profile is at 1, neither 7 nor 8, so recovery can choose neither
  // restoring nor finishing.
  j.base_version = 7;
  j.target_version = 8;
  ASSERT_THAT(WritePendingUpdate(h_.home, j), IsOk());
  EXPECT_THAT(h_.Open(), ErrorText("profiles: pending Profile update does not match the Profile version"));
  EXPECT_EQ(base::testing::ReadFileOrDie(State("field.backup/USER.md")), "kept\n");
}

// The older updates staged a whole copy of the root and swapped it in: a crash after the swap
// swaps the old root back (on real folders, one renameat2 step) and keeps the plan.
TEST_F(RecoveryTest, LegacyJournalSwapsTheStagedBaseBack) {
  WritePlan();
  base::testing::WriteFileOrDie(Root("notes/base.md"), "base\n");
  const std::string stage = h_.Path("profiles/.profile-update-old");
  // Copied before Link moves the Profile on, so the stage holds profile.json at version 1 and
  // plays the old root after the swap.
  sfs::copy(Root(), stage, sfs::copy_options::recursive | sfs::copy_options::copy_symlinks);
  const auto base_tree = testing::TreeOf(Root());
  sfs::remove(Root("notes/base.md"));
  base::testing::WriteFileOrDie(Root("notes/target.md"), "target\n");
  // The Profile is now at the target version. A current journal would be finished here, but a
  // legacy one goes back to the base.
  Link("field", 2);

  // Written as raw text, because WritePendingUpdate accepts the current format alone and this is
  // format 1 with a stagePath.
  auto legacy = [&](const std::string& stage_path) {
    return fmt::format(
        "{{\"formatVersion\": 1, \"profileId\": \"field\", \"publishedProfileId\": \"{}\", \"baseVersion\": 1, "
        "\"targetVersion\": 2, \"stagePath\": \"{}\"}}\n",
        kPublished, stage_path);
  };
  // A stage outside profiles/ is refused and nothing moves.
  base::testing::WriteFileOrDie(PendingUpdatePath(h_.home, "field"), legacy(h_.Path("state/.profile-update-old")));
  EXPECT_THAT(h_.Open(), ErrorText("profiles: pending Profile update is invalid"));
  EXPECT_TRUE(sfs::exists(Root("notes/target.md")));

  base::testing::WriteFileOrDie(PendingUpdatePath(h_.home, "field"), legacy(stage));
  ASSERT_THAT(h_.Open(), IsOk());
  EXPECT_EQ(testing::TreeOf(Root()), base_tree);
  // Version 1 can only have come from the staged profile.json, which shows that the roots were
  // exchanged.
  EXPECT_EQ(MUST(ReadMetadata(Root("profile.json"), false)).base_version, 1);
  EXPECT_FALSE(sfs::exists(stage));
  EXPECT_FALSE(sfs::exists(PendingUpdatePath(h_.home, "field")));
  EXPECT_TRUE(sfs::exists(UpdatePlanPath(h_.home, "field")));
}

TEST(PendingUpdateRecordTest, ChecksAndWritesTheJournal) {
  base::testing::TempDir dir;
  PendingProfileUpdate j;
  j.profile_id = "field";
  j.plan_id = "profile_update_x";  // the journal asks for the prefix only
  j.published_profile_id = std::string(kPublished);
  j.base_version = 1;
  // Versions may skip: 1 to 3 is accepted, since the target just has to be above the base.
  j.target_version = 3;
  ASSERT_THAT(WritePendingUpdate(dir.path(), j), IsOk());
  // Pins the exact bytes: field order, two-space indent, final newline, and null rather than an
  // empty list for created_directories that was never set.
  EXPECT_EQ(base::testing::ReadFileOrDie(PendingUpdatePath(dir.path(), "field")),
            "{\n  \"formatVersion\": 2,\n  \"profileId\": \"field\",\n  \"planId\": \"profile_update_x\",\n"
            "  \"publishedProfileId\": \"" +
                std::string(kPublished) +
                "\",\n  \"baseVersion\": 1,\n  \"targetVersion\": 3,\n  \"entries\": [],\n"
                "  \"createdDirectories\": null\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat(PendingUpdatePath(dir.path(), "field").c_str(), &st), 0);
  // The journal is readable by its owner alone, and so is the folder made for it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(UpdateStateDir(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  j.plan_id = "update_x";
  // Refused before anything is written, so the valid journal from above is still there for the
  // next call to remove.
  EXPECT_THAT(WritePendingUpdate(dir.path(), j), ErrorText("profiles: pending Profile update is invalid"));
  EXPECT_THAT(FinishProfileUpdate(dir.path(), "field", true), IsOk());  // the plan was never there
  EXPECT_FALSE(sfs::exists(PendingUpdatePath(dir.path(), "field")));
}

}  // namespace
}  // namespace domain::profiles
