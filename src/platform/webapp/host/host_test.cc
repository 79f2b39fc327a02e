// The window host on the headless framework: the same runtime calls, events, zoom, menu action
// and drops as in the native window, without a display.

#include "platform/webapp/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/callorigin/callorigin.h"
#include "platform/http/handler.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/headless.h"
#include "platform/webapp/runtime/application.h"

namespace platform::webapp::host {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::HasSubstr;

// Opens in binary mode so the bytes are compared as stored. A file that cannot be opened reads as
// an empty string, so a missing file shows up as a failed comparison.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A host on the headless framework whose GUI loop runs on its own thread. Unless told not to,
// it returns once the services have started and what the GUI thread held for them has run.
class HeadlessHost {
 public:
  // The helper sets the frontend, version and application factory itself, so values a test puts
  // there are overwritten; services and callbacks pass through untouched.
  explicit HeadlessHost(HostOptions options, bool wait_for_start = true) {
    options.frontend = std::make_shared<assets::MemoryTree>(
        std::map<std::string, std::string>{{"index.html", "<!doctype html><title>t</title>"}});
    options.version = "0.5.1";
    // The host builds its GUI through this factory, which is the one place where the headless
    // framework takes over from the native one.
    options.new_application = [](gui::AppOptions ao) {
      auto started = ao.on_started;
      return gui::NewHeadlessApplication(std::move(ao));
    };
    auto host = Host::New(std::move(options));
    EXPECT_THAT(host, IsOk());
    host_ = std::move(host).value();
    // Run blocks until the GUI loop ends, so it needs a thread of its own. The lambda keeps
    // `this`, so the helper must stay at one address while the loop runs.
    loop_ = std::thread([this] { EXPECT_THAT(host_->Run(), IsOk()); });
    // The main window exists once the loop has started.
    for (int i = 0; i < 500 && main() == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // After 500 polls with 2 ms pauses, at least a second in all, main() may still be null. The
    // wait is then skipped, because Call would dereference it.
    if (wait_for_start && main() != nullptr) {
      (void)Call("windowhost.WindowService.OpenExternal", R"(["about:blank"])");  // answered after the start
      (void)host_->app().Invoke([] {});
    }
  }
  // Quit has to come before join: Run returns only when the loop ends, and without the request
  // join would wait forever. The host is destroyed after this body, when its loop thread is gone.
  ~HeadlessHost() {
    host_->app().Quit();
    loop_.join();
  }
  // Looks the window up on the GUI thread and hands the pointer back through a local, which works
  // because Invoke returns after the lambda has run. If the lambda does not run, the pointer stays
  // null. Tests also call this from inside Invoke, so a nested Invoke on the GUI thread must run
  // at once instead of waiting for itself.
  gui::HeadlessWindow* main() {
    gui::Window* w = nullptr;
    (void)host_->app().Invoke([&] { w = host_->app().FindWindow("main"); });
    return gui::AsHeadless(w);
  }
  // A runtime call from the main window's page, as its runtime script sends it.
  httpmsg::Response Call(const std::string& name, const std::string& args_json) {
    // Blocks until the runtime has answered, and needs an open main window. Both parameters are
    // pasted into the body unescaped: the name must need no JSON escaping and args_json must be
    // the text of a whole array, so `["x"]` becomes `"args":["x"]`.
    httpmsg::Request req;
    req.method = "POST";
    req.path = "/tarnwick/runtime";
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"object":0,"method":0,"args":{"callId":"c1","name":")" + name + R"(","args":)" + args_json + "}}";
    return main()->Fetch(req);
  }
  Host& host() { return *host_; }

 private:
  // Set before loop_ starts and not replaced afterwards, so the loop thread and the test thread
  // can both use the pointer without a lock.
  std::unique_ptr<Host> host_;
  std::thread loop_;
};

