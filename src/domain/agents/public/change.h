#pragma once
// What the Agents Owner tells its subscribers: which Agent changed, and how. Other domains
// follow the Agents through it (the chat wakes on new knobs, the Skills re-link on list
// changes) without the Owner itself.

#include <string>
#include <string_view>

#include "domain/profiles/public/profile.h"

namespace domain::agents {

using ChangeKind = std::string;
inline constexpr std::string_view kChangeList = "list";
inline constexpr std::string_view kChangeKnobs = "knobs";
inline constexpr std::string_view kChangeIdentity = "identity";

struct Change {
  profiles::ID profile_id;  // empty for the assistant's Owner
  ChangeKind kind;
  std::string agent_id;  // empty for "list"
  // The Agent whose admitted turn made the change (a tool call); empty for the user's.
  std::string accepted_agent_id;
  friend bool operator==(const Change&, const Change&) = default;
};

}  // namespace domain::agents
