// Update checks, stored plans and previews on a real temporary home against the scripted
// account server: a publisher at version 3 and a Profile pulled at version 1 that the user has
// edited since.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/test_package.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/update_plans.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace update_check_test {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace scripted = platform::accountapi::testing;

// Runs an Owner's update check, planning and previews against a scripted server whose versions
// come from a second Owner. Side builds one such end with its home, definition owners, client and
// cache; the fixture publishes three versions through one Side, pulls the first through the other
// and then edits it. The tests change one input of a plan at a time, such as a local file, a cache
// entry, the plan file or the served package, and check which calls still succeed and with what
// text the others refuse. The expected rows and diffs rest on the fixture's exact file contents,
// so a change there has to be carried into the assertions.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The definition owners of the pulled Profile, with a structure and Skill state the test sets.
struct UpdateAgents : testing::Agents {
  package::ProfileStructure structure;
  // Answers from the field at every call, so a test that sets structure after planning makes the
  // next read differ from the planned state.
  base::Result<package::ProfileStructure> ReadProfileStructure(const Scope&) const override { return structure; }
};
// Works like UpdateAgents for Skills: state is read anew at every call and can be changed between
// plan and preview.
struct UpdateSkills : testing::Skills {
  package::SkillState state;
  base::Result<package::SkillState> ReadProfileSkillState(const Scope&) override { return state; }
};

// The owner in h is given plain pointers to the other members, so a Side has to stay at the
// address where it was built.
struct Side {
  testing::Home h;
  UpdateAgents agents;
  UpdateSkills skills;
  std::unique_ptr<RemoteClient> remote;
  std::unique_ptr<VersionCache> cache;
  explicit Side(scripted::AccountServer& server) {
    // A constructor cannot use the fatal ASSERT macros, and nothing below works without an open
    // home, so a failure ends the process.
    if (h.Open()) std::abort();
    h.owner->ConfigureContent(&agents, &skills);
    h.owner->ConfigureDefinitionInstall(&agents, &skills);
    remote = MUST(NewAccountRemote(server.ClientSettings()));
    h.owner->ConfigureDistribution(remote.get(), nullptr);
    // Gives the tests their own way to the cached versions: LoadOrDownloadProfileVersion makes a
    // VersionCache of its own over the Owner's home, and both work on the same files.
    cache = std::make_unique<VersionCache>(h.home);
    h.owner->ConfigureVersionCache(cache.get());
  }
  // Publishes in the two steps a user takes: prepare a review, then push with the version and
  // token that the review returned. A failure in either step comes back as the error.
  base::Result<accountapi::PublishReceipt> Publish(const std::string& changelog) {
    PushPreparation prep = TRY(h.owner->PreparePushReview(Ctx(), "default", {}));
    if (!prep.review) return base::Error::New("no review page");
    return h.owner->Push(Ctx(), {"default", prep.review->current_version, "", prep.review->review_token, {}, changelog});
  }
};

// Version 1 has a memory and a plan note; 2 changes both; 3 changes the memory again and adds a
// note. The pulled copy "field" is at 1, and its user rewrote the memory.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The order matters: each Publish takes the publisher's content as it is at that moment, and the
  // pull and the local edit come after all three.
  UpdateCheckTest() : publisher_(server_), user_(server_) {
    server_.SetDescriber(testing::DescribePackage);
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\n");
    // The ID from the first publication is kept and later names the Profile to pull and its cache
    // entries.
    published_ = MUST(publisher_.Publish("First")).published_profile_id;
    publisher_.agents.memory = "# Memory\nTwo.\n";
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\nTwo.\n");
    EXPECT_THAT(publisher_.Publish("Second").error(), IsOk());
    // The plan note stays as version 2 left it, so an update from 1 to 3 still contains that
    // change besides the new note.
    publisher_.agents.memory = "# Memory\nThree.\n";
    publisher_.h.Write("notes/new.md", "New.\n");
    EXPECT_THAT(publisher_.Publish("Third").error(), IsOk());

    PullInput pull;
    pull.published_profile_id = published_;
    // Pulls the first version although the server is at 3, which leaves two newer versions to plan
    // for.
    pull.version = 1;
    pull.id = "field";
    pull.name = "Field";
    pull.color = "#336699";
    pull.image_choice = "none";
    field_ = MUST(user_.h.owner->Pull(Ctx(), pull));
    // Version 1 has just "# Memory\n" here and both later versions rewrite it, so this edit makes
    // the file a conflict in either update.
    Edit("agents/main/MEMORY.md", "# Memory\nMine.\n");
  }
  // Writes below the root of the pulled copy and leaves the publisher's home alone; rel is
  // relative to that root.
  void Edit(const std::string& rel, const std::string& content) {
    base::testing::WriteFileOrDie(field_.root + "/" + rel, content);
  }
  // The tests damage, swap or remove the file at this path to steer what the next cache read
  // finds.
  std::string CachePath(int64_t version) { return user_.cache->PathOf("field", published_, version); }
  Owner& owner() { return *user_.h.owner; }

  scripted::AccountServer server_;
  Side publisher_;
  Side user_;
  std::string published_;
  Scope field_;
};

