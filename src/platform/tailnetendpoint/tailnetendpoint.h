#pragma once
// A handler exposed on the tailnet node at its IPv4 address and one port, kept exposed while the
// tailnet connection comes and goes: each status change ends the serving attempt and begins a
// new one; a failed attempt is retried after 10 s or at the next change.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/tailscale/connection.h"

namespace platform::tailnetendpoint {

inline constexpr std::string_view kNotConnected = "Tailscale is not connected.";
inline constexpr std::string_view kEnableHTTPS = "Enable HTTPS certificates in Tailscale.";
inline constexpr std::string_view kPreparingHTTPS = "Preparing HTTPS\u2026";
inline constexpr std::string_view kReconnecting = "Forwarding is reconnecting.";
inline constexpr std::string_view kRetrying = "Forwarding could not start; retrying.";

// Called once per attempt: the handler and the step that ends everything it holds.
using HandlerFactory = std::function<std::pair<http::Handler, std::function<void()>>()>;
// (URL, problem): exactly one of the two is non-empty.
using Reporter = std::function<void(const std::string& url, const std::string& problem)>;

struct Timing {
  base::Duration retry = std::chrono::seconds(10);
  base::Duration certificate = std::chrono::seconds(300);
};

// Returns when `ctx` ends, or at once without a connection.
void Serve(const base::Context& ctx, tailscale::Connection* conn, int port, const std::string& scheme,
           const HandlerFactory& factory, const Reporter& report, Timing timing = {});

// Serves `handler` on `listener` (over TLS when given) with a read-header time-out of 10 s, an
// idle time-out of 60 s and the remote browser ports' connection caps (per server and per peer
// address), until `ctx` ends or serving fails; `ready` runs once serving has begun.
// `handler` runs on the server's I/O thread as soon as a request's header is in
// (http::Dispatch::kInline): what may block goes through ResponseWriter::Offload or
// OffloadStreaming, and request bodies have no length limit of their own.
// When `ctx` ends, `close_handler` runs before the server closes (it ends what the handler holds,
// upgraded connections the server no longer tracks included) and the context's error returns.
// Local forwarders serve the same way, with `behind_login` false: no login vouches for their
// callers, so the share kept for signed-in browsers does not apply.
base::Error ServeListener(const base::Context& ctx, http::Listener listener, std::optional<http::TLSConfig> tls,
                          http::Handler handler, const std::function<void()>& close_handler,
                          const std::function<void()>& ready, bool behind_login = true);

// The public origin of a node: scheme, "://", DNS name (IPv4 when it has none), ":" and port.
std::string PublicOrigin(const std::string& scheme, const tailscale::Identity& id, int port);

}  // namespace platform::tailnetendpoint
