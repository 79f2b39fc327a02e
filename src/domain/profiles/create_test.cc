// Creating and editing Profiles on a real temporary home, with the ID rules of the form.

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::Home;
using testing::ProfileJSON;
using ::testing::StartsWith;

// An error that carries no ListError gives an empty list, so a comparison with expected pairs
// fails plainly. Pairs keep the order of the list, which lets the tests below check the order of
// the messages too.
std::vector<std::pair<std::string, std::string>> FormErrors(const base::Error& err) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* list = base::As<platform::formerrors::ListError>(err)) {
    for (const auto& e : list->list().errors) out.emplace_back(e.field, e.message);
  }
  return out;
}

TEST(SlugTest, DisplayNamesBecomeIDs) {
  // Expected rules: a run of characters outside ASCII letters and digits becomes one hyphen, none
  // stays at either end, and the result is cut at 32 characters, which ends the long name in
  // "-al". Underscores separate here although an ID may contain them. The invalid byte case is
  // split into two literals because "\xffb" would be read as one longer hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Profile!", "my-profile"},
      {"  --Work__Stuff--  ", "work-stuff"},
      {"\u00dcn\u00efcode Name", "n-code-name"},
      {"\u65e5\u672c\u8a9e", ""},
      {"Customer Success & Support Team Alpha 2025", "customer-success-support-team-al"},
      {"\u212Aelvin \u0130stanbul", "kelvin-istanbul"},  // lower-cased across all of Unicode
      {"a\xff"
       "b",
       "a-b"},  // invalid bytes separate
      {"Default", "default"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(ProfileIDSlug(name), slug) << name;
}

TEST(SuggestIDTest, FirstFreeCandidate) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  // A name without usable characters has an empty slug, so the suggestion falls back to "profile"
  // and is then numbered like other names.
  EXPECT_EQ(MUST(h.owner->SuggestID("\u65e5\u672c")), "profile");
  h.Create("profile", "P");
  EXPECT_EQ(MUST(h.owner->SuggestID("\u65e5\u672c")), "profile-2");
  std::filesystem::create_directories(h.Path("profiles/profile-2"));  // any entry keeps an ID
  EXPECT_EQ(MUST(h.owner->SuggestID("")), "profile-3");
  // "default" is refused although no directory of that name exists under profiles, so numbering
  // starts at 2.
  EXPECT_EQ(MUST(h.owner->SuggestID("Default")), "default-2");

  const std::string name = "Customer Success & Support Team Alpha 2025";
  // A plain file also takes the ID. The full slug has 32 characters, so "-2" needs the base cut to
  // 30, which leaves its own trailing hyphen: "customer-success-support-team-" plus "-2" gives the
  // double hyphen.
  h.Write("profiles/customer-success-support-team-al", "");
  EXPECT_EQ(MUST(h.owner->SuggestID(name)), "customer-success-support-team--2");
  // With 2 to 9 taken, the suffix "-10" needs three characters. The base is cut to 29, losing its
  // trailing hyphen, and the result is again exactly 32 long.
  for (int n = 2; n <= 9; ++n) h.Write("profiles/customer-success-support-team--" + std::to_string(n), "");
  EXPECT_EQ(MUST(h.owner->SuggestID(name)), "customer-success-support-team-10");
}

TEST(ValidateIDTest, SyntaxAndAvailability) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  h.Create("work", "Work");
  // This is a file and not a Profile, yet the ID "stray" must be reported as in use.
  h.Write("profiles/stray", "x");
  const std::string syntax =
      "Use 1\u201332 lowercase letters, numbers, hyphens, or underscores, beginning with a letter or number.";
  struct Case {
    std::string id;
    IDValidation want;
  };
  // `valid` speaks of syntax alone and `available` of use, so a reserved or taken ID is valid but
  // not available. Surrounding spaces are forgiven, while upper case is refused and not lowered.
  const std::vector<Case> cases = {
      {"  home ", {true, true, ""}},
      {"Work", {false, false, syntax}},
      {"", {false, false, syntax}},
      {"default", {true, false, "That ID is reserved for the default Profile."}},
      {"work", {true, false, "That Profile ID is already in use. Choose another."}},
      {"stray", {true, false, "That Profile ID is already in use. Choose another."}},
  };
  for (const Case& c : cases) {
    IDValidation got = MUST(h.owner->ValidateID(c.id));
    EXPECT_EQ(got.valid, c.want.valid) << c.id;
    EXPECT_EQ(got.available, c.want.available) << c.id;
    EXPECT_EQ(got.reason, c.want.reason) << c.id;
  }
}

