#include "platform/tailscale/connection.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/format.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::tailscale {

base::Result<ConnectionEndpoint> ResolveConnectionEndpoint(Connection* conn, int port) {
  if (port < 1 || port > 65535) return base::Error(kErrEndpointPort);
  if (!conn) return base::Error(kErrNotRunning);
  ConnectionStatus st = conn->Status().status;
  if (st.state != "Running") return base::Error(kErrNotRunning);
  if (st.identity.ipv4.empty()) return base::Error(kErrNoIPv4);
  ConnectionEndpoint ep;
  ep.https = st.https;
  ep.generation = st.generation;
  ep.identity = st.identity;
  std::string ip = st.identity.ipv4;
  std::string ip_host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  ep.host = fmt::format("{}:{}", ip_host, port);
  std::string suffix = port == 80 ? "" : fmt::format(":{}", port);
  ep.ipv4_url = "http://" + ip_host + suffix;
  ep.preferred_url = st.identity.fqdn.empty() ? ep.ipv4_url : "http://" + st.identity.fqdn + suffix;
  return ep;
}

LoopbackStandIn::LoopbackStandIn(StandInOptions options) : opts_(std::move(options)) {
  status_.state = "Running";
  status_.identity = Identity{opts_.ipv4, opts_.name, opts_.fqdn};
  status_.https = opts_.https;
  status_.generation = 1;
  auto [c, fire] = base::WithCancel(base::Context::Background());
  changed_ = c;
  fire_ = fire;
}

StatusSnapshot LoopbackStandIn::Status() {
  base::MutexLock lk(mu_);
  return StatusSnapshot{status_, changed_};
}

ConnectionStatus LoopbackStandIn::CurrentStatus() const {
  base::MutexLock lk(mu_);
  return status_;
}

void LoopbackStandIn::SetStatus(ConnectionStatus status) {
  base::CancelFunc fire;
  {
    base::MutexLock lk(mu_);
    status_ = std::move(status);
    fire = fire_;
    auto [c, f] = base::WithCancel(base::Context::Background());
    changed_ = c;
    fire_ = f;
  }
  fire();
}

base::Result<http::Listener> LoopbackStandIn::Listen(const std::string& network, const std::string& address) {
  if (network != "tcp") return base::Errorf("tailscale: unsupported network {}", base::Quote(network));
  // ":port" or "IPv4:port" (the node's own address).
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 >= address.size())
    return base::Errorf("tailscale: unsupported address {}", base::Quote(address));
  std::string host = address.substr(0, colon);
  int node_port = std::atoi(address.c_str() + colon + 1);
  std::string local_host = "127.0.0.1";
  int local = 0;
  {
    base::MutexLock lk(mu_);
    if (status_.state != "Running") return base::Error(kErrNotRunning);
    if (!host.empty() && host != status_.identity.ipv4)
      return base::Errorf("tailscale: {} is not this node's address", base::Quote(host));
    if (auto it = listen_fail_.find(node_port); it != listen_fail_.end() && it->second) return it->second;
    auto it = opts_.ports.find(node_port);
    if (it != opts_.ports.end()) {
      local = it->second;
    } else {
      // Other node ports lie on 127.0.0.2 at the same number, apart from every local listener
      // on 127.0.0.1, as a node's ports are apart from the machine's own.
      local_host = "127.0.0.2";
      local = node_port;
    }
  }
  auto l = http::ListenTCP(fmt::format("{}:{}", local_host, local));
  if (!l.ok()) return l.error();
  base::MutexLock lk(mu_);
  bound_[node_port] = l->port();
  return l;
}

std::string LoopbackStandIn::LocalAddress(int node_port) {
  if (!opts_.local_addresses) return {};
  auto it = opts_.ports.find(node_port);
  if (it == opts_.ports.end()) return fmt::format("127.0.0.2:{}", node_port);
  if (it->second != 0) return fmt::format("127.0.0.1:{}", it->second);
  base::MutexLock lk(mu_);
  auto bound = bound_.find(node_port);
  return bound == bound_.end() ? std::string() : fmt::format("127.0.0.1:{}", bound->second);
}

base::Result<http::TLSConfig> LoopbackStandIn::TLSConfig(const base::Context& ctx, const std::string& dns_name) {
  std::shared_ptr<base::Notification> release;
  {
    base::MutexLock lk(mu_);
    ++cert_requests_;
    if (status_.state != "Running" || !status_.https) return base::Error(kErrHTTPSUnavailable);
    if (hold_) {
      if (!release_) release_ = std::make_shared<base::Notification>();
      release = release_;
    }
  }
  if (release) {
    auto cb = ctx.done().OnDone([release] { release->Notify(); });
    release->Wait();
    if (ctx.Err()) return ctx.Err();
  }
  base::MutexLock lk(mu_);
  if (cert_fail_) return cert_fail_;
  if (dns_name != status_.identity.fqdn) return base::Errorf("tailscale: no certificate for {}", base::Quote(dns_name));
  if (cert_pem_.empty()) {
    auto cert = tlscert::SelfSigned(dns_name, {opts_.ipv4});
    if (!cert.ok()) return cert.error();
    cert_pem_ = cert->certificate_pem;
    key_pem_ = cert->private_key_pem;
  }
  return http::TLSConfig{cert_pem_, key_pem_};
}

void LoopbackStandIn::FailListen(int node_port, base::Error err) {
  base::MutexLock lk(mu_);
  listen_fail_[node_port] = std::move(err);
}
void LoopbackStandIn::FailCertificate(base::Error err) {
  base::MutexLock lk(mu_);
  cert_fail_ = std::move(err);
}
void LoopbackStandIn::HoldCertificate(bool hold) {
  std::shared_ptr<base::Notification> release;
  {
    base::MutexLock lk(mu_);
    hold_ = hold;
    if (!hold) release.swap(release_);
  }
  if (release) release->Notify();
}
int LoopbackStandIn::BoundPort(int node_port) const {
  base::MutexLock lk(mu_);
  auto it = bound_.find(node_port);
  return it == bound_.end() ? 0 : it->second;
}
int LoopbackStandIn::certificate_requests() const {
  base::MutexLock lk(mu_);
  return cert_requests_;
}
std::string LoopbackStandIn::certificate_pem() const {
  base::MutexLock lk(mu_);
  return cert_pem_;
}

StandInOptions StandInOptionsFromEnvironment() {
  auto port_of = [](const char* var, int fallback) {
    const char* v = std::getenv(var);
    if (!v || !*v) return fallback;
    int p = std::atoi(v);
    return p >= 0 && p <= 65535 ? p : fallback;
  };
  StandInOptions o;
  if (const char* n = std::getenv("TARNWICK_TAILNET_STANDIN_NAME"); n && *n) o.fqdn = n;
  o.name = o.fqdn.substr(0, o.fqdn.find('.'));
  o.local_addresses = true;
  o.ports = {{80, port_of("TARNWICK_TAILNET_STANDIN_HTTP_PORT", 8480)},
             {443, port_of("TARNWICK_TAILNET_STANDIN_HTTPS_PORT", 8443)}};
  return o;
}

}  // namespace platform::tailscale
