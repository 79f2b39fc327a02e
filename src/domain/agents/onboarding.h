#pragma once
// Which new Agents still wait for their onboarding conversation: the Profile's
// state/agent-onboarding.json ({"version": 1, "pending": {ID: true}}). A missing file means
// nothing is pending and is not created by reading; a damaged file or another version makes
// every operation fail and is never overwritten, so the marks in it are not lost.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"
#include "platform/paths/paths.h"

namespace domain::agents {

namespace internal {
struct AgentOnboardingState;
}

class AgentManager {
 public:
  // Without a root the manager works on the application home.
  AgentManager() : root_() {}
  explicit AgentManager(platform::paths::ProfileRoot root) : root_(std::move(root)) {}
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  base::Error MarkPending(std::string_view agent_id) EXCLUDES(mu_);
  base::Error Complete(std::string_view agent_id) EXCLUDES(mu_);
  base::Result<bool> IsPending(std::string_view agent_id) EXCLUDES(mu_);

 private:
  base::Result<std::string> Path() const;
  base::Result<internal::AgentOnboardingState> ReadLocked() REQUIRES(mu_);
  base::Error WriteLocked(const internal::AgentOnboardingState& state) REQUIRES(mu_);

  base::Mutex mu_;  // every read-modify-write of the file
  const platform::paths::ProfileRoot root_;
};

// The manager of the Profile rooted at `root` (absolute).
base::Result<std::unique_ptr<AgentManager>> NewProfileAgentManager(std::string_view root);

}  // namespace domain::agents