TEST(CreateTest, NewRootHoldsExactlyTheScaffold) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  // The padded ID and name must come back trimmed: the root is "profiles/work" and the name
  // "Work".
  CreateInput in{" work ", " Work ", testing::PNGDataURL(), "\U0001F680", "#112233"};
  Scope scope = MUST(h.owner->Create(in));
  EXPECT_EQ(scope.root, h.Path("profiles/work"));
  EXPECT_EQ(scope.profile.name, "Work");
  EXPECT_THAT(scope.profile.image, StartsWith("image-"));
  std::vector<std::string> names = testing::Names(scope.root);
  // The match is exact, so a leftover temporary file in the new root would fail it. The image name
  // is only known after creation; with its "image-" prefix it sorts between "groups" and "output".
  EXPECT_THAT(names, ElementsAre("USER.md", "agents", "groups", scope.profile.image, "output", "profile.json", "skills",
                                 "state", "tasks"));
  // Directory and file are open to their owner alone.
  EXPECT_EQ(testing::ModeOf(scope.root), "0700");
  EXPECT_EQ(testing::ModeOf(scope.root + "/USER.md"), "0600");
  EXPECT_EQ(h.Read("profiles/work/USER.md"), "");
  EXPECT_EQ(h.Read("profiles/work/state/profile-onboarding.json"),
            "{\n  \"formatVersion\": 1,\n  \"pending\": true\n}\n");
  // Resolving again must give the same Profile that Create returned, and the same gate, so that
  // both scopes wait on one another's edits and removals.
  EXPECT_EQ(MUST(h.owner->Resolve("work")).profile, scope.profile);
  EXPECT_EQ(MUST(h.owner->Resolve("work")).gate(), scope.gate());
  // The new Profile shows the assistant; the stored selection stays.
  EXPECT_EQ(h.Read("state/profile-navigation.json"),
            "{\n  \"formatVersion\": 1,\n  \"selectedAgentIdsByProfile\": {\n    \"default\": \"assistant\",\n    "
            "\"work\": \"assistant\"\n  },\n  \"selectedProfileId\": \"default\"\n}\n");
  // Nothing but the finished Profile may remain beside it, such as a directory used while
  // building.
  EXPECT_THAT(testing::Names(h.Path("profiles")), ElementsAre("work"));
}

TEST(CreateTest, FormErrorsComeTogetherAndLeaveNoTrace) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  h.Create("work", "Work");
  // Two fields are wrong at once: the name is empty and the ID is taken. The one error must match
  // both kinds and list the name before the ID, so the form can show both messages after a single
  // attempt.
  base::Result<Scope> got = h.owner->Create({"work", "", "", "", ""});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error(), ErrorIs(&kErrInvalidProfile));
  EXPECT_THAT(got.error(), ErrorIs(&kErrIDUnavailable));
  EXPECT_EQ(FormErrors(got.error()),
            (std::vector<std::pair<std::string, std::string>>{
                {"name", "Give this Profile a name."}, {"id", "That Profile ID is already in use. Choose another."}}));
  // Upper case breaks the ID syntax, which is an invalid Profile but not an unavailable ID; the
  // two kinds must stay distinguishable.
  got = h.owner->Create({"Bad", "Name", "", "", ""});
  EXPECT_THAT(got, ErrorIs(&kErrInvalidProfile));
  EXPECT_FALSE(base::Is(got.error(), kErrIDUnavailable));

  // An upload wins over the image text, which is still checked.
  platform::imageasset::Prepared upload = testing::Picture();
  // The upload alone would do, but the broken base64 text still fails the call. The same ID
  // succeeds in the next step, which shows that the failed attempt did not occupy it.
  got = h.owner->CreatePrepared(upload, {"home", "Home", "data:image/png;base64,@@", "", ""});
  EXPECT_EQ(FormErrors(got.error()), (std::vector<std::pair<std::string, std::string>>{
                                         {"image", "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."}}));
  Scope home = MUST(h.owner->CreatePrepared(upload, {"home", "Home", testing::PNGDataURL(7), "", ""}));
  // Both an upload and a valid image text were given; the stored bytes must be those of the
  // upload.
  EXPECT_EQ(h.Read("profiles/home/" + home.profile.image), upload.bytes());
  // "Bad" is absent, so the refused attempts left no entry behind.
  EXPECT_THAT(testing::Names(h.Path("profiles")), ElementsAre("home", "work"));
}

