#pragma once
// The Services UI service as the web UI calls it ("services.ServicesService").

#include "domain/services/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::services::ui {

platform::webapp::runtime::Binding<ServicesService> ServicesBinding();

}  // namespace domain::services::ui
