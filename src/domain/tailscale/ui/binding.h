#pragma once
// The Tailscale UI service as the web UI calls it ("tailscale.TailscaleService").

#include "domain/tailscale/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::tailscale::ui {

platform::webapp::runtime::Binding<TailscaleService> TailscaleBinding();

}  // namespace domain::tailscale::ui
