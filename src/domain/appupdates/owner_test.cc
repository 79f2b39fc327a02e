#include "domain/appupdates/owner.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log.h"
#include "base/testing/matchers.h"

namespace domain::appupdates {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays the runtime: each call answers what the test set, after running an optional step
// (progress reports, a wait).
class FakeRuntime : public Runtime {
 public:
  base::Result<std::optional<Release>> Check(const base::Context&) override {
    ++checks;
    if (during_check) during_check();
    if (check_error) return check_error;
    return release;
  }
  base::Error Download(const base::Context&, std::function<void(const Progress&)> progress) override {
    for (const Progress& p : reports) progress(p);
    if (during_download) during_download();
    return download_error;
  }
  base::Error Restart(const base::Context&) override { return restart_error; }

  std::optional<Release> release;
  base::Error check_error, download_error, restart_error;
  std::vector<Progress> reports;
  std::function<void()> during_check, during_download;
  int checks = 0;
};

class LogCapture : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lock(mu);
    text += record;
  }
  std::mutex mu;
  std::string text;
};

// One line per status as the web UI sees it.
std::string View(const Status& s) {
  std::string out = s.channel + " " + s.phase + ": " + s.message;
  if (s.progress_known || s.progress != 0) out += fmt::format(" [{}%{}]", s.progress, s.progress_known ? "" : "?");
  if (!s.failure.empty()) out += " failure=" + s.failure;
  if (s.notice) out += " | notice " + s.notice->title;
  const Dialog& d = s.dialog;
  if (!d.kind.empty()) {
    out += " | dialog " + d.kind + (d.open ? " open" : "") + " \"" + d.title + "\"";
    if (d.feedback) out += " feedback " + d.feedback->kind + "(" + d.feedback->message + ")";
    if (d.primary_action) out += " [" + d.primary_action->kind + ":" + d.primary_action->label + "]";
    if (d.secondary_action) {
      out += " [" + d.secondary_action->kind + ":" + d.secondary_action->label +
             (d.secondary_action->enabled ? "" : " disabled") + "]";
    }
  }
  return out;
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_ = std::make_shared<ChannelPreferences>();
    prefs_->read = [this]() -> base::Result<std::string> {
      if (read_error_) return read_error_;
      return stored_;
    };
    prefs_->write = [this](const std::string& c) -> base::Error {
      if (write_error_) return write_error_;
      stored_ = c;
      return {};
    };
    config_.channels = prefs_;
    config_.enabled = true;
    config_.current_version = "1.0.0";
    config_.check_interval = std::chrono::hours(6);
  }
  std::unique_ptr<Owner> Make() {
    return std::make_unique<Owner>(
        runtime_,
        [this](const Status& s) {
          std::lock_guard lock(mu_);
          published_.push_back(View(s));
        },
        config_);
  }
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(published_);
    return out;
  }
  // An owner with the release 2.0.0 found and offered.
  std::unique_ptr<Owner> Available() {
    auto o = Make();
    runtime_.release = Release{"2.0.0", "Tarnwick 2", "## Notes"};
    EXPECT_THAT(o->CheckAutomatically(ctx_).err, IsOk());
    Published();
    return o;
  }
  std::unique_ptr<Owner> Ready() {
    auto o = Available();
    EXPECT_THAT(o->Download(ctx_).err, IsOk());
    Published();
    return o;
  }

  FakeRuntime runtime_;
  std::shared_ptr<ChannelPreferences> prefs_;
  std::string stored_ = "stable";
  base::Error read_error_, write_error_;
  Config config_;
  std::mutex mu_;
  std::vector<std::string> published_;
  base::Context ctx_ = base::Context::Background();
};

const std::string kIdle = "stable idle: Tarnwick checks periodically for updates.";
const std::string kAvailable =
    "stable available: A new Tarnwick release is available. | notice Tarnwick 2.0.0 is available | dialog update "
    "\"What’s new in Tarnwick 2.0.0\" [download:Update] [close:Cancel]";
const std::string kReady =
    "stable ready: The update is ready. Restart Tarnwick to apply it. [100%] | notice Tarnwick 2.0.0 is ready to "
    "install | dialog update \"What’s new in Tarnwick 2.0.0\" feedback success(The update is ready. Restart Tarnwick "
    "to apply it.) [restart:Restart to update] [close:Later]";

