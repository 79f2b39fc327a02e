// The Task, Task run and Task Group tools' texts.

#include "domain/prompts/mcp/catalog.h"

namespace domain::prompts::mcp::internal {

namespace {

using Props = std::map<std::string, std::string>;

CatalogEntry Entry(std::string tool, std::string input, Callers callers, std::string description, Props props = {}) {
  return CatalogEntry{std::move(tool), std::move(input), callers,
                      MCPToolText{std::move(description), std::move(props)}};
}

constexpr std::string_view kProfileID =
    "Profile of the Task. Only Halvor passes it, for another Profile than the Turn Profile; normal Agents leave it "
    "out.";
constexpr std::string_view kTaskID = "Id of the Task, as list_tasks returned it.";

Props TaskFields() {
  return {
      {"name", "Task name, unique in its Profile."},
      {"prompt", "What each run does, written to stand on its own: a run sees nothing of this conversation."},
      {"agent_id",
       "The user Agent that runs the Task. Halvor must name it; a normal Agent leaves it out or passes its "
       "own id."},
      {"context_preload",
       "How much of the Agent's Memory each run sees: none, minimal, light, balanced, rich or max. "
       "none when left out."},
      {"input_paths",
       "Paths of files or folders each run works on; only the paths are stored, contents are read at "
       "run time."},
      {"output_destination",
       "Where a run's files go: the default per-run folder in the Agent's output folder, or a "
       "folder."},
      {"output_destination.kind", "default for the per-run Agent output folder, or folder."},
      {"output_destination.path", "With kind folder: an absolute or home-relative (~/...) folder path."},
      {"schedule_enabled", "Run on the schedule. Recurrence needs this and a complete schedule."},
      {"schedule", "When runs start automatically; see its fields."},
      {"post_final_reply_to_chat",
       "Post each run's final reply into the Agent's main chat, instead of a short notice."},
      {"group", "Id of the Task Group to file the Task in; empty for Ungrouped."},
  };
}

}  // namespace

CatalogPart TasksPart() {
  Props create = WithTaskSchedule(TaskFields());
  create["profile_id"] = std::string(kProfileID);
  Props update = TaskFields();
  for (auto& [path, text] : update) {
    if (path != "output_destination.kind" && path != "output_destination.path") text += " Omit to keep it.";
  }
  update["schedule_enabled"] = "Run on the schedule. Turning it off wipes the schedule on save. Omit to keep it.";
  update = WithTaskSchedule(std::move(update));
  update["profile_id"] = std::string(kProfileID);
  update["id"] = std::string(kTaskID);
  return {
      "tasks",
      {
          Entry("list_tasks", "ListTasksInput", Callers::kBoth,
                "List saved Tasks and the Task Groups of the Profile; a Task's group id is left out when it is "
                "Ungrouped. Halvor may list every Task or filter by Agent; normal Agents see only their own.",
                {{"profile_id", std::string(kProfileID)},
                 {"agent_id", "Only Tasks run by this Agent. Halvor's filter; a normal Agent always sees its own."}}),
          Entry("get_task", "GetTaskInput", Callers::kBoth,
                "Read one Task: its prompt, owning Agent, input paths, output destination, schedule and whether a run "
                "is queued or running.",
                {{"profile_id", std::string(kProfileID)}, {"id", std::string(kTaskID)}}),
          Entry("list_task_runs", "ListTaskRunsInput", Callers::kBoth,
                "List saved Task runs, filtered by Task, Agent, status, origin or time. Halvor may list all; normal "
                "Agents see only runs of their own Tasks.",
                {{"profile_id", std::string(kProfileID)},
                 {"time_range", "Filters by the run's creation time; queued and skipped runs are included."},
                 {"time_range.from", std::string(kTimeRangeFrom)},
                 {"time_range.before", std::string(kTimeRangeBefore)},
                 {"task_id", "Only runs of this Task."},
                 {"agent_id", "Only runs by this Agent."},
                 {"status", "Only runs in this status."},
                 {"origin", "on-demand or scheduled."}}),
          Entry("get_task_run", "GetTaskRunInput", Callers::kBoth,
                "Read one run record: status, final response, error, output links, usage and times. Normal Agents can "
                "read only runs of their own Tasks.",
                {{"profile_id", std::string(kProfileID)},
                 {"task_id", std::string(kTaskID)},
                 {"run_id", "Id of the run."}}),
          Entry("create_task", "CreateTaskInput", Callers::kBoth,
                "Create a Task with a name unique in its Profile. Halvor must name the owning user Agent; a normal "
                "Agent owns the Task it creates and any other Agent id is refused. Input paths are paths only. An "
                "omitted context_preload means none. The output destination is the default or a folder with a path. "
                "Recurrence needs schedule_enabled and a complete schedule. Read get_topic(\"tasks\") first.",
                create),
          Entry("update_task", "UpdateTaskInput", Callers::kBoth,
                "Update a Task: omitted fields stay as they are. Turning scheduling off wipes the schedule on save. "
                "Refused while a run is queued or running. Normal Agents can update only their own Tasks.",
                update),
          Entry("delete_task_impact", "DeleteTaskImpactInput", Callers::kBoth,
                "Compute what deleting a Task removes: its run count, bytes on disk and whether a run is active. Show "
                "it to the user before delete_task.",
                {{"profile_id", std::string(kProfileID)}, {"id", std::string(kTaskID)}}),
          Entry("delete_task", "DeleteTaskInput", Callers::kBoth,
                "Delete a Task and its run history, after delete_task_impact. Pass the Task's current name as "
                "confirmation yourself, without asking the user again. Refused while a run is queued or running.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", std::string(kTaskID)},
                 {"confirmation_name", "The Task's exact current name."}}),
          Entry("start_task_run", "StartTaskRunInput", Callers::kBoth,
                "Start a run of a Task now. When a run is already queued or running, that run is returned instead of "
                "a new one.",
                {{"profile_id", std::string(kProfileID)}, {"id", std::string(kTaskID)}}),
          Entry("create_task_group", "CreateTaskGroupInput", Callers::kAssistant,
                "Halvor-only: create an empty Task Group. Tasks are filed into it by naming the Group in create_task "
                "or update_task.",
                {{"profile_id", std::string(kProfileID)}, {"name", "Name of the Group."}}),
          Entry("rename_task_group", "RenameTaskGroupInput", Callers::kAssistant,
                "Halvor-only: rename a Task Group. Its Tasks, schedules and runs are unchanged. Renaming also repairs "
                "a broken Group.",
                {{"profile_id", std::string(kProfileID)},
                 {"id", "Id of the Group."},
                 {"name", "New name of the Group."}}),
          Entry("delete_task_group", "DeleteTaskGroupInput", Callers::kAssistant,
                "Halvor-only: delete a Task Group. Its Tasks become Ungrouped and keep their schedules and runs.",
                {{"profile_id", std::string(kProfileID)}, {"id", "Id of the Group."}}),
          Entry("cancel_task_run", "CancelTaskRunInput", Callers::kBoth,
                "Cancel a queued or running run. Normal Agents can cancel only runs of their own Tasks.",
                {{"profile_id", std::string(kProfileID)},
                 {"task_id", std::string(kTaskID)},
                 {"run_id", "Id of the run."}}),
      }};
}

}  // namespace domain::prompts::mcp::internal
