// Publishing, recovery, the link reset, the version cache and pulling on a real temporary home
// against the scripted account server, with definition owners that keep their Agent in memory.

#include "domain/profiles/distribution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/test_package.h"
#include "domain/profiles/test_support.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/digest/digest.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::HasSubstr;
namespace pkgt = package::testing;
namespace scripted = platform::accountapi::testing;

// The context is a function-local static handed out by reference, so it outlives every call made
// with it and no test has to keep one of its own.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

using testing::DescribePackage;

// One home with its Owner, in-memory Agents and Skills, and an optional connection to the scripted
// service. The Owner is given the addresses of agents, skills and the remote, so an Installation
// has to stay where it was built for as long as its Owner is used. Two of them on one server act
// as two separate homes of one account.
struct Installation {
  testing::Home h;
  testing::Agents agents;
  testing::Skills skills;
  std::unique_ptr<RemoteClient> remote;
  // With no home given, the temporary one from testing::Home is used. A given path replaces it
  // before Open, which is how a test starts again on a home that another process left behind. A
  // null server skips Connect, so distribution stays unconfigured.
  explicit Installation(scripted::AccountServer* server, std::string home = {}) {
    if (!home.empty()) h.home = std::move(home);
    // A set error counts as true, so this aborts when opening fails. A constructor returns
    // nothing, and the fatal gtest assertions need a function they can return from.
    if (h.Open()) std::abort();
    h.owner->ConfigureContent(&agents, &skills);
    h.owner->ConfigureDefinitionInstall(&agents, &skills);
    if (server != nullptr) Connect(*server);
  }
  // The Installation keeps ownership of the remote and the Owner gets only the raw pointer, so
  // replacing or resetting `remote` later needs another ConfigureDistribution call.
  void Connect(scripted::AccountServer& server) {
    auto made = NewAccountRemote(server.ClientSettings());
    if (!made.ok()) std::abort();
    remote = std::move(*made);
    h.owner->ConfigureDistribution(remote.get(), nullptr);
  }
  Profile Default() { return h.owner->Resolve("default")->profile; }
  // Reviews and pushes in one go, as a user would: the current version and the token of the fresh
  // review go into the push unchanged. An error while preparing the review returns here before
  // Push is reached. When the linked Published Profile is gone, the preparation holds a reset
  // instead of a review, and that comes back as "no review page".
  base::Result<accountapi::PublishReceipt> Publish(const std::string& changelog,
                                                   std::vector<std::string> selection = {}) {
    PushPreparation prep = TRY(h.owner->PreparePushReview(Ctx(), "default", selection));
    if (!prep.review) return base::Error::New("no review page");
    PushInput in;
    in.profile_id = "default";
    in.expected_current_version = prep.review->current_version;
    in.expected_review_token = prep.review->review_token;
    in.sensitive_selection_ids = std::move(selection);
    in.changelog = changelog;
    return h.owner->Push(Ctx(), in);
  }
  // Either file counts, so a publish that cleared its record but left its archive, or the reverse,
  // still shows up as unfinished.
  bool PendingFiles() {
    Scope s = *h.owner->Resolve("default");
    return testing::Exists(PendingPublishPath(s)) || testing::Exists(PendingArtifactPath(s));
  }
};

class DistributionTest : public ::testing::Test {
 protected:
  // The server needs the describer before the first publish reaches it. A test that makes its own
  // server has to set it there as well.
  DistributionTest() { server_.SetDescriber(DescribePackage); }
  scripted::AccountServer server_;
};