TEST_F(OwnerTest, ManualAndAutomaticChecks) {
  auto o = Make();
  EXPECT_EQ(View(o->Snapshot()), kIdle);
  EXPECT_THAT(Published(), ::testing::IsEmpty());

  runtime_.release = Release{"2.0.0", "Tarnwick 2", "## Notes"};
  Owner::CheckAnswer manual = o->Check(ctx_);
  ASSERT_THAT(manual.err, IsOk());
  EXPECT_EQ(manual.result.outcome, "update_found");
  EXPECT_TRUE(manual.result.reveal_notice);
  EXPECT_TRUE(manual.result.dialog.open);
  EXPECT_EQ(manual.result.status.release_notes, "## Notes");
  EXPECT_THAT(Published(),
              ElementsAre("stable checking: Checking for a new Tarnwick release… | dialog checking open \"Checking for "
                          "updates…\" feedback working(Checking…)",
                          kAvailable));

  // An automatic check keeps the visible phase until it ends.
  runtime_.release.reset();
  Owner::CheckAnswer automatic = o->CheckAutomatically(ctx_);
  ASSERT_THAT(automatic.err, IsOk());
  EXPECT_EQ(automatic.result.outcome, "current");
  EXPECT_FALSE(automatic.result.reveal_notice);
  EXPECT_FALSE(automatic.result.dialog.open);
  EXPECT_THAT(Published(), ElementsAre(kAvailable,
                                       "stable current: Tarnwick is up to date. | dialog current \"Tarnwick "
                                       "is up to date\" [close:Close]"));

  // A failed check puts back the status it started from and shows no trace of the failure.
  Status before = o->Snapshot();
  runtime_.check_error = base::Error::New("feed unreachable");
  for (bool is_manual : {false, true}) {
    Owner::CheckAnswer failed = is_manual ? o->Check(ctx_) : o->CheckAutomatically(ctx_);
    EXPECT_EQ(failed.err.Message(), "feed unreachable");
    EXPECT_EQ(failed.result.outcome, "failed");
    EXPECT_EQ(failed.result.dialog.open, is_manual);
    EXPECT_EQ(failed.result.dialog.title, "Couldn’t check for updates");
    EXPECT_EQ(failed.result.dialog.description,
              "Tarnwick couldn’t check for updates. Check your connection and try again.");
    EXPECT_EQ(o->Snapshot(), before);
  }
}

TEST_F(OwnerTest, DownloadProgressAndFailures) {
  auto o = Available();
  runtime_.reports = {{"downloading", 0, 0}, {"downloading", 50, 200}, {"downloading", 60, 0},
                      {"bogus", 1, 1},       {"verifying", 0, 0},      {"installing", 0, 0}};
  Owner::StatusAnswer done = o->Download(ctx_);
  ASSERT_THAT(done.err, IsOk());
  const std::string dialog = " | dialog update \"What’s new in Tarnwick 2.0.0\"";
  EXPECT_THAT(
      Published(),
      ElementsAre("stable downloading: Downloading and verifying the Tarnwick release… | notice Updating "
                  "Tarnwick to 2.0.0" +
                      dialog + " feedback working(Downloading and verifying the Tarnwick release…) [close:Close]",
                  "stable downloading: Downloading the Tarnwick release… | notice Updating Tarnwick to 2.0.0" + dialog +
                      " feedback working(Downloading the Tarnwick release…) [close:Close]",
                  "stable downloading: Downloading the Tarnwick release… [25%] | notice Updating Tarnwick to "
                  "2.0.0" +
                      dialog + " feedback working(Downloading the Tarnwick release…) [close:Close]",
                  // an unknown total keeps the percent and marks it unknown
                  "stable downloading: Downloading the Tarnwick release… [25%?] | notice Updating Tarnwick "
                  "to 2.0.0" +
                      dialog + " feedback working(Downloading the Tarnwick release…) [close:Close]",
                  "stable verifying: Verifying the Tarnwick release… [25%?] | notice Updating Tarnwick to "
                  "2.0.0" +
                      dialog + " feedback working(Verifying the Tarnwick release…) [close:Close]",
                  "stable installing: Preparing the Tarnwick release… [25%?] | notice Updating Tarnwick to "
                  "2.0.0" +
                      dialog + " feedback working(Preparing the Tarnwick release…) [close:Close]",
                  kReady));

  struct Case {
    std::vector<Progress> reports;
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{
           {{{"downloading", 5, 10}}, "Tarnwick could not download the update. Your current app is unchanged."},
           {{{"verifying", 0, 0}}, "Tarnwick could not verify the update. Your current app is unchanged."},
           {{{"verifying", 0, 0}, {"installing", 0, 0}},
            "Tarnwick could not prepare the update. Your current app is unchanged."}}) {
    auto again = Available();
    runtime_.reports = c.reports;
    runtime_.download_error = base::Error::New("digest mismatch");
    Owner::StatusAnswer failed = again->Download(ctx_);
    EXPECT_EQ(failed.err.Message(), "digest mismatch");
    EXPECT_EQ(View(failed.status),
              "stable available: A new Tarnwick release is available. failure=" + c.failure +
                  " | notice Tarnwick 2.0.0 is available | dialog update \"What’s new in Tarnwick 2.0.0\" "
                  "feedback failure(" +
                  c.failure + ") [download:Retry update] [close:Cancel]");
    Published();
  }
  runtime_.download_error = {};
  EXPECT_THAT(Make()->Download(ctx_).err, ErrorIs(&kErrNoUpdateAvailable));
}