// Follows one user from the check to the previews: first the check, then a plan to 2, then a plan
// to 3 that takes its place.
TEST_F(UpdateCheckTest, ChecksPlansToEitherVersionAndPreviewsInThreeVersions) {
  UpdateAvailability check = MUST(owner().CheckUpdate(Ctx(), "field"));
  EXPECT_TRUE(check.available);
  EXPECT_EQ(check.base_version_label, "Profile version 1");
  EXPECT_EQ(check.target_version_label, "Profile version 3");
  EXPECT_EQ(check.changelog, "Third");
  ASSERT_TRUE(check.inventory_changes);
  std::vector<std::string> rows;
  for (const InventoryChange& r : *check.inventory_changes) rows.push_back(r.path + " " + r.status);
  // A superset match, because the inventory may list further paths that this test does not depend
  // on.
  EXPECT_THAT(rows, ::testing::IsSupersetOf({"agents/main/MEMORY.md changed", "notes/new.md added",
                                             "notes/plan.md changed"}));
  EXPECT_EQ(check.change_summary.added, 1);
  // The check alone must not leave a plan behind; the first one is written by PrepareUpdate below.
  EXPECT_FALSE(testing::Exists(UpdatePlanPath(user_.h.home, "field")));

  UpdatePlan two = MUST(owner().PrepareUpdate(Ctx(), "field", 2));
  EXPECT_THAT(two.id, ::testing::MatchesRegex("profile_update_[0-9a-f]{32}"));
  EXPECT_EQ(two.target_version_label, "Profile version 2");
  EXPECT_EQ(two.changelog, "Second");
  std::vector<std::string> changes;
  for (const UpdateChange& c : two.changes) changes.push_back(c.kind + " " + c.id + " " + c.classification);
  // The memory was changed on both sides, so it is a conflict; the plan note was changed by the
  // publisher alone. notes/new.md is missing because it first appears in version 3.
  EXPECT_THAT(changes, ElementsAre("file agents/main/MEMORY.md conflict", "file notes/plan.md upstream-only"));
  EXPECT_EQ(two.conflict_count, 1);
  EXPECT_EQ(two.approval_text, "Apply Profile version 2 to Field with the conflict choices I approved");
  EXPECT_EQ(two.apply_button_label, "Apply version 2");

  // The Profile has a single plan file, so this plan replaces the one to version 2, whose ID is
  // refused further down.
  UpdatePlan three = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  changes.clear();
  for (const UpdateChange& c : three.changes) changes.push_back(c.kind + " " + c.id + " " + c.classification);
  EXPECT_THAT(changes, ElementsAre("file agents/main/MEMORY.md conflict", "file notes/new.md upstream-only",
                                   "file notes/plan.md upstream-only"));
  EXPECT_EQ(three.changes[0].detail, "Agent Main: You and the publisher both changed this.");
  EXPECT_THAT(three.changes[0].choices, ElementsAre("local", "published"));
  // Compares the whole plan, which shows that writing and reading it back loses no field that the
  // comparison covers.
  EXPECT_EQ(MUST(owner().GetUpdatePlan("field", three.id)), three);
  EXPECT_THAT(owner().GetUpdatePlan("field", two.id).error(),
              ErrorHasSubstr("profiles: Profile update plan is no longer current"));

  // The conflict in three versions, with the user's and the publisher's diff against the base.
  std::vector<UpdateConflictPreview> conflicts = MUST(owner().PreviewUpdateConflicts(Ctx(), "field", three.id));
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].change, three.changes[0]);
  const ProfileChangePreview& memory = conflicts[0].preview;
  EXPECT_EQ(memory.context, "update");
  ASSERT_EQ(memory.files.size(), 1u);
  const ProfileFilePreview& file = memory.files[0];
  // The base is the content of version 1 as pulled, neither the user's text nor that of version 2.
  EXPECT_EQ(file.base.content, "# Memory\n");
  EXPECT_EQ(file.local.content, "# Memory\nMine.\n");
  EXPECT_EQ(file.published.content, "# Memory\nThree.\n");
  // Each diff is taken against the base, so the user's line and the publisher's line appear in
  // separate diffs.
  EXPECT_THAT(file.local_diff, HasSubstr("+Mine."));
  EXPECT_THAT(file.published_diff, HasSubstr("+Three."));

  // One change, a file inside no unit, and names that are not part of the update.
  ProfileChangePreview plan =
      MUST(owner().PreviewUpdateChange(Ctx(), {"field", three.id, "file", "notes/plan.md"}));
  ASSERT_EQ(plan.files.size(), 1u);
  // The user never touched this file, so the local side still has version 1's text.
  EXPECT_EQ(plan.files[0].local.content, "# Plan\n\nOne.\n");
  EXPECT_EQ(plan.detail, "Changed by the publisher.");
  // The first names a file the update does not change. The second names an Agent, while the rows
  // of this plan are all of the kind "file", so it is not found although the Agent's memory is in
  // the plan.
  for (const PreviewUpdateChangeInput& bad :
       {PreviewUpdateChangeInput{"field", three.id, "file", "agents/main/SOUL.md"},
        PreviewUpdateChangeInput{"field", three.id, "agent", "main"}}) {
    EXPECT_THAT(owner().PreviewUpdateChange(Ctx(), bad).error(),
                ErrorHasSubstr("profiles: requested change is not part of this update"))
        << bad.kind << " " << bad.id;
  }
  // The ID of the replaced plan is refused here as well, not just by GetUpdatePlan.
  EXPECT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", two.id).error(),
              ErrorHasSubstr("profiles: Profile update preview does not match the current plan"));
}

