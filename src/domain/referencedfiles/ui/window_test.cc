// Referenced files in the real window (on a private Xvfb when no display is set) and in
// Debian's chromium through the tailnet stand-in: a download URL of an Agent-written page
// must not render on the application's own origin, and the chat's file items (mounted alone
// by a test-only page built from the component with esbuild) offer what each caller may do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "domain/referencedfiles/ui/binding.h"
#include "domain/referencedfiles/ui/service.h"
#include "platform/imageasset/test_images.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace domain::referencedfiles {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace runtime = platform::webapp::runtime;
namespace http = platform::http;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using gui::testing::Eval;
using gui::testing::WaitForValue;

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
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(FakeSettings());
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
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  WindowWorld world;
  std::filesystem::create_directories(world.tmp.Join("home/Downloads"));
  std::string report = world.tmp.Join("report.html");
  // Were the page rendered on the application's origin, its script would leave a mark in
  // that origin's storage and replace the document.
  std::ofstream(report) << "<!doctype html><title>report</title>"
                           "<script>localStorage.setItem('rf-ran', '1'); document.title = 'ran'</script>report";
  std::string cap = world.Capability(report);

  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            EXPECT_EQ(WaitForValue(app, window, "window.__tarnwickReady === true", "true").value_or("?"), "true");
            // The route answers the window as it answers a browser: an attachment of no renderable type.
            ASSERT_THAT(Eval(app, window,
                             "fetch('/referenced-files/" + cap +
                                 "').then(r => window.rfHead = [r.status, "
                                 "r.headers.get('content-type'), r.headers.get('content-disposition'), "
                                 "r.headers.get('x-content-type-options')].join('|')); 1"),
                        IsOk());
            EXPECT_EQ(WaitForValue(app, window, "window.rfHead ?? null",
                                   "\"200|application/octet-stream|attachment; filename=report.html|nosniff\"")
                          .value_or("?"),
                      "\"200|application/octet-stream|attachment; filename=report.html|nosniff\"");

            // Followed as a link, the way a message's file link or a typed URL would be.
            int before = world.asked.load();
            EXPECT_THAT(
                Eval(app, window, "window.rfMarker = 'kept'; location.href = '/referenced-files/" + cap + "'; 1"),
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
              std::string v = Eval(app, window, state).value_or("?");
              if (v != "\"kept||false|/\"") {
                ADD_FAILURE() << "the page rendered: " << v;
                break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            EXPECT_THAT(gui::testing::Screenshot(app, window, "referenced-files-download"), IsOk());
          }),
      IsOk());
}

