/*
 * Opens the sessions manager on a file beneath the given home and adds context to a failure.
 */
#include "app/conversation.h"

namespace app {

base::Result<std::unique_ptr<domain::conversation::sessions::Manager>> OpenHomeSessions(const std::string& home) {
  auto m = domain::conversation::sessions::Manager::Open(home + "/state/sessions.json");
  if (!m.ok()) return base::Wrap(m.error(), "open Conversation sessions");
  return m;
}

}  // namespace app
