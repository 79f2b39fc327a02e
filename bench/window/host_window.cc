// The window host with the embedded web UI (stand-in lifecycle service), measured like the bare
// program: time to the first painted frame, then resident memory after 10 s.
//   bench_host_window          the measurement
//   bench_host_window --once   what ctest runs: on a private Xvfb when no display is set, no idle
//                              wait; fails when the first screen does not show its content
// Either way it gives up, and exits 1, when the first screen has not shown its content within
// kGiveUp: a first screen that no longer matches the probe fails instead of waiting for ever.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "measure.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/first_content.h"

using namespace platform;

namespace {
constexpr auto kGiveUp = std::chrono::seconds(60);
}  // namespace

int main(int argc, char** argv) {
  const bool once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
  if (once && !webapp::gui::testing::EnsureDisplay()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  // WebKit keeps its storage under the XDG folders: a run of the test starts from none.
  std::string scratch;
  if (once) {
    char tmpl[] = "/tmp/bench-host-window-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    scratch = tmpl;
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(var, (scratch + "/" + var).c_str(), 1);
    }
  }
  auto start = std::chrono::steady_clock::now();
  webapp::host::HostOptions options;
  options.frontend = MUST(webapp::frontend::Files());
  options.icon = std::string(webapp::frontend::Icon());
  options.version = "bench";
  webapp::runtime::Service lifecycle;
  lifecycle.name = "desktoplifecycle.Service";
  lifecycle.methods.emplace_back("GetState", [](const base::Context&, const base::json::Value&) {
    return base::json::Parse(R"({"revision":1,"phase":"ordinary","failures":null})");
  });
  options.services.push_back(lifecycle);
  auto host = MUST(webapp::host::Host::New(std::move(options)));
  webapp::gui::Application& app = host->app();
  std::atomic<bool> failed{false};
  std::thread driver([&] {
    webapp::gui::Window* window = nullptr;
    // Invoke fails until the GUI loop runs; keep asking.
    while (window == nullptr) {
      (void)app.Invoke([&] { window = app.FindWindow("main"); });
      if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The first screen's content (the window host's test waits for the same), then two
    // animation frames, as the bare program waits for its page.
    for (;;) {
      std::string state;
      base::Notification done;
      if (app.Invoke([&] {
            window->EvaluateScript(webapp::testing::kFirstContentScript, [&](base::Result<std::string> r) {
              state = r.value_or("false");
              done.Notify();
            });
          }))
        return;
      done.Wait();
      if (state == "true") break;
      if (std::chrono::steady_clock::now() - start > kGiveUp) {
        std::fprintf(stderr, "the first screen did not show its content (%s) within %lld s\n",
                     webapp::testing::kFirstContentScript, static_cast<long long>(kGiveUp.count()));
        failed = true;
        app.Quit();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    base::Notification painted;
    (void)app.Invoke([&] {
      window->EvaluateScript(
          "requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; })); 1",
          [](base::Result<std::string>) {});
    });
    for (;;) {
      std::string v;
      base::Notification done;
      (void)app.Invoke([&] {
        window->EvaluateScript("!!window.__painted", [&](base::Result<std::string> r) {
          v = r.value_or("false");
          done.Notify();
        });
      });
      done.Wait();
      if (v == "true") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("first_paint_ms %.1f\n", ms);
    std::fflush(stdout);
    if (!once) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      std::printf("rss_kib_after_10s %ld\n", tw_bench::RSSKiB());
    }
    std::fflush(stdout);
    app.Quit();
  });
  base::Error err = host->Run();
  driver.join();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return err || failed ? 1 : 0;
}
