// The Profiles page as users meet it: in the real window (on a private Xvfb when no display
// is set) and in Debian's chromium as a remote browser through the tailnet stand-in, both
// against the real Profiles Owner, UI service and image route on a temporary home. Each
// creates a Profile with an uploaded PNG, edits it, switches to it and removes it; with no
// account service, no publish or pull controls show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/httpassets/middleware.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/ui/binding.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace profiles = domain::profiles;
using base::testing::IsOk;
using ::testing::ElementsAre;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;

// Small page helpers: type into a field as a user does (an input event), click, pick a file.
constexpr char kHelpers[] = R"(
window.__pt = {
  el(id) { return document.getElementById(id); },
  type(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('input', {bubbles: true})); return 1; },
  pick(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('change', {bubbles: true})); return 1; },
  click(id) { this.el(id).click(); return 1; },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  file(id, b64) {
    const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'picture.png', {type: 'image/png'}));
    const e = this.el(id); e.files = dt.files; e.dispatchEvent(new Event('change', {bubbles: true})); return 1;
  },
};
1)";

std::string Js(std::string_view s) { return base::json::QuoteString(s, false); }

TEST(ProfilesPageTest, CreateEditSwitchAndRemoveInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  base::testing::ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  base::testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  base::testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());
  const std::string home = dir.Join("home");
  std::unique_ptr<profiles::Owner> owner = MUST(profiles::Owner::Open(home, nullptr));

  webapp::events::HostEventDispatcher dispatcher;
  platform::imageasset::UploadManager uploads;
  profiles::ui::ProfilesService service(*owner, uploads, dispatcher.Emitter());
  pages::TailnetStandIn node;

  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(profiles::ui::ProfilesBinding().For(service));
  options.asset_chain = profiles::httpassets::Middleware(*owner);
  options.dispatcher = &dispatcher;
  node.Serve(options);
  const std::string png = profiles::testing::Base64(profiles::testing::PNGBytes(40, 30, 120));
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            webapp::gui::Application& app = host.app();
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            ASSERT_EQ(wait("!!document.querySelector('#dashboard')", "true"), "true");
            run(kHelpers);
            // The switcher shows the default Profile from the start.
            ASSERT_EQ(wait("__pt.el('profile-switcher')?.value ?? null", "\"default\""), "\"default\"");
            run("__pt.click('nav-profiles')");
            ASSERT_EQ(wait("!!__pt.el('profiles-row-default')", "true"), "true");
            // Without an account service there is nothing to publish to or pull from.
            EXPECT_EQ(wait("!!document.querySelector('#profiles-catalog-open, [id^=profiles-push-]')", "false"),
                      "false");

            // Create: the ID follows the name until the user edits it, and is checked while typing.
            run("__pt.click('profiles-new')");
            ASSERT_EQ(wait("!!__pt.el('profiles-name')", "true"), "true");
            run("__pt.type('profiles-name', 'Work Stuff')");
            EXPECT_EQ(wait("__pt.el('profiles-id').value", "\"work-stuff\""), "\"work-stuff\"");
            run("__pt.type('profiles-id', 'default')");
            EXPECT_EQ(wait("__pt.text('profiles-id-error')", "\"That ID is reserved for the default Profile.\""),
                      "\"That ID is reserved for the default Profile.\"");
            run("__pt.type('profiles-id', 'work')");
            EXPECT_EQ(wait("__pt.text('profiles-id-error')", "\"\""), "\"\"");
            run("__pt.file('profiles-image', " + Js(png) + ")");
            EXPECT_EQ(wait("__pt.el('profiles-image-status').dataset.uploadId.length > 0", "true"), "true");
            run("__pt.type('profiles-emoji', '\U0001F680'); __pt.type('profiles-color', '#336699'); "
                "__pt.click('profiles-save')");
            ASSERT_EQ(wait("!!__pt.el('profiles-row-work')", "true"), "true")
                << Eval(app, window, "document.getElementById('profiles').innerText").value_or("?");
            // The image comes through the route and decodes.
            EXPECT_EQ(wait("__pt.el('profiles-row-work').querySelector('img')?.naturalWidth ?? 0", "40"), "40");

            // A Profile given only a name shows its white initial on a dark mark.
            run("__pt.click('profiles-new')");
            ASSERT_EQ(wait("!!__pt.el('profiles-name')", "true"), "true");
            run("__pt.type('profiles-name', 'Home')");
            EXPECT_EQ(wait("__pt.el('profiles-id').value", "\"home\""), "\"home\"");
            run("__pt.click('profiles-save')");
            EXPECT_EQ(wait("(m => m ? m.textContent + ' on ' + getComputedStyle(m).backgroundColor : '')"
                           "(__pt.el('profiles-row-home')?.querySelector('.profile-mark'))",
                           "\"H on rgb(100, 116, 139)\""),
                      "\"H on rgb(100, 116, 139)\"");

            // Errors stand under their fields; nothing is made.
            run("__pt.click('profiles-new')");
            ASSERT_EQ(wait("!!__pt.el('profiles-id')", "true"), "true");
            run("__pt.type('profiles-id', 'work'); __pt.click('profiles-save')");
            EXPECT_EQ(wait("__pt.text('profiles-name-error')", "\"Give this Profile a name.\""),
                      "\"Give this Profile a name.\"");
            EXPECT_EQ(wait("__pt.text('profiles-id-error')", "\"That Profile ID is already in use. Choose another.\""),
                      "\"That Profile ID is already in use. Choose another.\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "profiles-form-errors"), IsOk());
            run("__pt.click('profiles-cancel')");

            // Edit keeps the image.
            ASSERT_EQ(wait("!!__pt.el('profiles-edit-work')", "true"), "true");
            run("__pt.click('profiles-edit-work')");
            EXPECT_EQ(wait("__pt.el('profiles-name')?.value ?? null", "\"Work Stuff\""), "\"Work Stuff\"");
            run("__pt.type('profiles-name', 'Work Two'); __pt.click('profiles-save')");
            EXPECT_EQ(wait("__pt.el('profiles-row-work')?.querySelector('.profile-name').textContent ?? null",
                           "\"\U0001F680 Work Two\""),
                      "\"\U0001F680 Work Two\"");

            // Switch through the switcher; the selection is this window's.
            run("__pt.pick('profile-switcher', 'work')");
            EXPECT_EQ(wait("__pt.el('profiles-row-work').dataset.selected", "\"true\""), "\"true\"");
            // Rows name their Profiles and say what they are, with no ID beside the name.
            EXPECT_EQ(wait("['default', 'home', 'work'].map(id => __pt.el('profiles-row-' + id)"
                           ".querySelector('.profile-text').innerText.replace(/\\s+/g, ' ').trim()).join(' | ')",
                           "\"Default The default Profile | Home | \U0001F680 Work Two Shown here\""),
                      "\"Default The default Profile | Home | \U0001F680 Work Two Shown here\"");
            EXPECT_EQ(wait("JSON.parse(sessionStorage.getItem('tarnwick.profile-selection')).profileId", "\"work\""),
                      "\"work\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "profiles-list"), IsOk());

            // As after a restart: a fresh registry on the same home finds what was left.
            {
              std::unique_ptr<profiles::Owner> again = MUST(profiles::Owner::Open(home, nullptr));
              profiles::Scope work = MUST(again->Resolve("work"));
              EXPECT_EQ(work.profile.name, "Work Two");
              EXPECT_EQ(work.profile.emoji, "\U0001F680");
              EXPECT_EQ(work.profile.color, "#336699");
              EXPECT_TRUE(profiles::testing::Exists(work.root + "/" + work.profile.image));
            }

            // Remove in two steps: the button waits for the exact name.
            run("__pt.click('profiles-remove-work')");
            ASSERT_EQ(wait("!!__pt.el('profiles-removal-impact')", "true"), "true");
            EXPECT_EQ(wait("__pt.el('profiles-removal-submit').disabled", "true"), "true");
            run("__pt.type('profiles-removal-confirm', 'work two')");
            EXPECT_EQ(wait("__pt.el('profiles-removal-submit').disabled", "true"), "true");
            run("__pt.type('profiles-removal-confirm', 'Work Two')");
            EXPECT_EQ(wait("__pt.el('profiles-removal-submit').disabled", "false"), "false");
            run("__pt.click('profiles-removal-submit')");
            EXPECT_EQ(wait("!!__pt.el('profiles-row-work')", "false"), "false");
            EXPECT_EQ(wait("__pt.el('profile-switcher').value", "\"default\""), "\"default\"");
            EXPECT_THAT(profiles::testing::Names(home + "/profiles/work"), ElementsAre("output", "profile.json"));

            // A page visited ten times holds one subscription beside the switcher's.
            for (int i = 0; i < 10; ++i) {
              run("__pt.click('nav-dashboard')");
              ASSERT_EQ(wait("!!document.querySelector('#dashboard')", "true"), "true");
              run("__pt.click('nav-profiles')");
              ASSERT_EQ(wait("!!__pt.el('profiles-list')", "true"), "true");
            }
            EXPECT_EQ(wait("window._tarnwick.listenerCount('profiles:changed')", "2"), "2");

            // Chromium as a remote browser, with its own selection.
            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
            } else {
              ASSERT_NE(node.WaitForPort(), 0);
              std::string png_path = dir.Join("picture.png");
              base::testing::WriteFileOrDie(png_path, profiles::testing::PNGBytes(24, 24, 60));
              pages::ScriptRun chromium = node.RunScript("src/app/tests/testdata/profiles_page.js", {png_path});
              EXPECT_TRUE(chromium.passed()) << chromium.log;
              EXPECT_THAT(profiles::testing::Names(home + "/profiles/club"), ElementsAre("output", "profile.json"));
              // The browser's switches left this window where it was.
              EXPECT_EQ(wait("__pt.el('profile-switcher').value", "\"default\""), "\"default\"");
            }
          }),
      IsOk());
}

}  // namespace
}  // namespace app