// A service written by hand, without the typed binder. Say returns its first argument unchanged,
// so a reply shows what decoding and encoding did to the value.
runtime::Service EchoService() {
  runtime::Service svc;
  svc.name = "test.Echo";
  svc.methods.emplace_back("Say",
                           [](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> {
                             return args.as_array().at(0);
                           });
  // The tag identifies the payload's C++ type, which typed emits are compared with; the text
  // beside it is that type's readable name.
  svc.events.push_back({"demo:count", runtime::PayloadTag<int64_t>(), "int64_t"});
  return svc;
}

TEST(HostTest, MainWindowServesTheUICallsAndEvents) {
  HostOptions options;
  options.services.push_back(EchoService());
  HeadlessHost h(std::move(options));
  ASSERT_NE(h.main(), nullptr);
  EXPECT_EQ(h.main()->Size(), std::make_pair(1100, 740));

  httpmsg::Request page;
  page.path = "/";
  EXPECT_THAT(h.main()->Fetch(page).body, HasSubstr("<title>t</title>"));
  // The memory tree holds index.html alone, so this script has to come from the host's own runtime
  // route.
  page.path = "/tarnwick/runtime.js";
  EXPECT_THAT(h.main()->Fetch(page).body, HasSubstr("window._tarnwick"));

  // The accented letter checks that text outside ASCII survives the request, the call and the
  // reply without being turned into an escape.
  httpmsg::Response resp = h.Call("test.Echo.Say", R"(["héllo"])");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"("héllo")");

  // Emit takes finished JSON text and places it in the event as its data. Delivery to the page is
  // asynchronous, hence the wait before the events are read.
  h.host().bus().Emit("demo:ping", R"({"n":1})");
  ASSERT_TRUE(h.main()->WaitForEvents(1, 5000));
  EXPECT_EQ(h.main()->Events()[0], R"({"name":"demo:ping","data":{"n":1}})");

  // The service's events are declared to the bus: another payload type never reaches a page.
  h.host().bus().EmitValue("demo:count", std::string("seven"));
  // Raw JSON carries no C++ type that could match the declared int64_t, so even a well-formed 7 is
  // dropped. Of the three demo:count emits only the typed one below arrives.
  h.host().bus().Emit("demo:count", "7");
  h.host().bus().EmitValue("demo:count", int64_t{7});
  ASSERT_TRUE(h.main()->WaitForEvents(2, 5000));
  // Without this, an event that should have been dropped could still be on its way when the exact
  // list is compared, and the test would miss it.
  h.host().bus().Drain();
  EXPECT_THAT(h.main()->Events(),
              ::testing::ElementsAre(R"({"name":"demo:ping","data":{"n":1}})", R"({"name":"demo:count","data":7})"));
}

// Calls Host::New directly because the helper expects it to succeed. Services declare their events
// in list order: test.Echo takes demo:count first, so the error names test.Other.
TEST(HostTest, RefusesTwoServicesThatDeclareOneEvent) {
  HostOptions options;
  options.services.push_back(EchoService());
  runtime::Service other;
  other.name = "test.Other";
  other.events.push_back({"demo:count", runtime::PayloadTag<std::string>(), "std::string"});
  options.services.push_back(std::move(other));
  EXPECT_THAT(Host::New(std::move(options)),
              base::testing::ErrorText("declare UI events of test.Other: webapp: event \"demo:count\" declared twice"));
}

