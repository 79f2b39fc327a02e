// Task Groups and the directory through the Owner: each change runs on the Store, publishes
// one whole-Profile notice on success, and (for the group forms) explains what a user can fix
// as a form error.

#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/owner.h"

namespace domain::tasks {
namespace {

// Counted after trimming: 80 characters pass and 81 are refused.
constexpr size_t kMaxTaskGroupNameChars = 80;

// A Group name a page lists beside every other: bounded like a Task's.
base::Error CheckGroupNameLength(std::string_view name) {
  // Looks only at the length. A blank name goes on to the Store, whose error ExplainGroupChange
  // turns into a sentence.
  platform::formerrors::List list;
  platform::formerrors::AddIfTooLong(list, "name", base::strings::TrimSpace(name), kMaxTaskGroupNameChars);
  return list.Err();
}

}  // namespace

// Turns the three Store errors a user can act on into form errors. Success and other errors pass
// through unchanged.
base::Error Owner::ExplainGroupChange(base::Error err) const {
  if (!err) return err;
  platform::formerrors::List list;
  if (base::Is(err, kErrTaskGroupNameEmpty)) {
    list.Add("name", text_("Give the Group a name."));
  } else if (base::Is(err, kErrTaskGroupNameTaken)) {
    list.Add("name", text_("Another Task Group already uses this name. Choose another."));
  } else if (base::Is(err, kErrTaskGroupNotFound)) {
    // The empty field name means the error concerns the Group as a whole, since no input could
    // correct it.
    list.Add("", text_("This Task Group no longer exists."));
  } else {
    return err;
  }
  // The Store's error stays in the chain, so callers can still test for it with base::Is.
  return base::Join(list.Err(), std::move(err));
}

base::Result<Directory> Owner::GetDirectory(const std::vector<CheckedTask>& tasks) const {
  if (store_ == nullptr) return StoreNotConfigured();
  return store_->ListDirectory(tasks);
}

base::Result<TaskGroup> Owner::CreateGroup(std::string_view name) {
  if (store_ == nullptr) return StoreNotConfigured();
  // Checked before the Store call, so a name that is too long changes nothing.
  TRY(CheckGroupNameLength(name));
  base::Result<TaskGroup> group = store_->CreateGroup(name);
  if (!group.ok()) return ExplainGroupChange(group.error());
  // An empty Change names no Task and no run, which tells listeners to read the whole directory
  // again.
  Publish(Change{});
  return group;
}

base::Result<TaskGroup> Owner::GroupNamed(std::string_view name) {
  if (store_ == nullptr) return StoreNotConfigured();
  TRY(CheckGroupNameLength(name));
  base::Result<TaskGroup> group = store_->GroupNamed(name);
  if (!group.ok()) return ExplainGroupChange(group.error());
  // Also when nothing changed: the callers read afresh either way.
  Publish(Change{});
  return group;
}

base::Result<TaskGroup> Owner::RenameGroup(std::string_view group_id, std::string_view name) {
  if (store_ == nullptr) return StoreNotConfigured();
  TRY(CheckGroupNameLength(name));
  // The id is trimmed here, while the name goes to the Store as it was given.
  base::Result<TaskGroup> group = store_->RenameGroup(internal::Trimmed(group_id), name);
  if (!group.ok()) return ExplainGroupChange(group.error());
  Publish(Change{});
  return group;
}

base::Error Owner::DeleteGroup(std::string_view group_id) {
  if (store_ == nullptr) return StoreNotConfigured();
  if (base::Error err = store_->DeleteGroup(internal::Trimmed(group_id))) return ExplainGroupChange(err);
  Publish(Change{});
  return {};
}

base::Error Owner::MoveDirectoryItem(std::string_view kind, std::string_view id, std::string_view parent_group_id,
                                     std::string_view before_id) {
  if (store_ == nullptr) return StoreNotConfigured();
  // Unlike the Group forms, a failure here is returned as the Store gave it, without a form error.
  TRY(store_->MoveDirectoryItem(kind, internal::Trimmed(id), internal::Trimmed(parent_group_id),
                                internal::Trimmed(before_id)));
  Publish(Change{});
  return {};
}

base::Error Owner::SetTasksGroup(const std::vector<std::string>& task_ids, std::string_view group_id) {
  if (store_ == nullptr) return StoreNotConfigured();
  TRY(store_->SetTasksGroup(task_ids, internal::Trimmed(group_id)));
  Publish(Change{});
  return {};
}

// Creating and placing are two steps with no undo. If placing fails, the Task is already saved and
// is returned together with the error, so callers must look at both parts.
base::Partial<Task> Owner::CreateInGroup(std::string_view group_id, const Draft& draft) {
  base::Result<Task> created = Create(draft);
  if (!created.ok()) return {Task{}, created.error()};
  Task task = std::move(created).value();
  // No Group was asked for, and Create has already sent its notice.
  if (group_id.empty()) return {std::move(task), base::Error()};
  if (store_ == nullptr) return {std::move(task), StoreNotConfigured()};
  if (base::Error err = store_->PlaceFirst(kDirectoryTask, task.id, group_id)) return {std::move(task), err};
  // A second notice, because the one from Create went out before the Task had its place.
  Publish(Change{});
  // This copy was made before the placing, so the Group is filled in by hand.
  task.group_id = std::string(group_id);
  return {std::move(task), base::Error()};
}

}  // namespace domain::tasks
