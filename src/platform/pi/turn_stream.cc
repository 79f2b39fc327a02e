#include "platform/pi/turn_stream.h"

#include "base/format.h"
#include "base/json.h"
#include "platform/invokers/text.h"

namespace platform::pi {
namespace {

struct PiCost {
  double total = 0;
};
TW_JSON_FIELDS(PiCost, base::json::Field("Total", &PiCost::total))

struct PiUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  PiCost cost;
};
TW_JSON_FIELDS(PiUsage, base::json::Field("Input", &PiUsage::input), base::json::Field("Output", &PiUsage::output),
               base::json::Field("CacheRead", &PiUsage::cache_read),
               base::json::Field("CacheWrite", &PiUsage::cache_write), base::json::Field("Cost", &PiUsage::cost))

struct PiContent {
  std::string type;
  std::string text;
  std::string thinking;
};
TW_JSON_FIELDS(PiContent, base::json::Field("Type", &PiContent::type), base::json::Field("Text", &PiContent::text),
               base::json::Field("Thinking", &PiContent::thinking))

struct PiMessage {
  std::string role;
  std::string stop_reason;
  std::string error_message;
  std::vector<PiContent> content;
  PiUsage usage;
};
TW_JSON_FIELDS(PiMessage, base::json::Field("Role", &PiMessage::role),
               base::json::Field("StopReason", &PiMessage::stop_reason),
               base::json::Field("ErrorMessage", &PiMessage::error_message),
               base::json::Field("Content", &PiMessage::content), base::json::Field("Usage", &PiMessage::usage))

struct PiAssistantEvent {
  std::string type;
  std::string delta;
};
TW_JSON_FIELDS(PiAssistantEvent, base::json::Field("Type", &PiAssistantEvent::type),
               base::json::Field("Delta", &PiAssistantEvent::delta))

struct PiResultDetails {
  base::json::RawMessage error;
  bool is_error = false;
};
TW_JSON_FIELDS(PiResultDetails, base::json::Field("Error", &PiResultDetails::error),
               base::json::Field("IsError", &PiResultDetails::is_error))

struct PiResult {
  std::vector<PiContent> content;
  PiResultDetails details;
};
TW_JSON_FIELDS(PiResult, base::json::Field("Content", &PiResult::content),
               base::json::Field("Details", &PiResult::details))

struct PiEvent {
  std::string type;
  std::string tool_call_id;
  std::string tool_name;
  base::json::RawMessage args;
  bool is_error = false;
  PiMessage message;
  PiUsage usage;
  PiAssistantEvent assistant_message_event;
  PiResult result;
};
TW_JSON_FIELDS(PiEvent, base::json::Field("Type", &PiEvent::type),
               base::json::Field("ToolCallID", &PiEvent::tool_call_id),
               base::json::Field("ToolName", &PiEvent::tool_name), base::json::Field("Args", &PiEvent::args),
               base::json::Field("IsError", &PiEvent::is_error), base::json::Field("Message", &PiEvent::message),
               base::json::Field("Usage", &PiEvent::usage),
               base::json::Field("AssistantMessageEvent", &PiEvent::assistant_message_event),
               base::json::Field("Result", &PiEvent::result))

// What the first two steps need: the type, and the role of a message event.
struct PiRole {
  std::string role;
};
TW_JSON_FIELDS(PiRole, base::json::Field("Role", &PiRole::role))
struct PiHead {
  std::string type;
  base::json::Value message;
};
TW_JSON_FIELDS(PiHead, base::json::Field("Type", &PiHead::type), base::json::Field("Message", &PiHead::message))

constexpr std::string_view kTarnwickToolPrefix = "mcp__tarnwick__";

bool Failed(std::string_view stop_reason) { return stop_reason == "error" || stop_reason == "aborted"; }

}  // namespace