TEST(HostTest, SetZoomAcceptsTheRangeAndRefusesTheRest) {
  HeadlessHost h(HostOptions{});
  // Both bounds are inclusive: 0.25 and 5 pass, while 0.2499 and 5.0001 fail. A success answers
  // with the level that was set. The JSON string "2" is refused although its text would be in
  // range, so strings are not converted to numbers.
  struct Case {
    std::string level;
    int status;
    std::string body;
  } cases[] = {
      {"0.25", 200, "0.25"},
      {"5", 200, "5"},
      {"1.5", 200, "1.5"},
      {"0.2499", 500, R"({"message":"zoom must be between 25% and 500%"})"},
      {"5.0001", 500, R"({"message":"zoom must be between 25% and 500%"})"},
      {"0", 500, R"({"message":"zoom must be between 25% and 500%"})"},
      {"\"2\"", 500, R"({"message":"zoom must be between 25% and 500%"})"},
  };
  for (const Case& c : cases) {
    httpmsg::Response resp = h.Call("windowhost.WindowService.SetZoom", "[" + c.level + "]");
    EXPECT_EQ(resp.status, c.status) << c.level;
    EXPECT_EQ(resp.body, c.body) << c.level;
  }
  // 1.5 was the last level accepted and four refused calls followed it, so a refusal must leave
  // the zoom as it was.
  EXPECT_EQ(h.main()->zoom(), 1.5);

  // Direct calls: NaN and infinity, and callers that are not the native window.
  auto native = runtime::WithWindow(base::Context::Background(), {h.main()->id(), "main"});
  // JSON text has no form for these values, so they are built as values and passed to the runtime
  // directly. NaN compares false with both bounds, so a check that only asks whether the level is
  // too small or too large would let it through.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    base::json::Value args = base::json::Value::EmptyArray();
    args.as_array().push_back(base::json::Value(bad));
    EXPECT_THAT(h.host().runtime().Call(native, "windowhost.WindowService.SetZoom", args).error(),
                ErrorIs(&kErrZoomRange));
  }
  // A level well inside the range, so the refusals that follow can only come from who is calling.
  base::json::Value one = base::json::Value::EmptyArray();
  one.as_array().push_back(base::json::Value(1.0));
  // The context of a call that came through the HTTP server from a browser session, not from the
  // native window.
  auto remote = callorigin::WithBrowser(http::MarkServerRequest(base::Context::Background()), "session-1");
  EXPECT_THAT(h.host().runtime().Call(remote, "windowhost.WindowService.SetZoom", one).error(),
              base::testing::ErrorText("native call required"));
  // A bare context names neither a window nor a server request. An unknown origin is refused
  // rather than taken for a native one.
  EXPECT_THAT(h.host().runtime().Call(base::Context::Background(), "windowhost.WindowService.SetZoom", one).error(),
              base::testing::ErrorText("call origin is unknown"));
  // This context does carry a window, so the origin check passes; the call fails later, when no
  // open window matches id 999.
  auto gone = runtime::WithWindow(base::Context::Background(), {999, "other"});
  EXPECT_THAT(h.host().runtime().Call(gone, "windowhost.WindowService.SetZoom", one).error(),
              ErrorIs(&kErrNoWebviewWindow));
}

// Only web and mail addresses reach the opener, and only from the native window: a reply's
// "javascript:" or "file:" link, or a remote browser, never starts a program on the desktop.
TEST(HostTest, OpenExternalHandsOnlyWebAddressesToTheBrowser) {
  // Declared before the host, so it is destroyed after the host's threads have ended; the callback
  // holds a reference to it.
  std::vector<std::string> opened;
  HostOptions options;
  options.open_external = [&](const std::string& url) {
    opened.push_back(url);
    return base::Error();
  };
  HeadlessHost h(std::move(options));
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {"https://example.org/a?b=1#c", true},
      {"HTTP://example.org", true},
      {"mailto:someone@example.org", true},
      {"https://", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"tarnwick://app/", false},
      {"/relative", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExternalAddress(c.url), c.opens) << c.url;

  httpmsg::Response ok = h.Call("windowhost.WindowService.OpenExternal", R"(["https://example.org/x"])");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The custom raw-string delimiter is needed because the script address puts a closing
  // parenthesis right before a quote, which would end a plain raw string early.
  httpmsg::Response refused = h.Call("windowhost.WindowService.OpenExternal", R"x(["javascript:alert(1)"])x");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"message":"only web and mail addresses open in the browser"})");
  base::json::Value args = base::json::Value::EmptyArray();
  // The address itself would be accepted, so the refusal below rests on the caller's origin alone.
  args.as_array().push_back(base::json::Value(std::string("https://example.org/remote")));
  auto remote = callorigin::WithBrowser(http::MarkServerRequest(base::Context::Background()), "session-1");
  EXPECT_THAT(h.host().runtime().Call(remote, "windowhost.WindowService.OpenExternal", args).error(),
              base::testing::ErrorText("native call required"));
  // The exact list also covers the helper's own about:blank call during construction: it did not
  // reach the opener either.
  EXPECT_THAT(opened, ::testing::ElementsAre("https://example.org/x"));
}

TEST(HostTest, SettingsMenuShowsTheMainWindowAndEmitsNavSettings) {
  HeadlessHost h(HostOptions{});
  // Hidden first, so that being visible afterwards proves the settings action showed the window.
  // Window methods run on the GUI thread, hence Invoke.
  ASSERT_THAT(h.host().app().Invoke([&] { h.main()->Hide(); }), IsOk());
  // Calls the menu item's action directly instead of activating the item. The event has no
  // payload, which the page receives as null data.
  ASSERT_THAT(h.host().app().Invoke([&] { h.host().FocusMainOnSettings(); }), IsOk());
  EXPECT_TRUE(h.main()->Visible());
  ASSERT_TRUE(h.main()->WaitForEvents(1, 5000));
  EXPECT_EQ(h.main()->Events()[0], R"({"name":"nav:settings","data":null})");
}

