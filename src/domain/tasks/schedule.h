#pragma once
// Schedules: their limits and messages, how a submitted or stored schedule is normalised and
// when a save keeps its anchor, and the recurrence arithmetic (the next due time after an
// instant, the due starts inside a window). Pure functions over signed 64-bit Unix
// milliseconds, a zone and a week start (0 = Sunday .. 6 = Saturday; anything else is Monday);
// safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "domain/tasks/records.h"
#include "platform/localtime/localtime.h"

namespace domain::tasks {

using platform::localtime::Zone;

// Instants are representable within 100,000,000 days either side of 1970-01-01 UTC.
inline constexpr int64_t kMaxScheduleMs = 8'640'000'000'000'000;
inline constexpr int64_t kMaxIntervalMinutes = 153'722'867;
inline constexpr int64_t kMaxIntervalHours = 2'562'047;
inline constexpr int64_t kMaxIntervalDays = 106'751;
inline constexpr int64_t kMaxWeeklyEvery = 14'285'714;
inline constexpr int64_t kMaxMonthlyEvery = 3'571'428;

int NormalizeWeekStartsOn(int weekday);

// ms, or "tasks: next scheduled time exceeds the supported timestamp range".
base::Result<int64_t> ScheduleTimestamp(int64_t ms);

// "HH:MM" (trimmed; each part a decimal integer with an optional sign) -> (hour, minute).
base::Result<std::pair<int, int>> ParseScheduleClock(std::string_view text);

// The recurrence of the schedule's kind (compared exactly); ValidateSchedule also requires an
// anchor.
base::Error ValidateScheduleConfig(const Schedule& s);
base::Error ValidateSchedule(const Schedule& s);

// A submitted schedule: texts trimmed, state zeroed, then checked.
base::Result<Schedule> NormalizeScheduleConfig(const Schedule& submitted);
// A stored schedule: texts trimmed, state kept, checked with its anchor.
base::Result<Schedule> NormalizeScheduleForRead(const Schedule& stored);
// What to store for a submission: the previous anchor and state when the recurrence is the
// same, else anchored at `now`; the next run filled in.
base::Result<std::optional<Schedule>> PrepareScheduleForSave(const std::optional<Schedule>& submitted,
                                                             const std::optional<Schedule>& previous, int64_t now,
                                                             const Zone& zone, int week_start);
// Kinds, every recurrence field of all three kinds, weekday order and catch-up equal.
bool SameScheduleRecurrence(const Schedule& a, const Schedule& b);

// The first due time strictly after t.
base::Result<int64_t> NextDueAfterWithWeekStart(int64_t t, const Zone& zone, int week_start, const Schedule& s);
base::Result<int64_t> NextIntervalDueAfter(int64_t t, const Zone& zone, const Schedule& s);

struct DueStarts {
  int64_t count = 0;
  int64_t first = 0;
  int64_t last = 0;
  friend bool operator==(const DueStarts&, const DueStarts&) = default;
};
// The due starts in (s, e].
base::Result<DueStarts> DueStartsWithWeekStart(int64_t s, int64_t e, const Zone& zone, int week_start,
                                               const Schedule& schedule);
base::Result<DueStarts> DueIntervalStarts(int64_t s, int64_t e, const Zone& zone, const Schedule& schedule);

// Calendar helpers over day numbers (days since 1970-01-01).
int64_t LocalWeekStartDay(int64_t instant, const Zone& zone, int week_start);
int64_t MonthsBetween(int64_t day_a, int64_t day_b);
int DaysInMonth(int64_t year, int month);

}  // namespace domain::tasks
