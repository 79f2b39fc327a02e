#pragma once
// What the conversations ask of other domains, for those domains to implement.

#include <string>
#include <string_view>

#include "base/result.h"

namespace domain::conversation {

// What a transcript's task-run entry shows of its run record.
struct TaskRunFacts {
  std::string task_name;
  std::string status;
};

// The Task runs of a Profile, as the history reads them: the Tasks owner implements it.
class TaskRunReader {
 public:
  virtual ~TaskRunReader() = default;
  // The run record's facts (both ids trimmed); an error when the record is missing,
  // unreadable or the Tasks have no store.
  virtual base::Result<TaskRunFacts> GetRun(std::string_view task_id, std::string_view run_id) = 0;
};

}  // namespace domain::conversation
