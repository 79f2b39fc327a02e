#pragma once
// The Tasks UI service as the web UI calls it ("tasks.TasksService").

#include "platform/webapp/runtime/bind.h"

namespace domain::tasks::ui {

// Only named here: whoever registers the binding holds the service, and so its header.
class TasksService;

platform::webapp::runtime::Binding<TasksService> TasksBinding();

}  // namespace domain::tasks::ui
