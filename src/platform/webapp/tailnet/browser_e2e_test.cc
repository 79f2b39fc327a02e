// A real browser against the remote path: tailnet stand-in, boundary, login, bootstrap script,
// runtime calls and the event socket.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "platform/tailscale/connection.h"
#include "platform/webapp/browser/testing/stack.h"
#include "platform/webapp/tailnet/tailnet.h"

namespace platform::webapp::tailnet {
namespace {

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
  const char* env = std::getenv("TW_TEST_SOURCE_DIR");
  std::filesystem::path src = std::filesystem::absolute(env ? env : ".");
  std::filesystem::path pw = src / "tools/npm/node_modules/playwright-core";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists(pw)) {
    GTEST_SKIP() << "chromium or playwright-core is not installed";
  }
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
  tailscale::StandInOptions o;
  o.https = false;
  tailscale::LoopbackStandIn node(o);
  transport.SetTailnet(TailnetServer::Start(
      &node, switched, [&] { transport.events().Disconnect(); }, nullptr));
  for (int i = 0; i < 2500 && node.BoundPort(80) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(node.BoundPort(80), 0);

  std::string script = (src / "src/platform/webapp/tailnet/testdata/browser_e2e.js").string();
  std::string cmd = "PLAYWRIGHT_CORE='" + pw.string() + "' timeout 90 node '" + script + "' " +
                    std::to_string(node.BoundPort(80)) + " " + o.fqdn + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  (void)transport.Stop();
}

}  // namespace
}  // namespace platform::webapp::tailnet
