#pragma once
// The reverse proxy in front of one web Service: it forwards browser requests to the Service's
// port on 127.0.0.1 while the Service may be served, refuses foreign origins, keeps the
// application's cookies and headers away from the Service, rewrites the Service's redirects and
// cookies on the way back and streams bodies without holding them. Every connection it opens
// to the Service is tracked, so Close ends all of them at once, upgraded ones (websockets)
// included. One proxy serves one attempt of a forwarder.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/handler.h"

namespace platform::serviceproxy {

inline constexpr std::string_view kNotRunning = "Service is not running";
inline constexpr std::string_view kOriginMismatch = "request origin does not match Service";
inline constexpr std::string_view kNotResponding = "Service is not responding. Check its status in Tarnwick.";
// What a new upstream connection meets once the proxy is closed (its request answers 502).
inline constexpr base::Sentinel kErrForwardingStopped{"Service forwarding stopped"};

// Whether a cookie name belongs to the application ("tarnwick_" in any case).
bool Protected(std::string_view cookie_name);

struct Options {
  // An upstream connection left unused this long is closed.
  base::Duration idle_timeout = std::chrono::seconds(30);
  // Time from sending the request to the start of the Service's answer.
  base::Duration response_header_timeout = std::chrono::seconds(30);
};

class Proxy {
 public:
  // `port`: the Service's upstream port. `allow`: an error while the Service may not be served.
  Proxy(int port, std::function<base::Error()> allow, Options options = {});
  ~Proxy();  // Close()
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // For a handler thread, which it holds until the answer is through: the request is served as
  // on a server's I/O loop, on a loop of this thread's own. The body is read with
  // http::BodyReader, so a body still on the connection goes on as it arrives.
  void ServeHTTP(http::ResponseWriter& w, http::Request& req);
  // A handler that serves while this proxy lives: on a server that starts handlers on its I/O
  // thread (Dispatch::kInline), on that loop without a thread (ResponseWriter::ServeAsync);
  // elsewhere through OffloadStreaming and ServeHTTP, the request body passed on piece by piece
  // and never held whole.
  http::Handler handler();
  // Ends every upstream connection, upgraded ones too; later requests answer 502. Idempotent.
  void Close();
  // Upstream connections open now (idle, busy and upgraded).
  int open_connections() const;
  // Opens a new upstream connection as a request would, and closes it: the error it meets.
  base::Error DialForTesting();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::serviceproxy
