/*
 * Runs ChannelProvider against a FeedServer that holds published releases, raw manifest answers
 * and a signing key. FeedTest builds the provider with the server's public key and a callback that
 * reads channel_, so a test plays another user by assigning channel_ between calls. Its Check
 * makes a new provider per call, and Offered turns the answer into one string for short
 * comparisons. The tests follow a release from the manifest query through the signature and
 * identity checks to the download, and match errors by their text.
 */
#include "domain/appupdates/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/appupdates/testing/feed_server.h"

namespace domain::appupdates {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::FeedServer;
using testing::PublishedRelease;
namespace keys = platform::webapp::updater::testing;
namespace updater = platform::webapp::updater;

// The file name uses the version as given, so "v1.2.0" yields "Tarnwick-v1.2.0.AppImage". The
// artifact bytes contain the version too, so releases of different versions differ in digest.
PublishedRelease Release(std::string version, std::string channel) {
  PublishedRelease s;
  s.version = std::move(version);
  s.channel = std::move(channel);
  s.artifact = "image " + s.version;
  s.file_name = "Tarnwick-" + s.version + ".AppImage";
  return s;
}

// GoogleTest makes a new fixture for each test, so the server starts without earlier releases and
// channel_ starts at "stable".
class FeedTest : public ::testing::Test {
 protected:
  // An empty url means the server's own manifest URL. The callback captures `this`, so a provider
  // must not be used after the fixture is gone, and it sees the value channel_ has when it is
  // called, not when the provider was made.
  std::shared_ptr<ChannelProvider> Provider(std::string url = "") {
    auto p = ChannelProvider::New(
        url.empty() ? feed_.ManifestURL() : url, [this] { return channel_; }, feed_.key().public_pem, feed_.Trusting());
    EXPECT_THAT(p.error(), IsOk());
    return *p;
  }
  base::Result<std::optional<updater::Release>> Check(std::string current = "1.0.0") {
    return Provider()->Check(base::Context::Background(), current, "linux", "amd64");
  }
  // The version Check offers, "none", or the error text.
  std::string Offered() {
    auto r = Check();
    if (!r.ok()) return r.error().Message();
    return *r ? (*r)->version + " from " + (*r)->channel : "none";
  }

