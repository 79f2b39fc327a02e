#include "domain/usage/public/ledger.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/usage/public/pricing/pricing.h"
#include "domain/usage/row_reader.h"
#include "platform/eventfiles/event_files.h"
#include "platform/filestore/filestore.h"

namespace domain::usage {

bool IsMainRole(std::string_view role) { return role == "agent" || role == "assistant"; }

bool IsMainCall(const Row& row) { return IsMainRole(row.role) && !row.subagent; }

void Totals::Add(const Row& row) {
  in += row.in;
  out += row.out;
  cache_read += row.cache_read;
  cache_write += row.cache_write;
  cost_usd += row.cost_usd;
  if (row.cache_read > 0 || row.cache_write > 0) {
    std::string key = providers::catalog::Recorded(row.invoker, row.provider, row.model).Key();
    if (std::optional<double> cache =
            pricing::CostUSDForServiceTier(key, row.service_tier, 0, 0, row.cache_read, row.cache_write)) {
      cache_cost_usd += *cache;
    }
  }
  if (row.cost_source == kCostComputed) {
    cost_approx = true;
  } else if (row.cost_source != kCostProvider && row.cost_source != kCostAllocated) {
    if (row.in > 0 || row.out > 0 || row.cache_read > 0 || row.cache_write > 0) cost_approx = true;
  }
  ++rows;
}

std::string UTCDate(int64_t ms) {
  using namespace std::chrono;
  sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms)));
  year_month_day ymd(day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

base::Error AppendRow(const std::string& dir, std::string_view suffix, const Row& row) {
  if (dir.empty()) return kErrEmptyDir;
  if (row.ts == 0) return kErrRowWithoutTS;
  std::string name = UTCDate(row.ts);
  if (!suffix.empty()) {
    name += '-';
    name += suffix;
  }
  name += ".jsonl";
  if (base::Error err = platform::filestore::AppendJSONL(dir + "/" + name, row, 0644)) {
    return base::Wrap(err, "usage: append " + name);
  }
  return {};
}

base::Error VisitRange(const std::string& dir, int64_t from_ms, int64_t to_ms, const std::function<void(Row&)>& fn) {
  if (dir.empty()) return kErrEmptyDir;
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return base::Wrap(entries.error(), "usage: read dir");
  }
  std::string first = UTCDate(from_ms), last = UTCDate(to_ms);
  for (const platform::filestore::DirEntry& e : *entries) {
    if (e.is_dir || !platform::eventfiles::IsEventDayFile(e.name)) continue;
    std::string_view day = std::string_view(e.name).substr(0, 10);
    if (day < first || day > last) continue;
    std::string path = dir + "/" + e.name;
    base::Error err = internal::ScanRows(path, [&](Row& row) -> base::Error {
      if (row.ts >= from_ms && row.ts < to_ms) fn(row);
      return {};
    });
    if (err) return base::Wrap(err, "usage: read " + path);
  }
  return {};
}

base::Result<std::vector<Row>> ReadRange(const std::string& dir, int64_t from_ms, int64_t to_ms) {
  std::vector<Row> rows;
  TRY(VisitRange(dir, from_ms, to_ms, [&](Row& row) { rows.push_back(std::move(row)); }));
  auto by_ts = [](const Row& a, const Row& b) { return a.ts < b.ts; };
  // Day files are appended in time order, so the rows usually arrive sorted already.
  if (!std::is_sorted(rows.begin(), rows.end(), by_ts)) std::sort(rows.begin(), rows.end(), by_ts);
  return rows;
}

base::Result<Totals> SumRange(const std::string& dir, std::string_view stream, int64_t from_ms, int64_t to_ms) {
  Totals totals;
  TRY(VisitRange(dir, from_ms, to_ms, [&](Row& row) {
    if (stream.empty() || row.stream == stream) totals.Add(row);
  }));
  return totals;
}

namespace {

std::string_view BaseModel(std::string_view model) { return model.substr(0, model.find('[')); }

}  // namespace

base::Result<int64_t> ReportedContextWindow(const std::string& dir, std::string_view invoker, std::string_view provider,
                                            std::string_view model, int64_t now_ms) {
  constexpr int64_t kThirtyDays = 30LL * 24 * 60 * 60 * 1000;
  std::vector<Row> rows = TRY(ReadRange(dir, now_ms - kThirtyDays, now_ms + 1));
  std::string_view want = BaseModel(model);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Row& r = *it;
    if (IsMainRole(r.role) && !r.subagent && r.ctx > 0 && r.invoker == invoker && r.provider == provider &&
        BaseModel(r.model) == want) {
      return r.ctx;
    }
  }
  return int64_t{0};
}

}  // namespace domain::usage
