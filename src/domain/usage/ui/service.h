#pragma once
// The usage UI binding service: the web UI reads the usage chart and the three period tiles
// through it, for the Profile it names or for all Profiles. It forwards every call to the
// series source and turns the answer into records with camelCase keys (every key written,
// lists always arrays). It keeps no state, checks no caller and sends no events.

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/usage/profile_series.h"

namespace domain::usage::ui {

struct UsageSeriesRequest {
  std::string profile_id;  // not used with all_profiles
  std::string view;
  int64_t offset = 0;
  std::string group_by;
  std::string agent_id;
  bool all_profiles = false;
};

struct UsageAgentOption {
  std::string id;
  std::string label;
};

struct UsageSegment {
  std::string key;
  std::string color;  // "" when none
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
};

struct UsageBucket {
  std::string label;
  int64_t start_ms = 0;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
  std::vector<UsageSegment> segments;
};

struct UsageSeriesResponse {
  std::string view;
  int64_t offset = 0;
  std::string group_by;
  std::string title;
  std::vector<UsageAgentOption> agents;
  std::vector<UsageBucket> buckets;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost_usd = 0;
  bool cost_approx = false;
};

struct UsagePeriodsRequest {
  std::string profile_id;
  bool all_profiles = false;
};

struct UsagePeriod {
  std::string view;
  std::string label;
  int64_t total = 0;
  double cost_usd = 0;
  bool cost_approx = false;
  std::string previous_label;
  int64_t previous_total = 0;
};

using base::json::Field;
TW_JSON_FIELDS(UsageSeriesRequest, Field("profileId", &UsageSeriesRequest::profile_id),
               Field("view", &UsageSeriesRequest::view), Field("offset", &UsageSeriesRequest::offset),
               Field("groupBy", &UsageSeriesRequest::group_by), Field("agentId", &UsageSeriesRequest::agent_id),
               Field("allProfiles", &UsageSeriesRequest::all_profiles))
TW_JSON_FIELDS(UsageAgentOption, Field("id", &UsageAgentOption::id), Field("label", &UsageAgentOption::label))
TW_JSON_FIELDS(UsageSegment, Field("key", &UsageSegment::key), Field("color", &UsageSegment::color),
               Field("total", &UsageSegment::total), Field("in", &UsageSegment::in), Field("out", &UsageSegment::out),
               Field("cached", &UsageSegment::cached), Field("costUsd", &UsageSegment::cost_usd),
               Field("costApprox", &UsageSegment::cost_approx))
TW_JSON_FIELDS(UsageBucket, Field("label", &UsageBucket::label), Field("startMs", &UsageBucket::start_ms),
               Field("total", &UsageBucket::total), Field("in", &UsageBucket::in), Field("out", &UsageBucket::out),
               Field("cached", &UsageBucket::cached), Field("costUsd", &UsageBucket::cost_usd),
               Field("costApprox", &UsageBucket::cost_approx), Field("segments", &UsageBucket::segments))
TW_JSON_FIELDS(UsageSeriesResponse, Field("view", &UsageSeriesResponse::view),
               Field("offset", &UsageSeriesResponse::offset), Field("groupBy", &UsageSeriesResponse::group_by),
               Field("title", &UsageSeriesResponse::title), Field("agents", &UsageSeriesResponse::agents),
               Field("buckets", &UsageSeriesResponse::buckets), Field("total", &UsageSeriesResponse::total),
               Field("in", &UsageSeriesResponse::in), Field("out", &UsageSeriesResponse::out),
               Field("cached", &UsageSeriesResponse::cached), Field("costUsd", &UsageSeriesResponse::cost_usd),
               Field("costApprox", &UsageSeriesResponse::cost_approx))
TW_JSON_FIELDS(UsagePeriodsRequest, Field("profileId", &UsagePeriodsRequest::profile_id),
               Field("allProfiles", &UsagePeriodsRequest::all_profiles))
TW_JSON_FIELDS(UsagePeriod, Field("view", &UsagePeriod::view), Field("label", &UsagePeriod::label),
               Field("total", &UsagePeriod::total), Field("costUsd", &UsagePeriod::cost_usd),
               Field("costApprox", &UsagePeriod::cost_approx), Field("previousLabel", &UsagePeriod::previous_label),
               Field("previousTotal", &UsagePeriod::previous_total))

class UsageService {
 public:
  // `series` outlives the service.
  explicit UsageService(const SeriesSource& series) : series_(series) {}

  // The window framework's start-up hook; there is nothing to start.
  base::Error ServiceStartup(const base::Context& ctx);

  base::Result<UsageSeriesResponse> UsageSeries(const UsageSeriesRequest& request) const;
  // Always three entries: week, month, year.
  base::Result<std::vector<UsagePeriod>> UsagePeriods(const UsagePeriodsRequest& request) const;

 private:
  const SeriesSource& series_;
};

std::unique_ptr<UsageService> NewProfileUsageService(const SeriesSource& series);

// The reply form of a series: every field copied, lists of exactly the source's lengths.
UsageSeriesResponse SeriesResponse(const Series& series);

}  // namespace domain::usage::ui
