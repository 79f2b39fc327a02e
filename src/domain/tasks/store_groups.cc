// Task Groups and the Task directory: group folders under task-groups/, the order file
// task-groups/order.json, and the arranged tree over them. Writers hold `definitions_mu_`
// from their first read to their last write; the listings take no lock.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/store.h"
#include "platform/filestore/filestore.h"

namespace domain::tasks {
namespace {

namespace gt = platform::grouptree;

// Groups never nest.
constexpr int kGroupDepth = 0;

// The groups and Tasks in the shape the grouptree calls take. TaskTreeSet fills both vectors
// already sorted.
struct TreeSet {
  std::vector<gt::Group> groups;
  std::vector<gt::Item> items;
};

// Groups by lower-cased name, then id; Tasks newest first, then id.
TreeSet TaskTreeSet(const std::map<std::string, TaskGroup>& groups, const std::vector<CheckedTask>& tasks) {
  std::vector<const TaskGroup*> sorted;
  sorted.reserve(groups.size());
  for (const auto& [name, g] : groups) sorted.push_back(&g);
  // Lower-casing puts "Alpha" before "beta". Names that differ only in case fall back to the id,
  // so the order doesn't depend on how the names are written on disk. A broken group sorts by its
  // directory name, which BrokenGroup gives it as a name.
  std::stable_sort(sorted.begin(), sorted.end(), [](const TaskGroup* a, const TaskGroup* b) {
    std::string la = internal::Lower(a->name), lb = internal::Lower(b->name);
    if (la != lb) return la < lb;
    return a->id < b->id;
  });
  TreeSet set;
  for (const TaskGroup* g : sorted) set.groups.push_back(gt::Group{g->id, "", g->report.IsBroken()});
  std::vector<const CheckedTask*> items;
  items.reserve(tasks.size());
  for (const CheckedTask& t : tasks) items.push_back(&t);
  // A Task created at 200 comes before one created at 100; with equal times the smaller id comes
  // first, which keeps the result the same from call to call.
  std::stable_sort(items.begin(), items.end(), [](const CheckedTask* a, const CheckedTask* b) {
    if (a->task.created_at != b->task.created_at) return a->task.created_at > b->task.created_at;
    return a->task.id < b->task.id;
  });
  for (const CheckedTask* t : items) {
    // The group id is passed as stored, even when no such group exists any more. Broken Tasks are
    // kept and flagged instead of being dropped.
    set.items.push_back(gt::Item{std::string(kDirectoryTask), t->task.id, t->task.group_id, t->report.IsBroken()});
  }
  return set;
}

// The directory name serves as both id and name, so a damaged group can still be listed, sorted
// and addressed by the id-based calls.
TaskGroup BrokenGroup(const std::string& name, std::string reason) {
  return TaskGroup{name, name, {std::string(integrity::kStatusBroken), {std::move(reason)}}};
}

TaskGroup HealthyGroup(std::string id, std::string name) {
  return TaskGroup{std::move(id), std::move(name), {std::string(integrity::kStatusHealthy), {}}};
}

// The trimmed name when no other group (ignoring case) has it.
base::Result<std::string> UniqueGroupName(const std::map<std::string, TaskGroup>& groups, std::string_view name,
                                          std::string_view except_id) {
  // Trimming comes first, so " Work " is compared and returned as "Work" and clashes with an
  // existing "work".
  std::string trimmed(base::strings::TrimSpace(name));
  if (trimmed.empty()) return TaskGroupNameError(kErrTaskGroupNameEmpty);
  const std::string folded = internal::FoldCase(trimmed);
  for (const auto& [key, g] : groups) {
    // A renamed group doesn't clash with itself, which lets "work" become "Work". Creation passes
    // an empty id, which matches no directory name, so every group is compared, broken ones by
    // their directory name.
    if (key == except_id) continue;
    if (internal::FoldCase(g.name) == folded) return TaskGroupNameError(kErrTaskGroupNameTaken);
  }
  return trimmed;
}

// Wraps the grouptree error so a caller can still recognise it, while the message adds the id of
// the group.
base::Error GroupBroken(std::string_view id) {
  return base::Wrapf(gt::kErrGroupBroken, "{}: {}", gt::kErrGroupBroken.text(), id);
}

// Works on a listing the caller already holds, so the check and the caller's later steps see the
// same groups. An empty id means Ungrouped and passes without a lookup.
base::Error UsableGroupIn(const std::map<std::string, TaskGroup>& groups, std::string_view group_id) {
  if (group_id.empty()) return {};
  auto it = groups.find(std::string(group_id));
  if (it == groups.end()) return WithDetail(kErrTaskGroupNotFound, group_id);
  if (it->second.report.IsBroken()) return GroupBroken(group_id);
  return {};
}

base::Error BrokenTaskError(const CheckedTask& t) {
  return base::Errorf("tasks: task definition is broken: {}", internal::JoinReasons(t.report.reasons, "; "));
}

}  // namespace

// The groups root is the tasks folder's parent joined with "task-groups".
std::string Store::GroupsRoot() const { return files_.Root() + "/task-groups"; }
// The order file lies beside the group folders; ListGroups passes over it because it is not a
// directory.
std::string Store::GroupOrderPath() const { return GroupsRoot() + "/order.json"; }
std::string Store::GroupPath(std::string_view group_id) const {
  return GroupsRoot() + "/" + std::string(group_id) + "/group.json";
}

// Hands the shared reader a run summary that is empty and successful, which is how the report ends
// up describing the definition alone. The form of the id is checked before the folder is looked
// at.
base::Result<CheckedTask> Store::GetDefinition(std::string_view task_id) const {
  if (!ValidTaskID(task_id)) return kErrInvalidTaskID;
  TRY(CheckTaskFolder(task_id));
  return ReadTaskWithRuns(std::string(task_id),
                          [](const std::string&) -> base::Result<RunsSummary> { return RunsSummary{}; });
}

// Takes no lock, so writers already holding definitions_mu_ can call it.
base::Result<std::vector<CheckedTask>> Store::ListDefinitions() const {
  return ListTasks([this](const std::string& id) {
    return ReadTaskWithRuns(id, [](const std::string&) -> base::Result<RunsSummary> { return RunsSummary{}; });
  });
}

// Has no error result: each problem becomes a broken group with its reason, so one damaged folder
// can't fail a whole listing. The name is validated before a path is built from it.
TaskGroup Store::ReadGroup(const std::string& name) const {
  if (!ValidTaskGroupID(name)) return BrokenGroup(name, "Task Group directory name is not a valid id");
  base::Result<std::string> text = internal::ReadRecordFile(GroupPath(name));
  if (!text.ok()) {
    // WriteGroup makes the folder before the file, so a write that fails in between leaves a
    // folder that is reported this way.
    if (base::Is(text.error(), base::kErrNotExist)) return BrokenGroup(name, "group.json is missing");
    return BrokenGroup(name, fmt::format("group.json unreadable: {}", text.error()));
  }
  base::Result<TaskGroupFile> file = internal::DecodeRecord<TaskGroupFile>(*text);
  if (!file.ok()) return BrokenGroup(name, fmt::format("group.json is not valid JSON: {}", file.error()));
  std::string trimmed(base::strings::TrimSpace(file->name));
  // Later writes find the folder through the id, so the two must agree. A folder copied to a new
  // name still carries the old id inside and is reported as broken.
  if (file->id != name) {
    return BrokenGroup(
        name, fmt::format("group.json id {} does not match directory id {}", base::Quote(file->id), base::Quote(name)));
  }
  if (trimmed.empty()) return BrokenGroup(name, "group.json name is empty");
  return HealthyGroup(file->id, std::move(trimmed));
}

// Each key is the directory name and equals the id of its group: ReadGroup either uses the name as
// the id or requires the two to match. The lookups by group id rely on this.
base::Result<std::map<std::string, TaskGroup>> Store::ListGroups() const {
  std::map<std::string, TaskGroup> out;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(GroupsRoot());
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return out;
    return base::Wrap(entries.error(), "tasks: list Task Groups");
  }
  for (const auto& entry : *entries) {
    if (!entry.is_dir) continue;
    out.emplace(entry.name, ReadGroup(entry.name));
  }
  return out;
}

