#pragma once
// The streamable-HTTP transport of MCP in its stateless form, as an http::Handler.
//
// Every POST carries one JSON-RPC message and is answered on its own: a request with one JSON
// answer (Content-Type "application/json"), a notification or a client's response with 202 and
// no body. No session id is issued and nothing is streamed, so GET (the server-to-client
// stream) and DELETE (session end) are answered 405.
//
// Per request, in this order:
//   - a Host header that is not a loopback name, or an Origin header that is not a loopback
//     origin, is refused with 403 (the server listens on loopback only, so anything else is a
//     page of another site reaching it through DNS rebinding);
//   - a method other than POST: 405;
//   - an MCP-Protocol-Version header naming a revision this server does not speak: 400;
//   - the chooser picks the server that answers; none: 400 "no server available";
//   - a body that is not one JSON-RPC message: 400 with a JSON-RPC error (a batch array is
//     refused the same way: batches are not part of the protocol revisions spoken here).
// The body size limit is the HTTP server's (ServerOptions::max_body_bytes).

#include <functional>
#include <memory>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/mcp/server.h"

namespace platform::mcp {

// The 400 answer's text when no server takes a request.
inline constexpr std::string_view kNoServerAvailable = "no server available";

// Picks the server for one HTTP request, or none. May read the request (its body included).
using ServerChooser = std::function<std::shared_ptr<const Server>(http::Request&)>;

http::Handler StreamableHTTPHandler(ServerChooser chooser);

// Whether the handler runs CheckHeader itself, or its caller already did for every request it
// hands on.
enum class HeaderChecks { kRun, kDoneByCaller };
http::Handler StreamableHTTPHandler(ServerChooser chooser, HeaderChecks checks);

// The handler's checks that need only the request header (Host, Origin, method, protocol
// version, Accept and Content-Type), for a server that decides before it reads a body. Answers a
// refused request and returns false.
bool CheckHeader(http::ResponseWriter& w, const http::Request& r);

// True for "localhost", "127.x.x.x" and "[::1]", each with or without a port.
bool IsLoopbackHost(std::string_view host);

}  // namespace platform::mcp
