#pragma once
// The input-sources UI service as the web UI calls it ("inputsources.InputSourcesService").

#include "domain/inputsources/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::inputsources::ui {

platform::webapp::runtime::Binding<InputSourcesService> InputSourcesBinding();

}  // namespace domain::inputsources::ui