// The whole road of a Published Profile: version 1, a change, version 2, the Published Profile
// vanishes, the link is reset, and the next publish starts a new Published Profile at 1.
TEST_F(DistributionTest, PublishPushResetAndPublishAnew) {
  Installation in(&server_);
  EXPECT_TRUE(in.h.owner->Availability().can_publish);

  // An unlinked Profile is reviewed against current version 0, which makes the next one version 1.
  auto prep = in.h.owner->PreparePushReview(Ctx(), "default", {});
  ASSERT_THAT(prep.error(), IsOk());
  ASSERT_TRUE(prep->review);
  EXPECT_EQ(prep->review->current_version, 0);
  EXPECT_EQ(prep->review->next_version_label, "Profile version 1");
  EXPECT_FALSE(prep->review->publish_blocked);

  auto first = in.Publish("First version");
  ASSERT_THAT(first.error(), IsOk());
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(in.Default().published_profile_id, first->published_profile_id);
  EXPECT_EQ(in.Default().base_version, 1);
  EXPECT_FALSE(in.PendingFiles());
  // The first publish has no Published Profile ID to build a key from, so the key holds the local
  // Profile ID and 32 hex digits made for this attempt.
  EXPECT_THAT(server_.received()[0].headers["x-tarnwick-idempotency-key"],
              ::testing::MatchesRegex("profile-first-publish:default:[0-9a-f]{32}"));

  // The Agent's memory is part of the package, so changing it gives the second publish new
  // content. The Profile is linked by now, so this push makes version 2 of the same Published
  // Profile.
  in.agents.memory = "# Memory\nLearned something.\n";
  auto review = in.h.owner->PreparePushWithSelection(Ctx(), "default", {});
  ASSERT_THAT(review.error(), IsOk());
  EXPECT_EQ(review->current_version, 1);
  EXPECT_EQ(review->next_version_label, "Profile version 2");
  auto second = in.Publish("Second version");
  ASSERT_THAT(second.error(), IsOk());
  EXPECT_EQ(second->version, 2);
  EXPECT_EQ(in.Default().base_version, 2);
  EXPECT_EQ(server_.version_count(first->published_profile_id), 2);

  // A push reviewed against a version that is no longer current asks for a new review.
  PushInput stale;
  // The service is at version 2 while this push claims a review of version 1. The token below is
  // taken after the memory change and so matches the content, which leaves the version number as
  // the only reason to refuse.
  stale.profile_id = "default";
  stale.expected_current_version = 1;
  in.agents.memory += "More.\n";
  stale.expected_review_token = in.h.owner->PreparePushWithSelection(Ctx(), "default", {})->review_token;
  stale.changelog = "Stale";
  auto refused = in.h.owner->Push(Ctx(), stale);
  EXPECT_TRUE(base::Is(refused.error(), kErrPublishedProfileAdvanced));
  // The refusal can be recognised in two ways: by the sentinel, and by its own type, which carries
  // the guidance text for the user.
  EXPECT_NE(base::As<ReviewRequiredError>(refused.error()), nullptr);
  EXPECT_FALSE(in.PendingFiles());

  // Once the service no longer has the linked Published Profile, the same preparation call answers
  // with the reset review and leaves the normal review empty.
  server_.Remove(first->published_profile_id);
  prep = in.h.owner->PreparePushReview(Ctx(), "default", {});
  ASSERT_THAT(prep.error(), IsOk());
  ASSERT_TRUE(prep->reset);
  EXPECT_FALSE(prep->review);
  EXPECT_EQ(prep->reset->button_label, "Reset and review as new");

  // A reset must name the link and base that the user saw. The base is 2 here, so 1 is refused as
  // a changed link, 0 is refused as no valid base for a linked Profile, and 2 goes through.
  ResetPublishedProfileLinkInput reset{"default", first->published_profile_id, 1};
  EXPECT_THAT(in.h.owner->ResetPublishedProfileLink(Ctx(), reset).error(),
              ErrorHasSubstr("profiles: Published Profile link changed before reset"));
  reset.expected_base_version = 0;
  EXPECT_TRUE(base::Is(in.h.owner->ResetPublishedProfileLink(Ctx(), reset).error(), kErrInvalidProfile));
  reset.expected_base_version = 2;
  auto after = in.h.owner->ResetPublishedProfileLink(Ctx(), reset);
  ASSERT_THAT(after.error(), IsOk());
  // The reset clears both the ID and the base version. With both gone the next publish counts as a
  // first one again, and gets a new ID and version 1.
  EXPECT_EQ(after->profile.published_profile_id, "");
  EXPECT_EQ(in.Default().base_version, 0);

  auto anew = in.Publish("Fresh start");
  ASSERT_THAT(anew.error(), IsOk());
  EXPECT_EQ(anew->version, 1);
  EXPECT_NE(anew->published_profile_id, first->published_profile_id);
  EXPECT_EQ(in.Default().published_profile_id, anew->published_profile_id);
}

