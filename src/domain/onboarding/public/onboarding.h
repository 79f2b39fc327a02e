#pragma once
// Whether the user has started to make the application their own: a home with no shared
// USER.md and no Agent of the user's own is fresh.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace domain::onboarding {

struct State {
  bool fresh = false;
  bool has_global_user_md = false;
  int64_t user_agent_count = 0;
  friend bool operator==(const State&, const State&) = default;
};
TW_JSON_FIELDS(State, base::json::Field("fresh", &State::fresh),
               base::json::Field("hasGlobalUserMD", &State::has_global_user_md),
               base::json::Field("userAgentCount", &State::user_agent_count))

// What the computation needs of an Agent registry: the type of every listed Agent
// ("user", "assistant" or empty), nullopt for an absent entry.
using AgentTypeLister = std::function<base::Result<std::vector<std::optional<std::string>>>()>;

// On any error the state is all false and 0.
base::Result<State> Compute(const AgentTypeLister& registry);

// Whether HOME/USER.md exists as a file (a link to a file counts).
base::Result<bool> GlobalUserMDExists();

}  // namespace domain::onboarding
