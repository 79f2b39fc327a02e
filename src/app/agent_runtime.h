#pragma once
// The Agent runtime as the composition root wires it: the providers as its target resolver,
// its Config, and the resolvers the memory tools and the memory UI take an Agent's memory
// through (Halvor's runtime for the Agent "assistant", whatever the Profile).

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "domain/agents/public/interfaces.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/runtime/runtime.h"
#include "domain/memory/mcp/adapter.h"
#include "domain/memory/ui/service.h"

namespace app {

// The providers' target resolution as the Agent runtime asks for it. Context windows come from
// the model catalog; the providers publish no CLI changes to it yet, so Bundles go stale only
// through knobs, defaults and invalidation.
class ProviderTargets final : public domain::agents::runtime::TargetResolver {
 public:
  explicit ProviderTargets(domain::agents::ProviderSource& providers) : providers_(providers) {}
  domain::agents::TargetResult ResolveTarget(std::string_view role, std::string_view model,
                                             std::string_view effort) const override {
    return providers_.ResolveTarget(role, model, effort);
  }
  bool AvailabilityKnown() const override { return providers_.AvailabilityKnown(); }
  int64_t ContextWindow(std::string_view selection_key) const override;
  base::Registration SubscribeTargetChanges(std::function<void()> changed) override {
    return providers_.SubscribeChanges(std::move(changed));
  }

 private:
  domain::agents::ProviderSource& providers_;
};

domain::agents::runtime::Config AgentRuntimeConfig(domain::agents::DefaultsSource* defaults,
                                                   domain::agents::runtime::TargetResolver* targets,
                                                   std::shared_ptr<domain::agents::Registry> registry);

// An Agent's memory for one tool call: shared admission on the Agent, then its Store; the
// admission is released with the returned registration (at once when the Store fails).
// `keep_alive` is held until then.
base::Result<domain::memory::mcp::OpenedMemory> OpenAgentMemory(domain::agents::runtime::Runtime& runtime,
                                                                const std::string& agent_id,
                                                                std::shared_ptr<const void> keep_alive);

// The memory UI's owners over one Agent runtime, with `stats` as its token figures (absent:
// they answer "memory: runtime not configured").
domain::memory::ui::MemoryScope MemoryScopeOf(domain::agents::runtime::Runtime& runtime,
                                              std::shared_ptr<const void> keep_alive,
                                              std::shared_ptr<domain::memory::ui::StatisticsSource> stats = nullptr);

}  // namespace app