// The review of a linked Profile compares with what the service holds, row by row, and one
// file of it opens beside its published version; a stale review or a row without a file does
// not.
TEST_F(DistributionTest, ReviewRowsAndOneFileAgainstThePublishedVersion) {
  Installation in(&server_);
  in.h.Write("notes.md", "one\ntwo\n");
  ASSERT_EQ(::symlink("notes.md", in.h.Path("latest").c_str()), 0);
  ASSERT_THAT(in.Publish("First").error(), IsOk());

  // Four differences from version 1: the memory, notes.md going from 8 to 6 bytes, the new 6-byte
  // other.md, and the link `latest` pointing elsewhere. The link is removed first because
  // symlink() fails when the name already exists.
  in.agents.memory = "# Memory\nLearned something.\n";
  in.h.Write("notes.md", "one\n2\n");
  in.h.Write("other.md", "other\n");
  ASSERT_EQ(::unlink(in.h.Path("latest").c_str()), 0);
  ASSERT_EQ(::symlink("other.md", in.h.Path("latest").c_str()), 0);
  auto page = in.h.owner->PreparePushWithSelection(Ctx(), "default", {});
  ASSERT_THAT(page.error(), IsOk());
  ASSERT_EQ(page->agent_changes.size(), 1u);
  EXPECT_EQ(page->agent_changes[0].detail, "Changed: memory changed");
  // Keyed by path, so the checks below don't depend on the order in which the review lists its
  // rows.
  std::map<std::string, std::string> rows;
  for (const InventoryChange& r : page->inventory_changes) {
    rows[r.path] = r.status + " " + r.size_label + (r.previewable ? " (previewable)" : "");
  }
  EXPECT_EQ(rows["latest"], "changed Link \u2192 notes.md \u2192 other.md");
  EXPECT_EQ(rows["notes.md"], "changed 8 B \u2192 6 B (previewable)");
  EXPECT_EQ(rows["other.md"], "added 6 B added (previewable)");
  // The numbers fit one added file (other.md), three changes (notes.md, latest and the Agent's
  // memory), nothing removed, and four in all.
  EXPECT_EQ(page->change_summary, (ChangeSummary{1, 3, 0, 4}));

  // The request repeats the version, token and selection of the page, so the Owner can tell
  // whether the file still belongs to the review on screen.
  PreviewPushChangeInput ask{"default", 1, page->review_token, {}, "notes.md"};
  auto preview = in.h.owner->PreviewPushChange(Ctx(), ask);
  ASSERT_THAT(preview.error(), IsOk());
  EXPECT_EQ(preview->context, "publish");
  EXPECT_EQ(preview->kind, "file");
  EXPECT_TRUE(preview->metadata.empty());
  ASSERT_EQ(preview->files.size(), 1u);
  EXPECT_EQ(preview->files[0].status_label, "Changed");
  EXPECT_EQ(preview->files[0].base.content, "one\ntwo\n");
  // The hunk counts three lines for a two-line file: "one\ntwo\n" splits into "one", "two" and an
  // empty last piece, which appears as the final context line holding a single space.
  EXPECT_EQ(preview->files[0].local_diff, "--- Current version\n+++ New version\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n \n");

  // The link has a row in the review, but a link has no file content to open, so it is refused
  // like a path that isn't there at all.
  ask.path = "latest";
  EXPECT_THAT(in.h.owner->PreviewPushChange(Ctx(), ask).error(),
              ErrorHasSubstr("profiles: requested package entry \"latest\" is absent from this review or has no file "
                             "preview"));
  // The path is now one that did change, so the refusal comes from the version alone: the review
  // was made against 1 and the request says 0.
  ask.path = "agents/main/MEMORY.md";
  ask.expected_current_version = 0;
  EXPECT_THAT(in.h.owner->PreviewPushChange(Ctx(), ask).error(),
              ErrorHasSubstr("profiles: the Profile changed after this review; select Review again before previewing "
                             "files"));
  ask.expected_current_version = 1;
  // The file asked for is still MEMORY.md, which this write doesn't touch. The request is refused
  // all the same, because the token stands for the whole reviewed content and not for one file.
  in.h.Write("notes.md", "three\n");
  EXPECT_THAT(in.h.owner->PreviewPushChange(Ctx(), ask).error(), ErrorHasSubstr("select Review again"));
}

// The request names the right link and the right base, so the only ground for refusal is that the
// service still has the Published Profile. The byte comparison of profile.json shows that the
// refusal left the link alone.
TEST_F(DistributionTest, ResetIsRefusedWhileThePublishedProfileIsServed) {
  Installation in(&server_);
  auto first = in.Publish("One");
  ASSERT_THAT(first.error(), IsOk());
  std::string before = in.h.Read("profile.json");
  auto refused = in.h.owner->ResetPublishedProfileLink(
      Ctx(), ResetPublishedProfileLinkInput{"default", first->published_profile_id, 1});
  EXPECT_THAT(refused.error(),
              ErrorHasSubstr("profiles: Published Profile is available; review it again before resetting"));
  EXPECT_EQ(in.h.Read("profile.json"), before);
}

// Every home's first Profile is "default": two installations on one account each get their
// own Published Profile.
TEST_F(DistributionTest, TwoHomesPublishTheirDefaultProfiles) {
  Installation a(&server_);
  Installation b(&server_);
  b.agents.memory = "# Other memory\n";
  // Both local Profiles have the ID "default", so a key made of the Profile ID alone would be the
  // same for both, and the service would take the second publish for a repeat of the first. The
  // hex part of each key keeps them apart.
  auto ra = a.Publish("From a");
  auto rb = b.Publish("From b");
  ASSERT_THAT(ra.error(), IsOk());
  ASSERT_THAT(rb.error(), IsOk());
  EXPECT_NE(ra->published_profile_id, rb->published_profile_id);
  EXPECT_EQ(server_.profiles().size(), 2u);
}

