/*
 * Publishes four EventLogService lookups under the names the web UI calls, declares the event the
 * service emits, and ties its start-up and shutdown to the window host.
 */
#include "domain/eventlog/ui/binding.h"

namespace domain::eventlog::ui {

platform::webapp::runtime::Binding<EventLogService> EventLogBinding() {
  // The names are plain strings: renaming a C++ method does not rename the call the UI makes.
  return platform::webapp::runtime::Binding<EventLogService>("eventlog.EventLogService")
      .Bind("GetTaskRunFlow", &EventLogService::GetTaskRunFlow)
      .Bind("GetSavedTaskRunFlow", &EventLogService::GetSavedTaskRunFlow)
      .Bind("GetEventForTurn", &EventLogService::GetEventForTurn)
      .Bind("GetEventForTaskRun", &EventLogService::GetEventForTaskRun)
      .Emits(kEventAppended)
      .Hooks(&EventLogService::ServiceStartup, &EventLogService::ServiceShutdown);
}

}  // namespace domain::eventlog::ui
