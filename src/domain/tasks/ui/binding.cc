/*
 * Builds the table through which the web UI reaches TasksService by name, pairing strings with
 * member functions and adding the event names and the lifecycle hooks. No service instance is made
 * or held here. Taking the member pointers needs the complete class, which is why service.h is
 * included in this file while binding.h gets by with a forward declaration.
 */
#include "domain/tasks/ui/binding.h"

#include "domain/tasks/ui/service.h"

namespace domain::tasks::ui {

platform::webapp::runtime::Binding<TasksService> TasksBinding() {
  // Callers use the strings, so a C++ method can be renamed freely while its string must stay. The
  // two events declared at the end are the ones HandleTaskChange emits.
  return platform::webapp::runtime::Binding<TasksService>("tasks.TasksService")
      .Bind("ListTasks", &TasksService::ListTasks)
      .Bind("GetTask", &TasksService::GetTask)
      .Bind("ListTaskRuns", &TasksService::ListTaskRuns)
      .Bind("GetTaskRun", &TasksService::GetTaskRun)
      .Bind("MarkTaskRunRead", &TasksService::MarkTaskRunRead)
      .Bind("CreateTask", &TasksService::CreateTask)
      .Bind("UpdateTask", &TasksService::UpdateTask)
      .Bind("DeleteTask", &TasksService::DeleteTask)
      .Bind("DeleteTaskImpact", &TasksService::DeleteTaskImpact)
      .Bind("DeleteTasks", &TasksService::DeleteTasks)
      .Bind("SetTasksAgent", &TasksService::SetTasksAgent)
      .Bind("SetTasksGroup", &TasksService::SetTasksGroup)
      .Bind("StartTaskRun", &TasksService::StartTaskRun)
      .Bind("StartTaskRunFromChat", &TasksService::StartTaskRunFromChat)
      .Bind("CancelTaskRun", &TasksService::CancelTaskRun)
      .Bind("CreateTaskGroup", &TasksService::CreateTaskGroup)
      .Bind("RenameTaskGroup", &TasksService::RenameTaskGroup)
      .Bind("DeleteTaskGroup", &TasksService::DeleteTaskGroup)
      .Bind("MoveTaskDirectoryItem", &TasksService::MoveTaskDirectoryItem)
      .Bind("PreviewSchedule", &TasksService::PreviewSchedule)
      .Bind("PrepareTaskCreation", &TasksService::PrepareTaskCreation)
      .Bind("OpenTaskRunOutput", &TasksService::OpenTaskRunOutput)
      .Bind("PickTaskOutputFolder", &TasksService::PickTaskOutputFolder)
      .Bind("ResolveTaskInputSource", &TasksService::ResolveTaskInputSource)
      .Bind("ResolveTaskOutputFolder", &TasksService::ResolveTaskOutputFolder)
      .Emits(kEventTasksChanged)
      .Emits(kEventTaskRunNotification)
      .Hooks(&TasksService::ServiceStartup, &TasksService::ServiceShutdown);
}

}  // namespace domain::tasks::ui
