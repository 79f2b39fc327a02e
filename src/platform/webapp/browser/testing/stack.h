#pragma once
// The remote-browser stack over a real loopback server, shared by the window host's tests.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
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
  // Behind the given login (the remote-access Middleware, say).
  explicit Stack(std::optional<http::Middleware> login, events::EventLimits limits = {},
                 http::ServerOptions options = RemoteServerOptions())
      : transport("0.5.1", nullptr, clock, limits) {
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
    (void)server->Serve(std::move(*l));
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
    if (r.method != "GET" && r.method != "HEAD") r.headers.Add("Origin", "http://100.64.0.1");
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
  http::Handler remote;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

}  // namespace platform::webapp::browser::testing
