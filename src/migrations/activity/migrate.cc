/*
 * Rebuilds the activity day files from the event files, once per events folder: a marker file
 * makes later runs return at once. Events are first split on disk into one source file per
 * execution, so that a single execution at a time is held in memory. Each source is then projected
 * to a Record, and the Records are gathered in one stage file per destination. The stages are
 * merged into the day files at the end, and the marker is written only when every Profile lookup
 * succeeded; otherwise the next run repeats the whole work.
 */
#include "migrations/activity/migrate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "domain/conversation/public/backstage/backstage.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/flow.h"
#include "platform/activityfiles/activity.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/bufio/reader.h"
#include "platform/digest/digest.h"
#include "platform/eventfiles/event_files.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace migrations::activity {
namespace {

namespace ef = platform::eventfiles;
namespace fs = platform::filestore;
using domain::eventlog::Event;
using domain::eventlog::FlowStep;
using Record = platform::activityfiles::ActivityRecord<FlowStep>;

// One source line may hold a whole compact event line plus the rest of its record.
constexpr int64_t kSourceLineLimit = 17825792;
// One execution's events are rebuilt in memory: their data plus 512 bytes each, at most.
constexpr int64_t kSourceBudget = 32 << 20;
// Charged even for an event without data, so that many small events reach the budget too: 65536 of
// them use exactly 33554432 bytes, and the next one is refused.
constexpr int64_t kSourceEventOverhead = 512;
constexpr size_t kStageReadBuffer = 65536;
// Used for a Turn when none of its events names a stream.
constexpr std::string_view kDefaultStream = "in-app-default";

// Decides what gets staged: an event of a kind not listed is dropped before it reaches a source
// file. The start and completion kinds that Bounds looks for have to be in the list, or the
// records would lose their elapsed time.
bool IsActivitySourceKind(std::string_view kind) {
  static const std::set<std::string_view, std::less<>> kKinds = {
      "turn.started",     "turn.completed",    "task_run.started",  "task_run.completed", "invoker.request",
      "invoker.response", "agent.message",     "agent.reasoning",   "agent.tool_use",     "agent.tool_result",
      "mcp.tool_request", "mcp.tool_response", "capture.requested", "capture.result",     "entities.requested",
      "entities.result",  "search.fts",        "search.expand",     "search.rerank",
  };
  return kKinds.contains(kind);
}

// The migration's own folder in the events folder, removed with its contents on every way
// out.
class WorkFolder {
 public:
  // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
  // mutable string; afterwards it is the folder's real path.
  static base::Result<WorkFolder> Make(const std::string& events_dir) {
    std::string pattern = platform::paths::Join({events_dir, ".activity-migration-XXXXXX"});
    if (::mkdtemp(pattern.data()) == nullptr) return base::Errno("mkdtemp", pattern, errno);
    return WorkFolder(std::move(pattern));
  }
  // The path is cleared explicitly because a moved-from string may keep its text, and the
  // destructor of the old object would then delete the folder still in use.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // A destructor cannot return an error, so a folder left behind is logged and does not fail the
    // migration.
    if (ec) base::log::Printf("activity: remove {}: {}", path_, ec.message());
  }
  const std::string& path() const { return path_; }

