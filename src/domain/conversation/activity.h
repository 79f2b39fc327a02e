#pragma once
// A Turn's activity beyond the Turn itself: the Service cards Service tools record on it, the
// saved activity records in the Agent's activity day files, and the cache of per-day indexes
// that lets history reads decode only the last line of each wanted Turn. Private to the
// Owner's files.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "domain/conversation/owner.h"
#include "domain/eventlog/public/flow.h"
#include "platform/activityfiles/activity.h"

namespace domain::conversation {

using ActivityRecord = platform::activityfiles::ActivityRecord<eventlog::FlowStep>;

// The Text of every non-empty "thinking" step, in flow order, a blank line between two.
std::string JoinedThinking(const std::vector<eventlog::FlowStep>& flow);

// `flow` with the Service cards of `steps` merged in: a card of a Service not yet in the flow
// (identity: ID, Profile ID and Agent ID) is appended, one already there gains the actions it
// lacks, in the new order. Steps of other kinds stay as and where they are.
std::vector<eventlog::FlowStep> MergeServiceActivity(std::vector<eventlog::FlowStep> flow,
                                                     const std::vector<eventlog::FlowStep>& steps);

// Whether a flow holds a Service card: a "service" step with its Service record.
bool HasServiceCard(const std::vector<eventlog::FlowStep>& flow);

// --- the day-index cache ---

// A day file's identity when it was indexed; any append changes size or time.
struct ActivityFileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const ActivityFileInfo&, const ActivityFileInfo&) = default;
};

struct ActivityHistoryRow {
  int64_t ts = 0;
  std::string turn_id;
  std::string stream;
  int64_t offset = 0;  // where the line starts
  int64_t length = 0;  // bytes of the line with its newline
  bool services = false;
};

// The index of one day file. Never changed once built, so cached days are shared by reads.
struct ActivityHistoryDay {
  ActivityFileInfo info;
  std::vector<ActivityHistoryRow> rows;  // file order
  int64_t cost = 256;                    // estimated bytes of this index
};

// Bounds of the cache.
inline constexpr size_t kActivityHistoryMaxDays = 256;
inline constexpr int64_t kActivityHistoryMaxBytes = 4 * 1024 * 1024;

// Indexes the lines of `fd` up to the size in `info` (lines appended later are not indexed).
// Over-long lines, lines that do not decode and records without a Turn ID are skipped.
// Errors: the file's read errors.
base::Result<ActivityHistoryDay> IndexActivityDay(int fd, const std::string& path, const ActivityFileInfo& info);

using ActivityRecords = std::unordered_map<std::string, ActivityRecord>;

class ActivityHistory {
 public:
  // The last record of each wanted Turn over the local dates from `from_ms` through `to_ms`,
  // tool summaries with their HTML escapes undone; a later date wins.
  base::Result<ActivityRecords> Records(const std::string& folder, int64_t from_ms, int64_t to_ms,
                                        const std::set<std::string>& turns) EXCLUDES(mu_);
  // The last record of each selected Turn of one day file; a missing file has none. With
  // `services_only`, rows without Service cards give bare {TS, TurnID, Stream} records.
  base::Result<ActivityRecords> ReadDay(const std::string& path, int64_t from_ms, int64_t to_ms,
                                        const std::optional<std::string>& stream, const std::set<std::string>* turns,
                                        bool services_only) EXCLUDES(mu_);
  // The index of the open day file, from the cache while the file is unchanged.
  base::Result<std::shared_ptr<const ActivityHistoryDay>> Index(const std::string& path, int fd) EXCLUDES(mu_);
  void Forget(const std::string& path) EXCLUDES(mu_);

  // What the cache holds, for tests.
  size_t CachedDays() const EXCLUDES(mu_);
  int64_t CachedBytes() const EXCLUDES(mu_);
  bool IsCached(const std::string& path) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<const ActivityHistoryDay> day;
    uint64_t used = 0;
  };
  void DropLocked(const std::string& path) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> days_ GUARDED_BY(mu_);
  int64_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t clock_ GUARDED_BY(mu_) = 0;
};

// --- the Owner's activity state ---

struct Owner::ActivityState {
  // The activity lock: serialises snapshots and Service-card recordings of all Turns.
  base::Mutex mu;
  // Turn ID to that Turn's cards, in the order first recorded.
  std::unordered_map<std::string, std::vector<eventlog::FlowStep>> cards GUARDED_BY(mu);
  // "chat:service-activity" events recorded under the lock and published after it is let go,
  // in order, by whichever caller found nobody publishing.
  std::deque<ServiceActivityEvent> outbox GUARDED_BY(mu);
  bool publishing GUARDED_BY(mu) = false;
  // Failed Turns' sentences and errors, so that a later snapshot of the same Turn (its entity
  // work) saves them again: the newest record of a Turn is the one read back. Bounded.
  std::unordered_map<std::string, TurnFailure> failures GUARDED_BY(mu);
  ActivityHistory history;
};

}  // namespace domain::conversation
