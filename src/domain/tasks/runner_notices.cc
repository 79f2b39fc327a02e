// What a run leaves behind: its two events, one activity record, and its chat notice in the
// Agent's transcript (at once while the stream is idle, else pending until a flush).

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/store.h"
#include "domain/tasks/runner.h"
#include "platform/activityfiles/activity.h"
#include "platform/paths/paths.h"

namespace domain::tasks {
namespace {

// Just these three endings earn a chat notice. A record in another state, such as queued or
// running, passes through the notice methods below unchanged.
bool Notifiable(std::string_view status) {
  return status == kRunSucceeded || status == kRunFailed || status == kRunCanceled;
}

// Sort key for a pending notice, where 0 counts as unset. A record with completed_at 0, updated_at
// 70 and created_at 50 sorts at 70.
int64_t NoticeTime(const RunRecord& r) {
  if (r.completed_at != 0) return r.completed_at;
  if (r.updated_at != 0) return r.updated_at;
  return r.created_at;
}

// The pending notices a flush may post, oldest first.
std::vector<RunRecord> PendingChatNotifications(std::vector<RunRecord> records, std::string_view agent_id,
                                                std::string_view stream) {
  std::vector<RunRecord> out;
  for (RunRecord& r : records) {
    const ChatNotification& n = r.chat_notification;
    // An empty agent_id or stream switches its filter off. The start-up flush passes both empty to
    // cover all agents and streams in one call.
    if (!agent_id.empty() && r.agent_id != agent_id) continue;
    if (n.state != "pending") continue;
    if (!stream.empty() && n.stream != stream) continue;
    // A "task-reply" whose final response is blank has no text to post, so it is left out here and
    // its state stays "pending".
    const bool reply = n.kind == "task-reply" && !base::strings::TrimSpace(r.final_response).empty();
    if (n.kind != "marker" && !reply) continue;
    // n refers into r, so the move has to stay the last use of both in the loop body.
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const RunRecord& a, const RunRecord& b) {
    int64_t ta = NoticeTime(a), tb = NoticeTime(b);
    // Ids break ties, so notices with equal times come out in the same order however the store
    // listed them.
    return ta != tb ? ta < tb : a.id < b.id;
  });
  return out;
}

}  // namespace

eventlog::Context Runner::EventContext(const RunRecord& r) const {
  eventlog::Context c;
  c.profile_id = r.profile_id;
  c.agent_id = r.agent_id;
  c.task_id = r.task_id;
  c.task_run_id = r.id;
  c.task_run_origin = r.origin.kind;
  return c;
}

// The append result is dropped on purpose: a run goes on even when its event cannot be written,
// and without a log nothing is recorded.
void Runner::AppendTaskRunStarted(const RunRecord& r) const {
  if (log_ == nullptr) return;
  eventlog::TaskRunStartedData data{r.status, r.origin.kind, r.task_name};
  (void)log_->Append(eventlog::kKindTaskRunStarted, data, EventContext(r));
}

void Runner::AppendTaskRunCompleted(const RunRecord& r) const {
  if (log_ == nullptr) return;
  eventlog::TaskRunCompletedData data;
  data.status = r.status;
  data.latency_ms = r.duration_ms;
  data.error = r.error;
  // The event carries the length of the response in bytes, not its text.
  data.response_len = static_cast<int64_t>(r.final_response.size());
  (void)log_->Append(eventlog::kKindTaskRunCompleted, data, EventContext(r));
}

