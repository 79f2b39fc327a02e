/*
 * Binds the web UI's "GetDashboard" call to DashboardService, with ServiceStartup as the first
 * hook and none for the second.
 */
#include "domain/dashboard/ui/binding.h"

namespace domain::dashboard::ui {

platform::webapp::runtime::Binding<DashboardService> DashboardBinding() {
  return platform::webapp::runtime::Binding<DashboardService>("dashboard.DashboardService")
      .Bind("GetDashboard", &DashboardService::GetDashboard)
      .Hooks(&DashboardService::ServiceStartup, nullptr);
}

}  // namespace domain::dashboard::ui
