/*
 * Runs the update service against a local feed server, with a fake application, a fake clock and a
 * staging folder of its own. The fixture records every bus event, and most checks compare the
 * short texts that Events() makes of them with the expected order. A test publishes a release,
 * calls Make and then Start, and acts through the service's public methods. Automatic and menu
 * checks run on other threads, so their effects are awaited with Eventually in real time, while
 * the six-hour interval passes on the fake clock. The last test lets a child process replace a
 * fake image and start the new one.
 */
#include "domain/appupdates/ui/service.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/appupdates/config.h"
#include "domain/appupdates/testing/feed_server.h"
#include "platform/webapp/runtime/application.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::appupdates::ui {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
namespace keys = platform::webapp::updater::testing;
namespace runtime = platform::webapp::runtime;
using namespace std::chrono_literals;

// Destroy only counts, so a test can tell whether a restart got as far as ending the application:
// 0 after a refused restart, 1 after one that went through.
class FakeApp : public runtime::Application {
 public:
  runtime::EventBus& Bus() override { return bus; }
  base::Error Destroy() override {
    ++destroyed;
    return {};
  }
  runtime::EventBus bus;
  std::atomic<int> destroyed{0};
};

// Collects log records in memory. The lock is needed because a menu check logs from its own thread
// while the test reads, and Text() returns a copy for the same reason.
class LogCapture : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

testing::PublishedRelease Release(std::string version, std::string channel, std::string artifact = "") {
  testing::PublishedRelease s;
  s.version = std::move(version);
  s.channel = std::move(channel);
  // Reads s.version because the parameter has been moved from by now. Version "1.1.0" gives the
  // default artifact "image 1.1.0", 11 bytes long.
  s.artifact = artifact.empty() ? "image " + s.version : artifact;
  return s;
}

// Waits in real time (bounded) for a condition that another thread brings about.
template <class F>
bool Eventually(F f) {
  // At least 2000 times 5 ms, so about 10 s before giving up; the last look after the loop counts
  // a change made during the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name "*" takes in all events, so a test also notices the ones it did not expect. The
    // listener locks because it may run beside the test body.
    sub_ = app_.bus.Subscribe("*", [this](const runtime::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    });
  }
  void TearDown() override {
    // service_ is null when the test did not call Make, as in the parent process of the death test
    // at the end.
    if (service_) (void)service_->ServiceShutdown();
  }

  // A service on the test feed; `interval` 0 starts no automatic checks.
  ApplicationUpdateService& Make(base::Duration interval = 0s) {
    // The running version is 1.0.0, which makes the 1.1.0 that most tests publish an update. The
    // key is the feed's own, so what it signs verifies.
    auto config = ConfiguredUpdates("1.0.0", feed_.ManifestURL(), keys::Base64(feed_.key().public_pem));
    EXPECT_THAT(config.error(), IsOk());
    config->check_interval = interval;
    ChannelPreferences prefs;
    // The preference lives in stored_, where a test can read what the service wrote. It shares mu_
    // with the event list, since checks on other threads may read it.
    prefs.read = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      return stored_;
    };
    prefs.write = [this](const std::string& c) -> base::Error {
      std::lock_guard lock(mu_);
      stored_ = c;
      return {};
    };
    ServiceOptions options;
    options.clock = &clock_;
    options.feed_http = feed_.Trusting();
    options.notes_http = feed_.Trusting();
    // A staging folder of the fixture's own lets Staging() show exactly what a download left
    // behind.
    options.temp_dir = staging_.path();
    service_ = std::make_unique<ApplicationUpdateService>(prefs, *config, options);
    return *service_;
  }
  // Wraps the fake application in the context, which is where ServiceStartup looks for it; a bare
  // context makes the startup fail.
  base::Error Start() { return service_->ServiceStartup(runtime::WithApplication(base::Context::Background(), &app_)); }

  // The names of the events so far, with the phase of each status.
  std::vector<std::string> Events() {
    // Drains before locking: the listener needs mu_ to record an event, so waiting for it with the
    // lock held would not end.
    app_.bus.Drain();
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const runtime::Event& e : events_) {
      if (e.name == kEventChanged.name) {
        auto s = base::json::UnmarshalAs<Status>(e.data);
        // A payload that cannot be decoded becomes "?", which then fails the comparison instead of
        // vanishing.
        out.push_back("changed " + (s.ok() ? s->channel + " " + s->phase : "?"));
      } else if (e.name == kEventCheckResult.name) {
        auto r = base::json::UnmarshalAs<CheckResult>(e.data);
        out.push_back("check-result " + (r.ok() ? r->outcome + " " + r->dialog.description : "?"));
      }
    }
    return out;
  }
  void ClearEvents() {
    // Without the drain, an event already sent could still arrive after the list was emptied and
    // be taken for a new one.
    app_.bus.Drain();
    std::lock_guard lock(mu_);
    events_.clear();
  }
  size_t ManifestRequests() {
    size_t n = 0;
    // Counts by path, so requests for notes and artifacts are left out: a check that also reads
    // the changelog still adds 1.
    for (const std::string& r : feed_.Requests()) n += r.starts_with("/api/desktop/v1/updates/") ? 1 : 0;
    return n;
  }
  std::vector<std::string> Staging() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(staging_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  testing::FeedServer feed_{keys::NewKeyPair()};
  base::FakeClock clock_;
  base::testing::TempDir staging_;
  FakeApp app_;
  std::mutex mu_;
  std::vector<runtime::Event> events_;
  // After what its listener uses, so the listener goes first: the bus may still be delivering
  // the last status when the test ends.
  base::Registration sub_;
  std::string stored_ = "stable";
  // Declared after the feed, the clock, the application and the stored channel, so it is destroyed
  // before them; its closures and threads use them.
  std::unique_ptr<ApplicationUpdateService> service_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ServiceTest, ChecksAtStartThenEverySixHours) {
  feed_.Publish(Release("1.1.0", "stable"));
  feed_.SetNotes("1.1.0", "## From the changelog\n");
  Make(6h);
  ASSERT_THAT(Start(), IsOk());
  ASSERT_TRUE(Eventually([&] { return Events().size() >= 3; }));
  // The automatic check goes from idle straight to available; a check asked for by hand also
  // passes through "checking", as the channel test shows.
  EXPECT_THAT(Events(),
              ElementsAre("changed stable idle", "changed stable available",
                          "check-result update_found Review this Tarnwick release, then update when you’re ready."));
  Status s = service_->GetStatus();
  EXPECT_EQ(s.latest_version, "1.1.0");
  EXPECT_EQ(s.release_notes, "## From the changelog\n");
  EXPECT_EQ(ManifestRequests(), 1u);

  // The next check comes 6 hours after the first one ended, not before.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  clock_.Advance(6h - 1s);
  EXPECT_EQ(ManifestRequests(), 1u);
  ClearEvents();
  // A missing manifest (404) is read as having nothing newer, so the second check ends in the
  // phase "current" and not in a failure.
  feed_.SetManifest("stable", "", 404);
  // 6 h - 1 s has passed already; this second makes the sum exactly 6 h, the moment the tick is
  // due.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Events().size() >= 2; }));
  EXPECT_EQ(ManifestRequests(), 2u);
  // Up to date: the status changes, but no check result is revealed.
  EXPECT_THAT(Events(), ElementsAre("changed stable available", "changed stable current"));
}

