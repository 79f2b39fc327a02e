#pragma once
// Whether a saved Task's input sources can still be used, with one sentence per source that
// cannot, for the user. Looks at the disk each call, following links; no state, no lock.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "domain/tasks/records.h"

namespace domain::tasks {

struct InputSourceProblem {
  int64_t index = 0;  // position in the Task's input sources, from 0
  std::string message;
  friend bool operator==(const InputSourceProblem&, const InputSourceProblem&) = default;
};

// In the order of the sources; empty when every source is usable.
std::vector<InputSourceProblem> InspectInputSources(const std::vector<InputSource>& sources);
// "tasks: task is degraded because an input source cannot be used: " and the sentences.
base::Error ValidateInputSources(const std::vector<InputSource>& sources);

}  // namespace domain::tasks
