/*
 * Decides which browser requests reach a handler, by their Host and Origin fields, and sends plain
 * HTTP visitors to HTTPS. The wrappers each take a handler or a target and return a new handler
 * that either answers by itself or calls the next one. Origin checks compare bytes, without
 * normalising case or ports. Page requests (GET and HEAD) are treated more leniently than the
 * rest, both for a missing Origin and in the choice of redirect.
 */
#include "platform/browserhttp/browserhttp.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/webapp/runtime/runtime.h"

namespace platform::browserhttp {

std::string RequestScheme(const http::Request& req) { return req.tls ? "https" : "http"; }

bool HasExactOriginForScheme(const http::Request& req, std::string_view scheme) {
  std::optional<std::string_view> origin;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!httpmsg::HeaderNameEqual(name, "Origin")) continue;
    if (origin) return false;  // only one Origin field counts
    origin = value;
  }
  // scheme "://" host, compared in place.
  std::string_view o = origin.value_or(std::string_view());
  if (!origin || o.size() != scheme.size() + 3 + req.host.size()) return false;
  return o.substr(0, scheme.size()) == scheme && o.substr(scheme.size(), 3) == "://" &&
         o.substr(scheme.size() + 3) == req.host;
}
bool HasExactOrigin(const http::Request& req) { return HasExactOriginForScheme(req, RequestScheme(req)); }

// Browsers send no Origin on ordinary navigations, so a missing one passes; one that is present
// must match exactly.
bool AllowsPageOriginForScheme(const http::Request& req, std::string_view scheme) {
  if (!req.headers.Has("Origin")) return true;
  return HasExactOriginForScheme(req, scheme);
}
bool AllowsPageOrigin(const http::Request& req) { return AllowsPageOriginForScheme(req, RequestScheme(req)); }

void StripForwardingHeaders(http::Request& req) {
  req.headers.DelEach({"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP"});
}

// Gives nullopt when there is no port to cut off. "[::1]:80" gives "::1", while "[::1]" fails
// because its last colon lies inside the brackets, and a bare "::1" fails because a colon remains
// in the host part.
std::optional<std::string> HostWithoutPort(std::string_view hp) {
  std::string_view host;
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  return std::string(host);
}

namespace {

bool IsLoopbackIP(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsPageRequest(const http::Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

http::Handler LoopbackHost(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
    // Without a port the host is used as it came, which is why the bracketed "[::1]" is compared
    // literally below.
    std::string host = HostWithoutPort(req.host).value_or(req.host);
    if (!(host == "localhost" || host == "[::1]" || IsLoopbackIP(host))) {
      http::WriteText(w, 403, "request host must be localhost or a loopback address");
      return;
    }
    StripForwardingHeaders(req);
    next(w, req);
  };
}

std::optional<Origin> ParseURLOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = std::string(url.substr(0, sep));
  for (char& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return std::nullopt;
  o.host = std::string(rest);
  return o;
}

http::Handler RequirePublicOrigin(std::string public_origin, http::Handler next) {
  // Parsed once, when the handler is built. If it does not parse, `origin` stays empty and every
  // request gets 403. The scheme checked is the configured one, not that of the connection.
  auto origin = ParseURLOrigin(public_origin);
  return [origin, next = std::move(next)](http::ResponseWriter& w, http::Request& req) {
    bool ok = origin && req.host == origin->host &&
              (IsPageRequest(req) ? AllowsPageOriginForScheme(req, origin->scheme)
                                  : HasExactOriginForScheme(req, origin->scheme));
    if (!ok) {
      http::WriteText(w, 403, "request origin does not match configured public origin");
      return;
    }
    next(w, req);
  };
}

http::Handler HTTPSRedirect(std::string target) {
  return [target = std::move(target)](http::ResponseWriter& w, http::Request& req) {
    // Set ahead of both branches, so callers that get a 426 instead of a redirect can also read
    // the new address. no-store matters because a 308 may otherwise be cached.
    w.headers().Set("X-Tarnwick-HTTPS-URL", target);
    w.headers().Set("Cache-Control", "no-store");
    if (req.path == "/tarnwick/events" || req.path == webapp::runtime::kRuntimeCallPath ||
        req.path == webapp::runtime::kEventSocketPath || req.path == webapp::runtime::kCustomScriptPath) {
      http::WriteText(w, 426, "Tarnwick Remote access moved to HTTPS");
      return;
    }
    std::string location = target + req.RequestURI();
    // 308 repeats the same method at the new address; 303 turns other methods into a GET, so a
    // request body is not sent again.
    int status = IsPageRequest(req) ? 308 : 303;
    w.headers().Set("Location", location);
    w.headers().Set("Content-Length", "0");
    w.WriteHeader(status);
  };
}

}  // namespace platform::browserhttp
