#include "platform/webapp/browser/browser.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/callorigin/callorigin.h"

namespace platform::webapp::browser {

extern const std::string_view kBootstrapScriptTemplate;

std::string BrowserCompatibility(std::string_view version) { return "2:" + std::string(version); }

namespace {

void AnswerReload(http::ResponseWriter& w, int status) {
  w.headers().Set(std::string(kReloadRequiredHeader), "true");
  http::WriteText(w, status, kReloadRequiredText);
}

bool IsPageRequest(const http::Request& req) {
  return (req.method == "GET" || req.method == "HEAD") && !req.headers.Has("Upgrade");
}

}  // namespace

bool RequireBrowserCompatibility(http::ResponseWriter& w, http::Request& req, std::string_view token) {
  auto got = req.headers.Get(kCompatibilityHeader);
  if (got && *got == token) return true;
  AnswerReload(w, 409);
  return false;
}

void CloseIncompatibleBrowser(http::ResponseWriter& w, http::Request& req) {
  // The handshake and the close wait for the connection: not on an I/O thread.
  w.Offload([&w, &req] {
    w.headers().Set("Content-Type", "application/octet-stream");
    auto ws = w.AcceptWebSocket(req);
    if (!ws.ok()) return;
    (void)(*ws)->Close(4001, kReloadRequiredText);
  });
}

http::ServerOptions RemoteServerOptions() {
  http::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(120);
  o.dispatch = http::Dispatch::kInline;
  // Each remote server takes its own share of the descriptors, and one peer only a part of it,
  // so a flood from one device neither fills the server nor starves the loopback tool host.
  o.max_connections = http::ConnectionsWithinDescriptorLimit(http::kDefaultConnectionShare);
  o.max_connections_per_address = kRemoteConnectionsPerAddress;
  o.unvouched_connections_per_address = kRemoteUnsignedConnectionsPerAddress;
  o.reserved_for_vouched = o.max_connections / 4;
  o.descriptor_cost = 1;
  return o;
}

std::string BootstrapScript(std::string_view token) {
  std::string out(kBootstrapScriptTemplate);
  const std::string_view placeholder = "__TARNWICK_BROWSER_COMPATIBILITY__";
  std::string literal = base::Quote(token);
  for (size_t pos = out.find(placeholder); pos != std::string::npos;
       pos = out.find(placeholder, pos + literal.size())) {
    out.replace(pos, placeholder.size(), literal);
  }
  return out;
}

void ServeBrowserEventBootstrap(http::ResponseWriter& w, http::Request& req, std::string_view token) {
  w.headers().Set("Cache-Control", "no-store");
  // HEAD is answered as GET would be (the server leaves out the body), so a check never learns
  // something a GET would not have told it.
  bool has_header = req.headers.Has(kCompatibilityHeader);
  if (req.QueryValue("bootstrap").value_or("") != "1" && !has_header) {
    AnswerReload(w, 401);
    return;
  }
  if (has_header && !RequireBrowserCompatibility(w, req, token)) return;
  std::string js = BootstrapScript(token);
  w.headers().Set("Content-Type", "application/javascript");
  w.headers().Set("Content-Length", std::to_string(js.size()));
  w.WriteHeader(200);
  (void)w.Write(js);
}

http::Handler BrowserRequestBoundary(http::Handler next, BoundaryInputs in, std::string token) {
  std::vector<std::string> hosts;
  std::vector<std::string> urls = {in.primary_url, in.fallback_url};
  urls.insert(urls.end(), in.local_urls.begin(), in.local_urls.end());
  for (const auto& url : urls) {
    if (auto o = browserhttp::ParseURLOrigin(url)) hosts.push_back(o->host);
  }
  std::string dev_scheme;
  if (auto o = browserhttp::ParseURLOrigin(in.development_origin)) dev_scheme = o->scheme;
  auto common = [next, dev_scheme, in, token](http::ResponseWriter& w, http::Request& req) {
    browserhttp::StripForwardingHeaders(req);
    std::string scheme = !in.development_origin.empty() ? dev_scheme : browserhttp::RequestScheme(req);
    bool ok = IsPageRequest(req) ? browserhttp::AllowsPageOriginForScheme(req, scheme)
                                 : browserhttp::HasExactOriginForScheme(req, scheme);
    if (!ok) {
      http::WriteText(w, 403, "request origin does not match host");
      return;
    }
    if ((!in.development_origin.empty() || in.loopback) && IsPageRequest(req) &&
        req.path == runtime::kCustomScriptPath) {
      ServeBrowserEventBootstrap(w, req, token);
      return;
    }
    next(w, req);
  };
  if (!in.development_origin.empty()) return browserhttp::RequirePublicOrigin(in.development_origin, common);
  if (in.loopback) return browserhttp::LoopbackHost(common);
  return [hosts, common](http::ResponseWriter& w, http::Request& req) {
    bool known = false;
    for (const auto& h : hosts) known = known || h == req.host;
    if (!known) {
      http::WriteText(w, 403, "request host does not match the Tarnwick endpoint");
      return;
    }
    common(w, req);
  };
}

http::Handler RemoteHandler(std::optional<http::Middleware> login, std::string token, http::Handler browser) {
  if (!login || !*login) {
    return [](http::ResponseWriter& w, http::Request&) {
      http::WriteText(w, 503, "Remote access authentication is unavailable");
    };
  }
  http::Handler bootstrap = [token, browser](http::ResponseWriter& w, http::Request& req) {
    if (req.path == runtime::kCustomScriptPath) {
      ServeBrowserEventBootstrap(w, req, token);
      return;
    }
    browser(w, req);
  };
  return (*login)(bootstrap);
}

BrowserRuntimeBoundary::BrowserRuntimeBoundary(std::string token, base::Clock& clock, runtime::ChunkLimits limits)
    : token_(std::move(token)), chunks_(limits, clock) {}

void BrowserRuntimeBoundary::Serve(http::ResponseWriter& w, http::Request& req, const http::Handler& runtime) {
  if (req.method != "POST") {
    w.headers().Set("Allow", "POST");
    http::WriteText(w, 405, "method not allowed");
    return;
  }
  if (!RequireBrowserCompatibility(w, req, token_)) return;
  // The checks above cost no body; reading it and the call itself may block, but a UI call
  // mostly returns at once.
  w.Offload([this, &w, &req, &runtime] { Call(w, req, runtime); }, http::Expect::kBrief);
}

void BrowserRuntimeBoundary::Call(http::ResponseWriter& w, http::Request& req, const http::Handler& runtime) {
  std::string caller = callorigin::CallerID(req.ctx).value_or("");
  auto body = chunks_.ReadBody(w, req, caller);
  if (!body) return;
  // A page's service call, as the page writes it, is told by the runtime's own quick reader,
  // which the runtime then answers by; every other envelope is parsed whole, as the runtime
  // will parse it.
  if (!runtime::IsPlainServiceCall(*body)) {
    auto env = base::json::Parse(*body);
    const base::json::Value* object = env.ok() ? env->Find("object") : nullptr;
    const base::json::Value* method = env.ok() ? env->Find("method") : nullptr;
    if (!object || !method || !object->as_int() || !method->as_int()) {
      http::WriteText(w, 400, "invalid runtime request");
      return;
    }
    int64_t o = *object->as_int(), m = *method->as_int();
    if (!((o == runtime::kObjectCall && m == 0) || (o == runtime::kObjectCancelCall && m == 0))) {
      http::WriteText(w, 403, "Tarnwick window runtime object is unavailable in a Browser session");
      return;
    }
  }
  req.headers.Del(runtime::kWindowIDHeader);
  req.headers.Del(runtime::kWindowNameHeader);
  req.headers.Del(runtime::kClientIDHeader);
  req.body = std::move(*body);
  req.headers.Set("Content-Length", std::to_string(req.body.size()));
  runtime(w, req);
}

BrowserTransport::BrowserTransport(std::string version, std::function<void(runtime::Event&)> native, base::Clock& clock,
                                   events::EventLimits limits)
    : token_(BrowserCompatibility(version)), events_(std::move(native), limits, clock), boundary_(token_, clock) {}

BrowserTransport::~BrowserTransport() {
  if (base::Error err = Stop()) base::log::Printf("windowhost: stop browser transport: {}", err);
}

base::Error BrowserTransport::Start(const base::Context& ctx, runtime::Runtime& runtime) {
  // Cancels are keyed by caller identity as well, so one page cannot cancel another's calls.
  runtime.SetCallerKey([](const http::Request& r) {
    return callorigin::CallerID(r.ctx).value_or("") + "\n" + r.headers.GetOr(runtime::kClientIDHeader);
  });
  return runtime_.Start(ctx, runtime);
}

base::Error BrowserTransport::Stop() {
  std::unique_ptr<Closable> tailnet;
  {
    base::MutexLock lk(mu_);
    tailnet = std::move(tailnet_);
  }
  if (tailnet) tailnet->Close();
  events_.Close();
  return runtime_.Stop();
}

void BrowserTransport::SetTailnet(std::unique_ptr<Closable> server) {
  std::unique_ptr<Closable> old;
  {
    base::MutexLock lk(mu_);
    old = std::move(tailnet_);
    tailnet_ = std::move(server);
  }
  if (old) old->Close();
}

void BrowserTransport::ServeAssets(http::Handler assets) {
  auto handler = std::make_unique<const http::Handler>(std::move(assets));
  base::MutexLock lk(mu_);
  served_.push_back(std::move(handler));
  assets_.store(served_.back().get(), std::memory_order_release);
}

void BrowserTransport::DispatchFrontendEvent(runtime::Event& event) { events_.Dispatch(event); }

http::Middleware BrowserTransport::Middleware() {
  return [this](http::Handler next) -> http::Handler {
    return [this, next](http::ResponseWriter& w, http::Request& req) {
      if (req.path == runtime::kCustomScriptPath) {
        ServeBrowserEventBootstrap(w, req, token_);
        return;
      }
      if (req.path == kBrowserEventsPath) {
        if (req.QueryValue("compatibility").value_or("") == token_) {
          w.Offload([this, &w, &req] { events_.Serve(w, req); });
        } else {
          CloseIncompatibleBrowser(w, req);
        }
        return;
      }
      if (req.path == runtime::kEventSocketPath) {
        CloseIncompatibleBrowser(w, req);
        return;
      }
      if (req.path == runtime::kRuntimeCallPath) {
        const http::Handler* runtime = runtime_.RuntimeHandler();
        if (!runtime) {
          http::WriteText(w, 503, "runtime is not started");
          return;
        }
        auto kind = callorigin::Resolve(req.ctx);
        if (kind.ok() && *kind == callorigin::CallerKind::kNative) {
          w.Offload([&w, &req, runtime] { (*runtime)(w, req); }, http::Expect::kBrief);
        } else {
          // A call whose origin cannot be told gets the remote checks too: fail closed.
          boundary_.Serve(w, req, *runtime);
        }
        return;
      }
      if (req.path == runtime::kRuntimeScriptPath) {
        runtime::ServePageRuntimeScript(w, req);
        return;
      }
      next(w, req);
    };
  };
}

http::Handler BrowserTransport::BrowserHandler() {
  return [this](http::ResponseWriter& w, http::Request& req) {
    bool icon = (req.method == "GET" || req.method == "HEAD") && req.path == "/appicon.png";
    if (!callorigin::BrowserClientID(req.ctx) && !icon) {
      http::WriteText(w, 401, "authentication required");
      return;
    }
    req.headers.Del("X-Tarnwick-Local-Entry");
    req.headers.Del("X-Tarnwick-Remote-Entry");
    req.headers.Del("X-Tarnwick-Browser-Session");
    if (req.path == runtime::kEventSocketPath) {
      CloseIncompatibleBrowser(w, req);
      return;
    }
    const http::Handler* assets = assets_.load(std::memory_order_acquire);
    if (!assets || !*assets) {
      http::WriteText(w, 503, "web UI is not ready");
      return;
    }
    (*assets)(w, req);
  };
}

}  // namespace platform::webapp::browser
