// Series and period tiles of one Profile, in the host's local calendar.

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "domain/usage/owner.h"

namespace domain::usage {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};

// How far back a view may reach: far enough for any ledger, near enough that the calendar
// arithmetic stays inside the years it can name.
constexpr int64_t kMaxWeeksBack = 100'000;
constexpr int64_t kMaxMonthsBack = 24'000;
constexpr int64_t kMaxYearsBack = 2'000;

sys_days CalendarDate(const LocalNow& now) {
  return std::chrono::floor<days>(platform::localtime::Date(now.time, now.zone));
}

int64_t LocalDateStart(sys_days date, const platform::localtime::Zone& zone) {
  return base::UnixMilli(platform::localtime::StartOfDate(base::SystemTime(date), zone));
}

unsigned Day(sys_days d) { return static_cast<unsigned>(year_month_day(d).day()); }
unsigned Month(sys_days d) { return static_cast<unsigned>(year_month_day(d).month()); }
int Year(sys_days d) { return static_cast<int>(year_month_day(d).year()); }

// "Mar 9"
std::string MonthDay(sys_days d) { return fmt::format("{} {}", kMonths[Month(d) - 1], Day(d)); }

struct Window {
  sys_days first;  // the first date of the window
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<Bucket> buckets;
  std::string title;
};

base::Result<Window> UsageWindow(std::string_view view, int64_t offset, const LocalNow& now) {
  sys_days day = CalendarDate(now);
  Window w;
  // Each bucket: its first and last date.
  std::vector<std::pair<sys_days, sys_days>> spans;
  if (view == "week") {
    if (offset < -kMaxWeeksBack) return base::Errorf("usage: offset {} reaches too far back", offset);
    unsigned since_monday = std::chrono::weekday(day).iso_encoding() - 1;
    w.first = day - days(since_monday) + days(7 * offset);
    for (int i = 0; i < 7; ++i) spans.emplace_back(w.first + days(i), w.first + days(i));
    sys_days last = w.first + days(6);
    w.title = fmt::format("{} \u2013 {}, {:04d}", MonthDay(w.first), MonthDay(last), Year(last));
  } else if (view == "month") {
    if (offset < -kMaxMonthsBack) return base::Errorf("usage: offset {} reaches too far back", offset);
    year_month_day today(day);
    std::chrono::year_month ym = std::chrono::year_month(today.year(), today.month()) + std::chrono::months(offset);
    w.first = sys_days(ym / std::chrono::day(1));
    sys_days month_last = sys_days(ym / std::chrono::last);
    for (sys_days start = w.first; start <= month_last; start += days(7)) {
      spans.emplace_back(start, std::min(start + days(6), month_last));
    }
    w.title = fmt::format("{} {:04d}", kMonthNames[Month(w.first) - 1], Year(w.first));
  } else if (view == "year") {
    if (offset < -kMaxYearsBack) return base::Errorf("usage: offset {} reaches too far back", offset);
    std::chrono::year y = year_month_day(day).year() + std::chrono::years(offset);
    w.first = sys_days(y / std::chrono::January / 1);
    for (unsigned m = 1; m <= 12; ++m) {
      sys_days start = sys_days(y / std::chrono::month(m) / 1);
      spans.emplace_back(start, sys_days(y / std::chrono::month(m) / std::chrono::last));
    }
    w.title = fmt::format("{:04d}", Year(w.first));
  } else {
    return base::Errorf("usage: unknown view {}", base::Quote(view));
  }
  for (const auto& [first, last] : spans) {
    Bucket b;
    b.start_ms = LocalDateStart(first, now.zone);
    if (view == "week") {
      b.label = fmt::format("{} {}", kWeekdays[std::chrono::weekday(first).iso_encoding() - 1], Day(first));
    } else if (view == "month") {
      b.label = fmt::format("{}\u2013{}", Day(first), Day(last));
    } else {
      b.label = std::string(kMonths[Month(first) - 1]);
    }
    w.buckets.push_back(std::move(b));
  }
  w.start_ms = w.buckets.front().start_ms;
  w.end_ms = LocalDateStart(spans.back().second + days(1), now.zone);
  return w;
}

// Labels and colours of a Profile's Agents.
struct Presentation {
  std::vector<AgentOption> options;
  std::unordered_map<std::string, std::string> label_of;  // Agent ID -> label
  std::unordered_map<std::string, std::string> color_of;  // label -> colour
  std::string assistant_color;

