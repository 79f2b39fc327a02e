/*
 * Runs an invoker call and brackets it in the event log: a request event goes in before the call,
 * and a response event after it, even when the call ended in an error. Tool, reasoning and message
 * events hang under the request's id. Logged takes the tool calls and reasoning from the finished
 * response, while LoggedStream writes events as chunks arrive and hands over to Logged when the
 * invoker cannot stream. With a null log both still make the call. Append failures are dropped, so
 * they do not fail the call.
 */
#include "domain/eventlog/public/logged.h"

#include <chrono>

#include "base/strings.h"
#include "domain/eventlog/public/log.h"

namespace domain::eventlog {
namespace {

namespace inv = platform::invokers;

Context WithParent(Context ctx, std::string parent_id) {
  ctx.parent_id = std::move(parent_id);
  return ctx;
}

// Prepares the request for recording and appends "invoker.request"; returns its id, empty
// when the append failed.
std::string RecordRequest(Log& log, const inv::Invoker& invoker, const Context& event_ctx, inv::Request& req) {
  // Overwrites the caller's limit, which is why req comes in by reference: the invoker must see
  // the new value. A caller's 99 becomes 0 outside debug mode. Without a log this function is not
  // called and the caller's limit stands.
  req.raw_stdout_limit = log.DebugEnabled() ? kDebugRawStdoutLimit : 0;
  InvokerRequestData data{
      .provider = req.provider,
      .role = req.role,
      .invoker = invoker.Name(),
      .model = req.model,
      .system_prompt = req.system_prompt,
      .prompt = req.prompt,
      .session_id = req.session_id,
      .resume = !req.session_id.empty(),
      .output_schema = req.output_schema,
      .effort = req.effort,
      .service_tier = req.service_tier,
  };
  Appended got = log.Append(kKindInvokerRequest, data, event_ctx);
  return got.err ? std::string() : got.event.id;
}

// Settings such as model and effort come from the request; text, usage and session id come from
// the response. The session id can therefore differ from the one in the request event.
void RecordResponse(Log& log, const inv::Invoker& invoker, const Context& event_ctx, const inv::Request& req,
                    const inv::Outcome& out, std::chrono::steady_clock::duration elapsed) {
  const inv::Response& r = out.response;
  InvokerResponseData data{
      .available_tools = r.available_tools,
      .invoker_version = r.invoker_version,
      .provider = req.provider,
      .role = req.role,
      .invoker = invoker.Name(),
      .model = req.model,
      .effort = req.effort,
      .service_tier = req.service_tier,
      .text = r.text,
      .session_id = r.session_id,
      .input_tokens = r.usage.input_tokens,
      .output_tokens = r.usage.output_tokens,
      .cache_read_tokens = r.usage.cache_read_tokens,
      .cache_creation_tokens = r.usage.cache_creation_tokens,
      .context_window = r.usage.context_window,
      .first_round_prompt_tokens = r.usage.first_round_prompt_tokens,
      .last_round_prompt_tokens = r.usage.last_round_prompt_tokens,
      .last_round_context_tokens = r.usage.last_round_context_tokens,
      .cost_usd = r.cost_usd,
      .cost_reported = r.cost_reported,
      .reported_cost_usd = r.reported_cost_usd,
      .reported_usage = r.reported_usage,
      .latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
  };
  for (const inv::SubagentUsage& s : r.subagent_usage) {
    data.subagent_usage.push_back(SubagentUsageData{
        .model = s.model,
        .input_tokens = s.usage.input_tokens,
        .output_tokens = s.usage.output_tokens,
        .cache_read_tokens = s.usage.cache_read_tokens,
        .cache_creation_tokens = s.usage.cache_creation_tokens,
        .cost_included = s.cost_included,
    });
  }
  // The cut is made again here in case the invoker returned more than the limit it was given. The
  // length is taken after the cut, so it counts the stored bytes: limit + 10 bytes of output are
  // recorded as limit.
  if (log.DebugEnabled() && !r.raw_stdout.empty()) {
    data.raw_stdout = r.raw_stdout.substr(0, kDebugRawStdoutLimit);
    data.raw_stdout_len = static_cast<int64_t>(data.raw_stdout.size());
  }
  if (!r.raw_stderr.empty()) {
    data.raw_stderr = r.raw_stderr;
    data.raw_stderr_len = static_cast<int64_t>(r.raw_stderr.size());
  }
  if (out.error) data.error = out.error.Message();
  (void)log.Append(kKindInvokerResponse, data, event_ctx);
}

Recorded Finish(inv::Outcome out, std::string request_id) {
  return Recorded{std::move(out.response), std::move(request_id), std::move(out.error)};
}

}  // namespace

Recorded Logged(const base::Context& ctx, Log* log, inv::Invoker& invoker, const Context& event_ctx, inv::Request req) {
  std::string request_id;
  // req is this function's own copy, so changing its limit does not reach the caller's object.
  if (log != nullptr) request_id = RecordRequest(*log, invoker, event_ctx, req);
  // A steady clock keeps latency from going negative when the system time is adjusted. The request
  // append lies outside the measured span.
  auto start = std::chrono::steady_clock::now();
  inv::Outcome out = invoker.Invoke(ctx, req);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (log == nullptr) return Finish(std::move(out), "");

  // Request and response keep the caller's parent and are siblings; what happened during the call
  // becomes a child of the request.
  const Context chunk_ctx = WithParent(event_ctx, request_id);
  // A plain call knows no parent tool ids; only streamed calls record them.
  for (const inv::ToolCall& tc : out.response.tool_calls) {
    (void)log->AppendAt(tc.use_ts, kKindAgentToolUse, AgentToolUseData{tc.id, tc.name, tc.input, ""}, chunk_ctx);
    (void)log->AppendAt(tc.result_ts, kKindAgentToolResult, AgentToolResultData{tc.id, tc.name, tc.output, tc.is_error},
                        chunk_ctx);
  }
  // Reasoning in a finished response has no times of its own, so these events get the log's
  // current time. The text is stored untrimmed, unlike streamed reasoning.
  for (const std::string& text : out.response.reasoning) {
    (void)log->Append(kKindAgentReasoning, AgentReasoningData{text}, chunk_ctx);
  }
  RecordResponse(*log, invoker, event_ctx, req, out, elapsed);
  return Finish(std::move(out), std::move(request_id));
}

Recorded LoggedStream(const base::Context& ctx, Log* log, inv::Invoker& invoker, const inv::StreamHandler& on_chunk,
                      const Context& event_ctx, inv::Request req) {
  auto* streamer = dynamic_cast<inv::Streamer*>(&invoker);
  // On this path on_chunk is not called; the caller finds the reply in the returned response.
  if (streamer == nullptr) return Logged(ctx, log, invoker, event_ctx, std::move(req));

  std::string request_id;
  if (log != nullptr) request_id = RecordRequest(*log, invoker, event_ctx, req);
  const Context chunk_ctx = WithParent(event_ctx, request_id);

  // One reasoning block and one message block at a time; a block time of 0 means none open.
  std::string reasoning, message;
  int64_t reasoning_ts = 0, message_ts = 0;
  // The test for empty is made before trimming, so a block of mere spaces still records an event
  // with empty text. The state is reset without a log too, which keeps the block rules the same.
  auto flush_reasoning = [&] {
    if (reasoning.empty()) return;
    if (log != nullptr) {
      (void)log->AppendAt(reasoning_ts, kKindAgentReasoning,
                          AgentReasoningData{std::string(base::strings::TrimSpace(reasoning))}, chunk_ctx);
    }
    reasoning.clear();
    reasoning_ts = 0;
  };
  // A blank message is dropped, but one with visible text is stored with its outer whitespace
  // intact.
  auto flush_message = [&] {
    if (!base::strings::TrimSpace(message).empty() && log != nullptr) {
      (void)log->AppendAt(message_ts, kKindAgentMessage, AgentMessageData{message}, chunk_ctx);
    }
    message.clear();
    message_ts = 0;
  };

  // Captures the locals by reference and changes them without a lock, so the streamer must deliver
  // chunks one at a time and must not keep the handler after InvokeStream returns.
  inv::StreamHandler handler = [&](const inv::StreamChunk& chunk) {
    // The session's name and usage figures come between the pieces of a block and end none.
    bool aside = chunk.kind == "usage" || chunk.kind == inv::kChunkSession;
    if (chunk.kind != "reasoning" && !aside) flush_reasoning();
    // A text chunk closes open reasoning and a reasoning chunk closes an open message, so at most
    // one block is open and events keep the order of the stream.
    if (chunk.message_start || (chunk.kind != "text" && !aside)) flush_message();
    if (chunk.kind == "text") {
      if (message.empty()) message_ts = chunk.ts;
      message += chunk.text;
    } else if (chunk.kind == "reasoning") {
      if (reasoning.empty()) reasoning_ts = chunk.ts;
      reasoning += chunk.text;
    } else if (log != nullptr && chunk.kind == "tool_use") {
      const inv::ToolCall& tc = chunk.tool_call;
      (void)log->AppendAt(chunk.ts, kKindAgentToolUse, AgentToolUseData{tc.id, tc.name, tc.input, tc.parent_id},
                          chunk_ctx);
    } else if (log != nullptr && chunk.kind == "tool_result") {
      const inv::ToolCall& tc = chunk.tool_call;
      (void)log->AppendAt(chunk.ts, kKindAgentToolResult, AgentToolResultData{tc.id, tc.name, tc.output, tc.is_error},
                          chunk_ctx);
    } else if (log != nullptr && chunk.kind == "permission_review" && chunk.review) {
      const inv::PermissionReview& rv = *chunk.review;
      (void)log->AppendAt(
          chunk.ts, kKindAgentPermission,
          AgentPermissionData{rv.tool_call_id, rv.approved ? "allowed" : "denied", rv.reviewer, rv.rationale},
          chunk_ctx);
    }
    // Runs after the appends, so a callback that reads the log finds a tool event already there.
    // Text still being gathered is not there yet.
    if (on_chunk) on_chunk(chunk);
  };

  auto start = std::chrono::steady_clock::now();
  inv::Outcome out = streamer->InvokeStream(ctx, req, handler);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // No later chunk closes the last block, so it is flushed here, also after an error or a
  // cancellation. This must come before RecordResponse to keep the response event last.
  flush_reasoning();
  flush_message();
  if (log != nullptr) RecordResponse(*log, invoker, event_ctx, req, out, elapsed);
  return Finish(std::move(out), std::move(request_id));
}

}  // namespace domain::eventlog