TEST(EditTest, ReplacesThePresentationAndTheImage) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  Scope created = MUST(h.owner->Create({"work", "Work", testing::PNGDataURL(1), "", ""}));
  const std::string first = created.profile.image;

  // The own image URL keeps the image.
  std::string url = "/identity-images/profiles/work/" + first;
  // The ID to edit is the first argument; the one in the input stays empty. The URL names the file
  // the Profile already has, so the stored image name must not change.
  Scope same = MUST(h.owner->Update("work", {"", "Work 2", url, "\u2728", "#000000"}));
  EXPECT_EQ(same.profile.image, first);
  EXPECT_EQ(same.profile.name, "Work 2");
  EXPECT_EQ(MUST(h.owner->Resolve("work")).profile, same.profile);

  // A new picture replaces the old file.
  Scope replaced = MUST(h.owner->UpdatePrepared("work", testing::Picture(3), {"", "Work 2", url, "", ""}));
  // The input still carries the URL of the old image, but the upload wins over it.
  EXPECT_NE(replaced.profile.image, first);
  EXPECT_FALSE(testing::Exists(h.Path("profiles/work/" + first)));
  EXPECT_TRUE(testing::Exists(h.Path("profiles/work/" + replaced.profile.image)));
  // An edit replaces the whole presentation: the emoji set before is cleared by the empty field
  // and not kept.
  EXPECT_EQ(replaced.profile.emoji, "");

  // Another Profile's URL is only a text: kept, never stored or served.
  std::string foreign = "/identity-images/profiles/home/" + first;
  Scope text = MUST(h.owner->Update("work", {"", "Work 2", foreign, "", ""}));
  // The text is stored as it came, although its last part is a file name this Profile once used.
  // The image file it replaces is deleted, as the next check shows.
  EXPECT_EQ(text.profile.image, foreign);
  EXPECT_FALSE(testing::Exists(h.Path("profiles/work/" + replaced.profile.image)));

  // The default Profile lives in the home's own profile.json.
  Scope home = MUST(h.owner->Update("default", {"ignored", "Home", "", "", ""}));
  // The input's ID has no effect on an edit.
  EXPECT_EQ(home.profile.id, "default");
  EXPECT_EQ(MUST(ReadMetadata(h.Path("profile.json"), true)).name, "Home");

  EXPECT_EQ(FormErrors(h.owner->Update("work", {"", "", "", "", ""}).error()),
            (std::vector<std::pair<std::string, std::string>>{{"name", "Give this Profile a name."}}));
  base::Result<Scope> gone = h.owner->Update("nope", {"", "Name", "", "", ""});
  EXPECT_THAT(gone, ErrorIs(&kErrProfileNotFound));
  // The empty field name marks an error of the form as a whole, since no single field can mend a
  // missing Profile.
  EXPECT_EQ(FormErrors(gone.error()), (std::vector<std::pair<std::string, std::string>>{
                                          {"", "This Profile no longer exists. Close this form and choose another."}}));
}

// Order matters here: the removal grant is taken first, the edit starts on a second thread and
// queues at the gate, and only then does the removal finish.
TEST(EditTest, WaitsForASnapshotAndFailsOnceTheProfileIsRemoved) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  Scope scope = h.Create("work", "Work");
  std::optional<RemovalGrant> grant = scope.TryAcquireRemoval();
  ASSERT_TRUE(grant);
  // Until the thread assigns its outcome this holds an unrelated error, which could not satisfy
  // the final check by accident.
  base::Result<Scope> result = base::Error::New("not run");
  std::thread edit([&] { result = h.owner->Update("work", {"", "Renamed", "", "", ""}); });
  // Polls for up to about ten seconds (10000 steps of 1 ms) until the edit is queued. Finishing
  // the removal earlier could let the edit arrive after it, and the wait would go untested.
  for (int i = 0; i < 10000 && GateProbe::WaitingMutations(scope) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(GateProbe::WaitingMutations(scope), 1);
  // Passing true reports the Profile as removed, so the waiting edit must fail and not proceed.
  // The join must come before `result` is read, because the other thread writes it.
  grant->Finish(true);
  edit.join();
  EXPECT_THAT(result, ErrorIs(&kErrProfileRemoved));
  EXPECT_EQ(FormErrors(result.error()),
            (std::vector<std::pair<std::string, std::string>>{
                {"", "This Profile no longer exists. Close this form and choose another."}}));
  // The test deletes no files, so the Profile still resolves; its old name shows that the failed
  // edit wrote nothing.
  EXPECT_EQ(MUST(h.owner->Resolve("work")).profile.name, "Work");
}

}  // namespace
}  // namespace domain::profiles
