#pragma once
// The Tasks UI service as the web UI calls it ("tasks.TasksService").

#include "domain/tasks/ui/service.h"
#include "platform/webapp/runtime/bind.h"

namespace domain::tasks::ui {

platform::webapp::runtime::Binding<TasksService> TasksBinding();

}  // namespace domain::tasks::ui
