#pragma once
// Private to this folder: the proxy's shared state (its upstream connections and tunnels), and
// the one request exchange (exchange.cc) that serves every request through it.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "base/sync.h"
#include "platform/http/handler.h"
#include "platform/serviceproxy/serviceproxy.h"

namespace platform::serviceproxy {

using SteadyClock = std::chrono::steady_clock;

inline bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::strings::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// One upstream connection. Its descriptor is closed by whoever holds it last (the request that
// uses it, or the idle list); Close of the proxy only shuts it down, which wakes its user.
struct Conn {
  int fd = -1;
  std::string pending;      // bytes read past the previous answer (none when reused cleanly)
  bool connecting = false;  // dialled without waiting: the connect may still be under way
};

struct Proxy::Impl : std::enable_shared_from_this<Proxy::Impl> {
  Impl(int port, std::function<base::Error()> allow, Options o)
      : port(port), target_host(fmt::format("127.0.0.1:{}", port)), allow(std::move(allow)), opts(o) {}

  // `wait`: the connect completes before it returns; else it may still be under way (on an I/O
  // loop, which must not wait).
  base::Result<std::shared_ptr<Conn>> Dial(bool wait);
  // An idle connection still open, or a new one dialled without waiting; `reused` tells which.
  base::Result<std::shared_ptr<Conn>> Acquire(bool& reused);
  // Answers 503 or 403 when the request may not go to the Service; true when it did.
  bool Refused(http::ResponseWriter& w, http::Request& req);
  void Release(const std::shared_ptr<Conn>& c, bool reusable);
  void Forget(const std::shared_ptr<Conn>& c);
  // The request served on a thread that may block: an Exchange on a loop of its own.
  void Serve(http::ResponseWriter& w, http::Request& req);
  // Tunnels are tracked from their start to their end, so Close ends them too. `holder` is
  // filled by KeepTunnel once the tunnel exists.
  std::function<void()> TunnelEnd(std::shared_ptr<std::shared_ptr<http::Tunnel>> holder);
  void KeepTunnel(const std::shared_ptr<std::shared_ptr<http::Tunnel>>& holder, std::shared_ptr<http::Tunnel> tunnel);

  const int port;
  const std::string target_host;
  const std::function<base::Error()> allow;
  const Options opts;

  mutable base::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Conn>> connections GUARDED_BY(mu);
  std::vector<std::pair<std::shared_ptr<Conn>, SteadyClock::time_point>> idle GUARDED_BY(mu);
  std::set<std::shared_ptr<http::Tunnel>> tunnels GUARDED_BY(mu);
};

// Serves the request of `ex` through `impl`: on a server's I/O loop, or on the loop of
// Proxy::Impl::Serve.
void StartExchange(std::shared_ptr<Proxy::Impl> impl, std::shared_ptr<http::AsyncExchange> ex);

}  // namespace platform::serviceproxy
