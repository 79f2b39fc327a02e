// The entity pipeline: after the terminal event of a Turn whose Agent wrote Signals, one worker
// per Turn asks the Agent's entity extractor for the names in those Signals, stores them with
// each Signal, and then finishes the Turn. Until it ends the Turn stays among the stream's
// running Turns, its live activity stays registered and the Agent's work admission stays held,
// while the stream itself already takes the next message.

#include <exception>

#include "base/format.h"
#include "base/log.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/owner.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/entities/extractor.h"
#include "domain/memory/public/store.h"
#include "platform/invokers/errors.h"

namespace domain::conversation {

namespace invokers = platform::invokers;

struct Owner::EntityRun {
  base::Context ctx = base::Context::Background();
  base::OnceClosure release;
  // Keeps the Agent's Store and extractor alive for the pipeline's whole run.
  Components components;
  std::vector<memory::entities::SignalItem> items;
  TurnInput input;
  TurnOutput output;
  // The name of the invoker the Turn's reply ran on; empty without one.
  std::string live_invoker;
};

void Owner::StartEntityPipeline(base::OnceClosure release, const Components& c,
                                std::vector<memory::entities::SignalItem> items, const TurnInput& input,
                                const TurnOutput& out) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    base::MutexLock lock(mu_);
    pipeline_cancels_[input.turn_id] = cancel;
    // Started after Stop began: the extraction's call ends at once, the Turn is still finished.
    if (shutting_down_) cancel();
    pipeline_wg_->Add();
  }
  auto run = std::make_shared<EntityRun>();
  run->ctx = ctx;
  run->release = std::move(release);
  run->components = c;
  run->items = std::move(items);
  run->input = input;
  // The Turn's callbacks point into its own frame, which is gone by the time the pipeline runs.
  run->input.stream_handler = nullptr;
  run->input.reset_missing_session = nullptr;
  run->input.session_reset = nullptr;
  run->input.record_signal = nullptr;
  run->output = out;
  run->live_invoker = c.target.invoker ? c.target.invoker->Name() : "";
  workers_.Start("chat-entities", [this, run] { CompleteEntities(run); });
}

