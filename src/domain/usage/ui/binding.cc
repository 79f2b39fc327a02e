#include "domain/usage/ui/binding.h"

namespace domain::usage::ui {

platform::webapp::runtime::Binding<UsageService> UsageBinding() {
  return platform::webapp::runtime::Binding<UsageService>("usage.UsageService")
      .Bind("UsageSeries", &UsageService::UsageSeries)
      .Bind("UsagePeriods", &UsageService::UsagePeriods)
      .Hooks(&UsageService::ServiceStartup, nullptr);
}

}  // namespace domain::usage::ui