 private:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Closes the descriptor on every return path. A negative value, from a failed open, is held but
// not closed.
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

// Used for staged Events as well as rebuilt Records. Mode 0600 keeps these copies of conversation
// data to their owner.
template <class T>
base::Error AppendActivityLine(const std::string& path, const T& record) {
  return fs::AppendJSONL(path, record, 0600);
}

// Events of one execution (Profile, Agent, Turn, Task, run) share a file, whatever day file
// they came from.
std::string SourceName(const Event& ev) {
  // Encoding the parts as a JSON array keeps their borders: "a","bc" and "ab","c" give different
  // keys, where plain joining would give the same one. The hash turns ids with any characters into
  // a file name of fixed length.
  std::vector<std::string> key = {ev.profile_id, ev.agent_id, ev.turn_id, ev.task_id, ev.task_run_id};
  base::Result<std::string> json = base::json::Marshal(key);
  return platform::digest::Sha256Hex(json.ok() ? *json : std::string()) + ".jsonl";
}

// Sorts the usable events of one day file into the source files of their executions. Unreadable,
// unparsable or unrelated lines are skipped so that one bad line does not stop the migration,
// while a real read or write error does.
base::Error StageActivityEvents(const std::string& file, const std::string& sources) {
  // Declared before source and buffer, so the descriptor is closed after the readers that use it
  // are gone.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno("open", file, errno);
  platform::bufio::FdSource source(fd.get(), file);
  platform::bufio::Reader buffer(source, kStageReadBuffer);
  // The compact form leaves the bulky texts (prompts, tool output, raw output) out: the rows
  // rebuilt from it never show them.
  ef::EventLineReader lines(buffer, ef::EventReadMode::kCompact);
  for (int64_t n = 1;; ++n) {
    base::Result<std::string> line = lines.Next();
    if (!line.ok()) {
      const base::Error& err = line.error();
      if (base::Is(err, base::kErrEOF)) return {};
      if (base::Is(err, ef::kErrEventRecordTooLarge) || base::Is(err, ef::kErrMalformedEventRecord)) {
        base::log::Printf("activity: skip unreadable event in {} line {}: {}", file, n, err);
        continue;
      }
      return base::Wrapf(err, "activity: read {} line {}: {}", file, n, err);
    }
    base::Result<Event> parsed = domain::eventlog::ParseEventLine(*line);
    if (!parsed.ok()) continue;
    Event ev = std::move(parsed).release_value();
    // Without a Turn or a Task run there is no execution to put the event under.
    if (ev.turn_id.empty() && ev.task_run_id.empty()) continue;
    if (!IsActivitySourceKind(ev.kind)) continue;
    // The Profile is settled before SourceName is computed, as it is part of the key: one
    // assistant Turn logged under two Profiles must end up in one source file.
    if (!ev.turn_id.empty() && ev.agent_id == "assistant") {
      // The assistant's Turns belong to no Profile, whichever Profile they were logged under.
      ev.profile_id.clear();
    } else if (ev.profile_id.empty()) {
      ev.profile_id = "default";
    }
    TRY(AppendActivityLine(platform::paths::Join({sources, SourceName(ev)}), ev));
  }
}

// Loads one execution into memory, in time order. Going over the budget gives
// kErrEventRecordTooLarge, which MigrateActivity takes as a reason to skip this execution; its
// other errors end the migration.
base::Result<std::vector<Event>> ReadActivitySource(const std::string& path) {
  std::vector<Event> events;
  int64_t budget = 0;
  TRY(fs::ScanJSONL<Event>(path, kSourceLineLimit, [&](Event ev) -> base::Error {
    budget += static_cast<int64_t>(ev.data.text.size()) + kSourceEventOverhead;
    if (budget > kSourceBudget) return ef::kErrEventRecordTooLarge;
    events.push_back(std::move(ev));
    return {};
  }));
  // The events may come from several day files. The sort is stable so that events with equal
  // timestamps stay in the order they were staged.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.ts < b.ts; });
  return events;
}

// A rebuilt record with the Profile and Agent it belongs to, which are needed to find its folder.
struct Projection {
  Record record;
  std::string profile_id;
  std::string agent_id;
};

// Keeps the first non-empty value. The ids in the file key are equal in all events of a source;
// the stream is not part of the key, so there the earliest event that names one decides.
void SetFirst(std::string& into, const std::string& value) {
  if (into.empty()) into = value;
}

// The bounds of one execution: the earliest start, the latest completion, the latest event.
struct Bounds {
  int64_t started = 0;
  bool has_started = false;
  int64_t completed = 0;
  bool has_completed = false;
  int64_t latest = 0;

