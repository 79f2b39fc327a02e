#pragma once
// The Agent runtime of one Profile (or of the built-in assistant): the one way from work on an
// Agent to that Agent's run-time pieces. Per Agent it builds and caches a Bundle (the open
// memory Store, the entity extractor, the effective configuration and the conversation's
// provider target) and rebuilds it on next use after the Agent's knobs, the Agent defaults or
// the providers changed; a rebuild keeps the open Store. Around the Bundles it admits work
// (admission.h), derives readiness and the preload cost estimate, lists the Agents and removes
// a deleted Agent's folder and provider sessions.
//
//   std::unique_ptr<Runtime> rt = TRY(Runtime::NewProfile(scope, config));
//   base::Registration work = TRY(rt->AcquireRead("main"));
//   std::shared_ptr<const Bundle> b = TRY(rt->GetBundle("main"));
//   ... b->store->AppendSignal(...) ...
//
// Threads: any thread. `mu_` guards the Bundle cache and the lock records; it is held through a
// whole Bundle build (so Bundle requests of one runtime are serialised) and never while waiting
// for admission. Lock order: the Profile's admission, an Agent's shared admission, the stream's
// send lock, then `mu_`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/callback.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/configuration.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/runtime/admission.h"
#include "domain/agents/public/runtime_records.h"
#include "domain/memory/public/runtime.h"
#include "domain/profiles/public/gate.h"
#include "domain/settings/public/agent_defaults.h"
#include "platform/paths/paths.h"

namespace domain::eventlog {
class Log;
}
namespace domain::memory {
class Store;
namespace entities {
class Extractor;
class Prompts;
}  // namespace entities
}  // namespace domain::memory

namespace domain::agents::runtime {

// The providers as the runtime resolves targets through them. Implemented by the Providers
// owner.
class TargetResolver : public ConfigurationTargets {
 public:
  // Whether the state of the provider CLIs has been recorded yet.
  virtual bool AvailabilityKnown() const = 0;
  // The listed context window of a model selection key (invoker/provider/model); 0: unknown.
  virtual int64_t ContextWindow(std::string_view selection_key) const = 0;
  // Calls `changed` whenever new CLI states are published. A resolver without such a source
  // answers an empty registration.
  virtual base::Registration SubscribeTargetChanges(std::function<void()> changed) { return {}; }
};

// Saved provider sessions per Agent. Implemented by the provider sessions file.
class ProviderSessions {
 public:
  virtual ~ProviderSessions() = default;
  virtual int64_t CountAgent(std::string_view agent_id) = 0;
  virtual base::Error RemoveAgent(std::string_view agent_id) = 0;
};

// What the composition root gives; every member may be absent.
struct Config {
  DefaultsSource* defaults = nullptr;
  TargetResolver* targets = nullptr;
  ProviderSessions* sessions = nullptr;
  eventlog::Log* log = nullptr;
  std::shared_ptr<Registry> registry;
  // The helper prompts of entity extraction; without them an extractor is still built.
  memory::entities::Prompts* entity_prompts = nullptr;
  // The clock of the memory Stores; the real one when null.
  base::Clock* clock = nullptr;
};

// One Agent's cached run-time pieces. Holders share it read-only; a rebuild replaces the cache
// entry and earlier holders keep their values.
struct Bundle {
  AgentKnobs knobs;  // as built from
  std::shared_ptr<const EffectiveConfiguration> configuration;
  settings::AgentDefaults defaults;  // as built from
  std::string profile_id;
  std::string agent_id;
  std::shared_ptr<memory::Store> store;
  // Absent when the "entity" role has no runnable CLI.
  std::shared_ptr<const memory::entities::Extractor> entities;
  // The conversation role's target; its invoker (when any) runs in the Agent's folder.
  InvocationTarget agent_target;
  uint64_t target_generation = 0;
};

// What a conversation Turn takes of a Bundle.
struct ConversationParts {
  std::shared_ptr<memory::Store> store;
  InvocationTarget target;
  std::shared_ptr<const EffectiveConfiguration> configuration;
  std::shared_ptr<const memory::entities::Extractor> entities;
};

// Two knob sets that build the same Bundle (map order never matters; absent equals empty).
bool SameKnobs(const AgentKnobs& a, const AgentKnobs& b);
// Two defaults that build the same Bundle.
bool SameDefaults(const settings::AgentDefaults& a, const settings::AgentDefaults& b);

class Runtime final : public agents::Runtime, public WorkAdmission, public memory::MemoryRuntime {
 public:
  // The runtime of one Profile: its files live under the scope's root, and shared admission is
  // also admitted by the Profile's operation gate.
  static base::Result<std::unique_ptr<Runtime>> NewProfile(profiles::Scope scope, Config config);
  // The assistant's runtime: no Profile, files under the application home, no gate.
  static std::unique_ptr<Runtime> New(Config config);
  ~Runtime() override;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // --- Bundles ---
  // Errors: "runtime: empty agentID", "runtime: nil Registry", the registry's, "runtime: read
  // Agent defaults: %w" and the build's. A failed rebuild keeps the cached Bundle.
  base::Result<std::shared_ptr<const Bundle>> GetBundle(std::string_view agent_id) EXCLUDES(mu_);
  void InvalidateBundle(std::string_view agent_id) override EXCLUDES(mu_);
  // The Bundle's Store, shared: it stays usable (closed after deletion) while held.
  base::Result<std::shared_ptr<memory::Store>> SharedMemoryStore(std::string_view agent_id) EXCLUDES(mu_);
  // The same Store, kept open by the Bundle cache: only for callers under admission.
  base::Result<memory::Store*> MemoryStore(std::string_view agent_id) override EXCLUDES(mu_);
  base::Result<ConversationParts> ConversationComponents(std::string_view agent_id) EXCLUDES(mu_);
  // The conversation role's model selection key, or the unavailable model's id.
  base::Result<std::string> ConversationModel(std::string_view agent_id);
  // Not cached: the Agent's knobs over the current defaults.
  base::Result<EffectiveConfiguration> Configuration(std::string_view agent_id);
  int64_t ContextWindow(std::string_view selection_key) const;
  int64_t ProviderSessionCount(std::string_view agent_id) override;
  base::Result<PreloadCosts> EstimatePreloadCosts(std::string_view agent_id) override;
  base::Result<ReadinessResult> Readiness(std::string_view agent_id) override;
  base::Result<std::unique_ptr<preload::MemorySource>> MemoryFiles(std::string_view agent_id) override;
  base::Result<BorrowedAgent> BorrowForRun(std::string_view agent_id) override EXCLUDES(mu_);
  // The Agents, copied and sorted by id.
  base::Result<std::vector<Agent>> ListAgents();
  // Called under the Agent's exclusive admission: closes its Bundle, removes its folder and
  // saved provider sessions, drops its lock record. "main" and "assistant" are protected.
  base::Error DeleteAgent(std::string_view agent_id) override EXCLUDES(mu_);
  const Config& config() const { return cfg_; }
  const std::string& profile_id() const { return profile_id_; }
  // Ends the provider subscription and closes every cached Store; the first failure is
  // returned. Lock records stay.
  base::Error Close() EXCLUDES(mu_);

