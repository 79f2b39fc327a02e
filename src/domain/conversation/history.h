/*
 * Declares the JSON records that the chat's read calls take and return, and two pure helpers that
 * build a page. A request names a profile, an agent and a stream; a reply repeats those names and
 * carries TranscriptBubble values next to the stream's state. A client walks back in time by
 * sending the `older_before_ts` of one RecentTranscript as the `before_ts` of its next page
 * request. The numbers of a reply travel inside its bubble as a TranscriptMeta. The TW_JSON_FIELDS
 * tables fix the camelCase keys, and OmitEmpty leaves a key out of the JSON when its value is
 * empty.
 */
#pragma once
// The read side of a chat: the request and reply records of opening a chat, paging back through
// it, its recent tail, one Turn's outcome and the session's start, and the pure steps of a
// page (converting a transcript entry, trimming without splitting one time stamp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/conversation/events.h"
#include "domain/eventlog/public/flow.h"

namespace domain::memory {
// A forward declaration is enough here because BubbleFromMemory takes the bubble by reference.
// Code that builds or reads one needs the memory store's own header.
struct Bubble;
}

namespace domain::conversation {

struct OpenChatRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  int64_t limit = 0;
  bool since_last_divider = false;
};
// The quoted names are what clients send and read. Renaming a member is a local change, while
// renaming a key breaks the clients.
TW_JSON_FIELDS(OpenChatRequest, OmitEmpty("profileId", &OpenChatRequest::profile_id),
               Field("agentId", &OpenChatRequest::agent_id), Field("stream", &OpenChatRequest::stream),
               Field("limit", &OpenChatRequest::limit), Field("sinceLastDivider", &OpenChatRequest::since_last_divider))

struct GetRecentTranscriptRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  int64_t limit = 0;
};
TW_JSON_FIELDS(GetRecentTranscriptRequest, OmitEmpty("profileId", &GetRecentTranscriptRequest::profile_id),
               Field("agentId", &GetRecentTranscriptRequest::agent_id),
               Field("stream", &GetRecentTranscriptRequest::stream), Field("limit", &GetRecentTranscriptRequest::limit))

struct GetTranscriptPageRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  // 0 asks for the default size: with 60 entries saved, the newest 50 come back.
  int64_t limit = 0;
  // An exclusive upper bound in Unix ms, so a page that starts at the entry with this stamp is
  // followed by one that ends just before it. 0 or a negative value starts at the newest entry.
  int64_t before_ts = 0;
  // Starts the page at the newest divider, which becomes its first bubble, and reports no older
  // page.
  bool since_last_divider = false;
};
TW_JSON_FIELDS(GetTranscriptPageRequest, OmitEmpty("profileId", &GetTranscriptPageRequest::profile_id),
               Field("agentId", &GetTranscriptPageRequest::agent_id),
               Field("stream", &GetTranscriptPageRequest::stream), Field("limit", &GetTranscriptPageRequest::limit),
               OmitEmpty("beforeTs", &GetTranscriptPageRequest::before_ts),
               OmitEmpty("sinceLastDivider", &GetTranscriptPageRequest::since_last_divider))

struct GetTranscriptTurnRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  // Required: an empty id is refused with "chat: Turn ID is required".
  std::string turn_id;
};
TW_JSON_FIELDS(GetTranscriptTurnRequest, OmitEmpty("profileId", &GetTranscriptTurnRequest::profile_id),
               Field("agentId", &GetTranscriptTurnRequest::agent_id),
               Field("stream", &GetTranscriptTurnRequest::stream), Field("turnId", &GetTranscriptTurnRequest::turn_id))

struct GetSessionBootstrapRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
};
TW_JSON_FIELDS(GetSessionBootstrapRequest, OmitEmpty("profileId", &GetSessionBootstrapRequest::profile_id),
               Field("agentId", &GetSessionBootstrapRequest::agent_id),
               Field("stream", &GetSessionBootstrapRequest::stream))

struct HelperCallMeta {
  // The part the call played in the Turn. A usage row with role "entity" ends up here, while a row
  // with role "agent" supplies the reply's own numbers.
  std::string role;
  std::string model;
  std::string effort;
  int64_t in = 0;
  int64_t out = 0;
  int64_t latency_ms = 0;
  // Optional, so a call whose cost is not known can be told from one that cost 0.
  std::optional<double> cost_usd;
  std::string cost_source;
  bool err = false;
};
TW_JSON_FIELDS(HelperCallMeta, Field("role", &HelperCallMeta::role), OmitEmpty("model", &HelperCallMeta::model),
               OmitEmpty("effort", &HelperCallMeta::effort), Field("in", &HelperCallMeta::in),
               Field("out", &HelperCallMeta::out), OmitEmpty("latencyMs", &HelperCallMeta::latency_ms),
               OmitEmpty("costUsd", &HelperCallMeta::cost_usd), OmitEmpty("costSource", &HelperCallMeta::cost_source),
               OmitEmpty("err", &HelperCallMeta::err))

