// The window host in a real GTK window showing the embedded web UI (on a private Xvfb when no
// display is set). The settings and lifecycle services here are small stand-ins that keep
// settings.json in a temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "platform/formerrors/form_errors.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/first_content.h"

namespace platform::webapp::host {
namespace {

using base::testing::IsOk;
using gui::testing::Eval;
using gui::testing::WaitForValue;

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

runtime::Service FakeLifecycle() {
  runtime::Service svc;
  svc.name = "desktoplifecycle.Service";
  svc.methods.emplace_back("GetState", [](const base::Context&, const base::json::Value&) {
    return base::json::Parse(R"({"revision":1,"phase":"ordinary","failures":null})");
  });
  return svc;
}

// Keeps the view in settings.json; a negative time-out is refused as a form error.
runtime::Service FakeSettings(const std::string& file) {
  runtime::Service svc;
  svc.name = "settings.SettingsService";
  svc.methods.emplace_back("GetSettings", [file](const base::Context&, const base::json::Value&) {
    std::string text = ReadAll(file);
    return base::json::Parse(text);
  });
  svc.methods.emplace_back(
      "UpdateSettings", [file](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> {
        const base::json::Value& req = args.as_array().at(0);
        for (const auto& [key, value] : req.as_object()) {
          if (key == "agent_timeout_seconds" && value.as_int().value_or(0) < 0) {
            platform::formerrors::List list;
            list.Add("agent_timeout_seconds", "Enter a time-out of 0 seconds or more.");
            return list.Err();
          }
        }
        std::string text = TRY(base::json::MarshalIndent(req));
        std::ofstream(file, std::ios::trunc) << text;
        return base::json::Value();
      });
  return svc;
}

TEST(HostGtkTest, RealWindowShowsTheWebUIAndItsSettingsPage) {
  if (!gui::testing::EnsureDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display");
  base::testing::TempDir dir;
  std::string settings = dir.Join("settings.json");
  std::ofstream(settings)
      << R"({"app_name":"Tarnwick","app_icon_color":"orange","experimental_pi":false,)"
      << R"("claude_ai_connectors_enabled":false,"agent_defaults":{},"debug_mode":false,)"
      << R"("agent_timeout_seconds":600,"user_avatar":"","user_avatar_problem":"","theme":"system",)"
      << R"("activity_detail":"","user_message_color":"","week_starts_on":"","dashboard_usage_all_profiles":false})";
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  // WebKit keeps local storage under the XDG folders; a fresh set keeps runs independent.
  base::testing::ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  base::testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  base::testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());

  HostOptions options;
  options.frontend = MUST(platform::webapp::frontend::Files());
  options.icon = std::string(platform::webapp::frontend::Icon());
  options.version = "0.5.1";
  options.services.push_back(FakeLifecycle());
  options.services.push_back(FakeSettings(settings));
  options.error_marshaller = [](const base::Error& err) { return platform::formerrors::Marshal(err); };
  auto made = Host::New(std::move(options));
  ASSERT_THAT(made, IsOk());
  Host& host = **made;
  gui::Application& app = host.app();

  std::thread driver([&] {
    gui::Window* window = nullptr;
    for (int i = 0; i < 1000 && window == nullptr; ++i) {
      (void)app.Invoke([&] { window = app.FindWindow("main"); });
      if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(window, nullptr);
    // The embedded UI loaded, past the lifecycle gate, with its zoom at the remembered 100 %.
    EXPECT_EQ(WaitForValue(app, *window, testing::kFirstContentScript, "true").value_or("?"), "true");
    EXPECT_EQ(WaitForValue(app, *window, "localStorage.getItem('tarnwick.native-zoom')", "\"1\"").value_or("?"),
              "\"1\"");
    std::pair<int, int> size;
    ASSERT_THAT(app.Invoke([&] { size = window->Size(); }), IsOk());
    EXPECT_EQ(size, std::make_pair(1100, 740));
    EXPECT_THAT(gui::testing::Screenshot(app, *window, "window-dashboard"), IsOk());

    // A bound call round-trips; an event emitted on the bus reaches the page.
    ASSERT_THAT(Eval(app, *window,
                     "window._tarnwick.call('settings.SettingsService.GetSettings')"
                     ".then(v => window.gotName = v.app_name); 1"),
                IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "window.gotName", "\"Tarnwick\"").value_or("?"), "\"Tarnwick\"");
    ASSERT_THAT(Eval(app, *window, "window._tarnwick.on('demo:ping', e => window.ping = e.data.n); 1"), IsOk());
    host.bus().Emit("demo:ping", R"({"n":7})");
    EXPECT_EQ(WaitForValue(app, *window, "window.ping", "7").value_or("?"), "7");

    // Zoom: a step is taken, out-of-range levels are refused with their text.
    ASSERT_THAT(Eval(app, *window,
                     "window._tarnwick.call('windowhost.WindowService.SetZoom', 1.25)"
                     ".then(v => window.z = v); window._tarnwick.call('windowhost.WindowService.SetZoom', 7)"
                     ".catch(e => window.zerr = e.message); 1"),
                IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "window.z", "1.25").value_or("?"), "1.25");
    EXPECT_EQ(WaitForValue(app, *window, "window.zerr", "\"zoom must be between 25% and 500%\"").value_or("?"),
              "\"zoom must be between 25% and 500%\"");

    // "Settings..." opens the settings page through nav:settings.
    ASSERT_THAT(app.Invoke([&] { host.FocusMainOnSettings(); }), IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "document.querySelector('#settings-app_name')?.value ?? null", "\"Tarnwick\"")
                  .value_or("?"),
              "\"Tarnwick\"");
    // The zoom control steps from the current factor.
    ASSERT_THAT(Eval(app, *window, "document.querySelector('#zoom-in').click(); 1"), IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "document.querySelector('#zoom-reset').textContent", "\"110%\"").value_or("?"),
              "\"110%\"");

    // Saving changes app_name and theme in settings.json.
    ASSERT_THAT(Eval(app, *window,
                     "document.querySelector('#settings-app_name').value = 'Home Lab';"
                     "document.querySelector('#settings-theme').value = 'dark';"
                     "document.querySelector('#settings-save').click(); 1"),
                IsOk());
    EXPECT_EQ(
        WaitForValue(app, *window, "document.querySelector('#settings-status').textContent", "\"Settings saved.\"")
            .value_or("?"),
        "\"Settings saved.\"");
    EXPECT_EQ(WaitForValue(app, *window, "document.title", "\"Home Lab\"").value_or("?"), "\"Home Lab\"");
    std::string saved = ReadAll(settings);
    EXPECT_THAT(saved, ::testing::HasSubstr("\"app_name\": \"Home Lab\""));
    EXPECT_THAT(saved, ::testing::HasSubstr("\"theme\": \"dark\""));

    // An invalid value: the form error stands at its field, nothing is saved.
    ASSERT_THAT(Eval(app, *window,
                     "document.querySelector('#settings-agent_timeout_seconds').value = '-5';"
                     "document.querySelector('#settings-save').click(); 1"),
                IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "document.querySelector('#settings-agent_timeout_seconds-error').textContent",
                           "\"Enter a time-out of 0 seconds or more.\"")
                  .value_or("?"),
              "\"Enter a time-out of 0 seconds or more.\"");
    EXPECT_EQ(ReadAll(settings), saved);
    EXPECT_THAT(gui::testing::Screenshot(app, *window, "window-settings"), IsOk());

