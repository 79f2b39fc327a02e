#pragma once
// Activity day files: the saved activity flow of each finished chat Turn or task run, one
// JSON-lines file per Agent and local day (activity/YYYY-MM-DD.jsonl), one record per Turn
// ("turn:<id>") or task run ("task:<task id>/<run id>"). Records are appended as runs
// finish, read back by time range and key, and a day is rewritten whole only by
// MergeActivityDay (the one-off activity migration).
//
//   TRY(activityfiles::AppendActivity(dir, record));
//   ActivityRecord<FlowStep> run = TRY(activityfiles::ReadTaskRunActivity<FlowStep>(dir, task, run_id, ts));
//
// `Row` is the type of one flow row; this store writes and returns rows without reading them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace platform::activityfiles {

// Longer lines of an activity day file are skipped.
inline constexpr int64_t kActivityLineLimit = 48 * 1024 * 1024;
// How far around the given time ReadTaskRunActivity looks.
inline constexpr int64_t kTaskRunActivityWindowMs = 24 * 60 * 60 * 1000;

template <class Row>
struct ActivityRecord {
  int64_t ts = 0;  // Unix ms; selects the day file
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  std::string stream;
  std::optional<int64_t> elapsed_ms;  // absent and 0 differ
  int64_t activity_count = 0;
  std::vector<Row> flow;
  // A failed Turn's sentence for people and the error behind it, shown on request.
  std::string failure;
  std::string failure_detail;

  // "turn:<turn id>", else "task:<task id>/<run id>" when both are set, else empty.
  std::string Key() const {
    if (!turn_id.empty()) return "turn:" + turn_id;
    if (!task_id.empty() && !task_run_id.empty()) return "task:" + task_id + "/" + task_run_id;
    return {};
  }
};

template <class Row>
auto JsonFields(const ActivityRecord<Row>*) {
  using R = ActivityRecord<Row>;
  return base::json::Fields(
      base::json::Field("ts", &R::ts), base::json::OmitEmpty("turn_id", &R::turn_id),
      base::json::OmitEmpty("task_id", &R::task_id), base::json::OmitEmpty("task_run_id", &R::task_run_id),
      base::json::OmitEmpty("stream", &R::stream), base::json::OmitEmpty("elapsed_ms", &R::elapsed_ms),
      base::json::Field("activity_count", &R::activity_count), base::json::OmitEmpty("flow", &R::flow),
      base::json::OmitEmpty("failure", &R::failure), base::json::OmitEmpty("failure_detail", &R::failure_detail));
}

inline constexpr base::Sentinel kErrActivityRecordIncomplete{
    "activity: record needs timestamp and Turn or Task run ID"};

// ROOT/agents/ID/activity, or HOME/agents/ID/activity for the empty ProfileRoot. Errors:
// "paths: invalid agent id %q".
base::Result<std::string> ActivityDir(const paths::ProfileRoot& root, std::string_view agent_id);
// The folder joined with the local date of `unix_ms` as "YYYY-MM-DD.jsonl".
std::string ActivityDayPath(const std::string& folder, int64_t unix_ms);

namespace internal {
// The day file names of every local date from that of `start_ms` through that of `end_ms`.
std::vector<std::string> ActivityDayPaths(const std::string& folder, int64_t start_ms, int64_t end_ms);
std::string TaskRunKey(std::string_view task_id, std::string_view run_id);
}  // namespace internal

// Appends the record to the day file of its own time (0644). A record without time or key
// is refused with kErrActivityRecordIncomplete and nothing is written.
template <class Row>
base::Error AppendActivity(const std::string& folder, const ActivityRecord<Row>& record) {
  if (record.ts == 0 || record.Key().empty()) return kErrActivityRecordIncomplete;
  return filestore::AppendJSONL(ActivityDayPath(folder, record.ts), record, 0644);
}

// Hands every record with a key whose time lies in [start_ms, end_ms] to `fn`, day by day in
// file order. A missing day file is empty; damaged and over-long lines are skipped. A read
// error or an error of `fn` ends the reading and is returned.
template <class Row, class F>
base::Error ReadActivityRange(const std::string& folder, int64_t start_ms, int64_t end_ms, F&& fn) {
  for (const std::string& path : internal::ActivityDayPaths(folder, start_ms, end_ms)) {
    TRY(filestore::ScanJSONL<ActivityRecord<Row>>(
        path, kActivityLineLimit, [&](ActivityRecord<Row> record) -> base::Error {
          if (record.ts < start_ms || record.ts > end_ms || record.Key().empty()) return {};
          return fn(std::move(record));
        }));
  }
  return {};
}

// The last record of each wanted key in the range, into `out` (which keeps what was read
// before a failure).
template <class Row>
base::Error ReadActivityRecords(const std::string& folder, int64_t start_ms, int64_t end_ms,
                                const std::set<std::string, std::less<>>& keys,
                                std::map<std::string, ActivityRecord<Row>>& out) {
  return ReadActivityRange<Row>(folder, start_ms, end_ms, [&](ActivityRecord<Row> record) -> base::Error {
    std::string key = record.Key();
    if (keys.contains(key)) out[key] = std::move(record);
    return {};
  });
}

// The saved flow of one task run recorded within 24 hours of `unix_ms`; an empty record when
// none is found (also for an empty Task or run id).
template <class Row>
base::Result<ActivityRecord<Row>> ReadTaskRunActivity(const std::string& folder, std::string_view task_id,
                                                      std::string_view run_id, int64_t unix_ms) {
  std::string key = internal::TaskRunKey(task_id, run_id);
  std::map<std::string, ActivityRecord<Row>> found;
  TRY(ReadActivityRecords<Row>(folder, unix_ms - kTaskRunActivityWindowMs, unix_ms + kTaskRunActivityWindowMs, {key},
                               found));
  auto it = found.find(key);
  if (key.empty() || it == found.end()) return ActivityRecord<Row>{};
  return std::move(it->second);
}

// Rewrites `target` with one line per key from `source` and `target` (the target's record
// winning, within a file the later line), ordered by the SHA-256 of the key. Works in a
// fresh ".activity-merge-*" folder beside the target that is always removed; on failure the
// target is unchanged. Nothing else may write that folder's day files meanwhile.
base::Error MergeActivityDay(const std::string& target, const std::string& source);

}  // namespace platform::activityfiles
