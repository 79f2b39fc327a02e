/*
 * Holds the envelope stored for each event, the payload records that go inside it, and the tables
 * that tie C++ members to JSON keys. An event is coded in two layers: the payload sits in the
 * envelope as raw JSON, so a line can be read and routed by its kind before anything decodes the
 * payload. A reader picks the payload struct from the kind string; nothing in the types enforces
 * that match. The field tables further down set key names and omission, so a member added to a
 * struct also needs an entry there, and some keys deliberately differ from the member names.
 */
#pragma once
// The event-log record, the caller's identifiers that go with every event, and the data
// records of the kinds this system writes or still reads from older day files.
//
// Member names, order and omission rules of every record here are a stored format: the
// usage recorder, the event-log tools and UI and the activity migration read them back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace domain::eventlog {

// Kinds written by this system.
inline constexpr std::string_view kKindInvokerRequest = "invoker.request";
// The turn tree builder pairs this with invoker.request. Prompts travel on the request, while
// token counts, cost and raw output travel on the response, so a full picture of one call needs
// both events.
inline constexpr std::string_view kKindInvokerResponse = "invoker.response";
inline constexpr std::string_view kKindAgentReasoning = "agent.reasoning";
inline constexpr std::string_view kKindAgentMessage = "agent.message";
inline constexpr std::string_view kKindAgentToolUse = "agent.tool_use";
// The use, the result and the permission decision of one tool call are separate events. Their
// payloads each carry an id for the call, apart from the id of the event itself.
inline constexpr std::string_view kKindAgentToolResult = "agent.tool_result";
inline constexpr std::string_view kKindAgentPermission = "agent.permission";
inline constexpr std::string_view kKindMCPToolRequest = "mcp.tool_request";
// Unlike the agent.tool_use payload, the MCP payloads hold no call id. What they offer for
// matching a call to an agent's tool use is the tool name and the arguments, which the builder
// keeps in its MCP pair along with both times.
inline constexpr std::string_view kKindMCPToolResponse = "mcp.tool_response";
inline constexpr std::string_view kKindTurnStarted = "turn.started";
inline constexpr std::string_view kKindTurnCompleted = "turn.completed";
inline constexpr std::string_view kKindTranscriptAppended = "transcript.appended";
inline constexpr std::string_view kKindEntitiesRequested = "entities.requested";
inline constexpr std::string_view kKindEntitiesResult = "entities.result";
inline constexpr std::string_view kKindTaskRunStarted = "task_run.started";
inline constexpr std::string_view kKindTaskRunCompleted = "task_run.completed";
// Kinds of older day files, read and placed in the turn tree but written by nothing.
inline constexpr std::string_view kKindCaptureRequested = "capture.requested";
inline constexpr std::string_view kKindCaptureResult = "capture.result";
// The stored strings say fact where the C++ names say signal. Older day files hold these exact
// strings, so changing one to match the C++ name would leave their events unrecognised.
inline constexpr std::string_view kKindFactAppended = "fact.appended";
inline constexpr std::string_view kKindFactDeduped = "fact.deduped";
inline constexpr std::string_view kKindSearchFTS = "search.fts";
inline constexpr std::string_view kKindSearchExpand = "search.expand";
inline constexpr std::string_view kKindSearchRerank = "search.rerank";

// True for "turn.started", "turn.completed" and "transcript.appended": they frame a Turn and
// never become tree nodes of their own.
bool IsTurnFramingKind(std::string_view kind);

// One event: one compact JSON object on one line of a day file.
struct Event {
  int64_t ts = 0;  // Unix milliseconds
  // Written even when empty, like ts, kind and data. The other envelope members are left out when
  // empty, so a line cannot tell an identifier that was not set from one set to an empty string.
  std::string id;
  // A plain string, not an enum, so an event whose kind has no constant above can still be held.
  std::string kind;
  // From here to parent_id the members match Context in name and order, twelve in each. A new
  // identifier has to be added to both structs and to the field table, or it is lost on the way
  // between caller and log.
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  std::string task_run_origin;
  std::string chat_notification_kind;
  std::string chat_notification_id;
  std::string chat_notification_target;
  std::string trace_id;
  std::string parent_id;
  // Kept as undecoded JSON; decode it with the record that fits the kind. The key is written for
  // every event, which is why an event without a payload carries null instead of lacking the key.
  base::json::RawMessage data;  // the kind's data record; "null" when there is none