struct SubagentUsageMeta {
  std::string model;
  int64_t in = 0;
  int64_t out = 0;
  // Both cache counts are dropped from the JSON at 0, unlike `in` and `out`, so a reader has to
  // take a missing key as zero.
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
  std::optional<double> cost_usd;
  std::string cost_source;
};
TW_JSON_FIELDS(SubagentUsageMeta, OmitEmpty("model", &SubagentUsageMeta::model), Field("in", &SubagentUsageMeta::in),
               Field("out", &SubagentUsageMeta::out), OmitEmpty("cacheRead", &SubagentUsageMeta::cache_read),
               OmitEmpty("cacheCreation", &SubagentUsageMeta::cache_creation),
               OmitEmpty("costUsd", &SubagentUsageMeta::cost_usd),
               OmitEmpty("costSource", &SubagentUsageMeta::cost_source))

// The numbers under one reply; an absent value and 0 differ.
struct TranscriptMeta {
  // A usage row of the reply replaces the counts saved in the transcript, also where the row holds
  // 0: a transcript count of 7 cache reads against a row with 0 ends as no value.
  std::optional<int64_t> in, out, cache_read, cache_creation, ctx;
  // `latency` is text ready for display, such as "2.5s" for 2500 ms, so it can't be used for sums.
  std::optional<std::string> model, effort, latency;
  std::optional<int64_t> elapsed_ms;
  std::optional<std::vector<std::string>> degraded;
  std::optional<bool> canceled, final_reply_only;
  // The short code of the failure, such as "error". The sentence shown to the user is in
  // TranscriptBubble::failure.
  std::optional<std::string> failed;
  // Tokens of the Turn's helper calls without the reply itself: one helper with 10 in and 2 out
  // gives 12.
  std::optional<int64_t> pipeline_total;
  std::optional<double> cost_usd;
  std::optional<std::string> cost_source;
  std::optional<std::vector<HelperCallMeta>> helpers;
  std::optional<std::vector<SubagentUsageMeta>> subagents;
  // The reply and its helpers together: 100 in and 20 out plus a helper total of 12 gives 132.
  std::optional<int64_t> turn_tokens;
  // Sum of the known costs, such as 0.5 + 0.25 = 0.75. It stays absent when no call of the Turn
  // has a known cost, so it never shows a made-up 0.
  std::optional<double> turn_cost_usd;
  // Set when the sum mixes a provider's cost with a computed one.
  std::optional<bool> turn_cost_approx;
};
TW_JSON_FIELDS(TranscriptMeta, OmitEmpty("in", &TranscriptMeta::in), OmitEmpty("out", &TranscriptMeta::out),
               OmitEmpty("cacheRead", &TranscriptMeta::cache_read),
               OmitEmpty("cacheCreation", &TranscriptMeta::cache_creation), OmitEmpty("ctx", &TranscriptMeta::ctx),
               OmitEmpty("model", &TranscriptMeta::model), OmitEmpty("effort", &TranscriptMeta::effort),
               OmitEmpty("latency", &TranscriptMeta::latency), OmitEmpty("elapsedMs", &TranscriptMeta::elapsed_ms),
               OmitEmpty("degraded", &TranscriptMeta::degraded), OmitEmpty("canceled", &TranscriptMeta::canceled),
               OmitEmpty("finalReplyOnly", &TranscriptMeta::final_reply_only),
               OmitEmpty("failed", &TranscriptMeta::failed),
               OmitEmpty("pipelineTotal", &TranscriptMeta::pipeline_total),
               OmitEmpty("costUsd", &TranscriptMeta::cost_usd), OmitEmpty("costSource", &TranscriptMeta::cost_source),
               OmitEmpty("helpers", &TranscriptMeta::helpers), OmitEmpty("subagents", &TranscriptMeta::subagents),
               OmitEmpty("turnTokens", &TranscriptMeta::turn_tokens),
               OmitEmpty("turnCostUsd", &TranscriptMeta::turn_cost_usd),
               OmitEmpty("turnCostApprox", &TranscriptMeta::turn_cost_approx))

