// The GTK implementation in a real window on an X display (a private Xvfb when none is set).

#include <gmock/gmock.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"

namespace platform::webapp::gui {
namespace {

using testing::Eval;
using testing::WaitForValue;

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><title>t</title></head>
<body style="margin:0">
<div id="drop" data-input-source-scope="profile" data-input-source-target="chat" style="width:200px;height:200px">
  <span id="inner" style="display:block;width:50px;height:50px">x</span>
</div>
<script>
window.events = [];
window._tarnwick = { dispatchEvent: (e) => window.events.push(e) };
window.call = function (body) {
  window.callResult = null;
  fetch("/call?x=1", { method: "POST", headers: { "x-test": "yes" }, body: body })
    .then((r) => r.text().then((t) => { window.callResult = r.status + " " + t; }))
    .catch((e) => { window.callResult = "error " + e; });
};
</script>
</body></html>)HTML";

// Runs the application on this thread and `drive` on another; `drive` quits it when done.
void RunWith(Application& app, std::function<void()>& on_started_hook, std::function<void()> drive) {
  // Lives outside the hook because the hook only starts the thread; the join comes after Run
  // returns. The hook keeps references to this local and to `drive`, so it must not be called
  // after RunWith returns.
  std::thread driver;
  on_started_hook = [&] {
    // Run occupies the calling thread, so the steps need a thread of their own. A failed ASSERT
    // inside `drive` returns from that lambda only, so Quit still follows and the loop ends.
    driver = std::thread([&] {
      drive();
      app.Quit();
    });
  };
  EXPECT_THAT(app.Run(), base::testing::IsOk());
  // Not joinable when Run came back without calling the hook. Otherwise the join is required:
  // destroying a joinable std::thread terminates the program.
  if (driver.joinable()) driver.join();
}

// As root without the variable that turns the sandbox off, WebKit's launcher ends the program
// with this fatal error when bwrap cannot set the sandbox up (a chroot, a container): the
// program says what to do instead and ends with status 1. Any other fatal error ends as GLib
// ends it.
TEST(SandboxAsRootTest, TheWebProcessLaunchFailureSaysWhatToDo) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary, rather
  // than continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        internal::SayWhyTheSandboxFailsAsRoot();
        g_error(
            "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary process "
            "crashed immediately. Investigate that instead!)");
      },
      ::testing::ExitedWithCode(1),
      "^tarnwick: Running as root, WebKit's sandbox refuses to start: start Tarnwick with "
      "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 in the environment, or better, as a normal user.\n$");
  // The counterpart: a message that is not the launcher's must keep GLib's own ending, a trap
  // signal with the text on stderr, and not turn into exit status 1.
  EXPECT_EXIT(
      {
        internal::SayWhyTheSandboxFailsAsRoot();
        g_error("something else went wrong");
      },
      ::testing::KilledBySignal(SIGTRAP), "something else went wrong");
}

// Skipping in SetUp keeps the test body from running, so a machine without a display reports these
// tests as skipped, not failed.
class GtkWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::EnsureDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display");
  }
};

