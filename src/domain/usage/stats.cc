// Token statistics of one Agent's chat stream: its provider session's bootstrap, usage and
// context fill, and the Agent's use today.

#include <chrono>

#include "domain/memory/public/transcript.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/usage/owner.h"

namespace domain::usage {
namespace {

TokenWindow WindowFrom(const Totals& t) {
  TokenWindow w;
  w.total = t.Total();
  w.in = t.in;
  w.out = t.out;
  w.cache_read = t.cache_read;
  w.cache_write = t.cache_write;
  w.cost_usd = t.cost_usd;
  w.cache_cost_usd = t.cache_cost_usd;
  w.cost_approx = t.cost_approx;
  return w;
}

}  // namespace

TokenWindow Owner::TodayTokens(std::string_view agent_id, const LocalNow& now) const {
  if (!usage_dir_) return {};
  base::Result<std::string> dir = usage_dir_(agent_id);
  if (!dir.ok()) return {};
  using std::chrono::days;
  base::SystemTime today = platform::localtime::Date(now.time, now.zone);
  int64_t from = base::UnixMilli(platform::localtime::StartOfDate(today, now.zone));
  int64_t to = base::UnixMilli(platform::localtime::StartOfDate(today + days(1), now.zone));
  base::Result<Totals> sums = SumRange(*dir, "", from, to);
  if (!sums.ok()) return {};
  return WindowFrom(*sums);
}

base::Result<TokenStats> Owner::AgentTokenStats(const TokenStatsRequest& request) const {
  TRY(RequireRuntime());
  std::string agent = request.agent_id.empty() ? default_agent_ : request.agent_id;
  LocalNow now = Now();
  if (request.today_only) {
    TokenStats only;
    only.today = TodayTokens(agent, now);
    return only;
  }
  if (!read_recent_transcripts_) return kErrTranscriptReaderNotConfigured;
  std::string stream = request.stream.empty() ? default_stream_ : request.stream;
  base::Registration admission = TRY(agents_->AcquireRead(agent));

  std::vector<std::string> days = TRY(read_recent_transcripts_(agent, stream, 14));
  memory::TranscriptTokenStats transcript = memory::ParseTokenStats(days, stream);
  int64_t bootstrap = transcript.bootstrap;
  int64_t reported_bootstrap = 0;
  int64_t context_fill = transcript.context_fill;
  std::string model = transcript.model;
  std::string effort = transcript.effort;
  int64_t model_max = transcript.context_window;
  std::string invoker, provider;
  int64_t session_start = transcript.reset_ts;

  TokenStats stats;
  stats.today = TodayTokens(agent, now);
  if (usage_dir_) {
    base::Result<std::string> dir = usage_dir_(agent);
    base::Result<std::vector<Row>> rows =
        dir.ok() ? ReadRange(*dir, session_start, base::UnixMilli(now.time) + 1) : dir.error();
    if (rows.ok()) {
      Totals session;
      const Row* first = nullptr;
      const Row* last = nullptr;
      for (const Row& row : *rows) {
        if (row.stream.empty() || row.stream != stream) continue;
        session.Add(row);
        if (IsMainCall(row)) {
          if (first == nullptr) first = &row;
          last = &row;
        }
      }
      stats.session = WindowFrom(session);
      if (first != nullptr) {
        if (first->first_prompt > 0) {
          bootstrap = reported_bootstrap = first->first_prompt;
        } else {
          bootstrap = first->in + first->cache_write;
        }
      }
      if (last != nullptr) {
        if (last->last_context > 0) {
          context_fill = last->last_context;
        } else if (last->last_prompt > 0) {
          context_fill = last->last_prompt;
        } else {
          context_fill = last->cache_read + last->in + last->cache_write;
        }
        if (!last->model.empty()) model = last->model;
        effort = last->effort;
        model_max = last->ctx;
        invoker = last->invoker;
        provider = last->provider;
      }
    }
  }
  if (model_max == 0) model_max = agents_->ContextWindow(providers::catalog::Recorded(invoker, provider, model).Key());
  if (model_max > 0 && model_max < context_fill) context_fill = model_max;
  bool warn = conversation_ != nullptr && conversation_->ShouldWarnForContextRefresh(invoker, context_fill, model_max);
  bool approx = reported_bootstrap == 0 && bootstrap > 0;
  std::optional<BootstrapDetail> detail;
  if (conversation_ != nullptr) {
    base::Result<memory::Store*> store = agents_->MemoryStore(agent);
    base::Result<BootstrapEstimate> estimate = store.ok() && *store != nullptr
                                                   ? conversation_->EstimateBootstrapTokens(**store, agent, stream)
                                               : store.ok() ? base::Result<BootstrapEstimate>(kErrRuntimeNotConfigured)
                                                            : base::Result<BootstrapEstimate>(store.error());
    if (estimate.ok()) {
      BootstrapDetail d;
      d.identity_tokens = estimate->identity_tokens;
      d.memory_tokens = estimate->memory_tokens;
      if (reported_bootstrap > 0) {
        d.cli_tokens = std::max<int64_t>(reported_bootstrap - d.identity_tokens - d.memory_tokens, 0);
        d.cli_known = true;
      }
      if (bootstrap == 0) {
        bootstrap = d.identity_tokens + d.memory_tokens;
        approx = true;
      }
      detail = d;
    }
  }
  stats.bootstrap = bootstrap;
  stats.context_fill = context_fill;
  stats.model_max = model_max;
  stats.model = model;
  stats.context_refresh_warning = warn;
  stats.effort = effort;
  stats.bootstrap_approx = approx;
  stats.bootstrap_detail = detail;
  return stats;
}

}  // namespace domain::usage