TEST_F(ServiceTest, NothingBeforeStartAndNoStartWithoutTheApplication) {
  Make();
  EXPECT_EQ(service_->GetStatus().phase, "idle");
  // The manual check publishes its result even when it fails, but without an application there is
  // no bus to send it to, hence the empty list below.
  EXPECT_THAT(service_->CheckForUpdates(ctx_).error(), ErrorText("Application update runtime has not started"));
  EXPECT_THAT(Events(), ::testing::IsEmpty());
  EXPECT_THAT(service_->ServiceStartup(ctx_), ErrorText("appupdates: the window framework application is unavailable"));
}

TEST_F(ServiceTest, DownloadsAVerifiedReleaseAndRefusesAHostileOne) {
  feed_.Publish(Release("1.1.0", "stable"));
  Make();
  ASSERT_THAT(Start(), IsOk());
  auto found = service_->CheckForUpdates(ctx_);
  ASSERT_THAT(found.error(), IsOk());
  EXPECT_EQ(found->outcome, "update_found");
  // Without notes from the changelog, the manifest's are shown.
  EXPECT_EQ(found->status.release_notes, "Manifest notes");
  auto ready = service_->DownloadUpdate(ctx_);
  ASSERT_THAT(ready.error(), IsOk());
  EXPECT_EQ(ready->phase, "ready");
  // The stages in between are looked up singly, because the number of "downloading" events depends
  // on how often progress is reported. Just the last event has a fixed place.
  std::vector<std::string> events = Events();
  EXPECT_THAT(events, Contains("changed stable downloading"));
  EXPECT_THAT(events, Contains("changed stable verifying"));
  EXPECT_THAT(events, Contains("changed stable installing"));
  EXPECT_EQ(events.back(), "changed stable ready");
  // The staged release must stay after the download, since the restart starts from it.
  ASSERT_EQ(Staging().size(), 1u);
}

