#pragma once
// The setup UI service as the web UI calls it ("providers.SetupService").

#include "domain/providers/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::providers::ui {

platform::webapp::runtime::Binding<SetupService> SetupBinding();

}  // namespace domain::providers::ui
