#include "platform/webapp/updater/updater.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/webapp/runtime/runtime.h"
#include "platform/webapp/updater/testing/keys.h"
#include "platform/webapp/updater/verify.h"

namespace platform::webapp::updater {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one release from memory, in pieces, advancing the fake clock between them.
class FakeProvider : public Provider {
 public:
  std::string Name() const override { return "fake-feed"; }
  base::Result<std::optional<Release>> Check(const base::Context&, const std::string& version,
                                             const std::string& platform, const std::string& arch) override {
    asked = version + " " + platform + " " + arch;
    if (check_error) return check_error;
    return release;
  }
  base::Error Download(const base::Context&, const Release&, const std::function<base::Error(std::string_view)>& out,
                       const std::function<void(int64_t, int64_t)>& progress) override {
    size_t done = 0;
    while (done < body.size()) {
      size_t n = std::min(piece, body.size() - done);
      TRY(out(std::string_view(body).substr(done, n)));
      done += n;
      if (clock != nullptr) clock->Advance(step);
      progress(static_cast<int64_t>(done), static_cast<int64_t>(body.size()));
    }
    return download_error;
  }

  std::optional<Release> release;
  base::Error check_error, download_error;
  std::string body;
  size_t piece = 1000;
  base::FakeClock* clock = nullptr;
  base::Duration step = 30ms;
  std::string asked;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<FakeProvider>();
    provider_->clock = &clock_;
    sub_ = bus_.Subscribe("*", [this](const runtime::Event& e) {
      base::MutexLock lock(mu_);
      if (e.name != kEventDownloadProgress.name) {
        events_.push_back(e.name);
        return;
      }
      auto p = base::json::UnmarshalAs<DownloadProgress>(e.data);
      events_.push_back(
          p.ok() ? fmt::format("progress {}/{} at {:.0f}/s from {}", p->written, p->total, p->rate, p->provider)
                 : "progress unreadable");
    });
  }

  Options MakeOptions() {
    Options o;
    o.current_version = "1.0.0";
    o.provider = provider_;
    o.public_key = key_.public_pem;
    o.bus = &bus_;
    o.clock = &clock_;
    o.temp_dir = tmp_.path();
    return o;
  }

  // A signed release of `body` named `file_name`.
  void Offer(const std::string& body, const std::string& file_name = "Tarnwick-x86_64.AppImage") {
    provider_->body = body;
    Release r;
    r.version = "2.0.0";
    r.artifact.file_name = file_name;
    r.artifact.size = static_cast<int64_t>(body.size());
    std::string digest = testing::Sha256(body);
    r.verification = Verification{"sha256", digest, "ed25519", testing::SignEd25519(key_, digest)};
    provider_->release = r;
  }

  std::vector<std::string> Events() {
    bus_.Drain();
    base::MutexLock lock(mu_);
    return events_;
  }
  std::vector<std::string> StagingFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  base::testing::TempDir tmp_;
  base::FakeClock clock_;
  runtime::EventBus bus_;
  base::Mutex mu_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
  base::Registration sub_;  // after what its listener uses, so the listener goes first
  std::shared_ptr<FakeProvider> provider_;
  testing::KeyPair key_ = testing::NewKeyPair();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(UpdaterTest, StagesAVerifiedReleaseWithThrottledProgress) {
  Updater u;
  ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
  EXPECT_THAT(u.Initialize(MakeOptions()), ErrorText("updater: already initialised"));
  Offer(std::string(10000, 'n'));
  auto found = u.Check(ctx_);
  ASSERT_THAT(found.error(), IsOk());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->provider, "fake-feed");
  EXPECT_EQ(provider_->asked, "1.0.0 linux " + std::string(BuildArch()));

  ASSERT_THAT(u.DownloadAndInstall(ctx_), IsOk());
  std::string path = u.DownloadedPath();
  EXPECT_TRUE(path.starts_with(tmp_.path() + "/" + std::string(kStagingPrefix))) << path;
  EXPECT_TRUE(path.ends_with("/Tarnwick-x86_64.AppImage")) << path;
  EXPECT_EQ(base::testing::ReadFileOrDie(path), std::string(10000, 'n'));
  // Ten pieces 30 ms apart: the first, then one each 100 ms or more, then the end.
  EXPECT_THAT(
      Events(),
      ElementsAre("progress 1000/10000 at 33333/s from fake-feed", "progress 5000/10000 at 33333/s from fake-feed",
                  "progress 9000/10000 at 33333/s from fake-feed", "progress 10000/10000 at 33333/s from fake-feed",
                  "updater:verifying", "updater:installing"));
}

