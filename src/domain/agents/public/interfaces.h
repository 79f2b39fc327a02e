#pragma once
// What the Agents domain asks of the owners of other domains, declared here so that they can
// implement it (the composition root plugs them in): the application's Agent defaults, the
// providers' target resolution and models, the Agent runtime and the Task engine's facts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/callback.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/public/runtime_records.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/providers/public/selection.h"
#include "domain/settings/public/agent_defaults.h"
#include "platform/invokers/contract.h"

namespace domain::memory {
class Store;
}

namespace domain::agents {

// A runnable target of one role: the model, effort and CLI installation a turn would use.
struct InvocationTarget {
  providers::catalog::Selection selection;
  std::string effort;
  std::string service_tier;
  std::string permission_mode;
  bool fast_mode = false;
  platform::invokers::Installation installation;
  std::shared_ptr<platform::invokers::Invoker> invoker;
};

// Why a target that exists cannot run now.
struct TargetUnavailable {
  std::string model;
  std::string provider;
  std::string invoker;
  // A CLI status: "missing", "checking", "unauthenticated", or another (not installed or
  // unknown).
  std::string status;
  std::string reason;  // for the user
};

struct TargetResolution {
  InvocationTarget target;
  std::optional<TargetUnavailable> unavailable;
};

// A resolution and its error: a failed resolution still carries what the provider returned.
struct TargetResult {
  TargetResolution resolution;
  base::Error error;
};

// The providers' resolution of a role's model and effort (empty: the provider's default).
// Implemented by the Providers owner.
class ConfigurationTargets {
 public:
  virtual ~ConfigurationTargets() = default;
  virtual TargetResult ResolveTarget(std::string_view role, std::string_view model, std::string_view effort) const = 0;
};

// The providers as the Agents Owner sees them.
class ProviderSource : public ConfigurationTargets {
 public:
  // True once the results of a CLI version check are known.
  virtual bool AvailabilityKnown() const = 0;
  // The models a user may choose, in order.
  virtual std::vector<providers::catalog::Model> Models() const = 0;
  // The model and reasoning pickers of one stage; none from a source that cannot make them.
  virtual std::optional<providers::SelectionControls> SelectionControlsFor(const providers::SelectionInput&) const {
    return std::nullopt;
  }
  // Calls `changed` whenever the CLIs' states change, so that resolved targets are resolved
  // again (a CLI installed or chosen since). A source whose targets never change answers an
  // empty registration.
  virtual base::Registration SubscribeChanges(std::function<void()> changed) { return {}; }
};

// The application's Agent defaults (settings.json). Implemented by the settings Owner.
class DefaultsSource {
 public:
  virtual ~DefaultsSource() = default;
  virtual base::Result<settings::AgentDefaults> ReadAgentDefaults() const = 0;
};

// What the dashboard and deletion read of an Agent's admitted work.
struct Activity {
  bool busy = false;      // exclusive work on the Agent is waiting (such as its deletion)
  int64_t in_flight = 0;  // admitted turns and task runs
  friend bool operator==(const Activity&, const Activity&) = default;
};

// What one run outside a conversation (a Task run) borrows of its Agent: the Agent record, its
// open memory Store, the conversation role's target, why the run's own role cannot run (when
// it cannot), the target's listed context window (0: unknown), the Agent's memory as the
// preload reads it (may be absent: no preload then) and the Agent's shared work admission,
// held by `lease` until the run resets it or lets the record go.
struct BorrowedAgent {
  Agent agent;
  std::shared_ptr<memory::Store> store;
  InvocationTarget target;
  std::optional<TargetUnavailable> unavailable;
  int64_t listed_context_window = 0;
  std::shared_ptr<preload::MemorySource> memory_files;
  base::Registration lease;
};

// The Agent runtime of one Profile (or the assistant's), as far as the Agents domain and the
// runs that borrow its Agents use it. Implemented by the Agent runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Refuses new shared work of the Agent and waits until its admitted work has ended; the
  // exclusive admission lasts until the returned registration is reset or destroyed.
  virtual base::Registration AcquireExclusive(std::string_view agent_id) = 0;
  // Closes the Agent's bundle and removes its folder and saved provider sessions.
  virtual base::Error DeleteAgent(std::string_view agent_id) = 0;
  // Marks the Agent's cached bundle stale; nothing happens when none is cached.
  virtual void InvalidateBundle(std::string_view agent_id) = 0;
  virtual int64_t ProviderSessionCount(std::string_view agent_id) = 0;
  // The Agent's admitted work; a runtime that cannot tell answers zero.
  virtual Activity AgentActivity(std::string_view agent_id) { return {}; }
  // Whether AgentActivity answers at all.
  virtual bool OffersActivity() const { return false; }
  // The Agent's open memory Store, kept by the runtime's bundle (its lifetime is the bundle's:
  // use it only while the Agent cannot be deleted meanwhile). A runtime without bundles
  // answers an error.
  virtual base::Result<memory::Store*> MemoryStore(std::string_view agent_id) {
    return base::Error::New("agents: memory store not available");
  }

  // --- what the runtime derives for the Agent; a runtime without it refuses with
  // kErrRuntimeNotConfigured ---
  virtual base::Result<PreloadCosts> EstimatePreloadCosts(std::string_view agent_id);
  virtual base::Result<ReadinessResult> Readiness(std::string_view agent_id);
  // The Agent's memory documents (MEMORY.md, its USER.md, the Profile's USER.md) and
  // transcript, read through its open memory Store.
  virtual base::Result<std::unique_ptr<preload::MemorySource>> MemoryFiles(std::string_view agent_id);
  // Admits one run of the Agent as shared work and hands it the pieces it runs on. The errors
  // are the admission's (a busy Agent), the Bundle's and the registry's; on error nothing is
  // held.
  virtual base::Result<BorrowedAgent> BorrowForRun(std::string_view agent_id);
};

inline constexpr base::Sentinel kErrRuntimeNotConfigured{"agents: runtime not configured"};

inline base::Result<PreloadCosts> Runtime::EstimatePreloadCosts(std::string_view) { return kErrRuntimeNotConfigured; }
inline base::Result<ReadinessResult> Runtime::Readiness(std::string_view) { return kErrRuntimeNotConfigured; }
inline base::Result<std::unique_ptr<preload::MemorySource>> Runtime::MemoryFiles(std::string_view) {
  return kErrRuntimeNotConfigured;
}
inline base::Result<BorrowedAgent> Runtime::BorrowForRun(std::string_view) { return kErrRuntimeNotConfigured; }

// What the Task engine knows of an Agent's Tasks. Implemented by the Tasks Owner.
struct TaskImpact {
  int64_t saved = 0;
  int64_t scheduled = 0;
  int64_t active = 0;
  friend bool operator==(const TaskImpact&, const TaskImpact&) = default;
};

class TaskImpactSource {
 public:
  virtual ~TaskImpactSource() = default;
  virtual base::Result<TaskImpact> AgentImpact(std::string_view agent_id) = 0;
  // An error while the Agent has queued or running task runs.
  virtual base::Error EnsureAgentIdle(std::string_view agent_id) = 0;
};

}  // namespace domain::agents
