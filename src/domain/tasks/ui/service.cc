/*
 * Answers the web UI's task calls: a method that works on stored tasks resolves the profile to a
 * TaskScope through ScopeFor, hands the work to that scope's Owner, and turns the result into view
 * structs with the helpers at the top. ScopeFor also subscribes to the Owner's changes, which
 * HandleTaskChange passes on as UI events while started_ is set. mu_ guards the subscription map
 * and pick_mu_ the application pointer. ServiceStartup has to run before events flow and before
 * the built-in opener and folder dialog can be used. Opening and picking folders also require a
 * native caller.
 */
#include "domain/tasks/ui/service.h"

#include "domain/tasks/input_sources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "platform/callorigin/callorigin.h"
#include "platform/imageasset/imageasset.h"
#include "platform/paths/paths.h"
#include "platform/webapp/runtime/service.h"

namespace domain::tasks::ui {
namespace {

namespace rt = platform::webapp::runtime;

// An empty weekday list goes out as an absent value, not as an empty array. DomainDays is the way
// back and accepts both forms, so absent and empty mean the same to the domain.
std::optional<std::vector<int64_t>> DaysView(const std::vector<int64_t>& days) {
  if (days.empty()) return std::nullopt;
  return days;
}
Weekdays DomainDays(const std::optional<std::vector<int64_t>>& days) {
  if (!days) return {};
  return Weekdays(days->begin(), days->end());
}

std::string Trim(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }
// Gives the form of a path meant for people, with the home folder collapsed. Views carry it beside
// the real path, which stays the one to send back or open.
std::string Display(const std::string& path) { return path.empty() ? "" : platform::paths::CollapseHome(path); }

IntegrityView Healthy() { return IntegrityView{std::string(integrity::kStatusHealthy), std::nullopt}; }
// A report whose status is blank counts as healthy, and its reasons are then dropped; otherwise
// status and reasons pass through unchanged.
IntegrityView ViewOf(const integrity::Report& r) {
  if (std::string(r.status).empty()) return Healthy();
  return IntegrityView{std::string(r.status), r.reasons};
}

TaskOutputDestination OutputView(const OutputDestination& d) { return {d.kind, d.path, Display(d.path)}; }

TaskSchedule ScheduleView(const Schedule& s) {
  TaskSchedule v;
  v.kind = s.kind;
  v.interval = {s.interval.every, s.interval.unit};
  v.weekly = {s.weekly.every, DaysView(s.weekly.weekdays), s.weekly.time};
  v.monthly = {s.monthly.every, s.monthly.day_of_month, s.monthly.time};
  v.catch_up = s.catch_up;
  v.anchor_at = s.anchor_at;
  v.next_run_at = s.next_run_at;
  v.last_checked_at = s.last_checked_at;
  v.last_dispatched_at = s.last_dispatched;
  return v;
}

// The recurrence of a schedule the form sent; the Owner sets the anchor and run times.
Schedule DomainSchedule(const TaskSchedule& v) {
  Schedule s;
  // The interval, weekly and monthly parts are copied whatever kind says, so the choice of the
  // part that applies is left to the Owner.
  s.kind = v.kind;
  s.interval = {v.interval.every, v.interval.unit};
  s.weekly = {v.weekly.every, DomainDays(v.weekly.weekdays), v.weekly.time};
  s.monthly = {v.monthly.every, v.monthly.day_of_month, v.monthly.time};
  s.catch_up = v.catch_up;
  return s;
}

Draft DomainDraft(const TaskDraftRequest& r) {
  Draft d;
  d.name = r.name;
  d.agent_id = r.agent_id;
  d.prompt = r.prompt;
  d.context_preload = r.context_preload;
  for (const TaskInputSource& s : r.input_sources) d.input_sources.push_back(InputSource{s.kind, s.path});
  d.output_destination = {r.output_destination.kind, r.output_destination.path};
  d.schedule_enabled = r.schedule_enabled;
  // Without a schedule in the request the draft's schedule keeps its default, even when
  // schedule_enabled is true; the two fields travel independently.
  if (r.schedule) d.schedule = DomainSchedule(*r.schedule);
  d.post_final_reply_to_chat = r.post_final_reply_to_chat;
  d.permission_modes = r.permission_modes;
  return d;
}

// Shows where output would go by default, before a run, or even a task, exists. Parts not known
// yet are filled with visible placeholders: a blank task id gives <task-id>, and the run part is
// always <run-id>. The result is therefore for display and not a folder to open. A blank agent id
// gives an empty string.
std::string DefaultOutputDisplayPath(const Owner& owner, std::string_view agent_id, std::string_view task_id) {
  const std::string agent = Trim(agent_id);
  if (agent.empty()) return "";
  std::string task = Trim(task_id).empty() ? std::string("<task-id>") : std::string(task_id);
  std::string path = owner.DefaultOutputPath(agent, task, "<run-id>");
  return Display(path);
}

// Flattens a presented run into its view. Only unread, agent_name and output_links come from the
// presentation; the rest, including the task name, is read from the run record itself.
TaskRunView RunView(const RunPresentation& p) {
  const RunRecord& r = p.record;
  TaskRunView v;
  v.id = r.id;
  v.unread = p.unread;
  v.task_id = r.task_id;
  v.task_name = r.task_name;
  v.agent_id = r.agent_id;
  v.agent_name = p.agent_name;
  v.status = r.status;
  v.origin = {r.origin.kind, r.origin.requested_at, r.origin.source};
  v.context_preload = r.context_preload;
  // Sources of a run are shown as recorded: InspectInputSources is not called here, while
  // MakeTaskView does call it for a task's current sources.
  for (const InputSource& s : r.input_sources) v.input_sources.push_back({s.kind, s.path, Display(s.path), ""});
  v.output_destination = OutputView(r.output_destination);
  for (const OutputLink& l : p.output_links) v.output_links.push_back({l.label, l.path, l.kind, l.tracked});
  v.rendered_prompt = r.rendered_prompt;
  v.final_response = r.final_response;
  v.error = r.error;
  if (r.sign_in_failure)
    v.sign_in_failure = TaskRunSignInFailure{r.sign_in_failure->invoker, r.sign_in_failure->provider};
  v.provider_session_id = r.provider_session_id;
  const UsageRollup& u = r.usage;
  // Filled by position, so the order must follow the field order of the view struct. Two
  // neighbouring counters swapped here would still compile and show wrong figures. The list of
  // subagents starts empty and is filled by the loop below.
  v.usage = {u.input_tokens,
             u.output_tokens,
             u.cache_read_tokens,
             u.cache_creation_tokens,
             u.context_window,
             u.first_round_prompt_tokens,
             u.last_round_prompt_tokens,
             u.cost_usd,
             u.cost_source,
             u.latency_ms,
             {}};
  for (const SubagentRollup& s : u.subagents) {
    v.usage.subagents.push_back({s.model, s.input_tokens, s.output_tokens, s.cache_read_tokens, s.cache_creation_tokens,
                                 s.cost_usd, s.cost_source});
  }
  v.scheduled_starts = {r.scheduled_starts.count, r.scheduled_starts.first_at, r.scheduled_starts.last_at};
  const ScheduleRunTrigger& t = r.trigger.schedule;
  // Also filled by position: a field added to the view's schedule trigger needs its value at the
  // same place in this list. The weekdays go through DaysView, so an empty set is sent as absent.
  v.trigger.schedule = {t.kind,
                        t.interval_every,
                        t.interval_unit,
                        t.weekly_every,
                        DaysView(t.weekly_weekdays),
                        t.weekly_week_starts_on,
                        t.monthly_every,
                        t.monthly_day_of_month,
                        t.local_time,
                        t.catch_up,
                        t.due_at,
                        t.window_start_at,
                        t.window_end_at,
                        t.missed,
                        t.missed_count,
                        t.missed_first_at,
                        t.missed_last_at,
                        t.coalesced,
                        t.coalesced_count,
                        t.coalesced_first_at,
                        t.coalesced_last_at};
  v.skip_reason = r.skip_reason;
  v.created_at = r.created_at;
  v.queued_at = r.queued_at;
  v.started_at = r.started_at;
  v.completed_at = r.completed_at;
  v.duration_ms = r.duration_ms;
  v.updated_at = r.updated_at;
  return v;
}

// The Agent choices of the Task form, in Agent directory order, with where each Agent is filed.
struct AgentChoices {
  std::vector<TaskAgentOption> options;
  std::vector<TaskAgentDirectoryNode> directory;
};

struct GroupPath {
  std::string id;
  std::vector<std::string> names;
  std::string emoji;
};

// Walks the directory depth first. The path argument works as a stack of the groups around the
// current node, pushed before the recursion and popped after it, so it is back to its old state on
// return. It holds pointers into nodes, which must stay alive and unchanged during the walk.
// Agents are appended to order as they are met, grouped or not.
void IndexAgentGroups(const std::vector<agents::AgentDirectoryNode>& nodes,
                      std::vector<const agents::GroupSummary*>& path, std::map<std::string, GroupPath>& where,
                      std::vector<std::string>& order) {
  for (const agents::AgentDirectoryNode& n : nodes) {
    if (n.kind == "group") {
      path.push_back(&n.group);
      IndexAgentGroups(n.children, path, where, order);
      path.pop_back();
    } else if (n.kind == "agent") {
      order.push_back(n.id);
      // An agent at the top level has no entry in where, which AgentOptions reads as no group.
      if (path.empty()) continue;
      // The id and emoji come from the innermost group, while names lists the groups from the
      // outermost inwards.
      GroupPath g{path.back()->id, {}, path.back()->emoji};
      for (const agents::GroupSummary* s : path) g.names.push_back(s->name);
      where[n.id] = std::move(g);
    }
  }
}

// Copies the directory down to the agents on offer. Children are built first, so a group left with
// none is dropped, and so is a group that holds only such groups.
std::vector<TaskAgentDirectoryNode> AgentTree(const std::vector<agents::AgentDirectoryNode>& nodes,
                                              const std::map<std::string, TaskAgentOption>& offered) {
  std::vector<TaskAgentDirectoryNode> out;
  for (const agents::AgentDirectoryNode& n : nodes) {
    if (n.kind == "group") {
      std::vector<TaskAgentDirectoryNode> children = AgentTree(n.children, offered);
      if (children.empty()) continue;
      out.push_back({"group", n.id, n.group.name, n.group.emoji, std::move(children)});
    } else if (n.kind == "agent" && offered.contains(n.id)) {
      // An agent node carries just its id, with name and emoji left blank and no children value; a
      // group has a children list. The agent's own details are in the options list.
      out.push_back({"agent", n.id, "", "", std::nullopt});
    }
  }
  return out;
}

// Works in three steps: collect the agents on offer from the Registry, settle their order from the
// directory, then emit the options in that order with their group details. The order may name
// agents that are not on offer, such as assistants, and the last step skips those. An error from
// the Registry or the directory fails the whole call.
base::Result<AgentChoices> AgentOptions(const TaskScope& scope) {
  std::vector<agents::Agent> listed = TRY(scope.registry->List());
  std::map<std::string, TaskAgentOption> offered;
  std::vector<std::string> listed_order;
  for (const agents::Agent& a : listed) {
    if (a.IsAssistant()) continue;
    TaskAgentOption o;
    o.id = a.id;
    o.name = a.name.empty() ? a.id : a.name;
    o.emoji = a.display.emoji;
    o.color = a.display.color;
    // A managed avatar reference becomes a path that names the profile and the agent; other values
    // pass through as stored.
    o.avatar = platform::imageasset::IsManagedReference(a.display.avatar, "avatar")
                   ? "/identity-images/profiles/" + scope.profile_id + "/agents/" + a.id + "/" + a.display.avatar
                   : a.display.avatar;
    // No task exists for a mere choice of agent, so the empty task id makes the path show the
    // <task-id> placeholder.
    o.default_task_output_display_path = DefaultOutputDisplayPath(*scope.owner, a.id, "");
    o.integrity = Healthy();
    listed_order.push_back(a.id);
    offered.emplace(a.id, std::move(o));
  }
  AgentChoices out;
  std::vector<std::string> order;
  std::map<std::string, GroupPath> where;
  if (scope.agent_directory) {
    agents::AgentDirectory dir = TRY(scope.agent_directory());
    std::vector<const agents::GroupSummary*> path;
    IndexAgentGroups(dir.roots, path, where, order);
    out.directory = AgentTree(dir.roots, offered);
  } else {
    // Without a directory source the agents form one flat list in Registry order. The where map
    // stays empty, so no option gets group fields.
    order = listed_order;
    for (const std::string& id : order) out.directory.push_back({"agent", id, "", "", std::nullopt});
  }
  // Agents the directory does not show yet come last, in the Registry's order.
  for (const std::string& id : listed_order) {
    // With a directory order of b, a and a Registry list of a, b, c, only c is added, giving b, a,
    // c.
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  for (const std::string& id : order) {
    auto it = offered.find(id);
    if (it == offered.end()) continue;
    TaskAgentOption o = it->second;
    if (auto g = where.find(id); g != where.end()) {
      o.group_id = g->second.id;
      // For an agent in Ops inside Work, the names Work and Ops give the path "Work / Ops" and a
      // depth of 2, with the id and emoji of Ops.
      for (const std::string& name : g->second.names) o.group_path += (o.group_path.empty() ? "" : " / ") + name;
      o.group_emoji = g->second.emoji;
      o.group_depth = static_cast<int64_t>(g->second.names.size());
    }
    out.options.push_back(std::move(o));
  }
  return out;
}

// Converts the tree level by level, keeping the order of siblings and passing on the Owner's rules
// for where a node may be moved.
std::vector<TaskDirectoryNode> DirectoryNodes(const std::vector<platform::grouptree::Node>& nodes) {
  std::vector<TaskDirectoryNode> out;
  for (const platform::grouptree::Node& n : nodes) {
    out.push_back({n.kind, n.id, DirectoryNodes(n.children), n.movable, n.allowed_parent_ids});
  }
  return out;
}

// A folder on disk, links resolved: the path to open, or nothing.
std::optional<std::string> RealFolder(const std::string& path) {
  // realpath writes up to PATH_MAX bytes into the caller's buffer. It fails for a path that does
  // not exist, so a deleted folder ends here as nothing.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  struct stat st {};
  // Tests the resolved path, so a link to a folder is accepted, while a file, or a link to one, is
  // refused.
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(resolved);
}

std::string FileURL(const std::string& path) {
  // The path escaped as a URL path: the separators stay, every other byte outside the
  // unreserved and sub-delimiter characters is percent-encoded.
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

}  // namespace

base::Error OpenDesktopURL(const std::string& url) {
  return base::Wrap(base::process::OpenWithDesktop(url), "tasks: open folder");
}

// Turns a run's chat notification into the UI event, or into nothing unless it has been posted and
// is of one of the two kinds handled here. The files manager may be null; a reply then goes out
// without referenced files.
std::optional<TaskRunChatNotificationEvent> TaskRunChatNotification(const RunRecord& r,
                                                                    referencedfiles::Manager* files) {
  const ChatNotification& n = r.chat_notification;
  if (n.state != "posted") return std::nullopt;
  TaskRunChatNotificationEvent e;
  if (n.kind == "marker") {
    e.kind = "task-run";
  } else if (n.kind == "task-reply") {
    e.kind = "task-reply";
  } else {
    return std::nullopt;
  }
  // Takes the first time that is set: posted, then completed, then updated. With posted_at 0,
  // completed_at 0 and updated_at 500, the event carries 500.
  e.ts = n.posted_at != 0 ? n.posted_at : (r.completed_at != 0 ? r.completed_at : r.updated_at);
  e.stream = Trim(n.stream);
  if (e.stream.empty()) e.stream = "in-app-default";
  e.profile_id = r.profile_id;
  e.agent_id = r.agent_id;
  e.task_id = r.task_id;
  e.task_run_id = r.id;
  e.task_name = r.task_name;
  e.status = r.status;
  e.active = true;
  // Only a reply carries the final response as its body; a marker event leaves the body and
  // referenced files at their defaults.
  if (e.kind == "task-reply") {
    e.body = r.final_response;
    if (files != nullptr) e.referenced_files = files->Project({"task", r.final_response, {}});
  }
  return e;
}

// The owners and files pointers are kept but not owned, so both must outlive the service. Either
// may be null: ScopeFor then reports that the store is not configured, and notifications skip file
// references.
TasksService::TasksService(TaskOwners* owners, referencedfiles::Manager* files, rt::Emitter emit,
                           TasksServiceOptions options)
    : owners_(owners), files_(files), emit_(std::move(emit)), options_(std::move(options)) {}

// Subscription callbacks capture this, so the subscriptions have to end before the members they
// use are destroyed. A repeated shutdown does no harm, since the map is empty the second time.
TasksService::~TasksService() { (void)ServiceShutdown(); }

// Stores the running application for the folder dialog, under the lock PickTaskOutputFolder reads
// it with, then opens the gate for events. Changes reported before this point are dropped by
// HandleTaskChange, not queued.
base::Error TasksService::ServiceStartup(const base::Context& ctx) {
  {
    base::MutexLock lock(pick_mu_);
    app_ = rt::RunningApplication(ctx);
  }
  started_ = true;
  return {};
}

base::Error TasksService::ServiceShutdown() {
  // Cleared first, so that a change arriving while the subscriptions are being ended is not sent
  // to the UI.
  started_ = false;
  std::map<const Owner*, Subscription> ended;
  {
    base::MutexLock lock(mu_);
    // The swap takes the subscriptions out in one step, keeping mu_ held only briefly.
    ended.swap(subscriptions_);
  }
  ended.clear();  // each registration ends outside the lock
  return {};
}

size_t TasksService::SubscriptionCount() {
  base::MutexLock lock(mu_);
  return subscriptions_.size();
}

// Runs as the callback of each Owner subscription. One change can give two events: the general
// one, sent while the service is started, and then a chat notification if the change carries a run
// record that TaskRunChatNotification accepts.
void TasksService::HandleTaskChange(const Change& change) const {
  if (!started_) return;
  emit_(kEventTasksChanged, TaskChangedEvent{change.profile_id, change.task_id, change.run_id});
  if (!change.record) return;
  if (std::optional<TaskRunChatNotificationEvent> e = TaskRunChatNotification(*change.record, files_)) {
    emit_(kEventTaskRunNotification, *e);
  }
}

// Resolves a profile to its tasks and, as a side effect, makes sure the service listens to that
// profile's Owner. UI events for an Owner thus begin with the first call that resolves it, not at
// startup. Turning subscribe_on_resolve off leaves just the lookup.
base::Result<TaskScope> TasksService::ScopeFor(const std::string& profile_id) {
  if (owners_ == nullptr) return StoreNotConfigured();
  TaskScope scope = TRY(owners_->ResolveTasks(profile_id));
  if (!scope.owner) return StoreNotConfigured();
  if (!options_.subscribe_on_resolve) return scope;
  // Held across both the lookup and Subscribe, so two calls arriving together for the same Owner
  // cannot register twice and double its events.
  base::MutexLock lock(mu_);
  auto it = subscriptions_.find(scope.owner.get());
  // The key is a bare address, which a new Owner may reuse once an old one is gone. An entry
  // therefore counts only while its weak reference is alive; an expired one is replaced by a
  // subscription to the new Owner.
  if (it != subscriptions_.end() && !it->second.owner.expired()) return scope;
  subscriptions_[scope.owner.get()] =
      Subscription{scope.owner, scope.owner->Subscribe([this](const Change& c) { HandleTaskChange(c); })};
  return scope;
}

// Builds the full view of a task from its presentation. The task's own integrity and that of its
// owner are reported separately, so the UI can tell which of the two has a problem.
TaskView TasksService::MakeTaskView(const Owner& owner, const TaskPresentation& p) const {
  const Task& t = p.item.task;
  TaskView v;
  v.id = t.id;
  v.name = t.name;
  v.agent_id = t.agent_id;
  v.agent_name = p.agent_name;
  v.prompt = t.prompt;
  v.context_preload = t.context_preload;
  v.permission_modes = t.permission_modes;
  for (const InputSource& s : t.input_sources) v.input_sources.push_back({s.kind, s.path, Display(s.path), ""});
  // Sources are inspected anew for each view. A problem's index points into the task's source
  // list, and the loop above kept the same order and length, so it fits the view's list too. The
  // index is signed, hence the check on both ends before the cast.
  for (const InputSourceProblem& problem : InspectInputSources(t.input_sources)) {
    if (problem.index >= 0 && static_cast<size_t>(problem.index) < v.input_sources.size()) {
      v.input_sources[static_cast<size_t>(problem.index)].problem = problem.message;
    }
  }
  v.output_destination = OutputView(t.output_destination);
  v.default_output_display_path = DefaultOutputDisplayPath(owner, t.agent_id, t.id);
  v.schedule_enabled = t.schedule_enabled;
  if (t.schedule) v.schedule = ScheduleView(*t.schedule);
  v.post_final_reply_to_chat = t.post_final_reply_to_chat;
  v.created_at = t.created_at;
  v.updated_at = t.updated_at;
  v.integrity = IntegrityView{std::string(p.item.report.status), p.item.report.reasons};
  v.owner_integrity = IntegrityView{std::string(p.owner_integrity.status), p.owner_integrity.reasons};
  v.disabled = p.disabled;
  v.disabled_reason = p.disabled_reason;
  v.degraded = p.degraded;
  v.degraded_reason = p.degraded_reason;
  if (p.item.active_run) v.active_run = TaskActiveRun{p.item.active_run->id, p.item.active_run->status};
  return v;
}

// Reads the task back from the Owner instead of echoing the request, so a reply to a create or
// update shows what was stored, with the names and states that PresentTask adds.
base::Result<TaskMutationResponse> TasksService::TaskReply(const TaskScope& scope, const std::string& task_id) const {
  CheckedTask t = TRY(scope.owner->Get(task_id));
  return TaskMutationResponse{MakeTaskView(*scope.owner, TRY(scope.owner->PresentTask(t)))};
}

// Shared by the start and cancel calls. The existing_run and blocked flags are passed on unchanged
// for the UI to tell apart the outcomes of a start.
base::Result<TaskRunMutationResponse> TasksService::RunReply(const TaskScope& scope, const RunStart& start) const {
  RunPresentation p = TRY(scope.owner->PresentRun(start.record));
  return TaskRunMutationResponse{RunView(p), start.existing_run, start.blocked};
}

// ---- reads ----

base::Result<ListTasksResponse> TasksService::ListTasks(const ListTasksRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  AgentChoices choices = TRY(AgentOptions(scope));
  std::vector<CheckedTask> tasks = TRY(scope.owner->List(q.agent_id));
  std::vector<TaskPresentation> shown = TRY(scope.owner->PresentTasks(tasks));
  // The directory is asked for with the tasks just listed, so its tree and the list rest on the
  // same read.
  Directory dir = TRY(scope.owner->GetDirectory(tasks));
  ListTasksResponse out;
  std::map<std::string, std::string> group_of;
  for (const platform::grouptree::Node& n : dir.roots) {
    // Groups are looked for at the top level only; a task standing there by itself gets no entry
    // in group_of and so no group_id below.
    if (n.kind != kDirectoryGroup) continue;
    TaskGroupView g;
    g.id = n.id;
    if (auto it = dir.groups.find(n.id); it != dir.groups.end()) {
      g.name = it->second.name;
      g.integrity = ViewOf(it->second.report);
    } else {
      g.integrity = Healthy();
    }
    g.count = static_cast<int64_t>(n.children.size());
    out.groups.push_back(std::move(g));
    // Turns the tree around for the later lookup by task: a group g with children t1 and t2 has a
    // count of 2, and both t1 and t2 map to g.
    for (const platform::grouptree::Node& c : n.children) group_of[c.id] = n.id;
  }
  out.directory = DirectoryNodes(dir.roots);
  for (const TaskPresentation& p : shown) {
    TaskView v = MakeTaskView(*scope.owner, p);
    if (auto it = group_of.find(v.id); it != group_of.end()) v.group_id = it->second;
    out.tasks.push_back(std::move(v));
  }
  out.agents = std::move(choices.options);
  out.agent_directory = std::move(choices.directory);
  return out;
}

base::Result<TaskMutationResponse> TasksService::GetTask(const TaskRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  return TaskReply(scope, q.id);
}

base::Result<ListTaskRunsResponse> TasksService::ListTaskRuns(const ListTaskRunsRequest& q) {
  if (q.offset < 0 || q.limit < 0) {
    return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "tasks: invalid task run page");
  }
  // A limit of 0 or above 100 falls back to the default page of 50: 100 stays 100, while 101 gives
  // 50. Negative values were refused above.
  const int64_t limit = q.limit == 0 || q.limit > 100 ? 50 : q.limit;
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  RunFilter filter;
  filter.task_id = q.task_id;
  filter.agent_id = q.agent_id;
  filter.status = Trim(q.status);
  filter.origin = Trim(q.origin);
  filter.group = q.group;
  filter.search_text = q.search;
  filter.unread = q.unread;
  filter.from_ms = q.from_ms;
  filter.before_ms = q.before_ms;
  RunPage page = TRY(scope.owner->ListRunsPage(q.offset, limit, filter));
  std::vector<RunPresentation> shown = TRY(scope.owner->PresentRuns(page.records));
  ListTaskRunsResponse out;
  for (const RunPresentation& p : shown) out.runs.push_back(RunView(p));
  // The total comes from the Owner's page and not from the number of runs in this reply, so the UI
  // can page onwards.
  out.total = page.total;
  return out;
}

base::Result<TaskRunResponse> TasksService::GetTaskRun(const TaskRunRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  RunRecord r = TRY(scope.owner->GetRun(q.task_id, q.run_id));
  return TaskRunResponse{RunView(TRY(scope.owner->PresentRun(r)))};
}

base::Error TasksService::MarkTaskRunRead(const TaskRunRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  scope.owner->MarkRunRead(q.task_id, q.run_id);
  return {};
}

// ---- changes ----

base::Result<TaskMutationResponse> TasksService::CreateTask(const CreateTaskRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  base::Partial<Task> made = scope.owner->CreateInGroup(Trim(q.group_id), DomainDraft(q));
  // A Partial holds a value and an error side by side, so the error has to be tested before the
  // value's id is used.
  if (made.error) return made.error;
  return TaskReply(scope, made.value.id);
}

base::Result<TaskMutationResponse> TasksService::UpdateTask(const UpdateTaskRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  Task saved = TRY(scope.owner->Update(q.id, DomainDraft(q)));
  return TaskReply(scope, saved.id);
}

base::Result<DeleteTaskResponse> TasksService::DeleteTask(const TaskRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  // Trimmed once and used for both the deletion and the reply, so the caller gets back the exact
  // id that was deleted.
  const std::string id = Trim(q.id);
  TRY(scope.owner->Delete(id));
  return DeleteTaskResponse{id};
}

// Tells the UI what a deletion would take with it, namely runs, disk space and a possibly active
// run. It asks InspectDelete and leaves the deletion itself to DeleteTask.
base::Result<DeleteTaskImpactResponse> TasksService::DeleteTaskImpact(const TaskRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  DeleteImpact i = TRY(scope.owner->InspectDelete(Trim(q.id)));
  DeleteTaskImpactResponse out{i.task.id, i.task.name, i.task.agent_id, i.run_count, i.disk_bytes, std::nullopt};
  if (i.active_run) out.active_run = TaskActiveRun{i.active_run->id, i.active_run->status};
  return out;
}

base::Result<BulkTasksOutcome> TasksService::DeleteTasks(const TasksSelectionRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  BulkOutcome o = TRY(scope.owner->BulkDelete(q.task_ids));
  // The reply gives the number of tasks the change was applied to, not their ids, together with
  // the Owner's completed flag and message.
  return BulkTasksOutcome{o.completed, static_cast<int64_t>(o.applied.size()), o.message};
}

base::Result<BulkTasksOutcome> TasksService::SetTasksAgent(const TasksSelectionRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  BulkOutcome o = TRY(scope.owner->BulkSetAgent(q.task_ids, q.agent_id));
  return BulkTasksOutcome{o.completed, static_cast<int64_t>(o.applied.size()), o.message};
}

base::Error TasksService::SetTasksGroup(const TasksSelectionRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  return scope.owner->SetTasksGroup(q.task_ids, q.group_id);
}

base::Result<TaskRunMutationResponse> TasksService::StartTaskRun(const StartTaskRunRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  // The run outlives the call that started it.
  RunStart s = TRY(scope.owner->StartOnDemand(base::Context::Background(), q.task_id));
  return RunReply(scope, s);
}

base::Result<TaskRunMutationResponse> TasksService::StartTaskRunFromChat(const StartTaskRunFromChatRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  // Uses a background context for the same reason as StartTaskRun: the run must not end with the
  // chat call that started it.
  RunStart s = TRY(scope.owner->StartFromChatCommand(base::Context::Background(), q.agent_id, q.command));
  return RunReply(scope, s);
}

base::Result<TaskRunMutationResponse> TasksService::CancelTaskRun(const TaskRunRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  RunRecord r = TRY(scope.owner->Cancel(q.task_id, q.run_id));
  // Wrapped in a RunStart with both flags false, since nothing was started, so that RunReply can
  // build the answer.
  return RunReply(scope, RunStart{std::move(r), false, false});
}

base::Result<TaskGroupMutationResponse> TasksService::CreateTaskGroup(const TaskGroupRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  TaskGroup g = TRY(scope.owner->CreateGroup(q.name));
  // A group just created holds no tasks, hence the count of 0.
  return TaskGroupMutationResponse{{g.id, g.name, 0, ViewOf(g.report)}};
}

base::Result<TaskGroupMutationResponse> TasksService::RenameTaskGroup(const TaskGroupRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  TaskGroup g = TRY(scope.owner->RenameGroup(q.id, q.name));
  return TaskGroupMutationResponse{{g.id, g.name, 0, ViewOf(g.report)}};
}

base::Error TasksService::DeleteTaskGroup(const TaskGroupRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  return scope.owner->DeleteGroup(q.id);
}

base::Error TasksService::MoveTaskDirectoryItem(const MoveTaskDirectoryItemRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  return scope.owner->MoveDirectoryItem(q.kind, q.id, q.parent_group_id, q.before_id);
}

base::Result<SchedulePreviewView> TasksService::PreviewSchedule(const PreviewScheduleRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  // The schedule passes through DomainSchedule, so an anchor or run time sent by the client does
  // not reach the Owner.
  tasks::SchedulePreview p = TRY(scope.owner->PreviewSchedule(q.task_id, DomainSchedule(q.schedule)));
  return SchedulePreviewView{p.next_run_at, p.timezone};
}

base::Result<TaskCreationRequest> TasksService::PrepareTaskCreation(const PrepareTaskCreationRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  return TaskCreationRequest{TRY(scope.owner->PrepareCreation(q.brief))};
}

// ---- host interactions ----

base::Result<OpenTaskRunOutputResponse> TasksService::OpenTaskRunOutput(const base::Context& ctx,
                                                                        const TaskRunRequest& q) {
  // Checked before anything is looked up, so a caller that is not native learns nothing about the
  // run and opens nothing on the desktop.
  TRY(platform::callorigin::RequireNative(ctx));
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  RunRecord r = TRY(scope.owner->GetRun(q.task_id, q.run_id));
  for (const OutputLink& l : r.output_links) {
    if (!l.tracked || l.kind != "folder" || l.path.empty()) continue;
    // The first tracked folder link decides: a file, a FIFO or a link to one is never handed
    // to the desktop's default handler.
    std::optional<std::string> folder = RealFolder(l.path);
    // Later links are not tried: if the first tracked folder has been deleted, the call ends in
    // the error below even when a second one exists.
    if (!folder) break;
    // Opens the resolved path, the same one RealFolder tested, and not the link as recorded.
    TRY(OpenURL(FileURL(*folder)));
    return OpenTaskRunOutputResponse{true};
  }
  return kErrNoTrackedOutputFolder;
}

// The given opener; else, once the window framework has started the service, the desktop's
// default handler.
base::Error TasksService::OpenURL(const std::string& url) const {
  if (options_.open) return options_.open(url);
  if (!started_) return base::Error::New("tasks: browser not configured");
  return OpenDesktopURL(url);
}

// Lets the user choose one folder and returns it both resolved and in display form. A given picker
// is used as it is; otherwise the running application shows the dialog, which needs ServiceStartup
// to have stored it.
base::Result<PickTaskOutputFolderResponse> TasksService::PickTaskOutputFolder(const base::Context& ctx) {
  TRY(platform::callorigin::RequireNative(ctx));
  rt::OpenDialogOptions dialog{
      .title = "Choose task output folder", .files = false, .folders = true, .multiple = false, .create_folders = true};
  std::vector<std::string> chosen;
  if (options_.pick) {
    chosen = TRY(options_.pick(ctx, dialog));
  } else {
    rt::Application* app = nullptr;
    {
      // Only the pointer is read under the lock. The dialog may stay open for a long time, and
      // holding pick_mu_ meanwhile would block ServiceStartup.
      base::MutexLock lock(pick_mu_);
      app = app_;
    }
    if (app == nullptr) return base::Error::New("tasks: app not started");
    chosen = TRY(app->OpenFiles(ctx, dialog));
  }
  // Nothing chosen, as when the user cancels, gives an empty response and not an error.
  if (chosen.empty()) return PickTaskOutputFolderResponse{};
  base::Result<std::string> abs = ResolvePath(chosen.front());
  if (!abs.ok()) return base::Wrapf(abs.error(), "tasks: resolve selected folder: {}", abs.error());
  return PickTaskOutputFolderResponse{*abs, Display(*abs)};
}

// Needs the profile, because the path is resolved against the input sources of its scope.
// ResolveTaskOutputFolder works from the path alone and resolves no scope.
base::Result<TaskInputSource> TasksService::ResolveTaskInputSource(const ResolveTaskPathRequest& q) {
  TaskScope scope = TRY(ScopeFor(q.profile_id));
  ResolvedInputSource r = TRY(ResolveInputPath(scope.input_sources.get(), q.path));
  return TaskInputSource{r.kind, r.path, Display(r.path), ""};
}

base::Result<PickTaskOutputFolderResponse> TasksService::ResolveTaskOutputFolder(const ResolveTaskPathRequest& q) {
  std::string path = TRY(ResolveOutputFolder(q.path));
  return PickTaskOutputFolderResponse{path, Display(path)};
}

}  // namespace domain::tasks::ui
