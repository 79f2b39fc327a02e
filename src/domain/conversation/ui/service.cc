/*
 * Routes chat requests to the Owner of a conversation and forwards that Owner's events to the web
 * UI. Requests go through OwnerFor, which resolves the Owner and subscribes to it on first use,
 * then hand their arguments on. Events travel the other way, from the Owner's subscription into a
 * shared Sink, which emits them only between ServiceStartup and ServiceShutdown. The subscription
 * map is guarded by sub_mu_, while the started flag is atomic because publishing takes no lock.
 */
#include "domain/conversation/ui/service.h"

#include <atomic>

namespace domain::conversation::ui {

// Shared with the Owners' subscriptions: an Owner may still be publishing on another thread
// while the service shuts down.
struct ChatService::Sink {
  runtime::Emitter emit;
  // Starts false, so events published before ServiceStartup are dropped, not queued.
  std::atomic<bool> started{false};

  void Publish(const Event& ev) const {
    if (!started.load()) return;
    // Picks the event name from the variant's type at compile time. There is no final else, so a
    // type without a branch still compiles and is silently dropped.
    std::visit(
        [&](const auto& rec) {
          using T = std::decay_t<decltype(rec)>;
          // rec is a const reference; without the decay in T none of these comparisons would
          // match.
          if constexpr (std::is_same_v<T, ChatStreamState>)
            emit(kStreamStateChanged, rec);
          else if constexpr (std::is_same_v<T, TurnStartedEvent>)
            emit(kTurnStarted, rec);
          else if constexpr (std::is_same_v<T, ReplyChunkEvent>)
            emit(kReplyChunk, rec);
          else if constexpr (std::is_same_v<T, TurnCompletedEvent>)
            emit(kTurnCompleted, rec);
          else if constexpr (std::is_same_v<T, TurnCanceledEvent>)
            emit(kTurnCanceled, rec);
          else if constexpr (std::is_same_v<T, TurnFailedEvent>)
            emit(kTurnFailed, rec);
          else if constexpr (std::is_same_v<T, TurnActivityEvent>)
            emit(kTurnActivity, rec);
          else if constexpr (std::is_same_v<T, ServiceActivityEvent>)
            emit(kServiceActivity, rec);
          else if constexpr (std::is_same_v<T, AuthErrorEvent>)
            emit(kAuthError, rec);
          else if constexpr (std::is_same_v<T, SessionResetEvent>)
            emit(kSessionReset, rec);
          else if constexpr (std::is_same_v<T, QuestionAnsweredEvent>)
            emit(kQuestionAnswered, rec);
        },
        ev);
  }
};

// Nothing is subscribed here; subscriptions appear as requests reach Owners through OwnerFor.
ChatService::ChatService(ConversationOwners& owners, runtime::Emitter emit)
    : owners_(owners), sink_(std::make_shared<Sink>()) {
  sink_->emit = std::move(emit);
}

// Shutdown can run twice, once as the hook and again here; the second pass finds the flag cleared
// and usually an empty map.
ChatService::~ChatService() { (void)ServiceShutdown(); }

base::Error ChatService::ServiceStartup(const base::Context&) {
  sink_->started.store(true);
  return {};
}

// Clears the flag first so that new Publish calls return early while the subscriptions are being
// dropped.
base::Error ChatService::ServiceShutdown() {
  sink_->started.store(false);
  std::map<std::string, base::Registration> subs;
  {
    base::MutexLock lock(sub_mu_);
    subs.swap(subs_);
  }
  // The registrations are destroyed after sub_mu_ is released, so their cleanup cannot hold up a
  // thread waiting in OwnerFor.
  subs.clear();
  return {};
}

// Resolves the Owner and makes sure it has one subscription, keyed by InstanceID. If two agents
// resolve to the same instance, the first call subscribes and the second finds count 1 and reuses
// it.
base::Result<std::shared_ptr<Owner>> ChatService::OwnerFor(std::string_view profile_id, std::string_view agent_id) {
  std::shared_ptr<Owner> owner = TRY(owners_.ResolveConversation(profile_id, agent_id));
  // A successful lookup may still yield null; turning it into an error lets callers dereference
  // the result unchecked.
  if (!owner) return base::Error(kErrOwnerNotConfigured);
  base::MutexLock lock(sub_mu_);
  if (!subs_.count(owner->InstanceID())) {
    // Captures a copy of the shared_ptr instead of this, so the callback's Sink stays alive even
    // if the service is gone.
    subs_.emplace(owner->InstanceID(), owner->Subscribe([sink = sink_](const Event& ev) { sink->Publish(ev); }));
  }
  return owner;
}

base::Error ChatService::CancelTurn(const CancelTurnRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  // The profile and agent only select the Owner; the turn is identified by turn_id alone.
  return owner->CancelTurn(r.turn_id);
}

base::Result<DequeuedQueuedMessage> ChatService::DequeueQueuedMessage(const base::Context&,
                                                                      const DequeueQueuedMessageRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->DequeueQueuedMessage(r.agent_id, r.stream, r.client_nonce);
}

base::Result<RecentTranscript> ChatService::OpenChat(const OpenChatRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->OpenChat(r);
}

base::Result<RecentTranscript> ChatService::GetRecentTranscript(const GetRecentTranscriptRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->GetRecentTranscript(r);
}

base::Result<RecentTranscript> ChatService::GetTranscriptPage(const GetTranscriptPageRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->GetTranscriptPage(r);
}

base::Result<TranscriptTurnResult> ChatService::GetTranscriptTurn(const GetTranscriptTurnRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->GetTranscriptTurn(r);
}

base::Result<SessionBootstrap> ChatService::GetSessionBootstrap(const GetSessionBootstrapRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->GetSessionBootstrap(r);
}

base::Error ChatService::ResetSession(const ResetSessionRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->ResetSession(r.agent_id, r.stream);
}

base::Result<ChatStreamState> ChatService::GetChatStreamState(const GetChatStreamStateRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->GetChatStreamState(r.agent_id, r.stream);
}

base::Result<SendMessageResult> ChatService::SendMessage(const SendMessageRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->SendMessage(r.profile_id, r.agent_id, r.stream, r.body, r.client_nonce);
}

base::Result<SendMessageResult> ChatService::SendMessageWithInputSources(const base::Context&,
                                                                         const SendMessageWithInputSourcesRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->SendMessageWithInputSources(r.profile_id, r.agent_id, r.stream, r.body, r.client_nonce,
                                            r.input_sources);
}

}  // namespace domain::conversation::ui