TEST_F(GtkWindowTest, ServesPagesCallsAndEventsThroughTheHandler) {
  std::function<void()> started;
  std::mutex mu;
  std::vector<httpmsg::Request> seen;
  std::vector<std::string> callers;
  AppOptions options;
  options.name = "Test";
  options.app_id = "org.tarnwick.WebviewTest";
  options.handler = http::FromSimple([&](const http::Request& req) {
    const runtime::WindowRef* caller = runtime::CallingWindow(req.ctx);
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
      callers.push_back(caller != nullptr ? caller->name + "#" + std::to_string(caller->id) : "<none>");
    }
    httpmsg::Response resp;
    if (req.path == "/") {
      resp.headers.Set("Content-Type", "text/html; charset=utf-8");
      resp.body = kPage;
    } else if (req.path == "/call") {
      // Not the default success status, so "201" in the page's result shows that the handler's own
      // status got through.
      resp.status = 201;
      resp.headers.Set("Content-Type", "text/plain");
      resp.body = "echo:" + req.body;
    } else {
      resp.status = 404;
    }
    return resp;
  });
  // Looks `started` up when it is called: the options are handed over here, while `started` is
  // still empty, and RunWith fills it just before Run.
  options.on_started = [&] { started(); };
  auto app = NewGtkApplication(options);
  Window* window = nullptr;
  // Called through Invoke, so the window is made on the application's loop and not on the driving
  // thread.
  std::function<void()> create = [&] {
    window = app->NewWindow({.name = "main",
                             .title = "T",
                             .width = 1100,
                             .height = 740,
                             .min_width = 320,
                             .min_height = 480,
                             .url = "/",
                             .file_drop = true});
  };
  std::vector<FileDrop> drops;
  RunWith(*app, started, [&] {
    ASSERT_THAT(app->Invoke([&] {
      create();
      window->OnFilesDropped([&](const FileDrop& d) { drops.push_back(d); });
    }),
                base::testing::IsOk());
    // The page loads after NewWindow returns, so window.call may not exist yet. Results come back
    // as JSON text, which is why a string is compared with its quotes.
    ASSERT_THAT(WaitForValue(*app, *window, "typeof window.call", "\"function\""), base::testing::IsOk());

    // A POST round-trips with its body, query and headers, and the answer's status and body.
    ASSERT_THAT(Eval(*app, *window, "window.call('héllo'); 1"), base::testing::IsOk());
    auto result = WaitForValue(*app, *window, "window.callResult", "\"201 echo:héllo\"");
    EXPECT_EQ(result.value_or("?"), "\"201 echo:héllo\"");

    // Events reach the page's listener in order, with their payloads; odd names stay intact.
    window->DeliverEvent("{\"name\":\"demo:ping\",\"data\":{\"n\":1}}");
    window->DeliverEvent("{\"name\":\"nav:settings\",\"data\":null}");
    auto events = WaitForValue(*app, *window, "window.events.length", "2");
    EXPECT_EQ(events.value_or("?"), "2");
    // Encoded twice: JSON.stringify makes a string, and Eval returns that string as JSON, hence
    // the escaped inner quotes.
    EXPECT_EQ(Eval(*app, *window, "JSON.stringify(window.events)").value_or("?"),
              R"("[{\"name\":\"demo:ping\",\"data\":{\"n\":1}},{\"name\":\"nav:settings\",\"data\":null}]")");

    // Zoom goes through the native handle and reads back from the view.
    double zoom = 0;
    std::pair<int, int> size;
    ASSERT_THAT(app->Invoke([&] {
      zoom = window->ApplyPageZoom(window->NativeHandle(), 1.5);
      // Back to 1 so that the drop coordinates and the screenshot below use the unscaled layout.
      window->ApplyPageZoom(window->NativeHandle(), 1);
      size = window->Size();
    }),
                base::testing::IsOk());
    EXPECT_DOUBLE_EQ(zoom, 1.5);
    EXPECT_EQ(size, std::make_pair(1100, 740));

    // A drop on the inner element finds the attributes of the nearest carrier.
    ASSERT_THAT(app->Invoke([&] { window->DropFiles(10, 10, {"/tmp/a.txt", "/tmp/b c.png"}); }), base::testing::IsOk());
    // The drop is reported asynchronously, since the page has to be asked what lies under the
    // point. This waits up to 100 rounds of 20 ms, about two seconds, and stops at the first drop.
    for (int i = 0; i < 100 && drops.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)app->Invoke([] {});
    }
    auto shot = testing::Screenshot(*app, *window, "webview-window");
    EXPECT_THAT(shot, base::testing::IsOk());
  });
  // RunWith has joined the driver by now. The fatal check guards the drops[0] accesses below, and
  // a drop reported twice fails it as well.
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].attributes["data-input-source-scope"], "profile");
  EXPECT_EQ(drops[0].attributes["data-input-source-target"], "chat");
  EXPECT_THAT(drops[0].dropped_files, ::testing::ElementsAre("/tmp/a.txt", "/tmp/b c.png"));

  std::lock_guard lock(mu);
  bool saw_call = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The first window gets id 1, so the page load and the fetch must both carry "main#1".
    EXPECT_EQ(callers[i], "main#1") << seen[i].path;
    if (seen[i].path == "/call") {
      saw_call = true;
      EXPECT_EQ(seen[i].method, "POST");
      EXPECT_EQ(seen[i].raw_query, "x=1");
      EXPECT_EQ(seen[i].host, "app");
      EXPECT_EQ(seen[i].headers.GetOr("x-test"), "yes");
    }
  }
  // Without this, the checks inside the loop would pass unnoticed if no /call request had been
  // recorded.
  EXPECT_TRUE(saw_call);
}

