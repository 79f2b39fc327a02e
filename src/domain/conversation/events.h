#pragma once
// The chat UI events and the per-stream snapshot the web UI keeps. Every record's JSON keys
// are camelCase; "profileId" is always the publishing Owner's Profile (absent for the
// assistant's).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "domain/conversation/question_views.h"
#include "domain/eventlog/public/flow.h"
#include "domain/eventlog/public/turn_tree.h"

namespace domain::conversation {

using base::json::Field;
using base::json::OmitEmpty;

// A referenced-files projection as the UI receives it. The referenced-files component owns
// the shape; until it projects, messages carry the empty projection.
using Projection = base::json::RawMessage;
// The projection of a message nobody projected: both lists absent, both numbers 0.
Projection EmptyProjection();

struct ChatInputSource {
  std::string kind;  // "file" or "folder"
  std::string path;  // absolute; empty in a queued message's view
  std::string display_path;
  friend bool operator==(const ChatInputSource&, const ChatInputSource&) = default;
};
TW_JSON_FIELDS(ChatInputSource, Field("kind", &ChatInputSource::kind), Field("path", &ChatInputSource::path),
               Field("displayPath", &ChatInputSource::display_path))

struct QueuedMessage {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string body;
  std::string client_nonce;
  std::vector<ChatInputSource> input_sources;
};
TW_JSON_FIELDS(QueuedMessage, OmitEmpty("profileId", &QueuedMessage::profile_id),
               Field("agentId", &QueuedMessage::agent_id), Field("stream", &QueuedMessage::stream),
               Field("body", &QueuedMessage::body), Field("clientNonce", &QueuedMessage::client_nonce),
               Field("inputSources", &QueuedMessage::input_sources))

struct RunningTurnTiming {
  std::string turn_id;
  int64_t started_at = 0;
};
TW_JSON_FIELDS(RunningTurnTiming, Field("turnId", &RunningTurnTiming::turn_id),
               Field("startedAt", &RunningTurnTiming::started_at))

struct ChatStreamState {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string instance_id;
  uint64_t revision = 0;
  bool in_flight = false;
  std::string in_flight_turn_id;
  std::string active_turn_id;
  std::optional<QueuedMessage> queued_message;
  std::vector<RunningTurnTiming> running_turns;
  int64_t observed_at = 0;
  std::vector<PermissionRequestView> permission_requests;
  std::vector<QuestionRequestView> question_requests;
  std::string retry;  // the Turn in flight's latest retry sentence, while no text came after it
};
TW_JSON_FIELDS(ChatStreamState, OmitEmpty("profileId", &ChatStreamState::profile_id),
               Field("agentId", &ChatStreamState::agent_id), Field("stream", &ChatStreamState::stream),
               Field("instanceId", &ChatStreamState::instance_id), Field("revision", &ChatStreamState::revision),
               Field("inFlight", &ChatStreamState::in_flight),
               OmitEmpty("inFlightTurnId", &ChatStreamState::in_flight_turn_id),
               OmitEmpty("activeTurnId", &ChatStreamState::active_turn_id),
               OmitEmpty("queuedMessage", &ChatStreamState::queued_message),
               OmitEmpty("runningTurns", &ChatStreamState::running_turns),
               OmitEmpty("observedAt", &ChatStreamState::observed_at),
               OmitEmpty("permissionRequests", &ChatStreamState::permission_requests),
               OmitEmpty("questionRequests", &ChatStreamState::question_requests),
               OmitEmpty("retry", &ChatStreamState::retry))

struct CommittedUserMessage {
  std::string body;
  std::string client_nonce;
  int64_t ts = 0;
  Projection referenced_files;
};
TW_JSON_FIELDS(CommittedUserMessage, Field("body", &CommittedUserMessage::body),
               Field("clientNonce", &CommittedUserMessage::client_nonce), Field("ts", &CommittedUserMessage::ts),
               Field("referencedFiles", &CommittedUserMessage::referenced_files))

struct TurnStartedEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::optional<CommittedUserMessage> user_message;
  std::optional<ChatStreamState> stream_state;
};
TW_JSON_FIELDS(TurnStartedEvent, OmitEmpty("profileId", &TurnStartedEvent::profile_id),
               Field("agentId", &TurnStartedEvent::agent_id), Field("stream", &TurnStartedEvent::stream),
               Field("turnId", &TurnStartedEvent::turn_id), OmitEmpty("userMessage", &TurnStartedEvent::user_message),
               OmitEmpty("streamState", &TurnStartedEvent::stream_state))