  void SetColor(const std::string& label, const std::string& color) {
    std::string& c = color_of[label];
    if (c.empty()) c = color;  // the first Agent of a name with a colour decides it
  }
  void Add(const Agent& a) {
    if (label_of.contains(a.id)) return;
    std::string label = a.name.empty() ? a.id : a.name;
    options.push_back(AgentOption{a.id, label});
    label_of[a.id] = label;
    SetColor(label, a.color);
    if (a.type == "assistant") assistant_color = a.color;
  }
};

Agent AssistantAgent() {
  return Agent{std::string(kAssistantID), std::string(kAssistantName), "assistant", std::string(kAssistantColor)};
}

struct Aggregate {
  std::string color;
  int64_t total = 0, in = 0, out = 0, cached = 0;
  double cost = 0;
  bool cost_approx = false;
};

// One Agent's sums: per bucket, and per bucket and segment key.
struct Part {
  explicit Part(size_t n) : buckets(n), tables(n) {}
  std::vector<Aggregate> buckets;
  std::vector<std::unordered_map<std::string, Aggregate>> tables;
};

template <class T>
void AddAggregate(T& target, const Aggregate& a) {
  target.total += a.total;
  target.in += a.in;
  target.out += a.out;
  target.cached += a.cached;
  target.cost_usd += a.cost;
  target.cost_approx = target.cost_approx || a.cost_approx;
}

template <class T>
void AddFigures(T& target, const Row& row) {
  target.total += row.in + row.out;
  target.in += row.in;
  target.out += row.out;
  target.cached += row.cache_read + row.cache_write;
}

}  // namespace

base::Result<Series> Owner::SeriesAt(const SeriesRequest& request, const LocalNow& now,
                                     std::string_view profile_label) const {
  TRY(RequireRuntime());
  std::string group = request.group_by == "role" || request.group_by == "agent" ? request.group_by : "model";
  int64_t offset = std::min<int64_t>(request.offset, 0);
  Window window = TRY(UsageWindow(request.view, offset, now));
  std::vector<Agent> agents = TRY(agents_->ListAgents());
  if (include_assistant_) agents.push_back(AssistantAgent());

  Presentation pres;
  if (catalog_ != nullptr) {
    if (base::Result<std::vector<Agent>> listed = catalog_->ListAgents(); listed.ok()) {
      for (const Agent& a : *listed) pres.Add(a);
    }
  } else {
    for (const Agent& a : agents) pres.Add(a);
  }
  if (include_assistant_ && !pres.label_of.contains(std::string(kAssistantID))) {
    pres.options.push_back(AgentOption{std::string(kAssistantID), std::string(kAssistantName)});
    pres.label_of[std::string(kAssistantID)] = std::string(kAssistantName);
    pres.SetColor(std::string(kAssistantName), std::string(kAssistantColor));
    pres.assistant_color = std::string(kAssistantColor);
  }

  Series series;
  series.view = request.view;
  series.offset = offset;
  series.group_by = group;
  series.title = window.title;
  series.agents = pres.options;
  series.buckets = std::move(window.buckets);
  std::vector<std::unordered_map<std::string, Aggregate>> tables(series.buckets.size());

  for (const Agent& agent : agents) {
    if (!request.agent_id.empty() && request.agent_id != agent.id) continue;
    if (!usage_dir_) continue;
    base::Result<std::string> dir = usage_dir_(agent.id);
    if (!dir.ok()) continue;
    std::string label;
    if (auto it = pres.label_of.find(agent.id); it != pres.label_of.end()) label = it->second;
    if (label.empty()) label = agent.name.empty() ? agent.id : agent.name;
    std::string agent_key =
        !profile_label.empty() && agent.id != kAssistantID ? fmt::format("{} / {}", profile_label, label) : label;
    std::string agent_color;
    if (auto c = pres.color_of.find(label); c != pres.color_of.end()) agent_color = c->second;

    // The Agent's share is gathered apart and counted only when its whole ledger was read.
    Part part(series.buckets.size());
    base::Error err = VisitRange(*dir, window.start_ms, window.end_ms, [&](const Row& row) {
      auto after = std::upper_bound(series.buckets.begin(), series.buckets.end(), row.ts,
                                    [](int64_t ts, const Bucket& b) { return ts < b.start_ms; });
      if (after == series.buckets.begin()) return;
      size_t index = static_cast<size_t>(after - series.buckets.begin()) - 1;
      const std::string& key = group == "role" ? row.role : group == "agent" ? agent_key : row.model;
      Aggregate& agg = part.tables[index][key.empty() ? std::string("unknown") : key];
      if (group == "agent") agg.color = agent_color;
      AddFigures(agg, row);
      agg.cost += row.cost_usd;
      bool exact_segment = row.cost_source == kCostProvider || (row.cost_source == kCostAllocated && group != "model");
      if (!exact_segment) agg.cost_approx = true;
      Aggregate& bucket = part.buckets[index];
      AddFigures(bucket, row);
      bucket.cost += row.cost_usd;
      if (row.cost_source != kCostProvider && row.cost_source != kCostAllocated) bucket.cost_approx = true;
    });
    if (err) continue;
    for (size_t i = 0; i < series.buckets.size(); ++i) {
      const Aggregate& from = part.buckets[i];
      Bucket& bucket = series.buckets[i];
      AddAggregate(bucket, from);
      AddAggregate(series, from);
      for (auto& [key, agg] : part.tables[i]) {
        Aggregate& into = tables[i][key];
        if (group == "agent") into.color = agg.color;
        into.total += agg.total;
        into.in += agg.in;
        into.out += agg.out;
        into.cached += agg.cached;
        into.cost += agg.cost;
        into.cost_approx = into.cost_approx || agg.cost_approx;
      }
    }
  }

  for (size_t i = 0; i < series.buckets.size(); ++i) {
    std::vector<Segment>& segments = series.buckets[i].segments;
    for (auto& [key, agg] : tables[i]) {
      Segment s;
      s.key = key;
      if (group == "role") {
        s.color = key == kAssistantID ? pres.assistant_color : "";
      } else if (group == "agent") {
        s.color = agg.color;
      }
      s.total = agg.total;
      s.in = agg.in;
      s.out = agg.out;
      s.cached = agg.cached;
      s.cost_usd = agg.cost;
      s.cost_approx = agg.cost_approx;
      segments.push_back(std::move(s));
    }
    std::sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
      return a.total != b.total ? a.total > b.total : a.key < b.key;
    });
  }
  return series;
}

