#pragma once
// The usage ledger: one Row per provider call, and one per sub-agent part of a call, in the
// calling Agent's usage folder (agents/<id>/usage), in day files named by the UTC date of each
// row's time stamp: YYYY-MM-DD.jsonl (or YYYY-MM-DD-<suffix>.jsonl). Lines are only appended;
// there is no index and no cache, so every read lists the folder and scans the day files of
// its range.
//
// Appends from any thread are serialised by the JSON-lines store's process-wide lock; readers
// take no lock and skip a line still being written.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace domain::usage {

inline constexpr base::Sentinel kErrEmptyDir{"usage: empty dir"};
inline constexpr base::Sentinel kErrRowWithoutTS{"usage: row without ts"};
inline constexpr base::Sentinel kErrNoDirResolver{"usage: directory resolver not configured"};

// Where a row's cost comes from; empty when the cost is unknown.
inline constexpr std::string_view kCostProvider = "provider";    // reported by the CLI
inline constexpr std::string_view kCostComputed = "computed";    // priced from the table
inline constexpr std::string_view kCostAllocated = "allocated";  // a share of a reported total

// The longest line a reader takes (8 MiB); longer ones are skipped.
inline constexpr int64_t kMaxRowLine = 8 << 20;

// One ledger line. Members are in stored key order.
struct Row {
  std::string invoker_version;
  std::string session_id;
  std::string provider;
  std::string profile_id;
  int64_t ts = 0;  // Unix ms; never 0 in a stored row
  std::string turn_id;
  std::string stream;
  std::string task_id;
  std::string task_run_id;
  std::string origin;
  std::string chat_notification_kind;
  std::string chat_notification_id;
  std::string chat_notification_target;
  std::string role;
  std::string invoker;
  std::string model;
  std::string effort;
  std::string service_tier;
  bool err = false;
  bool subagent = false;
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  int64_t first_prompt = 0;
  int64_t last_prompt = 0;
  int64_t last_context = 0;
  int64_t ctx = 0;
  int64_t latency_ms = 0;
  std::optional<double> reported_cost_usd;  // present only when the CLI reported a cost
  std::vector<base::json::RawMessage> reported_usage;
  double cost_usd = 0;
  std::string cost_source;

  friend bool operator==(const Row&, const Row&) = default;
};

using base::json::Field;
using base::json::OmitEmpty;
TW_JSON_FIELDS(Row, OmitEmpty("invoker_version", &Row::invoker_version), OmitEmpty("session_id", &Row::session_id),
               OmitEmpty("provider", &Row::provider), OmitEmpty("profile_id", &Row::profile_id), Field("ts", &Row::ts),
               OmitEmpty("turn", &Row::turn_id), OmitEmpty("stream", &Row::stream), OmitEmpty("task_id", &Row::task_id),
               OmitEmpty("task_run_id", &Row::task_run_id), OmitEmpty("origin", &Row::origin),
               OmitEmpty("chat_notification_kind", &Row::chat_notification_kind),
               OmitEmpty("chat_notification_id", &Row::chat_notification_id),
               OmitEmpty("chat_notification_target", &Row::chat_notification_target), Field("role", &Row::role),
               OmitEmpty("invoker", &Row::invoker), OmitEmpty("model", &Row::model), OmitEmpty("effort", &Row::effort),
               OmitEmpty("service_tier", &Row::service_tier), OmitEmpty("err", &Row::err),
               OmitEmpty("subagent", &Row::subagent), Field("in", &Row::in), Field("out", &Row::out),
               OmitEmpty("cache_read", &Row::cache_read), OmitEmpty("cache_write", &Row::cache_write),
               OmitEmpty("first_prompt", &Row::first_prompt), OmitEmpty("last_prompt", &Row::last_prompt),
               OmitEmpty("last_context", &Row::last_context), OmitEmpty("ctx", &Row::ctx),
               OmitEmpty("latency_ms", &Row::latency_ms), OmitEmpty("reported_cost_usd", &Row::reported_cost_usd),
               OmitEmpty("reported_usage", &Row::reported_usage), OmitEmpty("cost_usd", &Row::cost_usd),
               OmitEmpty("cost_source", &Row::cost_source))

// True for the roles "agent" and "assistant".
bool IsMainRole(std::string_view role);
// The row of an Agent's or the assistant's own turn: a main role, not a sub-agent part.
bool IsMainCall(const Row& row);

// The sum of any number of rows. Total() is input plus output: cache tokens are counted
// apart, with their own priced cost.
struct Totals {
  int64_t in = 0;
  int64_t out = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost_usd = 0;
  double cache_cost_usd = 0;
  bool cost_approx = false;  // some row's cost is computed, or unknown while it has tokens
  int64_t rows = 0;

  void Add(const Row& row);
  int64_t Total() const { return in + out; }
};

// Agent ID -> that Agent's usage folder.
using DirFor = std::function<base::Result<std::string>(std::string_view agent_id)>;

// Appends the row to the day file of its ts in `dir`. Errors: kErrEmptyDir, kErrRowWithoutTS
// (nothing written), "usage: append NAME: %w" (the file name).
base::Error AppendRow(const std::string& dir, std::string_view suffix, const Row& row);

// Every row of `dir` with from <= ts < to, sorted by ts. Day files are chosen by the UTC dates
// of both ends; a missing folder is an empty ledger; damaged, over-long and foreign lines and
// files that are not day files are skipped. Errors: kErrEmptyDir, "usage: read dir: %w",
// "usage: read PATH: %w" (nothing is returned then).
base::Result<std::vector<Row>> ReadRange(const std::string& dir, int64_t from_ms, int64_t to_ms);

// The rows of ReadRange in the order of their files and lines, unsorted and without keeping
// them; `fn` may move from the row it is handed. Errors as ReadRange's (rows already visited
// stay visited).
base::Error VisitRange(const std::string& dir, int64_t from_ms, int64_t to_ms, const std::function<void(Row&)>& fn);

// The sum of ReadRange, of one stream unless `stream` is empty. Read errors as ReadRange's.
base::Result<Totals> SumRange(const std::string& dir, std::string_view stream, int64_t from_ms, int64_t to_ms);

// The context window that the newest main call of the last 30 days on this CLI, provider and
// model reported (the model compared without a bracketed suffix), or 0 when none did.
base::Result<int64_t> ReportedContextWindow(const std::string& dir, std::string_view invoker, std::string_view provider,
                                            std::string_view model, int64_t now_ms);

// The calendar date of a Unix-millisecond time in UTC, as YYYY-MM-DD.
std::string UTCDate(int64_t ms);

}  // namespace domain::usage
