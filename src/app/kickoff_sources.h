#pragma once
// What a kickoff Turn asks of the Profiles and Agents owners, seen through the conversation's
// own seams: whether a Profile or an Agent still waits for its greeting, and the mark that it
// has had it.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "domain/conversation/kickoff.h"

namespace domain::profiles {
class Owner;
}
namespace domain::agents {
class Owner;
}

namespace app {

class ProfileKickoffSource final : public domain::conversation::ProfileOnboarding {
 public:
  // `profiles` outlives the source.
  explicit ProfileKickoffSource(domain::profiles::Owner& profiles) : profiles_(profiles) {}
  base::Result<std::optional<domain::conversation::PendingProfileOnboarding>> PendingOnboarding(
      std::string_view profile_id) override;
  base::Error CompleteOnboarding(std::string_view profile_id) override;

 private:
  domain::profiles::Owner& profiles_;
};

class AgentKickoffSource final : public domain::conversation::AgentOnboarding {
 public:
  // `agents` outlives the source.
  explicit AgentKickoffSource(const domain::agents::Owner& agents) : agents_(agents) {}
  base::Result<bool> IsOnboardingPending(std::string_view agent_id) override;
  base::Error CompleteOnboarding(std::string_view agent_id) override;

 private:
  const domain::agents::Owner& agents_;
};

}  // namespace app
