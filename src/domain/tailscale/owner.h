#pragma once
// The tailnet connection owner: the one object that owns the tailnet node. It keeps the user's
// wishes (connect or not, the device name, whether the device is signed in) in
// state/tailscale.json, starts, renames, signs out and stops the node on one loop thread, turns
// the node's notifications into the Status the UI shows, and offers the running node to the rest
// of the application as its platform::tailscale::Connection. It also keeps the main UI's tailnet
// addresses that the window host reports.
//
// Locks: operation_ (everything that uses or replaces the node) before mu_ (the published data
// and the request flags); the loop's inbox lock is taken last and alone. Requests only change
// flags and wake the loop; all node work happens on the loop, one reconcile at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/http/server.h"
#include "platform/tailscale/connection.h"
#include "platform/tailscale/node.h"

namespace domain::tailscale {

inline constexpr base::Sentinel kErrStopping{"Tailscale connection is stopping"};
inline constexpr base::Sentinel kErrInvalidHostname{
    "use 1–63 letters, numbers, or hyphens for the device name; start and end with a letter or number"};
inline constexpr std::string_view kHostnameFieldMessage =
    "Use 1–63 letters, numbers, or hyphens. Start and end with a letter or number.";
inline constexpr std::string_view kProblemHostname =
    "Could not update the Tailscale device name. Tarnwick will retry automatically.";
inline constexpr std::string_view kProblemWatchEnded = "Tailscale status updates were interrupted; reconnecting.";
inline constexpr std::string_view kDefaultHostname = "tarnwick";

struct Status {
  std::string hostname = std::string(kDefaultHostname);
  bool enabled = false;
  bool signed_in = false;
  // "Disconnected", "Starting", "Unavailable" or the node's own state ("Running", "NeedsLogin", ...).
  std::string state = "Disconnected";
  std::string auth_url;
  platform::tailscale::Identity identity;
  std::string node_id;
  bool https = false;
  bool stand_in = false;  // the node is the loopback stand-in
  std::string health;
  std::string error;
  uint64_t generation = 0;  // nodes made so far
  friend bool operator==(const Status&, const Status&) = default;
};

// The main UI's tailnet addresses as the window host reports them.
struct EndpointStatus {
  std::string primary_url;
  std::string fallback_url;
  std::string error;
  friend bool operator==(const EndpointStatus&, const EndpointStatus&) = default;
};

// Trimmed, lower-cased, 1 to 63 of a-z, 0-9 and "-", starting and ending with a letter or digit;
// else kErrInvalidHostname.
base::Result<std::string> NormalizeHostname(std::string_view name);

class Owner {
 public:
  // Reads state_dir/tailscale.json (a missing file means the defaults); the node's own folder is
  // state_dir/tailscale. The owner comes back beside any error, usable; nothing starts here.
  // `clock` (time-outs and the retry timer) must outlive the owner.
  static base::Partial<std::unique_ptr<Owner>> Open(const std::string& state_dir,
                                                    platform::tailscale::NodeFactory factory,
                                                    base::Clock& clock = base::RealClock());
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Starts the loop once (never after Close); it ends with `ctx` or Close.
  void Start(const base::Context& ctx);
  // Stops the loop, the watch and the node. Idempotent.
  void Close();

  tailscale::Status Status() const;
  // The status and a context that ends at the next change of the status or the endpoint.
  std::pair<tailscale::Status, base::Context> Observe() const;

  base::Error Connect();
  base::Error Disconnect();
  base::Error SignOut();
  // An invalid name gives a form error at "name" joined with kErrInvalidHostname.
  base::Error SetHostname(const std::string& name);

  void SetEndpointStatus(const std::string& primary, const std::string& fallback, const std::string& error);
  tailscale::EndpointStatus EndpointStatus() const;

  // The Connection operations.
  platform::tailscale::StatusSnapshot ConnectionStatus() const;
  base::Result<platform::http::Listener> Listen(const std::string& network, const std::string& address);
  base::Result<platform::http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name);
  std::string LocalAddress(int node_port);
  // This owner as the Connection the window host and the web gateway take.
  platform::tailscale::Connection* connection() { return &connection_; }

  struct Inbox;

 private:
  class AsConnection final : public platform::tailscale::Connection {
   public:
    explicit AsConnection(Owner& owner) : owner_(owner) {}
    platform::tailscale::StatusSnapshot Status() override { return owner_.ConnectionStatus(); }
    base::Result<platform::http::Listener> Listen(const std::string& network, const std::string& address) override {
      return owner_.Listen(network, address);
    }
    base::Result<platform::http::TLSConfig> TLSConfig(const base::Context& ctx, const std::string& dns_name) override {
      return owner_.TLSConfig(ctx, dns_name);
    }
    std::string LocalAddress(int node_port) override { return owner_.LocalAddress(node_port); }

   private:
    Owner& owner_;
  };
  struct Watch;

  Owner(std::string path, std::string dir, platform::tailscale::NodeFactory factory, base::Clock& clock);

  base::Error Request(bool enable, bool sign_out);
  base::Error WritePreferencesLocked(bool enabled, const std::string& hostname, bool signed_in) REQUIRES(mu_);
  // Writes `signed_in` when it differs from the stored flag.
  base::Error StoreSignedIn(bool signed_in) EXCLUDES(mu_);
  // Replaces the change signal; the returned function fires the old one (call it unlocked).
  base::CancelFunc ReplaceChangedLocked() REQUIRES(mu_);
  void Publish(tailscale::Status next) EXCLUDES(mu_);

  void Run(const base::Context& ctx);
  // One pass over the wishes; true when it should run again in 1 s.
  bool Reconcile(const base::Context& ctx) EXCLUDES(operation_, mu_);
  void StartWatchLocked(const base::Context& ctx) REQUIRES(operation_);
  void StopWatchLocked() REQUIRES(operation_);
  // Handles the end of watch `id`; false for a stale one (already stopped).
  bool WatchEnded(uint64_t id) EXCLUDES(operation_, mu_);

  const std::string path_;
  const std::string dir_;
  const platform::tailscale::NodeFactory factory_;
  base::Clock& clock_;
  const std::shared_ptr<Inbox> inbox_;
  AsConnection connection_{*this};

  mutable base::Mutex operation_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<platform::tailscale::Node> node_ GUARDED_BY(operation_);
  std::string node_hostname_ GUARDED_BY(operation_);
  std::unique_ptr<Watch> watch_ GUARDED_BY(operation_);
  uint64_t watch_seq_ GUARDED_BY(operation_) = 0;

  mutable base::Mutex mu_;
  tailscale::Status status_ GUARDED_BY(mu_);
  tailscale::EndpointStatus endpoint_ GUARDED_BY(mu_);
  base::Context changed_ GUARDED_BY(mu_) = base::Context::Background();
  base::CancelFunc fire_ GUARDED_BY(mu_);
  bool sign_out_ GUARDED_BY(mu_) = false;
  bool reconnect_ GUARDED_BY(mu_) = false;
  bool attempted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  base::Thread loop_ GUARDED_BY(mu_);
};

}  // namespace domain::tailscale