  // Takes events in any order and copes with repeats: with starts at 120 and 100 and completions
  // at 800 and 900, started is 100 and completed 900.
  void Add(const Event& ev, std::string_view start_kind, std::string_view end_kind) {
    if (ev.kind == start_kind && (!has_started || ev.ts < started)) {
      started = ev.ts;
      has_started = true;
    }
    if (ev.kind == end_kind && (!has_completed || ev.ts > completed)) {
      completed = ev.ts;
      has_completed = true;
    }
    // Stays 0 when no event has a positive timestamp; the projections then give up, as the record
    // would have no day.
    latest = std::max(latest, ev.ts);
  }
  // An execution without a completion is dated by its latest event. The elapsed time is set only
  // when both ends are known and in order: a start at 100 and a completion at 900 give 800, a
  // completion before the start leaves the field untouched.
  void Fill(Record& r) const {
    r.ts = has_completed ? completed : latest;
    if (has_started && has_completed && started > 0 && completed >= started) r.elapsed_ms = completed - started;
  }
};

// The cleaned rows of the execution, or nothing when they cannot be rebuilt.
std::optional<std::vector<FlowStep>> Flow(const std::vector<Event>& events, std::string_view what,
                                          const std::string& id) {
  base::Result<std::vector<FlowStep>> flow = domain::eventlog::BuildFlow(events);
  if (!flow.ok()) {
    // Only this execution is lost; the caller goes on with the next source.
    base::log::Printf("activity: project {} {}: {}", what, id, flow.error());
    return std::nullopt;
  }
  return domain::conversation::CleanFlowMessages(std::move(flow).release_value());
}

// Projects a Task run, which needs an Agent, a Task and a run id to be recorded. The record's Turn
// id and stream are left unset, even if the events carry them.
std::optional<Projection> ProjectHistoricalTaskActivity(const std::vector<Event>& events) {
  Projection p;
  Bounds bounds;
  for (const Event& ev : events) {
    SetFirst(p.profile_id, ev.profile_id);
    SetFirst(p.agent_id, ev.agent_id);
    SetFirst(p.record.task_id, ev.task_id);
    SetFirst(p.record.task_run_id, ev.task_run_id);
    bounds.Add(ev, domain::eventlog::kKindTaskRunStarted, domain::eventlog::kKindTaskRunCompleted);
  }
  if (p.agent_id.empty() || p.record.task_id.empty() || p.record.task_run_id.empty() || bounds.latest == 0) {
    return std::nullopt;
  }
  std::optional<std::vector<FlowStep>> flow = Flow(events, "Task run", p.record.task_run_id);
  if (!flow) return std::nullopt;
  bounds.Fill(p.record);
  p.record.activity_count = domain::eventlog::ActivityCount(*flow);
  p.record.flow = std::move(*flow);
  return p;
}

std::optional<Projection> ProjectHistoricalActivity(const std::vector<Event>& events) {
  if (events.empty()) return std::nullopt;
  // The first event is enough to tell a Task run from a Turn, because the run id is part of the
  // file key and so the same throughout the source.
  if (!events.front().task_run_id.empty()) return ProjectHistoricalTaskActivity(events);
  Projection p;
  Bounds bounds;
  for (const Event& ev : events) {
    SetFirst(p.profile_id, ev.profile_id);
    SetFirst(p.agent_id, ev.agent_id);
    SetFirst(p.record.stream, ev.stream);
    bounds.Add(ev, domain::eventlog::kKindTurnStarted, domain::eventlog::kKindTurnCompleted);
  }
  if (p.agent_id.empty() || bounds.latest == 0) return std::nullopt;
  std::optional<std::vector<FlowStep>> flow = Flow(events, "Turn", events.front().turn_id);
  if (!flow) return std::nullopt;
  p.record.turn_id = events.front().turn_id;
  if (p.record.stream.empty()) p.record.stream = kDefaultStream;
  bounds.Fill(p.record);
  p.record.activity_count = domain::eventlog::ActivityCount(*flow);
  p.record.flow = std::move(*flow);
  return p;
}

// The activity day file a record belongs in; an error when the Profile root or the Agent id
// cannot name a folder.
base::Result<std::string> Destination(const std::string& root, const Projection& p) {
  platform::paths::ProfileRoot profile = TRY(platform::paths::NewProfileRoot(root));
  std::string folder = TRY(platform::activityfiles::ActivityDir(profile, p.agent_id));
  // The day comes from the record's ts, the completion time if there is one, so a Turn begun on
  // one day and completed on the next goes by the second.
  return platform::activityfiles::ActivityDayPath(folder, p.record.ts);
}

}  // namespace

