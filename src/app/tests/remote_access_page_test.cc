// Remote access as users meet it: the Tailscale and Password cards of Settings in the real window
// (on a private Xvfb when no display is set) and, at the same time, Debian's chromium as a remote
// browser through the tailnet stand-in behind the real login, with a tailnet Service beside the
// main UI (its login, a hostile page of it, a websocket through the Service proxy). "Sign out all
// browsers" in the window ends the browser's event socket and Service websocket at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "domain/remoteaccess/ui/binding.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/settings/ui/service.h"
#include "domain/tailscale/owner.h"
#include "domain/tailscale/ui/binding.h"
#include "platform/http/server.h"
#include "platform/imageasset/uploads.h"
#include "platform/serviceproxy/serviceproxy.h"
#include "platform/tailnetendpoint/tailnetendpoint.h"
#include "platform/tailscale/testing/fake_node.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace http = platform::http;
namespace pages = platform::webapp::testing;
namespace ts = platform::tailscale;
using base::testing::IsOk;

constexpr std::string_view kPassword = "correct horse battery staple";

std::string Includes(const std::string& selector, const std::string& text) {
  return "(document.querySelector('" + selector + "')?.textContent ?? '').includes(" +
         base::json::Marshal(text).value_or("''") + ")";
}

struct RemoteAccessWorld {
  base::testing::TempDir dir;
  base::testing::ScopedEnv home_env{"TARNWICK_HOME", dir.Join("home").c_str()};
  pages::PageEnvironment env{dir.Join("xdg")};
  platform::webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<domain::remoteaccess::Manager> manager =
      domain::remoteaccess::Manager::Open(dir.Join("home/state")).value;
  domain::remoteaccess::ui::RemoteAccessService remote_access{manager.get(), dispatcher.Emitter()};
  ts::testing::FakeNodes nodes;
  std::unique_ptr<domain::tailscale::Owner> tailnet = [this] {
    nodes.Prepare([](ts::testing::FakeNode& n) { n.SetStatus(ts::testing::Running(n.hostname())); });
    return domain::tailscale::Owner::Open(dir.Join("home/state"), nodes.Factory()).value;
  }();
  domain::tailscale::ui::TailscaleService tailscale{tailnet.get(), dispatcher.Emitter()};
  domain::settings::Owner settings;
  platform::imageasset::UploadManager uploads;
  domain::settings::ui::SettingsService settings_service{settings, uploads, dispatcher.Emitter()};

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(domain::remoteaccess::ui::RemoteAccessBinding().For(remote_access));
    options.services.push_back(domain::tailscale::ui::TailscaleBinding().For(tailscale));
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::settings::ui::SettingsBinding().For(settings_service));
    options.dispatcher = &dispatcher;
    options.login_middleware = [m = manager.get()](http::Handler next) { return m->Middleware(std::move(next)); };
    options.report_endpoint = [t = tailnet.get()](const std::string& p, const std::string& f, const std::string& e) {
      t->SetEndpointStatus(p, f, e);
    };
    return options;
  }
};

