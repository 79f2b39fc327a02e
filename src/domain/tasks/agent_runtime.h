#pragma once
// What a Task run borrows of its Agent: the Agent record, its memory Store, the provider
// invoker and the model, effort and permission mode the Agent is configured for, and the
// Agent's shared work admission, held by the runtime's lease until the run lets go of it.
//
//   AgentRuntime rt = TRY(provider.RuntimeForTaskRun(ctx, "main"));
//   ... the run ...
//   rt.Release();   // or let it go out of scope: the lease gives the admission back once
//
// The lease is move-only, so a runtime has exactly one owner and is released exactly once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/tasks/records.h"
#include "platform/invokers/contract.h"

namespace domain::memory {
class Store;
}

namespace domain::tasks {

struct AgentRuntime {
  std::string provider;
  std::string installation;
  std::optional<agents::Agent> agent;
  std::shared_ptr<memory::Store> store;
  std::shared_ptr<platform::invokers::Invoker> invoker;
  std::string model;
  std::string effort;
  std::string permission_mode;
  int64_t listed_context_window = 0;
  std::optional<agents::TargetUnavailable> unavailable;
  // The Agent's memory as the preload reads it; may be absent (no preload then).
  std::shared_ptr<agents::preload::MemorySource> memory_files;
  // Gives back the Agent's shared work admission.
  base::Registration lease;

  void Release() { lease.Reset(); }
  // The invocation target recorded on run records: empty without an invoker.
  InvocationTarget Selection() const;
  std::string SelectionKey() const;
};

class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;
  // On error nothing is held.
  virtual base::Result<AgentRuntime> RuntimeForTaskRun(const base::Context& ctx, std::string_view agent_id) = 0;
};

// The one provider, over a Profile's Agent runtime (which must outlive it): what the Agent
// runtime lends a run, in the Task engine's terms.
class AgentRuntimeProvider final : public RuntimeProvider {
 public:
  explicit AgentRuntimeProvider(agents::Runtime* runtime) : runtime_(runtime) {}
  base::Result<AgentRuntime> RuntimeForTaskRun(const base::Context& ctx, std::string_view agent_id) override;

 private:
  agents::Runtime* runtime_;
};

// Marks every failure of getting a usable Agent runtime for a run. Its text is the cause's.
class UnavailableRuntimeError final : public base::ErrorNode {
 public:
  explicit UnavailableRuntimeError(base::Error err) : err_(std::move(err)) {}
  void Format(std::string& out) const override;
  std::span<const base::Error> Causes() const override { return {&err_, 1}; }

 private:
  base::Error err_;
};

// The Agent's target exists but cannot run; its text is the target's reason.
class TargetUnavailableError final : public base::ErrorNode {
 public:
  explicit TargetUnavailableError(agents::TargetUnavailable target) : target_(std::move(target)) {}
  void Format(std::string& out) const override { out += target_.reason; }
  const agents::TargetUnavailable& target() const { return target_; }

 private:
  agents::TargetUnavailable target_;
};

// Whether a runtime can carry a run: the Agent, its Store, an invoker with a model (or why the
// target is unavailable). The error is the first missing piece.
base::Error CheckRuntime(const AgentRuntime& rt);

// Which CLI and provider need a sign-in for the error, when it is a sign-in failure.
std::optional<SignInFailure> RunSignInFailure(const base::Error& err, const InvocationTarget& selection);

}  // namespace domain::tasks