// Whatever the update reads of the Profile is bound to the plan: a change there makes every
// preview refuse with the stale text; a file the update does not touch may change freely.
TEST_F(UpdateCheckTest, ALocalChangeTheUpdateReadsMakesEveryPreviewStale) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool stale;
  };
  // The changes are not undone between cases: each one adds to the state the earlier ones left.
  for (const Case& c : std::vector<Case>{
           {"a planned file", [&] { Edit("agents/main/MEMORY.md", "# Memory\nMine, again.\n"); }, true},
           {"its permission bits", [&] { ASSERT_EQ(::chmod((field_.root + "/notes/plan.md").c_str(), 0600), 0); },
            true},
           {"an Agent moved", [&] { user_.agents.structure.agent_groups["main"] = "group_research"; }, true},
           {"a Skill's access",
            [&] { user_.skills.state.assignments["tarvo-notes"] = package::SkillAssignment{false, {"main"}, {}}; },
            true},
           {"an unplanned file", [&] { Edit("agents/main/SOUL.md", "# Soul\nChanged.\n"); }, false},
       }) {
    // Planning again in every round takes in the earlier changes, so the current case is the sole
    // difference between plan and preview.
    UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
    c.change();
    // notes/new.md is changed by none of the cases. That its preview is refused too shows that
    // staleness covers the whole plan, not just the row that moved.
    for (const PreviewUpdateChangeInput& in : {PreviewUpdateChangeInput{"field", plan.id, "file", "notes/new.md"},
                                               PreviewUpdateChangeInput{"field", plan.id, "file", "notes/plan.md"}}) {
      base::Error err = owner().PreviewUpdateChange(Ctx(), in).error();
      base::Error conflicts = owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error();
      if (!c.stale) {
        EXPECT_THAT(err, IsOk()) << c.name;
        EXPECT_THAT(conflicts, IsOk()) << c.name;
        continue;
      }
      for (const base::Error& e : {err, conflicts}) {
        EXPECT_TRUE(base::Is(e, kErrUpdatePlanStale)) << c.name << ": " << e.Message();
        // The stale error joins a form list with the sentinel, so both must be found in the same
        // error.
        const auto* list = base::As<platform::formerrors::ListError>(e);
        ASSERT_NE(list, nullptr) << c.name;
        EXPECT_EQ(list->list().errors[0].message, kStalePlanMessage);
      }
    }
  }
}