void TurnStream::Emit(invokers::StreamChunk chunk) {
  chunk.ts = base::UnixMilli(clock_.Now());
  if (handler_) handler_(chunk);
}

// Pi writes its session file when the prompt's user message ends, in the same step as it reports
// that end; from then on a caller that keeps the session can resume it after a crash. Any event
// of the reply comes later still.
void TurnStream::NameSession() {
  if (session_.empty() || session_named_) return;
  session_named_ = true;
  invokers::StreamChunk c;
  c.kind = std::string(invokers::kChunkSession);
  c.text = session_;
  Emit(std::move(c));
}

void TurnStream::AddUsage(int64_t input, int64_t output, int64_t cache_read, int64_t cache_write, double cost) {
  usage_.input_tokens += input;
  usage_.output_tokens += output;
  usage_.cache_read_tokens += cache_read;
  usage_.cache_creation_tokens += cache_write;
  int64_t prompt = input + cache_read + cache_write;
  if (usage_.first_round_prompt_tokens == 0) usage_.first_round_prompt_tokens = prompt;
  usage_.last_round_prompt_tokens = prompt;
  usage_.last_round_context_tokens = prompt + output;
  cost_ += cost;
  invokers::StreamChunk chunk;
  chunk.kind = std::string(invokers::kChunkUsage);
  chunk.usage = usage_;
  Emit(std::move(chunk));
}

