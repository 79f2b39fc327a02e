#pragma once
// The events Pi reports during one turn, turned into stream chunks (text, reasoning, tool use,
// tool result, usage) and the parts of the Response that come from them: the final text, the
// reasoning, the tool calls, token counts and cost. At the end it decides whether Pi
// delivered a complete assistant result. One turn's thread owns it; the handler is called on
// that thread, in event order.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/invokers/contract.h"

namespace platform::pi {

// The turn's stream-derived results.
struct StreamResult {
  std::string text;
  invokers::Usage usage;
  double cost_usd = 0;
  std::vector<invokers::ToolCall> tool_calls;
  std::vector<std::string> reasoning;
};

class TurnStream {
 public:
  explicit TurnStream(invokers::StreamHandler handler, base::Clock& clock = base::RealClock())
      : handler_(std::move(handler)), clock_(clock) {}

  // The prefix Pi gives the turn's own tools ("mcp__" + server + "__"); empty without tools.
  // Tools under it are reported as "mcp__tarnwick__" + the rest, as with the other CLIs.
  void set_mcp_tool_prefix(std::string prefix) { mcp_tool_prefix_ = std::move(prefix); }
  void set_context_window(int64_t tokens) { usage_.context_window = tokens; }
  // The session a tool-using turn keeps; it is streamed once Pi holds the prompt in it.
  void set_session(std::string id) { session_ = std::move(id); }

  // Applies one record; a record that does not decode, or a tool event that breaks the tool
  // bookkeeping, is an error that ends the turn.
  base::Error Consume(std::string_view line);
  // The outcome once Pi has settled: nil for a complete reply.
  base::Error Complete() const;
  // The provider failure text of the last finished assistant message; empty when it did not
  // fail.
  const std::string& failure() const { return failure_; }
  StreamResult Result() const;

 private:
  void Emit(invokers::StreamChunk chunk);
  void NameSession();
  void AddUsage(int64_t input, int64_t output, int64_t cache_read, int64_t cache_write, double cost);

  invokers::StreamHandler handler_;
  base::Clock& clock_;
  std::string mcp_tool_prefix_;
  std::string text_;
  std::string current_;
  std::string reasoning_;
  invokers::Usage usage_;
  double cost_ = 0;
  std::vector<invokers::ToolCall> tools_;
  std::map<std::string, size_t, std::less<>> pending_;
  std::string failure_;
  std::string stop_reason_;
  bool assistant_ = false;
  bool streaming_ = false;
  std::string session_;
  bool session_named_ = false;
};

}  // namespace platform::pi
