// Bulk actions of the Tasks screen and the "/task:" chat command.

#include <map>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/tasks/files.h"
#include "domain/tasks/owner.h"

namespace domain::tasks {
namespace {

namespace fe = platform::formerrors;

// Why one step of a bulk action failed: the form errors' sentences, or the error's text.
std::string Reason(const base::Error& err) {
  // Several form errors become one line, joined by single spaces: "A." and "B." give "A. B.". They
  // come first because their messages are already written for the user.
  if (const auto* list = base::As<fe::ListError>(err)) {
    std::string out;
    for (const fe::Error& e : list->list().errors) out += (out.empty() ? "" : " ") + e.message;
    return out;
  }
  // The sentence is the user's: the chain behind it goes to the log.
  if (base::Is(err, kErrNotFound)) return "it no longer exists.";
  base::log::Printf("tasks: bulk change: {}", err);
  return "it could not be changed on disk; the log says why.";
}

// The Task name of a "/task: <name>" message.
base::Result<std::string> TaskNameFromChatCommand(std::string_view message) {
  // Trimmed twice, here and after the prefix: "  /task:   Daily report  " becomes "/task:   Daily
  // report", and cutting the six characters of "/task:" and trimming again leaves "Daily report".
  std::string_view text = base::strings::TrimSpace(message);
  // Tested before the prefix because a bare "/task" has no colon and would otherwise get the less
  // helpful prefix message.
  if (text == "/task") return base::Error::New("choose a Task from the / menu or use /task: <Task name>");
  constexpr std::string_view kPrefix = "/task:";
  // The match is case-sensitive: "/Task:" and "/TASK:" are refused here.
  if (!text.starts_with(kPrefix)) return base::Error::New("Task commands use /task: <Task name>");
  std::string name(base::strings::TrimSpace(text.substr(kPrefix.size())));
  if (name.empty()) return base::Error::New("choose a Task from the / menu or name it after /task:");
  return name;
}

}  // namespace

// What the user can fix goes into `list`; the returned error is kept for other Store failures.
// Broken and running Tasks are in the result too, so the caller must check `list.Err()` before
// acting on it.
base::Result<std::vector<CheckedTask>> Owner::CheckBulk(const std::vector<std::string>& task_ids,
                                                        fe::List& list) const {
  std::vector<CheckedTask> out;
  if (task_ids.empty()) {
    list.Add("", text_("Select at least one Task."));
    return out;
  }
  for (const std::string& id : task_ids) {
    base::Result<CheckedTask> got = store_->Get(internal::Trimmed(id));
    if (!got.ok()) {
      if (base::Is(got.error(), kErrNotFound) || base::Is(got.error(), kErrInvalidTaskID)) {
        // Added once per missing id, so two unknown ids give the same sentence twice. The loop
        // goes on, to report every problem of the selection together.
        list.Add("", text_("A selected Task no longer exists. Select the Tasks again."));
        continue;
      }
      // Leaves at once and takes precedence over form errors gathered so far, since the callers'
      // TRY returns it before they look at `list`.
      return got.error();
    }
    if (got->report.IsBroken()) {
      // Names the Task by id, as its file can't be read. A broken Task gets this sentence alone,
      // even if it also has an active run.
      list.Add("", text_.Printf("%s can't be read. Repair or remove it, then try again.", {got->task.id}));
    } else if (got->active_run) {
      list.Add("", text_.Printf("%s is running. Wait for its run to finish, or cancel it, then try again.",
                                {got->task.name}));
    }
    out.push_back(std::move(got).release_value());
  }
  return out;
}

// Applies `step` to the Tasks as CheckBulk read them, not as they are now, so `step` itself must
// cope with a Task that has changed or gone since.
BulkOutcome Owner::EachTask(const std::vector<CheckedTask>& tasks, std::string_view stop_sentence,
                            const std::function<base::Error(const CheckedTask&)>& step) const {
  BulkOutcome out;
  for (const CheckedTask& t : tasks) {
    if (base::Error err = step(t)) {
      // `applied` doesn't hold the failing Task yet: when the second of three fails, the text says
      // "1 of 3". Earlier changes stay; nothing is rolled back.
      out.message = text_.Printf(stop_sentence, {static_cast<int64_t>(out.applied.size()),
                                                 static_cast<int64_t>(tasks.size()), t.task.name, Reason(err)});
      return out;
    }
    out.applied.push_back(t.task.id);
  }
  out.completed = true;
  return out;
}

base::Result<BulkOutcome> Owner::BulkSetAgent(const std::vector<std::string>& task_ids, std::string_view agent_id_in) {
  if (store_ == nullptr) return StoreNotConfigured();
  const std::string agent_id = internal::Trimmed(agent_id_in);
  fe::List list;
  // An Agent problem is only noted, not returned, so the user sees it together with the problems
  // of the selection. An error from the lookup itself does return here.
  switch (TRY(StatusOfAgent(agent_id))) {
    case AgentStatus::kNoneGiven:
      list.Add("agentId", text_("Choose the Agent that does these Tasks."));
      break;
    case AgentStatus::kMissing:
      list.Add("agentId", text_("That Agent no longer exists. Choose another."));
      break;
    case AgentStatus::kBroken:
      list.Add("agentId", text_("That Agent needs repair before it can do Tasks. Repair it or choose another."));
      break;
    case AgentStatus::kUsable:
      break;
  }
  std::vector<CheckedTask> tasks = TRY(CheckBulk(task_ids, list));
  // The last point at which nothing has been changed. From here on failures are reported in the
  // outcome, not as an error.
  TRY(list.Err());
  return EachTask(tasks, "Changed %d of %d Tasks. %s wasn't changed: %s", [&](const CheckedTask& c) -> base::Error {
    const Task& t = c.task;
    // Success without a write: the Task still counts as applied, but its updated time stays and
    // Update doesn't check it again.
    if (t.agent_id == agent_id) return {};
    // Update takes a whole Draft, so everything but the Agent is carried over from the Task. A
    // Draft field not copied here would reach Update with its default value.
    Draft d;
    d.name = t.name;
    d.agent_id = agent_id;
    d.prompt = t.prompt;
    d.context_preload = t.context_preload;
    d.input_sources = t.input_sources;
    d.output_destination = t.output_destination;
    d.schedule_enabled = t.schedule_enabled;
    d.schedule = t.schedule;
    d.post_final_reply_to_chat = t.post_final_reply_to_chat;
    d.permission_modes = t.permission_modes;
    return Update(t.id, d).error();
  });
}

base::Result<BulkOutcome> Owner::BulkDelete(const std::vector<std::string>& task_ids) {
  if (store_ == nullptr) return StoreNotConfigured();
  fe::List list;
  std::vector<CheckedTask> tasks = TRY(CheckBulk(task_ids, list));
  TRY(list.Err());
  // An id selected twice passes the check twice, then its second deletion finds nothing and ends
  // the action there.
  return EachTask(tasks, "Deleted %d of %d Tasks. %s wasn't deleted: %s",
                  [&](const CheckedTask& c) { return Delete(c.task.id); });
}

base::Result<RunStart> Owner::StartFromChatCommand(const base::Context& ctx, std::string_view agent_id_in,
                                                   std::string_view message) {
  const std::string name = TRY(TaskNameFromChatCommand(message));
  std::vector<CheckedTask> tasks = TRY(List(""));
  int same_name = 0;
  for (const CheckedTask& t : tasks) {
    if (!t.task.name.empty() && t.task.name == name) ++same_name;
  }
  // Counted over the Tasks of every Agent and before the Agent is looked at, so a name shared with
  // another Agent's Task is refused too.
  if (same_name >= 2) {
    return base::Error::New(
        fmt::format("This Task cannot run because another Task in this Profile is also named {}. Rename one of them "
                    "so every Task name is unique.",
                    base::Quote(name)));
  }
  const std::string agent_id = internal::Trimmed(agent_id_in);
  for (const CheckedTask& t : tasks) {
    // The name is unique by now, so at most one Task can match. Another Agent's Task falls through
    // to the same error as an unknown name.
    if (t.task.name == name && t.task.agent_id == agent_id) return StartOnDemand(ctx, t.task.id);
  }
  return base::Error::New(fmt::format("no Task named {} belongs to this Agent", base::Quote(name)));
}

}  // namespace domain::tasks
