#include "domain/settings/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/testing/matchers.h"
#include "platform/webapp/runtime/service.h"
#include "base/testing/temp_dir.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/imageasset.h"
#include "platform/imageasset/uploads.h"

namespace domain::settings::ui {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPNG = *base::Base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");

class SettingsServiceTest : public ::testing::Test {
 protected:
  SettingsServiceTest() { EXPECT_THAT(service_.ServiceStartup(base::Context::Background()), IsOk()); }
  base::Context Browser(std::string id) { return platform::callorigin::WithBrowser(base::Context::Background(), id); }
  std::string Form(const base::Error& err) { return platform::formerrors::Marshal(err).value_or(""); }

  // Uploads `data` in three JSON-shaped chunks, as the web UI sends them.
  std::string Upload(const base::Context& ctx, const std::string& data) {
    platform::imageasset::ImageUpload up = MUST(service_.BeginImageUpload(ctx, {static_cast<int64_t>(data.size())}));
    size_t third = data.size() / 3 + 1;
    while (!up.ready) {
      std::string chunk = data.substr(up.acknowledged_offset, third);
      std::string json = "{\"uploadId\":\"" + up.upload_id + "\",\"offset\":" + std::to_string(up.acknowledged_offset) +
                         ",\"bytes\":\"" + base::Base64Encode(chunk) + "\"}";
      auto request = MUST(base::json::UnmarshalAs<platform::imageasset::AppendImageUploadRequest>(json));
      up = MUST(service_.AppendImageUpload(ctx, request));
    }
    return up.upload_id;
  }

