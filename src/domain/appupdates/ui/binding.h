#pragma once
// The application update UI service as the web UI calls it ("appupdates.ApplicationUpdateService").

#include "domain/appupdates/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::appupdates::ui {

platform::webapp::runtime::Binding<ApplicationUpdateService> ApplicationUpdateBinding();

}  // namespace domain::appupdates::ui
