#include "domain/usage/ui/service.h"

namespace domain::usage::ui {

base::Error UsageService::ServiceStartup(const base::Context&) { return {}; }

std::unique_ptr<UsageService> NewProfileUsageService(const SeriesSource& series) {
  return std::make_unique<UsageService>(series);
}

UsageSeriesResponse SeriesResponse(const Series& s) {
  UsageSeriesResponse r;
  r.view = s.view;
  r.offset = s.offset;
  r.group_by = s.group_by;
  r.title = s.title;
  r.agents.reserve(s.agents.size());
  for (const AgentOption& o : s.agents) r.agents.push_back(UsageAgentOption{.id = o.id, .label = o.label});
  r.buckets.reserve(s.buckets.size());
  for (const Bucket& b : s.buckets) {
    UsageBucket ub{.label = b.label,
                   .start_ms = b.start_ms,
                   .total = b.total,
                   .in = b.in,
                   .out = b.out,
                   .cached = b.cached,
                   .cost_usd = b.cost_usd,
                   .cost_approx = b.cost_approx};
    ub.segments.reserve(b.segments.size());
    for (const Segment& g : b.segments) {
      ub.segments.push_back(UsageSegment{.key = g.key,
                                         .color = g.color,
                                         .total = g.total,
                                         .in = g.in,
                                         .out = g.out,
                                         .cached = g.cached,
                                         .cost_usd = g.cost_usd,
                                         .cost_approx = g.cost_approx});
    }
    r.buckets.push_back(std::move(ub));
  }
  r.total = s.total;
  r.in = s.in;
  r.out = s.out;
  r.cached = s.cached;
  r.cost_usd = s.cost_usd;
  r.cost_approx = s.cost_approx;
  return r;
}

base::Result<UsageSeriesResponse> UsageService::UsageSeries(const UsageSeriesRequest& request) const {
  SeriesRequest req{.view = request.view,
                    .offset = request.offset,
                    .group_by = request.group_by,
                    .agent_id = request.agent_id,
                    .all_profiles = request.all_profiles};
  Series series = TRY(series_.UsageSeries(request.profile_id, req));
  return SeriesResponse(series);
}

base::Result<std::vector<UsagePeriod>> UsageService::UsagePeriods(const UsagePeriodsRequest& request) const {
  std::vector<Period> periods = TRY(series_.UsagePeriods(request.profile_id, request.all_profiles));
  std::vector<UsagePeriod> out;
  out.reserve(periods.size());
  for (const Period& p : periods) {
    out.push_back(UsagePeriod{.view = p.view,
                              .label = p.label,
                              .total = p.total,
                              .cost_usd = p.cost_usd,
                              .cost_approx = p.cost_approx,
                              .previous_label = p.previous_label,
                              .previous_total = p.previous_total});
  }
  return out;
}

}  // namespace domain::usage::ui
