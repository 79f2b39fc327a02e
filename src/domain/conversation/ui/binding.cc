/*
 * Describes ChatService to the web runtime by pairing method names with member functions,
 * declaring the events the service sends and naming its startup and shutdown hooks. The Emits list
 * covers the same event constants that Sink::Publish in service.cc uses.
 */
#include "domain/conversation/ui/binding.h"

namespace domain::conversation::ui {

platform::webapp::runtime::Binding<ChatService> ChatBinding() {
  // The strings are the names the web UI calls by, so renaming a C++ method leaves callers
  // unaffected as long as its string stays. A new event needs an Emits entry here as well as a
  // branch in Sink::Publish.
  return platform::webapp::runtime::Binding<ChatService>("conversation.ChatService")
      .Bind("CancelTurn", &ChatService::CancelTurn)
      .Bind("DequeueQueuedMessage", &ChatService::DequeueQueuedMessage)
      .Bind("GetChatStreamState", &ChatService::GetChatStreamState)
      .Bind("RespondToAgentQuestion", &ChatService::RespondToAgentQuestion)
      .Bind("RespondToPermissionRequest", &ChatService::RespondToPermissionRequest)
      .Bind("GetRecentTranscript", &ChatService::GetRecentTranscript)
      .Bind("GetSessionBootstrap", &ChatService::GetSessionBootstrap)
      .Bind("GetTranscriptPage", &ChatService::GetTranscriptPage)
      .Bind("GetTranscriptTurn", &ChatService::GetTranscriptTurn)
      .Bind("OpenChat", &ChatService::OpenChat)
      .Bind("ResetSession", &ChatService::ResetSession)
      .Bind("SendMessage", &ChatService::SendMessage)
      .Bind("SendMessageWithInputSources", &ChatService::SendMessageWithInputSources)
      .Emits(kTurnStarted)
      .Emits(kStreamStateChanged)
      .Emits(kReplyChunk)
      .Emits(kTurnCompleted)
      .Emits(kTurnCanceled)
      .Emits(kTurnFailed)
      .Emits(kServiceActivity)
      .Emits(kTurnActivity)
      .Emits(kAuthError)
      .Emits(kSessionReset)
      .Emits(kQuestionAnswered)
      .Hooks(&ChatService::ServiceStartup, &ChatService::ServiceShutdown);
}

}  // namespace domain::conversation::ui