struct TranscriptBubble {
  std::string kind;  // "message", "answer", "task-run", "task-reply" or "divider"
  std::string role;
  std::string body;
  // Unix ms, and also the paging key: bubbles that share a stamp must stay on one page, or the
  // exclusive `before_ts` of the next request would skip the rest of them.
  int64_t ts = 0;
  std::string stream;
  std::optional<TranscriptMeta> meta;
  // Starts as an empty projection and its key is written unconditionally, so a client finds the
  // key on a bubble without files too.
  Projection referenced_files = EmptyProjection();
  std::string task_id;
  std::string task_run_id;
  std::string task_name;
  std::string task_status;
  // Looked up at read time, not saved: true when the run's record can still be read. It stays
  // false for an Owner that has no task run reader.
  bool task_run_active = false;
  std::string turn_id;
  std::string thinking;
  std::vector<eventlog::FlowStep> flow;
  // Optional, so a reply with no count attached differs from one whose count is 0.
  std::optional<int64_t> activity_count;
  // A failed reply: what failed in a sentence, and the error behind it.
  std::string failure;
  std::string failure_detail;
};
TW_JSON_FIELDS(TranscriptBubble, Field("kind", &TranscriptBubble::kind), OmitEmpty("role", &TranscriptBubble::role),
               OmitEmpty("body", &TranscriptBubble::body), Field("ts", &TranscriptBubble::ts),
               OmitEmpty("stream", &TranscriptBubble::stream), OmitEmpty("meta", &TranscriptBubble::meta),
               Field("referencedFiles", &TranscriptBubble::referenced_files),
               OmitEmpty("taskId", &TranscriptBubble::task_id), OmitEmpty("taskRunId", &TranscriptBubble::task_run_id),
               OmitEmpty("taskName", &TranscriptBubble::task_name),
               OmitEmpty("taskStatus", &TranscriptBubble::task_status),
               OmitEmpty("taskRunActive", &TranscriptBubble::task_run_active),
               OmitEmpty("turnId", &TranscriptBubble::turn_id), OmitEmpty("thinking", &TranscriptBubble::thinking),
               OmitEmpty("flow", &TranscriptBubble::flow),
               OmitEmpty("activityCount", &TranscriptBubble::activity_count),
               OmitEmpty("failure", &TranscriptBubble::failure),
               OmitEmpty("failureDetail", &TranscriptBubble::failure_detail))

struct RecentTranscript {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::vector<TranscriptBubble> bubbles;
  // Time stamp of the oldest bubble on this page when older ones exist. For a page that holds m10
  // to m59 it is the stamp of m10, and the next page then ends with m9.
  int64_t older_before_ts = 0;
  bool has_older = false;
  ChatStreamState stream_state;
};
TW_JSON_FIELDS(RecentTranscript, OmitEmpty("profileId", &RecentTranscript::profile_id),
               Field("agentId", &RecentTranscript::agent_id), Field("stream", &RecentTranscript::stream),
               Field("bubbles", &RecentTranscript::bubbles),
               OmitEmpty("olderBeforeTs", &RecentTranscript::older_before_ts),
               OmitEmpty("hasOlder", &RecentTranscript::has_older),
               Field("streamState", &RecentTranscript::stream_state))

struct TranscriptTurnResult {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  // An unknown Turn is an answer and not an error: `found` and `pending` are false and
  // `unavailable_reason` holds the sentence to show.
  bool found = false;
  bool pending = false;
  std::string unavailable_reason;
  std::vector<TranscriptBubble> bubbles;
  ChatStreamState stream_state;
};
TW_JSON_FIELDS(TranscriptTurnResult, OmitEmpty("profileId", &TranscriptTurnResult::profile_id),
               Field("agentId", &TranscriptTurnResult::agent_id), Field("stream", &TranscriptTurnResult::stream),
               Field("turnId", &TranscriptTurnResult::turn_id), Field("found", &TranscriptTurnResult::found),
               Field("pending", &TranscriptTurnResult::pending),
               Field("unavailableReason", &TranscriptTurnResult::unavailable_reason),
               Field("bubbles", &TranscriptTurnResult::bubbles),
               Field("streamState", &TranscriptTurnResult::stream_state))

struct SessionBootstrap {
  std::string profile_id;
  // 0 when the stream has no saved session.
  int64_t bootstrapped_at_ms = 0;
};
TW_JSON_FIELDS(SessionBootstrap, OmitEmpty("profileId", &SessionBootstrap::profile_id),
               Field("bootstrappedAtMs", &SessionBootstrap::bootstrapped_at_ms))

struct BootstrapTokens {
  // This struct has no field table here, so it can't be written as JSON the way the records above
  // are.
  int64_t system_prompt = 0;
  int64_t preamble = 0;
};

// Sentence for the failure code "auth"; the code "error" gets the next one. They are views of
// string literals, so they stay valid for the whole run of the program.
inline constexpr std::string_view kFailedAuthBody = "Couldn't reply because sign-in needs attention.";
inline constexpr std::string_view kFailedErrorBody = "Couldn't reply because of an error.";
inline constexpr std::string_view kNotAnsweredBody = "Not answered: Tarnwick closed before the reply.";
// Sent as `unavailable_reason` for a Turn with no saved entries that is not pending either.
inline constexpr std::string_view kTurnWithoutReply =
    "This Turn ended without a saved reply. You can send another message.";

// A transcript entry as the chat shows it; a failed reply's body says why it is missing.
TranscriptBubble BubbleFromMemory(const memory::Bubble& b);

// Cuts a page back to its newest `limit` bubbles without separating bubbles that share one time
// stamp. Returns the index of the first kept bubble: 0 when nothing could be cut.
size_t TrimPageCut(const std::vector<TranscriptBubble>& bubbles, size_t limit);

}  // namespace domain::conversation
