// The Profiles UI service in process: its views, the upload protocol, its errors and events,
// called through its binding as the web UI calls it.

#include "domain/profiles/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/ui/binding.h"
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

class ProfilesServiceTest : public ::testing::Test {
 protected:
  ProfilesServiceTest() {
    EXPECT_THAT(home_.Open(), IsOk());
    service_ = std::make_unique<ProfilesService>(*home_.owner, uploads_, runtime::Emitter([this](runtime::Event e) {
      events_.push_back(e.name + " " + e.data);
    }));
    bound_ = ProfilesBinding().For(*service_);
  }
  base::Context Browser(std::string id) { return platform::callorigin::WithBrowser(base::Context::Background(), id); }
  std::string Form(const base::Error& err) { return platform::formerrors::Marshal(err).value_or(""); }

  // Calls a bound method with one JSON request, as the runtime does.
  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method, std::string_view request) {
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    for (auto& [name, fn] : bound_.methods) {
      if (name == method) return fn(ctx, args);
    }
    return base::Error::New("no method");
  }
  base::Result<base::json::Value> Call(std::string_view method, std::string_view request) {
    return Call(base::Context::Background(), method, request);
  }

  // Sends `data` in two chunks through the bound methods; the finished upload's id.
  std::string Upload(const base::Context& ctx, const std::string& data) {
    base::json::Value up = MUST(Call(ctx, "BeginProfileImageUpload", "{\"size\":" + std::to_string(data.size()) + "}"));
    std::string id = up.Find("uploadId")->as_string();
    EXPECT_EQ(up.Find("maxChunkBytes")->as_int(), 1048576);
    size_t half = data.size() / 2;
    for (auto [offset, chunk] : {std::pair{size_t{0}, data.substr(0, half)}, std::pair{half, data.substr(half)}}) {
      up = MUST(Call(ctx, "AppendProfileImageUpload",
                     "{\"uploadId\":\"" + id + "\",\"offset\":" + std::to_string(offset) + ",\"bytes\":\"" +
                         testing::Base64(chunk) + "\"}"));
    }
    EXPECT_TRUE(up.Find("ready")->as_bool());
    return id;
  }

  testing::Home home_;
  base::FakeClock clock_;
  platform::imageasset::UploadManager uploads_{clock_};
  std::vector<std::string> events_;
  std::unique_ptr<ProfilesService> service_;
  runtime::Service bound_;
};

