/*
 * Builds the text that goes ahead of the user message in a fresh session, and checks whether a
 * shared USER.md still needs content. The preload first gains the sidecar context for the
 * assistant, and that result is then handed to the onboarding step, which may add the guide.
 * Failures are returned to the caller instead of falling back to a shorter preamble.
 */
#include "domain/conversation/preamble.h"

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/public/registry.h"
#include "domain/onboarding/public/onboarding.h"
#include "domain/prompts/conversation.h"
#include "domain/prompts/runtime.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::conversation {

base::Result<std::string> MaybeOnboardingPreamble(const agents::Agent& agent, const agents::Registry* registry,
                                                  std::string preamble) {
  // Leaving here first means other Agents need no registry and cannot fail on onboarding state.
  if (!agent.IsAssistant()) return preamble;
  // A null registry becomes an error only when the lister is called, not when it is built.
  onboarding::AgentTypeLister types = [registry]() -> base::Result<std::vector<std::optional<std::string>>> {
    if (!registry) return base::Errorf("chat: registry not configured");
    std::vector<agents::Agent> listed = TRY(registry->List());
    std::vector<std::optional<std::string>> out;
    out.reserve(listed.size());
    // An Agent with no type is listed as "user", so it counts as one of the user's own.
    for (const agents::Agent& a : listed) out.emplace_back(a.type.empty() ? "user" : a.type);
    return out;
  };
  base::Result<onboarding::State> state = onboarding::Compute(types);
  if (!state.ok()) return base::Wrapf(state.error(), "chat: onboarding state: {}", state.error());
  if (!state->fresh) return preamble;
  base::Result<std::string> path = platform::paths::GlobalUserMDPath();
  if (!path.ok()) return base::Wrapf(path.error(), "chat: resolve onboarding user path: {}", path.error());
  base::Result<std::string> guide = prompts::AssistantOnboardingGuide(*path);
  if (!guide.ok()) return base::Wrapf(guide.error(), "chat: read onboarding guide: {}", guide.error());
  return prompts::OnboardingPreamble(*guide, preamble);
}

base::Result<std::string> ComposePreamble(const agents::Agent& agent, const agents::Registry* registry,
                                          std::string_view stream, std::string preload) {
  // `preload` is moved from only on the branch that does not read it.
  std::string preamble = agent.IsAssistant() ? prompts::SidecarPreamble(stream, preload) : std::move(preload);
  return MaybeOnboardingPreamble(agent, registry, std::move(preamble));
}

base::Result<std::string> EmptySharedUserPath(std::string_view root) {
  platform::paths::ProfileRoot profile = TRY(platform::paths::NewProfileRoot(root));
  std::string path = profile.UserPath();
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok()) {
    // A missing file is an expected state and yields the path, just like a blank one; an empty
    // result therefore means the file has text.
    if (base::Is(text.error(), base::kErrNotExist)) return path;
    return text.error();
  }
  return base::strings::TrimSpace(*text).empty() ? path : std::string();
}

}  // namespace domain::conversation
