// Referenced files in the real window (on a private Xvfb when no display is set): a download
// URL of an Agent-written page must not render on the application's own origin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/referencedfiles.h"
#include "platform/formerrors/form_errors.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"

namespace domain::referencedfiles {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace runtime = platform::webapp::runtime;
namespace http = platform::http;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using gui::testing::Eval;
using gui::testing::WaitForValue;

runtime::Service FakeLifecycle() {
  runtime::Service svc;
  svc.name = "desktoplifecycle.Service";
  svc.methods.emplace_back("GetState", [](const base::Context&, const base::json::Value&) {
    return base::json::Parse(R"({"revision":1,"phase":"ordinary","failures":null})");
  });
  return svc;
}

runtime::Service FakeSettings() {
  runtime::Service svc;
  svc.name = "settings.SettingsService";
  svc.methods.emplace_back("GetSettings", [](const base::Context&, const base::json::Value&) {
    return base::json::Parse(R"({"app_name":"Tarnwick","theme":"system"})");
  });
  return svc;
}

struct WindowWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR",
                       std::getenv("TW_TEST_BINARY_DIR") ? std::getenv("TW_TEST_BINARY_DIR") : "."};
  TempDir tmp;
  ScopedEnv appimage{"APPIMAGE", nullptr};
  // A download, if WebKit starts one, lands under this HOME, never the user's.
  ScopedEnv home{"HOME", tmp.Join("home").c_str()};
  ScopedEnv download_dir{"XDG_DOWNLOAD_DIR", tmp.Join("home/Downloads").c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  std::unique_ptr<Manager> manager = Manager::New();
  // Requests for "/referenced-files/" that reached the route.
  std::atomic<int> asked{0};

  host::HostOptions Options() {
    host::HostOptions options;
    options.frontend = MUST(platform::webapp::frontend::Files());
    options.icon = std::string(platform::webapp::frontend::Icon());
    options.version = "0.5.1";
    options.services.push_back(FakeLifecycle());
    options.services.push_back(FakeSettings());
    options.error_marshaller = [](const base::Error& err) { return platform::formerrors::Marshal(err); };
    http::Middleware routes = manager->AssetMiddleware();
    options.asset_chain = [this, routes](http::Handler next) -> http::Handler {
      http::Handler inner = routes(std::move(next));
      return [this, inner](http::ResponseWriter& w, http::Request& req) {
        if (req.path.rfind("/referenced-files/", 0) == 0) ++asked;
        inner(w, req);
      };
    };
    return options;
  }

  std::string Capability(const std::string& path) {
    Projection p = manager->Project({"agent", "[report](file://" + path + ")", {}});
    EXPECT_EQ(p.items ? p.items->size() : 0u, 1u);
    return p.items && !p.items->empty() ? (*p.items)[0].capability : "none";
  }
};

TEST(ReferencedFilesWindowTest, AnAgentWrittenPageIsNotRenderedInTheWindow) {
  if (!gui::testing::EnsureDisplay()) GTEST_SKIP() << "no X display";
  WindowWorld world;
  std::filesystem::create_directories(world.tmp.Join("home/Downloads"));
  std::string report = world.tmp.Join("report.html");
  // Were the page rendered on the application's origin, its script would leave a mark in
  // that origin's storage and replace the document.
  std::ofstream(report) << "<!doctype html><title>report</title>"
                           "<script>localStorage.setItem('rf-ran', '1'); document.title = 'ran'</script>report";
  std::string cap = world.Capability(report);

  auto made = host::Host::New(world.Options());
  ASSERT_THAT(made, IsOk());
  host::Host& h = **made;
  gui::Application& app = h.app();

  std::thread driver([&] {
    gui::Window* window = nullptr;
    for (int i = 0; i < 1000 && window == nullptr; ++i) {
      (void)app.Invoke([&] { window = app.FindWindow("main"); });
      if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(WaitForValue(app, *window, "window.__tarnwickReady === true", "true").value_or("?"), "true");
    // The route answers the window as it answers a browser: an attachment of no renderable type.
    ASSERT_THAT(Eval(app, *window,
                     "fetch('/referenced-files/" + cap + "').then(r => window.rfHead = [r.status, "
                     "r.headers.get('content-type'), r.headers.get('content-disposition'), "
                     "r.headers.get('x-content-type-options')].join('|')); 1"),
                IsOk());
    EXPECT_EQ(WaitForValue(app, *window, "window.rfHead ?? null",
                           "\"200|application/octet-stream|attachment; filename=report.html|nosniff\"")
                  .value_or("?"),
              "\"200|application/octet-stream|attachment; filename=report.html|nosniff\"");

    // Followed as a link, the way a message's file link or a typed URL would be.
    int before = world.asked.load();
    EXPECT_THAT(Eval(app, *window, "window.rfMarker = 'kept'; location.href = '/referenced-files/" + cap + "'; 1"),
                IsOk());
    for (int i = 0; i < 2000 && world.asked.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(world.asked.load(), before) << "the window never asked for the download";
    // WebKit decides the response's policy as soon as it arrives; for a while after, the
    // document must stay the application's and the page's script must never have run.
    std::string state =
        "[window.rfMarker ?? '', localStorage.getItem('rf-ran') ?? '', document.title === 'ran', "
        "location.pathname].join('|')";
    for (int i = 0; i < 40; ++i) {
      std::string v = Eval(app, *window, state).value_or("?");
      if (v != "\"kept||false|/\"") {
        ADD_FAILURE() << "the page rendered: " << v;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_THAT(gui::testing::Screenshot(app, *window, "referenced-files-download"), IsOk());
    app.Quit();
  });
  EXPECT_THAT(h.Run(), IsOk());
  driver.join();
}

}  // namespace
}  // namespace domain::referencedfiles
