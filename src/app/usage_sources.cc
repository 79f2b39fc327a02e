/*
 * Translates between the usage domain's interfaces and the owners that hold the data. Calls from
 * the usage Owner pass through an adapter to the agent runtime, the agents Owner or the
 * conversation rules, and the results come back as usage types. In the other direction,
 * OwnerStatistics asks the usage Owner for figures and reshapes them for the memory UI. Errors
 * pass through unchanged in both directions.
 */
#include "app/usage_sources.h"

#include "domain/conversation/policy.h"
#include "platform/paths/paths.h"

namespace app {

namespace usage = domain::usage;

// The Registration goes on to the caller, so the admission lasts until the caller resets or
// destroys it.
base::Result<base::Registration> UsageAgentRuntime::AcquireRead(std::string_view agent_id) {
  return runtime_.AcquireRead(agent_id);
}

int64_t UsageAgentRuntime::ContextWindow(std::string_view selection_key) {
  return runtime_.ContextWindow(selection_key);
}

// The list is a local value, so its strings are moved out rather than copied. usage::Agent is
// filled by position: ID, name, type, colour.
base::Result<std::vector<usage::Agent>> UsageAgentRuntime::ListAgents() {
  std::vector<domain::agents::Agent> listed = TRY(runtime_.ListAgents());
  std::vector<usage::Agent> out;
  out.reserve(listed.size());
  for (domain::agents::Agent& a : listed) {
    out.push_back(usage::Agent{std::move(a.id), std::move(a.name), std::move(a.type), std::move(a.display.color)});
  }
  return out;
}

base::Result<domain::memory::Store*> UsageAgentRuntime::MemoryStore(std::string_view agent_id) {
  return runtime_.MemoryStore(agent_id);
}

// Same conversion as in UsageAgentRuntime, but from the summaries of the agents Owner.
base::Result<std::vector<usage::Agent>> UsageAgentCatalog::ListAgents() {
  std::vector<domain::agents::AgentSummary> listed = TRY(owner_.ListAgents());
  std::vector<usage::Agent> out;
  out.reserve(listed.size());
  for (domain::agents::AgentSummary& a : listed) {
    out.push_back(usage::Agent{std::move(a.id), std::move(a.name), std::move(a.type), std::move(a.display.color)});
  }
  return out;
}

// The store is not used: the conversation Owner makes its estimate from the agent ID and the
// stream alone.
base::Result<usage::BootstrapEstimate> UsageConversationPolicy::EstimateBootstrapTokens(domain::memory::Store&,
                                                                                        std::string_view agent_id,
                                                                                        std::string_view stream) {
  domain::conversation::BootstrapTokens t = TRY(owner_.EstimateBootstrapTokens(agent_id, stream));
  return usage::BootstrapEstimate{t.system_prompt, t.preamble};
}

// Uses a free function of the conversation domain and no state of `owner_`.
bool UsageConversationPolicy::ShouldWarnForContextRefresh(std::string_view invoker, int64_t context_fill,
                                                          int64_t context_window) {
  return domain::conversation::ShouldWarnForContextRefresh(invoker, context_fill, context_window);
}

// The options take the addresses of this object's own adapters, so it must stay where it was
// built. `owner` is declared after the adapters and is therefore destroyed before them.
UsageOwners::UsageOwners(domain::agents::runtime::Runtime& agent_runtime, domain::agents::Owner& agents,
                         domain::conversation::Owner& conversation, const std::string& root, usage::Profile profile,
                         const base::Clock* clock)
    : runtime(agent_runtime), catalog(agents), policy(conversation) {
  usage::OwnerOptions o;
  o.clock = clock;
  o.agents = &runtime;
  o.catalog = &catalog;
  o.conversation = &policy;
  // Captures `root` by value because the function outlives the constructor's argument. The root is
  // built on each call, so a bad one shows up as the error of that lookup; the constructor has no
  // way to return it.
  o.usage_dir = [root](std::string_view agent) -> base::Result<std::string> {
    platform::paths::ProfileRoot r = TRY(platform::paths::NewProfileRoot(root));
    return r.UsageDir(agent);
  };
  o.read_recent_transcripts = usage::ProfileTranscriptReader(root);
  o.profile = std::move(profile);
  owner = usage::NewOwner(std::move(o));
}

namespace {

constexpr std::string_view kContextRefreshMessage = "Auto-refresh coming soon to keep context fresh.";

// Filled by position. Keep the order of both structs in step: two swapped counts would still
// compile.
domain::memory::ui::TokenWindow WindowOf(const usage::TokenWindow& w) {
  return {w.total, w.in, w.out, w.cache_read, w.cache_write, w.cost_usd, w.cache_cost_usd, w.cost_approx};
}

class OwnerStatistics final : public domain::memory::ui::StatisticsSource {
 public:
  OwnerStatistics(const usage::Owner& owner, std::shared_ptr<const void> keep_alive)
      : owner_(owner), keep_alive_(std::move(keep_alive)) {}

  base::Result<domain::memory::ui::AgentTokenStats> TokenStats(
      const domain::memory::ui::AgentTokenStatsRequest& request) override {
    // A failed query returns here, before any part of the UI answer is built.
    usage::TokenStats s = TRY(owner_.AgentTokenStats({request.agent_id, request.stream, request.today_only}));
    domain::memory::ui::AgentTokenStats out;
    out.bootstrap = s.bootstrap;
    out.session = WindowOf(s.session);
    out.today = WindowOf(s.today);
    out.context_fill = s.context_fill;
    out.model_max = s.model_max;
    out.model = std::move(s.model);
    // Without a warning the message keeps its default value.
    if (s.context_refresh_warning) out.context_refresh_message = std::string(kContextRefreshMessage);
    out.effort = std::move(s.effort);
    out.bootstrap_approx = s.bootstrap_approx;
    // The detail is optional on both sides; when the Owner gives none, the UI answer has none
    // either.
    if (s.bootstrap_detail) {
      const usage::BootstrapDetail& d = *s.bootstrap_detail;
      out.bootstrap_detail =
          domain::memory::ui::BootstrapDetail{d.identity_tokens, d.memory_tokens, d.cli_tokens, d.cli_known};
    }
    return out;
  }

 private:
  const usage::Owner& owner_;
  // Never read. Holding it keeps `owner_` valid for as long as this source is shared, and its type
  // is erased so that any kind of holder fits.
  const std::shared_ptr<const void> keep_alive_;
};

}  // namespace

std::shared_ptr<domain::memory::ui::StatisticsSource> UsageStatisticsSource(const usage::Owner& owner,
                                                                            std::shared_ptr<const void> keep_alive) {
  return std::make_shared<OwnerStatistics>(owner, std::move(keep_alive));
}

}  // namespace app
