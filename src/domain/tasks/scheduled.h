#pragma once
// What the Scheduler hands the Runner for one examined window of a Task's schedule: the due
// starts it found and the schedule facts a run saves under "trigger" "schedule".

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "domain/tasks/records.h"

namespace domain::tasks {

struct ScheduledDispatch {
  ScheduledStartRange starts;
  ScheduleRunTrigger trigger;
  friend bool operator==(const ScheduledDispatch&, const ScheduledDispatch&) = default;
};

// The Runner as the Scheduler reaches it.
class ScheduledRunner {
 public:
  virtual ~ScheduledRunner() = default;
  // The run record that now covers the window: a new run, the queued run it was merged
  // into, or a "skipped" record while the Task's run is running.
  virtual base::Result<RunRecord> RunScheduledWindow(const base::Context& ctx, std::string_view task_id,
                                                     const ScheduledDispatch& dispatch) = 0;
  // The "skipped" record saved for the window (blank reason: "scheduled start skipped").
  virtual base::Result<RunRecord> SkipScheduledWindow(const base::Context& ctx, std::string_view task_id,
                                                      const std::string& reason, const ScheduledDispatch& dispatch) = 0;
};

// A dispatch completed from itself: an empty range with a due time is one start at it; then
// missing due time, window bounds and missed figures come from the range.
ScheduledDispatch NormalizeScheduledDispatch(ScheduledDispatch d);
// The range of a queued run after a new window merged into it.
ScheduledStartRange MergeScheduledStarts(const ScheduledStartRange& queued, const ScheduledStartRange& added);
// The trigger of a queued run after a new window merged into it, over the merged range.
ScheduleRunTrigger MergeScheduleTrigger(const ScheduleRunTrigger& queued, const ScheduleRunTrigger& added,
                                        const ScheduledStartRange& merged);

}  // namespace domain::tasks
