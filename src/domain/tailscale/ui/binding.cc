/*
 * Builds the table that ties web-callable names to the service's methods, declares the event it
 * sends and registers its startup and shutdown hooks.
 */
#include "domain/tailscale/ui/binding.h"

namespace domain::tailscale::ui {

platform::webapp::runtime::Binding<TailscaleService> TailscaleBinding() {
  // The quoted strings are what the web UI calls, so renaming a C++ method must leave them as they
  // are.
  return platform::webapp::runtime::Binding<TailscaleService>("tailscale.TailscaleService")
      .Bind("GetStatus", &TailscaleService::GetStatus)
      .Bind("Connect", &TailscaleService::Connect)
      .Bind("Disconnect", &TailscaleService::Disconnect)
      .Bind("SignOut", &TailscaleService::SignOut)
      .Bind("SetHostname", &TailscaleService::SetHostname)
      .Emits(kEventTailscaleChanged)
      .Hooks(&TailscaleService::ServiceStartup, &TailscaleService::ServiceShutdown);
}

}  // namespace domain::tailscale::ui
