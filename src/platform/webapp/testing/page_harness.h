#pragma once
// The harness of the web UI's page tests: the real window on a display (a private Xvfb when none
// is set), and Chromium as a remote browser through the tailnet stand-in, signed in by the test
// login. A page test builds its own world and HostOptions; this runs them.
//
// In the real window:
//
//   TEST(FooPageTest, InTheWindow) {
//     if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
//     FooWorld world;
//     EXPECT_THAT(pages::RunWindow(world.Options(), [&](host::Host& h, gui::Window& window) {
//       gui::Application& app = h.app();
//       EXPECT_EQ(gui::testing::WaitForValue(app, window, "1 + 1", "2").value_or("?"), "2");
//     }), IsOk());
//   }
//
// RunWindow opens the host, finds its "main" window and calls the driver on a thread of its own
// while the GUI loop runs; the application quits when the driver returns, also after a failed
// ASSERT in it. It returns the host's run (or its making) error.
//
// In Chromium, through the tailnet stand-in:
//
//   TEST(FooPageTest, InChromium) {
//     if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
//     FooWorld world;
//     auto remote = pages::RemoteHost::Start(world.Options());
//     ASSERT_THAT(remote, IsOk());
//     pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/foo_page.js",
//                                                 {pages::OutputPath("foo-chromium.png")});
//     EXPECT_TRUE(run.passed()) << run.log;
//     (*remote)->Stop();  // or let it go out of scope
//   }
//
// A playwright script gets the stand-in's loopback port and node name first (it maps the name to
// 127.0.0.1:<port> and sets the cookie "tarnwick_session=<id>"), then the test's own arguments,
// and prints "ok" when its checks passed. PLAYWRIGHT_CORE names the playwright-core module.
// Scripts and paths are relative to the source tree.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::testing {

// The source tree: TW_TEST_SOURCE_DIR, else the tree this was built from.
std::filesystem::path SourceDir();
// `name` under the test output folder (<TW_TEST_BINARY_DIR or the build folder>/test-output),
// which it creates; the folder itself for an empty name.
std::string OutputPath(const std::string& name = "");

// Why a test of the real window cannot run here (no X display could be had), or nothing.
std::optional<std::string> WindowSkipReason();
// Why a test in Chromium cannot run here (no chromium or playwright-core), or nothing.
std::optional<std::string> ChromiumSkipReason();

// The options every page test starts from: the embedded web UI, its icon, version "0.5.1" and
// the form-error marshaller.
host::HostOptions PageOptions();
// A desktop lifecycle that is always in its ordinary phase.
runtime::Service OrdinaryLifecycle();

// Drives the open window; `host.app()` is its application.
using WindowDriver = std::function<void(host::Host& host, gui::Window& window)>;
// Opens the host over `options` in the real window and runs `drive` on it (see above).
base::Error RunWindow(host::HostOptions options, const WindowDriver& drive);

// The steps a driver takes in the open window, each a script run in its page; a step that fails
// is a test failure at the line of the test that took it:
//
//   pages::WindowPage page(h, window);
//   page.Open("chat", "#chat-body");
//   page.Fill("#chat-body", "Hello");
//   page.Click("#chat-send");
//   page.Wait("document.querySelector('.chat-message.user .chat-text')?.textContent", "\"Hello\"");
class WindowPage {
 public:
  // Each step takes the caller's file and line as default arguments (Clang 14 has no
  // std::source_location).
  WindowPage(host::Host& host, gui::Window& window);

  gui::Application& app() { return app_; }
  gui::Window& window() { return window_; }
  // Runs `script` for what it does.
  void Run(const std::string& script, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Evaluates `script` until it gives `want` (JSON text), 20 s at most.
  void Wait(const std::string& script, const std::string& want, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  // Opens the page `id` from the navigation once the navigation is there, and waits until the
  // element `ready` names is in it.
  void Open(const std::string& id, const std::string& ready, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  // Clicks the element `selector` names.
  void Click(const std::string& selector, const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Sets the value of the field `selector` names to `text`.
  void Fill(const std::string& selector, const std::string& text, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  // Saves a screenshot of the window as `name`.png under the test output folder.
  void Screenshot(const std::string& name, const char* file = __builtin_FILE(), int line = __builtin_LINE());

 private:
  gui::Application& app_;
  gui::Window& window_;
};

// What the window and chromium of a page test run with: the build folder the harness finds its
// scripts and programs in (TW_TEST_BINARY_DIR, kept when already set), and private XDG data,
// cache and config folders under `dir`, so that WebKit's and chromium's state never lands in the
// user's folders. Made before anything that starts threads (a chat world, its runtimes): a
// variable added while another thread reads the environment can move it under that reader.
class PageEnvironment {
 public:
  explicit PageEnvironment(const std::string& dir);

 private:
  base::testing::ScopedEnv binary_dir_;
  base::testing::ScopedEnv data_home_;
  base::testing::ScopedEnv cache_home_;
  base::testing::ScopedEnv config_home_;
};

// What a playwright script did.
struct ScriptRun {
  bool succeeded = false;  // exited with status 0
  std::string out;         // its standard output
  std::string log;         // how it ended, its standard output and its errors: for a failure message
  // Exited 0 and printed "ok".
  bool passed() const { return succeeded && out.find("ok") != std::string::npos; }
};
// Runs the playwright script `script` with node (tools/npm's, else the one on PATH) and `args`,
// stopped (with the browser it started) after `timeout`.
ScriptRun RunPlaywright(const std::string& script, const std::vector<std::string>& args,
                        std::chrono::seconds timeout = std::chrono::seconds(120));

// The tailnet node on loopback (plain HTTP) with the test login. Serve() points a host at it.
class TailnetStandIn {
 public:
  TailnetStandIn();
  TailnetStandIn(const TailnetStandIn&) = delete;
  TailnetStandIn& operator=(const TailnetStandIn&) = delete;

  // Serves `options`' tailnet UI through this node behind the test login (the cookie
  // "tarnwick_session=<id>" is a signed-in browser session), or behind the options' own login.
  void Serve(host::HostOptions& options);
  // Waits (at most 5 s) until the tailnet UI server listens; its loopback port, or 0.
  int WaitForPort();
  // The node's name as browsers ask for it.
  const std::string& name() const { return options_.fqdn; }
  tailscale::LoopbackStandIn& node() { return node_; }
  // Runs the page script `script` with the port and the name, then `args`.
  ScriptRun RunScript(const std::string& script, const std::vector<std::string>& args = {},
                      std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  tailscale::StandInOptions options_;
  tailscale::LoopbackStandIn node_;
};

// A host without a window, served to remote browsers through a TailnetStandIn; its GUI loop
// runs on a thread of its own until Stop() or the end of the object.
class RemoteHost {
 public:
  static base::Result<std::unique_ptr<RemoteHost>> Start(host::HostOptions options);
  ~RemoteHost();
  RemoteHost(const RemoteHost&) = delete;
  RemoteHost& operator=(const RemoteHost&) = delete;

  host::Host& host() { return *host_; }
  TailnetStandIn& tailnet() { return tailnet_; }
  ScriptRun RunScript(const std::string& script, const std::vector<std::string>& args = {},
                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return tailnet_.RunScript(script, args, timeout);
  }
  // Quits the application and waits for its loop to end (which must have ended well).
  void Stop();

 private:
  RemoteHost() = default;
  TailnetStandIn tailnet_;
  std::unique_ptr<host::Host> host_;
  std::thread loop_;
};

}  // namespace platform::webapp::testing