base::Error TurnStream::Consume(std::string_view line) {
  PiHead head;
  if (base::Error e = base::json::Unmarshal(line, head)) return e;
  const std::string& type = head.type;
  if (type == "message_start" || type == "message_end") {
    PiRole role;
    if (base::Error e = base::json::Decode(head.message, role)) return e;
    if (role.role == "user" && type == "message_end") NameSession();
    if (role.role != "assistant") return {};
  }
  if (type != "message_start" && type != "message_update" && type != "message_end" && type != "tool_execution_start" &&
      type != "tool_execution_end") {
    return {};
  }
  NameSession();
  PiEvent ev;
  if (base::Error e = base::json::Unmarshal(line, ev)) return e;

  if (type == "message_start") {
    assistant_ = false;
    stop_reason_.clear();
    text_.clear();
    current_.clear();
    streaming_ = false;
    return {};
  }

  if (type == "message_update") {
    const PiAssistantEvent& inner = ev.assistant_message_event;
    if (inner.type == "text_delta" && !inner.delta.empty()) {
      bool first = !streaming_;
      streaming_ = true;
      current_ += inner.delta;
      invokers::StreamChunk chunk;
      chunk.kind = std::string(invokers::kChunkText);
      chunk.text = inner.delta;
      chunk.message_start = first;
      Emit(std::move(chunk));
    } else if (inner.type == "thinking_delta") {
      reasoning_ += inner.delta;
      invokers::StreamChunk chunk;
      chunk.kind = std::string(invokers::kChunkReasoning);
      chunk.text = inner.delta;
      Emit(std::move(chunk));
    }
    const PiUsage& u = ev.usage;
    if (u.input + u.output + u.cache_read + u.cache_write > 0) {
      // A running view: the round is only added to the totals when its message ends.
      invokers::StreamChunk chunk;
      chunk.kind = std::string(invokers::kChunkUsage);
      chunk.usage = usage_;
      chunk.usage.input_tokens += u.input;
      chunk.usage.output_tokens += u.output;
      chunk.usage.cache_read_tokens += u.cache_read;
      chunk.usage.cache_creation_tokens += u.cache_write;
      Emit(std::move(chunk));
    }
    return {};
  }

  if (type == "message_end") {
    const PiMessage& msg = ev.message;
    assistant_ = true;
    std::string final_text;
    for (const PiContent& c : msg.content) {
      if (c.type == "text") final_text += c.text;
    }
    if (final_text.empty() && Failed(msg.stop_reason)) final_text = current_;
    if (streaming_ || final_text.empty()) {
      if (current_.size() < final_text.size() && final_text.compare(0, current_.size(), current_) == 0) {
        invokers::StreamChunk chunk;
        chunk.kind = std::string(invokers::kChunkText);
        chunk.text = final_text.substr(current_.size());
        Emit(std::move(chunk));
      }
    } else {
      invokers::StreamChunk chunk;
      chunk.kind = std::string(invokers::kChunkText);
      chunk.text = final_text;
      chunk.message_start = true;
      Emit(std::move(chunk));
    }
    text_ = std::move(final_text);
    current_.clear();
    stop_reason_ = msg.stop_reason;
    failure_.clear();
    if (Failed(msg.stop_reason)) {
      failure_ = msg.error_message.empty() ? "Pi request " + msg.stop_reason : msg.error_message;
    }
    AddUsage(msg.usage.input, msg.usage.output, msg.usage.cache_read, msg.usage.cache_write, msg.usage.cost.total);
    return {};
  }

  if (type == "tool_execution_start") {
    if (ev.tool_call_id.empty() || ev.tool_name.empty()) return base::Error::New("pi: incomplete tool identity");
    if (pending_.count(ev.tool_call_id) != 0) return base::Error::New("pi: duplicate tool identity");
    invokers::ToolCall call;
    call.id = ev.tool_call_id;
    call.name = ev.tool_name;
    if (!mcp_tool_prefix_.empty() && call.name.starts_with(mcp_tool_prefix_)) {
      call.name = std::string(kTarnwickToolPrefix) + call.name.substr(mcp_tool_prefix_.size());
    }
    call.input = ev.args;
    call.use_ts = base::UnixMilli(clock_.Now());
    pending_[call.id] = tools_.size();
    tools_.push_back(call);
    invokers::StreamChunk chunk;
    chunk.kind = std::string(invokers::kChunkToolUse);
    chunk.tool_call = std::move(call);
    Emit(std::move(chunk));
    return {};
  }

  // tool_execution_end
  auto it = pending_.find(ev.tool_call_id);
  if (it == pending_.end()) return base::Errorf("pi: result for unknown tool {}", base::Quote(ev.tool_call_id));
  invokers::ToolCall& call = tools_[it->second];
  call.result_ts = base::UnixMilli(clock_.Now());
  call.is_error = ev.is_error || ev.result.details.is_error;
  std::string detail_error(invokers::TrimSpace(ev.result.details.error.text));
  if (!detail_error.empty() && detail_error != "null" && detail_error != "false" && detail_error != "\"\"") {
    call.is_error = true;
  }
  std::string output;
  bool first = true;
  for (const PiContent& c : ev.result.content) {
    if (c.type != "text") continue;
    if (!first) output += "\n";
    output += c.text;
    first = false;
  }
  call.output = std::move(output);
  pending_.erase(it);
  invokers::StreamChunk chunk;
  chunk.kind = std::string(invokers::kChunkToolResult);
  chunk.tool_call = call;
  Emit(std::move(chunk));
  return {};
}

base::Error TurnStream::Complete() const {
  if (!assistant_ || stop_reason_.empty())
    return base::Error::New("pi: invocation settled without an assistant result");
  if (!pending_.empty()) return base::Error::New("pi: invocation settled with unfinished tools");
  if (!failure_.empty()) return base::Error::New("pi: terminal provider failure");
  if (stop_reason_ == "length") return base::Error::New("pi: assistant reply reached the output limit");
  if (stop_reason_ == "stop") return {};
  return base::Errorf("pi: incomplete assistant result {}", base::Quote(stop_reason_));
}

StreamResult TurnStream::Result() const {
  StreamResult out;
  out.text = text_ + current_;
  out.usage = usage_;
  out.cost_usd = cost_;
  out.tool_calls = tools_;
  if (!reasoning_.empty()) out.reasoning.push_back(reasoning_);
  return out;
}

}  // namespace platform::pi