TEST_F(OwnerTest, RestartAndTheStagedRelease) {
  auto o = Ready();
  // Checks answer from the staged release without the feed.
  int before = runtime_.checks;
  Owner::CheckAnswer manual = o->Check(ctx_);
  EXPECT_EQ(manual.result.outcome, "update_found");
  EXPECT_TRUE(manual.result.dialog.open);
  EXPECT_TRUE(manual.result.reveal_notice);
  Owner::CheckAnswer automatic = o->CheckAutomatically(ctx_);
  EXPECT_EQ(automatic.result.outcome, "update_found");
  EXPECT_FALSE(automatic.result.reveal_notice);
  EXPECT_EQ(runtime_.checks, before);
  EXPECT_THAT(Published(), ::testing::IsEmpty());
  EXPECT_THAT(o->SetChannel("beta").err, ErrorIs(&kErrOperationInProgress));

  runtime_.restart_error = base::Error::New("automatic Linux updates require running the Tarnwick AppImage");
  EXPECT_EQ(o->Restart(ctx_).Message(), "automatic Linux updates require running the Tarnwick AppImage");
  EXPECT_THAT(
      Published(),
      ElementsAre("stable restarting: Restarting Tarnwick… [100%] | notice Restarting Tarnwick… | dialog update "
                  "\"What’s new in Tarnwick 2.0.0\" feedback working(Restarting Tarnwick…) [close:Close "
                  "disabled]",
                  "stable ready: The update is ready. Restart Tarnwick to apply it. [100%] failure=Tarnwick "
                  "could not restart into the update. The verified update is still ready. | notice Tarnwick "
                  "2.0.0 is ready to install | dialog update \"What’s new in Tarnwick 2.0.0\" feedback "
                  "failure(Tarnwick could not restart into the update. The verified update is still ready.) "
                  "[restart:Retry restart] [close:Later]"));
  runtime_.restart_error = {};
  EXPECT_THAT(o->Restart(ctx_), IsOk());
  EXPECT_THAT(Make()->Restart(ctx_), ErrorIs(&kErrUpdateNotReady));
}

TEST_F(OwnerTest, ChannelChoice) {
  auto o = Available();
  // An edit of settings.json shows at the next snapshot and forgets the candidate.
  stored_ = "beta";
  EXPECT_EQ(View(o->Snapshot()), "beta idle: Tarnwick checks periodically for updates.");
  // ... but not while a verified release waits for its restart.
  auto r = Ready();
  stored_ = "alpha";
  EXPECT_EQ(View(r->Snapshot()), "beta" + kReady.substr(6));

  auto fresh = Make();
  stored_ = "nightly";  // unknown: silently stable
  LogCapture* capture = new LogCapture();
  std::shared_ptr<base::log::Sink> sink(capture);
  auto previous = base::log::SetSink(sink);
  EXPECT_EQ(fresh->Snapshot().channel, "stable");
  read_error_ = base::Error::New("settings.json: unexpected end of JSON input");
  EXPECT_EQ(fresh->Snapshot().channel, "stable");
  base::log::SetSink(previous);
  EXPECT_EQ(capture->text,
            "appupdates: read release channel; using Stable: settings.json: unexpected end of JSON input\n");
  read_error_ = {};

  Owner::StatusAnswer set = fresh->SetChannel("alpha");
  ASSERT_THAT(set.err, IsOk());
  EXPECT_EQ(stored_, "alpha");
  EXPECT_EQ(set.status.channel, "alpha");
  EXPECT_EQ(fresh->EffectiveChannel(), "alpha");
  EXPECT_EQ(fresh->SetChannel("Beta").err.Message(), "unknown release channel \"Beta\"");
  write_error_ = base::Error::New("disk full");
  EXPECT_EQ(fresh->SetChannel("beta").err.Message(), "disk full");
  EXPECT_EQ(fresh->Snapshot().channel, "alpha");
}

