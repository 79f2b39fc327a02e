// The Profiles UI service in process: its views, the upload protocol, its errors and events,
// called through its binding as the web UI calls it.

#include "domain/profiles/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/ui/binding.h"
#include "domain/profiles/update_plans.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/uploads.h"

namespace domain::profiles::ui {
namespace {

namespace runtime = platform::webapp::runtime;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

// Each test gets a fresh home, upload manager, service and event list. Tests reach the service
// both directly and through bound_; both ways end in the same object, so an upload begun through
// one can be used or cancelled through the other.
class ProfilesServiceTest : public ::testing::Test {
 protected:
  // The order matters: the home is opened before its owner is handed to the service, and the
  // service exists before it is bound. Opening is checked with EXPECT because the ASSERT macros
  // return from the function, which a constructor does not allow.
  ProfilesServiceTest() {
    EXPECT_THAT(home_.Open(), IsOk());
    // Each event is kept as its name, a space and its data, so a test that compares
    // "profiles:changed null" checks the payload as well as the name.
    service_ = std::make_unique<ProfilesService>(*home_.owner, uploads_, runtime::Emitter([this](runtime::Event e) {
      events_.push_back(e.name + " " + e.data);
    }));
    bound_ = ProfilesBinding().For(*service_);
  }
  // Upload sessions belong to a caller, so tests need distinct ones: contexts made for "b1" and
  // "b2" stand for two different browsers.
  base::Context Browser(std::string id) { return platform::callorigin::WithBrowser(base::Context::Background(), id); }
  // An error that carries no form errors gives an empty string here. Tests compare with "" to
  // prove that a failure is a plain error and not one shown beside a form field.
  std::string Form(const base::Error& err) { return platform::formerrors::Marshal(err).value_or(""); }

  // Calls a bound method with one JSON request, as the runtime does.
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method, std::string_view request) {
    // A bound method takes its arguments as a JSON array, so the single request is wrapped in
    // brackets: {"profileId":"work"} is parsed as [{"profileId":"work"}].
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    // The method is found by its bound name, which can differ from the C++ one:
    // "BeginProfileImageUpload" here is BeginImageUpload on the service. A name that is not bound
    // ends in the "no method" error below.
    for (auto& [name, fn] : bound_.methods) {
      if (name == method) return fn(ctx, args);
    }
    return base::Error::New("no method");
  }
  // Without a context of its own the call runs as the background one, which names no browser. That
  // does for the Profile methods, but beginning an upload needs Browser(...), as
  // UploadErrorsAndCallers shows.
  base::Result<base::json::Value> Call(std::string_view method, std::string_view request) {
    return Call(base::Context::Background(), method, request);
  }

  // Sends `data` in two chunks through the bound methods; the finished upload's id.
  std::string Upload(const base::Context& ctx, const std::string& data) {
    // The full size is declared before any bytes are sent; the session counts as ready when that
    // many have arrived.
    base::json::Value up = MUST(Call(ctx, "BeginProfileImageUpload", "{\"size\":" + std::to_string(data.size()) + "}"));
    std::string id = up.Find("uploadId")->as_string();
    // The page learns its chunk limit from this reply, 1048576 bytes or 1 MiB. The halves sent
    // below must stay within it, so very large test data would need more than two chunks.
    EXPECT_EQ(up.Find("maxChunkBytes")->as_int(), 1048576);
    // Halving rounds down and the second chunk takes the rest: 7 bytes go as 3 at offset 0 and 4
    // at offset 3. The second offset equals the first chunk's length, so the chunks leave no gap.
    size_t half = data.size() / 2;
    for (auto [offset, chunk] : {std::pair{size_t{0}, data.substr(0, half)}, std::pair{half, data.substr(half)}}) {
      up = MUST(Call(ctx, "AppendProfileImageUpload",
                     "{\"uploadId\":\"" + id + "\",\"offset\":" + std::to_string(offset) + ",\"bytes\":\"" +
                         testing::Base64(chunk) + "\"}"));
    }
    // The loop overwrites the reply with each append, so this looks at the reply to the last
    // chunk, the one that completes the upload.
    EXPECT_TRUE(up.Find("ready")->as_bool());
    return id;
  }