struct ReplyChunkEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  int64_t seq = 0;
  std::string text;
  bool message_start = false;
  std::string kind;
  int64_t ts = 0;
  std::string tool_id;
  std::string tool_name;
  std::string tool_title;  // the name people read ("Register a Service")
  std::string tool_input;
  std::string tool_output;  // a finished call's result as the CLI reported it, bounded
  std::string parent_tool_id;
  bool is_error = false;
  bool refused = false;  // the CLI's permission mode refused the call
  bool mode_unavailable = false;  // ... because that mode cannot run in this session
  int64_t ms = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
};
TW_JSON_FIELDS(ReplyChunkEvent, OmitEmpty("profileId", &ReplyChunkEvent::profile_id),
               Field("agentId", &ReplyChunkEvent::agent_id), Field("stream", &ReplyChunkEvent::stream),
               Field("turnId", &ReplyChunkEvent::turn_id), Field("seq", &ReplyChunkEvent::seq),
               Field("text", &ReplyChunkEvent::text), OmitEmpty("messageStart", &ReplyChunkEvent::message_start),
               Field("kind", &ReplyChunkEvent::kind), Field("ts", &ReplyChunkEvent::ts),
               OmitEmpty("toolId", &ReplyChunkEvent::tool_id), OmitEmpty("toolName", &ReplyChunkEvent::tool_name),
               OmitEmpty("toolTitle", &ReplyChunkEvent::tool_title),
               OmitEmpty("toolInput", &ReplyChunkEvent::tool_input),
               OmitEmpty("toolOutput", &ReplyChunkEvent::tool_output),
               OmitEmpty("parentToolId", &ReplyChunkEvent::parent_tool_id),
               OmitEmpty("isError", &ReplyChunkEvent::is_error), OmitEmpty("refused", &ReplyChunkEvent::refused),
               OmitEmpty("modeUnavailable", &ReplyChunkEvent::mode_unavailable), OmitEmpty("ms", &ReplyChunkEvent::ms),
               OmitEmpty("inputTokens", &ReplyChunkEvent::input_tokens),
               OmitEmpty("outputTokens", &ReplyChunkEvent::output_tokens),
               OmitEmpty("cacheReadTokens", &ReplyChunkEvent::cache_read_tokens),
               OmitEmpty("cacheCreationTokens", &ReplyChunkEvent::cache_creation_tokens))

struct TurnCompletedEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string state;
  bool final_reply_only = false;
  std::string agent_reply_clean;
  int64_t agent_ts = 0;
  int64_t latency_ms = 0;
  std::string model;
  std::string effort;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t context_window = 0;
  Projection referenced_files;
};
TW_JSON_FIELDS(TurnCompletedEvent, OmitEmpty("profileId", &TurnCompletedEvent::profile_id),
               Field("agentId", &TurnCompletedEvent::agent_id), Field("stream", &TurnCompletedEvent::stream),
               Field("turnId", &TurnCompletedEvent::turn_id), Field("state", &TurnCompletedEvent::state),
               OmitEmpty("finalReplyOnly", &TurnCompletedEvent::final_reply_only),
               Field("agentReplyClean", &TurnCompletedEvent::agent_reply_clean),
               Field("agentTs", &TurnCompletedEvent::agent_ts), Field("latencyMs", &TurnCompletedEvent::latency_ms),
               OmitEmpty("model", &TurnCompletedEvent::model), OmitEmpty("effort", &TurnCompletedEvent::effort),
               OmitEmpty("inputTokens", &TurnCompletedEvent::input_tokens),
               OmitEmpty("outputTokens", &TurnCompletedEvent::output_tokens),
               OmitEmpty("cacheReadTokens", &TurnCompletedEvent::cache_read_tokens),
               OmitEmpty("cacheCreationTokens", &TurnCompletedEvent::cache_creation_tokens),
               OmitEmpty("contextWindow", &TurnCompletedEvent::context_window),
               Field("referencedFiles", &TurnCompletedEvent::referenced_files))

struct TurnCanceledEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string agent_reply_clean;
  int64_t agent_ts = 0;
  Projection referenced_files;
};
TW_JSON_FIELDS(TurnCanceledEvent, OmitEmpty("profileId", &TurnCanceledEvent::profile_id),
               Field("agentId", &TurnCanceledEvent::agent_id), Field("stream", &TurnCanceledEvent::stream),
               Field("turnId", &TurnCanceledEvent::turn_id),
               OmitEmpty("agentReplyClean", &TurnCanceledEvent::agent_reply_clean),
               OmitEmpty("agentTs", &TurnCanceledEvent::agent_ts),
               Field("referencedFiles", &TurnCanceledEvent::referenced_files))

struct TurnFailedEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string error;   // one sentence for people
  std::string detail;  // the error behind it; empty when the sentence says it all
  std::optional<eventlog::TurnTree> debug;
  bool unsaved = false;  // the reply came back but is not in the transcript yet
};
TW_JSON_FIELDS(TurnFailedEvent, OmitEmpty("profileId", &TurnFailedEvent::profile_id),
               Field("agentId", &TurnFailedEvent::agent_id), Field("stream", &TurnFailedEvent::stream),
               Field("turnId", &TurnFailedEvent::turn_id), Field("error", &TurnFailedEvent::error),
               OmitEmpty("detail", &TurnFailedEvent::detail), OmitEmpty("debug", &TurnFailedEvent::debug),
               OmitEmpty("unsaved", &TurnFailedEvent::unsaved))