base::Result<Directory> Store::ListDirectory(const std::vector<CheckedTask>& tasks) const {
  Directory out;
  out.groups = TRY(ListGroups());
  TreeSet set = TaskTreeSet(out.groups, tasks);
  // The stored order is only read here; listing the directory doesn't rewrite order.json.
  out.roots = gt::Arrange(set.groups, set.items, kGroupDepth, gt::ReadOrder(GroupOrderPath()));
  return out;
}

// Serves both creation and renaming, since an existing folder is accepted. Only id and name are
// stored; the integrity report is worked out again on each read.
base::Error Store::WriteGroup(const TaskGroup& group) const {
  if (!ValidTaskGroupID(group.id)) return kErrInvalidTaskGroupID;
  const std::string dir = GroupsRoot() + "/" + group.id;
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "tasks: create Task Group directory");
  return platform::filestore::WriteJSONFile(dir + "/group.json", TaskGroupFile{group.id, group.name}, 0600);
}

// Takes the listing by value because the new group is added to it. The caller must have read it
// under the lock still held, or the uniqueness check could miss a group made since.
base::Result<TaskGroup> Store::CreateGroupLocked(std::map<std::string, TaskGroup> groups, std::string_view name) {
  std::string trimmed = TRY(UniqueGroupName(groups, name, ""));
  std::string id = TRY(RandomTaskGroupID());
  TaskGroup group = HealthyGroup(id, trimmed);
  TRY(WriteGroup(group));
  // The listing was read before the write, so the new group is added by hand; the arrangement
  // below needs it among the groups to place it.
  groups[id] = group;
  std::vector<CheckedTask> tasks = TRY(ListDefinitions());
  TreeSet set = TaskTreeSet(groups, tasks);
  // The empty sibling puts the new group at the end of the top level.
  std::vector<gt::Ref> order = TRY(gt::MoveBefore(set.groups, set.items, kGroupDepth, "",
                                                  gt::ReadOrder(GroupOrderPath()), kDirectoryGroup, id, gt::Ref{}));
  TRY(gt::WriteOrder(GroupOrderPath(), order));
  return group;
}

