/*
 * Ties three names the web UI can call to the RemoteAccessService methods that answer them, and
 * declares the changed event that the service sends.
 */
#include "domain/remoteaccess/ui/binding.h"

namespace domain::remoteaccess::ui {

platform::webapp::runtime::Binding<RemoteAccessService> RemoteAccessBinding() {
  return platform::webapp::runtime::Binding<RemoteAccessService>("remoteaccess.RemoteAccessService")
      .Bind("GetStatus", &RemoteAccessService::GetStatus)
      .Bind("SetPassword", &RemoteAccessService::SetPassword)
      .Bind("SignOutAllBrowserSessions", &RemoteAccessService::SignOutAllBrowserSessions)
      .Emits(kEventRemoteAccessChanged);
}

}  // namespace domain::remoteaccess::ui