// The test page: the file items of `projection`, bundled from the component's source. Empty
// when esbuild (from the web UI's node_modules) is not there.
std::string BuildFileItemsPage(const TempDir& tmp) {
  std::filesystem::path src = pages::SourceDir();
  std::filesystem::path esbuild = src / "frontend/node_modules/.bin/esbuild";
  if (!std::filesystem::exists(esbuild)) return "";
  std::string out = tmp.Join("file_items.js");
  std::string cmd = "NODE_PATH='" + (src / "frontend/node_modules").string() + "' '" + esbuild.string() + "' '" +
                    (src / "src/domain/referencedfiles/ui/testdata/file_items.tsx").string() +
                    "' --bundle --format=iife --jsx=automatic --jsx-import-source=preact --target=es2020 "
                    "--log-level=error --outfile='" +
                    out + "' 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A message naming two PNG files, a short text file and 19 other files: 20 items and two
// over the limit. Desktop actions are recorded, not run.
struct FileItemsWorld : WindowWorld {
  std::string script;
  std::string projection_json;
  ui::ReferencedFilesService service{manager.get(), [this](const std::string& path, std::string_view action) {
                                       base::MutexLock lock(mu);
                                       actions.push_back(std::string(action) + " " + path);
                                       return base::Error();
                                     }};
  base::Mutex mu;
  std::vector<std::string> actions GUARDED_BY(mu);

  FileItemsWorld() {
    namespace img = platform::imageasset::testing;
    std::string body;
    auto add = [&](const std::string& name, const std::string& data) {
      std::ofstream(tmp.Join(name), std::ios::binary) << data;
      body += "- [" + name + "](file://" + tmp.Join(name) + ")\n";
    };
    add("a.png", img::PNG(img::Gradient(64, 48)));
    add("b.png", img::PNG(img::Gradient(40, 40, true)));
    add("notes.txt", "hello notes\n");
    for (int i = 0; i < 19; ++i) add("f" + std::to_string(i) + ".dat", "data " + std::to_string(i));
    Projection p = manager->Project({"agent", body, {}});
    projection_json = MUST(base::json::Marshal(p));
    script = BuildFileItemsPage(tmp);
  }

  std::vector<std::string> Actions() {
    base::MutexLock lock(mu);
    return actions;
  }

  host::HostOptions FileItemsOptions() {
    host::HostOptions options = Options();
    options.services.push_back(ui::ReferencedFilesBinding().For(service));
    // "<" never closes the inline script, whatever a path holds.
    std::string json;
    for (char c : projection_json) json += c == '<' ? std::string("\\u003c") : std::string(1, c);
    std::map<std::string, std::string> files;
    files["index.html"] =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>files</title>"
        "<script src=\"/tarnwick/host.js\"></script><script src=\"/tarnwick/runtime.js\"></script></head>"
        "<body><div id=\"app\"></div><script>window.rfProjection = " +
        json +
        ";</script>"
        "<script src=\"/file_items.js\"></script></body></html>";
    files["file_items.js"] = script;
    options.frontend = std::make_shared<platform::webapp::assets::MemoryTree>(std::move(files));
    return options;
  }
};

TEST(ReferencedFilesWindowTest, FileItemsInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  FileItemsWorld world;
  if (world.script.empty()) GTEST_SKIP() << base::testing::MissingTool("esbuild is not installed");
  EXPECT_THAT(
      pages::RunWindow(
          world.FileItemsOptions(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { EXPECT_THAT(Eval(app, window, script + "; 1"), IsOk()); };
            wait("window.rfReady === true", "true");
            wait("document.querySelectorAll('.rf-item').length", "20");
            wait("document.querySelector('.rf-omitted')?.textContent ?? null", "\"and 2 more files\"");
            // Both thumbnails decoded from their previews.
            wait(
                "[...document.querySelectorAll('img.rf-thumbnail')].filter(i => i.complete && i.naturalWidth > 0)"
                ".map(i => i.alt).join(',')",
                "\"a.png,b.png\"");
            // A short text file shows its preview without a click.
            wait("document.querySelector('.rf-kind-text .rf-text')?.textContent ?? null", "\"hello notes\\n\"");
            // The window opens and reveals; it neither downloads nor offers the archive.
            wait(
                "[document.querySelectorAll('.rf-open').length, document.querySelectorAll('.rf-reveal').length, "
                "document.querySelectorAll('.rf-download').length, "
                "!!document.querySelector('.rf-download-all')].join()",
                "\"20,20,0,false\"");
            run("document.querySelector('img.rf-thumbnail[alt=\"a.png\"]').click()");
            wait(
                "(() => { const i = document.querySelector('.rf-detail img'); return !!i && i.complete && "
                "i.naturalWidth > 0 && i.alt; })()",
                "\"a.png\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "referenced-files-items"), IsOk());
            run("document.querySelector('.rf-detail').click()");
            wait("!!document.querySelector('.rf-detail')", "false");
            run("document.querySelector('.rf-kind-text .rf-open').click()");
            run("document.querySelector('.rf-kind-image .rf-reveal').click()");
            for (int i = 0; i < 2000 && world.Actions().size() < 2; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_THAT(world.Actions(), ::testing::UnorderedElementsAre("open " + world.tmp.Join("notes.txt"),
                                                                         "reveal " + world.tmp.Join("a.png")));
            wait("document.querySelectorAll('.rf-error').length", "0");
          }),
      IsOk());
}

// A remote browser: downloads, the archive of the images, no desktop actions.
TEST(ReferencedFilesWindowTest, FileItemsInChromium) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  FileItemsWorld world;
  if (world.script.empty()) GTEST_SKIP() << base::testing::MissingTool("esbuild is not installed");
  auto remote = pages::RemoteHost::Start(world.FileItemsOptions());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/domain/referencedfiles/ui/testdata/file_items.js",
                           {pages::OutputPath("referenced-files-chromium.png")}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  EXPECT_THAT(world.Actions(), ::testing::IsEmpty());
  (*remote)->Stop();
}

}  // namespace
}  // namespace domain::referencedfiles