TEST_F(ServiceTest, HostileDownloadIsRefusedAndLeavesNothing) {
  feed_.Publish(Release("1.1.0", "stable"));
  // Replaces the file after publishing, so it is longer than the 11 bytes of "image 1.1.0" that
  // were announced. This counts as a failed download, not a failed verification.
  feed_.SetArtifact("Tarnwick-x86_64.AppImage", "image 1.1.0 with something appended");
  Make();
  ASSERT_THAT(Start(), IsOk());
  ASSERT_THAT(service_->CheckForUpdates(ctx_).error(), IsOk());
  EXPECT_THAT(service_->DownloadUpdate(ctx_).error(), ErrorHasSubstr("updater: downloaded"));
  Status s = service_->GetStatus();
  // Falling back to "available" keeps the release on offer, so the second attempt below needs no
  // new check.
  EXPECT_EQ(s.phase, "available");
  EXPECT_EQ(s.failure, "Tarnwick could not download the update. Your current app is unchanged.");
  EXPECT_THAT(Staging(), ::testing::IsEmpty());

  // Same size, other bytes: the digest check catches it while verifying.
  feed_.SetArtifact("Tarnwick-x86_64.AppImage", "image 1.1.X");
  // "image 1.1.X" also has 11 bytes, so the length gives nothing away and the failure text is the
  // one for verifying.
  EXPECT_THAT(service_->DownloadUpdate(ctx_).error(), ErrorHasSubstr("artifact digest does not match"));
  EXPECT_EQ(service_->GetStatus().failure, "Tarnwick could not verify the update. Your current app is unchanged.");
  EXPECT_THAT(Staging(), ::testing::IsEmpty());
}

TEST_F(ServiceTest, MenuCheckDuringADownload) {
  feed_.Publish(Release("1.1.0", "stable"));
  Make();
  ASSERT_THAT(Start(), IsOk());
  ASSERT_THAT(service_->CheckForUpdates(ctx_).error(), IsOk());
  auto log = std::make_shared<LogCapture>();
  auto previous = base::log::SetSink(log);
  feed_.HoldArtifacts(true);
  std::thread download([&] { EXPECT_THAT(service_->DownloadUpdate(ctx_).error(), IsOk()); });
  // The menu check must meet a download that is under way; a request that has reached the feed and
  // is held there guarantees it.
  ASSERT_TRUE(Eventually([&] { return feed_.artifact_requests() > 0; }));
  // Removes the events of the check and of the download's beginning. The held artifact keeps the
  // download from finishing, so the menu check's result stands alone.
  ClearEvents();
  service_->CheckFromMenu();
  ASSERT_TRUE(Eventually([&] { return !Events().empty(); }));
  EXPECT_THAT(Events(),
              ElementsAre("check-result failed Another Application update operation is already in progress."));
  // ManualCheck publishes the result before CheckFromMenu writes its log line, so seeing the event
  // does not mean the line is there yet.
  ASSERT_TRUE(Eventually([&] { return log->Text().find("menu check") != std::string::npos; }));
  feed_.HoldArtifacts(false);
  download.join();
  base::log::SetSink(previous);
  // Comparing the whole text also shows that nothing else was logged in the meantime.
  EXPECT_EQ(log->Text(), "appupdates: menu check: Application update operation already in progress\n");
}

TEST_F(ServiceTest, ChangingTheChannelChecksAtOnce) {
  feed_.Publish(Release("1.2.0-beta.1", "beta"));
  Make();
  ASSERT_THAT(Start(), IsOk());
  // One call gives both the new channel and what it offers, as SetChannel checks before it
  // answers.
  auto status = service_->SetChannel(ctx_, {"beta"});
  ASSERT_THAT(status.error(), IsOk());
  EXPECT_EQ(status->channel, "beta");
  EXPECT_EQ(status->phase, "available");
  EXPECT_EQ(status->latest_version, "1.2.0-beta.1");
  EXPECT_EQ(stored_, "beta");
  EXPECT_THAT(Events(),
              ElementsAre("changed beta idle", "changed beta checking", "changed beta available",
                          "check-result update_found Review this Tarnwick release, then update when you’re ready."));
  // An unknown name is refused in the first step of SetChannel, so no check follows.
  EXPECT_THAT(service_->SetChannel(ctx_, {"nightly"}).error(), ErrorText("unknown release channel \"nightly\""));
}

TEST_F(ServiceTest, RestartOutsideAnAppImageKeepsTheRelease) {
  ScopedEnv no_appimage("APPIMAGE", nullptr);
  feed_.Publish(Release("1.1.0", "stable"));
  Make();
  ASSERT_THAT(Start(), IsOk());
  ASSERT_THAT(service_->CheckForUpdates(ctx_).error(), IsOk());
  ASSERT_THAT(service_->DownloadUpdate(ctx_).error(), IsOk());
  EXPECT_THAT(service_->RestartToUpdate(ctx_),
              ErrorText("automatic Linux updates require running the Tarnwick AppImage"));
  // The refusal comes before the application is asked to end, so the user keeps a running program.
  EXPECT_EQ(app_.destroyed.load(), 0);
  Status s = service_->GetStatus();
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.failure, "Tarnwick could not restart into the update. The verified update is still ready.");
  // The release is still ready, so the restart can be tried again at once, now with a path that is
  // set but not absolute.
  ScopedEnv relative("APPIMAGE", "Tarnwick.AppImage");
  EXPECT_THAT(service_->RestartToUpdate(ctx_), ErrorText("APPIMAGE must be an absolute path"));
}