TEST(HostTest, FileDropsNeedBothNonBlankAttributesAndReachOnlyThatWindow) {
  // Filled on the GUI thread and read by the test only after the Invoke that dropped the files has
  // returned.
  std::vector<std::string> calls;
  HostOptions options;
  options.file_drop = [&](const std::string& scope, const std::string& target,
                          const std::vector<std::string>& files) -> std::optional<runtime::Event> {
    // Indexing needs at least one file; each case in the table drops exactly one.
    calls.push_back(scope + "|" + target + "|" + files[0]);
    runtime::Event e;
    e.name = "inputs:dropped";
    e.data = R"({"count":1})";
    return e;
  };
  HeadlessHost h(std::move(options));
  // Both attributes must be present and hold more than spaces. Blankness is the only thing
  // checked: " profile " counts as filled and reaches the callback with its spaces still on.
  struct Case {
    std::map<std::string, std::string> attributes;
    bool delivered;
  } cases[] = {
      {{{"data-input-source-scope", " profile "}, {"data-input-source-target", "chat"}}, true},
      {{{"data-input-source-scope", "profile"}}, false},
      {{{"data-input-source-target", "chat"}}, false},
      {{{"data-input-source-scope", "  "}, {"data-input-source-target", "chat"}}, false},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(h.host().app().Invoke([&] {
      h.main()->SetDropTargetAttributes(c.attributes);
      h.main()->DropFiles(5, 5, {"/tmp/a.txt"});
    }),
                IsOk());
  }
  ASSERT_THAT(h.host().app().Invoke([&] { h.main()->DropFiles(5, 5, {}); }), IsOk());  // no files
  EXPECT_THAT(calls, ::testing::ElementsAre(" profile |chat|/tmp/a.txt"));
  // The event the callback returns is sent on to the window, and since one case out of four was
  // delivered, there is exactly one.
  EXPECT_THAT(h.main()->Events(), ::testing::ElementsAre(R"({"name":"inputs:dropped","data":{"count":1}})"));
}

// The main window opens and serves its page while the services start; what would reach a
// service waits for them: the page's calls, the menu's update check and file drops. An event
// a hook sends reaches the window.
TEST(HostTest, TheWindowOpensWhileTheServicesStartAndWhatReachesThemWaits) {
  // Holds the start-up hook until the test lets go. The hook's ten-second limit keeps a failing
  // test from hanging.
  base::Notification release;
  // Atomic because the hook sets it on another thread than those that read it: the test, the GUI
  // thread and the runtime call.
  std::atomic<bool> started{false};
  runtime::Service late;
  late.name = "test.Late";
  late.on_startup = [&](const base::Context& ctx) {
    // Emitted while start-up is still held, so it tests that an event sent this early is kept for
    // the window.
    runtime::RunningApplication(ctx)->Bus().Emit("demo:starting");
    release.WaitFor(std::chrono::seconds(10));
    started = true;
    return base::Error();
  };
  // Reports the flag as it is when the method runs, so the answer "true" proves that the call was
  // held back and not merely answered late.
  late.methods.emplace_back("Started", [&](const base::Context&, const base::json::Value&) {
    return base::Result<base::json::Value>(base::json::Value(started.load()));
  });
  std::vector<bool> checks, drops;  // whether the services had started, per action; GUI thread
  HostOptions options;
  options.services.push_back(std::move(late));
  options.menu_update_check = [&] { checks.push_back(started); };
  options.file_drop = [&](const std::string&, const std::string&,
                          const std::vector<std::string>&) -> std::optional<runtime::Event> {
    drops.push_back(started);
    return std::nullopt;
  };
  // With the default the constructor would wait for the services itself, stall until the hook's
  // limit ran out, and leave nothing to observe before the start.
  HeadlessHost h(std::move(options), /*wait_for_start=*/false);
  ASSERT_NE(h.main(), nullptr);
  EXPECT_FALSE(started);
  httpmsg::Request page;
  page.path = "/";
  EXPECT_EQ(h.main()->Fetch(page).status, 200);

  std::atomic<bool> answered{false};
  httpmsg::Response resp;
  // The call blocks until the services have started, so it needs its own thread while the test
  // goes on. The reply is stored before the flag is set, and the test reads it only after join.
  std::thread caller([&] {
    resp = h.Call("test.Late.Started", "[]");
    answered = true;
  });
  // Both actions return at once even though their callbacks are held; if they waited here, the GUI
  // thread would be stuck until the start ended.
  ASSERT_THAT(h.host().app().Invoke([&] {
    EXPECT_TRUE(gui::ActivateMenuItem(&h.host().app(), "Check for Updates..."));
    h.main()->SetDropTargetAttributes({{"data-input-source-scope", "p"}, {"data-input-source-target", "chat"}});
    h.main()->DropFiles(5, 5, {"/tmp/a.txt"});
  }),
              IsOk());
  // Gives a call that is wrongly let through time to be answered. On a slow machine the check may
  // miss such a fault, but it cannot fail without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
  // The vectors have no lock, so they are inspected on the GUI thread, which is also the one that
  // fills them.
  ASSERT_THAT(h.host().app().Invoke([&] {
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(drops.empty());
  }),
              IsOk());

  release.Notify();
  caller.join();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "true");
  // Queued before the call was answered: they have run by the next turn of the GUI thread.
  ASSERT_THAT(h.host().app().Invoke([&] {
    // One element each, and true: the held action ran exactly once, and after the hook had
    // finished.
    EXPECT_THAT(checks, ::testing::ElementsAre(true));
    EXPECT_THAT(drops, ::testing::ElementsAre(true));
  }),
              IsOk());
  ASSERT_TRUE(h.main()->WaitForEvents(1, 5000));
  EXPECT_EQ(h.main()->Events()[0], R"({"name":"demo:starting","data":null})");
}