// Builds one activity record from the live flow the event log holds for this run. A run without an
// agent or a completion time returns before the release guard exists, so its live activity is not
// released here.
base::Error Runner::SaveTaskRunActivity(const RunRecord& r) const {
  if (log_ == nullptr || r.agent_id.empty() || r.completed_at == 0) return {};
  const eventlog::Context ctx = EventContext(r);
  // Declared before the live activity is read, so that every return after it, including a failing
  // TRY, releases that activity. The guard keeps a reference to ctx, which must therefore be
  // declared first: locals are destroyed in reverse order.
  struct ReleaseOnExit {
    eventlog::Log* log;
    const eventlog::Context& ctx;
    ~ReleaseOnExit() { eventlog::ReleaseActivity(log, ctx); }
  } release{log_, ctx};
  base::Result<eventlog::TurnProjection> live = eventlog::LiveActivity(log_, ctx);
  if (!live.ok()) {
    // A run with no live activity in the log is no failure; it simply gets no activity record.
    if (base::Is(live.error(), eventlog::kErrEventNotFound)) return {};
    return live.error();
  }
  std::string dir = TRY(platform::activityfiles::ActivityDir(store_->ProfileFiles(), r.agent_id));
  platform::activityfiles::ActivityRecord<eventlog::FlowStep> record;
  record.ts = r.completed_at;
  record.task_id = r.task_id;
  record.task_run_id = r.id;
  record.elapsed_ms = r.duration_ms;
  int64_t messages = 0;
  for (const eventlog::FlowStep& step : live->flow) {
    if (step.kind == "tool" || step.kind == "stage" || step.kind == "pipeline" || step.kind == "thinking") {
      ++record.activity_count;
    } else if (step.kind == "message") {
      ++messages;
    }
  }
  // One message is left out of the count and each further one adds to it. Two tool steps and three
  // messages give 2 + 3 - 1 = 4, while two tool steps and a single message give 2.
  if (messages >= 2) record.activity_count += messages - 1;
  record.flow = live->flow;
  return platform::activityfiles::AppendActivity(dir, record);
}

// Without a stream_idle_ callback a stream counts as idle, so notices are posted at once.
bool Runner::StreamBusyLocked(const std::string& agent_id, const std::string& stream) const {
  return stream_idle_ && !stream_idle_(agent_id, stream);
}

// Gives a prepared run its notice, using the memory store the run already holds instead of asking
// the provider for another runtime. The updated record is returned, not saved, so the caller has
// to store it. A failed append comes back as an error.
base::Result<RunRecord> Runner::AppendTaskRunNotification(RunRecord record, const PreparedRun& prepared) {
  if (!Notifiable(record.status) || !prepared.runtime.store) return record;
  const int64_t t = record.completed_at != 0 ? record.completed_at : Now();
  const bool reply = prepared.task.post_final_reply_to_chat && !base::strings::TrimSpace(record.final_response).empty();
  // The notice is marked pending before the busy check, so a record returned early already holds
  // the kind and stream that a later flush selects by. Posting replaces it with "posted" and the
  // time used.
  record.chat_notification = {reply ? "task-reply" : "marker", "pending", stream_, 0};
  if (StreamBusyLocked(record.agent_id, stream_)) return record;
  if (reply) return PostTaskRunReply(prepared.runtime.store.get(), t, std::move(record));
  return AppendTaskRunMarker(prepared.runtime.store.get(), t, std::move(record));
}

// For runs that have no PreparedRun at hand. They get a marker even when they have a final
// response, and a failed post is logged rather than returned, leaving the notice pending for a
// later flush.
RunRecord Runner::NotifyUnpreparedRunLocked(const base::Context& ctx, RunRecord record) {
  if (!Notifiable(record.status)) return record;
  record.chat_notification = {"marker", "pending", stream_, 0};
  if (StreamBusyLocked(record.agent_id, stream_)) return record;
  // A copy is passed, so the record still in hand keeps its pending notice if posting fails.
  base::Result<RunRecord> posted = PostPendingChatNotification(ctx, record);
  if (!posted.ok()) {
    base::log::Printf("tasks: post chat notification for {}/{}: {}", record.task_id, record.id, posted.error());
    return record;
  }
  return std::move(posted).value();
}

base::Result<RunRecord> Runner::PostPendingChatNotification(const base::Context& ctx, RunRecord record) {
  AgentRuntime rt = TRY(provider_->RuntimeForTaskRun(ctx, record.agent_id));
  // `rt` gives the admission back when it goes out of scope, on every way out.
  if (!rt.store) return base::Error::New("tasks: task runtime missing memory store");
  if (record.chat_notification.kind == "marker") return AppendTaskRunMarker(rt.store.get(), Now(), std::move(record));
  if (record.chat_notification.kind == "task-reply") return PostTaskRunReply(rt.store.get(), Now(), std::move(record));
  // An unknown kind is neither posted nor treated as an error; the record goes back as it came.
  return record;
}

