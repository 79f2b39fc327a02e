/*
 * Turns the output of the claude CLI into responses, tool calls, usage and errors. For streamed
 * output, ParseStreamJSON drives a StreamReader that takes one JSON line at a time, sends chunks
 * to the handler as they arrive and fills a StreamResult; its Finish step adds what was gathered
 * across lines. For one-shot output, FindFinalResult picks the deciding event from an array or a
 * run of JSON documents, and ParseJSON and ErrorMessage build on its answer. Both paths share the
 * message structs and the decoding of tool results, but refusals, timestamps and running token
 * sums exist in the streamed path alone.
 */
#include "platform/claude/stream.h"

#include <exception>
#include <set>
#include <utility>

#include "base/format.h"
#include "platform/invokers/capture.h"
#include "platform/invokers/text.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
namespace json = base::json;
using json::Field;

// Token counts in the snake_case spelling used by usage objects. A count that is absent stays 0.
struct TokenCounts {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
TW_JSON_FIELDS(TokenCounts, Field("input_tokens", &TokenCounts::input_tokens),
               Field("output_tokens", &TokenCounts::output_tokens),
               Field("cache_creation_input_tokens", &TokenCounts::cache_creation_input_tokens),
               Field("cache_read_input_tokens", &TokenCounts::cache_read_input_tokens))

struct ModelUsageEntry {
  // The same counts per model, but under camelCase names, so this struct and TokenCounts cannot
  // share one field table.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t context_window = 0;
};
TW_JSON_FIELDS(ModelUsageEntry, Field("inputTokens", &ModelUsageEntry::input_tokens),
               Field("outputTokens", &ModelUsageEntry::output_tokens),
               Field("cacheReadInputTokens", &ModelUsageEntry::cache_read_input_tokens),
               Field("cacheCreationInputTokens", &ModelUsageEntry::cache_creation_input_tokens),
               Field("contextWindow", &ModelUsageEntry::context_window))

struct ContentBlock {
  // One struct serves two kinds of block: tool_use fills id, name and input, while tool_result
  // fills tool_use_id, content and is_error.
  std::string type;
  std::string id;
  std::string name;
  json::RawMessage input;
  std::string tool_use_id;
  json::RawMessage content;
  bool is_error = false;
};
TW_JSON_FIELDS(ContentBlock, Field("type", &ContentBlock::type), Field("id", &ContentBlock::id),
               Field("name", &ContentBlock::name), Field("input", &ContentBlock::input),
               Field("tool_use_id", &ContentBlock::tool_use_id), Field("content", &ContentBlock::content),
               Field("is_error", &ContentBlock::is_error))

// How the CLI decided a tool call's permission, as it notes beside the call's result.
struct PermissionDecision {
  std::string decision;  // "reject" when the call did not run
  std::string source;    // "user_reject" when the answer came through the permission prompt
};
TW_JSON_FIELDS(PermissionDecision, Field("decision", &PermissionDecision::decision),
               Field("source", &PermissionDecision::source))

struct ToolResultMeta {
  std::string id;
  // Optional because a note without a decision must not count as an answer; RefusedByMode skips it
  // and looks further.
  std::optional<PermissionDecision> permission_decision;
};
TW_JSON_FIELDS(ToolResultMeta, Field("id", &ToolResultMeta::id),
               Field("permission_decision", &ToolResultMeta::permission_decision))

struct Message {
  std::string model;
  std::vector<ContentBlock> content;
};
TW_JSON_FIELDS(Message, Field("model", &Message::model), Field("content", &Message::content))

struct Delta {
  std::string type;
  std::string text;
  std::string thinking;
};
TW_JSON_FIELDS(Delta, Field("type", &Delta::type), Field("text", &Delta::text), Field("thinking", &Delta::thinking))

struct PartialMessage {
  TokenCounts usage;
};
TW_JSON_FIELDS(PartialMessage, Field("usage", &PartialMessage::usage))

struct PartialEvent {
  // The type decides which member matters: message.usage for message_start, usage for
  // message_delta, and delta for content_block_delta.
  std::string type;
  Delta delta;
  PartialMessage message;
  TokenCounts usage;
};
TW_JSON_FIELDS(PartialEvent, Field("type", &PartialEvent::type), Field("delta", &PartialEvent::delta),
               Field("message", &PartialEvent::message), Field("usage", &PartialEvent::usage))

// One stream-json line; only the members the reader uses.
struct StreamEvent {
  std::string type;
  std::string subtype;
  std::vector<std::string> tools;
  std::string claude_code_version;
  std::string session_id;
  std::string model;
  std::string parent_tool_use_id;
  std::string result;
  bool is_error = false;
  // Optional so that a reported cost of 0 stays distinct from no reported cost.
  std::optional<double> total_cost_usd;
  // When absent, Result falls back to the sums collected from the partial events.
  std::optional<TokenCounts> usage;
  std::map<std::string, ModelUsageEntry> model_usage;
  Message message;
  PartialEvent event;
  std::vector<ToolResultMeta> tool_result_meta;
  // An "api_retry" system line.
  int attempt = 0;
  int max_retries = 0;
  int64_t retry_delay_ms = 0;
  std::optional<int> error_status;
};
TW_JSON_FIELDS(StreamEvent, Field("type", &StreamEvent::type), Field("subtype", &StreamEvent::subtype),
               Field("tools", &StreamEvent::tools), Field("claude_code_version", &StreamEvent::claude_code_version),
               Field("session_id", &StreamEvent::session_id), Field("model", &StreamEvent::model),
               Field("parent_tool_use_id", &StreamEvent::parent_tool_use_id), Field("result", &StreamEvent::result),
               Field("is_error", &StreamEvent::is_error), Field("total_cost_usd", &StreamEvent::total_cost_usd),
               Field("usage", &StreamEvent::usage), Field("modelUsage", &StreamEvent::model_usage),
               Field("message", &StreamEvent::message), Field("event", &StreamEvent::event),
               Field("tool_result_meta", &StreamEvent::tool_result_meta), Field("attempt", &StreamEvent::attempt),
               Field("max_retries", &StreamEvent::max_retries), Field("retry_delay_ms", &StreamEvent::retry_delay_ms),
               Field("error_status", &StreamEvent::error_status))

struct ContextWindowEntry {
  int64_t context_window = 0;
};
TW_JSON_FIELDS(ContextWindowEntry, Field("contextWindow", &ContextWindowEntry::context_window))

// One event of a one-shot output.
struct JsonEvent {
  std::vector<std::string> tools;
  std::string claude_code_version;
  std::string type;
  std::string subtype;
  std::string result;
  bool is_error = false;
  std::string session_id;
  std::string model;
  std::optional<double> total_cost_usd;
  // Not optional here: one-shot output has no partial events to fall back on, so missing usage
  // reads as zeros.
  TokenCounts usage;
  std::map<std::string, ContextWindowEntry> model_usage;
  Message message;
  int64_t api_error_status = 0;
};
TW_JSON_FIELDS(JsonEvent, Field("tools", &JsonEvent::tools),
               Field("claude_code_version", &JsonEvent::claude_code_version), Field("type", &JsonEvent::type),
               Field("subtype", &JsonEvent::subtype), Field("result", &JsonEvent::result),
               Field("is_error", &JsonEvent::is_error), Field("session_id", &JsonEvent::session_id),
               Field("model", &JsonEvent::model), Field("total_cost_usd", &JsonEvent::total_cost_usd),
               Field("usage", &JsonEvent::usage), Field("modelUsage", &JsonEvent::model_usage),
               Field("message", &JsonEvent::message), Field("api_error_status", &JsonEvent::api_error_status))

FinalEvent ToFinal(const JsonEvent& e) {
  FinalEvent f;
  f.tools = e.tools;
  f.claude_code_version = e.claude_code_version;
  f.type = e.type;
  f.subtype = e.subtype;
  f.result = e.result;
  f.is_error = e.is_error;
  f.session_id = e.session_id;
  f.model = e.model;
  f.total_cost_usd = e.total_cost_usd;
  f.input_tokens = e.usage.input_tokens;
  f.output_tokens = e.usage.output_tokens;
  f.cache_read_tokens = e.usage.cache_read_input_tokens;
  f.cache_creation_tokens = e.usage.cache_creation_input_tokens;
  // Keeps just the window size per model; ParseJSON later looks up the event's own model in this
  // map.
  for (const auto& [model, entry] : e.model_usage) f.context_windows[model] = entry.context_window;
  f.api_error_status = e.api_error_status;
  return f;
}

// The text of a tool result: a JSON text, the "text" items of a list, or else the JSON itself.
std::string DecodeToolResultContent(const json::RawMessage& content) {
  if (content.text.empty()) return "";
  base::Result<json::Value> v = json::Parse(content.text);
  // Content that does not parse is handed on unchanged instead of being dropped.
  if (!v.ok()) return content.text;
  if (v->is_string()) return v->as_string();
  if (v->is_array()) {
    // A single item of another shape, such as a number for its text, makes the whole list come
    // back as raw JSON. A missing or null type or text is still accepted.
    bool all_items = true;
    for (const json::Value& item : v->as_array()) {
      const json::Value* type = item.Find("type");
      const json::Value* text = item.Find("text");
      if (!item.is_object() || (type != nullptr && !type->is_string() && !type->is_null()) ||
          (text != nullptr && !text->is_string() && !text->is_null())) {
        all_items = false;
        break;
      }
    }
    if (all_items) {
      std::string out;
      for (const json::Value& item : v->as_array()) {
        const json::Value* type = item.Find("type");
        if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
        const json::Value* text = item.Find("text");
        // Items "a", an image and "b" give "a", a newline and "b". A list without any text item
        // gives an empty string, not the raw JSON.
        if (!out.empty()) out += '\n';
        if (text != nullptr && text->is_string()) out += text->as_string();
      }
      return out;
    }
  }
  return content.text;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A system "permission_denied" line as a review, or nullopt.
std::optional<inv::PermissionReview> DeniedByClaude(std::string_view line) {
  // A cheap search that spares most lines a second full parse. The phrase may also occur inside
  // other content, so the fields are checked below.
  if (!Contains(line, "\"permission_denied\"")) return std::nullopt;
  base::Result<json::Value> v = json::Parse(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  // Missing and non-string members both read as empty, so one comparison covers either case.
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* m = v->Find(key);
    return m != nullptr && m->is_string() ? m->as_string() : std::string();
  };
  // Without a tool use id the denial could not be matched to its result later, so such a line is
  // not treated as a review.
  if (text("type") != "system" || text("subtype") != "permission_denied" || text("tool_use_id").empty()) {
    return std::nullopt;
  }
  inv::PermissionReview review;
  review.tool_call_id = text("tool_use_id");
  review.reviewer = "claude";
  review.approved = false;
  review.rationale = std::string(inv::TrimSpace(text("decision_reason")));
  // The general message serves as the rationale when no specific reason was given.
  if (review.rationale.empty()) review.rationale = std::string(inv::TrimSpace(text("message")));
  return review;
}

// The openings of the CLI's own refusals, for results that carry no decision of their own
// (CLIs older than the result notes); a denial the user typed never starts this way.
constexpr std::string_view kRefusalOpenings[] = {
    "Auto mode is unavailable",
    "Permission for this tool use was denied",
    "Claude requested permissions to use ",
};

bool RefusalWording(std::string_view output) {
  std::string_view text = inv::TrimSpace(output);
  // Seven is the length of the prefix including its space, so the openings are compared with what
  // follows it.
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  for (std::string_view opening : kRefusalOpenings) {
    if (text.starts_with(opening)) return true;
  }
  return false;
}

// The refusal of a mode that cannot run in this session: auto mode's safety check does not
// run with every account and endpoint, and then the CLI refuses every call that would need it.
bool ModeUnavailable(std::string_view output) {
  std::string_view text = inv::TrimSpace(output);
  if (text.starts_with("Error: ")) text.remove_prefix(7);
  // Relies on the auto mode wording staying first in kRefusalOpenings.
  return text.starts_with(kRefusalOpenings[0]);
}

// Whether the CLI's permission mode refused `call` (its result just arrived in `ev`): the CLI
// announced the denial on a line of its own, or noted a rejection that did not come from the
// permission prompt, or, with neither note, the result reads as one of its refusals.
bool RefusedByMode(const inv::ToolCall& call, const StreamEvent& ev, bool announced) {
  // A call that succeeded cannot have been refused, whatever its text says.
  if (!call.is_error) return false;
  if (announced) return true;
  for (const ToolResultMeta& m : ev.tool_result_meta) {
    if (m.id != call.id || !m.permission_decision) continue;
    // The first decision noted for this call settles the matter, and the wording is not consulted.
    // A reject from user_reject therefore gives false even if the output reads like a refusal.
    return m.permission_decision->decision == "reject" && m.permission_decision->source != "user_reject";
  }
  return RefusalWording(call.output);
}

class StreamReader {
 public:
  // The handler and clock are held by reference and must outlive the reader.
  StreamReader(const inv::StreamHandler& handler, int64_t raw_limit, base::Clock& clock)
      : handler_(handler), capture_(raw_limit), clock_(clock) {}

  void Run(LineSource& lines, StreamResult& out) {
    for (;;) {
      base::Result<std::string> line = lines.Next();
      // Any failure to get a line ends the run, including the normal end of input; End tells the
      // two apart.
      if (!line.ok()) {
        End(line.error(), out);
        return;
      }
      // Reached by a result marked is_error, which has already set out.error, so End is not
      // called.
      if (Line(*line, out)) return;
    }
  }

  // Call once after Run, also when Run threw, so that the raw capture and the tool calls seen so
  // far are still returned. A model chosen by Result is kept, even an empty one.
  void Finish(StreamResult& out) {
    out.raw = capture_.String();
    out.response.tool_calls = tool_calls_;
    if (!result_model_set_) out.main_model = main_model_;
  }

 private:
  void Send(inv::StreamChunk chunk) {
    // An empty handler is allowed; parsing then goes on without notices.
    if (handler_) handler_(chunk);
  }

  inv::Usage RunningUsage() const {
    inv::Usage u;
    u.input_tokens = input_sum_;
    // Finished messages plus the latest count of the current one. If earlier messages produced 120
    // tokens and the current one stands at 3, the total is 123.
    u.output_tokens = finished_output_ + current_output_;
    u.cache_read_tokens = cache_read_sum_;
    u.cache_creation_tokens = cache_creation_sum_;
    return u;
  }

  void SendUsage() {
    inv::StreamChunk c;
    c.kind = std::string(inv::kChunkUsage);
    c.usage = RunningUsage();
    c.ts = clock_.NowUnixMilli();
    Send(std::move(c));
  }

  // The CLI retries a failed model call by itself, for minutes with a server that keeps
  // failing; each attempt is told as it starts, so the turn does not look stuck.
  void SendRetry(const StreamEvent& ev) {
    inv::StreamChunk c;
    c.kind = std::string(inv::kChunkRetry);
    c.retry = inv::RetryNotice{.attempt = ev.attempt,
                               .max_retries = ev.max_retries,
                               .http_status = ev.error_status.value_or(0),
                               .delay_ms = ev.retry_delay_ms};
    c.ts = clock_.NowUnixMilli();
    Send(std::move(c));
  }

  // Handles one line; true when reading stops.
  bool Line(const std::string& line, StreamResult& out) {
    (void)capture_.AppendJSON(line);
    // The line has already been passed to the capture, so blank and unreadable lines are skipped
    // here without ending the stream.
    if (inv::TrimSpace(line).empty()) return false;
    if (std::optional<inv::PermissionReview> review = DeniedByClaude(line)) {
      inv::StreamChunk c;
      c.kind = std::string(inv::kChunkPermissionReview);
      // The id is stored before the review is moved into the chunk. It waits here until the
      // matching tool result takes it out.
      denied_.insert(review->tool_call_id);
      c.review = std::move(review);
      c.ts = clock_.NowUnixMilli();
      Send(std::move(c));
      return false;
    }
    StreamEvent ev;
    // A true error means the line did not decode; one bad line does not stop the turn.
    if (base::Error e = json::Unmarshal(line, ev)) return false;

    if (ev.type != "result") {
      other_event_ = true;
    } else if (line.size() <= kKeptResultLineLimit) {
      // The empty object represents the events that came before. FindFinalResult reads past it,
      // because it prefers a result document to the first one. Longer lines are not kept.
      out.result_line = other_event_ ? "{}\n" + line : line;
    }

    inv::Response& r = out.response;
    if (ev.type == "system") {
      if (ev.subtype == "init") r.available_tools = ev.tools;
      // The session chunk goes out when the id is new or changes, so repeated system lines do not
      // repeat it.
      if (!ev.session_id.empty() && ev.session_id != r.session_id) {
        r.session_id = ev.session_id;
        inv::StreamChunk c;
        c.kind = std::string(inv::kChunkSession);
        c.text = ev.session_id;
        c.ts = clock_.NowUnixMilli();
        Send(std::move(c));
      }
      if (!ev.claude_code_version.empty()) r.invoker_version = ev.claude_code_version;
      if (!ev.model.empty()) main_model_ = ev.model;
      if (ev.subtype == "api_retry") SendRetry(ev);
    } else if (ev.type == "assistant") {
      // Messages below a parent tool use do not change the main model, since a nested run may use
      // another one.
      if (!ev.message.model.empty() && ev.parent_tool_use_id.empty()) main_model_ = ev.message.model;
      for (const ContentBlock& b : ev.message.content) {
        if (b.type != "tool_use") continue;
        inv::ToolCall call;
        call.id = b.id;
        call.name = b.name;
        call.input = b.input;
        call.parent_id = ev.parent_tool_use_id;
        call.use_ts = clock_.NowUnixMilli();
        // A copy is stored because the chunk takes over the original below. The map holds an
        // index, not a pointer, as the vector may move its elements when it grows.
        tool_calls_.push_back(call);
        waiting_[call.id] = tool_calls_.size() - 1;
        inv::StreamChunk c;
        c.kind = std::string(inv::kChunkToolUse);
        c.tool_call = std::move(call);
        c.ts = c.tool_call.use_ts;
        Send(std::move(c));
      }
    } else if (ev.type == "user") {
      for (const ContentBlock& b : ev.message.content) {
        if (b.type != "tool_result") continue;
        auto it = waiting_.find(b.tool_use_id);
        // A result for an unknown call is ignored, and so is a second result for the same call,
        // because the first one removes its entry.
        if (it == waiting_.end()) continue;
        inv::ToolCall& call = tool_calls_[it->second];
        waiting_.erase(it);
        call.result_ts = clock_.NowUnixMilli();
        // Output and is_error have to be set before the refusal checks, which read both.
        call.output = DecodeToolResultContent(b.content);
        call.is_error = b.is_error;
        // The erase runs for failed and successful calls alike, so an announced denial does not
        // linger after its result.
        call.refused = RefusedByMode(call, ev, denied_.erase(call.id) != 0);
        call.mode_unavailable = call.refused && ModeUnavailable(call.output);
        inv::StreamChunk c;
        c.kind = std::string(inv::kChunkToolResult);
        c.tool_call = call;
        c.ts = call.result_ts;
        Send(std::move(c));
      }
    } else if (ev.type == "stream_event") {
      StreamPart(ev.event);
    } else if (ev.type == "result") {
      return Result(ev, out);
    }
    return false;
  }

  void StreamPart(const PartialEvent& e) {
    if (e.type == "message_start") {
      // From here on text_ covers the new message alone; Result compares the final text with it.
      text_.clear();
      const TokenCounts& u = e.message.usage;
      input_sum_ += u.input_tokens;
      cache_read_sum_ += u.cache_read_input_tokens;
      cache_creation_sum_ += u.cache_creation_input_tokens;
      // The prompt size of a round counts cached tokens too: 5 new, 1000 read from cache and 200
      // written to it make 1205. The last value replaces the earlier one, while the sums above
      // keep growing.
      last_round_prompt_ = u.input_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens;
      // Zero marks that no round has been recorded yet.
      if (first_round_prompt_ == 0) first_round_prompt_ = last_round_prompt_;
      // Must come before current_output_ is overwritten, or the previous message's output would be
      // lost from the total.
      finished_output_ += current_output_;
      current_output_ = u.output_tokens;
      SendUsage();
    } else if (e.type == "message_delta") {
      // Counts within a message are running totals, so they replace each other: 50 and then 120
      // means 120, not 170. Zero is skipped because it also stands for an absent count.
      if (e.usage.output_tokens > 0) {
        current_output_ = e.usage.output_tokens;
        SendUsage();
      }
    } else if (e.type == "content_block_delta") {
      if (e.delta.type == "text_delta" && !e.delta.text.empty()) {
        inv::StreamChunk c;
        c.kind = std::string(inv::kChunkText);
        c.text = e.delta.text;
        // Taken before the text is appended, so that just the first piece of a message is marked
        // as its start.
        c.message_start = text_.empty();
        c.ts = clock_.NowUnixMilli();
        text_ += e.delta.text;
        Send(std::move(c));
      } else if (e.delta.type == "thinking_delta" && !e.delta.thinking.empty()) {
        inv::StreamChunk c;
        c.kind = std::string(inv::kChunkReasoning);
        c.text = e.delta.thinking;
        c.ts = clock_.NowUnixMilli();
        Send(std::move(c));
      }
    }
  }

  bool Result(const StreamEvent& ev, StreamResult& out) {
    inv::Response& r = out.response;
    r.session_id = ev.session_id;
    r.cost_reported = ev.total_cost_usd.has_value();
    r.reported_cost_usd = ev.total_cost_usd;
    // Without a reported cost, cost_usd keeps its earlier value.
    if (ev.total_cost_usd) r.cost_usd = *ev.total_cost_usd;

    const ModelUsageEntry* entry = nullptr;
    std::string entry_model;
    // The first hit wins and later calls do nothing, so the order of the calls below sets the
    // priority. The pointer refers into ev and is valid during this call only.
    auto pick = [&](const std::string& model) {
      if (entry != nullptr || model.empty()) return;
      auto it = ev.model_usage.find(model);
      if (it == ev.model_usage.end()) return;
      entry = &it->second;
      entry_model = it->first;
    };
    pick(ev.model);
    pick(main_model_);
    // With a single entry there is no doubt which model ran, even if its name matches neither
    // candidate. With several and no match, the model stays empty and the context window is 0.
    if (entry == nullptr && ev.model_usage.size() == 1) {
      entry = &ev.model_usage.begin()->second;
      entry_model = ev.model_usage.begin()->first;
    }
    out.main_model = entry_model;
    result_model_set_ = true;
    if (!ev.model_usage.empty()) {
      ModelTotalsMap totals;
      for (const auto& [model, m] : ev.model_usage) {
        // Filled by position: input, output, cache read, cache creation. Swapping two of them
        // would still compile.
        totals[model] =
            ModelTotals{m.input_tokens, m.output_tokens, m.cache_read_input_tokens, m.cache_creation_input_tokens};
      }
      out.totals = std::move(totals);
    }

    // The result's own usage takes precedence over the sums from partial events.
    if (ev.usage) {
      r.usage.input_tokens = ev.usage->input_tokens;
      r.usage.output_tokens = ev.usage->output_tokens;
      r.usage.cache_read_tokens = ev.usage->cache_read_input_tokens;
      r.usage.cache_creation_tokens = ev.usage->cache_creation_input_tokens;
    } else {
      inv::Usage sums = RunningUsage();
      r.usage.input_tokens = sums.input_tokens;
      r.usage.output_tokens = sums.output_tokens;
      r.usage.cache_read_tokens = sums.cache_read_tokens;
      r.usage.cache_creation_tokens = sums.cache_creation_tokens;
    }
    r.usage.context_window = entry != nullptr ? entry->context_window : 0;
    r.usage.first_round_prompt_tokens = first_round_prompt_;
    r.usage.last_round_prompt_tokens = last_round_prompt_;
    r.usage.last_round_context_tokens = 0;

    if (!ev.is_error && !ev.result.empty() && ev.result != text_) {
      inv::StreamChunk c;
      c.kind = std::string(inv::kChunkText);
      // If "Hello" was streamed and the result is "Hello world", just " world" is sent as a
      // continuation. Text that does not begin with the streamed part goes out whole as a new
      // message, and identical text sends nothing.
      if (!text_.empty() && std::string_view(ev.result).starts_with(text_)) {
        c.text = ev.result.substr(text_.size());
        c.message_start = false;
      } else {
        c.text = ev.result;
        c.message_start = true;
      }
      c.ts = clock_.NowUnixMilli();
      Send(std::move(c));
    }
    if (ev.is_error) {
      // The result text becomes the error, so the response keeps what was streamed in the last
      // message.
      r.text = text_;
      out.error = base::Errorf("claude reported is_error: {}", inv::TrimSpace(ev.result));
      return true;
    }
    r.text = ev.result;
    // Reading continues after a successful result so that later lines still reach the capture;
    // this flag makes the end of input acceptable to End.
    result_seen_ = true;
    out.completed = true;
    return false;
  }

  void End(const base::Error& err, StreamResult& out) {
    inv::Response& r = out.response;
    // A read failure keeps the streamed text beside the error, whereas an early end of input
    // clears it below.
    if (!base::Is(err, base::kErrEOF)) {
      r.text = text_;
      out.error = base::Wrapf(err, "scan stream: {}", err);
      return;
    }
    if (result_seen_) return;
    // No result supplied usage, so the sums are the best figures available for the tokens already
    // spent.
    inv::Usage sums = RunningUsage();
    r.usage = sums;
    r.usage.first_round_prompt_tokens = first_round_prompt_;
    r.usage.last_round_prompt_tokens = last_round_prompt_;
    r.text.clear();
    out.error = base::Error::New("claude stream ended without a terminal result");
  }

  const inv::StreamHandler& handler_;
  inv::Capture capture_;
  base::Clock& clock_;
  std::vector<inv::ToolCall> tool_calls_;
  // From tool use id to index in tool_calls_, for calls whose result has not come yet.
  std::map<std::string, size_t> waiting_;
  std::set<std::string> denied_;  // tool uses the CLI announced it refused, until their results come
  // Text streamed in the current message; each message_start clears it.
  std::string text_;
  int64_t input_sum_ = 0;
  int64_t cache_read_sum_ = 0;
  int64_t cache_creation_sum_ = 0;
  int64_t finished_output_ = 0;
  int64_t current_output_ = 0;
  int64_t first_round_prompt_ = 0;
  int64_t last_round_prompt_ = 0;
  std::string main_model_;
  // Set even when Result finds no model, so that Finish does not replace that empty answer with a
  // guess.
  bool result_model_set_ = false;
  bool result_seen_ = false;
  bool other_event_ = false;
};

std::vector<inv::ToolCall> ExtractToolCalls(const std::vector<JsonEvent>& events) {
  std::vector<inv::ToolCall> calls;
  // Runs parallel to calls, with one flag for each, so both must grow together.
  std::vector<bool> done;
  for (const JsonEvent& e : events) {
    if (e.type == "assistant") {
      for (const ContentBlock& b : e.message.content) {
        if (b.type != "tool_use") continue;
        inv::ToolCall c;
        c.id = b.id;
        c.name = b.name;
        c.input = b.input;
        calls.push_back(std::move(c));
        done.push_back(false);
      }
    } else if (e.type == "user") {
      for (const ContentBlock& b : e.message.content) {
        if (b.type != "tool_result") continue;
        for (size_t i = 0; i < calls.size(); ++i) {
          // Takes the earliest unanswered call with this id, so two calls sharing an id receive
          // their results in order. A call without a result stays in the list with no output.
          if (done[i] || calls[i].id != b.tool_use_id) continue;
          calls[i].output = DecodeToolResultContent(b.content);
          calls[i].is_error = b.is_error;
          done[i] = true;
          break;
        }
      }
    }
  }
  return calls;
}

}  // namespace

StreamResult ParseStreamJSON(LineSource& lines, const inv::StreamHandler& handler, int64_t raw_limit,
                             base::Clock& clock) {
  StreamResult out;
  StreamReader reader(handler, raw_limit, clock);
  // Exceptions from the line source or the handler also end up here and become an error in the
  // result, so what was collected before them is still returned.
  try {
    reader.Run(lines, out);
  } catch (const std::exception& e) {
    // An error that is already set came first and is kept.
    if (!out.error) out.error = base::Errorf("invokers/claude: parser panic: {}", e.what());
  } catch (...) {
    if (!out.error) out.error = base::Error::New("invokers/claude: parser panic: unknown exception");
  }
  reader.Finish(out);
  return out;
}

FinalResult FindFinalResult(std::string_view output) {
  FinalResult out;
  std::string_view trimmed = inv::TrimSpace(output);
  if (trimmed.starts_with('[')) {
    base::Result<json::Value> v = json::Parse(trimmed);
    std::vector<JsonEvent> events;
    // An array that does not parse or decode falls through to the document reader below instead of
    // failing here.
    if (v.ok() && v->is_array() && !json::Decode(*v, events)) {
      if (events.empty()) return out;
      out.tool_calls = ExtractToolCalls(events);
      std::string version;
      const JsonEvent* init = nullptr;
      const JsonEvent* result = nullptr;
      for (const JsonEvent& e : events) {
        if (!e.claude_code_version.empty()) version = e.claude_code_version;
        if (e.type == "system" && e.subtype == "init") init = &e;
        if (e.type == "result") result = &e;
      }
      // Without a result event the last element decides here, whereas the document reader below
      // falls back to the first.
      JsonEvent final_event = result != nullptr ? *result : events.back();
      // The version may stand on an earlier event, such as init, so it is copied onto the result.
      if (result != nullptr) final_event.claude_code_version = version;
      final_event.tools = init != nullptr ? init->tools : std::vector<std::string>{};
      out.event = ToFinal(final_event);
      out.found = true;
      return out;
    }
  }
  json::Decoder dec(output);
  std::optional<JsonEvent> first, result;
  std::string version;
  std::vector<std::string> tools;
  for (;;) {
    base::Result<json::Value> v = dec.Next();
    // End of input and broken text both stop the loop, and the documents read so far still count.
    // A result followed by stray text is therefore found.
    if (!v.ok()) break;
    JsonEvent e;
    if (json::Decode(*v, e)) break;
    if (!e.claude_code_version.empty()) version = e.claude_code_version;
    if (e.type == "system" && e.subtype == "init") tools = e.tools;
    if (!first) first = e;
    // The move has to come last, since the lines above still read the event.
    if (e.type == "result") result = std::move(e);
  }
  if (!first) return out;
  JsonEvent final_event = result ? *result : *first;
  final_event.claude_code_version = version;
  final_event.tools = tools;
  out.event = ToFinal(final_event);
  out.found = true;
  return out;
}

inv::Outcome ParseJSON(std::string_view output) {
  inv::Outcome out;
  try {
    FinalResult final_result = FindFinalResult(output);
    const FinalEvent& e = final_result.event;
    // An object with neither type nor result, such as {}, is not taken as an answer; its text is
    // returned as it stands, without an error.
    if (final_result.found && (!e.type.empty() || !e.result.empty())) {
      inv::Response& r = out.response;
      r.available_tools = e.tools;
      r.invoker_version = e.claude_code_version;
      r.text = e.result;
      r.session_id = e.session_id;
      r.cost_reported = e.total_cost_usd.has_value();
      r.reported_cost_usd = e.total_cost_usd;
      if (e.total_cost_usd) r.cost_usd = *e.total_cost_usd;
      r.usage.input_tokens = e.input_tokens;
      r.usage.output_tokens = e.output_tokens;
      r.usage.cache_read_tokens = e.cache_read_tokens;
      r.usage.cache_creation_tokens = e.cache_creation_tokens;
      auto window = e.context_windows.find(e.model);
      // Unlike the streamed path, this one needs an exact match on the event's model and does not
      // fall back to a sole entry.
      if (!e.model.empty() && window != e.context_windows.end()) r.usage.context_window = window->second;
      r.tool_calls = final_result.tool_calls;
      if (e.is_error) out.error = base::Errorf("claude reported is_error: {}", inv::TrimSpace(e.result));
      return out;
    }
    out.response.text = std::string(inv::TrimSpace(output));
  } catch (const std::exception& ex) {
    out.error = base::Errorf("parser panic: {}", ex.what());
    // Text that was already extracted is kept; otherwise the raw output is returned. The tool
    // calls are dropped, as they may be incomplete.
    if (out.response.text.empty()) out.response.text = std::string(inv::TrimSpace(output));
    out.response.tool_calls.clear();
  }
  return out;
}

std::string ErrorMessage(std::string_view output) {
  FinalResult f = FindFinalResult(output);
  // An empty string covers three cases: no event found, an event that is not an error, and,
  // through the line below, an error with blank text.
  if (!f.found || !f.event.is_error) return "";
  return std::string(inv::TrimSpace(f.event.result));
}

}  // namespace platform::claude
