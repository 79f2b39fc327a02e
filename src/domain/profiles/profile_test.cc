// The Profile record's rules and its file.

#include "domain/profiles/public/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/test_support.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using platform::formerrors::ListError;

TEST(ProfileTest, IDRules) {
  for (std::string_view id : {"a", "0", "work", "my-team_2", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ValidID(id)) << id;
  }
  for (std::string_view id : {"", "-a", "_a", "Work", "a b", "a.b", "abcdefghijklmnopqrstuvwxyz0123456", "é"}) {
    EXPECT_FALSE(ValidID(id)) << id;
  }
}

TEST(ProfileTest, PublishedVersionIdentityIsRefusedAsPackageContent) {
  const std::string good = "published_profile_0123456789abcdef0123456789abcdef";
  struct Case {
    std::string id;
    int64_t version;
    std::string want;  // empty: accepted
  };
  const std::string bad_id = "profiles: invalid Published Profile package: Published Profile ID is invalid";
  const std::string bad_version =
      "profiles: invalid Published Profile package: Published Profile version must be positive";
  const Case cases[] = {
      {good, 1, ""},
      {good, 0, bad_version},
      {good, -4, bad_version},
      {"", 3, bad_id},
      {"published_profile_0123456789ABCDEF0123456789abcdef", 3, bad_id},
      {good + "0", 3, bad_id},
      {"other_profile_0123456789abcdef0123456789abcdef", 3, bad_id},
      {"", 0, bad_id},  // the ID is checked first
  };
  for (const Case& c : cases) {
    base::Error err = ValidatePublishedProfileVersionIdentity(c.id, c.version);
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk()) << c.id << " " << c.version;
      continue;
    }
    EXPECT_THAT(err, ErrorText(c.want)) << c.id << " " << c.version;
    EXPECT_THAT(err, ErrorIs(&package::kErrInvalidPackage)) << c.id << " " << c.version;
    EXPECT_THAT(err, ::testing::Not(ErrorIs(&kErrInvalidProfile))) << c.id << " " << c.version;
  }
}

TEST(ProfileTest, PresentationFormErrorsInFieldOrder) {
  struct Case {
    std::string name, image, emoji, color;
    std::vector<std::pair<std::string, std::string>> errors;  // field, message
  };
  const std::string k120(120, 'n');
  const std::vector<Case> cases = {
      {k120, "", "", "#ABCDEF", {}},
      {" \u00a0Work\u3000", "  ", "\U0001F680", "#64748b", {}},
      {"", "", "", "", {{"name", "Give this Profile a name."}}},
      {k120 + "n", "", "", "", {{"name", "This name is too long. Shorten it."}}},
      {"Work", "", "", "#abc", {{"color", "Choose a color, or leave it unset."}}},
      {"Work", "", "", "64748b", {{"color", "Choose a color, or leave it unset."}}},
      {"Work", "", "", "#gggggg", {{"color", "Choose a color, or leave it unset."}}},
      {"",
       "data:image/png;base64,@@",
       std::string(33, 'e'),
       "red",
       {{"name", "Give this Profile a name."},
        {"emoji", "Choose a shorter emoji."},
        {"image", "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."},
        {"color", "Choose a color, or leave it unset."}}},
      {"Work",
       std::string(2049, 'x'),
       "",
       "",
       {{"image", "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."}}},
  };
  for (const Case& c : cases) {
    base::Result<PreparedPresentation> got = PreparePresentation("work", c.name, c.image, c.emoji, c.color);
    if (c.errors.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error(), ErrorIs(&kErrInvalidProfile));
    const ListError* list = base::As<ListError>(got.error());
    ASSERT_NE(list, nullptr);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& e : list->list().errors) seen.emplace_back(e.field, e.message);
    EXPECT_EQ(seen, c.errors) << c.name;
  }
}

TEST(ProfileTest, PresentationTrimsAndDecodesDataURLs) {
  PreparedPresentation p = MUST(PreparePresentation("work", "  Work  ", " \t", "\n\U0001F680 ", " #64748B "));
  EXPECT_EQ(p.presentation.name, "Work");
  EXPECT_EQ(p.presentation.emoji, "\U0001F680");
  EXPECT_EQ(p.presentation.color, "#64748B");
  EXPECT_FALSE(p.image);
  p = MUST(PreparePresentation("work", "Work", testing::PNGDataURL(), "", ""));
  ASSERT_TRUE(p.image);
  EXPECT_EQ(p.image->extension(), ".png");
  // A plain reference is kept as text.
  p = MUST(PreparePresentation("work", "Work", "https://example.org/a.png", "", ""));
  EXPECT_EQ(p.presentation.image, "https://example.org/a.png");
  EXPECT_FALSE(p.image);
}

TEST(ProfileTest, MetadataFileReadAndWritten) {
  base::testing::TempDir dir;
  std::string path = dir.Join("profile.json");
  Profile p;
  p.id = "work";
  p.name = "Work <3";
  p.emoji = "\U0001F680";
  p.color = "";
  p.published_profile_id = "published_profile_" + std::string(32, 'a');
  p.base_version = 4;
  ASSERT_THAT(WriteMetadata(path, p), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(path),
            "{\n  \"formatVersion\": 1,\n  \"id\": \"work\",\n  \"name\": \"Work \\u003c3\",\n  \"emoji\": "
            "\"\U0001F680\",\n  \"color\": \"\",\n  \"publishedProfileId\": \"published_profile_" +
                std::string(32, 'a') + "\",\n  \"baseVersion\": 4\n}\n");
  EXPECT_EQ(testing::ModeOf(path), "0600");
  EXPECT_EQ(MUST(ReadMetadata(path, false)), p);

  struct Case {
    std::string text;
    bool root_backed;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"formatVersion": 2, "id": "work", "name": "W"})", false, "profiles: unsupported metadata format 2"},
      {R"({"id": "work", "name": "W"})", false, "profiles: unsupported metadata format 0"},
      {R"({"formatVersion": 1, "id": "work", "name": "W"} {})", false,
       "profiles: decode " + path + ": invalid character '{' after top-level value"},
      {R"({"formatVersion": 1, "id": "work", "name": "W", "baseVersion": 3})", false,
       "profiles: decode " + path + ": profiles: invalid Profile: base version lacks Published Profile"},
      {R"({"formatVersion": 1, "id": "work", "name": "W", "baseVersion": 3, "publishedProfileId": "published_profile_)" +
           std::string(32, 'A') + R"("})",
       false, "profiles: decode " + path + ": profiles: invalid Profile: invalid Published Profile link"},
      {R"({"formatVersion": 1, "id": "Work", "name": "W"})", false,
       "profiles: decode " + path + ": profiles: invalid Profile: invalid id \"Work\""},
      {R"({"formatVersion": 1, "id": "default", "name": "W"})", false,
       "profiles: decode " + path + ": \"default\" is reserved for the root-backed Profile"},
      {R"({"formatVersion": 1, "id": "work", "name": "W"})", true,
       "profiles: decode " + path + ": root-backed Profile ID must be \"default\""},
  };
  for (const Case& c : cases) {
    base::testing::WriteFileOrDie(path, c.text);
    EXPECT_THAT(ReadMetadata(path, c.root_backed), ErrorText(c.error)) << c.text;
  }
  // Unknown keys are ignored and stored texts come back untrimmed.
  base::testing::WriteFileOrDie(path, R"({"formatVersion": 1, "id": "work", "name": " W ", "extra": [1]})");
  EXPECT_EQ(MUST(ReadMetadata(path, false)).name, " W ");
}

}  // namespace
}  // namespace domain::profiles