  // Declaration order carries the lifetimes. The upload manager is built on the clock, and the
  // service uses the home, the uploads and the event list, so those come first and are destroyed
  // after it. The bindings refer to the service and go before it.
  testing::Home home_;
  base::FakeClock clock_;
  platform::imageasset::UploadManager uploads_{clock_};
  std::vector<std::string> events_;
  std::unique_ptr<ProfilesService> service_;
  runtime::Service bound_;
};

TEST_F(ProfilesServiceTest, ListShowsEachWindowsOwnSelectionAndTheViewRules) {
  home_.Create("work", "Work");
  // A lone brace is not valid JSON, so this Profile exists on disk but its metadata cannot be
  // read. It must still be listed, marked as broken.
  home_.Write("profiles/bad/profile.json", "{");
  // The two image names differ in the case of their 64 letters. The lowercase one is recognized as
  // a managed image and becomes a URL in the view; the uppercase one is not, and is passed
  // through.
  const std::string managed = "image-" + std::string(64, 'a') + ".png";
  home_.Write("profiles/pic/profile.json", testing::ProfileJSON("pic", "Pic", ", \"image\": \"" + managed + "\""));
  home_.Write("profiles/ref/profile.json",
              testing::ProfileJSON("ref", "Ref", ", \"image\": \"image-" + std::string(64, 'A') + ".png\""));

  ListProfilesResponse list = MUST(service_->ListProfiles({"work", ""}));
  // The request names the Profile but leaves the Agent empty, so the reply has to fill in the
  // Agent.
  EXPECT_EQ(list.selected_profile_id, "work");
  EXPECT_EQ(list.selected_agent_id, "assistant");
  // The fixture configures no distribution client, so neither publishing nor pulling is offered.
  EXPECT_FALSE(list.can_publish_profiles);
  EXPECT_FALSE(list.can_pull_profiles);
  std::vector<std::string> ids;
  for (const ProfileView& v : list.profiles) ids.push_back(v.id);
  // The broken Profile comes last, although "bad" would sort first by id. The numeric indexes in
  // the rest of this test rely on this order.
  EXPECT_THAT(ids, ElementsAre("default", "pic", "ref", "work", "bad"));
  // The default Profile is backed by the root of the home and so cannot be removed, unlike "work"
  // further down.
  EXPECT_TRUE(list.profiles[0].root_backed);
  EXPECT_FALSE(list.profiles[0].can_remove);
  EXPECT_EQ(list.profiles[1].image, "/identity-images/profiles/pic/" + managed);
  EXPECT_EQ(list.profiles[2].image, "image-" + std::string(64, 'A') + ".png");  // not managed: as stored
  EXPECT_TRUE(list.profiles[3].can_remove);
  const ProfileView& bad = list.profiles[4];
  EXPECT_TRUE(bad.broken);
  // One condition covers all three actions: if a single flag were true, the whole expression would
  // be true and the check would fail.
  EXPECT_FALSE(bad.can_remove || bad.can_push || bad.can_update);
  EXPECT_EQ(bad.problem, "Profile metadata could not be read. Repair profile.json to use this Profile.");
  // An unknown Profile falls back to the default one with its stored Agent.
  list = MUST(service_->ListProfiles({"gone", "writer"}));
  EXPECT_EQ(list.selected_profile_id, "default");
  // The requested "writer" is dropped together with the unknown Profile, so an Agent id is not
  // carried over to a Profile it was not asked for.
  EXPECT_EQ(list.selected_agent_id, "assistant");

  // The JSON form the web UI reads.
  base::json::Value json = MUST(Call("ListProfiles", R"({"profileId":"work","agentId":""})"));
  // Index 3 is "work" in the order checked above.
  std::string text = MUST(base::json::Marshal(json.Find("profiles")->as_array().at(3)));
  // The exact text fixes the key names and their order. It also shows which empty values are sent
  // and which are left out: "color" appears as an empty string, while "image" and "problem" are
  // absent.
  EXPECT_EQ(text, R"({"id":"work","name":"Work","color":"","rootBacked":false,"canPush":false,"canUpdate":false,)"
                  R"("canRemove":true,"broken":false})");
  EXPECT_TRUE(events_.empty());
}

// The steps build on each other, and the event count runs through the whole test: 1 after the
// create, 2 after the edit, 3 after the removal. A step added in between that changes a Profile
// shifts the later counts.
TEST_F(ProfilesServiceTest, CreateEditSelectAndRemoveWithAnUploadedImage) {
  std::string png = testing::PNGBytes(6, 6, 40);
  // The upload is begun by browser b1, while CreateProfile is called with the background context.
  // The upload id in the request is what links the two.
  std::string upload = Upload(Browser("b1"), png);
  base::json::Value created = MUST(Call("CreateProfile", R"({"id":"work","name":"Work","imageUploadId":")" + upload +
                                                             R"(","emoji":"W","color":"#112233"})"));
  std::string image = created.Find("image")->as_string();
  EXPECT_THAT(image, ::testing::StartsWith("/identity-images/profiles/work/image-"));
  // The match is exact, so this also shows that beginning the upload and appending its two chunks
  // sent no events of their own.
  EXPECT_THAT(events_, ElementsAre("profiles:changed null"));
  // The upload is gone once taken.
  EXPECT_EQ(
      Form(Call("CreateProfile", R"({"id":"again","name":"Again","imageUploadId":")" + upload + R"("})").error()),
      R"({"errors":[{"field":"imageUploadId","message":"This image upload is no longer available. Choose the image again."}]})");
  // The refused create must leave no half-made Profile directory behind.
  EXPECT_FALSE(testing::Exists(home_.Path("profiles/again")));

  // Edit keeps the image when the page sends its URL back.
  ProfileView edited = MUST(service_->UpdateProfile({"work", "Work Two", image, "", "", ""}));
  // The page knows the image by its URL, so that is what it sends back in the image field, with
  // the upload id left empty. The same URL in the reply means that the picture was neither dropped
  // nor replaced.
  EXPECT_EQ(edited.image, image);
  EXPECT_EQ(edited.name, "Work Two");
  // One event for the create and one for the edit; the refused create in between added none.
  EXPECT_EQ(events_.size(), 2u);

