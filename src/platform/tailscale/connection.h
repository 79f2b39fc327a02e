#pragma once
// The tailnet node as the window host sees it: status with a change signal, listening on the
// tailnet and TLS configuration for the node's DNS name. The embedded node library is not part of
// this build: `LoopbackStandIn` plays a running node on 127.0.0.1 ports with a self-signed
// certificate (node.h drives it as a node).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/http/server.h"

namespace platform::tailscale {

inline constexpr base::Sentinel kErrNotRunning{"connect Tarnwick to Tailscale first"};
inline constexpr base::Sentinel kErrEndpointPort{"Tailscale endpoint port must be between 1 and 65535"};
inline constexpr base::Sentinel kErrNoIPv4{"Tailscale has not assigned an IPv4 address"};
inline constexpr base::Sentinel kErrHTTPSUnavailable{
    "enable MagicDNS and HTTPS certificates in Tailscale to use HTTPS"};

struct Identity {
  std::string ipv4;
  std::string name;
  std::string fqdn;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct ConnectionStatus {
  std::string state = "Disconnected";  // "Running" when the node is up
  Identity identity;
  bool https = false;
  uint64_t generation = 0;
  std::string auth_url, node_id, health, login_error;  // empty in this snapshot
  // The loopback stand-in plays the node: it is reached from this machine only.
  bool stand_in = false;
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// A status snapshot and a context that ends at the node's next change.
struct StatusSnapshot {
  ConnectionStatus status;
  base::Context changed = base::Context::Background();
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual StatusSnapshot Status() = 0;
  // Listens on the node; used with "tcp" and ":port" or the node's "IPv4:port".
  virtual base::Result<http::Listener> Listen(const std::string& network, const std::string& address) = 0;
  // A TLS configuration with the node's certificate for `dns_name`; may take long, ends with `ctx`.
  virtual base::Result<http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) = 0;
  // "host:port" that a browser on this machine opens, as it is, for `node_port`, when the node's
  // ports lie on this machine (the loopback stand-in); empty for a node on a tailnet, and while
  // a port chosen at Listen is not bound yet.
  virtual std::string LocalAddress(int node_port) { return {}; }
};

struct ConnectionEndpoint {
  bool https = false;
  uint64_t generation = 0;
  std::string host;           // IPv4 + ":" + port
  std::string preferred_url;  // "http://" + DNS name (or IPv4), ":" + port unless 80
  std::string ipv4_url;       // "http://" + IPv4, ":" + port unless 80
  Identity identity;
};

// Fails with kErrEndpointPort, kErrNotRunning (also for an absent connection) or kErrNoIPv4.
base::Result<ConnectionEndpoint> ResolveConnectionEndpoint(Connection* conn, int port);

struct StandInOptions {
  std::string name = "tarnwick";
  std::string fqdn = "tarnwick.tailnet.test";
  std::string ipv4 = "127.0.0.1";
  bool https = true;
  // Node port -> loopback port on 127.0.0.1 (0: a free one, chosen at each Listen). A node port
  // not named here is served on 127.0.0.2 at the same port.
  std::map<int, int> ports = {{80, 0}, {443, 0}};
  // LocalAddress tells where a browser here opens each port (the program's own stand-in); off
  // for tests that play a node on a tailnet, whose addresses are its name and tailnet address.
  bool local_addresses = false;
};

// A running node on the loopback interface, for tests and for trying remote access on one machine.
class LoopbackStandIn : public Connection {
 public:
  explicit LoopbackStandIn(StandInOptions options = {});
  StatusSnapshot Status() override;
  base::Result<http::Listener> Listen(const std::string& network, const std::string& address) override;
  base::Result<http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) override;
  std::string LocalAddress(int node_port) override;

  // Test controls: change the status (fires the change signal), make Listen or TLSConfig fail,
  // hold TLSConfig until released.
  void SetStatus(ConnectionStatus status);
  ConnectionStatus CurrentStatus() const;
  void FailListen(int node_port, base::Error err);
  void FailCertificate(base::Error err);
  void HoldCertificate(bool hold);
  // The loopback port the last Listen for `node_port` got (0 before).
  int BoundPort(int node_port) const;
  int certificate_requests() const;
  // The certificate served (made at the first TLSConfig).
  std::string certificate_pem() const;

 private:
  const StandInOptions opts_;
  mutable base::Mutex mu_;
  ConnectionStatus status_ GUARDED_BY(mu_);
  // Ends when status_ next changes; replaced by a fresh one at each change.
  base::Context changed_ GUARDED_BY(mu_) = base::Context::Background();
  base::CancelFunc fire_ GUARDED_BY(mu_);
  std::map<int, base::Error> listen_fail_ GUARDED_BY(mu_);
  std::map<int, int> bound_ GUARDED_BY(mu_);
  base::Error cert_fail_ GUARDED_BY(mu_);
  bool hold_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::Notification> release_ GUARDED_BY(mu_);
  int cert_requests_ GUARDED_BY(mu_) = 0;
  std::string cert_pem_ GUARDED_BY(mu_);
  std::string key_pem_ GUARDED_BY(mu_);
};

// The stand-in the program plays its node on when TARNWICK_TAILNET_STANDIN is "loopback": node
// ports 80 and 443 on TARNWICK_TAILNET_STANDIN_HTTP_PORT and _HTTPS_PORT (defaults 8480 and
// 8443), DNS name TARNWICK_TAILNET_STANDIN_NAME (default "tarnwick.tailnet.test").
StandInOptions StandInOptionsFromEnvironment();

}  // namespace platform::tailscale