  // --- admission (admission.h) ---
  base::Result<base::Registration> AcquireRead(std::string_view agent_id) override EXCLUDES(mu_);
  base::Registration AcquireSend(std::string_view agent_id, std::string_view send_key) override EXCLUDES(mu_);
  AgentStatus Status(std::string_view agent_id) override EXCLUDES(mu_);
  // Refuses new shared work of the Agent at once and waits until its admitted work has ended.
  // The exclusive admission lasts until the returned registration is reset or destroyed.
  base::Registration AcquireExclusive(std::string_view agent_id) override EXCLUDES(mu_);
  Activity AgentActivity(std::string_view agent_id) override EXCLUDES(mu_);
  bool OffersActivity() const override { return true; }

  // For tests: runs between closing a deleted Agent's Store and removing its folder.
  void SetDeleteHookForTesting(std::function<void(std::string_view agent_id)> hook) { delete_hook_ = std::move(hook); }

 private:
  class AgentLock;
  struct Cached {
    std::shared_ptr<const Bundle> bundle;
    bool invalidated = false;
  };

  Runtime(Config config, profiles::Scope scope, platform::paths::ProfileRoot files);
  void SubscribeTargetChanges();
  base::Result<platform::paths::ProfileRoot> ProfileRootOrHome() const;
  base::Result<settings::AgentDefaults> ReadDefaults() const;
  base::Result<std::shared_ptr<const Bundle>> BuildBundle(const Agent& agent, std::shared_ptr<memory::Store> store,
                                                          const settings::AgentDefaults& defaults, uint64_t generation)
      REQUIRES(mu_);
  std::shared_ptr<AgentLock> LockFor(std::string_view agent_id) EXCLUDES(mu_);

  const Config cfg_;
  const std::string profile_id_;
  const profiles::Scope profile_;
  const platform::paths::ProfileRoot files_;  // empty for the assistant's runtime
  base::Registration stop_targets_;
  std::shared_ptr<std::atomic<uint64_t>> target_generation_;
  std::function<void(std::string_view)> delete_hook_;

  base::Mutex mu_;
  std::unordered_map<std::string, Cached> bundles_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<AgentLock>> locks_ GUARDED_BY(mu_);
};

// The readiness of an Agent (null: the defaults alone) under a resolver (null: always ready).
ReadinessResult Derive(const Agent* agent, const TargetResolver* resolver,
                       const settings::AgentDefaults& defaults = {});

// The Agent id rule of deletion: kErrInvalidAgentID with the quoted id, or kErrAgentProtected.
base::Error CheckDeletableID(std::string_view agent_id);

}  // namespace domain::agents::runtime
