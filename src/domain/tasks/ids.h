#pragma once
// Task ids, run ids and Task folder names share one rule; new ids are drawn from the kernel's
// random source and carry no time order.

#include <string>
#include <string_view>

#include "base/result.h"

namespace domain::tasks {

// 1 to 64 bytes; the first a-z or 0-9, every later one a-z, 0-9, "_" or "-".
bool ValidTaskID(std::string_view id);
// "group_" followed by 16 hexadecimal digits in either case.
bool ValidTaskGroupID(std::string_view id);

// "task_" + 16 lower-case hex digits (8 random bytes). Error: "tasks: random id: ...".
base::Result<std::string> RandomTaskID();
// "group_" + 16 lower-case hex digits. Error: "tasks: random Task Group id: ...".
base::Result<std::string> RandomTaskGroupID();
// "run_" + 16 lower-case hex digits. Error: "tasks: random run id: ...".
base::Result<std::string> RandomRunID();

}  // namespace domain::tasks
