#pragma once
// A handler exposed on the tailnet node at its IPv4 address and one port, kept exposed while the
// tailnet connection comes and goes: each status change ends the serving attempt and begins a
// new one; a failed attempt is retried after 10 s or at the next change.

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/handler.h"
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

// The public origin of a node: scheme, "://", DNS name (IPv4 when it has none), ":" and port.
std::string PublicOrigin(const std::string& scheme, const tailscale::Identity& id, int port);

}  // namespace platform::tailnetendpoint
