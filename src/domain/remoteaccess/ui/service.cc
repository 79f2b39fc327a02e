/*
 * Answers status reads from the Manager's state and passes the two changing calls on only for a
 * caller allowed to administer locally. A change that succeeds is followed by the changed event; a
 * refused or failed one returns first.
 */
#include "domain/remoteaccess/ui/service.h"

#include "platform/callorigin/callorigin.h"

namespace domain::remoteaccess::ui {

namespace callorigin = platform::callorigin;

base::Result<AuthenticationStatus> RemoteAccessService::GetStatus(const base::Context& ctx) {
  TRY(callorigin::Resolve(ctx));
  remoteaccess::State state = owner_->State();
  AuthenticationStatus s;
  s.can_administer = callorigin::LocalAdministrationAllowed(ctx);
  s.password_set = state.available && state.password_set;
  // For any other caller the count keeps its default of 0, so a remote browser can't tell how many
  // sessions exist.
  if (s.can_administer) s.browser_sessions = static_cast<int64_t>(state.browser_sessions.size());
  return s;
}

base::Error RemoteAccessService::SetPassword(const base::Context& ctx, const std::string& password) {
  if (!callorigin::LocalAdministrationAllowed(ctx)) return kErrAdministerLocally;
  TRY(owner_->SetPassword(password));
  emit_(kEventRemoteAccessChanged, RemoteAccessChanged{});
  return {};
}

base::Error RemoteAccessService::SignOutAllBrowserSessions(const base::Context& ctx) {
  if (!callorigin::LocalAdministrationAllowed(ctx)) return kErrAdministerLocally;
  TRY(owner_->SignOutAllBrowserSessions());
  emit_(kEventRemoteAccessChanged, RemoteAccessChanged{});
  return {};
}

}  // namespace domain::remoteaccess::ui
