/*
 * Ties five methods of the update service to call names for the web UI, together with two events
 * and the startup and shutdown hooks.
 */
#include "domain/appupdates/ui/binding.h"

namespace domain::appupdates::ui {

// The string names are what callers use, so renaming a C++ method leaves the call name as it was,
// while changing a string here changes the name the UI must call.
platform::webapp::runtime::Binding<ApplicationUpdateService> ApplicationUpdateBinding() {
  return platform::webapp::runtime::Binding<ApplicationUpdateService>("appupdates.ApplicationUpdateService")
      .Bind("GetStatus", &ApplicationUpdateService::GetStatus)
      .Bind("CheckForUpdates", &ApplicationUpdateService::CheckForUpdates)
      .Bind("DownloadUpdate", &ApplicationUpdateService::DownloadUpdate)
      .Bind("RestartToUpdate", &ApplicationUpdateService::RestartToUpdate)
      .Bind("SetChannel", &ApplicationUpdateService::SetChannel)
      .Emits(kEventChanged)
      .Emits(kEventCheckResult)
      .Hooks(&ApplicationUpdateService::ServiceStartup, &ApplicationUpdateService::ServiceShutdown);
}

}  // namespace domain::appupdates::ui