  base::testing::TempDir home_;
  base::testing::ScopedEnv env_{"TARNWICK_HOME", home_.path().c_str()};
  Owner owner_;
  platform::imageasset::UploadManager uploads_;
  std::vector<std::string> events_;
  SettingsService service_{owner_, uploads_,
                           platform::webapp::runtime::Emitter([this](platform::webapp::runtime::Event e) {
                             events_.push_back(e.name + " " + e.data);
                           })};
};

TEST_F(SettingsServiceTest, UpdateSendsOneNormalisedView) {
  auto request = MUST(base::json::UnmarshalAs<UpdateSettingsRequest>(R"({"theme":"neon","week_starts_on":"sunday"})"));
  ASSERT_THAT(service_.UpdateSettings(request), IsOk());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_THAT(events_[0], StartsWith("settings:changed {\"app_name\":\"Tarnwick\",\"app_icon_color\":\"orange\","));
  EXPECT_THAT(events_[0], HasSubstr("\"user_avatar\":\"\",\"user_avatar_problem\":\"\",\"theme\":\"system\""));
  EXPECT_THAT(events_[0], HasSubstr("\"week_starts_on\":\"sunday\""));

  request.agent_defaults.pipeline.assistant.reasoning_effort = "high";
  EXPECT_THAT(service_.UpdateSettings(request), ErrorText("settings: Assistant reasoning is fixed"));
  EXPECT_EQ(events_.size(), 1u);

  // After shut-down changes are saved but nobody is told.
  ASSERT_THAT(service_.ServiceShutdown(), IsOk());
  request.agent_defaults = {};
  request.theme = "dark";
  ASSERT_THAT(service_.UpdateSettings(request), IsOk());
  EXPECT_EQ(service_.GetSettings().theme, "dark");
  EXPECT_EQ(events_.size(), 1u);
}

// A damaged file is not shown as if the defaults were stored: the view carries the reason
// until a save replaces the file.
TEST_F(SettingsServiceTest, ADamagedFileShowsWhyUntilSaved) {
  base::testing::WriteFileOrDie(home_.Join("settings.json"), std::string("\x8f\x01garbage\xff", 11));
  SettingsView view = service_.GetSettings();
  EXPECT_THAT(view.settings_problem, StartsWith("settings.json could not be read (invalid character "));
  EXPECT_THAT(view.settings_problem,
              ::testing::EndsWith("). Open Settings and save to replace it; the damaged file is kept."));
  EXPECT_EQ(view.theme, "system");
  EXPECT_THAT(MUST(base::json::Marshal(view)), HasSubstr("\"settings_problem\":"));

  ASSERT_THAT(service_.UpdateSettings(MUST(base::json::UnmarshalAs<UpdateSettingsRequest>(R"({"theme":"dark"})"))),
              IsOk());
  view = service_.GetSettings();
  EXPECT_EQ(view.settings_problem, "");
  EXPECT_EQ(view.theme, "dark");
  EXPECT_THAT(MUST(base::json::Marshal(view)), ::testing::Not(HasSubstr("settings_problem")));
}

TEST_F(SettingsServiceTest, AvatarThroughAChunkedUpload) {
  base::Context ctx = Browser("s1");
  std::string id = Upload(ctx, kPNG);

  // Another browser session cannot take it.
  base::Result<SettingsView> stolen = service_.UpdateUserAvatar(Browser("s2"), {id, false});
  EXPECT_THAT(stolen, ErrorIs(&platform::imageasset::kErrUploadNotFound));
  EXPECT_EQ(Form(stolen.error()),
            "{\"errors\":[{\"field\":\"uploadId\",\"message\":\"This image upload is no longer available. Choose the "
            "image again.\"}]}");
  // Both or neither is a request the page cannot make: the caller's mistake, answered 400.
  for (bool clear : {true, false}) {
    base::Result<SettingsView> both = service_.UpdateUserAvatar(ctx, {clear ? id : "", clear});
    EXPECT_THAT(both.error(), ErrorText("settings: choose one user avatar update"));
    EXPECT_TRUE(base::Is(both.error(), platform::webapp::runtime::kErrInvalidArguments));
  }

  SettingsView view = MUST(service_.UpdateUserAvatar(ctx, {id, false}));
  EXPECT_THAT(view.user_avatar, StartsWith("data:image/png;base64,"));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(service_.GetSettings().user_avatar, view.user_avatar);

  // The picture deleted by hand: the view still answers, with the problem sentence.
  std::filesystem::remove_all(home_.Join("state/identity"));
  SettingsView broken = service_.GetSettings();
  EXPECT_EQ(broken.user_avatar, "");
  EXPECT_EQ(broken.user_avatar_problem, "Your saved avatar could not be loaded. Choose another image or remove it.");

  SettingsView cleared = MUST(service_.UpdateUserAvatar(ctx, {"", true}));
  EXPECT_EQ(cleared.user_avatar, "");
  EXPECT_EQ(cleared.user_avatar_problem, "");
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(SettingsServiceTest, UploadRefusals) {
  base::Context ctx = Browser("s1");
  auto too_big = service_.BeginImageUpload(ctx, {64LL * 1024 * 1024});
  EXPECT_THAT(too_big, ErrorIs(&platform::imageasset::kErrInvalidImage));
  EXPECT_THAT(Form(too_big.error()), HasSubstr("Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."));

  platform::imageasset::ImageUpload up = MUST(service_.BeginImageUpload(ctx, {4}));
  auto wrong_offset = service_.AppendImageUpload(ctx, {up.upload_id, 2, {"ab"}});
  EXPECT_THAT(wrong_offset, ErrorIs(&platform::imageasset::kErrUploadOffsetMismatch));
  EXPECT_THAT(wrong_offset.error().Message(), StartsWith("settings: append user avatar upload: "));
  auto not_a_picture = service_.AppendImageUpload(ctx, {up.upload_id, 0, {"abcd"}});
  EXPECT_THAT(Form(not_a_picture.error()), HasSubstr("Choose a valid PNG"));
  EXPECT_THAT(service_.CancelImageUpload(ctx, {"unknown"}), IsOk());
  EXPECT_THAT(base::json::UnmarshalAs<platform::imageasset::AppendImageUploadRequest>(R"({"bytes":"a*=="})"),
              ErrorHasSubstr("illegal base64 data"));
  EXPECT_THAT(service_.BeginImageUpload(base::Context::Background(), {4}),
              ErrorIs(&platform::callorigin::kErrOriginUnknown));
}

}  // namespace
}  // namespace domain::settings::ui
