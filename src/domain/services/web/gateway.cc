/*
 * Runs one loop thread that compares the Owner's snapshot of web Services with a map of
 * forwarders, and one thread per forwarder. A forwarder is replaced when its Service's run or
 * revision differs and dropped when the Service leaves the snapshot; in both cases it is cancelled
 * and joined first. Each forwarder builds a proxy handler and a reporter, then serves on loopback
 * or on the tailnet until its context ends. All these contexts derive from the gateway's own, so
 * cancelling that one ends everything.
 */
#include "domain/services/web/gateway.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/http/server.h"
#include "platform/serviceproxy/serviceproxy.h"
#include "platform/tailnetendpoint/tailnetendpoint.h"

namespace domain::services::web {
namespace {

namespace http = platform::http;
namespace tailnetendpoint = platform::tailnetendpoint;

// One serving attempt of a local forwarder; ends with the context's error when `ctx` ends.
base::Error ServeLocalOnce(const base::Context& ctx, int64_t port, const tailnetendpoint::HandlerFactory& factory,
                           const tailnetendpoint::Reporter& report) {
  auto listener = http::ListenTCP(fmt::format("127.0.0.1:{}", port));
  if (!listener.ok()) return listener.error();
  std::string url = "http://" + listener->address();
  // Made only once the port is bound, so a failed attempt creates no proxy.
  auto [handler, close_handler] = factory();
  return tailnetendpoint::ServeListener(ctx, std::move(*listener), std::nullopt,
                                        platform::browserhttp::LoopbackHost(std::move(handler)), close_handler,
                                        [&] { report(url, ""); }, /*behind_login=*/false);
}

void ServeLocal(const base::Context& ctx, int64_t port, const tailnetendpoint::HandlerFactory& factory,
                const tailnetendpoint::Reporter& report, base::Duration retry) {
  while (!ctx.Err()) {
    base::Error err = ServeLocalOnce(ctx, port, factory, report);
    // An attempt that ended because of cancellation is not a port failure; without this check a
    // normal stop would report a problem to the Owner.
    if (ctx.Err()) return;
    base::log::Printf("local Service forwarding: {}", err);
    // The Owner gets this fixed text whatever the error was; the error itself goes to the log
    // only.
    report("", std::string(kLocalPortUnavailable));
    // Waits on the context rather than sleeping, so a cancel cuts the delay short and Close does
    // not sit out the 10 second default.
    ctx.done().WaitFor(retry);
  }
}

}  // namespace

// The functions hold a reference to the Owner, so it must outlive the gateway that uses them.
Source Source::Of(Owner& owner) {
  return Source{
      .web_services = [&owner] { return owner.WebServices(); },
      .web_access = [&owner](const WebService& w) { return owner.WebAccess(w); },
      .set_web_endpoint = [&owner](const std::string& url, const std::string& problem,
                                   const WebService& w) { owner.SetWebEndpoint(url, problem, w); },
      .web_service_started = [&owner] { return owner.WebServiceStarted(); },
  };
}

struct Gateway::Impl {
  Source source;
  platform::tailscale::Connection* connection = nullptr;
  http::Middleware middleware;
  Options opts;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Thread loop;

  struct Running {
    uint64_t run = 0;
    uint64_t revision = 0;
    base::CancelFunc cancel;
    base::Thread thread;  // joined: the forwarder has ended
  };