base::Error MigrateActivity(const std::string& events_dir, const ProfileRootResolver& resolve) {
  std::string marker = platform::paths::Join({events_dir, std::string(kMarkerName)});
  struct stat st;
  // The marker's existence is what counts, not its content. Any failure other than a missing file
  // is returned, since it leaves open whether the migration was done.
  if (::stat(marker.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::Errno("stat", marker, errno);

  TRY(fs::MkdirAll(events_dir, 0755));
  WorkFolder work = TRY(WorkFolder::Make(events_dir));
  std::string sources = platform::paths::Join({work.path(), "sources"});
  if (::mkdir(sources.c_str(), 0700) != 0) return base::Errno("mkdir", sources, errno);

  std::vector<std::string> day_files = TRY(ef::ListEventFiles(events_dir, {"mcp"}));
  // Every event file is staged before any source is read, because one execution may be spread over
  // several day files.
  for (const std::string& file : day_files) TRY(StageActivityEvents(file, sources));

  std::map<std::string, std::string> stages;  // destination day file -> stage file
  std::vector<base::Error> unresolved;
  std::vector<fs::DirEntry> entries = TRY(fs::ReadDir(sources));
  for (const fs::DirEntry& entry : entries) {
    if (entry.is_dir) continue;
    base::Result<std::vector<Event>> events = ReadActivitySource(platform::paths::Join({sources, entry.name}));
    if (!events.ok()) {
      if (base::Is(events.error(), ef::kErrEventRecordTooLarge)) {
        base::log::Printf("activity: skip oversized execution source {}", entry.name);
        continue;
      }
      return events.error();
    }
    std::optional<Projection> p = ProjectHistoricalActivity(*events);
    if (!p) continue;

    // Assistant Turns had their Profile cleared during staging, so this is where they are given
    // the default Profile's folder.
    std::string profile_id = p->profile_id.empty() ? "default" : p->profile_id;
    base::Result<std::optional<std::string>> root = resolve(profile_id);
    if (!root.ok()) {
      // Tried again at the next start; the other records are merged meanwhile.
      unresolved.push_back(
          base::Wrapf(root.error(), "activity: resolve Profile {}: {}", base::Quote(profile_id), root.error()));
      continue;
    }
    if (!root->has_value()) continue;  // the Profile was deleted since
    base::Result<std::string> destination = Destination(**root, *p);
    if (!destination.ok()) {
      // A record that can never have a folder (an Agent id such as "..") would otherwise keep
      // the whole migration from ever completing.
      base::log::Printf("activity: skip {} of Agent {} in Profile {}: {}", p->record.Key(), base::Quote(p->agent_id),
                        base::Quote(profile_id), destination.error());
      continue;
    }
    // Records for the same Agent folder and day share a stage. The new entry is already counted
    // when its name is made, so the first stage is stage-0 and the second stage-1.
    auto [it, added] = stages.try_emplace(*destination);
    if (added) it->second = platform::paths::Join({work.path(), fmt::format("stage-{}.jsonl", stages.size() - 1)});
    TRY(AppendActivityLine(it->second, p->record));
  }

  // std::map keeps the destinations in byte order.
  for (const auto& [destination, stage] : stages) TRY(platform::activityfiles::MergeActivityDay(destination, stage));
  // Returning before the marker is written makes the next run start over. It then brings the same
  // records again, including those merged now.
  if (!unresolved.empty()) return base::Join(std::move(unresolved));
  // Written last: a run that stops earlier leaves no marker and is repeated.
  return platform::atomicfile::Write(marker, "complete\n", 0600);
}

}  // namespace migrations::activity