// The cache spares downloads and is checked at every read: a damaged entry is downloaded again,
// a cache that cannot be written is only logged, and a server whose version no longer has the
// digest the plan was made from is refused.
TEST_F(UpdateCheckTest, VersionsComeFromTheCacheAndAreCheckedAgainstTheServer) {
  // Planning loads versions 1 and 3, so both are in the cache before the counting starts.
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  package::Package changed = MUST(user_.cache->Read("field", published_, 3, "")).package;
  // Counts the requests for a package archive alone, so other calls to the server do not disturb
  // the number.
  auto downloads = [&] {
    int n = 0;
    for (const std::string& r : server_.requests()) n += r.ends_with("/package");
    return n;
  };
  int before = downloads();
  ASSERT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(), IsOk());
  // The preview reads both versions again, yet without a download: they came from the cache.
  EXPECT_EQ(downloads(), before);

  // Unreadable and empty content are both treated as a miss. Each costs one download, for version
  // 1 alone, and the read after it shows that the entry was written again.
  for (const std::string& damage : {std::string("garbage"), std::string()}) {
    base::testing::WriteFileOrDie(CachePath(1), damage);
    ASSERT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(), IsOk());
    EXPECT_EQ(downloads(), ++before);
    EXPECT_THAT(user_.cache->Read("field", published_, 1, "").error(), IsOk());
  }

  // Version 1 in the place of version 3's file is another digest: downloaded again.
  base::testing::WriteFileOrDie(CachePath(3), base::testing::ReadFileOrDie(CachePath(1)));
  ASSERT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(), IsOk());
  // The file is a valid version in itself, so it is the check against the version and digest asked
  // for that rejects it. Version 1 is intact, hence one download and not two.
  EXPECT_EQ(downloads(), ++before);

  // A cache that cannot be written: the download is used all the same.
  std::string folder = CachePath(1).substr(0, CachePath(1).rfind('/'));
  // With a plain file where the folder was, neither version can be read or written, so the preview
  // downloads both and the count rises by 2.
  std::filesystem::remove_all(folder);
  base::testing::WriteFileOrDie(folder, "not a folder");
  ASSERT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(), IsOk());
  EXPECT_EQ(downloads(), before += 2);
  // Clears the way for the folder, so that the cache can be written again and the last check does
  // not pass merely because writing fails.
  std::filesystem::remove(folder);

  // The server changes what it serves as version 3: the plan's digest no longer matches, and
  // nothing is cached.
  package::testing::PutFile(changed, "notes/new.md", "Changed on the server.\n");
  package::testing::Seal(changed);
  // The package was sealed again after the edit, so it is consistent in itself and what fails is
  // the comparison with the plan's digest.
  server_.Replace(published_, 3, MUST(package::EncodePackageArchive(changed)));
  std::filesystem::remove(CachePath(3));
  EXPECT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(),
              ErrorHasSubstr("profiles: downloaded Profile version digest does not match the server"));
  // The digest is compared before the cache write, so the refused download leaves no entry.
  EXPECT_FALSE(testing::Exists(CachePath(3)));
}

// The plan file is checked whenever it is read.
TEST_F(UpdateCheckTest, AStoredPlanIsCheckedAtEveryRead) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 3));
  const std::string path = UpdatePlanPath(user_.h.home, "field");
  // The plan can be read and written by its owner alone, and its folder can be entered by no one
  // else.
  EXPECT_EQ(testing::ModeOf(path), "0600");
  EXPECT_EQ(testing::ModeOf(path.substr(0, path.rfind('/'))), "0700");
  const std::string good = base::testing::ReadFileOrDie(path);
  // Starts from the good text at every call and replaces the first match, so each case differs
  // from a valid record in one place.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The first two cases, another format and text after the record, read as no plan at all. The
  // other two have the right form but a value that fails its check: a full ID has 15 characters of
  // prefix and 32 digits, 47 in all, and dropping the first leaves 46.
  for (const Case& c : std::vector<Case>{
           {"format 1", with("\"formatVersion\": 2", "\"formatVersion\": 1"),
            "profiles: Profile update plan is no longer available"},
           {"trailing text", good + "{}", "profiles: Profile update plan is no longer available"},
           {"46-character ID", with(plan.id, plan.id.substr(1)), "profiles: Profile update plan is invalid"},
           {"a local digest that is none", with("\"localDigest\": \"", "\"localDigest\": \"A"),
            "profiles: Profile update plan is invalid"},
       }) {
    // Both calls are tried on the same damaged file, since each must check the record and give the
    // same text.
    base::testing::WriteFileOrDie(path, c.text);
    EXPECT_THAT(owner().GetUpdatePlan("field", plan.id).error(), ErrorHasSubstr(c.want)) << c.name;
    EXPECT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(), ErrorHasSubstr(c.want)) << c.name;
  }
  // A missing file gives the same text as one in another format.
  std::filesystem::remove(path);
  EXPECT_THAT(owner().GetUpdatePlan("field", plan.id).error(),
              ErrorHasSubstr("profiles: Profile update plan is no longer available"));

  // A record that fails its check is never written.
  StoredUpdatePlan bad{kUpdatePlanFormat, plan, "", "", ""};
  // The plan file was removed just above, so its absence afterwards proves that the refused record
  // was not written.
  EXPECT_TRUE(base::Is(WriteUpdatePlan(user_.h.home, bad), kErrUpdatePlanInvalid));
  EXPECT_FALSE(testing::Exists(path));
}

