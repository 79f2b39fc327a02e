#pragma once
// What the assistant's Turns ask of the Profiles and Agents owners, seen through the
// conversation's own seams: whether a Profile or an Agent still waits for its greeting, the mark
// that it has had it, and the name and folder of the Profile a message is about.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "domain/conversation/kickoff.h"
#include "domain/conversation/owner.h"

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

class TurnProfileSource final : public domain::conversation::ProfileContextReader {
 public:
  // `profiles` outlives the source.
  explicit TurnProfileSource(domain::profiles::Owner& profiles) : profiles_(profiles) {}
  base::Result<domain::conversation::TurnProfile> Resolve(std::string_view profile_id) override;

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