base::Result<TaskGroup> Store::CreateGroup(std::string_view name) {
  // Held from the listing to the last write, so two calls with the same name can't both pass the
  // uniqueness check.
  base::MutexLock lock(definitions_mu_);
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  return CreateGroupLocked(std::move(groups), name);
}

base::Result<TaskGroup> Store::GroupNamed(std::string_view name) {
  std::string trimmed(base::strings::TrimSpace(name));
  if (trimmed.empty()) return TaskGroup{};
  // Lookup and creation share one lock, so two callers asking for the same new name end up with
  // one group.
  base::MutexLock lock(definitions_mu_);
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  const std::string folded = internal::FoldCase(trimmed);
  // Hand-edited files may hold two such names: the first by directory name wins.
  for (const auto& [key, g] : groups) {
    if (internal::FoldCase(g.name) != folded) continue;
    // A broken group goes by its directory name, so this happens when the requested name equals
    // that, ignoring case. It is an error, and no second group is created.
    if (g.report.IsBroken()) return GroupBroken(g.id);
    return g;
  }
  return CreateGroupLocked(std::move(groups), trimmed);
}

// The id stays the same, so the Tasks filed in the group and its place in order.json need no
// change. The existence check matters because WriteGroup would create a folder for any valid id.
base::Result<TaskGroup> Store::RenameGroup(std::string_view group_id, std::string_view name) {
  base::MutexLock lock(definitions_mu_);
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  if (!groups.contains(std::string(group_id))) return WithDetail(kErrTaskGroupNotFound, group_id);
  std::string trimmed = TRY(UniqueGroupName(groups, name, group_id));
  // Built afresh, not copied from the listing, so renaming a group with a damaged group.json
  // replaces that file with a good one. If the directory name itself is not a valid id, WriteGroup
  // refuses.
  TaskGroup group = HealthyGroup(std::string(group_id), std::move(trimmed));
  TRY(WriteGroup(group));
  return group;
}

// Tasks are released first, then the order entry goes, and the folder is removed last. If an
// earlier step fails the group is still listed, so the call can be repeated.
base::Error Store::DeleteGroup(std::string_view group_id) {
  base::MutexLock lock(definitions_mu_);
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  if (!groups.contains(std::string(group_id))) return WithDetail(kErrTaskGroupNotFound, group_id);
  std::vector<CheckedTask> tasks = TRY(ListDefinitions());
  for (CheckedTask& t : tasks) {
    // Broken Tasks keep their files untouched, old group id included; MoveTaskInto treats an id
    // without a group as Ungrouped.
    if (t.task.group_id != group_id || t.report.IsBroken()) continue;
    t.task.group_id.clear();
    TRY(WriteTask(t.task));
  }
  TRY(gt::WriteOrder(GroupOrderPath(), gt::Without(gt::ReadOrder(GroupOrderPath()), kDirectoryGroup, group_id)));
  std::error_code ec;
  // With an error code the removal reports failure instead of throwing, and a folder that is
  // already gone is no error.
  std::filesystem::remove_all(GroupsRoot() + "/" + std::string(group_id), ec);
  if (ec) {
    base::Error cause = base::Errno("remove", GroupsRoot() + "/" + std::string(group_id), ec.value());
    return base::Wrapf(cause, "tasks: delete Task Group {}: {}", group_id, cause);
  }
  return {};
}

base::Error Store::RequireUsableGroup(std::string_view group_id) const {
  if (group_id.empty()) return {};
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  return UsableGroupIn(groups, group_id);
}

// Works in two passes: every Task is read and checked before the first is written. With three ids
// of which the last is broken, none is changed. The order file is not touched.
base::Error Store::SetTasksGroup(const std::vector<std::string>& task_ids, std::string_view group_id) {
  base::MutexLock lock(definitions_mu_);
  TRY(RequireUsableGroup(group_id));
  std::vector<Task> filed;
  for (const std::string& id : task_ids) {
    if (!ValidTaskID(id)) return kErrInvalidTaskID;
    CheckedTask t = TRY(GetDefinition(id));
    if (t.report.IsBroken()) return BrokenTaskError(t);
    filed.push_back(std::move(t.task));
  }
  for (Task& t : filed) {
    // Tasks already in the group are not rewritten.
    if (t.group_id == group_id) continue;
    t.group_id = std::string(group_id);
    TRY(WriteTask(t));
  }
  return {};
}