base::Result<std::vector<std::string>> Owner::LedgerDirs() const {
  std::vector<Agent> agents = TRY(agents_->ListAgents());
  if (include_assistant_) agents.push_back(AssistantAgent());
  std::vector<std::string> dirs;
  if (!usage_dir_) return dirs;
  for (const Agent& a : agents) {
    if (base::Result<std::string> dir = usage_dir_(a.id); dir.ok()) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

base::Result<std::vector<Period>> Owner::PeriodsAt(const LocalNow& now) const {
  TRY(RequireRuntime());
  std::vector<std::string> dirs = TRY(LedgerDirs());
  int64_t cut = base::UnixMilli(now.time) + 1;
  std::vector<Period> periods;
  for (std::string_view view : {"week", "month", "year"}) {
    Window current = TRY(UsageWindow(view, 0, now));
    Window previous = TRY(UsageWindow(view, -1, now));
    int64_t previous_cut = std::min(previous.start_ms + (cut - current.start_ms), current.start_ms);
    Totals now_sums, before_sums;
    for (const std::string& dir : dirs) {
      if (base::Result<Totals> t = SumRange(dir, "", current.start_ms, cut); t.ok()) {
        now_sums.in += t->in;
        now_sums.out += t->out;
        now_sums.cost_usd += t->cost_usd;
        now_sums.cost_approx = now_sums.cost_approx || t->cost_approx;
      }
      if (base::Result<Totals> t = SumRange(dir, "", previous.start_ms, previous_cut); t.ok()) {
        before_sums.in += t->in;
        before_sums.out += t->out;
      }
    }
    Period p;
    p.view = std::string(view);
    if (view == "week") {
      p.label = "This week";
      p.previous_label = "last week";
    } else if (view == "month") {
      p.label = std::string(kMonthNames[Month(current.first) - 1]);
      p.previous_label = std::string(kMonthNames[Month(previous.first) - 1]);
    } else {
      p.label = fmt::format("{:04d}", Year(current.first));
      p.previous_label = fmt::format("{:04d}", Year(previous.first));
    }
    p.total = now_sums.Total();
    p.cost_usd = now_sums.cost_usd;
    p.cost_approx = now_sums.cost_approx;
    p.previous_total = before_sums.Total();
    periods.push_back(std::move(p));
  }
  return periods;
}

base::Result<Series> Owner::UsageSeries(const SeriesRequest& request) const {
  TRY(RequireRuntime());
  return SeriesAt(request, Now(), "");
}

base::Result<std::vector<Period>> Owner::UsagePeriods() const {
  TRY(RequireRuntime());
  return PeriodsAt(Now());
}

}  // namespace domain::usage