  // Selecting stores and publishes nothing.
  std::string nav = home_.Read("state/profile-navigation.json");
  // The navigation file is read before these three calls and compared after them, so it covers the
  // successful selection as well as the two refused ones.
  EXPECT_EQ(MUST(service_->SelectProfile({"work"})).id, "work");
  EXPECT_THAT(service_->SelectProfile({"nope"}), ErrorIs(&kErrProfileNotFound));
  EXPECT_THAT(service_->SelectAgent({"work", "assistant"}), ErrorIs(&kErrNavigationUnavailable));
  EXPECT_EQ(home_.Read("state/profile-navigation.json"), nav);
  EXPECT_EQ(events_.size(), 2u);

  // Removal in two steps.
  base::json::Value impact = MUST(Call("ProfileRemovalImpact", R"({"profileId":"work"})"));
  EXPECT_TRUE(impact.Find("deletionAllowed")->as_bool());
  // Confirmation is against the current name. The Profile was renamed to "Work Two" above, so its
  // former name "Work" is refused, and the message quotes the name to type.
  EXPECT_EQ(Form(Call("RemoveProfile", R"({"profileId":"work","confirmationName":"Work"})").error()),
            R"({"errors":[{"field":"confirmationName","message":"Type \"Work Two\" to confirm removal."}]})");
  EXPECT_EQ(events_.size(), 2u);
  ASSERT_THAT(Call("RemoveProfile", R"({"profileId":"work","confirmationName":"Work Two"})"), IsOk());
  EXPECT_EQ(events_.size(), 3u);
  // With "work" removed, the default Profile is the one left.
  EXPECT_THAT(service_->ListProfiles({}).value().profiles, ::testing::SizeIs(1));
}

TEST_F(ProfilesServiceTest, UploadErrorsAndCallers) {
  base::Context b1 = Browser("b1");
  // A session has to belong to a known caller, so a context without one is refused before any
  // upload starts.
  EXPECT_THAT(service_->BeginImageUpload(base::Context::Background(), {10}),
              ErrorIs(&platform::callorigin::kErrOriginUnknown));
  const std::string invalid =
      R"({"errors":[{"field":"imageUploadId","message":"Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."}]})";
  // Both ends of the size range are refused as soon as the size is declared: 0 bytes, and 33554433
  // bytes, one more than 32 MiB (33554432). No data has to be sent to find out.
  EXPECT_EQ(Form(service_->BeginImageUpload(b1, {0}).error()), invalid);
  EXPECT_EQ(Form(service_->BeginImageUpload(b1, {(32 << 20) + 1}).error()), invalid);

  std::vector<std::string> open;
  // Four open sessions use up the limit, so the fifth is refused. The later steps use them by
  // index: 0 for appending, 1 for cancelling and 2 for the incomplete upload, while 3 just fills
  // the limit.
  for (int i = 0; i < 4; ++i) open.push_back(MUST(service_->BeginImageUpload(b1, {10})).upload_id);
  base::Result<platform::imageasset::ImageUpload> fifth = service_->BeginImageUpload(b1, {10});
  EXPECT_THAT(fifth, ErrorIs(&platform::imageasset::kErrTooManyUploads));
  // Too many uploads is a plain error with no form field attached, unlike the size errors above.
  EXPECT_EQ(Form(fifth.error()), "");

  // Nothing has arrived yet, so the session expects offset 0 and refuses 3. Afterwards "abc" at 0
  // and "defghij" at 3 add up to the declared 10 bytes, and it is at that point that the content
  // is checked as a picture.
  base::Result<platform::imageasset::ImageUpload> wrong = service_->AppendImageUpload(b1, {open[0], 3, {"abc"}});
  EXPECT_THAT(wrong, ErrorText("profiles: append image upload: image upload offset does not match"));
  EXPECT_EQ(Form(wrong.error()), "");
  // The session stays: the page may resend at the acknowledged offset.
  EXPECT_THAT(service_->AppendImageUpload(b1, {open[0], 0, {"abc"}}), IsOk());
  // Bytes that are no picture fail once complete, as a form error.
  EXPECT_EQ(Form(service_->AppendImageUpload(b1, {open[0], 3, {"defghij"}}).error()), invalid);
  // Another caller cannot cancel it; an unknown id is no error.
  EXPECT_THAT(service_->CancelImageUpload(Browser("b2"), {open[1]}),
              ErrorIs(&platform::imageasset::kErrUploadNotFound));
  EXPECT_THAT(service_->CancelImageUpload(b1, {"unknown"}), IsOk());
  // The refused cancel by b2 left the session in place, so its own caller can still end it.
  EXPECT_THAT(service_->CancelImageUpload(b1, {open[1]}), IsOk());
  // An upload whose bytes have not all arrived cannot be used.
  base::Result<ProfileView> partial = service_->CreateProfile({"work", "Work", "", open[2], "", ""});
  // One failure carries two texts: the error names the step that failed, and the form error inside
  // it gives the page the message to show at the image field.
  EXPECT_THAT(partial, ErrorHasSubstr("profiles: consume image upload: "));
  EXPECT_THAT(Form(partial.error()), ::testing::HasSubstr("This image upload is no longer available."));
  // Malformed Base64 is the call's decode error.
  EXPECT_THAT(Call(b1, "AppendProfileImageUpload", R"({"uploadId":"x","offset":0,"bytes":"@@@@"})"),
              ErrorHasSubstr("illegal base64 data"));
  // Neither the accepted upload steps nor the refusals change a Profile, so nothing is announced.
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProfilesServiceTest, FormErrorsOfCreateAndHelpersOfTheForm) {
  home_.Create("work", "Work");
  // The form is checked as a whole: the missing name and the taken id come back in one reply, with
  // the name first, so the page can mark both fields at once.
  EXPECT_EQ(Form(service_->CreateProfile({"work", "", "", "", "", ""}).error()),
            R"({"errors":[{"field":"name","message":"Give this Profile a name."},)"
            R"({"field":"id","message":"That Profile ID is already in use. Choose another."}]})");
  EXPECT_TRUE(events_.empty());
  // The name "Work" leads to the id "work", which is taken, so the suggestion moves on to
  // "work-2".
  EXPECT_EQ(MUST(Call("SuggestProfileID", R"({"name":"Work"})")).Find("profileId")->as_string(), "work-2");
  base::json::Value check = MUST(Call("ValidateProfileID", R"({"profileId":"work"})"));
  // "valid" and "available" answer different questions: "work" is well formed as an id but already
  // in use, and the reason explains the second answer.
  EXPECT_EQ(MUST(base::json::Marshal(check)),
            R"({"valid":true,"available":false,"reason":"That Profile ID is already in use. Choose another."})");
}

}  // namespace
}  // namespace domain::profiles::ui

