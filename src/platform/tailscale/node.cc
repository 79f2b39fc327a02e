#include "platform/tailscale/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "platform/filestore/filestore.h"

namespace platform::tailscale {

namespace {

// Sign-in keys and client credentials would sign the node in behind the user's back.
constexpr const char* kRefusedVariables[] = {"TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_ID", "TS_CLIENT_SECRET",
                                             "TSNET_FORCE_LOGIN"};

constexpr const char* kLoggedOutMarker = "stand-in-logged-out";

}  // namespace

base::Result<std::shared_ptr<Node>> Open(const std::string& state_dir, const std::string& hostname) {
  // Checked before the folder is made, so a refusal leaves nothing on disk.
  for (const char* name : kRefusedVariables) {
    const char* v = std::getenv(name);
    if (v && *v) return base::Errorf("unset {} so Tarnwick can manage Tailscale sign-in", name);
  }
  TRY(filestore::MkdirAll(state_dir, 0700));
  const char* mode = std::getenv("TARNWICK_TAILNET_STANDIN");
  if (!mode || std::string_view(mode) != "loopback") return base::Error(kErrNoEmbeddedNode);
  auto node = std::make_shared<StandInNode>(StandInOptionsFromEnvironment(), state_dir, hostname);
  // No login server stands behind the stand-in, so its sign-in address leads nowhere. Its owner
  // opens a node after a sign-out only when the user connects again: that signs it in.
  TRY(node->SignIn());
  return std::shared_ptr<Node>(std::move(node));
}

StandInNode::StandInNode(StandInOptions options, std::string state_dir, std::string hostname)
    : options_(std::move(options)), marker_(state_dir + "/" + kLoggedOutMarker), stand_in_(options_) {
  auto [closed, close] = base::WithCancel(base::Context::Background());
  closed_ = closed;
  close_ = close;
  // access returns 0 when the marker exists, which starts the node logged out; any other result
  // starts it signed in.
  Show(::access(marker_.c_str(), F_OK) != 0, hostname);
}

ConnectionStatus StandInNode::StatusFor(bool signed_in, const std::string& name) const {
  ConnectionStatus st;
  st.identity.name = name;
  if (!signed_in) {
    // A logged-out device has no tailnet address, name or certificates.
    st.state = "NeedsLogin";
    st.auth_url = std::string(kStandInAuthURL);
    return st;
  }
  st.state = "Running";
  st.identity.ipv4 = options_.ipv4;
  st.identity.fqdn = options_.fqdn;
  st.https = options_.https;
  st.node_id = "n-stand-in";
  st.stand_in = true;
  return st;
}

base::Error StandInNode::Live() const {
  if (closed_.Err()) return base::Error(kErrNodeClosed);
  return {};
}

base::Error StandInNode::Close() {
  close_();
  return {};
}

base::Result<http::Listener> StandInNode::Listen(const std::string& network, const std::string& address) {
  TRY(Live());
  return stand_in_.Listen(network, address);
}

base::Error StandInNode::Logout(const base::Context& ctx) {
  TRY(Live());
  TRY(ctx.Err());
  // Without O_EXCL a second logout succeeds on the existing marker. The file comes before Show, so
  // a failed open leaves the status as it was.
  int fd = ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errno("open", marker_, errno);
  ::close(fd);
  Show(false, std::nullopt);
  return {};
}

base::Error StandInNode::SignIn() {
  TRY(Live());
  // A missing marker is fine: Open signs in on fresh folders too.
  if (::unlink(marker_.c_str()) != 0 && errno != ENOENT) return base::Errno("remove", marker_, errno);
  Show(true, std::nullopt);
  return {};
}

base::Error StandInNode::SetHostname(const base::Context& ctx, const std::string& name) {
  TRY(Live());
  TRY(ctx.Err());
  Show(std::nullopt, name);
  return {};
}

// An empty optional keeps the stored value: after SetHostname("desk"), Logout passes only false,
// and the name stays "desk".
void StandInNode::Show(std::optional<bool> signed_in, std::optional<std::string> name) {
  bool in = false;
  std::string shown;
  {
    base::MutexLock lk(mu_);
    if (signed_in) signed_in_ = *signed_in;
    if (name) name_ = *name;
    in = signed_in_;
    shown = name_;
  }
  stand_in_.SetStatus(StatusFor(in, shown));
}

base::Result<ConnectionStatus> StandInNode::Status(const base::Context& ctx) {
  TRY(Live());
  TRY(ctx.Err());
  ConnectionStatus st = stand_in_.CurrentStatus();
  st.generation = 0;
  return st;
}

base::Result<http::TLSConfig> StandInNode::TLSConfig(const base::Context& ctx, const std::string& dns_name) {
  TRY(Live());
  // Closing the node ends a certificate request that waits.
  auto [rctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = closed_.done().OnDone([cancel = cancel] { cancel(base::Error(kErrNodeClosed)); });
  auto tls = stand_in_.TLSConfig(rctx, dns_name);
  // Asked again after the wait, so a node closed meanwhile yields kErrNodeClosed whatever the
  // request returned.
  TRY(Live());
  return tls;
}

base::Error StandInNode::Watch(const base::Context& ctx, const std::function<void()>& changed) {
  TRY(Live());
  auto [wctx, cancel] = base::WithCancel(ctx);
  base::DoneCallback on_close = closed_.done().OnDone([cancel = cancel] { cancel(); });
  for (;;) {
    // Taken before the callback, so a change made while changed() runs belongs to this snapshot's
    // signal and leads to another round.
    StatusSnapshot snap = stand_in_.Status();
    changed();
    // New for each round, and declared before the two callbacks that refer to it, so it is
    // destroyed after them.
    base::Notification next;
    base::DoneCallback on_change = snap.changed.done().OnDone([&next] { next.Notify(); });
    base::DoneCallback on_end = wctx.done().OnDone([&next] { next.Notify(); });
    next.Wait();
    // Close cancels wctx as well, so closed_ is asked first to tell a closed node from a caller's
    // cancellation.
    if (wctx.Err()) return closed_.Err() ? base::Error(kErrNodeClosed) : ctx.Err();
  }
}

}  // namespace platform::tailscale
