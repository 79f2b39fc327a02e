/*
 * Declares the UI event names, the request structs with their JSON keys, and the class that ties
 * them together. A call carries its Profile and Agent IDs in one request struct; OwnerFor turns
 * them into an Owner through ConversationOwners, and that Owner does the work. Events take the
 * opposite way, from an Owner through its registration in subs_ to the Emitter given at
 * construction. They go out only between ServiceStartup and ServiceShutdown, while a call made
 * before start-up still reaches its Owner.
 */
#pragma once
// The chat UI binding service ("conversation.ChatService"): every chat call of the web UI is
// routed to the conversation Owner of its Profile (or the assistant's) and answered with that
// Owner's reply; the chat events of every Owner it has routed to go out as UI events. It adds
// no checks of its own.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/conversation/owner.h"
#include "platform/webapp/runtime/event.h"

namespace domain::conversation::ui {

namespace runtime = platform::webapp::runtime;

// The template argument fixes the payload type and the string is the name the event carries at run
// time, so renaming one here also means changing whoever listens for it.
inline constexpr runtime::EventType<TurnStartedEvent> kTurnStarted{"chat:turn-started"};
// The payload is the type GetChatStreamState returns, so a pushed state and a queried one have the
// same shape.
inline constexpr runtime::EventType<ChatStreamState> kStreamStateChanged{"chat:stream-state-changed"};
inline constexpr runtime::EventType<ReplyChunkEvent> kReplyChunk{"chat:reply-chunk"};
inline constexpr runtime::EventType<TurnCompletedEvent> kTurnCompleted{"chat:turn-completed"};
inline constexpr runtime::EventType<TurnCanceledEvent> kTurnCanceled{"chat:turn-canceled"};
inline constexpr runtime::EventType<TurnFailedEvent> kTurnFailed{"chat:turn-failed"};
inline constexpr runtime::EventType<ServiceActivityEvent> kServiceActivity{"chat:service-activity"};
inline constexpr runtime::EventType<TurnActivityEvent> kTurnActivity{"chat:turn-activity"};
inline constexpr runtime::EventType<AuthErrorEvent> kAuthError{"chat:auth-error"};
inline constexpr runtime::EventType<SessionResetEvent> kSessionReset{"chat:session-reset"};
inline constexpr runtime::EventType<QuestionAnsweredEvent> kQuestionAnswered{"chat:question-answered"};

// The answer when the lookup succeeds but yields a null Owner, as for the assistant when there is
// none.
inline constexpr base::Sentinel kErrOwnerNotConfigured{"chat: owner not configured"};

// Finds the Owner of a chat; implemented by the composition root. For the Agent "assistant"
// the assistant's Owner (null when absent); otherwise the Profile's, which needs a Profile ID.
// The Owner stays valid while the pointer is held, also when its Profile goes meanwhile.
class ConversationOwners {
 public:
  virtual ~ConversationOwners() = default;
  // There are three outcomes: an error, a null pointer inside a successful result, and an Owner.
  // Checking ok() alone is not enough before using the pointer.
  virtual base::Result<std::shared_ptr<Owner>> ResolveConversation(std::string_view profile_id,
                                                                   std::string_view agent_id) = 0;
};

struct SendMessageRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string body;
  std::string client_nonce;
};
// OmitEmpty leaves the key out when the value is empty, Field writes it regardless: Agent "main"
// with body "hi" and nothing else gives agentId, stream, body and clientNonce, but no profileId.
TW_JSON_FIELDS(SendMessageRequest, OmitEmpty("profileId", &SendMessageRequest::profile_id),
               Field("agentId", &SendMessageRequest::agent_id), Field("stream", &SendMessageRequest::stream),
               Field("body", &SendMessageRequest::body), Field("clientNonce", &SendMessageRequest::client_nonce))

struct SendMessageWithInputSourcesRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string body;
  std::string client_nonce;
  // The one member SendMessageRequest lacks; an empty list is still written as inputSources.
  std::vector<ChatInputSource> input_sources;
};
TW_JSON_FIELDS(SendMessageWithInputSourcesRequest,
               OmitEmpty("profileId", &SendMessageWithInputSourcesRequest::profile_id),
               Field("agentId", &SendMessageWithInputSourcesRequest::agent_id),
               Field("stream", &SendMessageWithInputSourcesRequest::stream),
               Field("body", &SendMessageWithInputSourcesRequest::body),
               Field("clientNonce", &SendMessageWithInputSourcesRequest::client_nonce),
               Field("inputSources", &SendMessageWithInputSourcesRequest::input_sources))

struct DequeueQueuedMessageRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  // The only member that can tell one queued message of a stream from another, so it has to be the
  // nonce the message was sent with.
  std::string client_nonce;
};
TW_JSON_FIELDS(DequeueQueuedMessageRequest, OmitEmpty("profileId", &DequeueQueuedMessageRequest::profile_id),
               Field("agentId", &DequeueQueuedMessageRequest::agent_id),
               Field("stream", &DequeueQueuedMessageRequest::stream),
               Field("clientNonce", &DequeueQueuedMessageRequest::client_nonce))

