#pragma once
// The Tasks UI binding service ("tasks.TasksService"): the Tasks page, the Task form and the
// chat view reach a Profile's Tasks only through it. It keeps no Task state: every call names
// its Profile, finds that Profile's Tasks Owner through the resolver and forwards to it,
// shaping the answers into the views of views.h. It also turns the Owners' change notices
// into "tasks:changed" and, for a run whose chat notice was posted, "chat:task-run-notification".
// Opening a run's output folder and the folder picker are for the native window only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/callback.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/public/records.h"
#include "domain/agents/public/registry.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/ui/views.h"
#include "platform/webapp/runtime/application.h"
#include "platform/webapp/runtime/event.h"

namespace domain::tasks::ui {

// A run whose output has no folder left to open (none was tracked, or it is gone or no folder).
inline constexpr base::Sentinel kErrNoTrackedOutputFolder{"tasks: task run has no tracked output folder"};

inline constexpr platform::webapp::runtime::EventType<TaskChangedEvent> kEventTasksChanged{"tasks:changed"};
inline constexpr platform::webapp::runtime::EventType<TaskRunChatNotificationEvent> kEventTaskRunNotification{
    "chat:task-run-notification"};

// One Profile's view of Tasks; the members stay valid while the scope is held.
struct TaskScope {
  std::string profile_id;
  std::shared_ptr<Owner> owner;
  std::shared_ptr<const agents::Registry> registry;
  std::shared_ptr<InputSourceResolver> input_sources;
  // The Profile's Agent directory (Agent Groups and their order); absent: no groups.
  std::function<base::Result<agents::AgentDirectory>()> agent_directory;
};

// Finds a Profile's Tasks (the composition root's runtime set).
class TaskOwners {
 public:
  virtual ~TaskOwners() = default;
  virtual base::Result<TaskScope> ResolveTasks(const std::string& profile_id) = 0;
};

// Opens a URL on the desktop ("file://" + a folder).
using OpenURLFunc = std::function<base::Error(const std::string& url)>;
// Runs the desktop's default handler on the URL.
base::Error OpenDesktopURL(const std::string& url);

struct TasksServiceOptions {
  // Absent: OpenDesktopURL once ServiceStartup has run; before it, "tasks: browser not configured".
  OpenURLFunc open;
  // Absent: the native open dialog of the running application.
  std::function<base::Result<std::vector<std::string>>(const base::Context&,
                                                       const platform::webapp::runtime::OpenDialogOptions&)>
      pick;
  // Whether the first call naming a Profile subscribes to its Owner. Off when the composition
  // root hands every Owner's notices to HandleTaskChange from the moment it builds the Owner.
  bool subscribe_on_resolve = true;
};

class TasksService {
 public:
  // `owners` and `files` (may be null) outlive the service.
  TasksService(TaskOwners* owners, referencedfiles::Manager* files, platform::webapp::runtime::Emitter emit,
               TasksServiceOptions options = {});
  ~TasksService();
  TasksService(const TasksService&) = delete;
  TasksService& operator=(const TasksService&) = delete;

  // ---- reads ----
  base::Result<ListTasksResponse> ListTasks(const ListTasksRequest& request);
  base::Result<TaskMutationResponse> GetTask(const TaskRequest& request);
  base::Result<ListTaskRunsResponse> ListTaskRuns(const ListTaskRunsRequest& request);
  base::Result<TaskRunResponse> GetTaskRun(const TaskRunRequest& request);
  base::Error MarkTaskRunRead(const TaskRunRequest& request);

  // ---- changes ----
  base::Result<TaskMutationResponse> CreateTask(const CreateTaskRequest& request);
  base::Result<TaskMutationResponse> UpdateTask(const UpdateTaskRequest& request);
  base::Result<DeleteTaskResponse> DeleteTask(const TaskRequest& request);
  base::Result<DeleteTaskImpactResponse> DeleteTaskImpact(const TaskRequest& request);
  base::Result<BulkTasksOutcome> DeleteTasks(const TasksSelectionRequest& request);
  base::Result<BulkTasksOutcome> SetTasksAgent(const TasksSelectionRequest& request);
  base::Error SetTasksGroup(const TasksSelectionRequest& request);
  base::Result<TaskRunMutationResponse> StartTaskRun(const StartTaskRunRequest& request);
  base::Result<TaskRunMutationResponse> StartTaskRunFromChat(const StartTaskRunFromChatRequest& request);
  base::Result<TaskRunMutationResponse> CancelTaskRun(const TaskRunRequest& request);
  base::Result<TaskGroupMutationResponse> CreateTaskGroup(const TaskGroupRequest& request);
  base::Result<TaskGroupMutationResponse> RenameTaskGroup(const TaskGroupRequest& request);
  base::Error DeleteTaskGroup(const TaskGroupRequest& request);
  base::Error MoveTaskDirectoryItem(const MoveTaskDirectoryItemRequest& request);
  base::Result<SchedulePreviewView> PreviewSchedule(const PreviewScheduleRequest& request);
  base::Result<TaskCreationRequest> PrepareTaskCreation(const PrepareTaskCreationRequest& request);

  // ---- host interactions ----
  // Native window only. Opens the run's first tracked output folder, when it is a folder on
  // disk (links resolved); the record is a file an Agent's CLI can write.
  base::Result<OpenTaskRunOutputResponse> OpenTaskRunOutput(const base::Context& ctx, const TaskRunRequest& request);
  // Native window only; a cancelled dialog is empty paths and no error.
  base::Result<PickTaskOutputFolderResponse> PickTaskOutputFolder(const base::Context& ctx);
  base::Result<TaskInputSource> ResolveTaskInputSource(const ResolveTaskPathRequest& request);
  base::Result<PickTaskOutputFolderResponse> ResolveTaskOutputFolder(const ResolveTaskPathRequest& request);

  // One change notice of an Owner: "tasks:changed", then the chat notice when the change's
  // run record carries a posted one. Any thread; takes no lock.
  void HandleTaskChange(const Change& change) const;

  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();
  size_t SubscriptionCount() EXCLUDES(mu_);

 private:
  base::Result<TaskScope> ScopeFor(const std::string& profile_id) EXCLUDES(mu_);
  base::Error OpenURL(const std::string& url) const;
  TaskView MakeTaskView(const Owner& owner, const TaskPresentation& p) const;
  base::Result<TaskMutationResponse> TaskReply(const TaskScope& scope, const std::string& task_id) const;
  base::Result<TaskRunMutationResponse> RunReply(const TaskScope& scope, const RunStart& start) const;

  TaskOwners* const owners_;
  referencedfiles::Manager* const files_;
  const platform::webapp::runtime::Emitter emit_;
  TasksServiceOptions options_;
  std::atomic<bool> started_{false};
  base::Mutex pick_mu_;
  platform::webapp::runtime::Application* app_ GUARDED_BY(pick_mu_) = nullptr;
  base::Mutex mu_;
  // One subscription per Owner; the weak pointer tells an Owner gone from one that took its
  // address.
  struct Subscription {
    std::weak_ptr<Owner> owner;
    base::Registration registration;
  };
  std::map<const Owner*, Subscription> subscriptions_ GUARDED_BY(mu_);
};

// The chat notice a run record carries, when it was posted: the "chat:task-run-notification"
// payload, projected referenced files included for a posted final reply.
std::optional<TaskRunChatNotificationEvent> TaskRunChatNotification(const RunRecord& record,
                                                                    referencedfiles::Manager* files);

}  // namespace domain::tasks::ui
