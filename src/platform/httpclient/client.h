#pragma once
// One HTTP request over libcurl, its answer streamed to a callback: the client of the update
// feed, its downloads, the release notes and the account service. Redirects are either followed by libcurl (within a
// count and to http(s) only) or handed back to the caller, who applies its own origin rule.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace platform::httpclient {

struct Client {
  // The whole request, redirects included; 0: no limit of its own.
  base::Duration timeout{0};
  bool follow_redirects = false;
  int max_redirects = 10;
  // The deadline runs on this clock (the real one when null).
  base::Clock* clock = nullptr;
  // Test only: a PEM certificate trusted besides the system's, and libcurl connect-to entries
  // ("host:port:addr:port") that send a name to a loopback server.
  std::string extra_ca_pem;
  std::vector<std::string> connect_to;
};

struct Response {
  long status = 0;
  std::string content_type;
  int64_t content_length = -1;  // -1: not given
  std::string location;         // a redirect's target, resolved; empty otherwise
  std::string url;              // where the answer came from
};

struct Handlers {
  // Once the final answer's header is in, before any of its body; an error stops the
  // transfer and is returned.
  std::function<base::Error(const Response&)> on_head;
  // Each piece of the body; an error stops the transfer and is returned.
  std::function<base::Error(std::string_view)> on_body;
};

// GET `url` with the extra header lines ("Accept: text/markdown"). Transport failures are
// errors; any status is an answer. Cancelled with `ctx` (its cause is returned).
base::Result<Response> Get(const base::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           const Client& client, const Handlers& handlers);

// `method` ("POST", "PUT", ...) on `url`; with a `body`, its bytes are sent as they are (the
// caller names their Content-Type among `headers`), without waiting for "100 Continue". The
// body must outlive the call. Otherwise as Get.
base::Result<Response> Send(const base::Context& ctx, std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers, std::optional<std::string_view> body,
                            const Client& client, const Handlers& handlers);

}  // namespace platform::httpclient
