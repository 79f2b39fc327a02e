#pragma once
// The tailnet UI server: plain HTTP on the node's port 80 and, once a certificate for the node's
// DNS name is at hand, HTTPS on port 443 with port 80 redirecting. One watcher thread follows
// the node's status, rebuilds the servers on every change, retries failures every 10 s on the
// injected clock and reports the addresses and any problem.

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/http/server.h"
#include "platform/tailscale/connection.h"
#include "platform/webapp/browser/browser.h"

namespace platform::webapp::tailnet {

inline constexpr std::string_view kProblemPreparingHTTPS =
    "Preparing HTTPS. The first certificate can take several minutes; HTTP is available meanwhile.";
inline constexpr std::string_view kProblemHTTPSNotPrepared =
    "HTTPS could not be prepared. HTTP is available; Tarnwick will retry automatically.";
inline constexpr std::string_view kProblemHTTPSTooLong =
    "Preparing HTTPS took too long. HTTP is available; Tarnwick will retry automatically.";
inline constexpr std::string_view kProblemHTTPSNotStarted =
    "HTTPS could not be started. HTTP is available; Tarnwick will retry automatically.";

using EndpointReporter =
    std::function<void(const std::string& primary, const std::string& fallback, const std::string& problem)>;

class TailnetServer final : public browser::Closable {
 public:
  // Nothing starts without a connection (nullptr comes back).
  static std::unique_ptr<TailnetServer> Start(tailscale::Connection* conn, http::Handler remote,
                                              std::function<void()> disconnect_all, EndpointReporter report,
                                              base::Clock& clock = base::RealClock());
  ~TailnetServer() override;
  // Ends the watcher and waits until its servers are closed. Idempotent.
  void Close() override;

  struct State;

 private:
  explicit TailnetServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::webapp::tailnet