TEST(UpdaterProgressTest, ReadsTheRecordOrNothing) {
  auto full = UpdaterProgress("{\"written\":5,\"total\":10,\"rate\":2.5,\"provider\":\"tarnwick-channels\"}");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->written, 5);
  EXPECT_EQ(full->total, 10);
  EXPECT_EQ(full->provider, "tarnwick-channels");
  // Absent fields keep their zero values, whereas the wrong type in the last line makes the whole
  // record unusable.
  auto empty = UpdaterProgress("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->written, 0);
  EXPECT_EQ(empty->total, 0);
  // Valid JSON, but a string and not an object.
  EXPECT_FALSE(UpdaterProgress("\"plain text\""));
  EXPECT_FALSE(UpdaterProgress("not json"));
  EXPECT_FALSE(UpdaterProgress("{\"written\":\"five\"}"));
}

// The whole road on fake AppImages: a running "application" (a child process) finds 2.0.0 on
// the local feed, downloads and verifies it, and restarts into it; the helper (this binary
// again) waits for the application to end, swaps the image and starts the new one.
TEST_F(ServiceTest, ALocalFeedCarriesTheProgramToTheNextVersion) {
  // The death test's child runs this body again up to the statement: it must find the same
  // folder, so the parent hands it over in the environment.
  std::unique_ptr<base::testing::TempDir> owned;
  // The variable is unset in the parent, which creates the folder and exports its path; the child
  // finds it set and does not create or own one.
  const char* shared = std::getenv("TW_TEST_E2E_DIR");
  if (shared == nullptr) owned = std::make_unique<base::testing::TempDir>();
  std::string root = shared != nullptr ? shared : owned->path();
  ScopedEnv share("TW_TEST_E2E_DIR", root.c_str());
  auto join = [&](const std::string& name) { return root + "/" + name; };
  std::string markers = join("markers");
  fs::create_directories(markers);
  // Builds a shell script that stands for one version. It writes its environment first and its
  // marker second, so once started-2 has content, started-2.env is complete.
  auto image = [&](const std::string& v) {
    return "#!/bin/sh\nenv > \"" + markers + "/started-" + v + ".env\"\necho " + v + " > \"" + markers + "/started-" +
           v + "\"\n";
  };
  std::string target = join("Tarnwick.AppImage");
  base::testing::WriteFileOrDie(target, image("1"));
  ::chmod(target.c_str(), 0755);
  std::string link = join("Tarnwick-link.AppImage");
  std::error_code ec;
  // The error code is ignored on purpose: in the child the link from the parent's run already
  // exists.
  fs::create_symlink(target, link, ec);
  feed_.Publish(Release("2.0.0", "stable", image("2")));

  ScopedEnv appimage("APPIMAGE", link.c_str());
  // This style starts the test binary afresh for the child instead of going on from a bare fork,
  // which matters because the fixture's process already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the part that failed: 2 for start, check or download, 3 for the restart.
  // The child must really end, since the helper waits for that before it swaps the image.
  EXPECT_EXIT(
      {
        ApplicationUpdateService& svc = Make();
        if (Start() || !svc.CheckForUpdates(ctx_).ok() || !svc.DownloadUpdate(ctx_).ok()) std::exit(2);
        if (svc.RestartToUpdate(ctx_) || app_.destroyed.load() != 1) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The shell creates the marker before echo fills it, so its size is tested along with its
  // existence.
  bool started =
      Eventually([&] { return fs::exists(markers + "/started-2") && fs::file_size(markers + "/started-2") > 0; });
  ASSERT_TRUE(started);
  EXPECT_EQ(ReadFileOrDie(target), image("2"));
  EXPECT_TRUE(fs::is_symlink(link));  // the link is left as it is; its target was replaced
  // The variables that put the helper into its mode must not be passed on to the program it
  // starts.
  EXPECT_THAT(ReadFileOrDie(markers + "/started-2.env"), Not(HasSubstr("TARNWICK_APPIMAGE_UPDATE")));
  // No marker of version 1 means that the old image was not started again at any point.
  EXPECT_FALSE(fs::exists(markers + "/started-1"));
}

}  // namespace
}  // namespace domain::appupdates::ui
