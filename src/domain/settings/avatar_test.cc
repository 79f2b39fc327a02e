/*
 * Runs the avatar update, read and removal paths against real files in a temporary home directory.
 * The fixture points the environment at that directory, and the tests compare the returned
 * settings with the files found on disk. One test follows a picture through storing, repeating,
 * replacing and clearing; the other forces failures and checks what is left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/settings/settings.h"
#include "platform/imageasset/imageasset.h"

namespace domain::settings {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::StartsWith;

// Two different 1x1 PNG pictures.
const std::string kRedPNG = *base::Base64Decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
const std::string kGreyPNG =
    *base::Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=");

class AvatarTest : public ::testing::Test {
 protected:
  std::vector<std::string> AvatarFiles() {
    std::vector<std::string> out;
    std::string dir = home_.Join("state/identity");
    // The directory appears with the first stored picture, and directory_iterator throws on a
    // missing path, so absence counts as no files.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  // Members are built in this order and destroyed in reverse: env_ needs the path of home_, and
  // owner_ lives entirely inside the changed environment.
  base::testing::TempDir home_;
  base::testing::ScopedEnv env_{"TARNWICK_HOME", home_.path().c_str()};
  Owner owner_;
};

TEST_F(AvatarTest, StoreReplaceAndClear) {
  auto red = MUST(platform::imageasset::PrepareBytes(kRedPNG));
  Settings saved = MUST(owner_.UpdateUserAvatar(red));
  EXPECT_THAT(saved.user_avatar, StartsWith("avatar-"));
  EXPECT_EQ(MUST(owner_.Read()).user_avatar, saved.user_avatar);
  EXPECT_EQ(AvatarFiles(), std::vector<std::string>{saved.user_avatar});
  std::string url = MUST(UserAvatarDataURL(saved.user_avatar));
  EXPECT_THAT(url, StartsWith("data:image/png;base64,"));
  // Decoding starts after the comma that ends the data URL header.
  EXPECT_EQ(*base::Base64Decode(url.substr(url.find(',') + 1)), red.bytes());

  // The same picture again: same name, no second file.
  EXPECT_EQ(MUST(owner_.UpdateUserAvatar(red)).user_avatar, saved.user_avatar);
  EXPECT_EQ(AvatarFiles().size(), 1u);

  auto grey = MUST(platform::imageasset::PrepareBytes(kGreyPNG));
  Settings replaced = MUST(owner_.UpdateUserAvatar(grey));
  EXPECT_NE(replaced.user_avatar, saved.user_avatar);
  EXPECT_EQ(AvatarFiles(), std::vector<std::string>{replaced.user_avatar});

  EXPECT_EQ(MUST(owner_.UpdateUserAvatar(std::nullopt)).user_avatar, "");
  EXPECT_TRUE(AvatarFiles().empty());
  EXPECT_THAT(owner_.UpdateUserAvatar(std::nullopt), IsOk());  // clearing nothing is fine
  EXPECT_EQ(MUST(UserAvatarDataURL("")), "");
}

TEST_F(AvatarTest, FailuresKeepTheOldState) {
  auto red = MUST(platform::imageasset::PrepareBytes(kRedPNG));
  // An unreadable settings.json is not replaced and nothing is stored.
  base::testing::WriteFileOrDie(home_.Join("settings.json"), "{oops");
  // Load fails on the broken JSON before the identity directory is made or the image stored.
  EXPECT_FALSE(owner_.UpdateUserAvatar(red).ok());
  EXPECT_EQ(base::testing::ReadFileOrDie(home_.Join("settings.json")), "{oops");
  EXPECT_TRUE(AvatarFiles().empty());

  // A save that fails after storing takes the new picture away again.
  std::filesystem::remove(home_.Join("settings.json"));
  // Made while home is still writable, so that storing can succeed and the failure comes later,
  // when settings.json has to be written into the read-only home.
  std::filesystem::create_directories(home_.Join("state/identity"));
  ASSERT_EQ(::chmod(home_.path().c_str(), 0555), 0);
  base::Result<Settings> r = owner_.UpdateUserAvatar(red);
  ::chmod(home_.path().c_str(), 0755);
  // Root is not held back by the directory mode, so the save can succeed there and the checks are
  // skipped.
  if (::geteuid() != 0) {
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(AvatarFiles().empty());
  }

  // A stored picture that is gone reads as an error.
  EXPECT_THAT(UserAvatarDataURL("avatar-" + std::string(64, 'a') + ".png"),
              ErrorHasSubstr("settings: read user avatar: "));
}

}  // namespace
}  // namespace domain::settings