  // Compares every member, including id and ts, so two events with the same payload but different
  // ids are not equal.
  friend bool operator==(const Event&, const Event&) = default;
};

// The caller's identifiers of an event, copied member for member into it. Never written on
// its own.
struct Context {
  // An empty string stands for an identifier that does not apply, and its key then does not appear
  // in the event's line.
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  std::string task_run_origin;
  std::string chat_notification_kind;
  std::string chat_notification_id;
  std::string chat_notification_target;
  std::string trace_id;
  std::string parent_id;

  friend bool operator==(const Context&, const Context&) = default;
};

// The identifiers of `ev` as a Context.
Context ContextOf(const Event& ev);

// The event as one compact JSON line, without the line feed.
base::Result<std::string> EncodeEventLine(const Event& ev);
// Parses one line (without its line feed) as an Event.
base::Result<Event> ParseEventLine(std::string_view line);

// "ev-" and 10 characters of a-z and 2-7, drawn from the system's random source.
// Fails only when the random source does.
base::Result<std::string> NewEventID();

// --- data records ---

struct InvokerRequestData {
  std::string provider;
  std::string role;
  std::string invoker;
  std::string model;
  std::string system_prompt;
  std::string prompt;
  std::string session_id;
  // Dropped when false. The member's default is the same value, so leaving the key out loses
  // nothing.
  bool resume = false;
  std::string output_schema;
  std::string effort;
  std::string service_tier;
};

// One element of the response's subagent_usage list. It repeats the response's four token counts
// for one model but carries no amount of money, only the cost_included flag.
struct SubagentUsageData {
  std::string model;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  bool cost_included = false;
};

struct InvokerResponseData {
  std::vector<std::string> available_tools;
  std::string invoker_version;
  std::string provider;
  std::string role;
  std::string invoker;
  std::string model;
  std::string effort;
  std::string service_tier;
  std::string text;
  std::string session_id;
  // Zero counts here and below are left out of the stored record, so a reader cannot tell a count
  // of zero from one that was not supplied.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  int64_t first_round_prompt_tokens = 0;
  int64_t last_round_prompt_tokens = 0;
  int64_t last_round_context_tokens = 0;
  // At 0 the key is left out, so the amount alone cannot say whether a cost was known;
  // cost_reported and reported_cost_usd carry that separately.
  double cost_usd = 0;
  bool cost_reported = false;
  // Optional so that no reported cost stays distinct from a reported cost of 0, a difference the
  // plain double above cannot hold.
  std::optional<double> reported_cost_usd;
  // Each element is raw JSON, so this record does not fix its shape and a consumer has to decode
  // it itself.
  std::vector<base::json::RawMessage> reported_usage;
  int64_t latency_ms = 0;
  std::vector<SubagentUsageData> subagent_usage;
  std::string raw_stdout;
  // Stored apart from the text and omitted on its own terms: with raw_stdout empty and a length of
  // 5000, only the length appears. The stderr pair below works the same way.
  int64_t raw_stdout_len = 0;
  std::string raw_stderr;
  int64_t raw_stderr_len = 0;
  std::string error;
};

struct AgentReasoningData {
  std::string text;
};

// Same shape as AgentReasoningData. Only the event's kind tells the two apart, so the payload
// alone is not enough to classify the text.
struct AgentMessageData {
  std::string text;
};