// Dictation records from the microphone: the application's own page gets audio capture (here
// WebKit's stand-in device), and is refused the camera and the screen.
TEST_F(GtkWindowTest, OwnPagesGetTheMicrophoneOnly) {
  std::function<void()> started;
  AppOptions options;
  options.app_id = "org.tarnwick.WebviewTest3";
  options.mock_capture_devices = true;
  options.handler = http::FromSimple([](const http::Request&) {
    httpmsg::Response resp;
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
    // `ask` turns both outcomes into a string: the track kinds joined by commas, or the error's
    // name. Tracks are stopped at once so that no capture carries over into the next request.
    resp.body = R"HTML(<!doctype html><script>
window.ask = (what) => navigator.mediaDevices.getUserMedia(what).then(
  (s) => { const kinds = s.getTracks().map((t) => t.kind).join(","); s.getTracks().forEach((t) => t.stop()); return kinds; },
  (e) => e.name);
</script>)HTML";
    return resp;
  });
  options.on_started = [&] { started(); };
  auto app = NewGtkApplication(options);
  Window* window = nullptr;
  RunWith(*app, started, [&] {
    ASSERT_THAT(app->Invoke([&] { window = app->NewWindow({.name = "main", .url = "/"}); }), base::testing::IsOk());
    ASSERT_THAT(WaitForValue(*app, *window, "typeof window.ask", "\"function\""), base::testing::IsOk());
    // getUserMedia grants everything asked for or nothing, so asking for audio together with video
    // is refused as a whole.
    for (const auto& [ask, want] : std::vector<std::pair<std::string, std::string>>{
             {"{audio: true}", "\"audio\""},
             {"{video: true}", "\"NotAllowedError\""},
             {"{audio: true, video: true}", "\"NotAllowedError\""},
         }) {
      // `got` is cleared first because the last two cases expect the same answer, and a leftover
      // value would satisfy the wait. The closing 1 gives Eval a plain number instead of a
      // promise.
      ASSERT_THAT(Eval(*app, *window, "window.got = null; window.ask(" + ask + ").then((r) => window.got = r); 1"),
                  base::testing::IsOk());
      EXPECT_EQ(WaitForValue(*app, *window, "window.got", want).value_or("?"), want) << ask;
    }
  });
}

// Needs no driving thread: the start hook itself opens a window and quits. `app` is declared
// before the hook that captures it by reference, and is assigned before Run can call that hook.
TEST_F(GtkWindowTest, InvokeFailsOnceTheLoopHasEnded) {
  AppOptions options;
  options.app_id = "org.tarnwick.WebviewTest2";
  std::unique_ptr<Application> app;
  options.on_started = [&] {
    app->NewWindow({.name = "main", .url = "about:blank"});
    app->Quit();
  };
  app = NewGtkApplication(options);
  EXPECT_THAT(app->Run(), base::testing::IsOk());
  // After Run has returned no loop is left to execute the function, so Invoke must report
  // kErrNotRunning instead of waiting for it.
  EXPECT_THAT(app->Invoke([] {}), base::testing::ErrorIs(&kErrNotRunning));
}

}  // namespace
}  // namespace platform::webapp::gui
