#include "platform/tailnetendpoint/tailnetendpoint.h"

#include <fmt/format.h>

#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/browserhttp/browserhttp.h"
#include "platform/http/server.h"
#include "platform/webapp/browser/browser.h"

namespace platform::tailnetendpoint {
namespace {

// One serving attempt for the status `st`; ends with the context's error when `ctx` ends.
base::Error ServeOnce(const base::Context& ctx, tailscale::Connection& conn, int port, const std::string& scheme,
                      const HandlerFactory& factory, const Reporter& report, const tailscale::ConnectionStatus& st,
                      const Timing& timing) {
  std::optional<http::TLSConfig> tls;
  if (scheme == "https") {
    report("", std::string(kPreparingHTTPS));
    auto [cert_ctx, cancel] = base::WithTimeout(ctx, timing.certificate, base::RealClock());
    auto cfg = conn.TLSConfig(cert_ctx, st.identity.fqdn);
    cancel();
    if (!cfg.ok()) return cfg.error();
    tls = std::move(*cfg);
  }
  if (ctx.Err()) return ctx.Err();
  auto listener = conn.Listen("tcp", fmt::format("{}:{}", st.identity.ipv4, port));
  if (!listener.ok()) return listener.error();
  std::string origin = PublicOrigin(scheme, st.identity, port);
  auto [handler, close_handler] = factory();
  http::Handler guarded = browserhttp::RequirePublicOrigin(origin, handler);
  // A stand-in node on this machine: the Service is shown, and opened, at its loopback address;
  // its name stays accepted as well.
  if (std::string local = conn.LocalAddress(port); !local.empty()) {
    std::string local_origin = scheme + "://" + local;
    http::Handler by_address = browserhttp::RequirePublicOrigin(local_origin, handler);
    guarded = [guarded, by_address, local](http::ResponseWriter& w, http::Request& r) {
      (r.host == local ? by_address : guarded)(w, r);
    };
    origin = local_origin;
  }
  return ServeListener(ctx, std::move(*listener), std::move(tls), std::move(guarded), close_handler,
                       [&] { report(origin, ""); });
}

}  // namespace

base::Error ServeListener(const base::Context& ctx, http::Listener listener, std::optional<http::TLSConfig> tls,
                          http::Handler handler, const std::function<void()>& close_handler,
                          const std::function<void()>& ready, bool behind_login) {
  // The caps of the remote browser ports are the remote servers' (RemoteServerOptions): the
  // descriptors all remote-facing servers share, a number of connections per peer address, a
  // share kept for the addresses of signed-in browsers and a smaller one for connections not
  // signed in, so that one peer flooding a Service's port neither takes the process's
  // descriptors nor shuts out everyone else; an idle connection goes sooner here. The header
  // budget (max_header_bytes) and the in-flight body budget stay the HTTP server's defaults, the
  // same for every server. Handlers start on the I/O thread with the body still on the wire, so
  // the proxy passes it on piece by piece (and refused requests never send it).
  http::ServerOptions opts = webapp::browser::RemoteServerOptions();
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.idle_timeout = std::chrono::seconds(60);
  opts.dispatch = http::Dispatch::kInline;
  // Each browser connection dials the Service: two descriptors.
  opts.descriptor_cost = 2;
  if (!behind_login) {
    opts.unvouched_connections_per_address = 0;
    opts.reserved_for_vouched = 0;
  }
  // A body passed on is never held, so its length is the Service's business; one read whole
  // still counts in the in-flight budget.
  opts.max_body_bytes = std::numeric_limits<uint64_t>::max();
  http::Server server(std::move(handler), opts);
  auto [attempt, end_attempt] = base::WithCancel(ctx);
  // Why the listener ended, set by the server's end callback on its own thread.
  struct Served {
    base::Mutex mu;
    base::Error err GUARDED_BY(mu);
  } served;
  base::Error err =
      server.Serve(std::move(listener), std::move(tls), [&served, end = end_attempt](base::Error e) mutable {
        {
          base::MutexLock lk(served.mu);
          served.err = e ? e : base::Error::New("listener ended");
        }
        end();
      });
  if (err) {
    if (close_handler) close_handler();
    return err;
  }
  if (ready) ready();
  attempt.done().Wait();
  if (close_handler) close_handler();
  server.Close();
  if (ctx.Err()) return ctx.Err();
  base::MutexLock lk(served.mu);
  return served.err;
}

std::string PublicOrigin(const std::string& scheme, const tailscale::Identity& id, int port) {
  std::string host = id.fqdn.empty() ? id.ipv4 : id.fqdn;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

void Serve(const base::Context& ctx, tailscale::Connection* conn, int port, const std::string& scheme,
           const HandlerFactory& factory, const Reporter& report, Timing timing) {
  if (conn == nullptr) {
    report("", std::string(kNotConnected));
    return;
  }
  while (!ctx.Err()) {
    auto snap = conn->Status();
    const auto& st = snap.status;
    auto wait_change = [&](base::Duration limit) {
      auto [either, stop] = base::WithCancel(ctx);
      auto on_change = snap.changed.done().OnDone([stop = stop]() mutable { stop(); });
      if (limit.count() > 0) {
        either.done().WaitFor(limit);
      } else {
        either.done().Wait();
      }
      stop();
    };
    if (st.state != "Running" || st.identity.ipv4.empty()) {
      report("", std::string(kNotConnected));
      wait_change(base::Duration(0));
      continue;
    }
    if (scheme == "https" && (!st.https || st.identity.fqdn.empty())) {
      report("", std::string(kEnableHTTPS));
      wait_change(base::Duration(0));
      continue;
    }
    // A status change ends the attempt.
    auto [attempt, cancel] = base::WithCancel(ctx);
    base::Error err;
    {
      auto on_change = snap.changed.done().OnDone([cancel = cancel]() mutable { cancel(); });
      err = ServeOnce(attempt, *conn, port, scheme, factory, report, st, timing);
    }
    // Read before the cancel below ends the attempt too: only a status change (or the end)
    // makes the attempt's error a cancellation that calls for no retry delay.
    bool changed = static_cast<bool>(attempt.Err());
    cancel();
    report("", std::string(kReconnecting));
    if (ctx.Err()) return;
    if (err && !changed) {
      base::log::Printf("tailnet forwarding: {}", err);
      report("", std::string(kRetrying));
      wait_change(timing.retry);
    }
  }
}

}  // namespace platform::tailnetendpoint