struct AgentToolUseData {
  // Omitted when empty, so code that pairs a use with its result has to cope with a record that
  // has no id.
  std::string id;
  // May have the form mcp__server__tool, which CanonicalToolName shortens: mcp__files__read gives
  // read. The MCP payloads have a tool member of their own, so compare names in their canonical
  // form.
  std::string name;
  base::json::RawMessage input;
  // Refers to a tool call, not to an event. The envelope's parent_id is a separate link, and the
  // builder's tool pairs keep both.
  std::string parent_tool_id;
};

struct AgentToolResultData {
  std::string id;
  std::string name;
  std::string output;
  // Dropped when false, so a stored result without this key is a normal one.
  bool is_error = false;
};

struct AgentPermissionData {
  // Written even when empty, whereas tool use and tool result leave an empty id out.
  std::string id;
  std::string decision;  // "allowed", "denied" or "allowed_always"
  std::string by;
  std::string note;
};

struct MCPToolRequestData {
  std::string tool;
  base::json::RawMessage arguments;
};

// Repeats the tool name of the request. The text, the structured result and the error are each
// omitted when empty, so a response may hold just the tool name.
struct MCPToolResponseData {
  std::string tool;
  std::string text;
  base::json::RawMessage result;
  int64_t latency_ms = 0;
  std::string error;
};

struct TurnStartedData {
  std::string source;
  std::string user_message;
  // Separate from the envelope's ts and written even when 0.
  int64_t user_ts = 0;
  std::string channel;
};

// The reply is written even when empty, while error appears only when it is not; test the error,
// not the presence of agent_reply, to spot a failed turn.
struct TurnCompletedData {
  std::string agent_reply;
  int64_t agent_ts = 0;
  int64_t signals_captured = 0;  // stored as "facts_captured"
  int64_t latency_ms = 0;
  std::string error;
};

// Records where an entry went and how long it was, not the text itself. All four keys are written,
// including a body_len of 0.
struct TranscriptAppendedData {
  std::string speaker;
  int64_t ts = 0;
  std::string day_path;
  int64_t body_len = 0;
};

struct EntitiesRequestedData {
  // Written even when 0, while an empty id list is dropped. A stored item_count of 3 with no
  // fact_ids key is therefore a possible record, and the count should not be derived from the
  // list.
  int64_t item_count = 0;
  std::vector<std::string> signal_ids;  // stored as "fact_ids"
};

struct EntitiesResultData {
  std::string error;
  std::string raw_response;
  // Written even when 0, so a record with an error still has this key beside it.
  int64_t resolved_count = 0;
};

struct TaskRunStartedData {
  std::string status;
  std::string origin;
  std::string task_name;
};

struct TaskRunCompletedData {
  std::string status;
  int64_t latency_ms = 0;
  std::string error;
  // Only the length is kept here, not the response; 0 is left out.
  int64_t response_len = 0;
};

// The three keys are written even when the response is empty or nothing was dropped, so a reader
// can rely on a dropped_count of 0 being explicit.
struct CaptureResultData {
  std::string raw_response;
  int64_t parsed_count = 0;
  int64_t dropped_count = 0;
};

struct SignalAppendedData {
  std::string signal_id;  // "fact_id"
  std::string body;
  // Left out when empty, as sources is, while the id, body and day path are written regardless.
  std::vector<std::string> supersedes;
  std::vector<std::string> sources;
  std::string day_path;
};

// Points at the signal that was matched instead of carrying a new id; the body is stored here too,
// so the event can be read without looking that signal up.
struct SignalDedupedData {
  std::string matching_signal_id;  // "matching_fact_id"
  std::string body;
  int64_t window_ms = 0;
};

struct SearchFTSHit {
  int64_t chunk_id = 0;
  std::string file_rel;
  // Omitted when empty, so a hit may name just a chunk and a file. In SignalAppendedData the same
  // fact_id key is written even when empty.
  std::string signal_id;  // "fact_id"
  double score = 0;
  std::string preview;
};

struct SearchFTSData {
  std::string match;
  // Written even when empty: a search that found nothing is stored with an empty list, not with
  // the key missing.
  std::vector<SearchFTSHit> hits;
};