// Inputs the check and the plan refuse, each with its own text; the earlier plan stays.
TEST_F(UpdateCheckTest, RefusesVersionsOutsideBaseAndCurrent) {
  UpdatePlan plan = MUST(owner().PrepareUpdate(Ctx(), "field", 2));
  // Keeps the raw bytes, so that the comparison below would also notice a rewrite with equal
  // meaning.
  std::string stored = base::testing::ReadFileOrDie(UpdatePlanPath(user_.h.home, "field"));
  // The base is 1: a target equal to it and one below it are both refused as not newer.
  for (int64_t target : {1, 0}) {
    EXPECT_THAT(owner().PrepareUpdate(Ctx(), "field", target).error(),
                ErrorHasSubstr("profiles: a newer linked Profile version is required"));
  }
  // The server's current version is 3, so 4 passes the comparison with the base and is refused
  // after the inspection.
  base::Error above = owner().PrepareUpdate(Ctx(), "field", 4).error();
  EXPECT_THAT(above, ErrorHasSubstr("profiles: invalid Published Profile package: selected Profile version is not "
                                    "available"));
  EXPECT_TRUE(base::Is(above, package::kErrInvalidPackage));
  // An unlinked Profile gets the same text from PrepareUpdate as a target that is too old, whereas
  // CheckUpdate has a text of its own for it.
  EXPECT_THAT(owner().PrepareUpdate(Ctx(), "default", 2).error(),
              ErrorHasSubstr("profiles: a newer linked Profile version is required"));
  EXPECT_THAT(owner().CheckUpdate(Ctx(), "default").error(),
              ErrorHasSubstr("profiles: Profile is not linked to a Published Profile"));
  // None of the refused calls got as far as writing, so the plan to version 2 is still there byte
  // for byte.
  EXPECT_EQ(base::testing::ReadFileOrDie(UpdatePlanPath(user_.h.home, "field")), stored);
  EXPECT_EQ(MUST(owner().GetUpdatePlan("field", plan.id)).id, plan.id);

  // A base above the server's current version: the check refuses it as an invalid package.
  std::string meta = field_.root + "/profile.json";
  std::string text = base::testing::ReadFileOrDie(meta);
  size_t at = text.find("\"baseVersion\": 1");
  ASSERT_NE(at, std::string::npos) << text;
  // 16 is the length of the text searched for, so the value 1 becomes 5 and the rest of the file
  // stays as it was.
  text.replace(at, 16, "\"baseVersion\": 5");
  base::testing::WriteFileOrDie(meta, text);
  // The base is now 5 and the server is still at 3, so the check stops before it loads any
  // package.
  base::Error predates = owner().CheckUpdate(Ctx(), "field").error();
  EXPECT_THAT(predates, ErrorHasSubstr("current Published Profile version predates the local base"));
  EXPECT_TRUE(base::Is(predates, package::kErrInvalidPackage));
  // The stored plan was made from base 1 and the Profile now says 5, so the preview refuses with a
  // text about the base and not the general stale message.
  EXPECT_THAT(owner().PreviewUpdateConflicts(Ctx(), "field", plan.id).error(),
              ErrorHasSubstr("profiles: Profile base changed after update planning"));
}

}  // namespace
}  // namespace update_check_test
}  // namespace domain::profiles
