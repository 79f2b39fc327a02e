#pragma once
// The conversation engine's place in the composition root: the home's provider sessions file
// and the resolver behind the chat UI service. The assistant's Owner and every Profile's Owner
// are registered here when their Agent runtime is built; until then a chat call is answered
// "chat: owner not configured".

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/sync.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/conversation/ui/service.h"

namespace app {

// Opens <home>/state/sessions.json ("open Conversation sessions: %w").
base::Result<std::unique_ptr<domain::conversation::sessions::Manager>> OpenHomeSessions(const std::string& home);

class ConversationOwners final : public domain::conversation::ui::ConversationOwners {
 public:
  base::Result<domain::conversation::Owner*> ResolveConversation(std::string_view profile_id,
                                                                 std::string_view agent_id) override EXCLUDES(mu_);

  // The Owners as their runtimes come and go; null removes.
  void SetAssistant(domain::conversation::Owner* owner) EXCLUDES(mu_);
  void SetProfile(const std::string& profile_id, domain::conversation::Owner* owner) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  domain::conversation::Owner* assistant_ GUARDED_BY(mu_) = nullptr;
  std::map<std::string, domain::conversation::Owner*, std::less<>> profiles_ GUARDED_BY(mu_);
};

}  // namespace app