// Changes both the file and the entry in `tasks`, because the caller builds the tree from that
// vector afterwards.
base::Error Store::MoveTaskInto(std::vector<CheckedTask>& tasks, const std::map<std::string, TaskGroup>& groups,
                                std::string_view task_id, std::string_view group_id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const CheckedTask& t) { return t.task.id == task_id; });
  if (it == tasks.end()) return WithDetail(kErrNotFound, task_id);
  // A stored id whose group no longer exists counts as Ungrouped. Moving such a Task to the top
  // level therefore returns below without a write.
  std::string current = groups.contains(it->task.group_id) ? it->task.group_id : std::string();
  // Comes before the broken check on purpose of order: a broken Task can still change places
  // within its group, but can't go to another one.
  if (current == group_id) return {};
  if (it->report.IsBroken()) return base::Error::New("tasks: task definition is broken");
  TRY(UsableGroupIn(groups, group_id));
  if (it->task.group_id != group_id) {
    Task task = it->task;
    task.group_id = std::string(group_id);
    TRY(WriteTask(task));
  }
  it->task.group_id = std::string(group_id);
  return {};
}

// Membership is kept in task.json and position in order.json, so a Task move may write both. The
// Task is refiled first, and the tree is then built from the updated vector, so `arrange` finds it
// under its new parent. An unknown kind is refused before anything is written.
base::Error Store::MoveDirectoryItemLocked(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                           const Arrangement& arrange) {
  std::map<std::string, TaskGroup> groups = TRY(ListGroups());
  std::vector<CheckedTask> tasks = TRY(ListDefinitions());
  if (kind == kDirectoryTask) {
    TRY(MoveTaskInto(tasks, groups, id, parent_group_id));
  } else if (kind == kDirectoryGroup) {
    if (!parent_group_id.empty()) {
      return base::Wrapf(gt::kErrMaxDepth, "tasks: Task Groups don't nest: {}", gt::kErrMaxDepth.text());
    }
  } else {
    return base::Errorf("tasks: unknown directory item kind {}", base::Quote(kind));
  }
  TreeSet set = TaskTreeSet(groups, tasks);
  std::vector<gt::Ref> order =
      TRY_WRAP(arrange(set.groups, set.items, kGroupDepth, gt::ReadOrder(GroupOrderPath())), "tasks: move");
  return gt::WriteOrder(GroupOrderPath(), order);
}

base::Error Store::MoveDirectoryItem(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                     std::string_view before_id) {
  base::MutexLock lock(definitions_mu_);
  gt::Ref before;
  // The sibling takes the kind of the moved entry, so a Task can only be placed before a Task and
  // a group before a group. Left empty, it means the end.
  if (!before_id.empty()) before = gt::Ref{std::string(kind), std::string(before_id)};
  return MoveDirectoryItemLocked(kind, id, parent_group_id,
                                 [&](const std::vector<gt::Group>& groups, const std::vector<gt::Item>& items,
                                     int depth, const std::vector<gt::Ref>& stored) {
                                   return gt::MoveBefore(groups, items, depth, parent_group_id, stored, kind, id,
                                                         before);
                                 });
}

// Differs from MoveDirectoryItem only in the arrangement it passes: index 0 instead of a sibling.
// Meant for callers that already hold definitions_mu_.
base::Error Store::PlaceFirstLocked(std::string_view kind, std::string_view id, std::string_view parent_group_id) {
  return MoveDirectoryItemLocked(kind, id, parent_group_id,
                                 [&](const std::vector<gt::Group>& groups, const std::vector<gt::Item>& items,
                                     int depth, const std::vector<gt::Ref>& stored) {
                                   return gt::Move(groups, items, depth, parent_group_id, stored, kind, id, 0);
                                 });
}

base::Error Store::PlaceFirst(std::string_view kind, std::string_view id, std::string_view parent_group_id) {
  base::MutexLock lock(definitions_mu_);
  return PlaceFirstLocked(kind, id, parent_group_id);
}

// Rewrites order.json without the Task's entry and leaves the Task's own folder alone. Reading and
// writing back must happen under one lock, or a move made in between would be lost.
base::Error Store::ForgetTaskLocked(std::string_view task_id) {
  return gt::WriteOrder(GroupOrderPath(), gt::Without(gt::ReadOrder(GroupOrderPath()), kDirectoryTask, task_id));
}

}  // namespace domain::tasks
