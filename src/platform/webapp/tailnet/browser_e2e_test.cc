// A real browser against the remote path: tailnet stand-in, boundary, login, bootstrap script,
// runtime calls and the event socket.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/webapp/browser/testing/stack.h"
#include "platform/webapp/tailnet/tailnet.h"
#include "platform/webapp/testing/page_harness.h"

namespace platform::webapp::tailnet {
namespace {

namespace pages = platform::webapp::testing;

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
         transport.events().Disconnect();
         return base::json::Value();
       }});
  runtime.Register(std::move(test));
  ASSERT_FALSE(transport.Start(base::Context::Background(), runtime));
  auto tree = std::make_shared<assets::MemoryTree>(std::map<std::string, std::string>{{"index.html", kPage}});
  transport.ServeAssets(transport.Middleware()(assets::NewAssetHandler(tree, std::nullopt)));
  http::Handler remote =
      browser::RemoteHandler(browser::testing::FakeLogin(), transport.token(), transport.BrowserHandler());
  http::Handler switched = [&](http::ResponseWriter& w, http::Request& r) {
    if (updated && r.path == browser::kBrowserEventsPath) return browser::CloseIncompatibleBrowser(w, r);
    remote(w, r);
  };
  pages::TailnetStandIn node;
  transport.SetTailnet(TailnetServer::Start(
      &node.node(), switched, [&] { transport.events().Disconnect(); }, nullptr));
  ASSERT_NE(node.WaitForPort(), 0);

  pages::ScriptRun run =
      node.RunScript("src/platform/webapp/tailnet/testdata/browser_e2e.js", {}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  (void)transport.Stop();
}

}  // namespace
}  // namespace platform::webapp::tailnet
