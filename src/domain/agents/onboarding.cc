#include "domain/agents/onboarding.h"

#include <map>

#include "base/format.h"
#include "domain/agents/public/registry.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {

namespace internal {
struct AgentOnboardingState {
  int64_t version = 1;
  std::map<std::string, bool> pending;  // only true is ever written
};
TW_JSON_FIELDS(AgentOnboardingState, base::json::Field("version", &AgentOnboardingState::version),
               base::json::Field("pending", &AgentOnboardingState::pending))
}  // namespace internal

using internal::AgentOnboardingState;

base::Result<std::unique_ptr<AgentManager>> NewProfileAgentManager(std::string_view root) {
  return std::make_unique<AgentManager>(TRY(platform::paths::NewProfileRoot(root)));
}

base::Result<std::string> AgentManager::Path() const {
  platform::paths::ProfileRoot root = root_;
  if (root.empty()) root = TRY(HomeRoot());
  return platform::paths::Join({root.StateRoot(), "agent-onboarding.json"});
}

base::Result<AgentOnboardingState> AgentManager::ReadLocked() {
  AgentOnboardingState state;
  std::string path = TRY(Path());
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::kErrNotExist)) return state;
    return base::Wrap(data.error(), "onboarding: read agent state");
  }
  TRY_WRAP(base::json::Unmarshal(*data, state), "onboarding: parse agent state");
  if (state.version != 1) return base::Errorf("onboarding: unsupported agent state version {}", state.version);
  return state;
}

base::Error AgentManager::WriteLocked(const AgentOnboardingState& state) {
  std::string path = TRY(Path());
  size_t slash = path.rfind('/');
  TRY_WRAP(platform::filestore::MkdirAll(path.substr(0, slash), 0755), "onboarding: create state directory");
  std::string text = TRY_WRAP(base::json::MarshalIndent(state, "  "), "onboarding: encode agent state");
  text += '\n';
  return base::Wrap(platform::atomicfile::Write(path, text, 0600), "onboarding: write agent state");
}

base::Error AgentManager::MarkPending(std::string_view agent_id) {
  if (agent_id.empty()) return base::Error::New("onboarding: empty agent id");
  base::MutexLock lock(mu_);
  AgentOnboardingState state = TRY(ReadLocked());
  state.pending[std::string(agent_id)] = true;
  return WriteLocked(state);
}

base::Error AgentManager::Complete(std::string_view agent_id) {
  if (agent_id.empty()) return base::Error::New("onboarding: empty agent id");
  base::MutexLock lock(mu_);
  AgentOnboardingState state = TRY(ReadLocked());
  auto it = state.pending.find(std::string(agent_id));
  if (it == state.pending.end() || !it->second) return {};
  state.pending.erase(it);
  return WriteLocked(state);
}

base::Result<bool> AgentManager::IsPending(std::string_view agent_id) {
  if (agent_id.empty()) return base::Error::New("onboarding: empty agent id");
  base::MutexLock lock(mu_);
  AgentOnboardingState state = TRY(ReadLocked());
  auto it = state.pending.find(std::string(agent_id));
  return it != state.pending.end() && it->second;
}

}  // namespace domain::agents
