#pragma once
// The web gateway: one forwarder per running web Service, on the Service's browser port. A local
// Service's forwarder listens on 127.0.0.1 and forwards without a login; a tailnet Service's
// listens on the tailnet node over HTTPS behind the remote-access login. Each forwards through a
// Service reverse proxy to the Service's own port. The gateway polls the Services Owner for the
// running web Services and reports each forwarder's URL, or why there is none, back to it. With
// nothing running and nothing to forward it does not poll: it waits for the Owner's notice that
// a web Service started.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/services/services.h"
#include "platform/http/handler.h"
#include "platform/tailscale/connection.h"

namespace domain::services::web {

inline constexpr std::string_view kLocalPortUnavailable = "Local HTTP port is unavailable; Tarnwick will retry.";
inline constexpr std::string_view kAuthUnavailable = "Remote access authentication is unavailable";

// What the gateway uses of the Services Owner.
struct Source {
  std::function<std::vector<WebService>()> web_services;
  std::function<base::Error(const WebService&)> web_access;
  std::function<void(const std::string& url, const std::string& problem, const WebService&)> set_web_endpoint;
  // Ends when a web Service's run starts after the call; absent: the gateway polls even when
  // nothing runs.
  std::function<base::Done()> web_service_started;

  static Source Of(Owner& owner);
};

struct Options {
  base::Duration poll = std::chrono::milliseconds(500);
  base::Duration retry = std::chrono::seconds(10);
  base::Clock* clock = nullptr;  // the poll's; the real one when null
};

class Gateway {
 public:
  // Starts the gateway loop at once. `connection` may be null (tailnet Services then report that
  // Tailscale is not connected); without `middleware` a tailnet Service answers 503.
  static std::unique_ptr<Gateway> Start(Source source, platform::tailscale::Connection* connection,
                                        platform::http::Middleware middleware, Options options = {});
  ~Gateway();  // Close()
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Ends every forwarder (their listeners, proxies and the connections through them) and the
  // loop, and returns once all have ended. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Gateway(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace domain::services::web
