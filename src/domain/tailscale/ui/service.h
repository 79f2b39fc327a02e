#pragma once
// The Tailscale UI binding service ("tailscale.TailscaleService"): the Settings page's Tailscale
// card. Every caller reads the connection's status (remote browsers without the sign-in
// address, health, errors and the endpoint problem); only the native window changes it. It
// starts the owner's loop with the UI services, closes the owner at their shutdown and sends
// "tailscale:changed" after every change of the owner's status or of the main UI's addresses
// (changes close together fold into one event).

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/tailscale/owner.h"
#include "platform/webapp/runtime/event.h"

namespace domain::tailscale::ui {

struct TailscaleChanged {};
TW_JSON_FIELDS(TailscaleChanged)
inline constexpr platform::webapp::runtime::EventType<TailscaleChanged> kEventTailscaleChanged{"tailscale:changed"};

// What the card shows.
struct ConnectionStatus {
  std::string hostname;
  std::string primary_url;
  std::string fallback_url;
  std::string endpoint_error;  // administrators only
  bool can_administer = false;
  bool enabled = false;
  bool signed_in = false;
  std::string state;
  std::string auth_url;  // administrators only
  std::string name;
  std::string ipv4;
  std::string dns_name;
  bool https = false;
  bool stand_in = false;  // the loopback stand-in serves: reachable from this machine only
  std::string health;     // administrators only
  std::string error;      // administrators only
};
TW_JSON_FIELDS(
    ConnectionStatus, base::json::Field("hostname", &ConnectionStatus::hostname),
    base::json::Field("primaryURL", &ConnectionStatus::primary_url),
    base::json::Field("fallbackURL", &ConnectionStatus::fallback_url),
    base::json::Field("endpointError", &ConnectionStatus::endpoint_error),
    base::json::Field("canAdminister", &ConnectionStatus::can_administer),
    base::json::Field("enabled", &ConnectionStatus::enabled),
    base::json::Field("signedIn", &ConnectionStatus::signed_in), base::json::Field("state", &ConnectionStatus::state),
    base::json::Field("authURL", &ConnectionStatus::auth_url), base::json::Field("name", &ConnectionStatus::name),
    base::json::Field("ipv4", &ConnectionStatus::ipv4), base::json::Field("dnsName", &ConnectionStatus::dns_name),
    base::json::Field("https", &ConnectionStatus::https), base::json::Field("standIn", &ConnectionStatus::stand_in),
    base::json::Field("health", &ConnectionStatus::health), base::json::Field("error", &ConnectionStatus::error))

// A remote browser asked to change the tailnet connection: answered 403.
inline constexpr base::Sentinel kErrAdministerLocally{"manage Tailscale from the native app or local Tarnwick address"};

class TailscaleService {
 public:
  // `owner` outlives the service; `emit` may be empty.
  TailscaleService(Owner* owner, platform::webapp::runtime::Emitter emit);
  ~TailscaleService();
  TailscaleService(const TailscaleService&) = delete;
  TailscaleService& operator=(const TailscaleService&) = delete;

  base::Result<ConnectionStatus> GetStatus(const base::Context& ctx);
  base::Error Connect(const base::Context& ctx);
  base::Error Disconnect(const base::Context& ctx);
  base::Error SignOut(const base::Context& ctx);
  base::Error SetHostname(const base::Context& ctx, const std::string& name);

  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

 private:
  void StopWatcher();

  Owner* owner_;
  const platform::webapp::runtime::Emitter emit_;
  base::Mutex mu_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  base::Thread watcher_ GUARDED_BY(mu_);
};

}  // namespace domain::tailscale::ui