namespace domain::profiles::ui {
namespace {

// Publishing and pulling through the binding against the scripted account service: the flags
// follow the configured client, a stale review is an ordinary reply, and every change that
// happened is announced.
TEST(ProfilesServiceDistributionTest, PublishStaleReviewAndPull) {
  platform::accountapi::testing::AccountServer server;
  server.SetDescriber(testing::DescribePackage);
  testing::Home home;
  ASSERT_THAT(home.Open(), base::testing::IsOk());
  testing::Agents agents;
  testing::Skills skills;
  // The same two objects serve both roles, reading content to publish and installing what is
  // pulled. Changing agents.memory later in the test therefore changes what the next push
  // contains.
  home.owner->ConfigureContent(&agents, &skills);
  home.owner->ConfigureDefinitionInstall(&agents, &skills);
  platform::imageasset::UploadManager uploads;
  std::vector<std::string> events;
  ProfilesService service(*home.owner, uploads,
                          platform::webapp::runtime::Emitter([&](auto e) { events.push_back(e.name); }));
  auto bound = ProfilesBinding().For(service);
  auto call = [&](std::string_view method, const std::string& request) -> base::Result<base::json::Value> {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound.methods) {
      if (name == method) return fn(base::Context::Background(), args);
    }
    return base::Error::New("no method");
  };

  base::json::Value list = MUST(call("ListProfiles", "{\"profileId\":\"\",\"agentId\":\"\"}"));
  // Before a client is configured the list hides publishing, and a direct call to prepare a push
  // is refused as well, so the flag is not the sole barrier.
  EXPECT_FALSE(list.Find("canPublishProfiles")->as_bool());
  EXPECT_THAT(call("PrepareProfilePush", R"({"profileId":"default","sensitiveSelectionIds":[]})").error(),
              base::testing::ErrorHasSubstr("profiles: publishing distribution is unavailable"));

  // The client is configured after the service was built and bound. The flags turn true on the
  // next list call with the same service, so they are worked out per call and not fixed at
  // construction. The owner gets a raw pointer, while the test keeps ownership.
  auto remote = MUST(NewAccountRemote(server.ClientSettings()));
  home.owner->ConfigureDistribution(remote.get(), nullptr);
  list = MUST(call("ListProfiles", "{\"profileId\":\"\",\"agentId\":\"\"}"));
  EXPECT_TRUE(list.Find("canPublishProfiles")->as_bool());
  EXPECT_TRUE(list.Find("profiles")->as_array()[0].Find("canPush")->as_bool());

  base::json::Value prep =
      MUST(call("PrepareProfilePushReview", R"({"profileId":"default","sensitiveSelectionIds":[]})"));
  // This method wraps its answer: the preview is under "preview", and "reset" is absent in the
  // ordinary case. PrepareProfilePush, used further down, returns the preview's fields at the top
  // level instead.
  const base::json::Value* preview = prep.Find("preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(prep.Find("reset"), nullptr);
  EXPECT_EQ(preview->Find("publishButtonLabel")->as_string(), "Publish version 1");
  EXPECT_EQ(preview->Find("currentVersionLabel")->as_string(), "Not yet published");
  EXPECT_TRUE(preview->Find("skippedEntries")->is_array());
  // The token ties a push to the content that was reviewed, so it is taken from the latest preview
  // before each push.
  std::string token = preview->Find("reviewToken")->as_string();
  // The expected version is 0 because nothing has been published yet, which matches the label "Not
  // yet published" above.
  base::json::Value pushed =
      MUST(call("PushProfile", R"({"profileId":"default","expectedCurrentVersion":0,"expectedContentDigest":"",)"
                               R"("expectedReviewToken":")" +
                                   token + R"(","sensitiveSelectionIds":[],"changelog":"First"})"));
  EXPECT_TRUE(pushed.Find("published")->as_bool());
  // The receipt uses snake_case keys, unlike the camelCase of the reply around it. The id is kept
  // for the push from elsewhere and for the pull.
  std::string published_id = pushed.Find("receipt")->Find("published_profile_id")->as_string();
  EXPECT_EQ(events, std::vector<std::string>{"profiles:changed"});