TEST_F(ProfilesServiceTest, ListShowsEachWindowsOwnSelectionAndTheViewRules) {
  home_.Create("work", "Work");
  home_.Write("profiles/bad/profile.json", "{");
  const std::string managed = "image-" + std::string(64, 'a') + ".png";
  home_.Write("profiles/pic/profile.json", testing::ProfileJSON("pic", "Pic", ", \"image\": \"" + managed + "\""));
  home_.Write("profiles/ref/profile.json",
              testing::ProfileJSON("ref", "Ref", ", \"image\": \"image-" + std::string(64, 'A') + ".png\""));

  ListProfilesResponse list = MUST(service_->ListProfiles({"work", ""}));
  EXPECT_EQ(list.selected_profile_id, "work");
  EXPECT_EQ(list.selected_agent_id, "assistant");
  EXPECT_FALSE(list.can_publish_profiles);
  EXPECT_FALSE(list.can_pull_profiles);
  std::vector<std::string> ids;
  for (const ProfileView& v : list.profiles) ids.push_back(v.id);
  EXPECT_THAT(ids, ElementsAre("default", "pic", "ref", "work", "bad"));
  EXPECT_TRUE(list.profiles[0].root_backed);
  EXPECT_FALSE(list.profiles[0].can_remove);
  EXPECT_EQ(list.profiles[1].image, "/identity-images/profiles/pic/" + managed);
  EXPECT_EQ(list.profiles[2].image, "image-" + std::string(64, 'A') + ".png");  // not managed: as stored
  EXPECT_TRUE(list.profiles[3].can_remove);
  const ProfileView& bad = list.profiles[4];
  EXPECT_TRUE(bad.broken);
  EXPECT_FALSE(bad.can_remove || bad.can_push || bad.can_update);
  EXPECT_EQ(bad.problem, "Profile metadata could not be read. Repair profile.json to use this Profile.");
  // An unknown Profile falls back to the default one with its stored Agent.
  list = MUST(service_->ListProfiles({"gone", "writer"}));
  EXPECT_EQ(list.selected_profile_id, "default");
  EXPECT_EQ(list.selected_agent_id, "assistant");

  // The JSON form the web UI reads.
  base::json::Value json = MUST(Call("ListProfiles", R"({"profileId":"work","agentId":""})"));
  std::string text = MUST(base::json::Marshal(json.Find("profiles")->as_array().at(3)));
  EXPECT_EQ(text, R"({"id":"work","name":"Work","color":"","rootBacked":false,"canPush":false,"canUpdate":false,)"
                  R"("canRemove":true,"broken":false})");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProfilesServiceTest, CreateEditSelectAndRemoveWithAnUploadedImage) {
  std::string png = testing::PNGBytes(6, 6, 40);
  std::string upload = Upload(Browser("b1"), png);
  base::json::Value created = MUST(Call("CreateProfile", R"({"id":"work","name":"Work","imageUploadId":")" + upload +
                                                             R"(","emoji":"W","color":"#112233"})"));
  std::string image = created.Find("image")->as_string();
  EXPECT_THAT(image, ::testing::StartsWith("/identity-images/profiles/work/image-"));
  EXPECT_THAT(events_, ElementsAre("profiles:changed null"));
  // The upload is gone once taken.
  EXPECT_EQ(
      Form(Call("CreateProfile", R"({"id":"again","name":"Again","imageUploadId":")" + upload + R"("})").error()),
      R"({"errors":[{"field":"imageUploadId","message":"This image upload is no longer available. Choose the image again."}]})");
  EXPECT_FALSE(testing::Exists(home_.Path("profiles/again")));

  // Edit keeps the image when the page sends its URL back.
  ProfileView edited = MUST(service_->UpdateProfile({"work", "Work Two", image, "", "", ""}));
  EXPECT_EQ(edited.image, image);
  EXPECT_EQ(edited.name, "Work Two");
  EXPECT_EQ(events_.size(), 2u);

  // Selecting stores and publishes nothing.
  std::string nav = home_.Read("state/profile-navigation.json");
  EXPECT_EQ(MUST(service_->SelectProfile({"work"})).id, "work");
  EXPECT_THAT(service_->SelectProfile({"nope"}), ErrorIs(&kErrProfileNotFound));
  EXPECT_THAT(service_->SelectAgent({"work", "assistant"}), ErrorIs(&kErrNavigationUnavailable));
  EXPECT_EQ(home_.Read("state/profile-navigation.json"), nav);
  EXPECT_EQ(events_.size(), 2u);

  // Removal in two steps.
  base::json::Value impact = MUST(Call("ProfileRemovalImpact", R"({"profileId":"work"})"));
  EXPECT_TRUE(impact.Find("deletionAllowed")->as_bool());
  EXPECT_EQ(Form(Call("RemoveProfile", R"({"profileId":"work","confirmationName":"Work"})").error()),
            R"({"errors":[{"field":"confirmationName","message":"Type \"Work Two\" to confirm removal."}]})");
  EXPECT_EQ(events_.size(), 2u);
  ASSERT_THAT(Call("RemoveProfile", R"({"profileId":"work","confirmationName":"Work Two"})"), IsOk());
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_THAT(service_->ListProfiles({}).value().profiles, ::testing::SizeIs(1));
}

