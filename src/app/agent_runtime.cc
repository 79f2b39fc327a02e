/*
 * Ties one Agent runtime to the model catalog, the memory tools and the memory UI. The config only
 * borrows its defaults and targets, while it shares ownership of the registry. A tool call's
 * memory is bracketed by a read admission on the Agent; the UI scope instead refers to the runtime
 * directly and carries a handle meant to keep it alive.
 */
#include "app/agent_runtime.h"

#include "domain/providers/public/catalog/catalog.h"

namespace app {

namespace rt = domain::agents::runtime;

int64_t ProviderTargets::ContextWindow(std::string_view selection_key) const {
  // Built on the first call and shared by all instances after that; C++ makes the initialisation
  // of a local static thread-safe.
  static const domain::providers::catalog::Catalog catalog = domain::providers::catalog::BuiltIn();
  return catalog.ContextWindowFor(selection_key);
}

rt::Config AgentRuntimeConfig(domain::agents::DefaultsSource* defaults, rt::TargetResolver* targets,
                              std::shared_ptr<domain::agents::Registry> registry) {
  rt::Config c;
  c.defaults = defaults;
  c.targets = targets;
  c.registry = std::move(registry);
  return c;
}

base::Result<domain::memory::mcp::OpenedMemory> OpenAgentMemory(rt::Runtime& runtime, const std::string& agent_id,
                                                                std::shared_ptr<const void> keep_alive) {
  base::Registration work = TRY(runtime.AcquireRead(agent_id));
  std::shared_ptr<domain::memory::Store> store = TRY(runtime.SharedMemoryStore(agent_id));
  return domain::memory::mcp::OpenedMemory{
      std::move(store), base::Registration([work = std::move(work), keep = std::move(keep_alive)]() mutable {
        // The admission ends first, while whatever `keep` holds is still alive.
        work.Reset();
        keep.reset();
      })};
}

domain::memory::ui::MemoryScope MemoryScopeOf(rt::Runtime& runtime, std::shared_ptr<const void> keep_alive,
                                              std::shared_ptr<domain::memory::ui::StatisticsSource> stats) {
  domain::memory::ui::MemoryScope scope;
  scope.owner = domain::memory::Owner(&runtime);
  scope.stats = std::move(stats);
  // The runtime is captured by reference and asked afresh on each call, so this source must not be
  // used once the runtime is gone.
  scope.activity = std::make_shared<domain::memory::ui::RuntimeActivitySource>([&runtime](std::string_view id) {
    rt::AgentStatus s = runtime.Status(id);
    return std::pair<bool, int64_t>{s.busy, s.in_flight};
  });
  scope.keep_alive = std::move(keep_alive);
  return scope;
}

}  // namespace app
