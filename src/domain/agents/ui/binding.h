#pragma once
// The Agents UI service as the web UI calls it ("agents.AgentsService").

#include "domain/agents/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::agents::ui {

platform::webapp::runtime::Binding<AgentsService> AgentsBinding();

}  // namespace domain::agents::ui
