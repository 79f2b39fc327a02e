#pragma once
// Task Groups (task-groups/<group id>/group.json) and the Task directory: the arranged tree of
// Task Groups and Tasks that the Tasks page draws, ordered by task-groups/order.json.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "domain/integrity/integrity.h"
#include "platform/grouptree/grouptree.h"

namespace domain::tasks {

struct TaskGroup {
  std::string id;
  std::string name;
  integrity::Report report;  // not stored
  friend bool operator==(const TaskGroup&, const TaskGroup&) = default;
};

// group.json: "id" and "name".
struct TaskGroupFile {
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(TaskGroupFile, base::json::Field("id", &TaskGroupFile::id),
               base::json::Field("name", &TaskGroupFile::name))

struct Directory {
  std::map<std::string, TaskGroup> groups;  // by directory name, broken ones included
  std::vector<platform::grouptree::Node> roots;
};

inline constexpr std::string_view kDirectoryTask = "task";
inline constexpr std::string_view kDirectoryGroup = platform::grouptree::kGroupKind;

}  // namespace domain::tasks
