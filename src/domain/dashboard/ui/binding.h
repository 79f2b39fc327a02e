#pragma once
// The dashboard UI service as the web UI calls it ("dashboard.DashboardService").

#include "domain/dashboard/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::dashboard::ui {

platform::webapp::runtime::Binding<DashboardService> DashboardBinding();

}  // namespace domain::dashboard::ui