// A web Service on the tailnet, as the gateway serves one: its own pages and, through the
// Service proxy, a websocket echo backend, behind the Service login on a node port of the
// stand-in (which lies on 127.0.0.2).
class TailnetService {
 public:
  TailnetService(domain::remoteaccess::Manager& manager, ts::Connection* node, const std::string& name) {
    backend_ = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request& req) {
      auto ws = w.AcceptWebSocket(req);
      if (!ws.ok()) return;
      for (;;) {
        auto m = (*ws)->Read();
        if (!m.ok() || (*ws)->WriteText(*m, std::chrono::seconds(5))) return;
      }
    });
    auto bl = http::ListenTCP("127.0.0.1:0");
    EXPECT_THAT(bl, IsOk());
    int backend_port = bl->port();
    EXPECT_THAT(backend_->Serve(std::move(*bl)), IsOk());
    // A node port free on 127.0.0.2 now.
    auto probe = http::ListenTCP("127.0.0.2:0");
    EXPECT_THAT(probe, IsOk());
    port_ = probe->port();
    probe->Close();
    std::string main = "http://" + name;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    platform::tailnetendpoint::HandlerFactory factory = [&manager, backend_port, main] {
      auto proxy = std::make_shared<platform::serviceproxy::Proxy>(backend_port, [] { return base::Error(); });
      http::Handler pages = [proxy, main](http::ResponseWriter& w, http::Request& req) {
        if (req.path == "/shop/cart") return http::WriteText(w, 200, "cart id=" + req.QueryValue("id").value_or(""));
        if (req.path == "/evil") {
          w.headers().Set("Content-Type", "text/html; charset=utf-8");
          (void)w.Write(EvilPage(main));
          return;
        }
        proxy->ServeHTTP(w, req);
      };
      return std::pair<http::Handler, std::function<void()>>(manager.ServiceMiddleware(http::Blocking(pages)),
                                                             [proxy] { proxy->Close(); });
    };
    serving_ = base::Thread("tailnet service", [ctx = ctx, node, port = port_, factory, this] {
      platform::tailnetendpoint::Serve(ctx, node, port, "http", factory,
                                       [this](const std::string& url, const std::string&) {
                                         if (!url.empty()) ready_.Notify();
                                       });
    });
  }
  ~TailnetService() {
    cancel_();
    serving_.Join();
    backend_->Close();
  }
  int port() const { return port_; }
  bool WaitReady() { return ready_.WaitFor(std::chrono::seconds(20)); }

 private:
  // Plants a session cookie for the main UI's paths (the host is shared), frames the main UI and
  // posts to it: a runtime call that would sign every browser out, and a logout.
  static std::string EvilPage(const std::string& main) {
    return R"html(<!doctype html><title>shop</title>
<script>
document.cookie = "tarnwick_session=planted-by-service; path=/tarnwick";
document.cookie = "tarnwick_session=planted-root; path=/";
const parts = {frame: false, post: false, logout: false};
const mark = (part) => { parts[part] = true; window.__done = Object.values(parts).every(Boolean); };
// A refused frame need not fire its load event.
setTimeout(() => mark("frame"), 5000);
</script>
<iframe id="ui" src=")html" +
           main + R"html(/" onload="mark('frame')"></iframe>
<iframe name="sink" id="sink"></iframe>
<form id="logout" method="post" action=")html" +
           main + R"html(/logout" target="sink"><input name="x" value="1"></form>
<script>
fetch(")html" +
           main + R"html(/tarnwick/runtime", {method: "POST", credentials: "include", mode: "no-cors",
  headers: {"Content-Type": "text/plain"},
  body: '{"object":0,"method":0,"args":{"name":"remoteaccess.RemoteAccessService.SignOutAllBrowserSessions"}}'})
  .catch(() => {}).finally(() => {
    mark("post");
    document.getElementById("sink").onload = () => mark("logout");
    document.getElementById("logout").submit();
  });
</script>)html";
  }

  std::unique_ptr<http::Server> backend_;
  int port_ = 0;
  base::CancelFunc cancel_;
  base::Notification ready_;
  base::Thread serving_;
};

