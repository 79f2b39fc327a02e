#pragma once
// The usage UI service as the web UI calls it ("usage.UsageService").

#include "domain/usage/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::usage::ui {

platform::webapp::runtime::Binding<UsageService> UsageBinding();

}  // namespace domain::usage::ui