  // Another installation publishes version 2 meanwhile: the push reviewed against 1 is asked to
  // review again, and nothing is announced.
  agents.memory = "# Changed\n";
  // The changed memory needs a new review. Its token belongs to version 1, which is still the
  // current one at this moment.
  prep = MUST(call("PrepareProfilePush", R"({"profileId":"default","sensitiveSelectionIds":[]})"));
  token = prep.Find("reviewToken")->as_string();
  EXPECT_EQ(prep.Find("currentVersion")->as_int(), 1);
  // This push goes straight to the account client and bypasses the service, as another
  // installation would. It expects version 1 and creates version 2, so the token taken above is
  // now out of date and no event is sent here.
  ASSERT_THAT(remote
                  ->PushVersion(base::Context::Background(), platform::accountapi::NoCredential(), published_id,
                                *package::EncodePackageArchive(package::testing::SmallPackage()), 1, "Elsewhere", "k")
                  .error(),
              base::testing::IsOk());
  pushed = MUST(call("PushProfile", R"({"profileId":"default","expectedCurrentVersion":1,"expectedContentDigest":"",)"
                                    R"("expectedReviewToken":")" +
                                        token + R"(","sensitiveSelectionIds":[],"changelog":"Second"})"));
  // MUST accepted the reply, so the stale review arrives as a normal result with flags and not as
  // an error. The page can then open a new review.
  EXPECT_FALSE(pushed.Find("published")->as_bool());
  EXPECT_TRUE(pushed.Find("reviewRequired")->as_bool());
  EXPECT_EQ(events.size(), 1u);

  base::json::Value catalog = MUST(call("ListPublishedProfiles", "{}"));
  // There is still one catalog entry, because the push from elsewhere added a version to the same
  // published Profile.
  ASSERT_EQ(catalog.Find("profiles")->as_array().size(), 1u);
  EXPECT_EQ(catalog.Find("profiles")->as_array()[0].Find("current_version")->as_int(), 2);
  base::json::Value pulled =
      MUST(call("PullPublishedProfile",
                R"({"publishedProfileId":")" + published_id +
                    R"(","version":2,"id":"field","name":"Field","imageChoice":"none","color":"#336699"})"));
  EXPECT_EQ(pulled.Find("baseVersion")->as_int(), 2);
  EXPECT_TRUE(pulled.Find("canUpdate")->as_bool());
  // The count went from 1 to 2: the pull added a Profile and was announced, while the refused push
  // and the catalog listing were not.
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace domain::profiles::ui

