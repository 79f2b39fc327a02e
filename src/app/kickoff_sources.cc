#include "app/kickoff_sources.h"

#include <string>

#include "domain/agents/owner.h"
#include "domain/profiles/owner.h"

namespace app {

base::Result<std::optional<domain::conversation::PendingProfileOnboarding>> ProfileKickoffSource::PendingOnboarding(
    std::string_view profile_id) {
  std::optional<domain::profiles::Onboarding> got = TRY(profiles_.PendingOnboarding(std::string(profile_id)));
  if (!got) return std::optional<domain::conversation::PendingProfileOnboarding>();
  return std::optional<domain::conversation::PendingProfileOnboarding>(
      domain::conversation::PendingProfileOnboarding{.profile_id = got->profile_id, .profile_name = got->name});
}

base::Error ProfileKickoffSource::CompleteOnboarding(std::string_view profile_id) {
  return profiles_.CompleteOnboarding(std::string(profile_id));
}

base::Result<domain::conversation::TurnProfile> TurnProfileSource::Resolve(std::string_view profile_id) {
  domain::profiles::Scope scope = TRY(profiles_.Resolve(std::string(profile_id)));
  return domain::conversation::TurnProfile{.name = scope.profile.name, .root = scope.root};
}

base::Result<bool> AgentKickoffSource::IsOnboardingPending(std::string_view agent_id) {
  return agents_.IsOnboardingPending(agent_id);
}

base::Error AgentKickoffSource::CompleteOnboarding(std::string_view agent_id) {
  return agents_.CompleteOnboarding(agent_id);
}

}  // namespace app
