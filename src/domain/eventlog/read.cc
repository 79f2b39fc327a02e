// Reading the day files back: range reads with filters and hard byte limits, single-event
// lookups, and Turn and task-run snapshots. Every read is bounded by the size of a day file,
// of a line and of the returned events, whatever the size of the files on disk.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "domain/eventlog/day_files.h"
#include "domain/eventlog/public/log.h"
#include "platform/bufio/reader.h"
#include "platform/eventfiles/event_files.h"
#include "platform/filestore/filestore.h"

namespace domain::eventlog {
namespace {

namespace bufio = platform::bufio;
namespace ef = platform::eventfiles;

// Finds stored events by scanning day files, since no index is kept here. The lookups and
// snapshots at the end turn their ids into filters, and EventsNear turns a time hint into a window
// for Log::IterateRange. That walks the UTC days, has each day's files read, filtered and merged,
// and joins the days in order. The byte limit is applied per file, per day and over the whole
// range, and passing it is an error, never a shortened list. Reaching the event count limit
// instead ends the read normally.
constexpr int64_t kDayMs = 86400000;
constexpr size_t kMaxFileBytes = 32u << 20;
constexpr size_t kMaxRawLineBytes = 16u << 20;
constexpr size_t kReadBuffer = 1u << 20;
constexpr size_t kDefaultByteLimit = 4u << 20;

// Callers can lower the limit but not raise it: 1000 gives 1000, while 0, a negative value or 8
// MiB gives 4 MiB. The sign is tested before the cast, as a negative value would become a huge
// size_t.
size_t ByteLimit(const IteratorOptions& opts) {
  if (opts.max_bytes > 0 && opts.max_bytes < static_cast<int64_t>(kDefaultByteLimit)) {
    return static_cast<size_t>(opts.max_bytes);
  }
  return kDefaultByteLimit;
}

// Wraps the one sentinel whichever bound was passed, so callers test for kErrEventReadLimit and
// people read the reason and path.
base::Error DiagnosticLimitError(std::string_view reason, std::string_view path) {
  return base::Wrapf(kErrEventReadLimit, "{} ({}); Event Logs exceed the safe inspection limit; inspect manually: {}",
                     kErrEventReadLimit.text(), reason, path);
}

base::Error WithText(std::string prefix, const base::Error& cause) {
  return base::Error::WithCause(std::move(prefix) + cause.Message(), cause);
}

// Keeps the encoded length beside the event, so day and range totals are sums and nothing is
// encoded again.
struct Sized {
  Event ev;
  size_t bytes;  // length of its event line
};

// Size of the list encoded as one JSON array.
size_t EventsBytes(const std::vector<Sized>& list) {
  // Two brackets, the events, and a comma between neighbours: lines of 100 and 50 bytes give 2 +
  // 150 + 1 = 153.
  size_t n = 2;
  for (const Sized& s : list) n += s.bytes;
  if (!list.empty()) n += list.size() - 1;
  return n;
}

// An empty filter accepts any value, so no option can ask for events that lack a Profile;
// SnapshotForGlobalTurn removes the others itself. The time bound is checked only here, as the
// line reader's filter has no entry for it.
bool Matches(const Event& ev, const IteratorOptions& o) {
  auto eq = [](const std::string& want, const std::string& got) { return want.empty() || want == got; };
  return eq(o.event_id, ev.id) && eq(o.profile_id, ev.profile_id) && eq(o.kind, ev.kind) && eq(o.turn_id, ev.turn_id) &&
         eq(o.task_id, ev.task_id) && eq(o.task_run_id, ev.task_run_id) && (o.since == 0 || ev.ts >= o.since);
}

// Closes the descriptor on every return path; the negative result of a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns matching events in file order, not time order. Damaged, undecodable or unencodable lines
// are skipped, while a passed bound or an I/O error discards what was gathered.
base::Result<std::vector<Sized>> ReadEventsFile(const std::string& path, const IteratorOptions& opts) {
  std::vector<Sized> out;
  // Declared before the source and reader that use the descriptor, so it is closed after they are
  // destroyed.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A day without a file counts as a day without events, so a range may span days on which
    // nothing was logged.
    if (errno == ENOENT) return out;
    return WithText(fmt::format("eventlog: open {}: ", path), base::Errno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return WithText(fmt::format("eventlog: stat {}: ", path), base::Errno("stat", path, errno));
  }
  size_t size = static_cast<size_t>(st.st_size);
  // The whole file is refused before any line is read, even if the filters would match little of
  // it. Exactly 32 MiB still passes.
  if (size > kMaxFileBytes) return DiagnosticLimitError("file exceeds 32 MiB", path);

  const ef::EventFilter filter = {
      {"id", opts.event_id},     {"kind", opts.kind},       {"profile_id", opts.profile_id},
      {"turn_id", opts.turn_id}, {"task_id", opts.task_id}, {"task_run_id", opts.task_run_id},
  };
  const ef::EventReadMode mode = opts.projection ? ef::EventReadMode::kCompact : ef::EventReadMode::kFull;
  const size_t limit = ByteLimit(opts);
  // Starting at 1 and adding size + 1 per event gives the same total as EventsBytes: 100 and 50
  // bytes make 1 + 101 + 51 = 153.
  size_t running = 1;

  // Only the bytes up to the size taken above are read: lines appended meanwhile are not
  // seen, and the file bound holds however fast the file grows. The line reader streams each
  // line and never holds a bulk field whole; a line longer than the raw-line bound still ends
  // the read once the reader has passed it.
  bufio::FdSource source(fd.get(), path, size);
  bufio::Reader buffer(source, kReadBuffer);
  ef::EventLineReader lines(buffer, mode, filter);
  while (true) {
    base::Result<std::string> got = lines.Next();
    if (!got.ok() && base::Is(got.error(), base::kErrEOF)) break;
    // Only these two line errors go on to the checks below; any other error means the file itself
    // could not be read.
    if (!got.ok() && !base::Is(got.error(), ef::kErrMalformedEventRecord) &&
        !base::Is(got.error(), ef::kErrEventRecordTooLarge)) {
      return WithText(fmt::format("eventlog: read {}: ", path), got.error());
    }
    // Must come before the skip of damaged lines, or an overlong line that is also malformed would
    // be passed over instead of reported.
    if (lines.raw_size() > kMaxRawLineBytes || (!got.ok() && base::Is(got.error(), ef::kErrEventRecordTooLarge))) {
      return DiagnosticLimitError("raw line exceeds 16 MiB", path);
    }
    if (!got.ok()) continue;                        // a damaged line
    base::Result<Event> ev = ParseEventLine(*got);  // a rejected line comes back empty and fails here
    if (!ev.ok() || !Matches(*ev, opts)) continue;
    // The limit measures what is returned, not what is on disk, so the parsed event is encoded
    // again; in compact form it can be much shorter than its raw line.
    base::Result<std::string> encoded = EncodeEventLine(*ev);
    if (!encoded.ok()) continue;
    running += encoded->size() + 1;
    if (running > limit) return DiagnosticLimitError("returned event data exceeds limit", path);
    out.push_back(Sized{std::move(ev).release_value(), encoded->size()});
    // Counts this file alone. With a limit of 1 and three files, up to three events reach the
    // merge, and IterateRange trims the result.
    if (opts.limit > 0 && static_cast<int64_t>(out.size()) >= opts.limit) break;
  }
  return out;
}

// The main day file, then per subfolder every file named by the date and ending in ".jsonl".
std::vector<std::string> DayFilePaths(const std::string& dir, const std::vector<std::string>& subdirs,
                                      const std::string& date) {
  // Listed without checking that it exists, because ReadEventsFile treats a missing file as empty.
  std::vector<std::string> out = {DayFilePath(dir, date)};
  for (const std::string& sub : subdirs) {
    std::string folder = dir + "/" + sub;
    // A folder that cannot be listed adds nothing, like a pattern that matches nothing.
    base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(folder);
    if (!entries.ok()) continue;
    for (const platform::filestore::DirEntry& e : *entries) {
      std::string_view name = e.name;
      // The 6 is the length of ".jsonl"; the size test keeps date and ending from overlapping.
      // Names may have text between the two.
      if (name.size() >= date.size() + 6 && name.starts_with(date) && name.ends_with(".jsonl")) {
        out.push_back(folder + "/" + e.name);
      }
    }
  }
  return out;
}

// One failing file fails the whole day.
base::Result<std::vector<Sized>> ReadMergedFiles(const std::vector<std::string>& paths, const IteratorOptions& opts) {
  std::vector<Sized> day;
  for (const std::string& path : paths) {
    std::vector<Sized> got = TRY(ReadEventsFile(path, opts));
    for (Sized& s : got) day.push_back(std::move(s));
    // Each file has had the full limit to itself, so the sum is checked after every file; at most
    // about two limits' worth of events is held at once.
    if (EventsBytes(day) > ByteLimit(opts)) return DiagnosticLimitError("returned event data limit", path);
  }
  // Events with equal time stamps keep path order, then line order, so those of the main file come
  // first.
  std::stable_sort(day.begin(), day.end(), [](const Sized& a, const Sized& b) { return a.ev.ts < b.ev.ts; });
  return day;
}

// Whole days are read around the hint because a Turn or run that crosses midnight has its events
// in two day files. Events more than a day from the hint can therefore come back too.
base::Result<std::vector<Event>> EventsNear(const Log* log, int64_t hint_ms, const IteratorOptions& opts) {
  if (log == nullptr) return base::Error::New("turntree: eventlog not configured");
  int64_t start, end;
  if (hint_ms <= 0) {
    end = log->NowMs();
    start = end - 2 * kDayMs;
  } else {
    start = hint_ms - kDayMs;
    end = hint_ms + kDayMs;
  }
  return log->IterateRange(base::FromUnixMilli(start), base::FromUnixMilli(end), opts);
}

base::Result<Event> FindEvent(const std::vector<Event>& events, std::string_view id) {
  for (const Event& ev : events) {
    if (ev.id == id) return ev;
  }
  return kErrEventNotFound;
}

// Each field takes its first non-empty value, so the fields may come from different events.
TurnSnapshot SnapshotForTurn(std::string_view turn_id, std::vector<Event> events, TurnTree tree) {
  TurnSnapshot snap;
  snap.turn_id = std::string(turn_id);
  for (const Event& ev : events) {
    if (snap.profile_id.empty()) snap.profile_id = ev.profile_id;
    if (snap.agent_id.empty()) snap.agent_id = ev.agent_id;
    if (snap.stream.empty()) snap.stream = ev.stream;
    // The Profile is not waited for: a global Turn has none, and a Profile filter has already made
    // it the same on every event.
    if (!snap.agent_id.empty() && !snap.stream.empty()) break;
  }
  snap.tree = std::move(tree);
  snap.events = std::move(events);
  return snap;
}

}  // namespace

// Days are joined oldest first and not sorted again; the order by time holds within each day's
// merged files. A start after the end gives an empty list.
base::Result<std::vector<Event>> Log::IterateRange(base::SystemTime start, base::SystemTime end,
                                                   const IteratorOptions& opts) const {
  std::vector<Event> out;
  int64_t cursor = base::UnixMilli(start);
  const int64_t last = base::UnixMilli(end);
  if (cursor > last) return out;
  // Every UTC day the range touches: from the start of the start's day, so that the end's day
  // is read even when its time of day is earlier than the start's (an hour across midnight).
  cursor -= ((cursor % kDayMs) + kDayMs) % kDayMs;
  size_t bytes = 2;
  // For 23:30 to 00:30 the cursor starts at midnight of the first day, and the next midnight is
  // still before the end, so both files are read.
  while (cursor <= last) {
    std::vector<Sized> day = TRY(ReadMergedFiles(DayFilePaths(dir_, read_subdirs_, UTCDateText(cursor)), opts));
    for (Sized& s : day) {
      bytes += s.bytes + (out.empty() ? 0 : 1);
      out.push_back(std::move(s.ev));
    }
    // Tested before the count limit, so a result over the byte limit fails even if trimming would
    // have made it fit.
    if (bytes > ByteLimit(opts)) return DiagnosticLimitError("returned event data limit", dir_);
    if (opts.limit > 0 && static_cast<int64_t>(out.size()) >= opts.limit) {
      out.resize(static_cast<size_t>(opts.limit));
      return out;
    }
    cursor += kDayMs;
  }
  return out;
}

base::Result<Event> EventForTurnInProfile(const Log* log, std::string_view profile_id, std::string_view event_id,
                                          std::string_view turn_id, int64_t hint_ms) {
  if (log == nullptr) return base::Error::New("eventlog: not configured");
  // An empty id would mean no filter and let every event through.
  if (event_id.empty()) return base::Error::New("eventlog: empty event id");
  IteratorOptions opts{.event_id = std::string(event_id),
                       .profile_id = std::string(profile_id),
                       .turn_id = std::string(turn_id),
                       .limit = 1};
  std::vector<Event> events = TRY(EventsNear(log, hint_ms, opts));
  return FindEvent(events, event_id);
}

// Works like the Turn lookup, with the task and run ids as filters; an empty one of these matches
// any value.
base::Result<Event> EventForTaskRunInProfile(const Log* log, std::string_view profile_id, std::string_view event_id,
                                             std::string_view task_id, std::string_view run_id, int64_t hint_ms) {
  if (log == nullptr) return base::Error::New("eventlog: not configured");
  if (event_id.empty()) return base::Error::New("eventlog: empty event id");
  IteratorOptions opts{.event_id = std::string(event_id),
                       .profile_id = std::string(profile_id),
                       .task_id = std::string(task_id),
                       .task_run_id = std::string(run_id),
                       .limit = 1};
  std::vector<Event> events = TRY(EventsNear(log, hint_ms, opts));
  return FindEvent(events, event_id);
}

// A Turn with no events in the window gives a snapshot with an empty event list, not an error. A
// null log is reported by EventsNear.
base::Result<TurnSnapshot> SnapshotForTurnInProfile(const Log* log, std::string_view profile_id,
                                                    std::string_view turn_id, int64_t hint_ms) {
  if (turn_id.empty()) return base::Error::New("turntree: empty turn id");
  IteratorOptions opts{.profile_id = std::string(profile_id), .turn_id = std::string(turn_id)};
  std::vector<Event> events = TRY(EventsNear(log, hint_ms, opts));
  TurnTree tree = TRY(Build(events));
  return SnapshotForTurn(turn_id, std::move(events), std::move(tree));
}

base::Result<TurnSnapshot> SnapshotForGlobalTurn(const Log* log, std::string_view turn_id, int64_t hint_ms) {
  if (turn_id.empty()) return base::Error::New("turntree: empty turn id");
  IteratorOptions opts{.turn_id = std::string(turn_id)};
  std::vector<Event> events = TRY(EventsNear(log, hint_ms, opts));
  // Done before Build so that events of a Profile do not enter the tree or its totals. They have
  // already counted toward the byte limit.
  std::erase_if(events, [](const Event& ev) { return !ev.profile_id.empty(); });
  TurnTree tree = TRY(Build(events));
  return SnapshotForTurn(turn_id, std::move(events), std::move(tree));
}

base::Result<TaskRunSnapshot> SnapshotForTaskRunInProfile(const Log* log, std::string_view profile_id,
                                                          std::string_view task_id, std::string_view run_id,
                                                          int64_t hint_ms) {
  if (run_id.empty()) return base::Error::New("turntree: empty task run id");
  IteratorOptions opts{
      .profile_id = std::string(profile_id), .task_id = std::string(task_id), .task_run_id = std::string(run_id)};
  std::vector<Event> events = TRY(EventsNear(log, hint_ms, opts));
  TaskRunSnapshot snap;
  snap.tree = TRY(Build(events));
  // The ids are those asked for, while Profile and agent come from the events found, so with no
  // events these two stay empty.
  snap.task_id = std::string(task_id);
  snap.run_id = std::string(run_id);
  for (const Event& ev : events) {
    if (snap.profile_id.empty()) snap.profile_id = ev.profile_id;
    if (!ev.agent_id.empty()) {
      snap.agent_id = ev.agent_id;
      break;
    }
  }
  // Moved last, because Build and the loop above still read the list.
  snap.events = std::move(events);
  return snap;
}

}  // namespace domain::eventlog