TEST_F(UpdaterTest, RefusedDownloadsLeaveNoStaging) {
  testing::KeyPair other = testing::NewKeyPair();
  std::string body = "the new image";
  struct Case {
    const char* name;
    std::function<void(Release&)> spoil;
    std::string served;
    const char* error;
  };
  std::vector<Case> cases = {
      {"wrong signature", [&](Release& r) { r.verification->signature[3] ^= 1; }, body,
       "artifact signature does not verify"},
      {"signed by another key",
       [&](Release& r) { r.verification->signature = testing::SignEd25519(other, r.verification->digest); }, body,
       "artifact signature does not verify"},
      {"digest mismatch", [&](Release&) {}, "the old image", "artifact digest does not match"},
      {"truncated download", [&](Release&) {}, body.substr(0, 5), "downloaded 5 bytes, the release has 13"},
      {"trailing data", [&](Release& r) { r.artifact.size = 0; }, body + "!", "artifact digest does not match"},
      {"no signature", [&](Release& r) { r.verification->signature.clear(); }, body, "release carries no signature"},
      {"no verification at all", [&](Release& r) { r.verification.reset(); }, body, "release carries no signature"},
      {"unknown digest", [&](Release& r) { r.verification->digest_algo = "md5"; }, body,
       "unsupported digest algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Updater u;
    ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
    Offer(body);
    c.spoil(*provider_->release);
    provider_->body = c.served;
    ASSERT_THAT(u.Check(ctx_).error(), IsOk());
    EXPECT_THAT(u.DownloadAndInstall(ctx_), ErrorHasSubstr(c.error));
    EXPECT_EQ(u.DownloadedPath(), "");
    EXPECT_THAT(StagingFolders(), IsEmpty());
  }
  // A provider failure mid-way too.
  Updater u;
  ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
  Offer(body);
  provider_->download_error = base::Error::New("connection reset");
  ASSERT_THAT(u.Check(ctx_).error(), IsOk());
  EXPECT_THAT(u.DownloadAndInstall(ctx_), ErrorText("connection reset"));
  EXPECT_THAT(StagingFolders(), IsEmpty());
}

TEST_F(UpdaterTest, RefusesWithoutPendingReleaseAndPrefixesCheckErrors) {
  Updater u;
  EXPECT_THAT(u.DownloadAndInstall(ctx_), ErrorText("updater: not initialised"));
  ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
  EXPECT_THAT(u.DownloadAndInstall(ctx_), ErrorText("updater: no release to download"));
  provider_->check_error = base::Error::New("feed unreachable");
  EXPECT_THAT(u.Check(ctx_).error(), ErrorText("fake-feed: feed unreachable"));
  provider_->check_error = {};
  provider_->release.reset();
  auto none = u.Check(ctx_);
  ASSERT_THAT(none.error(), IsOk());
  EXPECT_FALSE(none->has_value());
  EXPECT_THAT(u.DownloadAndInstall(ctx_), ErrorText("updater: no release to download"));

  Options bad = MakeOptions();
  bad.public_key = "not a key";
  Updater v;
  EXPECT_THAT(v.Initialize(bad), ErrorHasSubstr("updater: public key"));
}

TEST_F(UpdaterTest, FileNamesAndArchives) {
  struct Case {
    std::string file_name;
    std::string staged_name;
  };
  for (const Case& c : std::vector<Case>{{"../../evil", std::string(kFallbackFileName)},
                                         {"", std::string(kFallbackFileName)},
                                         {".", std::string(kFallbackFileName)},
                                         {"..", std::string(kFallbackFileName)},
                                         {"/", std::string(kFallbackFileName)},
                                         {"Tarnwick.AppImage", "Tarnwick.AppImage"}}) {
    SCOPED_TRACE(c.file_name);
    Updater u;
    ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
    Offer("image", c.file_name);
    ASSERT_THAT(u.Check(ctx_).error(), IsOk());
    ASSERT_THAT(u.DownloadAndInstall(ctx_), IsOk());
    EXPECT_EQ(fs::path(u.DownloadedPath()).filename().string(), c.staged_name);
    EXPECT_EQ(fs::path(u.DownloadedPath()).parent_path().parent_path().string(), tmp_.path());
  }
  // Each updater keeps its own staged release.
  EXPECT_EQ(StagingFolders().size(), 6u);
}

TEST_F(UpdaterTest, NextDownloadDiscardsThePreviousStaging) {
  Updater u;
  ASSERT_THAT(u.Initialize(MakeOptions()), IsOk());
  Offer("first");
  ASSERT_THAT(u.Check(ctx_).error(), IsOk());
  ASSERT_THAT(u.DownloadAndInstall(ctx_), IsOk());
  std::string first = u.DownloadedPath();
  Offer("second");
  ASSERT_THAT(u.Check(ctx_).error(), IsOk());
  ASSERT_THAT(u.DownloadAndInstall(ctx_), IsOk());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(StagingFolders().size(), 1u);
  EXPECT_EQ(base::testing::ReadFileOrDie(u.DownloadedPath()), "second");
}

}  // namespace
}  // namespace platform::webapp::updater