// The user may quit while the services still start. The shut-down waits for the start to end
// (no shut-down hook runs before its start-up hook), and a hook that then needs the GUI loop is
// refused instead of waiting for a loop that has ended.
TEST(HostTest, AQuitWhileTheServicesStartEndsOnceTheyHaveStarted) {
  // Declared outside the inner block, as are the other captured variables, because the hooks use
  // them until the host is gone.
  base::Notification release;
  base::Error destroyed;
  std::vector<std::string> hooks;  // the service start thread, then the GUI thread
  runtime::Service late;
  late.name = "test.Late";
  late.on_startup = [&](const base::Context& ctx) {
    release.WaitFor(std::chrono::seconds(10));
    // Destroy needs the GUI thread, whose loop has ended by now. It must return an error here: if
    // it waited, start-up would not finish and the shut-down would wait for it in turn.
    destroyed = runtime::RunningApplication(ctx)->Destroy();
    hooks.push_back("started");
    return base::Error();
  };
  late.on_shutdown = [&] { hooks.push_back("stopped"); };
  HostOptions options;
  options.services.push_back(std::move(late));
  {
    // The block ends the host before the checks: its destructor joins the loop thread, so both
    // hooks have finished and their results can be read without a lock.
    HeadlessHost h(std::move(options), /*wait_for_start=*/false);
    ASSERT_NE(h.main(), nullptr);
    // The start-up hook is still held at this point. The destructor calls Quit again later, so a
    // second request after the loop has ended must be accepted too.
    h.host().app().Quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop has ended meanwhile
    // Without this the destructor's join would wait until the hook's ten-second limit ran out.
    release.Notify();
  }
  EXPECT_THAT(destroyed, ErrorIs(&gui::kErrNotRunning));
  EXPECT_THAT(hooks, ::testing::ElementsAre("started", "stopped"));
}

// Quoting puts a backslash before a quote, dollar sign, backtick or backslash, and the entry's
// string rule then doubles each backslash. So one backslash becomes two and then four, and a quote
// ends up behind two backslashes. A percent sign is doubled because Exec treats it as the start of
// a field code. Line breaks and tabs need only the string rule.
TEST(DesktopEntryTest, EscapesTheExecPathTwice) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/opt/Tarnwick.AppImage", "/opt/Tarnwick.AppImage"},
      {"a\"b", "a\\\\\"b"},
      {"a$b", "a\\\\$b"},
      {"a`b", "a\\\\`b"},
      {"a%b", "a%%b"},
      {"a\\b", "a\\\\\\\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeExecPath(c.in), c.want) << c.in;
}

