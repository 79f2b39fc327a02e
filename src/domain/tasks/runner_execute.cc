// What a dispatched run does: one CLI call through the event log's recording wrapper, and
// the record it ends with.

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/tasks/runner.h"
#include "domain/usage/public/pricing/pricing.h"
#include "platform/invokers/errors.h"

namespace domain::tasks {
namespace {

namespace inv = platform::invokers;

// Wall-clock time wins when it is positive: started_at 1000 and completed_at 4500 give 3500 ms. A
// run that never started, or a clock that stood still or went back, falls to the CLI's latency,
// and without one to 0, so the duration is never negative.
void ApplyDuration(RunRecord& r) {
  if (r.started_at != 0 && r.completed_at - r.started_at > 0) {
    r.duration_ms = r.completed_at - r.started_at;
  } else if (r.usage.latency_ms > 0) {
    r.duration_ms = r.usage.latency_ms;
  } else {
    r.duration_ms = 0;
  }
}

// "queued" and "running" are not terminal, and neither is a status unknown here; NotifyChanges
// saves no activity for those.
bool Terminal(std::string_view status) {
  return status == kRunSucceeded || status == kRunFailed || status == kRunCanceled || status == kRunSkipped;
}

// Builds one entry per subagent and may also rewrite the cost in `rollup`, so the caller must have
// filled in its tokens, cost and cost source first. With no subagent usage the rollup stays
// untouched.
std::vector<SubagentRollup> SubagentRollups(std::string_view model_key, UsageRollup& rollup,
                                            const inv::Response& resp) {
  std::vector<SubagentRollup> out;
  if (resp.subagent_usage.empty()) return out;
  providers::catalog::Selection run = providers::catalog::Parse(model_key);
  std::vector<usage::pricing::ProviderSubagent> parts;
  for (const inv::SubagentUsage& s : resp.subagent_usage) {
    // The cost starts as 0 with a blank source, and stays so for a subagent whose share turns out
    // neither allocated nor known.
    out.push_back(SubagentRollup{s.model, s.usage.input_tokens, s.usage.output_tokens, s.usage.cache_read_tokens,
                                 s.usage.cache_creation_tokens, 0, ""});
    // A subagent reports only its model; the invoker and provider for its pricing key come from
    // the run's own model key.
    providers::catalog::Selection sel = providers::catalog::Recorded(run.invoker, run.provider, s.model);
    usage::pricing::ProviderSubagent part;
    part.part = {sel.Key(), s.usage.input_tokens, s.usage.output_tokens, s.usage.cache_read_tokens,
                 s.usage.cache_creation_tokens};
    part.included = s.cost_included;
    parts.push_back(part);
  }
  usage::pricing::Part main{std::string(model_key), rollup.input_tokens, rollup.output_tokens, rollup.cache_read_tokens,
                            rollup.cache_creation_tokens};
  usage::pricing::SubagentCosts costs =
      usage::pricing::ProviderSubagentCosts("", main, rollup.cost_source == "provider", rollup.cost_usd, parts);
  bool split = false;
  // `out` and `parts` were filled in the same loop, so index i names the same subagent in both;
  // the double bound also covers a shorter list of costs.
  for (size_t i = 0; i < costs.subagents.size() && i < out.size(); ++i) {
    const usage::pricing::Share& share = costs.subagents[i];
    if (share.allocated) {
      split = true;
      out[i].cost_usd = share.usd;
      out[i].cost_source = "allocated";
    } else if (share.known) {
      out[i].cost_usd = share.usd;
      out[i].cost_source = "computed";
    }
  }
  // Once part of the cost is allocated to subagents, the run's own figure is cut to the main
  // share. Left at the old total, it would count the subagents' shares a second time in a sum of
  // all entries.
  if (split) {
    rollup.cost_usd = costs.main.usd;
    rollup.cost_source = "allocated";
  }
  return out;
}

}  // namespace

UsageRollup UsageFromResponse(std::string_view model_key, const inv::Response& resp) {
  UsageRollup u;
  u.input_tokens = resp.usage.input_tokens;
  u.output_tokens = resp.usage.output_tokens;
  u.cache_read_tokens = resp.usage.cache_read_tokens;
  u.cache_creation_tokens = resp.usage.cache_creation_tokens;
  u.context_window = resp.usage.context_window;
  u.first_round_prompt_tokens = resp.usage.first_round_prompt_tokens;
  u.last_round_prompt_tokens = resp.usage.last_round_prompt_tokens;
  u.latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(resp.latency).count();
  // A reported cost of 0 still counts as the provider's, so such a run is not priced from its
  // tokens. Without a report or a price for the model, the cost source keeps its default.
  if (resp.cost_reported || resp.cost_usd > 0) {
    u.cost_usd = resp.cost_usd;
    u.cost_source = "provider";
  } else if (std::optional<double> usd = usage::pricing::CostUSDForServiceTier(
                 model_key, "", u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_creation_tokens)) {
    u.cost_usd = *usd;
    u.cost_source = "computed";
  }
  // Has to come last: it reads the tokens and cost set above and may replace the cost.
  u.subagents = SubagentRollups(model_key, u, resp);
  return u;
}

inv::PermissionHandler DeclinePermissions(eventlog::Log* log, const eventlog::Context& ctx) {
  // The handler keeps its own copy of the event context but only a pointer to the log, so the log
  // must outlive the request.
  return [log, ctx](const base::Context&, const inv::PermissionRequest& req) -> base::Result<inv::PermissionDecision> {
    if (log != nullptr && !req.tool_call_id.empty()) {
      eventlog::AgentPermissionData data{req.tool_call_id, "denied", "task_run",
                                         "No one is there to answer during a task run."};
      (void)log->Append(eventlog::kKindAgentPermission, data, ctx);
    }
    return inv::PermissionDecision{std::string(inv::kDeny), std::string(kDeclineMessage)};
  };
}

// The caller still holds `mu_`, so the new worker can start its CLI call at once but waits at its
// first lock until the caller has let go. The lambda owns copies of both ids, as the record may be
// gone by then.
void Runner::StartWorkerLocked(base::Context run_ctx, const RunRecord& record, Prepared prepared) {
  threads_.Start("task-run",
                 [this, run_ctx, task_id = record.task_id, run_id = record.id, p = std::move(prepared)]() mutable {
                   ExecuteRun(std::move(run_ctx), std::move(task_id), std::move(run_id), std::move(p));
                 });
}

// Works in three stages: the CLI call and the images without `mu_`, then one locked block that
// settles the record and frees the slot, then the notices without the lock again. Since the record
// can change during the first stage, the locked block trusts only what it reads from the store.
void Runner::ExecuteRun(base::Context run_ctx, std::string task_id, std::string run_id, Prepared p) {
  const AgentRuntime& rt = p->runtime;
  eventlog::Context ectx;
  ectx.profile_id = p->task.profile_id;
  ectx.agent_id = p->task.agent_id;
  ectx.task_id = task_id;
  ectx.task_run_id = run_id;
  ectx.task_run_origin = p->origin.kind;
  ectx.chat_notification_kind = p->task.post_final_reply_to_chat ? "task-reply" : "marker";
  ectx.chat_notification_id = run_id;
  ectx.chat_notification_target = stream_;

  inv::Request req;
  req.provider = rt.provider;
  req.role = rt.agent && rt.agent->IsAssistant() ? inv::kRoleAssistant : inv::kRoleAgent;
  req.model = rt.model;
  req.system_prompt = p->composed.system_prompt;
  req.prompt = p->composed.user_prompt;
  req.effort = rt.effort;
  req.permission_mode = RunPermissionMode(p->task, rt);
  req.permissions = DeclinePermissions(log_, ectx);
  req.session_id = p->session_id;

  // The session is kept as soon as the CLI names it: a run cut off by a crash then resumes in it
  // instead of failing for want of it.
  inv::StreamHandler keep_session = [this, &task_id, &run_id](const inv::StreamChunk& chunk) {
    // Called while the CLI streams, with `mu_` not held, so it takes the lock itself.
    if (chunk.kind != inv::kChunkSession) return;
    std::string session(base::strings::TrimSpace(chunk.text));
    if (session.empty()) return;
    base::MutexLock lock(mu_);
    base::Result<RunRecord> read = store_->GetRunRecord(task_id, run_id);
    // A run canceled in the meantime must not be written over, and a session named repeatedly is
    // saved once.
    if (!read.ok() || read->status != kRunRunning || read->continuation.provider_session_id == session) return;
    RunRecord r = std::move(read).value();
    r.provider_session_id = session;
    r.continuation.provider_session_id = session;
    if (base::Error err = store_->SaveRunRecord(r))
      base::log::Printf("tasks: keep provider session of run {}: {}", run_id, err);
  };
  eventlog::Recorded rec;
  // An exception becomes an ordinary run error, so the code below still runs; otherwise `running_`
  // would keep counting this run and its slot would be lost.
  try {
    if (rt.invoker) {
      rec = eventlog::LoggedStream(run_ctx, log_, *rt.invoker, keep_session, ectx, std::move(req));
    } else {
      rec.error = base::Error::New("tasks: task runtime missing invoker");
    }
  } catch (const std::exception& e) {
    rec.error = base::Errorf("tasks: task run failed: {}", e.what());
  }
  std::string text = rec.response.text;
  if (!rec.response.generated_images.empty() && complete_images_) {
    base::Result<RunRecord> now_rec = store_->GetRunRecord(task_id, run_id);
    // Images are attached without `mu_`, so other runs can be admitted and dispatched meanwhile.
    // This check only spares a canceled run the work; the status that decides is read again under
    // the lock.
    if (now_rec.ok() && now_rec->status != kRunCanceled) {
      base::Partial<std::string> done =
          complete_images_(text, now_rec->output_destination.path, rec.response.generated_images);
      // The text is taken also on error, because it holds the links that did work.
      text = std::move(done.value);
      if (done.error) {
        base::log::Printf("tasks: attach generated images for {}: {}", run_id, done.error);
        text += "\n\nSome generated images could not be attached.";
      }
    }
  }

  const std::string key = Key(task_id, run_id);
  Changes collected;
  bool requeued = false;
  {
    // Settling the record, leaving the maps, freeing the slot and dispatching happen under one
    // lock, so no other locked method sees a finished run that still takes a slot.
    base::MutexLock lock(mu_);
    base::Result<RunRecord> read = store_->GetRunRecord(task_id, run_id);
    if (read.ok()) {
      RunRecord r = std::move(read).value();
      // The canceled record is already on disk and stays as it is: this call's text and usage are
      // dropped, and only the completion event is added.
      if (r.status == kRunCanceled) {
        AppendTaskRunCompleted(r);
        collected.push_back(r);
      } else if (r.status == kRunRunning) {
        r.final_response = text;
        r.sign_in_failure.reset();
        std::string session(base::strings::TrimSpace(rec.response.session_id));
        if (!session.empty()) {
          r.provider_session_id = session;
          r.continuation.provider_session_id = session;
        }
        r.usage = UsageFromResponse(rt.SelectionKey(), rec.response);
        std::optional<inv::RetryDetails> retry;
        if (rec.error) retry = inv::RetryableInterruptionDetails(rec.error);
        // Asked before the retry question, so a stopped run is not requeued. The record keeps the
        // status "running" along with its session, text and usage, which lets ReconcileStartup
        // find and resume it; nothing is reported for it now.
        if (run_ctx.Err() || base::Is(rec.error, base::kErrCanceled)) {
          if (base::Error err = store_->SaveRunRecord(r)) {
            base::log::Printf("tasks: keep interrupted run {} for resume: {}", run_id, err);
          }
        } else if (retry) {
          // The provider's message and requested wait are passed on. A record that comes back with
          // `requeued` false has left the queue for good and is cleaned up below like any other
          // ended run.
          base::Result<Requeued> q = RequeueInterruptedRunLocked(retry->message, retry->retry_after, r, p);
          if (q.ok()) {
            requeued = q->requeued;
            collected.push_back(q->record);
          }
        } else {
          r.completed_at = Now();
          ApplyDuration(r);
          if (rec.error) {
            r.status = kRunFailed;
            r.error = rec.error.Message();
            // A session id set before the call, or an earlier continuation, means this call was a
            // resumption: "timeout" is then stored as "resume failed: timeout".
            if (!p->session_id.empty() || r.continuation.attempts > 0) r.error = "resume failed: " + r.error;
            r.sign_in_failure = RunSignInFailure(rec.error, r.invocation_target);
          } else {
            r.status = kRunSucceeded;
          }
          base::Result<RunRecord> saved = SaveTerminalRunLocked(r, *p);
          // SaveTerminalRunLocked saves twice, so its error may come from the second save, with
          // the outcome already on disk. Only a record that still reads "running", or cannot be
          // read, goes to the unsaved runs.
          base::Result<RunRecord> on_disk = saved.ok() ? saved : store_->GetRunRecord(task_id, run_id);
          if (on_disk.ok() && on_disk->status != kRunRunning) {
            // Saved (perhaps without its notice's state, which the next flush mends).
            collected.push_back(std::move(on_disk).value());
          } else {
            KeepUnsavedRunLocked(r, p, saved.error());
            collected.push_back(std::move(r));
          }
        }
      }
      // Any other status was written behind the Runner's back: the run only leaves.
    }
    // Covers a terminal status that none of the branches above wrote or collected, so that
    // listeners still hear of the end.
    if (collected.empty() && !requeued) {
      base::Result<RunRecord> again = store_->GetRunRecord(task_id, run_id);
      if (again.ok() && Terminal(again->status)) collected.push_back(std::move(again).value());
    }
    // A requeued run keeps its PreparedRun here, because its next dispatch uses the same prompt
    // and runtime.
    if (!requeued) pending_.erase(key);
    // Must precede NotifyChanges, which saves no activity for a run that still has an entry here.
    cancels_.erase(key);
    if (running_ > 0) --running_;
    // Follows the decrement, so the freed slot can be filled at once: with a limit of 2,
    // `running_` drops from 2 to 1 and one waiting run may start.
    Changes dispatched = DispatchLocked();
    collected.insert(collected.end(), dispatched.begin(), dispatched.end());
  }
  // A requeued run holds on to its runtime for the continuation; releasing it here would take it
  // from under the next attempt.
  if (!requeued) p->runtime.Release();
  NotifyChanges(collected);
  if (!requeued && log_ != nullptr) eventlog::ReleaseActivity(log_, ectx);
}

// Callers have saved the terminal status before this, so an error from the save below loses only
// the notice's state, not the outcome.
base::Result<RunRecord> Runner::SaveWithNoticeLocked(RunRecord record, const PreparedRun& prepared) {
  base::Result<RunRecord> noticed = AppendTaskRunNotification(record, prepared);
  if (!noticed.ok()) {
    // Kept pending, so the next flush of the stream posts it.
    base::log::Printf("tasks: post chat notification for {}/{}: {}", record.task_id, record.id, noticed.error());
    // A reply of only spaces or line breaks counts as none and gets a "marker", even when the Task
    // posts its replies.
    record.chat_notification = {
        prepared.task.post_final_reply_to_chat && !base::strings::TrimSpace(record.final_response).empty()
            ? "task-reply"
            : "marker",
        "pending", stream_, 0};
  } else {
    record = std::move(noticed).value();
  }
  TRY(store_->SaveRunRecord(record));
  return record;
}

// The outcome is saved before the event and the notice, so neither tells of an end the disk does
// not know. If the first save fails, no event is written here; KeepUnsavedRunLocked writes it
// instead.
base::Result<RunRecord> Runner::SaveTerminalRunLocked(RunRecord record, const PreparedRun& prepared) {
  TRY(store_->SaveRunRecord(record));
  AppendTaskRunCompleted(record);
  return SaveWithNoticeLocked(std::move(record), prepared);
}

// `prepared` is null for a run that has no prepared Task and runtime; its notice then goes through
// NotifyUnpreparedRunLocked, the only user of `ctx`.
base::Result<RunRecord> Runner::FailRunLocked(const base::Context& ctx, const std::string& reason,
                                              const PreparedRun* prepared, RunRecord record) {
  record.status = kRunFailed;
  record.error = reason;
  record.completed_at = Now();
  ApplyDuration(record);
  TRY(store_->SaveRunRecord(record));
  AppendTaskRunCompleted(record);
  if (prepared != nullptr) return SaveWithNoticeLocked(std::move(record), *prepared);
  record = NotifyUnpreparedRunLocked(ctx, std::move(record));
  TRY(store_->SaveRunRecord(record));
  return record;
}

// Shares ownership of the PreparedRun, since ExecuteRun drops the one in `pending_` right after
// and the later notice still needs its Task.
void Runner::KeepUnsavedRunLocked(RunRecord record, Prepared prepared, const base::Error& err) {
  const std::string key = Key(record.task_id, record.id);
  base::log::Printf("tasks: save finished run {} ({}): {}; kept and saved again later", key, record.status, err);
  // Written now, so that a restart before the save tells this run from one that was cut off.
  AppendTaskRunCompleted(record);
  unsaved_[key] = UnsavedRun{std::move(record), std::move(prepared)};
  ArmSaveTimerLocked();
}

Runner::Changes Runner::SaveUnsavedRunsLocked() {
  Changes saved;
  for (auto it = unsaved_.begin(); it != unsaved_.end();) {
    UnsavedRun& kept = it->second;
    // A record changed meanwhile (removed with its Task, or written by someone else) is left.
    base::Result<RunRecord> now = store_->GetRunRecord(kept.record.task_id, kept.record.id);
    // Any other read error does not settle the matter: the entry stays and the save is tried
    // anyway.
    if ((now.ok() && now->status != kRunRunning) || (!now.ok() && base::Is(now.error(), kErrNotFound))) {
      it = unsaved_.erase(it);
      continue;
    }
    if (store_->SaveRunRecord(kept.record)) {
      ++it;
      continue;
    }
    base::log::Printf("tasks: saved finished run {} ({})", it->first, kept.record.status);
    // No completion event here, as KeepUnsavedRunLocked already wrote it. The entry goes even when
    // the notice fails, because the outcome itself is on disk by now.
    base::Result<RunRecord> noticed = SaveWithNoticeLocked(kept.record, *kept.prepared);
    saved.push_back(noticed.ok() ? std::move(noticed).value() : kept.record);
    it = unsaved_.erase(it);
  }
  // The next run that cannot be saved starts again from the shortest wait.
  if (unsaved_.empty()) save_tries_ = 0;
  return saved;
}

void Runner::ArmSaveTimerLocked() {
  // A set `save_timer_` means one is already armed; a single timer serves all unsaved runs.
  if (save_timer_ || stopping_ || unsaved_.empty()) return;
  std::weak_ptr<WakeState> state = wake_state_;
  save_timer_ = clock_.AfterFunc(UnsavedRunBackoff(save_tries_), [state] {
    std::shared_ptr<WakeState> s = state.lock();
    if (!s) return;
    // Held through the whole retry, so the Runner cannot be detached while in use. This takes
    // `mu_` after the state's lock, so nothing may take them the other way round.
    base::MutexLock lock(s->mu);
    if (s->runner != nullptr) s->runner->RetryUnsavedRuns();
  });
}

void Runner::RetryUnsavedRuns() {
  Changes saved;
  {
    base::MutexLock lock(mu_);
    // Cleared first, or ArmSaveTimerLocked would take the fired timer for an armed one and never
    // set the next.
    save_timer_.reset();
    if (stopping_) return;
    saved = SaveUnsavedRunsLocked();
    // Counts a try as failed while even one run remains: after the first failed retry the wait
    // grows from 1 s to 2 s.
    if (!unsaved_.empty()) ++save_tries_;
    ArmSaveTimerLocked();
  }
  NotifyChanges(saved);
}

void Runner::ForgetUnsavedActiveRunLocked(CheckedTask& task) const {
  // Clears only the caller's copy, so admission can go on; the record on disk still reads
  // "running" until the save succeeds.
  if (task.active_run && unsaved_.count(Key(task.task.id, task.active_run->id)) > 0) task.active_run.reset();
}

void Runner::NotifyChanges(const Changes& records) {
  for (const RunRecord& r : records) {
    if (!Terminal(r.status)) continue;
    {
      base::MutexLock lock(mu_);
      // An entry here means the run's worker has not finished; ExecuteRun erases it and then
      // reports the record again, so the activity is saved at that point. The lock covers just
      // this lookup, leaving the save and the callback free of `mu_`.
      if (cancels_.count(Key(r.task_id, r.id)) > 0) continue;
    }
    if (base::Error err = SaveTaskRunActivity(r)) {
      base::log::Printf("tasks: save Activity for Task run {}: {}", r.id, err);
    }
  }
  // Runs after every activity save was tried, and gets all records, including those not terminal.
  if (on_change_) {
    for (const RunRecord& r : records) on_change_(r);
  }
}

}  // namespace domain::tasks