TEST_F(DistributionTest, PushChecksItsInputAndTheReview) {
  Installation in(&server_);
  // The token "x" isn't empty, so the first refusal is due to the changelog, which holds only
  // spaces. With a real changelog the push gets as far as comparing tokens, and "x" doesn't match
  // the review computed for the Profile. Nothing is sent in either case.
  PushInput input;
  input.profile_id = "default";
  input.changelog = "  ";
  input.expected_review_token = "x";
  EXPECT_THAT(in.h.owner->Push(Ctx(), input).error(),
              ErrorHasSubstr("profiles: changelog and reviewed package token are required"));
  input.changelog = "Notes";
  EXPECT_THAT(in.h.owner->Push(Ctx(), input).error(),
              ErrorHasSubstr("profiles: Profile changed after push preview; review it again"));
  EXPECT_TRUE(server_.received().empty());

  // Without a remote the Owner still works locally, and both directions report that they are
  // unavailable, each with its own message.
  Installation offline(nullptr);
  EXPECT_FALSE(offline.h.owner->Availability().can_pull);
  EXPECT_THAT(offline.h.owner->PreparePushReview(Ctx(), "default", {}).error(),
              ErrorHasSubstr("profiles: publishing distribution is unavailable"));
  EXPECT_THAT(offline.h.owner->PublishedCatalog(Ctx(), "").error(),
              ErrorHasSubstr("profiles: pulling distribution is unavailable"));
}

