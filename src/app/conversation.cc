#include "app/conversation.h"

#include "app/profile_runtimes.h"

namespace app {

base::Result<std::unique_ptr<domain::conversation::sessions::Manager>> OpenHomeSessions(const std::string& home) {
  auto m = domain::conversation::sessions::Manager::Open(home + "/state/sessions.json");
  if (!m.ok()) return base::Wrap(m.error(), "open Conversation sessions");
  return m;
}

base::Result<domain::conversation::Owner*> ConversationOwners::ResolveConversation(std::string_view profile_id,
                                                                                   std::string_view agent_id) {
  base::MutexLock lock(mu_);
  if (agent_id == "assistant") return assistant_;
  if (profile_id.empty()) return base::Error(kErrExplicitProfileID);
  auto it = profiles_.find(profile_id);
  return it == profiles_.end() ? nullptr : it->second;
}

void ConversationOwners::SetAssistant(domain::conversation::Owner* owner) {
  base::MutexLock lock(mu_);
  assistant_ = owner;
}

void ConversationOwners::SetProfile(const std::string& profile_id, domain::conversation::Owner* owner) {
  base::MutexLock lock(mu_);
  if (owner) profiles_[profile_id] = owner;
  else profiles_.erase(profile_id);
}

}  // namespace app
