#pragma once
// The remote-browser stack over a real loopback server, shared by the window host's tests.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "platform/callorigin/callorigin.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/webapp/assets/assets.h"
#include "platform/webapp/browser/browser.h"
#include "platform/webapp/runtime/runtime.h"

namespace platform::webapp::browser::testing {

// A stand-in for the remote-access login: the cookie "tarnwick_session=<id>" is a valid session.
inline http::Middleware FakeLogin() {
  return [](http::Handler next) -> http::Handler {
    return [next](http::ResponseWriter& w, http::Request& req) {
      std::string cookie = req.headers.GetOr("Cookie");
      if (cookie.rfind("tarnwick_session=", 0) == 0) {
        req.ctx = callorigin::WithBrowser(req.ctx, cookie.substr(17));
        req.vouched = true;
        next(w, req);
        return;
      }
      if ((req.method == "GET" || req.method == "HEAD") && req.path == "/appicon.png") {
        next(w, req);
        return;
      }
      http::WriteText(w, 401, "authentication required");
    };
  };
}

struct Stack {
  explicit Stack(bool with_login = true, events::EventLimits limits = {},
                 http::ServerOptions options = RemoteServerOptions())
      : Stack(with_login ? std::optional<http::Middleware>(FakeLogin()) : std::nullopt, limits, options) {}
  // Behind the given login (the remote-access Middleware, say); over TLS with `tls`, whose
  // certificate names the node's IPv4 address (the Host the pages send).
  explicit Stack(std::optional<http::Middleware> login, events::EventLimits limits = {},
                 http::ServerOptions options = RemoteServerOptions(), std::optional<http::TLSConfig> tls = std::nullopt)
      : transport("0.5.1", nullptr, clock, limits), scheme(tls ? "https" : "http") {
    runtime::Service who;
    who.name = "Who";
    who.methods.push_back(
        {"Am", [this](const base::Context& ctx, const base::json::Value&) -> base::Result<base::json::Value> {
           who_calls.fetch_add(1);
           auto id = callorigin::CallerID(ctx);
           if (!id.ok()) return id.error();
           return base::json::Value(*id);
         }});
    who.methods.push_back(
        {"Len", [](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> {
           return base::json::Value(static_cast<int64_t>(args.as_array().at(0).as_string().size()));
         }});
    // A call that takes a while, as one that writes files does.
    who.methods.push_back(
        {"Nap", [](const base::Context&, const base::json::Value& args) -> base::Result<base::json::Value> {
           std::this_thread::sleep_for(std::chrono::milliseconds(args.as_array().at(0).as_int().value_or(0)));
           return base::json::Value("rested");
         }});
    runtime.Register(std::move(who));
    (void)transport.Start(base::Context::Background(), runtime);
    auto tree = std::make_shared<assets::MemoryTree>(
        std::map<std::string, std::string>{{"index.html", "<!doctype html><title>t</title>"}, {"appicon.png", "PNG"}});
    // An application route that shows which headers reached the asset handler.
    http::Middleware echo = [](http::Handler next) -> http::Handler {
      return [next](http::ResponseWriter& w, http::Request& req) {
        if (req.path == "/echo-headers") {
          std::string seen;
          for (const auto& [n, v] : req.headers.fields()) seen += n + "\n";
          http::WriteText(w, 200, seen);
          return;
        }
        next(w, req);
      };
    };
    http::Handler assets = assets::NewAssetHandler(tree, echo);
    transport.ServeAssets(transport.Middleware()(assets));
    remote = RemoteHandler(std::move(login), transport.token(), transport.BrowserHandler());
    BoundaryInputs in;
    in.primary_url = "http://node.tn.ts.net";
    in.fallback_url = "http://100.64.0.1";
    server = std::make_unique<http::Server>(BrowserRequestBoundary(remote, in), options);
    auto l = http::ListenTCP("127.0.0.1:0");
    port = l->port();
    (void)server->Serve(std::move(*l), std::move(tls));
  }
  ~Stack() {
    server->Close();
    (void)transport.Stop();
  }

  // A request as a signed-in remote page at the node's IPv4 address sends it.
  httpmsg::Request Page(std::string method, std::string path, std::string session = "s1") const {
    httpmsg::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = "100.64.0.1";
    if (!session.empty()) r.headers.Add("Cookie", "tarnwick_session=" + session);
    if (r.method != "GET" && r.method != "HEAD") r.headers.Add("Origin", scheme + "://100.64.0.1");
    return r;
  }
  httpmsg::Request Call(std::string body, std::string session = "s1") const {
    httpmsg::Request r = Page("POST", std::string(runtime::kRuntimeCallPath), std::move(session));
    r.headers.Add(std::string(kCompatibilityHeader), transport.token());
    r.body = std::move(body);
    return r;
  }

  base::FakeClock clock;
  std::atomic<int> who_calls{0};  // calls of Who.Am that ran
  runtime::Runtime runtime;
  BrowserTransport transport;
  std::string scheme;  // "https" over TLS
  http::Handler remote;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

}  // namespace platform::webapp::browser::testing