struct TurnActivityEvent {
  bool running = false;
  std::string profile_id;
  std::string turn_id;
  std::string agent_id;
  std::string stream;
  std::optional<eventlog::TurnTree> debug;
  std::vector<eventlog::FlowStep> flow;
  base::json::RawMessage meta;  // the transcript bubble's meta; empty when none
  int64_t pipeline_total = 0;
};
TW_JSON_FIELDS(TurnActivityEvent, OmitEmpty("running", &TurnActivityEvent::running),
               OmitEmpty("profileId", &TurnActivityEvent::profile_id), Field("turnId", &TurnActivityEvent::turn_id),
               Field("agentId", &TurnActivityEvent::agent_id), Field("stream", &TurnActivityEvent::stream),
               OmitEmpty("debug", &TurnActivityEvent::debug), OmitEmpty("flow", &TurnActivityEvent::flow),
               OmitEmpty("meta", &TurnActivityEvent::meta),
               OmitEmpty("pipelineTotal", &TurnActivityEvent::pipeline_total))

struct ServiceActivityEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::vector<eventlog::FlowStep> flow;
};
TW_JSON_FIELDS(ServiceActivityEvent, OmitEmpty("profileId", &ServiceActivityEvent::profile_id),
               Field("agentId", &ServiceActivityEvent::agent_id), Field("stream", &ServiceActivityEvent::stream),
               Field("turnId", &ServiceActivityEvent::turn_id), Field("flow", &ServiceActivityEvent::flow))

struct AuthErrorEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string invoker;
  std::string provider;
  std::string status;
  std::string error;
};
TW_JSON_FIELDS(AuthErrorEvent, OmitEmpty("profileId", &AuthErrorEvent::profile_id),
               Field("agentId", &AuthErrorEvent::agent_id), Field("stream", &AuthErrorEvent::stream),
               Field("turnId", &AuthErrorEvent::turn_id), Field("invoker", &AuthErrorEvent::invoker),
               OmitEmpty("provider", &AuthErrorEvent::provider), OmitEmpty("status", &AuthErrorEvent::status),
               Field("error", &AuthErrorEvent::error))

struct SessionResetEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  int64_t ts = 0;
};
TW_JSON_FIELDS(SessionResetEvent, OmitEmpty("profileId", &SessionResetEvent::profile_id),
               Field("agentId", &SessionResetEvent::agent_id), Field("stream", &SessionResetEvent::stream),
               Field("ts", &SessionResetEvent::ts))

struct QuestionAnsweredEvent {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  int64_t ts = 0;
  std::string body;
};
TW_JSON_FIELDS(QuestionAnsweredEvent, OmitEmpty("profileId", &QuestionAnsweredEvent::profile_id),
               Field("agentId", &QuestionAnsweredEvent::agent_id), Field("stream", &QuestionAnsweredEvent::stream),
               Field("turnId", &QuestionAnsweredEvent::turn_id), Field("ts", &QuestionAnsweredEvent::ts),
               Field("body", &QuestionAnsweredEvent::body))

// One chat event; its alternative decides the event name.
using Event = std::variant<ChatStreamState, TurnStartedEvent, ReplyChunkEvent, TurnCompletedEvent, TurnCanceledEvent,
                           TurnFailedEvent, TurnActivityEvent, ServiceActivityEvent, AuthErrorEvent, SessionResetEvent,
                           QuestionAnsweredEvent>;

inline constexpr std::string_view kEventStreamStateChanged = "chat:stream-state-changed";
inline constexpr std::string_view kEventTurnStarted = "chat:turn-started";
inline constexpr std::string_view kEventReplyChunk = "chat:reply-chunk";
inline constexpr std::string_view kEventTurnCompleted = "chat:turn-completed";
inline constexpr std::string_view kEventTurnCanceled = "chat:turn-canceled";
inline constexpr std::string_view kEventTurnFailed = "chat:turn-failed";
inline constexpr std::string_view kEventTurnActivity = "chat:turn-activity";
inline constexpr std::string_view kEventServiceActivity = "chat:service-activity";
inline constexpr std::string_view kEventAuthError = "chat:auth-error";
inline constexpr std::string_view kEventSessionReset = "chat:session-reset";
inline constexpr std::string_view kEventQuestionAnswered = "chat:question-answered";

std::string_view EventName(const Event& ev);
// The same event with its "profileId" replaced.
Event WithProfileID(Event ev, const std::string& profile_id);

// Whether `received` should replace `kept` in the UI's copy of a stream's state.
bool FresherStreamState(const ChatStreamState& kept, const ChatStreamState& received);

}  // namespace domain::conversation
