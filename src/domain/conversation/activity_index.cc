// The cache of activity day-file indexes: where every record line of a day starts and how
// long it is, so that a history read decodes only the last line of each wanted Turn.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "base/json.h"
#include "domain/conversation/activity.h"
#include "platform/bufio/reader.h"

namespace domain::conversation {

namespace {

// Turns a day file into a list of line positions, keeps such lists in a bounded
// least-recently-used cache and uses them to decode just the lines a read needs. Records calls
// ReadDay for each day; ReadDay opens the file, gets its list through Index and reads the chosen
// rows from the same descriptor. The mutex guards the cache but not those line reads, so each
// decoded line is checked against its row in case the file has changed.
constexpr size_t kIndexBuffer = 4096;

// Owns the descriptor and closes it on every return path, TRY included. Copying is deleted because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

base::Result<ActivityFileInfo> Stat(int fd, const std::string& path) {
  struct stat st {};
  // Asks the descriptor, not the path, so the identity belongs to the file being read even if the
  // path is replaced.
  if (::fstat(fd, &st) != 0) return base::Errno("stat", path, errno);
  return ActivityFileInfo{.dev = st.st_dev,
                          .ino = st.st_ino,
                          .size = static_cast<int64_t>(st.st_size),
                          .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<ActivityRecord> DecodeRecord(std::string_view line) {
  base::Result<base::json::Value> value = base::json::Parse(line);
  if (!value.ok()) return std::nullopt;
  ActivityRecord record;
  if (base::json::Decode(*value, record)) return std::nullopt;
  return record;
}

// Reads by absolute offset, so the descriptor's position does not matter. If the file ends early,
// out holds the shorter text without an error, and the caller has to reject it.
base::Error ReadAt(int fd, const std::string& path, int64_t offset, int64_t length, std::string& out) {
  out.resize(static_cast<size_t>(length));
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", path, errno);
    }
    if (n == 0) break;  // the file shrank: the line no longer matches its row
    done += n;
  }
  out.resize(static_cast<size_t>(done));
  return {};
}

}  // namespace

base::Result<ActivityHistoryDay> IndexActivityDay(int fd, const std::string& path, const ActivityFileInfo& info) {
  ActivityHistoryDay day{.info = info};
  // Row offsets are counted from 0, so reading must begin at the start of the file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Errno("seek", path, errno);
  platform::bufio::FdSource source(fd, path, static_cast<uint64_t>(info.size));
  platform::bufio::Reader reader(source, kIndexBuffer);
  // Lines are cut here rather than by a line reader so that the offset of every line is
  // known exactly, also after an over-long one was skipped.
  int64_t offset = 0;
  std::string line;
  bool too_long = false;
  auto finish = [&](int64_t start, int64_t length) {
    if (too_long || line.empty()) return;
    std::optional<ActivityRecord> record = DecodeRecord(line);
    if (!record || record->turn_id.empty()) return;  // damaged, foreign or a task run's
    // Sized before the strings are moved out below. A 20-byte turn_id and a 10-byte stream add
    // 158.
    day.cost += static_cast<int64_t>(record->turn_id.size() + record->stream.size()) + 128;
    day.rows.push_back(ActivityHistoryRow{.ts = record->ts,
                                          .turn_id = std::move(record->turn_id),
                                          .stream = std::move(record->stream),
                                          .offset = start,
                                          .length = length,
                                          .services = HasServiceCard(record->flow)});
  };
  int64_t start = 0;
  for (;;) {
    base::Result<std::string_view> bytes = reader.Peek();
    if (!bytes.ok()) return bytes.error();
    if (bytes->empty()) break;
    size_t nl = bytes->find('\n');
    // Takes up to and including the newline; a line longer than one buffered piece is joined over
    // several rounds. Lines of 100 and 50 bytes become rows at offset 0, length 100, and offset
    // 100, length 50.
    size_t take = nl == std::string_view::npos ? bytes->size() : nl + 1;
    if (!too_long) {
      if (static_cast<int64_t>(line.size() + take) > platform::activityfiles::kActivityLineLimit) {
        // The rest of the line is still consumed and counted in offset, so the next line's start
        // stays exact.
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(bytes->substr(0, take));
      }
    }
    reader.Consume(take);
    offset += static_cast<int64_t>(take);
    if (nl != std::string_view::npos) {
      finish(start, offset - start);
      line.clear();
      too_long = false;
      start = offset;
    }
  }
  // A last line without its newline (a torn write) is indexed only if it decodes whole.
  if (offset > start) finish(start, offset - start);
  return day;
}

// --- the cache ---

void ActivityHistory::DropLocked(const std::string& path) {
  auto it = days_.find(path);
  if (it == days_.end()) return;
  bytes_ -= it->second.day->cost;
  days_.erase(it);
}

void ActivityHistory::Forget(const std::string& path) {
  base::MutexLock lock(mu_);
  DropLocked(path);
}

base::Result<std::shared_ptr<const ActivityHistoryDay>> ActivityHistory::Index(const std::string& path, int fd) {
  // Held while the file is indexed, so two readers of a new day do not both build it; readers of
  // other days wait too.
  base::MutexLock lock(mu_);
  // Taken before the lines are read, so an append during indexing makes the next comparison fail
  // and the day is rebuilt.
  ActivityFileInfo info = TRY(Stat(fd, path));
  ++clock_;
  if (auto it = days_.find(path); it != days_.end()) {
    if (it->second.day->info == info) {
      it->second.used = clock_;
      return it->second.day;
    }
    DropLocked(path);
  }
  ActivityHistoryDay built = TRY(IndexActivityDay(fd, path, info));
  built.cost += static_cast<int64_t>(path.size());
  auto day = std::make_shared<const ActivityHistoryDay>(std::move(built));
  // An index over the whole budget is handed out uncached; making room for it would empty the
  // cache and still not suffice.
  if (day->cost > kActivityHistoryMaxBytes) return day;
  // Evicts the entry with the lowest used until both limits hold. With 4,000,000 bytes cached, a
  // day of 300,000 would pass 4,194,304, so at least one entry goes. Readers holding an evicted
  // day keep it alive through their shared_ptr.
  while (!days_.empty() && (days_.size() >= kActivityHistoryMaxDays || bytes_ + day->cost > kActivityHistoryMaxBytes)) {
    auto oldest = days_.begin();
    for (auto it = days_.begin(); it != days_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    bytes_ -= oldest->second.day->cost;
    days_.erase(oldest);
  }
  days_[path] = Entry{.day = day, .used = clock_};
  bytes_ += day->cost;
  return day;
}

base::Result<ActivityRecords> ActivityHistory::ReadDay(const std::string& path, int64_t from_ms, int64_t to_ms,
                                                       const std::optional<std::string>& stream,
                                                       const std::set<std::string>* turns, bool services_only) {
  ActivityRecords out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      Forget(path);
      return out;
    }
    return base::Errno("open", path, errno);
  }
  std::shared_ptr<const ActivityHistoryDay> day = TRY(Index(path, fd.get()));
  std::unordered_map<std::string, const ActivityHistoryRow*> selected;
  for (const ActivityHistoryRow& row : day->rows) {
    if (row.ts < from_ms || row.ts > to_ms) continue;
    if (stream && row.stream != *stream) continue;
    if (turns && !turns->contains(row.turn_id)) continue;
    // File order decides: a later matching line replaces an earlier one even if its ts is lower.
    // The pointers stay valid because day holds the index.
    selected[row.turn_id] = &row;
  }
  std::string line;
  for (const auto& [turn, row] : selected) {
    if (services_only && !row->services) {
      ActivityRecord bare;
      bare.ts = row->ts;
      bare.turn_id = row->turn_id;
      bare.stream = row->stream;
      out.emplace(turn, std::move(bare));
      continue;
    }
    TRY(ReadAt(fd.get(), path, row->offset, row->length, line));
    std::optional<ActivityRecord> record = DecodeRecord(line);
    // A line that changed since it was indexed is dropped.
    if (!record || record->turn_id != row->turn_id || record->stream != row->stream || record->ts != row->ts) continue;
    out.emplace(turn, std::move(*record));
  }
  return out;
}

base::Result<ActivityRecords> ActivityHistory::Records(const std::string& folder, int64_t from_ms, int64_t to_ms,
                                                       const std::set<std::string>& turns) {
  ActivityRecords out;
  out.reserve(turns.size());
  for (const std::string& path : platform::activityfiles::internal::ActivityDayPaths(folder, from_ms, to_ms)) {
    ActivityRecords day = TRY(ReadDay(path, from_ms, to_ms, std::nullopt, &turns, false));
    for (auto& [turn, record] : day) {
      // Done here and not in ReadDay, whose direct callers get the previews as stored.
      eventlog::RestoreToolPreviews(record.flow);
      out.insert_or_assign(turn, std::move(record));
    }
  }
  return out;
}

size_t ActivityHistory::CachedDays() const {
  base::MutexLock lock(mu_);
  return days_.size();
}

int64_t ActivityHistory::CachedBytes() const {
  base::MutexLock lock(mu_);
  return bytes_;
}

// Looks at the path alone; a cached index may be out of date until Index compares it with the
// file.
bool ActivityHistory::IsCached(const std::string& path) const {
  base::MutexLock lock(mu_);
  return days_.contains(path);
}

}  // namespace domain::conversation
