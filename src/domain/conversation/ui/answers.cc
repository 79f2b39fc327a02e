/*
 * Relays a user's reply to an agent's question or permission prompt. Both methods first resolve
 * the Owner through OwnerFor, so a failed lookup returns its error and no Owner receives the
 * answer.
 */
#include "domain/conversation/ui/service.h"

namespace domain::conversation::ui {

base::Error ChatService::RespondToAgentQuestion(const ui::RespondToAgentQuestionRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->RespondToAgentQuestion(r.profile_id, r.agent_id, r.stream, r.id, r.answers, r.dismissed);
}

base::Error ChatService::RespondToPermissionRequest(const ui::RespondToPermissionRequest& r) {
  std::shared_ptr<Owner> owner = TRY(OwnerFor(r.profile_id, r.agent_id));
  return owner->RespondToPermissionRequest(r.profile_id, r.agent_id, r.stream, r.id, r.behavior, r.message);
}

}  // namespace domain::conversation::ui
