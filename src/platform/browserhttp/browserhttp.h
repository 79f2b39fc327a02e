#pragma once
// HTTP rules for browser-facing servers: exact Origin checks, the loopback-only host rule, the
// configured-public-origin rule and the redirect of plain HTTP to HTTPS.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace platform::browserhttp {

// "https" for a request that arrived over TLS, else "http".
std::string RequestScheme(const http::Request& req);

// Exactly one Origin value, byte for byte scheme + "://" + Host.
bool HasExactOriginForScheme(const http::Request& req, std::string_view scheme);
bool HasExactOrigin(const http::Request& req);
// No Origin header at all, or HasExactOriginForScheme.
bool AllowsPageOriginForScheme(const http::Request& req, std::string_view scheme);
bool AllowsPageOrigin(const http::Request& req);

// Removes "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP".
void StripForwardingHeaders(http::Request& req);

http::Handler LoopbackHost(http::Handler next);
http::Handler RequirePublicOrigin(std::string public_origin, http::Handler next);
// Port-80 handler once HTTPS runs: 426 for the event socket and runtime paths, else a redirect
// to `target` + path and query (308 for GET and HEAD, 303 otherwise).
http::Handler HTTPSRedirect(std::string target);

struct Origin {
  std::string scheme;
  std::string host;  // host and port as written
};
// Scheme and host of an absolute URL; nullopt when it has neither.
std::optional<Origin> ParseURLOrigin(std::string_view url);
// Go's SplitHostPort: host without brackets; nullopt when `hostport` carries no valid port part.
std::optional<std::string> HostWithoutPort(std::string_view hostport);

}  // namespace platform::browserhttp
