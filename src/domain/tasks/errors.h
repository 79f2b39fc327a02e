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

// "<sentinel text>: <detail>", matching the sentinel.
base::Error WithDetail(const base::Sentinel& sentinel, std::string_view detail);

// The error of every operation on an absent Store.
base::Error StoreNotConfigured();

}  // namespace domain::tasks