// Stored records that cannot be trusted block the push and are reported, and nothing is sent.
TEST_F(DistributionTest, DamagedPendingRecordsAreRefused) {
  Installation in(&server_);
  // The snapshot comes from the real Profile, so `good` is a record that passes every check. Each
  // case starts from a copy of it and spoils one thing.
  auto snap = in.h.owner->BuildPackageSnapshot(Ctx(), "default", {});
  ASSERT_THAT(snap.error(), IsOk());
  PushInput input;
  input.changelog = "Notes";
  PendingPublish good = *NewPendingPublish(input, *snap);
  const Scope scope = snap->scope;
  // A case does its damage in one of three ways: `change` alters the record before it is written,
  // the json_edit pair replaces text in the file after a valid write, and change_archive alters
  // the stored package. `want` must then appear in the error of the reader, the push and the
  // recovery alike.
  struct Case {
    std::string name;
    std::function<void(PendingPublish&)> change;
    std::string json_edit_from, json_edit_to;  // applied to the written record file
    bool change_archive = false;
    std::string want;
  };
  std::vector<Case> cases = {
      {"format 2", nullptr, "\"formatVersion\": 3", "\"formatVersion\": 2", false,
       "profiles: pending publish state in " + base::Quote(PendingPublishPath(scope)) +
           " is invalid; expected format 3, Profile ID \"default\", request identifier, checksums, and package size "
           "between 1 and 71303168 bytes"},
      {"another Profile", nullptr, "\"profileId\": \"default\"", "\"profileId\": \"studio\"", false,
       "is invalid; expected format 3, Profile ID \"default\""},
      {"changed archive", nullptr, "", "", true,
       "profiles: pending publish request in " + base::Quote(PendingPublishPath(scope)) +
           " is invalid: saved Profile package checksum differs from the pending publish record"},
      {"4001-byte changelog", [](PendingPublish& r) { r.changelog = std::string(4001, 'c'); }, "", "", false,
       "changelog is 4001 bytes; expected 1\u20134000 bytes"},
      {"first naming a Published Profile",
       [](PendingPublish& r) { r.published_profile_id = "published_profile_0123456789abcdef0123456789abcdef"; }, "", "",
       false,
       "pending publish operation \"first\" is inconsistent with Published Profile ID "
       "\"published_profile_0123456789abcdef0123456789abcdef\" and expected version 0"},
  };
  for (const Case& c : cases) {
    // Each case starts with no pending files, so nothing from the case before can cause its error.
    // Clearing succeeds in the first round too, when there is nothing to remove.
    ASSERT_THAT(ClearPendingPublish(scope), IsOk());
    PendingPublish r = good;
    if (c.change) {
      c.change(r);
      // The writer refuses such a record itself; the file is made by hand.
      EXPECT_THAT(WritePendingPublish(scope, r), ErrorHasSubstr(c.want)) << c.name;
      // The archive is never part of the record's JSON, so both files have to be written by hand.
      in.h.Write("state/pending-profile-publish.twprofile", r.artifact);
      in.h.Write("state/pending-profile-publish.json", *base::json::MarshalIndent(r) + "\n");
    } else {
      ASSERT_THAT(WritePendingPublish(scope, r), IsOk());
    }
    if (!c.json_edit_from.empty()) {
      std::string json = in.h.Read("state/pending-profile-publish.json");
      size_t at = json.find(c.json_edit_from);
      // If the text to replace weren't found, the case would run on an undamaged record, so this
      // stops the test instead.
      ASSERT_NE(at, std::string::npos) << c.name;
      json.replace(at, c.json_edit_from.size(), c.json_edit_to);
      in.h.Write("state/pending-profile-publish.json", json);
    }
    if (c.change_archive) {
      std::string a = r.artifact;
      // One flipped bit in the middle leaves the size as recorded, so only the checksum can give
      // the change away.
      a[a.size() / 2] ^= 1;
      in.h.Write("state/pending-profile-publish.twprofile", a);
    }
    EXPECT_THAT(ReadPendingPublish(scope).error(), ErrorHasSubstr(c.want)) << c.name;
    EXPECT_THAT(in.Publish("Notes").error(), ErrorHasSubstr(c.want)) << c.name;
    EXPECT_THAT(in.h.owner->RecoverPendingPublishes(Ctx()), ErrorHasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(server_.received().empty());
  ASSERT_THAT(ClearPendingPublish(scope), IsOk());
  // Clearing again with nothing left also succeeds, so a caller may repeat it without looking
  // first.
  ASSERT_THAT(ClearPendingPublish(scope), IsOk());
}

// A first publish left by an older version (its key the bare Profile ID) still resumes; a
// push of other content is refused while it waits.
TEST_F(DistributionTest, AStoredFirstPublishResumesWhateverItsKey) {
  Installation in(&server_);
  auto snap = in.h.owner->BuildPackageSnapshot(Ctx(), "default", {});
  ASSERT_THAT(snap.error(), IsOk());
  PushInput input;
  input.changelog = "Notes";
  PendingPublish old = *NewPendingPublish(input, *snap);
  // Only the key is replaced; content, changelog and checksums still match what a push of "Notes"
  // would write now. The test depends on that, since matching is to be decided by the request and
  // not by its key.
  old.idempotency_key = "profile-first-publish:default";
  ASSERT_THAT(WritePendingPublish(snap->scope, old), IsOk());

  // Another changelog makes this a different request, so it is refused. The waiting record has to
  // survive the refusal, because the next push resumes it.
  EXPECT_TRUE(base::Is(in.Publish("Other notes").error(), kErrDifferentPublishPending));
  auto resumed = in.Publish("Notes");
  ASSERT_THAT(resumed.error(), IsOk());
  // The resumed push sends the stored key and not a new one. If the service had already accepted
  // the earlier attempt, a new key would have made it publish a second time.
  EXPECT_EQ(server_.received().back().headers["x-tarnwick-idempotency-key"], "profile-first-publish:default");
  EXPECT_EQ(in.Default().base_version, 1);
  EXPECT_FALSE(in.PendingFiles());
}

TEST_F(DistributionTest, RecoveryWithoutAClientFinishesOnlyReceipts) {
  Installation in(&server_);
  auto snap = in.h.owner->BuildPackageSnapshot(Ctx(), "default", {});
  ASSERT_THAT(snap.error(), IsOk());
  PushInput input;
  input.changelog = "Notes";
  PendingPublish record = *NewPendingPublish(input, *snap);
  auto client = NewAccountRemote(server_.ClientSettings());
  ASSERT_THAT(client.error(), IsOk());
  // Publishing through the client directly leaves the state of a kill between the service's answer
  // and the saving of its receipt: the service has version 1 and the home knows nothing of it.
  auto accepted =
      (*client)->Publish(Ctx(), accountapi::NoCredential(), record.artifact, record.changelog, record.idempotency_key);
  ASSERT_THAT(accepted.error(), IsOk());

  in.h.owner->ConfigureDistribution(nullptr, nullptr);
  ASSERT_THAT(WritePendingPublish(snap->scope, record), IsOk());
  // Without a receipt the recovery has to ask the service, and there is no remote to ask. It
  // reports that and keeps both files, so a later start can still finish.
  EXPECT_THAT(in.h.owner->RecoverPendingPublishes(Ctx()),
              ErrorHasSubstr("profiles: publishing distribution is unavailable"));
  EXPECT_TRUE(in.PendingFiles());

  // With the receipt in the record only local steps remain, the link in profile.json and the
  // removal of the files, so no remote is needed. The single request counted at the end is the
  // direct publish above.
  record.receipt = *accepted;
  ASSERT_THAT(WritePendingPublish(snap->scope, record), IsOk());
  EXPECT_THAT(in.h.owner->RecoverPendingPublishes(Ctx()), IsOk());
  EXPECT_EQ(in.Default().published_profile_id, accepted->published_profile_id);
  EXPECT_FALSE(in.PendingFiles());
  EXPECT_EQ(server_.received().size(), 1u);
}

// A receipt that does not answer the record is refused and nothing is linked.
TEST_F(DistributionTest, ReceiptsForAnotherProfileOrVersionAreRefused) {
  Installation in(&server_);
  auto snap = in.h.owner->BuildPackageSnapshot(Ctx(), "default", {});
  PushInput input;
  input.changelog = "Notes";
  PendingPublish record = *NewPendingPublish(input, *snap);
  // A receipt answers a first publish when its version is 1 and its format and digest equal those
  // of the record. The Published Profile ID is new to the client, so here only its form can be
  // checked.
  accountapi::PublishReceipt good{"published_profile_0123456789abcdef0123456789abcdef",
                                  1,
                                  record.package_format,
                                  record.content_digest,
                                  "req",
                                  "2026-12-16T12:00:00Z"};
  EXPECT_THAT(ValidatePublishReceipt(good, record), IsOk());
  std::vector<std::function<void(accountapi::PublishReceipt&)>> bad = {
      [](auto& r) { r.version = 2; },
      [](auto& r) { r.request_id.clear(); },
      [](auto& r) { r.server_time.clear(); },
      [](auto& r) { r.published_profile_id = "published_profile_0123456789ABCDEF0123456789abcdef"; },
      [](auto& r) { r.content_digest = std::string(64, '0'); },
  };
  for (auto& change : bad) {
    accountapi::PublishReceipt r = good;
    change(r);
    EXPECT_THAT(ValidatePublishReceipt(r, record),
                ErrorHasSubstr("profiles: server returned mismatched Published Profile receipt"));
  }
  // A version push expects the version right after the reviewed one, so 4 requires 5. It also
  // knows its Published Profile, so a well-formed ID of another one is refused.
  PendingPublish version = record;
  version.kind = "version";
  version.published_profile_id = good.published_profile_id;
  version.expected_current_version = 4;
  accountapi::PublishReceipt other = good;
  other.version = 5;
  EXPECT_THAT(ValidatePublishReceipt(other, version), IsOk());
  other.published_profile_id = "published_profile_ffffffffffffffffffffffffffffffff";
  EXPECT_THAT(ValidatePublishReceipt(other, version),
              ErrorHasSubstr("profiles: server returned mismatched Published Profile receipt"));
}

TEST(PublishedLinkTest, LinkAndAdvanceWriteOnlyWhatChanges) {
  testing::Home h;
  ASSERT_THAT(h.Open(), IsOk());
  const std::string id = "published_profile_0123456789abcdef0123456789abcdef";
  // The bad IDs each break one rule: the first has upper-case hex digits at the right length, the
  // second is 49 characters where a whole ID has 50 (a prefix of 18 and 32 hex digits).
  for (std::string bad : {std::string("published_profile_0123456789ABCDEF0123456789abcdef"), id.substr(0, 49)}) {
    EXPECT_TRUE(base::Is(h.owner->LinkPublished("default", bad, 1), kErrInvalidProfile));
    EXPECT_TRUE(base::Is(h.owner->AdvancePublishedVersion("default", bad, 1, 2), kErrInvalidProfile));
  }
  // A link always starts at version 1, so any other number is an invalid call and leaves the
  // Profile unlinked.
  EXPECT_TRUE(base::Is(h.owner->LinkPublished("default", id, 2), kErrInvalidProfile));
  ASSERT_THAT(h.owner->LinkPublished("default", id, 1), IsOk());
  struct stat before {};
  ::stat(h.Path("profile.json").c_str(), &before);
  // Linking the same ID and version again succeeds, which lets a recovery repeat the step when a
  // kill came after the link but before the record was removed. A different ID is refused and
  // never replaces the link.
  ASSERT_THAT(h.owner->LinkPublished("default", id, 1), IsOk());
  EXPECT_THAT(h.owner->LinkPublished("default", "published_profile_ffffffffffffffffffffffffffffffff", 1),
              ErrorHasSubstr("profiles: local Profile already has a Published Profile link"));
  // The new version must be the old one plus one, so 4 to 6 is refused whatever the base is. The
  // base itself may lag behind: 5 to 6 is accepted from base 1, repeating it changes nothing, and
  // 8 to 9 is accepted from 6. With the base at 9, going from 7 to 8 would move it back and is
  // refused.
  EXPECT_TRUE(base::Is(h.owner->AdvancePublishedVersion("default", id, 4, 6), kErrInvalidProfile));
  ASSERT_THAT(h.owner->AdvancePublishedVersion("default", id, 5, 6), IsOk());
  EXPECT_EQ(h.owner->Resolve("default")->profile.base_version, 6);
  ASSERT_THAT(h.owner->AdvancePublishedVersion("default", id, 5, 6), IsOk());
  ASSERT_THAT(h.owner->AdvancePublishedVersion("default", id, 8, 9), IsOk());
  EXPECT_THAT(h.owner->AdvancePublishedVersion("default", id, 7, 8),
              ErrorHasSubstr("profiles: local Published Profile base changed during push"));
  Profile studio;
  studio.id = "studio";
  EXPECT_EQ(FilepathForMetadata("/h", studio), "/h/profiles/studio/profile.json");
  studio.root_backed = true;
  EXPECT_EQ(FilepathForMetadata("/h", studio), "/h/profile.json");
}

// Builds a version whose record is filled from the package itself, so the two describe each other
// exactly. The archive stays empty, which leaves the encoding to the cache.
VerifiedVersion SealedVersion(const std::string& id, int64_t number) {
  VerifiedVersion v;
  v.package = pkgt::SmallPackage();
  v.version.published_profile_id = id;
  v.version.version = number;
  v.version.package_format = v.package.format_version;
  v.version.presentation = WirePresentation(v.package.presentation);
  v.version.manifest.text = *base::json::Marshal(v.package.manifest);
  v.version.content_digest = v.package.manifest.content_digest;
  return v;
}

TEST(VersionCacheTest, StoresReadsAndRefusesDamagedFiles) {
  base::testing::TempDir dir;
  VersionCache cache(dir.path());
  const std::string id = "published_profile_0123456789abcdef0123456789abcdef";
  VerifiedVersion v3 = SealedVersion(id, 3);
  ASSERT_THAT(cache.Write("studio", v3), IsOk());  // no archive: the package is encoded
  auto back = cache.Read("studio", id, 3, v3.version.content_digest);
  ASSERT_THAT(back.error(), IsOk());
  EXPECT_EQ(back->package, v3.package);
  EXPECT_EQ(back->archive, *package::EncodePackageArchive(v3.package));
  EXPECT_THAT(cache.Read("studio", id, 3, std::string(64, 'a')).error(),
              ErrorHasSubstr("profiles: stored Profile version digest does not match the server"));

  const std::string path = cache.PathOf("studio", id, 3);
  const std::string whole = base::testing::ReadFileOrDie(path);
  // A cache file is one line of JSON, a newline, and then the raw archive. The split has to be at
  // the first newline, since the archive is binary and may hold more of them.
  std::string header = whole.substr(0, whole.find('\n'));
  std::string archive = whole.substr(whole.find('\n') + 1);
  std::string format2 = header;
  // The 17 is the length of the text being replaced, quotes and colon included.
  format2.replace(format2.find("\"formatVersion\":1"), 17, "\"formatVersion\":2");
  // In turn: an empty file, a header with no newline before the archive, an empty line where the
  // header should be, and a header of another format. Each must be reported as an invalid package
  // and not as some other failure.
  for (const std::string& damaged : {std::string(), header + archive, "\n" + whole, format2 + "\n" + archive}) {
    base::testing::WriteFileOrDie(path, damaged);
    EXPECT_TRUE(base::Is(cache.Read("studio", id, 3, "").error(), package::kErrInvalidPackage));
  }
  // A file that describes version 4 under the name of version 3.
  VerifiedVersion v4 = SealedVersion(id, 4);
  ASSERT_THAT(cache.Write("studio", v4), IsOk());
  // The copied file is sound in itself, so this shows that the reader also compares the version
  // inside the file with the one asked for.
  base::testing::WriteFileOrDie(path, base::testing::ReadFileOrDie(cache.PathOf("studio", id, 4)));
  EXPECT_TRUE(base::Is(cache.Read("studio", id, 3, "").error(), package::kErrInvalidPackage));

  VerifiedVersion v5 = SealedVersion(id, 5);
  base::testing::WriteFileOrDie(dir.Join("cache/profile-versions/studio/" + id + "/.stray"), "x");
  // Retain stores the given version and removes everything else from the directory of that
  // Published Profile, older versions and stray files alike.
  ASSERT_THAT(cache.Retain("studio", v5), IsOk());
  EXPECT_EQ(testing::Names(dir.Join("cache/profile-versions/studio/" + id)),
            std::vector<std::string>{"version-5.package"});
}

TEST_F(DistributionTest, PullsAVersionAsANewLinkedProfile) {
  Installation publisher(&server_);
  auto first = publisher.Publish("One");
  ASSERT_THAT(first.error(), IsOk());

  Installation in(&server_);
  VersionCache cache(in.h.home);
  in.h.owner->ConfigureVersionCache(&cache);
  // A valid request that each case copies and spoils in one field. The original is left as it is
  // and is used for the real pull below.
  PullInput base;
  base.published_profile_id = first->published_profile_id;
  base.version = 1;
  base.id = "field";
  base.name = "Field";
  base.color = "#336699";
  base.image_choice = "published";
  struct Case {
    std::string name;
    std::function<void(PullInput&)> change;
    std::string want;
  };
  // The count is taken after the publish and compared once the cases are done, which shows that
  // bad input is refused before the service is contacted.
  size_t requests = server_.requests().size();
  for (const Case& c : std::vector<Case>{
           {"capital choice", [](PullInput& p) { p.image_choice = "Published"; },
            "Choose the published image, upload an image, or choose no image."},
           {"image text", [](PullInput& p) { p.image = "x.png"; },
            "Choose the published image, upload an image, or choose no image."},
           {"upper-case ID",
            [](PullInput& p) { p.published_profile_id = "published_profile_0123456789ABCDEF0123456789abcdef"; },
            "profiles: invalid Published Profile package: Published Profile ID is invalid"},
           {"49 characters", [](PullInput& p) { p.published_profile_id.pop_back(); },
            "profiles: invalid Published Profile package: Published Profile ID is invalid"},
           {"version 0", [](PullInput& p) { p.version = 0; },
            "profiles: invalid Published Profile package: Published Profile version must be positive"},
       }) {
    PullInput p = base;
    c.change(p);
    EXPECT_THAT(in.h.owner->Pull(Ctx(), p).error(), ErrorHasSubstr(c.want)) << c.name;
  }
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_FALSE(testing::Exists(in.h.Path("profiles/field")));

  auto pulled = in.h.owner->Pull(Ctx(), base);
  ASSERT_THAT(pulled.error(), IsOk());
  EXPECT_EQ(pulled->profile.published_profile_id, first->published_profile_id);
  EXPECT_EQ(pulled->profile.base_version, 1);
  EXPECT_EQ(in.h.Read("profiles/field/agents/main/MEMORY.md"), "# Memory\n");
  // The pull itself filled the cache, under the ID of the new local Profile and not that of the
  // publisher's.
  EXPECT_THAT(cache.Read("field", first->published_profile_id, 1, "").error(), IsOk());

  auto catalog = in.h.owner->PublishedCatalog(Ctx(), "");
  ASSERT_THAT(catalog.error(), IsOk());
  ASSERT_EQ(catalog->profiles.size(), 1u);
  EXPECT_EQ(catalog->profiles[0].current_version_label, "Profile version 1");
}

// Killed at any moment of a publish, the next start's recovery finishes it: the Profile is
// linked once, the service holds one version, and no pending file is left.
TEST_F(DistributionTest, AKilledPublishIsFinishedOnceByTheNextStart) {
  // The fixed seed repeats the same random draws in every run, though where a kill lands still
  // depends on how the processes are scheduled.
  std::mt19937 rng(59);
  for (int round = 0; round < 12; ++round) {
    scripted::AccountServer server;
    server.SetDescriber(DescribePackage);
    testing::Home h;
    ASSERT_THAT(h.Open(), IsOk());
    // The home is prepared here, then its Owner is let go, so that the child process and later
    // `next` each open the directory with an Owner of their own.
    h.owner.reset();
    base::Result<std::string> killed = base::testing::KillAtRandomMoment(
        rng, {.reported_before = 1, .max_delay = std::chrono::microseconds(20000 * (round + 1))},
        [&](base::testing::Progress& progress) {
          Installation child(&server, h.home);
          progress.Report();
          // A failed publish ends the child with its own exit code, and ::_exit skips the exit
          // handlers and static destructors. After a successful one the child waits in pause()
          // until it is killed.
          if (child.Publish("Killed").error()) ::_exit(4);
          progress.Report();
          while (true) ::pause();
        });
    ASSERT_THAT(killed.error(), IsOk()) << "round " << round;

    Installation next(&server, h.home);
    ASSERT_THAT(next.h.owner->RecoverPendingPublishes(Ctx()), IsOk()) << "round " << round;
    EXPECT_FALSE(next.PendingFiles()) << "round " << round;
    std::vector<std::string> published = server.profiles();
    ASSERT_LE(published.size(), 1u) << "round " << round;
    // Recovery sends any publish that was recorded, so an empty service means the kill came before
    // there was a record. The Profile must then still be unlinked.
    if (published.empty()) {
      EXPECT_EQ(next.Default().published_profile_id, "") << "round " << round;
      continue;
    }
    // The child and the recovery may both have sent the package. They use the same stored key, so
    // the service still counts one version.
    EXPECT_EQ(server.version_count(published[0]), 1) << "round " << round;
    EXPECT_EQ(next.Default().published_profile_id, published[0]) << "round " << round;
    EXPECT_EQ(next.Default().base_version, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace domain::profiles
