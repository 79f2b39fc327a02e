#pragma once
// The usage views over a Profile's own owners (or the assistant's): its Agent runtime for the
// Agent list, admission, memory and context windows; its Agents Owner as the catalog that gives
// names, colours and Halvor; its conversation Owner as the session policy. Also the usage
// Owner as the memory UI's source of token figures.

#include <memory>
#include <string>

#include "domain/agents/owner.h"
#include "domain/agents/runtime/runtime.h"
#include "domain/conversation/owner.h"
#include "domain/memory/ui/service.h"
#include "domain/usage/owner.h"

namespace app {

class UsageAgentRuntime final : public domain::usage::AgentRuntime {
 public:
  // `runtime` outlives the adapter.
  explicit UsageAgentRuntime(domain::agents::runtime::Runtime& runtime) : runtime_(runtime) {}

  base::Result<base::Registration> AcquireRead(std::string_view agent_id) override;
  int64_t ContextWindow(std::string_view selection_key) override;
  base::Result<std::vector<domain::usage::Agent>> ListAgents() override;
  base::Result<domain::memory::Store*> MemoryStore(std::string_view agent_id) override;

 private:
  domain::agents::runtime::Runtime& runtime_;
};

class UsageAgentCatalog final : public domain::usage::AgentCatalog {
 public:
  // `owner` outlives the adapter.
  explicit UsageAgentCatalog(domain::agents::Owner& owner) : owner_(owner) {}
  base::Result<std::vector<domain::usage::Agent>> ListAgents() override;

 private:
  domain::agents::Owner& owner_;
};

class UsageConversationPolicy final : public domain::usage::ConversationPolicy {
 public:
  // `owner` outlives the adapter.
  explicit UsageConversationPolicy(domain::conversation::Owner& owner) : owner_(owner) {}
  base::Result<domain::usage::BootstrapEstimate> EstimateBootstrapTokens(domain::memory::Store& store,
                                                                         std::string_view agent_id,
                                                                         std::string_view stream) override;
  bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t context_fill, int64_t context_window) override;

 private:
  domain::conversation::Owner& owner_;
};

// One usage Owner with the adapters it borrows; they live and go together.
struct UsageOwners {
  UsageAgentRuntime runtime;
  UsageAgentCatalog catalog;
  UsageConversationPolicy policy;
  std::unique_ptr<domain::usage::Owner> owner;

  // `root` holds the Agent folders (a Profile's root, or the home for the assistant);
  // `profile` decides whether the assistant's ledger counts (root-backed only).
  // `clock` (null: the real one) outlives the Owner.
  UsageOwners(domain::agents::runtime::Runtime& agent_runtime, domain::agents::Owner& agents,
              domain::conversation::Owner& conversation, const std::string& root, domain::usage::Profile profile,
              const base::Clock* clock = nullptr);
};

// The memory UI's token figures from a usage Owner: the refresh warning becomes its message.
// `keep_alive` holds whatever keeps `owner` valid.
std::shared_ptr<domain::memory::ui::StatisticsSource> UsageStatisticsSource(const domain::usage::Owner& owner,
                                                                            std::shared_ptr<const void> keep_alive);

}  // namespace app
