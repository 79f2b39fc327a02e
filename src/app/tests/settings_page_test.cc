// A damaged settings.json in the real window: chat goes on with the built-in defaults, the
// Settings page says which file could not be read and how to replace it (it does not pretend the
// defaults are stored), and saving Settings replaces the file and keeps the damaged one beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/tests/testing/chat_world.h"
#include "base/testing/matchers.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "domain/remoteaccess/ui/binding.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/settings/ui/service.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
using base::testing::IsOk;
using ::testing::HasSubstr;

constexpr const char* kRemedy = ". Open Settings and save to replace it; the damaged file is kept.";

struct SettingsWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment env{page_dir.Join("xdg")};
  platform::webapp::events::HostEventDispatcher dispatcher;
  domain::settings::Owner settings;
  testing::ChatWorld chat{dispatcher.Emitter(), &settings};
  platform::imageasset::UploadManager uploads;
  domain::settings::ui::SettingsService settings_service{settings, uploads, dispatcher.Emitter()};
  std::unique_ptr<domain::remoteaccess::Manager> remote_access =
      domain::remoteaccess::Manager::Open(chat.tmp.Join("state")).value;
  domain::remoteaccess::ui::RemoteAccessService remote_access_service{remote_access.get(), dispatcher.Emitter()};

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(domain::remoteaccess::ui::RemoteAccessBinding().For(remote_access_service));
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.services.push_back(domain::settings::ui::SettingsBinding().For(settings_service));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// Bytes no JSON reader takes, the same on every run.
std::string RandomBytes() {
  std::mt19937 gen(44);
  std::string out(512, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  out[0] = '\x8f';
  return out;
}

std::string Includes(const std::string& selector, const std::string& text) {
  return "(document.querySelector('" + selector + "')?.textContent ?? '').includes(" +
         base::json::Marshal(text).value_or("''") + ")";
}

TEST(SettingsPageTest, ADamagedSettingsFileNamesItselfUntilSettingsAreSaved) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  SettingsWorld world;
  const std::string file = world.chat.home + "/settings.json";
  const std::string damaged = RandomBytes();
  base::testing::WriteFileOrDie(file, damaged);

  EXPECT_THAT(
      pages::RunWindow(world.Options(),
                       [&](host::Host& h, gui::Window& window) {
                         pages::WindowPage page(h, window);
                         // Chat runs on the built-in defaults meanwhile: the damage is named
                         // where it can be mended, not in every chat.
                         page.Open("chat", "#chat-body");
                         page.Wait("document.querySelector('#chat-agent')?.value", "\"main\"");
                         page.Wait("document.querySelector('#chat-history-error')?.textContent ?? ''", "\"\"");

                         page.Open("settings", "#settings-save");
                         page.Wait(Includes("#settings-problem", "settings.json could not be read ("), "true");
                         page.Wait(Includes("#settings-problem", kRemedy), "true");
                         page.Screenshot("settings-damaged");

                         page.Click("#settings-save");
                         page.Wait("document.querySelector('#settings-status')?.textContent", "\"Settings saved.\"");
                         page.Wait("!!document.querySelector('#settings-problem')", "false");

                         page.Open("chat", "#chat-body");
                         page.Wait("document.querySelector('#chat-agent')?.value", "\"main\"");
                         page.Wait("document.querySelector('#chat-history-error')?.textContent ?? ''", "\"\"");
                       }),
      IsOk());

  // The damaged bytes stay as they were, beside the new file.
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(world.chat.home)) {
    if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(base::testing::ReadFileOrDie(kept[0]), damaged);
  EXPECT_THAT(world.settings.Read(), IsOk());
}

// The Password card in the window: a refused password stands at its field, a saved one locks
// out the remote browsers, and "Sign out all browsers" ends their sessions.
TEST(SettingsPageTest, PasswordCardSetsThePasswordAndSignsOutBrowsers) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  SettingsWorld world;
  auto type = [](pages::WindowPage& page, const std::string& text) {
    page.Fill("#password-password", text);
    page.Run("document.querySelector('#password-password').dispatchEvent(new Event('input', {bubbles: true}))");
  };
  EXPECT_THAT(
      pages::RunWindow(world.Options(),
                       [&](host::Host& h, gui::Window& window) {
                         pages::WindowPage page(h, window);
                         page.Open("settings", "#password-save");
                         page.Wait(Includes("#password-help", "Remote access stays locked until you save a password."),
                                   "true");
                         type(page, "too short");
                         page.Click("#password-save");
                         page.Wait("document.querySelector('#password-password-error')?.textContent",
                                   "\"Use at least 15 characters for the password.\"");

                         type(page, "correct horse battery staple");
                         page.Click("#password-save");
                         page.Wait("document.querySelector('#password-status')?.textContent",
                                   "\"Password saved. Remote browsers will need to sign in again.\"");
                         page.Wait("document.querySelector('#password-set')?.textContent", "\"Password is set\"");
                         page.Screenshot("settings-password-set");

                         ASSERT_TRUE(world.remote_access->CreateBrowserSession(base::RealClock().Now(), "", "").ok());
                         page.Click("#password-sign-out-all");
                         page.Wait("document.querySelector('#password-status')?.textContent",
                                   "\"All remote browsers have been signed out.\"");
                         // The native window has no session of its own to end.
                         page.Wait("!!document.querySelector('#password-sign-out')", "false");
                       }),
      IsOk());
  domain::remoteaccess::State state = world.remote_access->State();
  EXPECT_TRUE(state.password_set);
  EXPECT_TRUE(state.browser_sessions.empty());
}

}  // namespace
}  // namespace app