struct GetChatStreamStateRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
};
TW_JSON_FIELDS(GetChatStreamStateRequest, OmitEmpty("profileId", &GetChatStreamStateRequest::profile_id),
               Field("agentId", &GetChatStreamStateRequest::agent_id),
               Field("stream", &GetChatStreamStateRequest::stream))

struct CancelTurnRequest {
  std::string profile_id;
  std::string agent_id;
  std::string turn_id;
};
// Unlike in the other requests here, agentId is left out when empty. An empty Agent ID is not
// "assistant", so it leads to the Profile's Owner; canceling a turn of the assistant needs the
// Agent ID set.
TW_JSON_FIELDS(CancelTurnRequest, OmitEmpty("profileId", &CancelTurnRequest::profile_id),
               OmitEmpty("agentId", &CancelTurnRequest::agent_id), Field("turnId", &CancelTurnRequest::turn_id))

struct RespondToAgentQuestionRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string id;
  std::vector<QuestionAnswerView> answers;
  // False counts as empty, so the key appears in the JSON only for a dismissed question.
  bool dismissed = false;
};
TW_JSON_FIELDS(RespondToAgentQuestionRequest, OmitEmpty("profileId", &RespondToAgentQuestionRequest::profile_id),
               Field("agentId", &RespondToAgentQuestionRequest::agent_id),
               Field("stream", &RespondToAgentQuestionRequest::stream), Field("id", &RespondToAgentQuestionRequest::id),
               Field("answers", &RespondToAgentQuestionRequest::answers),
               OmitEmpty("dismissed", &RespondToAgentQuestionRequest::dismissed))

struct RespondToPermissionRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string id;
  std::string behavior;  // "allow_once", "allow_always" or "deny"
  std::string message;
};
TW_JSON_FIELDS(RespondToPermissionRequest, OmitEmpty("profileId", &RespondToPermissionRequest::profile_id),
               Field("agentId", &RespondToPermissionRequest::agent_id),
               Field("stream", &RespondToPermissionRequest::stream), Field("id", &RespondToPermissionRequest::id),
               Field("behavior", &RespondToPermissionRequest::behavior),
               OmitEmpty("message", &RespondToPermissionRequest::message))
struct ResetSessionRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
};
TW_JSON_FIELDS(ResetSessionRequest, OmitEmpty("profileId", &ResetSessionRequest::profile_id),
               Field("agentId", &ResetSessionRequest::agent_id), Field("stream", &ResetSessionRequest::stream))

class ChatService {
 public:
  // `owners` outlives the service.
  ChatService(ConversationOwners& owners, runtime::Emitter emit);
  ~ChatService();

  // Events published before this call are dropped, not kept for later.
  base::Error ServiceStartup(const base::Context& ctx);
  // May be called again without error. The Owners live on, but what they publish afterwards is no
  // longer forwarded.
  base::Error ServiceShutdown();

  // An ID that matches no turn is not an error.
  base::Error CancelTurn(const CancelTurnRequest& request);
  base::Result<DequeuedQueuedMessage> DequeueQueuedMessage(const base::Context& ctx,
                                                           const DequeueQueuedMessageRequest& request);
  base::Result<ChatStreamState> GetChatStreamState(const GetChatStreamStateRequest& request);
  // answers.cc
  base::Error RespondToAgentQuestion(const ui::RespondToAgentQuestionRequest& request);
  // The method shares its name with the request struct, so inside the class the plain name means
  // the method; the ui:: prefix is what reaches the struct.
  base::Error RespondToPermissionRequest(const ui::RespondToPermissionRequest& request);
  // A refusal is returned as the error, and the events the Owner publishes while refusing still go
  // out.
  base::Result<SendMessageResult> SendMessage(const SendMessageRequest& request);
  base::Result<RecentTranscript> OpenChat(const OpenChatRequest& request);
  base::Result<RecentTranscript> GetRecentTranscript(const GetRecentTranscriptRequest& request);
  base::Result<RecentTranscript> GetTranscriptPage(const GetTranscriptPageRequest& request);
  base::Result<TranscriptTurnResult> GetTranscriptTurn(const GetTranscriptTurnRequest& request);
  base::Result<SessionBootstrap> GetSessionBootstrap(const GetSessionBootstrapRequest& request);
  base::Error ResetSession(const ResetSessionRequest& request);
  base::Result<SendMessageResult> SendMessageWithInputSources(const base::Context& ctx,
                                                              const SendMessageWithInputSourcesRequest& request);

 private:
  struct Sink;
  // Resolves the Owner and makes sure its events are subscribed to exactly once, however many
  // calls reach it. It takes sub_mu_ itself, so a caller must not hold that lock.
  base::Result<std::shared_ptr<Owner>> OwnerFor(std::string_view profile_id, std::string_view agent_id)
      EXCLUDES(sub_mu_);

  ConversationOwners& owners_;
  // A shared_ptr may point to a type that is only declared, so Sink's definition can stay out of
  // this header. Members are destroyed in reverse order, which ends the registrations in subs_
  // before this reference goes.
  std::shared_ptr<Sink> sink_;
  base::Mutex sub_mu_;
  // By the Owner's instance id: a rebuilt Profile's new Owner may reuse the old one's address.
  std::map<std::string, base::Registration> subs_ GUARDED_BY(sub_mu_);
};

}  // namespace domain::conversation::ui
