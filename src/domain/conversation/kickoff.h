#pragma once
// Kickoff Turns: in some chats the Agent speaks first. When a chat is opened and its stream
// is still empty, the assistant greets a fresh installation, welcomes the user to a new blank
// Profile or greets them on the Agents and Skills pages, and a user Agent whose onboarding is
// pending opens its onboarding conversation. The decision is a pure function; the Owner's
// `MaybeStartKickoff` gathers its facts and starts the Turn.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace domain::conversation {

enum class KickoffKind { kNone, kAssistantOnboarding, kAgentsPage, kSkillsPage, kAgentOnboarding, kProfileOnboarding };

inline constexpr std::string_view kAgentsPageStream = "sidecar:agents";
inline constexpr std::string_view kSkillsPageStream = "sidecar:skills";

inline constexpr std::string_view kAssistantOnboardingKickoff =
    "[onboarding kickoff \u2014 open the onboarding session; ask the user's name, learn how they work, then offer to "
    "create their first agent on id `main`.]";
inline constexpr std::string_view kAgentsPageKickoff =
    "[sidecar:agents kickoff \u2014 you are on the Agents page; greet the user and offer to help manage their "
    "agents.]";
inline constexpr std::string_view kSkillsPageKickoff =
    "[sidecar:skills kickoff \u2014 you are on the Skills page; greet the user and offer to help manage their "
    "skills.]";

// The user message of a Profile onboarding kickoff.
std::string ProfileOnboardingKickoffBody(std::string_view profile_name, std::string_view profile_id);

// What the decision looks at, gathered by the Owner.
struct KickoffFacts {
  std::string_view agent_id;
  std::string_view stream;
  bool profile_onboarding_pending = false;  // the assistant's "in-app-default" only
  bool fresh = false;                       // no global USER.md and no Agent but the assistant
  bool agent_onboarding_pending = false;    // user Agents only
};
KickoffKind ChooseKickoff(const KickoffFacts& facts);

// The text after "[" + tag + ":" up to the next "]"; empty without such a tag or bracket.
std::string TranscriptTagValue(std::string_view text, std::string_view tag);

// What a kickoff asks of the Profiles owner.
struct PendingProfileOnboarding {
  std::string profile_id;
  std::string profile_name;
};
class ProfileOnboarding {
 public:
  virtual ~ProfileOnboarding() = default;
  virtual base::Result<std::optional<PendingProfileOnboarding>> PendingOnboarding(std::string_view profile_id) = 0;
  virtual base::Error CompleteOnboarding(std::string_view profile_id) = 0;
};

// What a kickoff asks of the Agents owner.
class AgentOnboarding {
 public:
  virtual ~AgentOnboarding() = default;
  virtual base::Result<bool> IsOnboardingPending(std::string_view agent_id) = 0;
  virtual base::Error CompleteOnboarding(std::string_view agent_id) = 0;
};

}  // namespace domain::conversation
