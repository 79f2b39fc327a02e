// The turn driver of the app-server: opening a thread, registering and starting the turn,
// waiting for its end, interrupting and releasing it, and the sub-agent usage of the response.

#include "base/format.h"
#include "base/log.h"
#include "platform/codex/app_server.h"
#include "platform/codex/approvals.h"
#include "platform/invokers/errors.h"

namespace platform::codex {

using base::json::Value;
using namespace std::chrono_literals;

namespace {

// Decodes the "thread" object of a thread/start or thread/resume reply, of which the driver needs
// nothing but the id.
struct ThreadInfo {
  std::string id;
};
TW_JSON_FIELDS(ThreadInfo, base::json::Field("id", &ThreadInfo::id))
struct ThreadResponse {
  ThreadInfo thread;
};
TW_JSON_FIELDS(ThreadResponse, base::json::Field("thread", &ThreadResponse::thread))

struct TurnStartResponse {
  AppServerTurn turn;
};
TW_JSON_FIELDS(TurnStartResponse, base::json::Field("turn", &TurnStartResponse::turn))

struct ThreadModelInfo {
  // Optional, so a reply without a model decodes too; ThreadModel turns that case into an empty
  // string.
  std::optional<std::string> model;
};
TW_JSON_FIELDS(ThreadModelInfo, base::json::Field("model", &ThreadModelInfo::model))
struct ThreadReadResponse {
  ThreadModelInfo thread;
};
TW_JSON_FIELDS(ThreadReadResponse, base::json::Field("thread", &ThreadReadResponse::thread))

std::string MCPURLOf(const invokers::Request& req) {
  // A connection wins even when its url is empty: there is no fall back to mcp_url then, and
  // ThreadParams leaves out mcp_servers.
  return req.mcp_connection ? req.mcp_connection->url : req.mcp_url;
}

// Both conditions count: a question handler on a role without tools is ignored, so such a thread
// is not offered request_user_input.
bool AsksQuestions(const invokers::Request& req) {
  return invokers::ToolUsing(req.role) && static_cast<bool>(req.questions);
}

}  // namespace

// Builds the params shared by thread/start and thread/resume. Keys are serialized in the order of
// the Set calls, and driver_test.cc compares the whole text, so moving a Set changes the expected
// strings. The one failure is a permission mode that PresetFor refuses, which is looked up for
// tool-using roles alone.
base::Result<Value> AppServer::ThreadParams(const invokers::Request& req) {
  const bool tools = invokers::ToolUsing(req.role);
  const bool questions = AsksQuestions(req);
  Preset preset;
  if (tools) preset = TRY(PresetFor(req.permission_mode));

  Value features = Value::EmptyObject();
  features.Set("memories", false);
  if (req.service_tier == "fast") features.Set("fast_mode", true);
  if (questions) features.Set("default_mode_request_user_input", true);
  Value config = Value::EmptyObject();
  config.Set("features", std::move(features));
  // A flat key with dots in its name, not nested objects. It is sent as false too, unlike the
  // feature flag above, which is left out when there is no question handler.
  config.Set("tools.experimental_request_user_input.enabled", questions);
  config.Set("project_doc_max_bytes", 0);
  std::string url = MCPURLOf(req);
  if (tools && !url.empty()) {
    Value server = Value::EmptyObject();
    server.Set("url", url);
    Value servers = Value::EmptyObject();
    servers.Set("tarnwick", std::move(server));
    config.Set("mcp_servers", std::move(servers));
  }

  Value p = Value::EmptyObject();
  p.Set("model", req.model);
  // Without tools the preset stays empty and is not read: such a thread gets the fixed pair
  // "never" and "read-only", whatever permission mode the request carries.
  p.Set("approvalPolicy", tools ? preset.approval_policy : "never");
  p.Set("config", std::move(config));
  if (!req.working_dir.empty()) p.Set("cwd", req.working_dir);
  if (!req.system_prompt.empty()) {
    // The note rides on the system prompt: with an empty prompt a tool-using thread gets no
    // developer instructions at all, so no note either.
    if (tools) {
      std::string note = "=== Tarnwick note for Codex ===\n\nDo not use request_user_input_async. ";
      note += questions ? "If you need user input, use request_user_input."
                        : "If you need user input, ask in your reply and end the turn.";
      p.Set("developerInstructions", note + "\n\n" + req.system_prompt);
    } else {
      p.Set("developerInstructions", req.system_prompt);
    }
  }
  p.Set("sandbox", tools ? preset.sandbox_mode : "read-only");
  if (tools) {
    p.Set("approvalsReviewer", preset.approvals_reviewer);
  } else {
    p.Set("ephemeral", true);
  }
  return p;
}

// Builds the turn/start params. The approval settings repeat those of ThreadParams, from the same
// preset, but the sandbox goes out as a policy object here and as a mode name there.
base::Result<Value> AppServer::TurnParams(const std::string& thread_id, const invokers::Request& req) {
  const bool tools = invokers::ToolUsing(req.role);
  Value input_item = Value::EmptyObject();
  input_item.Set("type", "text");
  input_item.Set("text", req.prompt);
  Value input = Value::EmptyArray();
  input.Append(std::move(input_item));

  Value p = Value::EmptyObject();
  p.Set("threadId", thread_id);
  p.Set("input", std::move(input));
  p.Set("model", req.model);
  if (!req.effort.empty()) p.Set("effort", req.effort);
  // Sent on every turn, with an empty tier spelled out as "default", whereas effort is left out
  // when empty.
  p.Set("serviceTierForTurn", req.service_tier.empty() ? std::string("default") : req.service_tier);
  if (tools) {
    Preset preset = TRY(PresetFor(req.permission_mode));
    p.Set("summary", "detailed");
    p.Set("approvalPolicy", preset.approval_policy);
    p.Set("approvalsReviewer", preset.approvals_reviewer);
    p.Set("sandboxPolicy", preset.sandbox_policy);
  }
  return p;
}

// The error carries the run's terminal notification, so a caller can find the SessionBusyError
// with base::As and wait on it until the blocking turn has ended. The wrapping adds the prefix and
// keeps the type reachable.
base::Error AppServer::BusyError(const std::shared_ptr<TurnRun>& run) {
  base::Error busy = base::Error::Make<invokers::SessionBusyError>(run->terminal().notification());
  return base::Wrapf(busy, "invokers/codex: {}", busy);
}

// Runs one turn from start to end on the calling thread. The order matters: open the thread,
// register the run in turns_, start the turn, bind it to the tool host, then wait. Once the run is
// registered, each return goes through release, or the thread would stay busy for later calls.
invokers::Outcome AppServer::Invoke(const base::Context& ctx, const invokers::StreamHandler& handler,
                                    const invokers::Request& req) {
  invokers::Outcome out;
  if (base::Error e = ctx.Err()) {
    out.error = e;
    return out;
  }
  if (base::Error e = EnsureStarted(ctx)) {
    out.error = e;
    return out;
  }
  const bool tools = invokers::ToolUsing(req.role);
  std::string version;
  std::shared_ptr<TurnRun> busy;
  {
    base::MutexLock l(mu_);
    version = version_;
    // An early look that spares a resume request for a thread whose turn still runs. A request
    // without tools skips it, since OpenThread gives it a new thread whatever its session id says.
    if (tools && !req.session_id.empty()) {
      auto it = turns_.find(req.session_id);
      if (it != turns_.end() && !it->second->terminal().IsClosed()) busy = it->second;
    }
  }
  // Stamps the version on each outcome from here on; the two returns above leave it unset, as the
  // server had not been started for them.
  auto finish = [&version](invokers::Outcome o) {
    o.response.invoker_version = version;
    return o;
  };
  if (busy) {
    out.error = BusyError(busy);
    return finish(std::move(out));
  }
  base::Result<std::string> thread = OpenThread(ctx, req);
  if (!thread.ok()) {
    out.error = thread.error();
    return finish(std::move(out));
  }
  base::Result<Value> turn_params = TurnParams(*thread, req);
  if (!turn_params.ok()) {
    out.error = turn_params.error();
    return finish(std::move(out));
  }

  std::shared_ptr<Approvals> approvals;
  if (tools) {
    approvals =
        std::make_shared<Approvals>(ctx, req.permissions, req.questions,
                                    [this](const std::string& id, const Value& result) { return Respond(id, result); });
  }
  TurnRun::Options opts;
  opts.thread_id = *thread;
  opts.handler = handler;
  opts.raw_stdout_limit = req.raw_stdout_limit;
  opts.clock = clock_;
  // The interrupt goes to a background task, so whoever calls interrupt_child does not wait for
  // it. A failure is logged, as nobody is left to receive it.
  opts.interrupt_child = [this](const std::string& thread_id, const std::string& turn_id) {
    tasks_.Start("stop subagent turn", [this, thread_id, turn_id] {
      if (base::Error e = Interrupt(thread_id, turn_id)) base::log::Printf("codex: stop subagent turn: {}", e);
    });
  };
  if (tools && req.mcp_connection) opts.bind_subagent_turn = req.mcp_connection->bind_subagent_turn;
  opts.approvals = approvals;
  std::shared_ptr<TurnRun> run = TurnRun::New(std::move(opts));

  {
    // The early look is not enough: two calls with the same session id can both pass it and both
    // resume the thread. Check and insert share one hold of mu_, so one of them registers and the
    // other reports busy. An entry whose terminal is closed is simply replaced.
    base::MutexLock l(mu_);
    auto it = turns_.find(*thread);
    if (it != turns_.end() && !it->second->terminal().IsClosed()) {
      busy = it->second;
    } else {
      turns_[*thread] = run;
    }
  }
  if (busy) {
    // This run was not registered, so there is nothing to release; its approvals still have to be
    // stopped.
    if (approvals) approvals->Stop();
    out.error = BusyError(busy);
    return finish(std::move(out));
  }

  // Every way out from here releases the run, then stops its approvals.
  auto release = [&](invokers::Outcome o) {
    // Only helper threads, those of roles without tools, are unsubscribed; a tool-using thread is
    // kept so that its session can be resumed. An unsubscribe failure is added to the turn's own
    // error and does not replace it.
    if (base::Error e = ReleaseTurn(run, !tools)) {
      o.error = base::Join(std::move(o.error), base::Wrapf(e, "invokers/codex: unsubscribe helper thread: {}", e));
    }
    if (approvals) approvals->Stop();
    return finish(std::move(o));
  };

  if (base::Error e = StartTurn(ctx, run, *turn_params)) {
    out.response = run->Response();
    out.error = base::Wrapf(e, "invokers/codex: start turn: {}", e);
    return release(std::move(out));
  }
  // Binding needs the turn id, which is known only after StartTurn. If the host refuses, the turn
  // already runs and has to be stopped before the error is returned.
  if (tools && req.mcp_connection && req.mcp_connection->bind_turn) {
    if (base::Error e = req.mcp_connection->bind_turn(*thread, run->TurnID())) {
      base::Error stop = InterruptAndWait(run);
      out.response = run->Response();
      out.error = base::Join(base::Wrapf(e, "invokers/codex: bind MCP Turn: {}", e), stop);
      return release(std::move(out));
    }
  }
  size_t which = WaitAny({run->done().ready(), ctx.done()});
  if (which == 0) {
    base::Error err = run->done().Take();
    // The run can report an error while its turn is not yet over; it is then interrupted, so that
    // the thread does not stay busy without need.
    if (err && !run->terminal().IsClosed()) err = base::Join(err, InterruptAndWait(run));
    out.response = run->Response();
    out.response.subagent_usage = SubagentUsage(run, req.model);
    out.error = NormalizeTurnError(err);
    return release(std::move(out));
  }
  base::Error stop = InterruptAndWait(run);
  // Read after the stop, so output that arrived while the turn was winding down is still in the
  // response.
  out.response = run->Response();
  out.response.subagent_usage = SubagentUsage(run, req.model);
  // With a confirmed stop the second part is empty and the error reads just "context canceled";
  // otherwise a busy error is joined to it.
  out.error = base::Join(ctx.Err(), stop);
  return release(std::move(out));
}

// Returns the id of a new or resumed thread. On cancellation it returns at once, and what happens
// to the pending call depends on the method.
base::Result<std::string> AppServer::OpenThread(const base::Context& ctx, const invokers::Request& req) {
  const bool resume = invokers::ToolUsing(req.role) && !req.session_id.empty();
  const std::string method = resume ? "thread/resume" : "thread/start";
  Value params = TRY(ThreadParams(req));
  if (resume) {
    params.Set("threadId", req.session_id);
    params.Set("excludeTurns", true);
  }
  base::Result<PendingCall> call = BeginCall(ctx, method, params);
  if (!call.ok()) return base::Wrapf(call.error(), "invokers/codex: {}: {}", method, call.error());
  size_t which = WaitAny({call->reply->ready(), ctx.done()});
  if (which == 0) {
    ForgetCall(call->id);
    ThreadResponse resp;
    base::Error e = DecodeReply(method, call->reply->Take(), &resp);
    if (e) {
      if (resume && !ctx.Err()) {
        const auto* rpc = base::As<RpcError>(e);
        // The code alone does not tell a missing session, as other refusals use -32600 too, so the
        // whole message must match. For session "th-gone" it has to be "no rollout found for
        // thread id th-gone"; "thread is archived" with the same code stays a plain error.
        if (rpc != nullptr && rpc->code() == -32600 &&
            rpc->message() == "no rollout found for thread id " + req.session_id) {
          e = base::Error::Make<invokers::SessionMissingError>(req.session_id, e);
        }
      }
      return base::Wrapf(e, "invokers/codex: {}: {}", method, e);
    }
    if (resp.thread.id.empty()) return base::Errorf("invokers/codex: {} returned an empty thread id", method);
    return resp.thread.id;
  }
  if (resume) {
    // A resumed thread existed before this call, so there is no new thread to let go and the late
    // reply can be dropped.
    ForgetCall(call->id);
  } else {
    // The server creates the thread anyway; let it go once its id is known.
    std::shared_ptr<ReplySlot> reply = call->reply;
    tasks_.Start("release abandoned thread", [this, reply] { ReleaseAbandonedThread(reply); });
  }
  base::Error ce = ctx.Err();
  return base::Wrapf(ce, "invokers/codex: {}: {}", method, ce);
}

// Runs as a background task after a cancelled thread/start. The wait has no time limit. An error
// reply means no thread was created, so there is nothing to unsubscribe.
void AppServer::ReleaseAbandonedThread(const std::shared_ptr<ReplySlot>& reply) {
  WaitAny({reply->ready()});  // a dying child answers every pending call
  RpcReply r = reply->Take();
  if (r.err) return;
  ThreadResponse resp;
  if (base::Error e = DecodeReply("thread/start", r, &resp)) {
    base::log::Printf("codex: decode abandoned thread creation: {}", e);
    return;
  }
  if (resp.thread.id.empty()) return;
  if (base::Error e = Unsubscribe(resp.thread.id)) base::log::Printf("codex: unsubscribe abandoned thread: {}", e);
}

// Sends turn/start and waits for its reply or for cancellation. Success means that the run has its
// turn id; on failure the run was failed or rejected, or a background task has taken over the late
// reply.
base::Error AppServer::StartTurn(const base::Context& ctx, const std::shared_ptr<TurnRun>& run, const Value& params) {
  base::Result<PendingCall> call = BeginCall(ctx, "turn/start", params);
  if (!call.ok()) {
    run->Fail(call.error(), "");
    return call.error();
  }
  size_t which = WaitAny({call->reply->ready(), ctx.done()});
  if (which == 0) {
    ForgetCall(call->id);
    return AcceptTurnStart(run, call->reply->Take());
  }
  std::shared_ptr<ReplySlot> reply = call->reply;
  // The call is not forgotten, because its reply brings the turn id needed to interrupt. When
  // AcceptTurnStart returns an error it has already dealt with the run, so the interrupt here is
  // for a turn that did start. The captured pointer keeps the run alive until then.
  tasks_.Start("late turn start", [this, run, reply] {
    WaitAny({reply->ready()});
    if (AcceptTurnStart(run, reply->Take())) return;
    if (base::Error e = InterruptAndWait(run)) base::log::Printf("codex: stop late-started turn: {}", e);
  });
  base::Error busy = base::Error::Make<invokers::SessionBusyError>(run->terminal().notification());
  return base::Join(ctx.Err(),
                    base::Wrapf(busy, "invokers/codex: turn start pending; stopping is not yet confirmed: {}", busy));
}

// Called from StartTurn and from its late task. A refusal fails the run without an interrupt,
// since no turn was started. An unreadable reply or an unusable id may still stand for a running
// turn, so that case rejects the run and tries to stop it.
base::Error AppServer::AcceptTurnStart(const std::shared_ptr<TurnRun>& run, const RpcReply& reply) {
  if (reply.err) {
    run->Fail(reply.err, "");
    return reply.err;
  }
  TurnStartResponse resp;
  base::Error decode_err = DecodeReply("turn/start", reply, &resp);
  base::Error id_err;
  {
    // The id and the sub-agent routes are set in one hold of the lock, so code that handles
    // notifications under it sees both or neither.
    base::MutexLock n(notification_mu_);
    id_err = run->SetTurnID(resp.turn.id);
    RouteSubagents(run);
  }
  if (!decode_err && !id_err) return {};
  base::Error err = base::Join(decode_err, id_err);
  run->Reject(err);
  // Outside the notification lock: the wait needs the reader to deliver notifications.
  if (base::Error e = InterruptAndWait(run)) base::log::Printf("codex: stop unaccepted turn: {}", e);
  return err;
}

// Returns no error once the run's terminal is closed. Otherwise the error holds a SessionBusyError
// whose signal tells when the turn has ended, joined with the failure of the turn's own interrupt
// if there was one.
base::Error AppServer::InterruptAndWait(const std::shared_ptr<TurnRun>& run) {
  if (run->terminal().IsClosed()) return {};
  auto [own_running, children] = run->StopChildren();
  base::Error own;
  if (own_running) own = Interrupt(run->thread_id(), run->TurnID());
  for (const RunningChild& c : children) {
    // A child that cannot be interrupted is logged and does not stop the loop; if it keeps the run
    // open, the wait below notices.
    if (base::Error e = Interrupt(c.thread_id, c.turn_id)) base::log::Printf("codex: stop subagent turn: {}", e);
  }
  if (run->terminal().IsClosed()) return {};
  // The reply to an interrupt does not prove the end, so the terminal signal is awaited for up to
  // stop_timeout. After a failed interrupt the wait is skipped. It does take place when the turn
  // itself no longer ran, because a child may still hold the run open.
  if (!own && WaitSignal(run->terminal(), cfg_.stop_timeout)) return {};
  base::Error busy = base::Error::Make<invokers::SessionBusyError>(run->terminal().notification());
  return base::Join(own, base::Wrapf(busy, "invokers/codex: stopping turn could not be confirmed: {}", busy));
}

// Takes the run out of turns_ and subagents_, at once if it has ended, else in a background task.
// An unsubscribe error is returned in the first case and logged in the second.
base::Error AppServer::ReleaseTurn(const std::shared_ptr<TurnRun>& run, bool unsubscribe) {
  run->Detach();
  auto cleanup = [this, run, unsubscribe]() -> base::Error {
    bool registered = false;
    {
      base::MutexLock l(mu_);
      auto it = turns_.find(run->thread_id());
      // A later turn on the same thread may have replaced a finished run, so the entry is erased
      // only if it is still this one. The unsubscribe depends on that too, and happens after mu_
      // is released.
      if (it != turns_.end() && it->second == run) {
        turns_.erase(it);
        registered = true;
      }
      std::erase_if(subagents_, [&run](const auto& entry) { return entry.second == run; });
    }
    if (unsubscribe && registered) return Unsubscribe(run->thread_id());
    return {};
  };
  if (run->terminal().IsClosed()) return cleanup();
  // The turn is still winding down: it keeps its thread busy until Codex ends it.
  tasks_.Start("release turn", [run, cleanup] {
    WaitAny({run->terminal().done()});
    if (base::Error e = cleanup()) base::log::Printf("codex: unsubscribe finished helper thread: {}", e);
  });
  return {};
}

std::string AppServer::ThreadModel(const std::string& thread_id) {
  Value params = Value::EmptyObject();
  params.Set("threadId", thread_id);
  // The context does not derive from the turn's, so the model can be read after a cancellation
  // too. The limit holds for each call: three child threads that get no answer can delay the
  // response by about 15 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, *clock_);
  ThreadReadResponse resp;
  base::Error e = Call(ctx, "thread/read", params, &resp);
  cancel();
  if (e || !resp.thread.model) return "";
  return *resp.thread.model;
}

// Sums the children's tokens by model. Two threads on one model with 100 and 50 input tokens give
// one entry with 150. A thread whose model cannot be read counts under the fallback, the model of
// the request. Without children the result is empty and no call is made.
std::vector<invokers::SubagentUsage> AppServer::SubagentUsage(const std::shared_ptr<TurnRun>& run,
                                                              const std::string& fallback) {
  std::map<std::string, invokers::Usage> by_model;  // byte order of the model names
  for (const auto& [thread, usage] : run->SubagentUsageByThread()) {
    std::string model = ThreadModel(thread);
    if (model.empty()) model = fallback;
    invokers::Usage& sum = by_model[model];
    sum.input_tokens += usage.input_tokens;
    sum.output_tokens += usage.output_tokens;
    sum.cache_read_tokens += usage.cache_read_tokens;
    sum.cache_creation_tokens += usage.cache_creation_tokens;
  }
  std::vector<invokers::SubagentUsage> out;
  for (auto& [model, usage] : by_model) out.push_back(invokers::SubagentUsage{model, usage, false});
  return out;
}

}  // namespace platform::codex
