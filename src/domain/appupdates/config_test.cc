#include "domain/appupdates/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/webapp/updater/testing/keys.h"

namespace domain::appupdates {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
namespace keys = platform::webapp::updater::testing;

TEST(ConfigTest, TheBuildSettingsMakeAnEnabledConfig) {
  auto c = EmbeddedConfig("0.5.1");
  ASSERT_THAT(c.error(), IsOk());
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->manifest_url, EmbeddedManifestURL());
  EXPECT_EQ(c->current_version, "0.5.1");
  EXPECT_EQ(c->check_interval, std::chrono::hours(6));
  EXPECT_EQ(EmbeddedPublicKey().size(), 152u);
  EXPECT_TRUE(c->public_key.starts_with("-----BEGIN PUBLIC KEY-----"));
}

TEST(ConfigTest, RefusesBadSettings) {
  std::string key = keys::Base64(keys::NewKeyPair().public_pem);
  const std::string url = "https://updates.example/api/desktop/v1/updates/stable";
  struct Case {
    std::string url, key, error;
  };
  const std::string not_embedded = "production Application update manifest and public key are not embedded";
  const std::string bad_url = "embedded Application update manifest URL must be public HTTPS";
  const std::string bad_key =
      "embedded Application update public key must be standard base64 encoding of an Ed25519 public-key file";
  for (const Case& c : std::vector<Case>{
           {"", key, not_embedded},
           {url, "", not_embedded},
           {"http://updates.example/api/desktop/v1/updates/stable", key, bad_url},
           {"https://me@updates.example/api/desktop/v1/updates/stable", key, bad_url},
           {"https:///api/desktop/v1/updates/stable", key, bad_url},
           {"updates.example/stable", key, bad_url},
           {url, key.substr(0, key.size() - 1), bad_key},
           {url, keys::Base64("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), bad_key},
       }) {
    EXPECT_THAT(ConfiguredUpdates("1.0.0", c.url, c.key).error(), ErrorText(c.error)) << c.url << " " << c.key;
  }
  EXPECT_THAT(ConfiguredUpdates("1.0.0", url, key).error(), IsOk());
}

TEST(ConfigTest, Base64Forms) {
  EXPECT_EQ(*DecodeBase64("aGk=", true), "hi");
  EXPECT_EQ(*DecodeBase64("aGk", false), "hi");
  EXPECT_EQ(*DecodeBase64("aGk=", false), "hi");
  EXPECT_FALSE(DecodeBase64("aGk", true).ok());
  EXPECT_FALSE(DecodeBase64("aGl=", true).ok());  // stray bits
  EXPECT_FALSE(DecodeBase64("a", false).ok());
  EXPECT_FALSE(DecodeBase64("a-b_", false).ok());
  EXPECT_EQ(ReleasePublicKey("junk").error().Message(), "invalid Desktop release identity public key");
}

}  // namespace
}  // namespace domain::appupdates