void Owner::CompleteEntities(const std::shared_ptr<EntityRun>& shared) {
  EntityRun& run = *shared;
  const std::string& agent = run.input.agent_id;
  const std::string& stream = run.input.stream;
  const std::string& turn_id = run.input.turn_id;
  std::function<void()> unsubscribe;
  std::string panic;
  try {
    if (options_.log) {
      // The Turn's activity card shows the extraction and its provider call while they run.
      unsubscribe = options_.log->Subscribe([this, shared](const eventlog::Event& e) {
        if (e.profile_id != options_.profile_id || e.turn_id != shared->input.turn_id) return;
        if (e.kind != eventlog::kKindEntitiesRequested && e.kind != eventlog::kKindInvokerRequest) return;
        EmitPipelineActivity(shared->input.agent_id, shared->input.stream, true, shared->output);
      });
    }
    if (base::Error err = RunEntities(run)) {
      base::log::Printf("chat: entity pipeline for {}: {}", turn_id, err);
      if (std::string status = internal::AuthErrorStatus(err); !status.empty()) {
        std::string invoker = memory::entities::InvokerName(run.components.entities);
        std::string provider = invokers::AuthErrorProvider(err);
        // The failed reply has already told the user about this very sign-in problem.
        const base::Error& reply = run.output.reply_error;
        bool reported = reply && internal::AuthErrorStatus(reply) == status && invoker == run.live_invoker &&
                        invokers::AuthErrorProvider(reply) == provider;
        if (!reported) {
          Emit(AuthErrorEvent{.agent_id = agent,
                              .stream = stream,
                              .turn_id = turn_id,
                              .invoker = invoker,
                              .provider = provider,
                              .status = status,
                              .error = fmt::format("{}", err)});
        }
      }
    }
    LogTurnCompleted(run.input, run.output, run.output.reply_error);
    EmitPipelineActivity(agent, stream, false, run.output);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  // On every way out, in this order.
  if (unsubscribe) unsubscribe();
  if (!panic.empty()) {
    (void)ReportPanic(turn_id, panic);
    try {
      LogTurnCompleted(run.input, run.output, run.output.reply_error);
      EmitPipelineActivity(agent, stream, false, run.output);
    } catch (const std::exception& e) {
      (void)ReportPanic(turn_id, e.what());
    } catch (...) {
      (void)ReportPanic(turn_id, "unknown exception");
    }
  }
  base::CancelFunc cancel;
  {
    base::MutexLock lock(mu_);
    if (auto it = pipeline_cancels_.find(turn_id); it != pipeline_cancels_.end()) {
      cancel = std::move(it->second);
      pipeline_cancels_.erase(it);
    }
  }
  cancel();
  if (options_.log) eventlog::ReleaseActivity(options_.log, {.profile_id = options_.profile_id, .turn_id = turn_id});
  FinishTurnTiming(agent, stream, turn_id);
  if (run.release) std::move(run.release)();
  pipeline_wg_->Done();
}

base::Error Owner::RunEntities(const EntityRun& run) {
  const TurnInput& input = run.input;
  eventlog::Context event_ctx{
      .profile_id = options_.profile_id, .agent_id = input.agent_id, .stream = input.stream, .turn_id = input.turn_id};
  int64_t resolved = 0;
  base::Error err;
  try {
    std::string parent_id;
    eventlog::EntitiesRequestedData requested{.item_count = static_cast<int64_t>(run.items.size())};
    for (const auto& item : run.items) requested.signal_ids.push_back(item.id);
    if (options_.log) {
      eventlog::Appended appended = options_.log->Append(eventlog::kKindEntitiesRequested, requested, event_ctx);
      if (appended.err)
        base::log::Printf("chat: record {} for {}: {}", eventlog::kKindEntitiesRequested, input.turn_id, appended.err);
      parent_id = appended.event.id;
    }
    // One helper call for every Signal of the Turn; its provider call files under the request.
    base::Result<memory::entities::EntityMap> names = memory::entities::ExtractBatch(run.components.entities, run.ctx,
                                                                                     {.profile_id = options_.profile_id,
                                                                                      .agent_id = input.agent_id,
                                                                                      .stream = input.stream,
                                                                                      .turn_id = input.turn_id,
                                                                                      .parent_id = parent_id,
                                                                                      .items = run.items});
    if (!names.ok()) {
      err = names.error();
    } else if (!names->empty()) {
      memory::Store* store = run.components.store;
      std::vector<base::Error> failures;
      for (const auto& item : run.items) {
        auto found = names->find(item.id);
        if (found == names->end()) continue;
        base::Error stored = store ? store->UpdateSignalEntities(item.id, item.body, found->second)
                                   : base::Errorf("chat: no memory store configured");
        if (stored)
          failures.push_back(base::Wrapf(stored, "index Signal {}: {}", item.id, stored));
        else
          ++resolved;
      }
      err = base::Join(std::move(failures));
    }
  } catch (const std::exception& e) {
    err = ReportPanic(input.turn_id, e.what());
  } catch (...) {
    err = ReportPanic(input.turn_id, "unknown exception");
  }
  if (options_.log) {
    eventlog::EntitiesResultData result{.error = err ? fmt::format("{}", err) : "", .resolved_count = resolved};
    eventlog::Appended appended = options_.log->Append(eventlog::kKindEntitiesResult, result, event_ctx);
    if (appended.err)
      base::log::Printf("chat: record {} for {}: {}", eventlog::kKindEntitiesResult, input.turn_id, appended.err);
  }
  return err;
}

void Owner::WaitEntityPipelines() {
  // A bounded wait, as for the sends: after a time-out the waiter stays until the pipelines end
  // and the destructor joins it then.
  auto done = std::make_shared<base::Notification>();
  workers_.Start("chat-drain", [wg = pipeline_wg_, done] {
    wg->Wait();
    done->Notify();
  });
  if (!done->WaitFor(options_.drain_timeout)) base::log::Printf("chat: ServiceShutdown pipelineWG drain timed out");
}

}  // namespace domain::conversation