base::Result<RunRecord> Runner::AppendTaskRunMarker(memory::Store* store, int64_t ts, RunRecord record) const {
  if (store == nullptr) return record;
  if (ts == 0) ts = Now();
  TRY(store->AppendTranscriptTaskRunMarker(
      memory::TranscriptTaskRunMarker{ts, stream_, record.task_id, record.id, record.task_name, record.status}));
  // Reached once the append has succeeded, since TRY returns on failure. A record marked "posted"
  // is no longer picked up by a flush.
  record.chat_notification = {"marker", "posted", stream_, ts};
  return record;
}

base::Result<RunRecord> Runner::PostTaskRunReply(memory::Store* store, int64_t ts, RunRecord record) const {
  if (store == nullptr) return record;
  // The reply goes to the stream saved with the notice, which may differ from this Runner's
  // stream_; a blank one falls back to stream_.
  std::string stream(base::strings::TrimSpace(record.chat_notification.stream));
  if (stream.empty()) stream = stream_;
  if (ts == 0) ts = Now();
  TRY(store->AppendTranscriptTaskRunReply(memory::TranscriptTaskRunReply{
      ts, stream, record.task_id, record.id, record.task_name, record.status, record.final_response}));
  record.chat_notification = {"task-reply", "posted", stream, ts};
  return record;
}

// Public entry for one agent and one stream, with blank arguments replaced by "main" and stream_.
// It therefore never flushes everything, unlike the Locked variant when given empty strings.
base::Partial<std::vector<RunRecord>> Runner::FlushPendingChatReplies(const base::Context& ctx,
                                                                      std::string_view agent_id_in,
                                                                      std::string_view stream_in) {
  if (store_ == nullptr) return {{}, base::Error::New("tasks: runner store not configured")};
  if (provider_ == nullptr) return {{}, base::Error::New("tasks: runner runtime provider not configured")};
  std::string agent_id(base::strings::TrimSpace(agent_id_in));
  if (agent_id.empty()) agent_id = "main";
  std::string stream(base::strings::TrimSpace(stream_in));
  if (stream.empty()) stream = stream_;
  base::Partial<Changes> posted;
  {
    base::MutexLock lock(mu_);
    posted = FlushPendingChatRepliesLocked(ctx, agent_id, stream);
  }
  // Called after the lock is released, and also when the flush stopped on an error, so notices
  // already posted and saved are still reported.
  NotifyChanges(posted.value);
  return posted;
}

base::Partial<Runner::Changes> Runner::FlushPendingChatRepliesLocked(const base::Context& ctx,
                                                                     std::string_view agent_id,
                                                                     std::string_view stream) {
  base::Partial<Changes> out;
  // Only the records the run index marks pending are read: a flush follows every chat Turn, and
  // must not open every run record of the Profile.
  base::Result<std::vector<RunRecord>> all = store_->ListPendingNoticeRuns(agent_id, stream);
  if (!all.ok()) {
    out.error = all.error();
    return out;
  }
  for (RunRecord& r : PendingChatNotifications(std::move(all).value(), agent_id, stream)) {
    std::string target(base::strings::TrimSpace(r.chat_notification.stream));
    if (target.empty()) target = stream_;
    // The stream is checked again for each record, because one flush can span several agents and
    // streams. A busy one keeps its notice pending without holding up the rest.
    if (StreamBusyLocked(r.agent_id, target)) continue;
    base::Result<RunRecord> posted = PostPendingChatNotification(ctx, r);
    if (!posted.ok()) {
      base::log::Printf("tasks: post pending chat notification for {}/{}: {}", r.task_id, r.id, posted.error());
      // One notice that cannot be posted stays pending and does not block those after it. A failed
      // save below is handled differently: it ends the flush and returns the changes made so far
      // with the error.
      continue;
    }
    if (base::Error err = store_->SaveRunRecord(posted.value())) {
      out.error = err;
      return out;
    }
    out.value.push_back(std::move(posted).value());
  }
  return out;
}

}  // namespace domain::tasks
