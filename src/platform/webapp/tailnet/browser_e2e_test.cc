// A real browser against the remote path: tailnet stand-in, boundary, login, bootstrap script,
// runtime calls and the event socket.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/sync.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/browser/testing/stack.h"
#include "platform/webapp/tailnet/tailnet.h"
#include "platform/webapp/testing/page_harness.h"

namespace platform::webapp::tailnet {
namespace {

namespace pages = platform::webapp::testing;

// The script order matters. The inline script uses window._tarnwick, so runtime.js comes first,
// and its listeners are in place before custom.js runs, so an event or mismatch raised from then
// on is recorded on window.
constexpr char kPage[] = R"(<!doctype html><html><head>
<script src="/tarnwick/runtime.js"></script>
<script>
window.__events = []; window.__mismatch = false;
window._tarnwick.on("*", function (e) { window.__events.push(e); });
window.addEventListener("tarnwick:compatibility-mismatch", function () { window.__mismatch = true; });
</script>
<script src="/tarnwick/custom.js?bootstrap=1"></script>
</head><body>e2e</body></html>)";

TEST(BrowserEndToEnd, BootstrapEventsAndReloadInChromium) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  runtime::Runtime runtime;
  browser::BrowserTransport transport("0.5.1", nullptr);
  // Set by the Update method and read by the request handler further down, which may run on
  // different threads.
  std::atomic<bool> updated{false};
  runtime::Service test;
  test.name = "Test";
  test.methods.push_back(
      {"Emit", [&](const base::Context&, const base::json::Value&) -> base::Result<base::json::Value> {
         runtime::Event e;
         e.name = "e2e:ping";
         e.data = R"({"n":1})";
         transport.DispatchFrontendEvent(e);
         return base::json::Value();
       }});
  test.methods.push_back(
      {"Update", [&](const base::Context&, const base::json::Value&) -> base::Result<base::json::Value> {
         // As after an update: the running build no longer accepts the page's token.
         updated = true;
         // Comes after the flag is set, so a page that reconnects at once already meets the
         // incompatible answer instead of being accepted again.
         transport.events().Disconnect();
         return base::json::Value();
       }});
  runtime.Register(std::move(test));
  // Start returns an error that converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(transport.Start(base::Context::Background(), runtime));
  auto tree = std::make_shared<assets::MemoryTree>(std::map<std::string, std::string>{{"index.html", kPage}});
  transport.ServeAssets(transport.Middleware()(assets::NewAssetHandler(tree, std::nullopt)));
  http::Handler remote =
      browser::RemoteHandler(browser::testing::FakeLogin(), transport.token(), transport.BrowserHandler());
  http::Handler switched = [&](http::ResponseWriter& w, http::Request& r) {
    // After Update only the event path changes its answer; other requests still go through the
    // login and token handling of remote.
    if (updated && r.path == browser::kBrowserEventsPath) return browser::CloseIncompatibleBrowser(w, r);
    remote(w, r);
  };
  pages::TailnetStandIn node;
  transport.SetTailnet(TailnetServer::Start(
      &node.node(), switched, [&] { transport.events().Disconnect(); }, nullptr));
  // Port 0 means the node never began listening, so the test ends before launching a browser.
  ASSERT_NE(node.WaitForPort(), 0);

  pages::ScriptRun run =
      node.RunScript("src/platform/webapp/tailnet/testdata/browser_e2e.js", {}, std::chrono::seconds(90));
  // EXPECT rather than ASSERT, so a failed script still reaches Stop.
  EXPECT_TRUE(run.passed()) << run.log;
  (void)transport.Stop();
}

// The program's stand-in shows the addresses a browser on this machine opens: Chromium, given
// them as they are (no resolver rules), reaches the app at each.
TEST(BrowserEndToEnd, TheStandInsShownAddressesOpenInChromiumAsTheyAre) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  // Binding port 0 lets the system pick a free port; the result is 0 if listening fails.
  auto free_port = [] {
    auto l = http::ListenTCP("127.0.0.1:0");
    return l.ok() ? l->port() : 0;
  };
  tailscale::StandInOptions o;
  o.local_addresses = true;
  // Pairs the usual web ports with picked ones, so the shown addresses carry an explicit port, as
  // the checks below expect.
  o.ports = {{80, free_port()}, {443, free_port()}};
  tailscale::LoopbackStandIn node(o);
  // Guards primary and fallback, which the address callback writes. All of these are declared
  // before server, so they outlive it.
  base::Mutex mu;
  base::CondVar changed;
  std::string primary, fallback;
  auto server = TailnetServer::Start(
      &node,
      [](http::ResponseWriter& w, http::Request&) {
        w.headers().Set("Content-Type", "text/html; charset=utf-8");
        (void)w.Write("<!doctype html><title>Tarnwick</title><body>served here</body>");
      },
      [] {},
      [&](const std::string& a, const std::string& b, const std::string&) {
        // Both addresses change under one lock, so the waiting test sees a pair from the same
        // call.
        base::MutexLock lk(mu);
        primary = a;
        fallback = b;
        changed.SignalAll();
      });
  {
    base::MutexLock lk(mu);
    // Computed once, so repeated wake-ups cannot stretch the wait beyond 20 seconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An earlier report may not carry an https address yet, so the loop keeps waiting through it.
    // On a timeout it falls through, and the assertion below prints the last address seen.
    while (!primary.starts_with("https://") && changed.WaitUntil(mu, until)) {
    }
    ASSERT_TRUE(primary.starts_with("https://127.0.0.1:")) << primary;
    ASSERT_TRUE(fallback.starts_with("http://127.0.0.1:")) << fallback;
  }
  pages::ScriptRun run = pages::RunPlaywright("src/platform/webapp/tailnet/testdata/stand_in_addresses.js",
                                              {primary + "/", fallback + "/"}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  // Closed explicitly once the browser is done, while node and the callback's variables still
  // exist.
  server->Close();
}

}  // namespace
}  // namespace platform::webapp::tailnet
