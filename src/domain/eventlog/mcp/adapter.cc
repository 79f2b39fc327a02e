/*
 * Offers two read tools to the assistant: one returns a recorded turn, the other a task run, each
 * with its event tree and its events. A handler settles the profile, checks the ids, turns an
 * optional time hint into milliseconds and asks the log for a snapshot. The Present functions then
 * copy that snapshot into structs with local times added, and Output turns them into JSON next to
 * a short text. Problems come back as errors through the result.
 */
#include "domain/eventlog/mcp/adapter.h"

#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "domain/eventlog/public/log.h"
#include "domain/toolhost/registrar.h"
#include "domain/toolhost/timerange.h"
#include "platform/localtime/localtime.h"

namespace domain::eventlog::mcp {
namespace {

using base::json::Field;
using base::json::OmitEmpty;

// One recorded event exactly as stored, with its time as local text.
struct DiagnosticEvent : Event {
  std::string ts_local;
};
// The inherited fields are listed here one by one, so a field added to Event stays out of the
// tool's answer until it is added here too. Fields under OmitEmpty vanish when empty; the others
// are written even then.
TW_JSON_FIELDS(DiagnosticEvent, Field("ts", &DiagnosticEvent::ts), Field("id", &DiagnosticEvent::id),
               Field("kind", &DiagnosticEvent::kind), OmitEmpty("profile_id", &DiagnosticEvent::profile_id),
               OmitEmpty("agent_id", &DiagnosticEvent::agent_id), OmitEmpty("stream", &DiagnosticEvent::stream),
               OmitEmpty("turn_id", &DiagnosticEvent::turn_id), OmitEmpty("task_id", &DiagnosticEvent::task_id),
               OmitEmpty("task_run_id", &DiagnosticEvent::task_run_id),
               OmitEmpty("task_run_origin", &DiagnosticEvent::task_run_origin),
               OmitEmpty("chat_notification_kind", &DiagnosticEvent::chat_notification_kind),
               OmitEmpty("chat_notification_id", &DiagnosticEvent::chat_notification_id),
               OmitEmpty("chat_notification_target", &DiagnosticEvent::chat_notification_target),
               OmitEmpty("trace_id", &DiagnosticEvent::trace_id), OmitEmpty("parent_id", &DiagnosticEvent::parent_id),
               Field("data", &DiagnosticEvent::data), OmitEmpty("ts_local", &DiagnosticEvent::ts_local))

struct DiagnosticNode {
  // PresentNodes fills this struct by position. Several neighbours are int64_t, so swapping two of
  // them would still compile and put counts under the wrong names.
  std::string scope;
  int64_t ts = 0;
  int64_t llm_count = 0;
  int64_t latency_ms = 0;
  int64_t rolled_llm_count = 0;
  int64_t rolled_latency_ms = 0;
  std::vector<std::string> event_ids;
  // Stays unset for a node without a summary, and the key is then left out of the JSON.
  std::optional<TurnTreeNodeSummary> summary;
  std::string ts_local;
  std::vector<DiagnosticNode> children;
};
TW_JSON_FIELDS(DiagnosticNode, Field("scope", &DiagnosticNode::scope), Field("ts", &DiagnosticNode::ts),
               Field("llm_count", &DiagnosticNode::llm_count), Field("latency_ms", &DiagnosticNode::latency_ms),
               Field("rolled_llm_count", &DiagnosticNode::rolled_llm_count),
               Field("rolled_latency_ms", &DiagnosticNode::rolled_latency_ms),
               Field("event_ids", &DiagnosticNode::event_ids), OmitEmpty("summary", &DiagnosticNode::summary),
               OmitEmpty("ts_local", &DiagnosticNode::ts_local), OmitEmpty("children", &DiagnosticNode::children))

struct DiagnosticTree {
  bool legacy = false;
  TurnTreeTotals totals;
  std::vector<DiagnosticNode> roots;
};
TW_JSON_FIELDS(DiagnosticTree, Field("legacy", &DiagnosticTree::legacy), Field("totals", &DiagnosticTree::totals),
               Field("roots", &DiagnosticTree::roots))

struct TurnResult {
  std::string profile_id;
  std::string turn_id;
  std::string agent_id;
  std::string stream;
  DiagnosticTree tree;
  std::vector<DiagnosticEvent> events;
};
TW_JSON_FIELDS(TurnResult, Field("profile_id", &TurnResult::profile_id), Field("turn_id", &TurnResult::turn_id),
               Field("agent_id", &TurnResult::agent_id), Field("stream", &TurnResult::stream),
               Field("tree", &TurnResult::tree), Field("events", &TurnResult::events))

struct TaskRunResult {
  std::string profile_id;
  std::string task_id;
  std::string run_id;
  std::string agent_id;
  DiagnosticTree tree;
  std::vector<DiagnosticEvent> events;
};
TW_JSON_FIELDS(TaskRunResult, Field("profile_id", &TaskRunResult::profile_id),
               Field("task_id", &TaskRunResult::task_id), Field("run_id", &TaskRunResult::run_id),
               Field("agent_id", &TaskRunResult::agent_id), Field("tree", &TaskRunResult::tree),
               Field("events", &TaskRunResult::events))

constexpr base::Sentinel kErrNoLog{"mcp: event log not configured"};

std::string LocalTime(int64_t ts) { return toolhost::FormatTime(ts, platform::localtime::Zone::Local()); }

std::vector<DiagnosticEvent> PresentEvents(const std::vector<Event>& events) {
  std::vector<DiagnosticEvent> out;
  out.reserve(events.size());
  for (const Event& ev : events) {
    DiagnosticEvent d;
    // Assigns just the Event part of d, so new Event members are copied without a change here,
    // though they must still be named in the JSON list.
    static_cast<Event&>(d) = ev;
    d.ts_local = LocalTime(ev.ts);
    out.push_back(std::move(d));
  }
  return out;
}

// Calls itself for the children, so the result has the shape and order of the source tree. A leaf
// gets an empty list, which ends the recursion and is left out of the JSON.
std::vector<DiagnosticNode> PresentNodes(const std::vector<TurnTreeNode>& nodes) {
  std::vector<DiagnosticNode> out;
  out.reserve(nodes.size());
  for (const TurnTreeNode& n : nodes) {
    out.push_back({n.scope, n.ts, n.llm_count, n.latency_ms, n.rolled_llm_count, n.rolled_latency_ms, n.event_ids,
                   n.summary, LocalTime(n.ts), PresentNodes(n.children)});
  }
  return out;
}

DiagnosticTree PresentTree(const TurnTree& tree) { return {tree.legacy, tree.totals, PresentNodes(tree.roots)}; }

// A blank or missing profile falls back to the one that belongs to the current turn; a given one
// is used without its outer spaces.
std::string TargetProfileID(std::string_view requested, const toolhost::TurnContext& turn) {
  std::string_view trimmed = base::strings::TrimSpace(requested);
  if (!trimmed.empty()) return std::string(trimmed);
  return turn.ToolProfileID();
}

// The search hint in Unix ms: the number as given, or the text parsed at the log's now.
base::Result<int64_t> AroundMillis(const Log& log, int64_t around_ts, std::string_view around_time) {
  // With neither hint given this returns 0, the value that stands for no number in the check
  // below.
  if (around_time.empty()) return around_ts;
  // Two hints could disagree, so giving both is refused rather than ranking them.
  if (around_ts != 0) return base::Error::New("use either around_time or around_ts");
  base::SystemTime t =
      TRY(toolhost::ParseTime(around_time, base::FromUnixMilli(log.NowMs()), platform::localtime::Zone::Local()));
  return base::UnixMilli(t);
}

template <class Result>
base::Result<toolhost::ToolOutput> Output(std::string text, const Result& result) {
  // A failed conversion is returned as the tool's error, before any output is built.
  base::json::Value structured = TRY(base::json::ToValue(result));
  return toolhost::ToolOutput{std::move(text), std::move(structured)};
}

// Input is checked before the log, so a blank turn_id is reported even when no log is configured.
base::Result<toolhost::ToolOutput> GetTurn(const Log* log, const toolhost::TurnContext& turn, const GetTurnInput& in) {
  std::string profile = TargetProfileID(in.profile_id, turn);
  if (base::strings::TrimSpace(in.turn_id).empty()) return base::Error::New("turn_id is required");
  if (log == nullptr) return kErrNoLog;
  // This tool takes its hint as text, so the numeric one is passed as 0 and cannot conflict with
  // it.
  int64_t around = TRY(AroundMillis(*log, 0, in.around_time));
  // The id is looked up as written: trimming only decides whether it is blank.
  TurnSnapshot snap = TRY(SnapshotForTurnInProfile(log, profile, in.turn_id, around));
  // The second search runs when nothing was found and the caller named no profile. With a named
  // profile an empty result stands, so events from outside that profile are not returned in its
  // place.
  if (snap.events.empty() && base::strings::TrimSpace(in.profile_id).empty()) {
    // The assistant's own Turns carry no Profile.
    snap = TRY(SnapshotForGlobalTurn(log, in.turn_id, around));
  }
  // Profile, agent and stream are taken from the snapshot, so after the second search they
  // describe the turn that was found, not the profile tried first.
  return Output("turn " + snap.turn_id, TurnResult{snap.profile_id, snap.turn_id, snap.agent_id, snap.stream,
                                                   PresentTree(snap.tree), PresentEvents(snap.events)});
}

base::Result<toolhost::ToolOutput> GetTaskRunDebug(const Log* log, const toolhost::TurnContext& turn,
                                                   const GetTaskRunDebugInput& in) {
  std::string profile = TargetProfileID(in.profile_id, turn);
  // Unlike turn_id above, both ids are looked up in trimmed form, and the same trimmed values go
  // into the result.
  std::string task_id(base::strings::TrimSpace(in.task_id));
  std::string run_id(base::strings::TrimSpace(in.run_id));
  if (task_id.empty()) return base::Error::New("task_id is required");
  if (run_id.empty()) return base::Error::New("run_id is required");
  if (log == nullptr) return kErrNoLog;
  int64_t around = TRY(AroundMillis(*log, in.around_ts, in.around_time));
  // There is no second search outside the profile here; what this lookup returns is the answer.
  TaskRunSnapshot snap = TRY(SnapshotForTaskRunInProfile(log, profile, task_id, run_id, around));
  return Output("task run " + snap.run_id, TaskRunResult{snap.profile_id, task_id, run_id, snap.agent_id,
                                                         PresentTree(snap.tree), PresentEvents(snap.events)});
}

}  // namespace

base::Error Adapter::RegisterTools(toolhost::ToolServer& server, Log* log, const toolhost::TurnContext& turn) {
  // For other kinds of turn this succeeds without adding a tool, so callers need not check the
  // kind first.
  if (turn.kind != toolhost::kKindAssistant) return {};
  toolhost::ToolRegistrar tools(server, log, turn);
  // A local copy lets the handlers capture the pointer instead of this, so they do not depend on
  // the adapter's lifetime. The log itself must outlive them. They read from log_, while the log
  // parameter goes to the registrar.
  const Log* read = log_;
  // turn is captured by value because the handler runs later, when the caller's reference may be
  // gone.
  tools.Add("get_turn", [read, turn](const base::Context&, const std::string&, const GetTurnInput& in) {
    return GetTurn(read, turn, in);
  });
  tools.Add("get_task_run_debug",
            [read, turn](const base::Context&, const std::string&, const GetTaskRunDebugInput& in) {
              return GetTaskRunDebug(read, turn, in);
            });
  return {};
}

// A null log is accepted: the tools can still be registered, and a call with valid ids then
// returns kErrNoLog.
std::shared_ptr<Adapter> NewAdapter(const Log* log) { return std::make_shared<Adapter>(log); }

}  // namespace domain::eventlog::mcp