TEST(DesktopEntryTest, BuildsTheManagedEntryFromTheTemplate) {
  // The path is quoted, so its space does not split the command. The window class is set, and the
  // two closing keys are appended.
  EXPECT_EQ(BuildDesktopEntry(DefaultDesktopEntry(), "/apps/T w.AppImage"),
            "[Desktop Entry]\nType=Application\nName=Tarnwick\nComment=Your own AI Agents, at home on your desktop.\n"
            "Exec=\"/apps/T w.AppImage\"\nIcon=tarnwick\nCategories=Development;Utility;\nTerminal=false\n"
            "StartupWMClass=org.tarnwick.Tarnwick\nNoDisplay=true\nX-Tarnwick-Managed=true\n");
  // Only lines with a key and an equals sign are replaced: the bare "Exec" stays. An existing
  // window class is overwritten rather than added again, and the last line gets the line break it
  // lacked.
  EXPECT_EQ(BuildDesktopEntry("Exec=\nExec\nStartupWMClass=x", "/a"),
            "Exec=\"/a\"\nExec\nStartupWMClass=org.tarnwick.Tarnwick\nNoDisplay=true\nX-Tarnwick-Managed=true\n");
}

// Runs through one home directory step by step, each relying on the files the one before left
// there: no AppImage, first install, moved AppImage, foreign entry.
TEST(DesktopEntryTest, InstallsOnlyForAnAppImageAndNeverOverAForeignEntry) {
  base::testing::TempDir home;
  base::testing::ScopedEnv home_env("HOME", home.path().c_str());
  base::testing::ScopedEnv xdg("XDG_DATA_HOME", "relative/share");  // not absolute: ignored
  std::filesystem::path data = std::filesystem::path(home.path()) / ".local/share";
  std::filesystem::path desktop = data / "applications/org.tarnwick.Tarnwick.desktop";
  std::filesystem::path icon = data / "icons/tarnwick.png";
  {
    // An empty APPIMAGE counts as not running from an AppImage. That is a success with nothing
    // written, not even the data directory.
    base::testing::ScopedEnv appimage("APPIMAGE", "");
    EXPECT_THAT(InstallAppImageIcon("PNG", DefaultDesktopEntry()), IsOk());
    EXPECT_FALSE(std::filesystem::exists(data));
  }
  base::testing::ScopedEnv appimage("APPIMAGE", "/apps/Tarnwick.AppImage");
  ASSERT_THAT(InstallAppImageIcon("PNG", DefaultDesktopEntry()), IsOk());
  EXPECT_EQ(ReadAll(icon), "PNG");
  EXPECT_THAT(ReadAll(desktop), HasSubstr("Exec=\"/apps/Tarnwick.AppImage\"\n"));
  struct stat st;
  ASSERT_EQ(stat(desktop.c_str(), &st), 0);
  // The mask removes the file type, which st_mode holds next to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((data / "icons").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Ours: rewritten with the AppImage that ran last.
  base::testing::ScopedEnv moved("APPIMAGE", "/elsewhere/T.AppImage");
  // The entry from the first install carries X-Tarnwick-Managed=true; the one the test writes
  // further down does not.
  ASSERT_THAT(InstallAppImageIcon("PNG2", DefaultDesktopEntry()), IsOk());
  EXPECT_THAT(ReadAll(desktop), HasSubstr("Exec=\"/elsewhere/T.AppImage\"\n"));

  // The user's own entry stays byte for byte, and no icon is written.
  std::ofstream(desktop, std::ios::trunc) << "[Desktop Entry]\nName=Mine\n";
  // Removed so that its absence at the end proves the last call wrote none. That call still
  // reports success, since leaving a foreign entry alone is not an error.
  std::filesystem::remove(icon);
  ASSERT_THAT(InstallAppImageIcon("PNG3", DefaultDesktopEntry()), IsOk());
  EXPECT_EQ(ReadAll(desktop), "[Desktop Entry]\nName=Mine\n");
  EXPECT_FALSE(std::filesystem::exists(icon));
}

}  // namespace
}  // namespace platform::webapp::host