  void Loop();
  void Forward(const base::Context& fctx, base::CancelFunc fcancel, const WebService& w);
};

void Gateway::Impl::Forward(const base::Context& fctx, base::CancelFunc fcancel, const WebService& w) {
  // A change of the exposure or the end of the run ends this forwarder; the next poll replaces
  // or removes it.
  std::optional<base::DoneCallback> on_changed, on_done;
  // The registrations live in the optionals above until Forward returns, so either signal can end
  // the forwarder at any point while it serves.
  if (w.changed) on_changed = w.changed->OnDone([c = fcancel]() mutable { c(); });
  if (w.done) on_done = w.done->OnDone([c = fcancel]() mutable { c(); });
  // Any other access value takes the tailnet path, which sits behind the login.
  bool local = w.access == kAccessLocal;
  // A serving attempt calls this for a handler of its own. The closer shares ownership of the
  // proxy, which keeps it alive until it has been closed.
  tailnetendpoint::HandlerFactory factory = [this, w, local]() -> std::pair<http::Handler, std::function<void()>> {
    auto proxy = std::make_shared<platform::serviceproxy::Proxy>(static_cast<int>(w.port),
                                                                 [this, w] { return source.web_access(w); });
    http::Handler h = proxy->handler();
    if (!local) {
      // Without a login the handler is replaced, not left bare, so no request reaches the Service.
      if (middleware) {
        h = middleware(std::move(h));
      } else {
        h = [](http::ResponseWriter& rw, http::Request&) { http::WriteText(rw, 503, kAuthUnavailable); };
      }
    }
    return {std::move(h), [proxy] { proxy->Close(); }};
  };
  tailnetendpoint::Reporter report = [this, w](const std::string& url, const std::string& problem) {
    source.set_web_endpoint(url.empty() ? url : url + w.open_path, problem, w);
  };
  if (local) {
    ServeLocal(fctx, w.browser_port, factory, report, opts.retry);
  } else {
    tailnetendpoint::Serve(fctx, connection, static_cast<int>(w.browser_port), "https", factory, report,
                           tailnetendpoint::Timing{.retry = opts.retry});
  }
  // Serving can also end by itself, as with a null connection. The loop's map entry stays, so the
  // same run and revision is not started again.
  fcancel();
}

void Gateway::Impl::Loop() {
  // Touched by the loop thread alone, so it needs no lock.
  std::map<std::string, Running> running;
  auto stop = [](Running& r) {
    r.cancel();
    r.thread.Join();
  };
  base::Clock& clock = opts.clock != nullptr ? *opts.clock : base::RealClock();
  while (!ctx.Err()) {
    // Taken before the snapshot: a start between the two still ends it.
    std::optional<base::Done> started;
    if (source.web_service_started) started = source.web_service_started();
    std::set<std::string> seen;
    for (const auto& w : source.web_services()) {
      seen.insert(w.id);
      auto it = running.find(w.id);
      // Both numbers must match: a restarted Service has a new run, and a changed exposure a new
      // revision. A match leaves the forwarder and its open connections alone.
      if (it != running.end() && it->second.run == w.run_id && it->second.revision == w.revision) continue;
      // The old forwarder has let go of the browser port before the new one binds it.
      if (it != running.end()) stop(it->second);
      // Named, not bound: the lambda captures them, which clang's analysis pass cannot do for a
      // structured binding.
      std::pair<base::Context, base::CancelFunc> made = base::WithCancel(ctx);
      base::Context fctx = made.first;
      base::CancelFunc fcancel = made.second;
      Running r;
      r.run = w.run_id;
      r.revision = w.revision;
      r.cancel = fcancel;
      // Captures by value, since w refers into a snapshot that is gone after this pass.
      r.thread =
          base::Thread("service forward", [this, fctx, fcancel, w]() mutable { Forward(fctx, std::move(fcancel), w); });
      running[w.id] = std::move(r);
    }
    for (auto it = running.begin(); it != running.end();) {
      if (seen.count(it->first) != 0) {
        ++it;
        continue;
      }
      stop(it->second);
      it = running.erase(it);
    }
    if (running.empty() && started) {
      // Nothing to forward and nothing whose end to notice: no poll until a Service starts.
      auto [wake, wake_cancel] = base::WithCancel(ctx);
      base::DoneCallback on_start = started->OnDone([c = wake_cancel]() mutable { c(); });
      // The wake context is a child of the gateway's, so Close ends this wait as well as a start
      // does.
      wake.done().Wait();
      wake_cancel();
      continue;
    }
    (void)base::SleepFor(ctx, opts.poll, clock);
  }
  // Their contexts have already ended with the gateway's, so they wind down side by side while
  // being joined in turn.
  for (auto& [id, r] : running) stop(r);
}

std::unique_ptr<Gateway> Gateway::Start(Source source, platform::tailscale::Connection* connection,
                                        http::Middleware middleware, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->source = std::move(source);
  impl->connection = connection;
  impl->middleware = std::move(middleware);
  impl->opts = options;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  // The raw pointer stays valid because the Gateway owns the Impl and joins this thread in Close
  // before releasing it.
  impl->loop = base::Thread("service gateway", [i = impl.get()] { i->Loop(); });
  return std::unique_ptr<Gateway>(new Gateway(std::move(impl)));
}

Gateway::~Gateway() { Close(); }

void Gateway::Close() {
  impl_->cancel();
  impl_->loop.Join();
}

}  // namespace domain::services::web
