#pragma once
// What a fresh session's prompt carries ahead of the user message besides the preload: the
// page context of the assistant's sidecar streams and, while the application is still fresh,
// the assistant's onboarding guide; and whether a Turn Profile's shared USER.md is still empty.

#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/agents/public/agent.h"

namespace domain::agents {
class Registry;
}

namespace domain::conversation {

// The assistant's preamble gains "=== Onboarding mode ===" and the guide while onboarding is
// needed (no shared USER.md and no Agent of the user's own); every other preamble is unchanged.
base::Result<std::string> MaybeOnboardingPreamble(const agents::Agent& agent, const agents::Registry* registry,
                                                  std::string preamble);

// The sidecar context (assistant on "sidecar:agents" or "sidecar:skills") ahead of the preload,
// then the onboarding guide when it applies.
base::Result<std::string> ComposePreamble(const agents::Agent& agent, const agents::Registry* registry,
                                          std::string_view stream, std::string preload);

// The path of the Profile root's shared USER.md when that file is missing or holds only white
// space; empty when it has content. Other read errors are returned.
base::Result<std::string> EmptySharedUserPath(std::string_view root);

}  // namespace domain::conversation