struct SearchRerankData {
  std::vector<int64_t> candidate_ids;
  std::vector<int64_t> picked_ids;
  std::string reason;
  // The member is shorter than its key, so a search of stored files has to use the key. False is
  // left out.
  bool disagreement = false;  // "rerank_disagreement"
};

struct SearchExpandData {
  std::string query;
  std::string expanded_raw;
  // The match text of an expansion; SearchFTSData has a match key too, kept with the hits it gave.
  std::string match;
};

// The chat card of the Service actions tools took during a Turn. Not event data: it travels
// from the Service tools to the conversation engine and shows as a "service" activity row.
struct ServiceActivity {
  std::string id;
  std::string profile_id;
  std::string agent_id;
  std::string name;
  // Written even when empty, as are the other members: no field of this card is omitted when it is
  // encoded.
  std::vector<std::string> actions;
  friend bool operator==(const ServiceActivity&, const ServiceActivity&) = default;
};

using base::json::Field;
using base::json::OmitEmpty;

// Entries stand in stored key order: ts, id and kind first, data last. An event with ts 5, kind
// agent.message, text hi and no identifiers becomes
// {"ts":5,"id":"ev-aaaaaaaaaa","kind":"agent.message","data":{"text":"hi"}}. In the tables that
// follow, Field writes its key regardless of the value and OmitEmpty skips empty, zero or false
// ones; swapping one for the other changes the stored format.
TW_JSON_FIELDS(Event, Field("ts", &Event::ts), Field("id", &Event::id), Field("kind", &Event::kind),
               OmitEmpty("profile_id", &Event::profile_id), OmitEmpty("agent_id", &Event::agent_id),
               OmitEmpty("stream", &Event::stream), OmitEmpty("turn_id", &Event::turn_id),
               OmitEmpty("task_id", &Event::task_id), OmitEmpty("task_run_id", &Event::task_run_id),
               OmitEmpty("task_run_origin", &Event::task_run_origin),
               OmitEmpty("chat_notification_kind", &Event::chat_notification_kind),
               OmitEmpty("chat_notification_id", &Event::chat_notification_id),
               OmitEmpty("chat_notification_target", &Event::chat_notification_target),
               OmitEmpty("trace_id", &Event::trace_id), OmitEmpty("parent_id", &Event::parent_id),
               Field("data", &Event::data))

TW_JSON_FIELDS(InvokerRequestData, OmitEmpty("provider", &InvokerRequestData::provider),
               Field("role", &InvokerRequestData::role), Field("invoker", &InvokerRequestData::invoker),
               Field("model", &InvokerRequestData::model), Field("system_prompt", &InvokerRequestData::system_prompt),
               Field("prompt", &InvokerRequestData::prompt), OmitEmpty("session_id", &InvokerRequestData::session_id),
               OmitEmpty("resume", &InvokerRequestData::resume),
               OmitEmpty("output_schema", &InvokerRequestData::output_schema),
               OmitEmpty("effort", &InvokerRequestData::effort),
               OmitEmpty("service_tier", &InvokerRequestData::service_tier))

TW_JSON_FIELDS(SubagentUsageData, Field("model", &SubagentUsageData::model),
               OmitEmpty("input_tokens", &SubagentUsageData::input_tokens),
               OmitEmpty("output_tokens", &SubagentUsageData::output_tokens),
               OmitEmpty("cache_read_tokens", &SubagentUsageData::cache_read_tokens),
               OmitEmpty("cache_creation_tokens", &SubagentUsageData::cache_creation_tokens),
               OmitEmpty("cost_included", &SubagentUsageData::cost_included))