// The window administers, the browser only reads; a hostile Service page changes nothing; the
// window's "Sign out all browsers" closes the browser's sockets as it signs them out.
TEST(RemoteAccessPageTest, WindowAdministersBrowserSignsInAndIsSignedOutEverywhere) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  RemoteAccessWorld world;
  ASSERT_FALSE(world.manager->SetPassword(kPassword));
  pages::TailnetStandIn node;
  host::HostOptions options = world.Options();
  node.Serve(options);
  TailnetService service(*world.manager, &node.node(), node.name());
  const std::string ready = world.dir.Join("ready");
  pages::ScriptRun run;
  int64_t clicked_ms = 0;
  int64_t signed_out_ms = 0;

  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            page.Open("settings", "#tailscale-connect");
            page.Wait("document.querySelector('#tailscale-state')?.textContent", "\"Disconnected\"");
            page.Click("#tailscale-connect");
            page.Wait("document.querySelector('#tailscale-state')?.textContent", "\"Connected\"");
            page.Wait(Includes("#tailscale-meaning", "On your tailnet as tarnwick.tailnet.test (100.64.0.7)."), "true");
            // The tailnet UI server's address, as it reports it.
            page.Wait("document.querySelector('#tailscale-primary-url')?.textContent",
                      "\"http://tarnwick.tailnet.test\"");
            // The connection shows before the Connect call has returned; the card takes the
            // next action once its buttons are enabled again, as the user sees them.
            page.Wait(
                "document.querySelector('#tailscale-save-name')?.disabled === false && "
                "document.querySelector('#tailscale-disconnect')?.disabled === false",
                "true");
            // The value and its input event in one script, as a keystroke gives them: a status
            // refresh landing between the two would put the saved name back into the field
            // before the page knows the user edits it.
            auto type = [&](const std::string& text) {
              page.Run("{const el = document.querySelector('#tailscale-name'); el.value = " +
                       base::json::Marshal(text).value_or("''") +
                       "; el.dispatchEvent(new Event('input', {bubbles: true}));}");
            };
            type("-bad");
            page.Click("#tailscale-save-name");
            page.Wait("document.querySelector('#tailscale-name-error')?.textContent",
                      "\"Use 1–63 letters, numbers, or hyphens. Start and end with a letter or number.\"");
            // The refused name stays for the user to mend.
            page.Wait("document.querySelector('#tailscale-name')?.value", "\"-bad\"");
            type("Desk");
            page.Click("#tailscale-save-name");
            page.Wait("document.querySelector('#tailscale-name-error')?.textContent", "\"\"");
            page.Wait("document.querySelector('#tailscale-name')?.value", "\"desk\"");
            page.Wait("document.querySelector('#password-set')?.textContent", "\"Password is set\"");
            page.Run("document.querySelector('#tailscale-section').scrollIntoView()");
            page.Screenshot("settings-tailscale-window");
            EXPECT_EQ(world.tailnet->Status().hostname, "desk");

            ASSERT_TRUE(service.WaitReady());
            std::atomic<bool> browser_ended = false;
            base::Thread browser("chromium", [&] {
              run = node.RunScript("src/app/tests/testdata/remote_access_page.js",
                                   {std::to_string(service.port()), std::string(kPassword), ready,
                                    pages::OutputPath("settings-remote-chromium.png")},
                                   std::chrono::seconds(240));
              browser_ended = true;
            });
            // A browser that failed before it was ready has said why: no use waiting on.
            base::testing::Eventually([&] { return browser_ended || std::filesystem::exists(ready); },
                                      std::chrono::seconds(200));
            bool got_ready = std::filesystem::exists(ready);
            if (got_ready) {
              // Both of the browser's sessions are stored: the main UI's and the Service's.
              EXPECT_EQ(world.manager->State().browser_sessions.size(), 2u);
              // The click and the moment the page shows the sign-out done are stamped in the page
              // itself. The sockets must close because of the sign-out, not at some later timeout:
              // the second is counted from the page's answer, since on a busy machine the sign-out
              // call alone (its state file written and synced) can take longer than that.
              base::Result<std::string> clicked =
                  gui::testing::Eval(page.app(), window,
                                     "(() => { const done = 'All remote browsers have been signed out.';"
                                     " const seen = () => { if (!window.__signedOutAt &&"
                                     " document.querySelector('#password-status')?.textContent === done)"
                                     " window.__signedOutAt = Date.now(); };"
                                     " new MutationObserver(seen).observe(document.body,"
                                     " {subtree: true, childList: true, characterData: true});"
                                     " const at = Date.now(); document.querySelector('#password-sign-out-all').click();"
                                     " seen(); return at; })()");
              EXPECT_THAT(clicked, IsOk());
              if (clicked.ok()) clicked_ms = std::stoll(*clicked);
              page.Wait("document.querySelector('#password-status')?.textContent",
                        "\"All remote browsers have been signed out.\"");
              base::Result<std::string> answered = gui::testing::Eval(page.app(), window, "window.__signedOutAt || 0");
              EXPECT_THAT(answered, IsOk());
              if (answered.ok()) signed_out_ms = std::stoll(*answered);
            }
            browser.Join();
            EXPECT_TRUE(got_ready) << run.log;
          }),
      IsOk());
  ASSERT_TRUE(run.passed()) << run.log;
  EXPECT_TRUE(world.manager->State().browser_sessions.empty());
  // "closed <events ms> <service ms>"
  size_t at = run.out.find("closed ");
  ASSERT_NE(at, std::string::npos) << run.out;
  std::istringstream closes(run.out.substr(at + 7));
  int64_t events_ms = 0, service_ms = 0;
  closes >> events_ms >> service_ms;
  ASSERT_GT(signed_out_ms, 0) << "the page never showed the sign-out done";
  EXPECT_GE(events_ms, clicked_ms);
  EXPECT_LT(events_ms - signed_out_ms, 1000) << "the event socket closed late";
  EXPECT_GE(service_ms, clicked_ms);
  EXPECT_LT(service_ms - signed_out_ms, 1000) << "the Service websocket closed late";
}

}  // namespace
}  // namespace app