TEST_F(OwnerTest, OneOperationAtATime) {
  auto o = Available();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  runtime_.during_download = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread download([&] { EXPECT_THAT(o->Download(ctx_).err, IsOk()); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  Owner::CheckAnswer refused = o->Check(ctx_);
  EXPECT_THAT(refused.err, ErrorIs(&kErrOperationInProgress));
  EXPECT_EQ(refused.result.dialog.description, "Another Application update operation is already in progress.");
  EXPECT_THAT(o->Download(ctx_).err, ErrorIs(&kErrOperationInProgress));
  EXPECT_THAT(o->SetChannel("beta").err, ErrorIs(&kErrOperationInProgress));
  EXPECT_FALSE(o->Snapshot().can_change_channel);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  download.join();
  EXPECT_EQ(o->Snapshot().phase, "ready");
}

TEST_F(OwnerTest, ChannelChangedDuringACheckOrDownload) {
  auto o = Make();
  runtime_.release = Release{"2.0.0", "", ""};
  runtime_.during_check = [this] { stored_ = "beta"; };
  Owner::CheckAnswer a = o->Check(ctx_);
  EXPECT_THAT(a.err, ErrorIs(&kErrChannelChanged));
  EXPECT_EQ(a.result.outcome, "failed");
  EXPECT_THAT(a.result.dialog.description, HasSubstr("release channel changed"));
  EXPECT_EQ(View(o->Snapshot()), "beta idle: Tarnwick checks periodically for updates.");

  runtime_.during_check = nullptr;
  ASSERT_THAT(o->CheckAutomatically(ctx_).err, IsOk());
  runtime_.during_download = [this] { stored_ = "stable"; };
  runtime_.download_error = base::Error::New("appupdates: release channel \"beta\" is no longer followed");
  Owner::StatusAnswer d = o->Download(ctx_);
  EXPECT_EQ(View(d.status),
            "stable idle: Tarnwick checks periodically for updates. failure=Your release channel changed. Check again "
            "for available updates. | dialog failed \"Couldn’t update Tarnwick\" [check:Check for updates] "
            "[close:Close]");
}

TEST_F(OwnerTest, DisabledBuild) {
  config_.enabled = false;
  auto o = Make();
  EXPECT_EQ(View(o->Snapshot()), "stable disabled: Application updates are available in production builds.");
  EXPECT_FALSE(o->Snapshot().can_change_channel);
  Owner::CheckAnswer c = o->Check(ctx_);
  EXPECT_THAT(c.err, ErrorIs(&kErrUpdatesDisabled));
  EXPECT_EQ(c.result.dialog.description, "Application updates are unavailable in this build.");
  EXPECT_THAT(o->Download(ctx_).err, ErrorIs(&kErrUpdatesDisabled));
  EXPECT_THAT(o->SetChannel("beta").err, ErrorIs(&kErrOperationInProgress));
  EXPECT_EQ(runtime_.checks, 0);
}

TEST_F(OwnerTest, StatusJSON) {
  auto o = Available();
  auto json = base::json::Marshal(o->Snapshot());
  ASSERT_THAT(json.error(), IsOk());
  EXPECT_EQ(*json,
            "{\"channel\":\"stable\",\"availableChannels\":[\"stable\",\"beta\",\"alpha\"],\"canChangeChannel\":true,"
            "\"enabled\":true,\"currentVersion\":\"1.0.0\",\"latestVersion\":\"2.0.0\",\"releaseName\":\"Tarnwick 2\","
            "\"releaseNotes\":\"## Notes\",\"phase\":\"available\",\"message\":\"A new Tarnwick release is "
            "available.\",\"notice\":{\"title\":\"Tarnwick 2.0.0 is available\",\"message\":\"A new Tarnwick release "
            "is available.\"},\"dialog\":{\"kind\":\"update\",\"open\":false,\"title\":\"What’s new in Tarnwick "
            "2.0.0\",\"description\":\"Review this Tarnwick release, then update when you’re ready.\","
            "\"primaryAction\":{\"kind\":\"download\",\"label\":\"Update\",\"enabled\":true},\"secondaryAction\":{"
            "\"kind\":\"close\",\"label\":\"Cancel\",\"enabled\":true}}}");
}

}  // namespace
}  // namespace domain::appupdates
