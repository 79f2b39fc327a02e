#pragma once
// Tool call wrapping: every tool body is a plain ToolRunner, and WrapTool turns it into the
// typed handler the MCP server calls. Around each call the wrapper
//   - records "mcp.tool_request" (tool, arguments as sent) before the body runs and hands the
//     new event's id to the body;
//   - makes the body's text and structured value into one canonical JSON object (the text under
//     "_text"), sent both as the result's structured content and, as JSON text, as its only
//     text item;
//   - records "mcp.tool_response" (tool, the canonical JSON or the error text, latency_ms), its
//     parent being the request event;
//   - reports every failure as an error, which the server answers as a tool error result. A
//     body that throws is answered the same way, and recorded, instead of leaving the call
//     without an answer.
// Tool bodies therefore never talk to the event log or to the MCP result types themselves.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/eventlog/public/event.h"
#include "platform/mcp/server.h"

namespace domain::eventlog {
class Log;
}

namespace domain::toolhost {

// What a tool body returns: an optional text and an optional structured value, which must be a
// JSON object (a map). At least one of them must be there.
struct ToolOutput {
  std::string text;
  std::optional<base::json::Value> structured;
};

// A tool body: (the call's context, the request event's id or "", the decoded input).
template <class In>
using ToolRunner =
    std::function<base::Result<ToolOutput>(const base::Context&, const std::string& request_event_id, const In&)>;

struct CanonicalResult {
  base::json::Value object;
  std::string json;  // compact, keys in ascending byte order, <, > and & escaped
  // Whether `json` is what writing its parsed tree writes (base::json::Writer::Reparses).
  bool reparses = false;
};

// The one object of a result. Errors: "structured result must be an object, got array",
// "structured result uses reserved _text field", "empty result".
base::Result<CanonicalResult> CanonicalToolResult(std::string_view text,
                                                  const std::optional<base::json::Value>& structured);

namespace internal {

// The part of a wrapped handler that does not depend on the input type.
class CallRecorder {
 public:
  CallRecorder(eventlog::Log* log, eventlog::Context ctx, std::string tool, base::Clock& clock)
      : log_(log), ctx_(std::move(ctx)), tool_(std::move(tool)), clock_(clock) {}

  struct Call {
    std::string request_id;
    base::SteadyTime start;
  };
  Call Begin(const platform::mcp::CallToolRequest& req) const;
  base::Result<platform::mcp::CallToolResult> Finish(const Call& call, base::Result<ToolOutput> out) const;
  // The error for a body that threw the exception now being handled; logs it.
  base::Error Thrown() const;

 private:
  // "mcp.tool_response" through its record.
  void AppendResponse(const base::Error& err, const CanonicalResult& canonical, int64_t latency_ms,
                      const eventlog::Context& ctx) const;
  eventlog::Log* const log_;
  const eventlog::Context ctx_;
  const std::string tool_;
  base::Clock& clock_;
};

}  // namespace internal

// The typed handler for `runner`. `log` may be null (nothing is recorded); `ctx` is the Turn's
// event context (EventContext of its TurnContext), captured once for every call. `clock` times
// the calls.
template <class In>
platform::mcp::TypedToolHandler<In> WrapTool(eventlog::Log* log, eventlog::Context ctx, std::string tool,
                                             ToolRunner<In> runner, base::Clock& clock = base::RealClock()) {
  auto rec = std::make_shared<const internal::CallRecorder>(log, std::move(ctx), std::move(tool), clock);
  return [rec, runner = std::move(runner)](const base::Context& c, const platform::mcp::CallToolRequest& req,
                                           const In& in) -> base::Result<platform::mcp::CallToolResult> {
    internal::CallRecorder::Call call = rec->Begin(req);
    base::Result<ToolOutput> out = [&]() -> base::Result<ToolOutput> {
      try {
        return runner(c, call.request_id, in);
      } catch (...) {
        return rec->Thrown();
      }
    }();
    return rec->Finish(call, std::move(out));
  };
}

}  // namespace domain::toolhost
