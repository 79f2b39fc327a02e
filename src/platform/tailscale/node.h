#pragma once
// The tailnet node as its owner drives it: start with a state folder and host name, status,
// a watch of its notifications, listening, certificates, the host-name preference, logout and
// stop. This build has no embedded node library: `Open` plays the node on the loopback stand-in
// when TARNWICK_TAILNET_STANDIN is "loopback" and fails otherwise.
//
// Nodes are held by shared ownership: an operation running on another thread (a certificate
// request, say) keeps its node alive while the owner closes and drops it, and fails cleanly
// with kErrNodeClosed from then on.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/http/server.h"
#include "platform/tailscale/connection.h"

namespace platform::tailscale {

inline constexpr base::Sentinel kErrNodeClosed{"tailscale: node is closed"};
inline constexpr base::Sentinel kErrNoEmbeddedNode{"the embedded tailnet node is not part of this build"};

// The sign-in address the stand-in offers while it needs a login.
inline constexpr std::string_view kStandInAuthURL = "https://login.tailnet.test/a/tarnwick-stand-in";

class Node {
 public:
  virtual ~Node() = default;
  // Stops the node; every later operation fails with kErrNodeClosed. Idempotent.
  virtual base::Error Close() = 0;
  // Listens on the tailnet side of the node ("tcp", ":port" or "IPv4:port").
  virtual base::Result<http::Listener> Listen(const std::string& network, const std::string& address) = 0;
  // Logs the device out of the tailnet; the node then needs a login.
  virtual base::Error Logout(const base::Context& ctx) = 0;
  // Changes only the host-name preference.
  virtual base::Error SetHostname(const base::Context& ctx, const std::string& name) = 0;
  // The node's status; `generation` is left 0 (the owner fills it).
  virtual base::Result<ConnectionStatus> Status(const base::Context& ctx) = 0;
  // A certificate and key for `dns_name`, proven usable now.
  virtual base::Result<http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) = 0;
  // Calls `changed` at once and then for every notification that may change the status, until
  // `ctx` ends or the node closes; returns why the watch ended. `changed` must not block.
  virtual base::Error Watch(const base::Context& ctx, const std::function<void()>& changed) = 0;
  // Where a browser on this machine opens `node_port` (Connection::LocalAddress); empty for a
  // node on a tailnet.
  virtual std::string LocalAddress(int node_port) { return {}; }
};

// Makes a node from (node state folder, host name).
using NodeFactory =
    std::function<base::Result<std::shared_ptr<Node>>(const std::string& state_dir, const std::string& hostname)>;

// Refuses TS_AUTHKEY, TS_AUTH_KEY, TS_CLIENT_ID, TS_CLIENT_SECRET and TSNET_FORCE_LOGIN when one
// is set ("unset %s so Tarnwick can manage Tailscale sign-in"), creates `state_dir` (0700), then
// starts the node: the stand-in of StandInOptionsFromEnvironment with TARNWICK_TAILNET_STANDIN=
// loopback, signed in (again, after a logout), else kErrNoEmbeddedNode.
base::Result<std::shared_ptr<Node>> Open(const std::string& state_dir, const std::string& hostname);

// A node on a LoopbackStandIn: its ports, DNS name and certificate. It remembers a logout in its
// state folder, so a node made later on the same folder needs a login too, until SignIn (which
// Open does).
class StandInNode final : public Node {
 public:
  StandInNode(StandInOptions options, std::string state_dir, std::string hostname);

  base::Error Close() override;
  base::Result<http::Listener> Listen(const std::string& network, const std::string& address) override;
  base::Error Logout(const base::Context& ctx) override;
  base::Error SetHostname(const base::Context& ctx, const std::string& name) override;
  base::Result<ConnectionStatus> Status(const base::Context& ctx) override;
  base::Result<http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) override;
  base::Error Watch(const base::Context& ctx, const std::function<void()>& changed) override;
  std::string LocalAddress(int node_port) override { return stand_in_.LocalAddress(node_port); }

  // Test control: the user finished the sign-in the node asked for.
  base::Error SignIn();
  LoopbackStandIn& stand_in() { return stand_in_; }

 private:
  base::Error Live() const;
  // The stand-in's status for a signed-in or a logged-out device.
  ConnectionStatus StatusFor(bool signed_in, const std::string& name) const;
  // Changes what is given and shows the result on the stand-in.
  void Show(std::optional<bool> signed_in, std::optional<std::string> name) EXCLUDES(mu_);

  const StandInOptions options_;
  const std::string marker_;  // exists while the device is logged out
  LoopbackStandIn stand_in_;
  mutable base::Mutex mu_;
  bool signed_in_ GUARDED_BY(mu_) = true;
  std::string name_ GUARDED_BY(mu_);
  // Ends at Close, so watches end with it.
  base::Context closed_ = base::Context::Background();
  base::CancelFunc close_;
};

}  // namespace platform::tailscale
