#pragma once
// The Task engine's sentinel errors, compared with base::Is, also through wrapping. An
// operation that adds an id to one writes "<sentinel text>: <id>".

#include <string_view>

#include "base/error.h"

namespace domain::tasks {

inline constexpr base::Sentinel kErrNotFound{"tasks: not found"};
inline constexpr base::Sentinel kErrInvalidTaskID{"tasks: invalid task id"};
inline constexpr base::Sentinel kErrDuplicateTaskName{"tasks: task name already exists in this Profile"};
inline constexpr base::Sentinel kErrTaskHasActiveRun{"tasks: task has queued or running run"};
inline constexpr base::Sentinel kErrScheduleWeekdayRequired{"tasks: weekly schedule requires at least one weekday"};
inline constexpr base::Sentinel kErrScheduleIntervalTooLong{"tasks: schedule interval is too long"};
inline constexpr base::Sentinel kErrMonthlyScheduleNoDate{"tasks: monthly schedule has no valid calendar date"};

// Task definitions through the Owner.
inline constexpr base::Sentinel kErrOutputNotFolder{"tasks: output destination must be a folder"};
inline constexpr base::Sentinel kErrOutputInspect{"tasks: inspect output destination"};
inline constexpr base::Sentinel kErrAgentHasActiveRun{"tasks: agent has queued or running run"};

// Task Groups.
inline constexpr base::Sentinel kErrTaskGroupNotFound{"tasks: Task Group not found"};
inline constexpr base::Sentinel kErrInvalidTaskGroupID{"tasks: invalid Task Group id"};
inline constexpr base::Sentinel kErrTaskGroupName{"tasks: a Task Group needs a name no other Task Group uses"};
// The two name errors: each matches itself and kErrTaskGroupName (made by TaskGroupNameError).
inline constexpr base::Sentinel kErrTaskGroupNameEmpty{
    "tasks: a Task Group needs a name no other Task Group uses: the name is empty"};
inline constexpr base::Sentinel kErrTaskGroupNameTaken{
    "tasks: a Task Group needs a name no other Task Group uses: another Task Group uses it"};
// kErrTaskGroupNameEmpty or kErrTaskGroupNameTaken as an error that also matches kErrTaskGroupName.
base::Error TaskGroupNameError(const base::Sentinel& which);

// "<sentinel text>: <detail>", matching the sentinel.
base::Error WithDetail(const base::Sentinel& sentinel, std::string_view detail);

// The error of every operation on an absent Store.
base::Error StoreNotConfigured();

}  // namespace domain::tasks