namespace domain::profiles::ui {
namespace {

// A stored plan of "field" with two conflicts (one that can only keep the local side) and one
// change from the update; GetUpdatePlan reads it as the Profile's current plan.
StoredUpdatePlan ConflictPlan(std::string profile_id, bool with_conflicts) {
  StoredUpdatePlan stored;
  UpdatePlan& p = stored.plan;
  // The id depends on the flag alone, so calling this function again with the same arguments gives
  // the same plan id. The "plain" case in the table below relies on that.
  p.id = "profile_update_" + std::string(32, with_conflicts ? 'a' : 'b');
  p.profile_id = profile_id;
  p.profile_name = "Field";
  p.published_profile_id = "published_profile_" + std::string(32, 'c');
  p.base_version = 1;
  p.base_version_label = "Profile version 1";
  p.target_version = 3;
  p.target_version_label = "Profile version 3";
  auto change = [](std::string kind, std::string id, std::string classification, std::vector<std::string> choices) {
    return UpdateChange{kind, id, id, classification, UpdateClassificationLabel(classification), "Detail.", choices};
  };
  // With conflicts, this file can be settled either way. Without them it becomes a plain change
  // from the update and offers no choices.
  p.changes.push_back(change("file", "notes/a.md", std::string(with_conflicts ? kConflict : kUpstreamOnly),
                             with_conflicts ? std::vector<std::string>{"local", "published"} : std::vector<std::string>{}));
  // The skill offers just "local", which lets a test send "published" and have it refused although
  // the conflict itself exists.
  p.changes.push_back(change("skill", "s1", std::string(with_conflicts ? kConflict : kIdentical),
                             with_conflicts ? std::vector<std::string>{"local"} : std::vector<std::string>{}));
  p.changes.push_back(change("file", "notes/b.md", std::string(kUpstreamOnly), {}));
  // This runs once the name, labels and changes are in place, as it works on the finished list.
  // The plan's approval_text, which the test below passes to Redeem, is not filled in by hand
  // here.
  FinishUpdatePlan(p);
  stored.base_digest = std::string(64, '1');
  stored.target_digest = std::string(64, '2');
  stored.local_digest = std::string(64, '3');
  return stored;
}

// The assistant's approval is issued only for the Profile's current conflict plan with one valid
// choice per conflict; the refusals are the apply's own, under their conflicts. The code goes to
// the caller alone: no event carries it and no file under the home holds it, and it is the one
// the assistant's tools redeem, once.
TEST(ProfilesServiceApprovalTest, IssuesACodeOnlyForTheCurrentConflictPlanWithValidChoices) {
  testing::Home home;
  ASSERT_THAT(home.Open(), IsOk());
  home.Create("field", "Field");
  home.Create("plain", "Plain");
  const StoredUpdatePlan stored = ConflictPlan("field", true);
  // The plans are written straight into the home, with no update prepared, and the service reads
  // them back from there. "field" gets the plan with conflicts, "plain" the one without, and the
  // default Profile gets none.
  ASSERT_THAT(WriteUpdatePlan(home.home, stored), IsOk());
  ASSERT_THAT(WriteUpdatePlan(home.home, ConflictPlan("plain", false)), IsOk());
  const std::string plan_id = stored.plan.id;
  platform::imageasset::UploadManager uploads;
  // The test holds the same approvals object that the service issues into, so it can redeem a code
  // later just as the assistant's tools do.
  AssistantApprovals approvals;
  std::vector<std::string> events;
  ProfilesService service(*home.owner, uploads, runtime::Emitter([&](runtime::Event e) {
                            events.push_back(e.name + " " + e.data);
                          }),
                          &approvals);
  runtime::Service bound = ProfilesBinding().For(service);
  auto approve = [&](const std::string& request) -> base::Result<base::json::Value> {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound.methods) {
      if (name == "ApproveProfileUpdateForAssistant") return fn(base::Context::Background(), args);
    }
    return base::Error::New("no method");
  };
  const std::string a_published = R"({"kind":"file","id":"notes/a.md","choice":"published"})";
  const std::string s1_local = R"({"kind":"skill","id":"s1","choice":"local"})";
  // The resolutions are passed as ready JSON objects joined by commas; an empty string gives an
  // empty list.
  auto request = [&](const std::string& profile, const std::string& plan, const std::string& resolutions) {
    return R"({"profileId":")" + profile + R"(","planId":")" + plan + R"(","resolutions":[)" + resolutions + "]}";
  };

  struct Refused {
    std::string name;
    std::string request;
    std::string error;  // a substring of the error text
    std::string form;   // the form-error list, when there is one
  };
  // A conflict's form field is "resolutions." followed by its kind, a colon and its id, so the
  // page can place the message beside the right conflict.
  const std::string a_field = "resolutions.file:notes/a.md";
  // Each case departs from the request accepted below in a single respect. The first two send
  // valid choices, so their refusal can come only from the plan. The last names a change that is
  // no conflict, so its message carries no field.
  for (const Refused& c : std::vector<Refused>{
           {"an earlier plan", request("field", "profile_update_" + std::string(32, 'f'), a_published + "," + s1_local),
            "profiles: Profile update plan is no longer current", ""},
           {"a Profile without a plan", request("default", plan_id, a_published + "," + s1_local),
            "profiles: Profile update plan is no longer available", ""},
           {"a plan without conflicts", request("plain", ConflictPlan("plain", false).plan.id, ""),
            "this update has no conflicts to decide", ""},
           {"a conflict left open", request("field", plan_id, s1_local), "invalid Profile update conflict choices",
            R"({"errors":[{"field":")" + a_field + R"(","message":"Choose which version to keep."}]})"},
           {"a choice the conflict does not offer",
            request("field", plan_id, a_published + R"(,{"kind":"skill","id":"s1","choice":"published"})"),
            "invalid Profile update conflict choices",
            R"({"errors":[{"field":"resolutions.skill:s1","message":"That version can't be used here. Choose another."}]})"},
           {"a change that is no conflict",
            request("field", plan_id, a_published + "," + s1_local + R"(,{"kind":"file","id":"notes/b.md","choice":"published"})"),
            "invalid Profile update conflict choices",
            R"({"errors":[{"message":"file:notes/b.md isn't a conflict in this update. Close this window and check for the update again."}]})"},
       }) {
    base::Result<base::json::Value> got = approve(c.request);
    // A case that unexpectedly succeeds ends the test here, since reading the error of a
    // successful result would make no sense.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error(), ErrorHasSubstr(c.error)) << c.name;
    EXPECT_EQ(platform::formerrors::Marshal(got.error()).value_or(""), c.form) << c.name;
  }

  // The plan survived all the refusals above, so the correct request still finds it current.
  base::json::Value issued = MUST(approve(request("field", plan_id, a_published + "," + s1_local)));
  const std::string approval = issued.Find("approval")->as_string();
  const std::string text = "Apply Profile version 3 to Field with the conflict choices I approved \u00b7 ";
  ASSERT_TRUE(approval.starts_with(text)) << approval;
  // The middle dot takes two bytes in UTF-8, but size() and substr() both count bytes, so what
  // remains is exactly the code.
  const std::string code = approval.substr(text.size());
  // The pattern has to match the whole string: eight characters from the capital letters and the
  // digits 2 to 9, with nothing after them.
  EXPECT_THAT(code, ::testing::MatchesRegex("[A-Z2-9]{8}"));
  EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(base::testing::ReadFileOrDie(entry.path().string()).find(code), std::string::npos) << entry.path();
  }

  // What the tools redeem: these choices in any order, exactly once.
  const std::vector<UpdateResolution> choices{{"skill", "s1", "local"}, {"file", "notes/a.md", "published"}};
  // One differing choice is enough for a refusal. It does not use up the approval, because the
  // correct choices are accepted right after it.
  EXPECT_FALSE(approvals.Redeem("field", plan_id, {{"file", "notes/a.md", "local"}, {"skill", "s1", "local"}},
                                stored.plan.approval_text, approval));
  EXPECT_TRUE(approvals.Redeem("field", plan_id, choices, stored.plan.approval_text, approval));
  // Everything is the same as in the call before, so the refusal shows that the first success
  // consumed the approval.
  EXPECT_FALSE(approvals.Redeem("field", plan_id, choices, stored.plan.approval_text, approval));

  // A service without the shared approvals issues nothing.
  ProfilesService alone(*home.owner, uploads, runtime::Emitter());
  // The Profile, plan and choices are the ones accepted earlier, so the missing approvals object
  // is the one reason left for the refusal.
  EXPECT_THAT(alone.ApproveProfileUpdateForAssistant(base::Context::Background(),
                                                     {"field", plan_id, choices})
                  .error(),
              ErrorIs(&kErrApprovalsUnavailable));
}

}  // namespace
}  // namespace domain::profiles::ui