    // Pages end what they hold when they are left: ten visits, one subscription of the page
    // (beside the shell's own, which keeps the theme and title).
    for (int i = 0; i < 10; ++i) {
      ASSERT_THAT(Eval(app, *window, "document.querySelector('#nav-dashboard').click(); 1"), IsOk());
      ASSERT_EQ(WaitForValue(app, *window, "!!document.querySelector('#dashboard')", "true").value_or("?"), "true");
      ASSERT_THAT(Eval(app, *window, "document.querySelector('#nav-settings').click(); 1"), IsOk());
      ASSERT_EQ(WaitForValue(app, *window, "!!document.querySelector('#settings-form')", "true").value_or("?"), "true");
    }
    // (Effects run after the page is drawn: wait for the count to settle.)
    EXPECT_EQ(WaitForValue(app, *window, "window._tarnwick.listenerCount('settings:changed')", "2").value_or("?"), "2");
    ASSERT_THAT(Eval(app, *window, "document.querySelector('#nav-dashboard').click(); 1"), IsOk());
    ASSERT_EQ(WaitForValue(app, *window, "!!document.querySelector('#dashboard')", "true").value_or("?"), "true");
    EXPECT_EQ(WaitForValue(app, *window, "window._tarnwick.listenerCount('settings:changed')", "1").value_or("?"), "1");
    app.Quit();
  });
  EXPECT_THAT(host.Run(), IsOk());
  driver.join();
}

}  // namespace
}  // namespace platform::webapp::host
