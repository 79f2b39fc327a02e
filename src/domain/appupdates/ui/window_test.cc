// The update status in the web UI: in the real window (GTK and WebKit, on a private Xvfb when
// no display is set) and in Debian's Chromium over the remote path, on the local test feed.
// The release notes carry markup that must not run.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/appupdates/config.h"
#include "domain/appupdates/testing/feed_server.h"
#include "domain/appupdates/ui/binding.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace domain::appupdates::ui {
namespace {

using base::testing::IsOk;
using base::testing::ScopedEnv;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace host = platform::webapp::host;
namespace runtime = platform::webapp::runtime;
namespace keys = platform::webapp::updater::testing;
using gui::testing::Eval;
using gui::testing::WaitForValue;

// Each trap sets window.pwned to a number of its own (1 for the script, 2 for the image handler, 3
// for the link), so a failing test shows which one ran. The heading and the bold word are the
// harmless parts that must survive.
constexpr char kNotes[] =
    "# Tarnwick 1.1.0\n\n- **Faster** search\n- <script>window.pwned = 1</script>\n"
    "- <img src=\"x\" onerror=\"window.pwned = 2\">\n- [a link](javascript:window.pwned=3)\n"
    "<iframe src=\"https://example.invalid/\"></iframe>\n";

// The feed offers 1.1.0 with hostile notes; the service checks at start.
struct UpdatesFixture {
  // Publishes the release and its notes before the service exists, so the check at start already
  // finds 1.1.0. The service is built but not started here; that is left to the host that gets
  // Options().
  UpdatesFixture() {
    testing::PublishedRelease s;
    s.version = "1.1.0";
    s.channel = "stable";
    // The content just has to match what the feed announces; these tests stage the artifact but do
    // not get as far as running it.
    s.artifact = "#!/bin/sh\necho 1.1.0\n";
    feed.Publish(s);
    feed.SetNotes("1.1.0", kNotes);
    auto config = ConfiguredUpdates("1.0.0", feed.ManifestURL(), keys::Base64(feed.key().public_pem));
    EXPECT_THAT(config.error(), IsOk());
    ChannelPreferences prefs;
    prefs.read = [this]() -> base::Result<std::string> { return stored; };
    prefs.write = [this](const std::string& c) -> base::Error {
      stored = c;
      return {};
    };
    ServiceOptions options;
    options.clock = &clock;  // the 6-hour ticker never fires here
    options.feed_http = feed.Trusting();
    options.notes_http = feed.Trusting();
    // Downloads are staged in a folder of the fixture's own, which goes away with it.
    options.temp_dir = staging.path();
    service = std::make_unique<ApplicationUpdateService>(prefs, *config, options);
  }
  // The host receives references into this fixture, through the binding and the menu closure, so
  // the fixture must outlive the host that uses them.
  host::HostOptions Options() {
    host::HostOptions o;
    o.frontend = MUST(platform::webapp::frontend::Files());
    o.icon = std::string(platform::webapp::frontend::Icon());
    o.version = "1.0.0";
    o.services.push_back(pages::OrdinaryLifecycle());
    o.services.push_back(ApplicationUpdateBinding().For(*service));
    // The same entry point a menu click would use, so the result carries the from_menu mark.
    o.menu_update_check = [this] { service->CheckFromMenu(); };
    return o;
  }
  testing::FeedServer feed{keys::NewKeyPair()};
  base::FakeClock clock;
  base::testing::TempDir staging;
  std::string stored = "stable";
  // Last member, so it is destroyed first: its options point at the clock and its preference
  // closures at stored.
  std::unique_ptr<ApplicationUpdateService> service;
};

std::string Q(const std::string& selector, const std::string& what = "textContent") {
  return "document.querySelector('" + selector + "')?." + what + " ?? null";
}

TEST(UpdatesWindowTest, BannerDialogNotesAndDownloadInTheRealWindow) {
  // A machine that cannot show the window skips the test and gives the reason instead of failing.
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir dir;
  // Without APPIMAGE the restart near the end is refused, which the "Retry restart" step depends
  // on. It also holds when the test itself is started from an AppImage.
  ScopedEnv appimage("APPIMAGE", nullptr);
  // The three XDG folders lead into a temporary one, so the window neither reads nor changes the
  // data of the user who runs the test.
  ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());
  UpdatesFixture f;
  EXPECT_THAT(
      pages::RunWindow(
          f.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            // The check at start revealed the release: the banner names it.
            EXPECT_EQ(
                WaitForValue(app, window, Q("#updates-banner-title"), "\"Tarnwick 1.1.0 is available\"").value_or("?"),
                "\"Tarnwick 1.1.0 is available\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "updates-banner"), IsOk());
            // The trailing 1 gives the script a plain value as its result, because click() returns
            // undefined.
            ASSERT_THAT(Eval(app, window, "document.querySelector('#updates-view').click(); 1"), IsOk());
            EXPECT_EQ(
                WaitForValue(app, window, Q("#updates-dialog-title"), "\"What’s new in Tarnwick 1.1.0\"").value_or("?"),
                "\"What’s new in Tarnwick 1.1.0\"");
            // The notes are rendered Markdown, and nothing of their markup runs.
            EXPECT_EQ(WaitForValue(app, window, Q("#updates-notes h1"), "\"Tarnwick 1.1.0\"").value_or("?"),
                      "\"Tarnwick 1.1.0\"");
            // The wait for the heading has shown that the notes are rendered, so the rest of them
            // is read once, without polling.
            EXPECT_EQ(Eval(app, window, Q("#updates-notes strong")).value_or("?"), "\"Faster\"");
            // Three findings in one value: 0 forbidden elements or handlers, null because the
            // javascript: link has lost its href, and null because window.pwned was not set by any
            // of the traps.
            EXPECT_EQ(
                Eval(app, window,
                     "[document.querySelectorAll('#updates-notes script, #updates-notes iframe, [onerror]').length,"
                     " document.querySelector('#updates-notes a')?.getAttribute('href') ?? null,"
                     " window.pwned ?? null]")
                    .value_or("?"),
                "[0,null,null]");
            // The dialog names both versions, the running one from the configuration and the
            // offered one from the feed.
            EXPECT_EQ(Eval(app, window, Q("#updates-version")).value_or("?"), "\"Tarnwick · 1.0.0 → 1.1.0\"");

            // Update: downloaded, verified, staged.
            ASSERT_THAT(Eval(app, window, "document.querySelector('#updates-primary').click(); 1"), IsOk());
            // The same button starts the download and later the restart. Its new label is the sign
            // that the release is ready, so the message below can be read without another wait.
            EXPECT_EQ(WaitForValue(app, window, Q("#updates-primary"), "\"Restart to update\"").value_or("?"),
                      "\"Restart to update\"");
            EXPECT_EQ(Eval(app, window, Q("#updates-feedback-message")).value_or("?"),
                      "\"The update is ready. Restart Tarnwick to apply it.\"");
            EXPECT_EQ(Eval(app, window, Q("#updates-secondary")).value_or("?"), "\"Later\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "updates-ready"), IsOk());
            // Outside an AppImage the restart fails and says so; the release stays ready.
            ASSERT_THAT(Eval(app, window, "document.querySelector('#updates-primary').click(); 1"), IsOk());
            // The label changes once the refused restart has come back to the page; a second
            // download is not needed, as the message confirms.
            EXPECT_EQ(WaitForValue(app, window, Q("#updates-primary"), "\"Retry restart\"").value_or("?"),
                      "\"Retry restart\"");
            EXPECT_EQ(Eval(app, window, Q("#updates-feedback-message")).value_or("?"),
                      "\"Tarnwick could not restart into the update. The verified update is still ready.\"");
            // Later closes the dialog; the menu's "Check for Updates..." opens it again.
            ASSERT_THAT(Eval(app, window, "document.querySelector('#updates-secondary').click(); 1"), IsOk());
            // Waits until the dialog is really gone, or the title expected after the menu check
            // could still be that of the old one.
            EXPECT_EQ(WaitForValue(app, window, "!!document.querySelector('#updates-dialog')", "false").value_or("?"),
                      "false");
            // Called directly on the service, not through the page, so the dialog can open just in
            // answer to the published check result.
            f.service->CheckFromMenu();
            EXPECT_EQ(
                WaitForValue(app, window, Q("#updates-dialog-title"), "\"What’s new in Tarnwick 1.1.0\"").value_or("?"),
                "\"What’s new in Tarnwick 1.1.0\"");
          }),
      IsOk());
}

// The same feed and service, but the page runs in a browser and a script drives it; the steps and
// their expectations are in that script.
TEST(UpdatesBrowserTest, BannerDialogAndDownloadInChromium) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  UpdatesFixture f;
  auto remote = pages::RemoteHost::Start(f.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/domain/appupdates/ui/testdata/updates_e2e.js", {}, std::chrono::seconds(90));
  // The script's log is printed on failure, as it alone tells which step went wrong.
  EXPECT_TRUE(run.passed()) << run.log;
  // Reads the service in this process as well, so a page that merely looks finished does not pass.
  EXPECT_EQ(f.service->GetStatus().phase, "ready");
  (*remote)->Stop();
}

// A build configured without a feed of its own (the reserved address the default build carries).
struct NoFeedFixture {
  // The address ends in .invalid, a name reserved never to resolve, yet the configuration is
  // accepted: having no feed is a state of the service and not a setup error. The key pair is made
  // just for its public half, as nothing is signed here.
  NoFeedFixture() {
    auto config = ConfiguredUpdates("1.0.0", "https://updates.tarnwick.invalid/api/desktop/v1/updates/stable",
                                    keys::Base64(keys::NewKeyPair().public_pem));
    EXPECT_THAT(config.error(), IsOk());
    ServiceOptions options;
    // Time stands still here too, so the check at start is the only automatic one.
    options.clock = &clock;
    options.temp_dir = staging.path();
    service = std::make_unique<ApplicationUpdateService>(ChannelPreferences{}, *config, options);
  }
  // The same host set-up as with a feed, so what the page shows differs through the service's
  // answers alone.
  host::HostOptions Options() {
    host::HostOptions o;
    o.frontend = MUST(platform::webapp::frontend::Files());
    o.icon = std::string(platform::webapp::frontend::Icon());
    o.version = "1.0.0";
    o.services.push_back(pages::OrdinaryLifecycle());
    o.services.push_back(ApplicationUpdateBinding().For(*service));
    o.menu_update_check = [this] { service->CheckFromMenu(); };
    return o;
  }
  base::FakeClock clock;
  base::testing::TempDir staging;
  std::unique_ptr<ApplicationUpdateService> service;
};

TEST(UpdatesWindowTest, ABuildWithoutAFeedSaysSoWhereTheCheckWasAsked) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  NoFeedFixture f;
  EXPECT_THAT(
      pages::RunWindow(
          f.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            // Waits for a value and then compares it, so a timeout is reported with the value last
            // wanted and the script that did not give it.
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            // The check at start found no feed: nothing is shown for it.
            wait("!!document.querySelector('#updates-open')", "true");
            // The wait above shows that the page is up; before that, a missing dialog or banner
            // would prove nothing.
            EXPECT_EQ(Eval(app, window, "!!document.querySelector('#updates-dialog, #updates-banner')").value_or("?"),
                      "false");
            // The menu's check is the window's own: it says there is no feed, with nothing more.
            f.service->CheckFromMenu();
            // The check fails with an error, but since the user asked for it the result is shown.
            // The next lines make sure that it appears as a plain statement, without details or an
            // error block.
            wait(Q("#updates-dialog-description"), "\"This build has no update feed.\"");
            EXPECT_EQ(Eval(app, window, "!!document.querySelector('#updates-detail, #updates-error')").value_or("?"),
                      "false");
            // With nothing to download or retry, the main button just closes the dialog, which the
            // last two steps try out.
            EXPECT_EQ(Eval(app, window, Q("#updates-primary")).value_or("?"), "\"Close\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "updates-no-feed"), IsOk());
            ASSERT_THAT(Eval(app, window, "document.querySelector('#updates-primary').click(); 1"), IsOk());
            wait("!!document.querySelector('#updates-dialog')", "false");
          }),
      IsOk());
}

TEST(UpdatesBrowserTest, ABuildWithoutAFeedSaysSoOnlyInTheTabThatAsked) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  NoFeedFixture f;
  auto remote = pages::RemoteHost::Start(f.Options());
  ASSERT_THAT(remote, IsOk());
  // The script gets the path for its screenshot as an argument and does the comparing between tabs
  // itself; here its verdict is what counts.
  pages::ScriptRun run = (*remote)->RunScript("src/domain/appupdates/ui/testdata/updates_no_feed.js",
                                              {pages::OutputPath("updates-no-feed-chromium.png")});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
}

}  // namespace
}  // namespace domain::appupdates::ui