TW_JSON_FIELDS(InvokerResponseData, OmitEmpty("available_tools", &InvokerResponseData::available_tools),
               OmitEmpty("invoker_version", &InvokerResponseData::invoker_version),
               OmitEmpty("provider", &InvokerResponseData::provider), Field("role", &InvokerResponseData::role),
               Field("invoker", &InvokerResponseData::invoker), Field("model", &InvokerResponseData::model),
               OmitEmpty("effort", &InvokerResponseData::effort),
               OmitEmpty("service_tier", &InvokerResponseData::service_tier), Field("text", &InvokerResponseData::text),
               OmitEmpty("session_id", &InvokerResponseData::session_id),
               OmitEmpty("input_tokens", &InvokerResponseData::input_tokens),
               OmitEmpty("output_tokens", &InvokerResponseData::output_tokens),
               OmitEmpty("cache_read_tokens", &InvokerResponseData::cache_read_tokens),
               OmitEmpty("cache_creation_tokens", &InvokerResponseData::cache_creation_tokens),
               OmitEmpty("context_window", &InvokerResponseData::context_window),
               OmitEmpty("first_round_prompt_tokens", &InvokerResponseData::first_round_prompt_tokens),
               OmitEmpty("last_round_prompt_tokens", &InvokerResponseData::last_round_prompt_tokens),
               OmitEmpty("last_round_context_tokens", &InvokerResponseData::last_round_context_tokens),
               OmitEmpty("cost_usd", &InvokerResponseData::cost_usd),
               OmitEmpty("cost_reported", &InvokerResponseData::cost_reported),
               OmitEmpty("reported_cost_usd", &InvokerResponseData::reported_cost_usd),
               OmitEmpty("reported_usage", &InvokerResponseData::reported_usage),
               OmitEmpty("latency_ms", &InvokerResponseData::latency_ms),
               OmitEmpty("subagent_usage", &InvokerResponseData::subagent_usage),
               OmitEmpty("raw_stdout", &InvokerResponseData::raw_stdout),
               OmitEmpty("raw_stdout_len", &InvokerResponseData::raw_stdout_len),
               OmitEmpty("raw_stderr", &InvokerResponseData::raw_stderr),
               OmitEmpty("raw_stderr_len", &InvokerResponseData::raw_stderr_len),
               OmitEmpty("error", &InvokerResponseData::error))

TW_JSON_FIELDS(AgentReasoningData, Field("text", &AgentReasoningData::text))
TW_JSON_FIELDS(AgentMessageData, Field("text", &AgentMessageData::text))

TW_JSON_FIELDS(AgentToolUseData, OmitEmpty("id", &AgentToolUseData::id), Field("name", &AgentToolUseData::name),
               OmitEmpty("input", &AgentToolUseData::input),
               OmitEmpty("parent_tool_id", &AgentToolUseData::parent_tool_id))

TW_JSON_FIELDS(AgentToolResultData, OmitEmpty("id", &AgentToolResultData::id),
               Field("name", &AgentToolResultData::name), OmitEmpty("output", &AgentToolResultData::output),
               OmitEmpty("is_error", &AgentToolResultData::is_error))

TW_JSON_FIELDS(AgentPermissionData, Field("id", &AgentPermissionData::id),
               Field("decision", &AgentPermissionData::decision), OmitEmpty("by", &AgentPermissionData::by),
               OmitEmpty("note", &AgentPermissionData::note))

TW_JSON_FIELDS(MCPToolRequestData, Field("tool", &MCPToolRequestData::tool),
               OmitEmpty("arguments", &MCPToolRequestData::arguments))

TW_JSON_FIELDS(MCPToolResponseData, Field("tool", &MCPToolResponseData::tool),
               OmitEmpty("text", &MCPToolResponseData::text), OmitEmpty("result", &MCPToolResponseData::result),
               OmitEmpty("latency_ms", &MCPToolResponseData::latency_ms),
               OmitEmpty("error", &MCPToolResponseData::error))

TW_JSON_FIELDS(TurnStartedData, Field("source", &TurnStartedData::source),
               Field("user_message", &TurnStartedData::user_message), Field("user_ts", &TurnStartedData::user_ts),
               OmitEmpty("channel", &TurnStartedData::channel))