  FeedServer feed_{keys::NewKeyPair()};
  Channel channel_ = "stable";
};

TEST_F(FeedTest, OffersASignedStableRelease) {
  PublishedRelease s = Release("v1.2.0", "stable");
  feed_.Publish(s);
  auto r = Check("1.0.0");
  ASSERT_THAT(r.error(), IsOk());
  ASSERT_TRUE(r->has_value());
  const updater::Release& rel = **r;
  // The leading "v" of the published version is dropped here, while the file name below keeps it.
  EXPECT_EQ(rel.version, "1.2.0");
  EXPECT_EQ(rel.channel, "stable");
  EXPECT_EQ(rel.name, "Tarnwick");
  EXPECT_EQ(rel.notes, "Manifest notes");
  EXPECT_EQ(rel.artifact.file_name, "Tarnwick-v1.2.0.AppImage");
  EXPECT_EQ(rel.artifact.file_type, "appimage");
  EXPECT_EQ(rel.artifact.platform, "linux");
  EXPECT_EQ(rel.artifact.arch, "amd64");
  ASSERT_TRUE(rel.verification);
  EXPECT_EQ(rel.verification->digest, keys::Sha256(s.artifact));
  // The expected address is the server's root, cut from the manifest URL before "/api", plus the
  // file path. Download fetches from this metadata entry, which a later test replaces to provoke a
  // 404.
  EXPECT_EQ(rel.metadata.at("endpoint.artifact.url").as_string(),
            feed_.ManifestURL().substr(0, feed_.ManifestURL().find("/api")) + "/files/Tarnwick-v1.2.0.AppImage");
  ASSERT_TRUE(rel.published_at);
  EXPECT_EQ(base::UnixMilli(*rel.published_at), 1746093600000);
  // This manifest URL has no placeholders, so the four values arrive as query parameters, in
  // alphabetical order.
  EXPECT_EQ(feed_.Requests().back(),
            "/api/desktop/v1/updates/stable?arch=amd64&channel=stable&platform=linux&version=1.0.0");

  // The running version or a newer one: nothing to offer.
  EXPECT_FALSE(Check("1.2.0")->has_value());
  EXPECT_FALSE(Check("1.3.0")->has_value());

  std::string got;
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_THAT(Provider()->Download(
                  base::Context::Background(), rel,
                  [&](std::string_view b) -> base::Error {
                    // Download may deliver the artifact in several pieces, so they are appended.
                    // The empty error returned tells it to go on.
                    got.append(b);
                    return {};
                  },
                  [&](int64_t w, int64_t t) { progress.emplace_back(w, t); }),
              IsOk());
  EXPECT_EQ(got, s.artifact);
  ASSERT_FALSE(progress.empty());
  // The last report must have written equal to total, both being the artifact size.
  EXPECT_EQ(progress.back(),
            std::make_pair(static_cast<int64_t>(s.artifact.size()), static_cast<int64_t>(s.artifact.size())));
}

TEST_F(FeedTest, ChannelsAreCumulative) {
  struct Case {
    Channel user;
    std::vector<std::pair<std::string, std::string>> published;  // version, channel
    std::string offered;
  };
  // Precedence follows semantic versioning: 1.5.0-beta.2 ranks below 1.5.0, so the beta user gets
  // the stable release, while 1.6.0-beta.1 ranks above it. Of two 1.6.0 prereleases, beta.1 beats
  // alpha.3 because "beta" sorts after "alpha". The last two cases break the rule that ties the
  // form of a version to its channel, and the check then ends in an error, even where stable has a
  // valid 1.5.0.
  for (const Case& c : std::vector<Case>{
           {"beta", {{"1.5.0", "stable"}, {"1.5.0-beta.2", "beta"}}, "1.5.0 from stable"},
           {"beta", {{"1.5.0", "stable"}, {"1.6.0-beta.1", "beta"}}, "1.6.0-beta.1 from beta"},
           {"stable", {{"1.5.0", "stable"}, {"1.6.0-beta.1", "beta"}}, "1.5.0 from stable"},
           {"alpha",
            {{"1.5.0", "stable"}, {"1.6.0-beta.1", "beta"}, {"1.6.0-alpha.3", "alpha"}},
            "1.6.0-beta.1 from beta"},
           {"alpha", {{"1.5.0", "stable"}, {"1.7.0-alpha", "alpha"}}, "1.7.0-alpha from alpha"},
           {"beta", {{"1.5.0", "stable"}, {"1.6.0", "beta"}}, "Desktop release 1.6.0 does not belong to beta"},
           {"stable", {{"2.0.0-beta.1", "stable"}}, "Desktop release 2.0.0-beta.1 does not belong to stable"},
       }) {
    // Each case gets its own server, since a release left over from an earlier case could change
    // the result.
    FeedServer fresh(feed_.key());
    for (const auto& [version, channel] : c.published) fresh.Publish(Release(version, channel));
    channel_ = c.user;
    auto p = ChannelProvider::New(
        fresh.ManifestURL(), [this] { return channel_; }, fresh.key().public_pem, fresh.Trusting());
    auto r = (*p)->Check(base::Context::Background(), "1.0.0", "linux", "amd64");
    std::string got = !r.ok() ? r.error().Message() : (*r ? (*r)->version + " from " + (*r)->channel : "none");
    EXPECT_EQ(got, c.offered) << c.user;
  }
}

TEST_F(FeedTest, ManifestChannelAndEndpoints) {
  channel_ = "beta";
  PublishedRelease s = Release("1.6.0-beta.1", "beta");
  // The channel named in a manifest is compared without regard to case, so "Beta" passes on the
  // beta endpoint. When that endpoint names "stable" instead, the release is passed over as "none"
  // and not reported as an error.
  s.manifest_channel = "Beta";
  feed_.Publish(s);
  EXPECT_EQ(Offered(), "1.6.0-beta.1 from beta");
  s.manifest_channel = "stable";
  feed_.Publish(s);
  EXPECT_EQ(Offered(), "none");

  auto p = Provider();
  // Without placeholders the last path segment is replaced by the channel: .../updates/stable
  // becomes .../updates/beta.
  EXPECT_EQ(p->endpoint("beta").url, feed_.ManifestURL().substr(0, feed_.ManifestURL().rfind('/')) + "/beta");
  // A URL with placeholders is kept in the endpoint as written and filled in only for the request.
  std::string templ = feed_.ManifestURL().substr(0, feed_.ManifestURL().rfind('/')) + "/{{channel}}?os={{platform}}";
  auto t = Provider(templ);
  EXPECT_EQ(t->endpoint("alpha").url, templ);
  s.manifest_channel.clear();
  feed_.Publish(s);
  auto r = t->Check(base::Context::Background(), "1.0.0", "linux", "amd64");
  ASSERT_THAT(r.error(), IsOk());
  EXPECT_TRUE(r->has_value());
  // Values already used by a placeholder, here the channel and the platform (as os), are not added
  // again; only arch and version are.
  EXPECT_EQ(feed_.Requests().back(), "/api/desktop/v1/updates/beta?arch=amd64&os=linux&version=1.0.0");
}

TEST_F(FeedTest, RefusesHostileReleases) {
  // A key the provider was not given. It is declared ahead of the cases because identity_signer
  // points to it.
  keys::KeyPair other = keys::NewKeyPair();
  struct Case {
    const char* name;
    // Changes one property of an otherwise valid release, so the expected error can be put down to
    // that property.
    std::function<void(PublishedRelease&)> spoil;
    std::string error;
  };
  std::vector<Case> cases = {
      {"schemaVersion 2", [](PublishedRelease& s) { s.schema_version = 2; }, "schemaVersion 2"},
      {"63-byte signature", [](PublishedRelease& s) { s.signature = std::string(63, 's'); },
       "Desktop release 1.2.0 requires an Ed25519 publisher signature"},
      {"another signature algorithm", [](PublishedRelease& s) { s.signature_algo = "rsa"; },
       "Desktop release 1.2.0 requires an Ed25519 publisher signature"},
      {"identity of another product", [](PublishedRelease& s) { s.identity_product = "other-app"; },
       std::string(kErrIdentityMismatch.text())},
      {"identity of another version", [](PublishedRelease& s) { s.identity_version = "1.2.1"; },
       std::string(kErrIdentityMismatch.text())},
      {"identity of another channel", [](PublishedRelease& s) { s.identity_channel = "beta"; },
       std::string(kErrIdentityMismatch.text())},
      {"identity of another platform spelling", [](PublishedRelease& s) { s.identity_platform = "Linux"; },
       std::string(kErrIdentityMismatch.text())},
      {"identity of another architecture", [](PublishedRelease& s) { s.identity_arch = "arm64"; },
       std::string(kErrIdentityMismatch.text())},
      {"identity signed by another key", [&](PublishedRelease& s) { s.identity_signer = &other; },
       std::string(kErrIdentityMismatch.text())},
      {"identity payload changed after signing", [](PublishedRelease& s) { s.tamper_identity = true; },
       std::string(kErrIdentityMismatch.text())},
      {"non-http artifact URL", [](PublishedRelease& s) { s.url = "ftp://127.0.0.1/a.AppImage"; },
       "unsupported scheme \"ftp\""},
      {"file artifact URL", [](PublishedRelease& s) { s.url = "file:///etc/passwd"; }, "unsupported scheme \"file\""},
  };
  for (const Case& c : cases) {
    PublishedRelease s = Release("1.2.0", "stable");
    c.spoil(s);
    feed_.Publish(s);
    EXPECT_THAT(Check().error(), ErrorHasSubstr(c.error)) << c.name;
  }
  // An identity artifact without architecture matches any.
  PublishedRelease s = Release("1.2.0", "stable");
  s.identity_arch = "";
  feed_.Publish(s);
  EXPECT_EQ(Offered(), "1.2.0 from stable");
  // A failing channel fails the whole check, whatever another offered.
  channel_ = "beta";
  feed_.SetManifest("beta", "{\"version\":", 200);
  EXPECT_THAT(Check().error(), ErrorHasSubstr("decode beta manifest"));
  feed_.SetManifest("beta", "", 500);
  EXPECT_THAT(Check().error(), ErrorHasSubstr("HTTP 500"));
  // Status 204 means the channel has nothing to offer, so unlike the broken JSON and the 500 it
  // leaves the stable offer standing.
  feed_.SetManifest("beta", "", 204);
  EXPECT_EQ(Offered(), "1.2.0 from stable");
}

TEST_F(FeedTest, ManifestsAreReadUpToEightMiB) {
  PublishedRelease s = Release("1.2.0", "stable");
  std::string json = feed_.ManifestJSON(s);
  // JSON allows spaces before a value, so the padding brings the body to exactly 8 << 20 = 8388608
  // bytes without changing its meaning.
  feed_.SetManifest("stable", std::string(kMaxManifestBytes - json.size(), ' ') + json);
  EXPECT_EQ(Offered(), "1.2.0 from stable");
  // One more space pushes the last byte of the JSON past the limit. Reading stops there, so the
  // failure shows as a decode error and not as a size error.
  feed_.SetManifest("stable", std::string(kMaxManifestBytes - json.size() + 1, ' ') + json);
  EXPECT_THAT(Check().error(), ErrorHasSubstr("decode stable manifest: unexpected EOF"));
}

TEST_F(FeedTest, DownloadFollowsTheChannelOfTheMoment) {
  channel_ = "beta";
  feed_.Publish(Release("1.6.0-beta.1", "beta"));
  auto r = Check();
  ASSERT_THAT(r.error(), IsOk());
  ASSERT_TRUE(r->has_value());
  // Download asks for the channel again, so a release found while following beta can no longer be
  // fetched after the switch to stable.
  channel_ = "stable";
  EXPECT_THAT(
      Provider()->Download(
          base::Context::Background(), **r, [](std::string_view) { return base::Error(); }, [](int64_t, int64_t) {}),
      ErrorText("appupdates: release channel \"beta\" is no longer followed"));
  channel_ = "beta";
  feed_.SetArtifact((**r).artifact.file_name + "-gone", "");
  // Only the address changes in this copy, and beta is followed again, so the channel check passes
  // and the 404 comes from the fetch itself.
  updater::Release missing = **r;
  missing.metadata["endpoint.artifact.url"] = base::json::Value(feed_.ManifestURL() + "/nothing-here");
  EXPECT_THAT(Provider()->Download(
                  base::Context::Background(), missing, [](std::string_view) { return base::Error(); },
                  [](int64_t, int64_t) {}),
              ErrorHasSubstr("HTTP 404"));
}

}  // namespace
}  // namespace domain::appupdates
