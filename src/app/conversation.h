#pragma once
// The conversation engine's place in the composition root: the home's provider sessions file.
// The Owners themselves are members of the Profile runtime set (profile_runtimes.h), which
// resolves them for the chat UI service.

#include <memory>
#include <string>

#include "base/result.h"
#include "domain/conversation/sessions/sessions.h"

namespace app {

// Opens <home>/state/sessions.json ("open Conversation sessions: %w").
base::Result<std::unique_ptr<domain::conversation::sessions::Manager>> OpenHomeSessions(const std::string& home);

}  // namespace app