TW_JSON_FIELDS(TurnCompletedData, Field("agent_reply", &TurnCompletedData::agent_reply),
               Field("agent_ts", &TurnCompletedData::agent_ts),
               Field("facts_captured", &TurnCompletedData::signals_captured),
               OmitEmpty("latency_ms", &TurnCompletedData::latency_ms), OmitEmpty("error", &TurnCompletedData::error))

TW_JSON_FIELDS(TranscriptAppendedData, Field("speaker", &TranscriptAppendedData::speaker),
               Field("ts", &TranscriptAppendedData::ts), Field("day_path", &TranscriptAppendedData::day_path),
               Field("body_len", &TranscriptAppendedData::body_len))

TW_JSON_FIELDS(EntitiesRequestedData, Field("item_count", &EntitiesRequestedData::item_count),
               OmitEmpty("fact_ids", &EntitiesRequestedData::signal_ids))

TW_JSON_FIELDS(EntitiesResultData, OmitEmpty("error", &EntitiesResultData::error),
               OmitEmpty("raw_response", &EntitiesResultData::raw_response),
               Field("resolved_count", &EntitiesResultData::resolved_count))

TW_JSON_FIELDS(TaskRunStartedData, Field("status", &TaskRunStartedData::status),
               OmitEmpty("origin", &TaskRunStartedData::origin), OmitEmpty("task_name", &TaskRunStartedData::task_name))

TW_JSON_FIELDS(TaskRunCompletedData, Field("status", &TaskRunCompletedData::status),
               OmitEmpty("latency_ms", &TaskRunCompletedData::latency_ms),
               OmitEmpty("error", &TaskRunCompletedData::error),
               OmitEmpty("response_len", &TaskRunCompletedData::response_len))

TW_JSON_FIELDS(CaptureResultData, Field("raw_response", &CaptureResultData::raw_response),
               Field("parsed_count", &CaptureResultData::parsed_count),
               Field("dropped_count", &CaptureResultData::dropped_count))

TW_JSON_FIELDS(SignalAppendedData, Field("fact_id", &SignalAppendedData::signal_id),
               Field("body", &SignalAppendedData::body), OmitEmpty("supersedes", &SignalAppendedData::supersedes),
               OmitEmpty("sources", &SignalAppendedData::sources), Field("day_path", &SignalAppendedData::day_path))

TW_JSON_FIELDS(SignalDedupedData, Field("matching_fact_id", &SignalDedupedData::matching_signal_id),
               Field("body", &SignalDedupedData::body), Field("window_ms", &SignalDedupedData::window_ms))

TW_JSON_FIELDS(SearchFTSHit, Field("chunk_id", &SearchFTSHit::chunk_id), Field("file_rel", &SearchFTSHit::file_rel),
               OmitEmpty("fact_id", &SearchFTSHit::signal_id), Field("score", &SearchFTSHit::score),
               Field("preview", &SearchFTSHit::preview))

TW_JSON_FIELDS(SearchFTSData, Field("match", &SearchFTSData::match), Field("hits", &SearchFTSData::hits))

TW_JSON_FIELDS(SearchRerankData, Field("candidate_ids", &SearchRerankData::candidate_ids),
               Field("picked_ids", &SearchRerankData::picked_ids), OmitEmpty("reason", &SearchRerankData::reason),
               OmitEmpty("rerank_disagreement", &SearchRerankData::disagreement))

TW_JSON_FIELDS(SearchExpandData, Field("query", &SearchExpandData::query),
               Field("expanded_raw", &SearchExpandData::expanded_raw), Field("match", &SearchExpandData::match))

TW_JSON_FIELDS(ServiceActivity, Field("id", &ServiceActivity::id), Field("profile_id", &ServiceActivity::profile_id),
               Field("agent_id", &ServiceActivity::agent_id), Field("name", &ServiceActivity::name),
               Field("actions", &ServiceActivity::actions))

}  // namespace domain::eventlog
