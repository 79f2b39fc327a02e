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
  for (const AgentOption& o : s.agents) r.agents.push_back(UsageAgentOption{o.id, o.label});
  r.buckets.reserve(s.buckets.size());
  for (const Bucket& b : s.buckets) {
    UsageBucket ub{b.label, b.start_ms, b.total, b.in, b.out, b.cached, b.cost_usd, b.cost_approx, {}};
    ub.segments.reserve(b.segments.size());
    for (const Segment& g : b.segments) {
      ub.segments.push_back(UsageSegment{g.key, g.color, g.total, g.in, g.out, g.cached, g.cost_usd, g.cost_approx});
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
  SeriesRequest req{request.view, request.offset, request.group_by, request.agent_id, request.all_profiles};
  Series series = TRY(series_.UsageSeries(request.profile_id, req));
  return SeriesResponse(series);
}

base::Result<std::vector<UsagePeriod>> UsageService::UsagePeriods(const UsagePeriodsRequest& request) const {
  std::vector<Period> periods = TRY(series_.UsagePeriods(request.profile_id, request.all_profiles));
  std::vector<UsagePeriod> out;
  out.reserve(periods.size());
  for (const Period& p : periods) {
    out.push_back(UsagePeriod{p.view, p.label, p.total, p.cost_usd, p.cost_approx, p.previous_label, p.previous_total});
  }
  return out;
}

}  // namespace domain::usage::ui