namespace domain::profiles::ui {
namespace {

// The runtime of a Profile taken down and up around the install, as the runtime set does.
struct Lifecycle : ProfileUpdateLifecycle {
  // Every step here reports success, so an update that fails in the test below cannot have failed
  // because of its lifecycle.
  base::Error RecoverProfile(const ID&) override { return {}; }
  base::Result<ProfileResume> SuspendProfile(const ID&) override {
    return ProfileResume([](const MutationToken&) { return base::Error(); });
  }
};

// The events a service sent, as the windows receive them; updates send from several threads.
struct Heard {
  std::mutex mu;
  std::vector<std::string> events;  // "profiles:changed" or "progress <phase> <profileId>"
  // The returned emitter holds a pointer to this object, so it has to outlive any service that
  // sends through it. The test declares it before the service for that reason.
  runtime::Emitter Emitter() {
    return runtime::Emitter([this](runtime::Event e) {
      std::string line = e.name;
      if (e.name == kEventProfileUpdateProgress.name) {
        UpdateProgress p;
        // Progress payloads are decoded on arrival, so malformed data fails the test instead of
        // passing unnoticed.
        EXPECT_THAT(base::json::Unmarshal(e.data, p), IsOk());
        line = "progress " + p.phase + " " + p.profile_id;
      }
      // The lock covers just the shared list; the line is built from local values before it is
      // taken.
      std::lock_guard lock(mu);
      events.push_back(line);
    });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Reading and emptying happen under one lock, so no event is lost between them, and the next
    // check sees just what was sent since this one.
    return std::exchange(events, {});
  }
  // This looks without removing anything, so a test can poll for a phase and still compare the
  // full sequence with Take() afterwards.
  bool Has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
};

// "field" pulled at version 1 with its memory rewritten; the publisher rewrote it in version 2.
// Through the binding: a refused choice, a cancel while an Agent of the Profile is at work, and
// the apply that goes in. Every report is a progress event in phase order, and only the finished
// update announces "profiles:changed".
TEST(ProfilesServiceUpdateTest, ApplyReportsEachPhaseCancelsWhileWaitingAndAnnouncesOnlyASuccess) {
  platform::accountapi::testing::AccountServer server;
  server.SetDescriber(testing::DescribePackage);
  testing::Home home;
  ASSERT_THAT(home.Open(), IsOk());
  testing::Agents agents;
  testing::Skills skills;
  Lifecycle lifecycle;
  home.owner->ConfigureContent(&agents, &skills);
  home.owner->ConfigureDefinitionInstall(&agents, &skills);
  home.owner->ConfigureUpdateLifecycle(&lifecycle);
  auto remote = MUST(NewAccountRemote(server.ClientSettings()));
  home.owner->ConfigureDistribution(remote.get(), nullptr);
  VersionCache cache(home.home);
  home.owner->ConfigureVersionCache(&cache);
  // Each publish prepares its own preview and pushes with that preview's version and token, so the
  // same helper works for the first version and for the second.
  auto publish = [&](const std::string& changelog) {
    PushPreview page = MUST(home.owner->PreparePushWithSelection(base::Context::Background(), "default", {}));
    return MUST(home.owner->Push(base::Context::Background(),
                                 {"default", page.current_version, "", page.review_token, {}, changelog}));
  };
  const std::string published = publish("First").published_profile_id;
  // The memory changes between the two publishes, so versions 1 and 2 differ in that file.
  agents.memory = "# Memory\nTwo.\n";
  publish("Second");
  PullInput pull;
  pull.published_profile_id = published;
  // Version 1 is pulled although version 2 already exists, which leaves an update to apply.
  pull.version = 1;
  pull.id = "field";
  pull.name = "Field";
  pull.color = "#336699";
  pull.image_choice = "none";
  Scope field = MUST(home.owner->Pull(base::Context::Background(), pull));
  const std::string memory = field.root + "/agents/main/MEMORY.md";
  // The file now has three forms: the pulled version 1, the local "Mine." and the "Two." of
  // version 2. Both sides moved away from the base, which makes it the one conflict in the plan.
  base::testing::WriteFileOrDie(memory, "# Memory\nMine.\n");
  UpdatePlan plan = MUST(home.owner->PrepareUpdate(base::Context::Background(), "field", 2));
  ASSERT_EQ(plan.conflict_count, 1);

  platform::imageasset::UploadManager uploads;
  Heard heard;
  ProfilesService service(*home.owner, uploads, heard.Emitter());
  runtime::Service bound = ProfilesBinding().For(service);
  auto call = [&](std::string_view method, const std::string& request) -> base::Result<base::json::Value> {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound.methods) {
      if (name == method) return fn(base::Context::Background(), args);
    }
    return base::Error::New("no method");
  };
  // This is a fragment without its braces, so each request can add its own fields and close the
  // object.
  const std::string ids = R"("profileId":"field","planId":")" + plan.id + R"(")";
  // The conflict's id is the file's path relative to the Profile's root, the same path that was
  // appended to field.root above.
  const std::string choose_published =
      "{" + ids + R"(,"resolutions":[{"kind":"file","id":"agents/main/MEMORY.md","choice":"published"}]})";

  // No choice for the conflict: the refusal stands on its field, and nothing is announced.
  base::Result<base::json::Value> refused = call("ApplyProfileUpdate", "{" + ids + R"(,"resolutions":[]})");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(platform::formerrors::Marshal(refused.error()).value_or(""),
              ::testing::HasSubstr(R"("field":"resolutions.file:agents/main/MEMORY.md")"));
  // The refusal comes after the waiting phase, and no installing phase follows. Take() also clears
  // the list, so the next sequence starts empty.
  EXPECT_THAT(heard.Take(), ElementsAre("progress preparing field", "progress waitingForProfile field"));

  // An Agent at work keeps the update waiting; a cancel of another plan is refused, the right
  // one ends it, and a second finds nothing running.
  {
    // The work is held until the end of this block, after the thread is joined. The update
    // therefore cannot get past its wait by itself, and the cancel is what ends it.
    std::optional<AgentWork> work = MUST(home.owner->Resolve("field")).AcquireAgentWork("main");
    ASSERT_TRUE(work);
    // The thread replaces this placeholder, and the test reads it after join(), so the two threads
    // do not touch it at the same time.
    base::Result<base::json::Value> canceled = base::Error::New("not yet");
    std::thread apply([&] { canceled = call("ApplyProfileUpdate", choose_published); });
    // The cancel has to find the update running, so the test polls for the waiting phase first,
    // for at most 1000 steps of 10 ms or about 10 seconds.
    for (int i = 0; i < 1000 && !heard.Has("progress waitingForProfile field"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The Profile is right but the plan id is not, so the refusal shows that a cancel must match
    // both. The update keeps waiting.
    EXPECT_THAT(call("CancelProfileUpdate", R"({"profileId":"field","planId":"profile_update_)" +
                                                std::string(32, '0') + R"("})")
                    .error(),
                ErrorHasSubstr("profiles: Profile update is not running"));
    EXPECT_THAT(call("CancelProfileUpdate", "{" + ids + "}"), IsOk());
    apply.join();
    EXPECT_FALSE(canceled.ok());
    EXPECT_THAT(call("CancelProfileUpdate", "{" + ids + "}").error(),
                ErrorHasSubstr("profiles: Profile update is not running"));
  }
  // There is one canceling report for three cancel calls, so the two refused ones reported
  // nothing.
  EXPECT_THAT(heard.Take(), ElementsAre("progress preparing field", "progress waitingForProfile field",
                                        "progress canceling field"));
  // Neither the refused nor the cancelled apply touched the local file.
  EXPECT_EQ(base::testing::ReadFileOrDie(memory), "# Memory\nMine.\n");

  // The same plan id is used a third time: a refusal and a cancel leave the plan usable.
  base::json::Value view = MUST(call("ApplyProfileUpdate", choose_published));
  EXPECT_EQ(view.Find("baseVersion")->as_int(), 2);
  EXPECT_FALSE(view.Find("canPush")->as_bool());
  EXPECT_FALSE(view.Find("canUpdate")->as_bool());
  // The announcement comes after the installing phase, so windows that reload on it see the
  // updated Profile.
  EXPECT_THAT(heard.Take(), ElementsAre("progress preparing field", "progress waitingForProfile field",
                                        "progress installing field", "profiles:changed"));
  // The choice was "published", so the local "Mine." gives way to the text of version 2.
  EXPECT_EQ(base::testing::ReadFileOrDie(memory), "# Memory\nTwo.\n");
}

}  // namespace
}  // namespace domain::profiles::ui
