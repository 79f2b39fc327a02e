#include "domain/usage/recorder.h"

#include "base/format.h"
#include "base/log.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/usage/public/pricing/pricing.h"
#include "platform/paths/paths.h"

namespace domain::usage {

ProfileDirFor ProfileUsageDir(ProfileResolver& resolver) {
  return [&resolver](std::string_view profile_id, std::string_view agent_id) -> base::Result<std::string> {
    if (profile_id.empty()) return platform::paths::UsageDir(agent_id);
    ResolvedProfile profile = TRY(resolver.Resolve(profile_id));
    platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(profile.root));
    return root.UsageDir(agent_id);
  };
}

Recorder NewProfileRecorder(ProfileDirFor dirs) { return Recorder(nullptr, std::move(dirs), ""); }

namespace {

bool HasUsage(const eventlog::InvokerResponseData& d) {
  return d.input_tokens != 0 || d.output_tokens != 0 || d.cache_read_tokens != 0 || d.cache_creation_tokens != 0 ||
         d.cost_usd != 0 || d.reported_cost_usd.has_value() || !d.reported_usage.empty();
}

std::string PartKey(const eventlog::InvokerResponseData& d, const std::string& model) {
  return providers::catalog::Recorded(d.invoker, d.provider, model).Key();
}

pricing::Part PartOf(const eventlog::InvokerResponseData& d, const Row& row) {
  return pricing::Part{PartKey(d, row.model), row.in, row.out, row.cache_read, row.cache_write};
}

Row MainRow(const eventlog::Event& ev, const eventlog::InvokerResponseData& d) {
  Row r;
  r.invoker_version = d.invoker_version;
  r.session_id = d.session_id;
  r.provider = d.provider;
  r.profile_id = ev.profile_id;
  r.ts = ev.ts;
  r.turn_id = ev.turn_id;
  r.stream = ev.stream;
  r.task_id = ev.task_id;
  r.task_run_id = ev.task_run_id;
  r.origin = ev.task_run_origin;
  r.chat_notification_kind = ev.chat_notification_kind;
  r.chat_notification_id = ev.chat_notification_id;
  r.chat_notification_target = ev.chat_notification_target;
  r.role = d.role;
  r.invoker = d.invoker;
  r.model = d.model;
  r.effort = d.effort;
  r.service_tier = d.service_tier;
  r.err = !d.error.empty();
  r.in = d.input_tokens;
  r.out = d.output_tokens;
  r.cache_read = d.cache_read_tokens;
  r.cache_write = d.cache_creation_tokens;
  r.first_prompt = d.first_round_prompt_tokens;
  r.last_prompt = d.last_round_prompt_tokens;
  r.last_context = d.last_round_context_tokens;
  r.ctx = d.context_window;
  r.latency_ms = d.latency_ms;
  r.reported_cost_usd = d.reported_cost_usd;
  r.reported_usage = d.reported_usage;
  return r;
}

Row SubagentRow(const Row& main, const eventlog::SubagentUsageData& s) {
  Row r;
  r.subagent = true;
  r.invoker_version = main.invoker_version;
  r.session_id = main.session_id;
  r.profile_id = main.profile_id;
  r.ts = main.ts;
  r.turn_id = main.turn_id;
  r.stream = main.stream;
  r.task_id = main.task_id;
  r.task_run_id = main.task_run_id;
  r.origin = main.origin;
  r.chat_notification_kind = main.chat_notification_kind;
  r.chat_notification_id = main.chat_notification_id;
  r.chat_notification_target = main.chat_notification_target;
  r.role = main.role;
  r.invoker = main.invoker;
  r.provider = main.provider;
  r.service_tier = main.service_tier;
  r.err = main.err;
  r.model = s.model;
  r.in = s.input_tokens;
  r.out = s.output_tokens;
  r.cache_read = s.cache_read_tokens;
  r.cache_write = s.cache_creation_tokens;
  return r;
}

}  // namespace

void Recorder::HandleEvent(const eventlog::Event& ev) const {
  if (ev.kind != eventlog::kKindInvokerResponse || ev.agent_id.empty()) return;
  eventlog::InvokerResponseData d;
  if (base::Error err = base::json::Unmarshal(ev.data.text, d)) {
    base::log::Printf("usage: decode invoker.response {}: {}", ev.id, err);
    return;
  }
  bool has_usage = HasUsage(d);
  if (!has_usage && d.subagent_usage.empty()) return;

  Row main = MainRow(ev, d);
  if (d.cost_reported || d.cost_usd > 0) {
    main.cost_usd = d.cost_usd;
    main.cost_source = kCostProvider;
  } else if (std::optional<double> usd = pricing::CostUSDForServiceTier(PartKey(d, main.model), d.service_tier, main.in,
                                                                        main.out, main.cache_read, main.cache_write)) {
    main.cost_usd = *usd;
    main.cost_source = kCostComputed;
  }

  std::vector<Row> subs;
  std::vector<pricing::ProviderSubagent> parts;
  subs.reserve(d.subagent_usage.size());
  for (const eventlog::SubagentUsageData& s : d.subagent_usage) {
    subs.push_back(SubagentRow(main, s));
    parts.push_back(pricing::ProviderSubagent{PartOf(d, subs.back()), s.cost_included});
  }
  if (!subs.empty()) {
    pricing::SubagentCosts costs = pricing::ProviderSubagentCosts(
        d.service_tier, PartOf(d, main), main.cost_source == kCostProvider, main.cost_usd, parts);
    if (costs.main.allocated) {
      main.cost_usd = costs.main.usd;
      main.cost_source = kCostAllocated;
    }
    for (size_t i = 0; i < subs.size(); ++i) {
      const pricing::Share& share = costs.subagents[i];
      if (!share.known) continue;
      subs[i].cost_usd = share.usd;
      subs[i].cost_source = share.allocated ? kCostAllocated : kCostComputed;
    }
  }

  base::Result<std::string> dir = profile_dir_for_ ? profile_dir_for_(ev.profile_id, ev.agent_id)
                                  : dir_for_       ? dir_for_(ev.agent_id)
                                                   : base::Result<std::string>(kErrNoDirResolver);
  if (!dir.ok()) {
    base::log::Printf("usage: resolve dir for agent {}: {}", base::Quote(ev.agent_id), dir.error());
    return;
  }
  auto append = [&](const Row& row) {
    if (base::Error err = AppendRow(*dir, suffix_, row)) {
      base::log::Printf("usage: append row for agent {}: {}", base::Quote(ev.agent_id), err);
    }
  };
  if (has_usage) append(main);
  for (const Row& row : subs) append(row);
}

}  // namespace domain::usage