TEST_F(ProfilesServiceTest, UploadErrorsAndCallers) {
  base::Context b1 = Browser("b1");
  EXPECT_THAT(service_->BeginImageUpload(base::Context::Background(), {10}),
              ErrorIs(&platform::callorigin::kErrOriginUnknown));
  const std::string invalid =
      R"({"errors":[{"field":"imageUploadId","message":"Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."}]})";
  EXPECT_EQ(Form(service_->BeginImageUpload(b1, {0}).error()), invalid);
  EXPECT_EQ(Form(service_->BeginImageUpload(b1, {(32 << 20) + 1}).error()), invalid);

  std::vector<std::string> open;
  for (int i = 0; i < 4; ++i) open.push_back(MUST(service_->BeginImageUpload(b1, {10})).upload_id);
  base::Result<platform::imageasset::ImageUpload> fifth = service_->BeginImageUpload(b1, {10});
  EXPECT_THAT(fifth, ErrorIs(&platform::imageasset::kErrTooManyUploads));
  EXPECT_EQ(Form(fifth.error()), "");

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
  EXPECT_THAT(service_->CancelImageUpload(b1, {open[1]}), IsOk());
  // An upload whose bytes have not all arrived cannot be used.
  base::Result<ProfileView> partial = service_->CreateProfile({"work", "Work", "", open[2], "", ""});
  EXPECT_THAT(partial, ErrorHasSubstr("profiles: consume image upload: "));
  EXPECT_THAT(Form(partial.error()), ::testing::HasSubstr("This image upload is no longer available."));
  // Malformed Base64 is the call's decode error.
  EXPECT_THAT(Call(b1, "AppendProfileImageUpload", R"({"uploadId":"x","offset":0,"bytes":"@@@@"})"),
              ErrorHasSubstr("illegal base64 data"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProfilesServiceTest, FormErrorsOfCreateAndHelpersOfTheForm) {
  home_.Create("work", "Work");
  EXPECT_EQ(Form(service_->CreateProfile({"work", "", "", "", "", ""}).error()),
            R"({"errors":[{"field":"name","message":"Give this Profile a name."},)"
            R"({"field":"id","message":"That Profile ID is already in use. Choose another."}]})");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(MUST(Call("SuggestProfileID", R"({"name":"Work"})")).Find("profileId")->as_string(), "work-2");
  base::json::Value check = MUST(Call("ValidateProfileID", R"({"profileId":"work"})"));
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
  EXPECT_FALSE(list.Find("canPublishProfiles")->as_bool());
  EXPECT_THAT(call("PrepareProfilePush", R"({"profileId":"default","sensitiveSelectionIds":[]})").error(),
              base::testing::ErrorHasSubstr("profiles: publishing distribution is unavailable"));

  auto remote = MUST(NewAccountRemote(server.ClientSettings()));
  home.owner->ConfigureDistribution(remote.get(), nullptr);
  list = MUST(call("ListProfiles", "{\"profileId\":\"\",\"agentId\":\"\"}"));
  EXPECT_TRUE(list.Find("canPublishProfiles")->as_bool());
  EXPECT_TRUE(list.Find("profiles")->as_array()[0].Find("canPush")->as_bool());

  base::json::Value prep =
      MUST(call("PrepareProfilePushReview", R"({"profileId":"default","sensitiveSelectionIds":[]})"));
  const base::json::Value* preview = prep.Find("preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(prep.Find("reset"), nullptr);
  EXPECT_EQ(preview->Find("publishButtonLabel")->as_string(), "Publish version 1");
  EXPECT_EQ(preview->Find("currentVersionLabel")->as_string(), "Not yet published");
  EXPECT_TRUE(preview->Find("skippedEntries")->is_array());
  std::string token = preview->Find("reviewToken")->as_string();
  base::json::Value pushed =
      MUST(call("PushProfile", R"({"profileId":"default","expectedCurrentVersion":0,"expectedContentDigest":"",)"
                               R"("expectedReviewToken":")" +
                                   token + R"(","sensitiveSelectionIds":[],"changelog":"First"})"));
  EXPECT_TRUE(pushed.Find("published")->as_bool());
  std::string published_id = pushed.Find("receipt")->Find("published_profile_id")->as_string();
  EXPECT_EQ(events, std::vector<std::string>{"profiles:changed"});

  // Another installation publishes version 2 meanwhile: the push reviewed against 1 is asked to
  // review again, and nothing is announced.
  agents.memory = "# Changed\n";
  prep = MUST(call("PrepareProfilePush", R"({"profileId":"default","sensitiveSelectionIds":[]})"));
  token = prep.Find("reviewToken")->as_string();
  EXPECT_EQ(prep.Find("currentVersion")->as_int(), 1);
  ASSERT_THAT(remote
                  ->PushVersion(base::Context::Background(), platform::accountapi::NoCredential(), published_id,
                                *package::EncodePackageArchive(package::testing::SmallPackage()), 1, "Elsewhere", "k")
                  .error(),
              base::testing::IsOk());
  pushed = MUST(call("PushProfile", R"({"profileId":"default","expectedCurrentVersion":1,"expectedContentDigest":"",)"
                                    R"("expectedReviewToken":")" +
                                        token + R"(","sensitiveSelectionIds":[],"changelog":"Second"})"));
  EXPECT_FALSE(pushed.Find("published")->as_bool());
  EXPECT_TRUE(pushed.Find("reviewRequired")->as_bool());
  EXPECT_EQ(events.size(), 1u);

  base::json::Value catalog = MUST(call("ListPublishedProfiles", "{}"));
  ASSERT_EQ(catalog.Find("profiles")->as_array().size(), 1u);
  EXPECT_EQ(catalog.Find("profiles")->as_array()[0].Find("current_version")->as_int(), 2);
  base::json::Value pulled =
      MUST(call("PullPublishedProfile",
                R"({"publishedProfileId":")" + published_id +
                    R"(","version":2,"id":"field","name":"Field","imageChoice":"none","color":"#336699"})"));
  EXPECT_EQ(pulled.Find("baseVersion")->as_int(), 2);
  EXPECT_TRUE(pulled.Find("canUpdate")->as_bool());
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace domain::profiles::ui
