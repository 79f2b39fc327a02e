#pragma once
// Transcript day files (memory/YYYY-MM-DD.md, named and stamped by UTC dates): the records
// appended to them, the format of their entries, and the parsed view the chat shows.
//
//   ## 2025-03-01 [kind:day]
//
//   ### 09:00 user [kind:turn] [ts:1740819600000] [stream:in-app-default] [turn:trn-...]
//   Hello
//
//   ### 09:00 agent [kind:turn] [ts:1740819605000] [stream:in-app-default] [turn:trn-...]
//   Hi!
//
// A body line that would read as a heading ("## " or "### " after any leading backslashes) is
// written with one more "\" in front, so no body text can forge an entry; the parser takes
// one off again for the chat view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domain::memory {

inline constexpr std::string_view kSpeakerUser = "user";
inline constexpr std::string_view kSpeakerAgent = "agent";
inline constexpr std::string_view kSpeakerSystem = "system";

struct AgentTurnMeta {
  std::string model;
  std::string effort;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  int64_t latency_ms = 0;
  std::vector<std::string> tools;
  std::vector<std::string> degraded;
  int64_t last_round_prompt_tokens = 0;
  int64_t last_round_context_tokens = 0;
  bool canceled = false;     // the user stopped the Turn
  std::string failed;        // the failure text
  bool undelivered = false;  // the user message of this exchange never reached the Agent
  bool final_reply_only = false;
};

struct TranscriptTurn {
  int64_t ts = 0;       // Unix ms; picks the UTC day file
  std::string speaker;  // "user" or "agent"
  std::string stream;
  std::string channel;
  std::string body;
  std::optional<AgentTurnMeta> agent;
  std::string turn_id;
  bool answer = false;  // the user's answer to a question the Agent asked
};

struct TranscriptTaskRunMarker {
  int64_t ts = 0;
  std::string stream;
  std::string task_id;
  std::string task_run_id;
  std::string task_name;
  std::string status;
};

struct TranscriptTaskRunReply {
  int64_t ts = 0;
  std::string stream;
  std::string task_id;
  std::string task_run_id;
  std::string task_name;
  std::string status;
  std::string body;
  friend bool operator==(const TranscriptTaskRunReply&, const TranscriptTaskRunReply&) = default;
};

struct FormattedTurn {
  std::string header;
  std::string body;  // escaped, without trailing line breaks
};
// The header of a user or Agent entry and its body as written. Does not validate.
FormattedTurn FormatTranscriptTurn(const TranscriptTurn& turn);
// Every body line that would read as a heading gets one more "\" in front.
std::string EscapeTranscriptBody(std::string_view body);

// Percent-encoding of the task tags as one URL path segment, and its reverse; a value with a
// broken escape is kept as written.
std::string EscapeTranscriptTagValue(std::string_view value);
std::string UnescapeTranscriptTagValue(std::string_view value);

// "0s", "999ms", "1.0s" .. "60.0s", "1m", "1m 30s".
std::string FormatLatency(int64_t ms);

// --- The parsed view ---

inline constexpr std::string_view kBubbleMessage = "message";
inline constexpr std::string_view kBubbleAnswer = "answer";
inline constexpr std::string_view kBubbleDivider = "divider";
inline constexpr std::string_view kBubbleTaskRun = "task-run";
inline constexpr std::string_view kBubbleTaskReply = "task-reply";

struct BubbleMeta {
  std::optional<int64_t> in, out, cache_read, cache_creation, ctx;
  std::string model, effort, latency;
  std::vector<std::string> degraded;  // empty when absent
  bool canceled = false;
  bool final_reply_only = false;
  std::string failed;
  bool undelivered = false;
  friend bool operator==(const BubbleMeta&, const BubbleMeta&) = default;
};

struct Bubble {
  std::string kind;
  std::string role;  // "user" or "agent"; empty for dividers and task-run markers
  std::string body;
  std::optional<BubbleMeta> meta;  // Agent messages with metadata tags only
  std::string turn_id;             // Agent messages only
  int64_t ts = 0;
  std::string stream;  // dividers, task-run markers and task replies only
  std::string task_id, task_run_id, task_name, task_status;
  friend bool operator==(const Bubble&, const Bubble&) = default;
};

struct ParsedTranscript {
  std::vector<Bubble> bubbles;
  // "skipped malformed transcript header: " + the line, once per skipped line.
  std::vector<std::string> skipped;
};
// Never fails: whatever it cannot read it skips.
ParsedTranscript ParseTranscriptChecked(std::string_view text);
std::optional<BubbleMeta> ExtractBubbleMeta(std::string_view header);
std::vector<std::string> SplitDegradedCSV(std::string_view value);
int64_t CountMalformedTranscriptHeaders(std::string_view text);

// --- Token statistics of the stream's current provider session ---

struct TranscriptTokenStats {
  int64_t bootstrap = 0;     // in + cache_creation of the first Agent header after the reset
  int64_t context_fill = 0;  // in + cache_creation + cache read of the last one
  std::string model;
  std::string effort;
  int64_t context_window = 0;
  int64_t reset_ts = 0;  // the newest reset divider; 0 when none
  friend bool operator==(const TranscriptTokenStats&, const TranscriptTokenStats&) = default;
};
// `days` are day-file contents newest first. Never fails.
TranscriptTokenStats ParseTokenStats(const std::vector<std::string>& days, std::string_view stream);
bool HasResetMarker(std::string_view content, std::string_view stream);

}  // namespace domain::memory
