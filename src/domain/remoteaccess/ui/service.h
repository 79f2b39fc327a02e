#pragma once
// The remote-access UI binding service ("remoteaccess.RemoteAccessService"): the Settings page's
// Password card. Anyone may read the status; only the native window sets the password or signs
// out every remote browser. After each such change it sends "remoteaccess:changed".

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "platform/webapp/runtime/event.h"

namespace domain::remoteaccess::ui {

struct RemoteAccessChanged {};
TW_JSON_FIELDS(RemoteAccessChanged)
inline constexpr platform::webapp::runtime::EventType<RemoteAccessChanged> kEventRemoteAccessChanged{
    "remoteaccess:changed"};

struct AuthenticationStatus {
  bool password_set = false;
  bool can_administer = false;
  int64_t browser_sessions = 0;
};
TW_JSON_FIELDS(AuthenticationStatus, base::json::Field("passwordSet", &AuthenticationStatus::password_set),
               base::json::Field("canAdminister", &AuthenticationStatus::can_administer),
               base::json::Field("browserSessions", &AuthenticationStatus::browser_sessions))

// A remote browser asked to change what only the host may: answered 403.
inline constexpr base::Sentinel kErrAdministerLocally{
    "manage Remote access passwords from the native app or local Tarnwick address"};

class RemoteAccessService {
 public:
  RemoteAccessService(Manager* owner, platform::webapp::runtime::Emitter emit)
      : owner_(owner), emit_(std::move(emit)) {}

  base::Result<AuthenticationStatus> GetStatus(const base::Context& ctx);
  base::Error SetPassword(const base::Context& ctx, const std::string& password);
  base::Error SignOutAllBrowserSessions(const base::Context& ctx);

 private:
  Manager* owner_;
  platform::webapp::runtime::Emitter emit_;
};

}  // namespace domain::remoteaccess::ui
