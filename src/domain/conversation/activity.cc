// A Turn's activity: snapshots of its live activity merged with its Service cards, saved to
// the Agent's activity day files and published as "chat:turn-activity"; the Service cards
// themselves; and the saved activity put back onto history pages.

#include "domain/conversation/activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/format.h"
#include "base/log.h"
#include "domain/conversation/internal.h"
#include "domain/conversation/public/backstage/backstage.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/transcript_read.h"
#include "domain/usage/public/ledger.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::conversation {

namespace {

using eventlog::FlowStep;

// Appends activity records to per-day files and later folds them back into transcript bubbles.
// Live flow comes from the eventlog and cards from the shared ActivityState, whose mutex covers
// both the merge and the append. Readers take a Turn's last record and do not add up earlier ones,
// so each card append repeats the Turn's cards so far. A snapshot with running false drops those
// cards and therefore belongs after the last recording. History reads go through the day-index
// cache without taking the activity lock.
constexpr int64_t kProjectionBefore = 3'600'000;
// A snapshot is stamped when it is saved, which can be long after the reply, so the window reaches
// 48 hours forward. A card record bears the Turn's earlier time, hence one hour back.
constexpr int64_t kProjectionAfter = 172'800'000;
constexpr int64_t kPipelineTotalBefore = 172'800'000;
constexpr int64_t kPipelineTotalAfter = 60'000;

// The kind alone is not enough: MergeServiceActivity dereferences the service after this check.
bool IsCard(const FlowStep& step) { return step.kind == "service" && step.service.has_value(); }

bool SameService(const eventlog::ServiceActivity& a, const eventlog::ServiceActivity& b) {
  return a.id == b.id && a.profile_id == b.profile_id && a.agent_id == b.agent_id;
}

// A writer killed in the middle of a line leaves the day file without its last newline; the
// next record would be glued to that fragment and lost with it. End the fragment first.
void EndTornLine(const std::string& path) {
  // Without O_CREAT a day file that does not exist yet fails here and is left to the append.
  // O_RDWR is needed because the last byte is read before anything is written.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  char last = '\n';
  // The size test comes first because an empty file has no last byte to read. A file ending in a
  // brace gets one newline; one ending in a newline is left alone.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    ssize_t n;
    do n = ::write(fd, "\n", 1);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
}

// Local midnight of a "YYYY-MM-DD" date and of the day after, in Unix ms.
bool ParseDayName(const std::string& stem, int64_t& start, int64_t& end) {
  if (stem.size() != 10 || stem[4] != '-' || stem[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (stem[i] < '0' || stem[i] > '9') return false;
  struct tm day {};
  day.tm_year = std::stoi(stem.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(stem.substr(5, 2)) - 1;
  day.tm_mday = std::stoi(stem.substr(8, 2));
  if (day.tm_mon < 0 || day.tm_mon > 11 || day.tm_mday < 1 || day.tm_mday > 31) return false;
  day.tm_isdst = -1;
  struct tm next = day;
  // mktime turns 32 January into 1 February. Going through the calendar instead of adding 24 hours
  // keeps the end right on days of 23 or 25 hours.
  ++next.tm_mday;
  time_t a = ::mktime(&day), b = ::mktime(&next);
  if (a == -1 || b == -1) return false;
  start = static_cast<int64_t>(a) * 1000;
  end = static_cast<int64_t>(b) * 1000;
  return true;
}

}  // namespace

std::string JoinedThinking(const std::vector<FlowStep>& flow) {
  std::string out;
  for (const FlowStep& step : flow) {
    if (step.kind != "thinking" || step.text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += step.text;
  }
  return out;
}

bool HasServiceCard(const std::vector<FlowStep>& flow) { return std::any_of(flow.begin(), flow.end(), IsCard); }

std::vector<FlowStep> MergeServiceActivity(std::vector<FlowStep> flow, const std::vector<FlowStep>& steps) {
  for (const FlowStep& step : steps) {
    if (!IsCard(step)) continue;
    auto it = std::find_if(flow.begin(), flow.end(), [&](const FlowStep& have) {
      return IsCard(have) && SameService(*have.service, *step.service);
    });
    if (it == flow.end()) {
      flow.push_back(step);
      continue;
    }
    // Only actions are merged; the other fields of the card already there stay. Held [read, write]
    // and new [write, send] give [read, write, send].
    std::vector<std::string>& actions = it->service->actions;
    for (const std::string& action : step.service->actions)
      if (std::find(actions.begin(), actions.end(), action) == actions.end()) actions.push_back(action);
  }
  return flow;
}

std::shared_ptr<Owner::ActivityState> Owner::NewActivityState() { return std::make_shared<ActivityState>(); }

base::Result<std::string> Owner::ActivityFolder(const std::string& agent) {
  platform::paths::ProfileRoot root;
  if (!options_.profile_root.empty()) root = TRY(platform::paths::NewProfileRoot(options_.profile_root));
  return platform::activityfiles::ActivityDir(root, agent);
}

// --- snapshots ---

std::optional<Owner::ActivitySnapshot> Owner::SnapshotTurnActivity(const std::string& agent, const std::string& stream,
                                                                   const std::string& turn_id, bool running,
                                                                   const TurnFailure& given) {
  if (turn_id.empty()) return std::nullopt;
  ActivityState& st = *activity_;
  // Held to the end, file append included, so that no card can be recorded between reading the
  // cards and saving the merged flow.
  base::MutexLock lock(st.mu);
  constexpr size_t kRememberedFailures = 64;
  TurnFailure failure = given;
  if (!failure.sentence.empty()) {
    if (st.failures.size() >= kRememberedFailures) st.failures.clear();
    st.failures[turn_id] = failure;
  } else if (auto known = st.failures.find(turn_id); known != st.failures.end()) {
    failure = known->second;
  }
  // A final snapshot ends the Turn's live activity and its cards, on every way out.
  internal::ScopeExit release([&]() NO_THREAD_SAFETY_ANALYSIS {
    // The guard is declared after the lock and so runs before the mutex is released; erasing from
    // cards depends on that order.
    if (running) return;
    if (options_.log) eventlog::ReleaseActivity(options_.log, {.profile_id = options_.profile_id, .turn_id = turn_id});
    st.cards.erase(turn_id);
  });
  int64_t now = NowMS();
  eventlog::TurnProjection projection;
  base::Error live_err;
  if (options_.log) {
    base::Result<eventlog::TurnProjection> live =
        eventlog::LiveActivity(options_.log, {.profile_id = options_.profile_id, .turn_id = turn_id});
    if (live.ok())
      projection = std::move(live).release_value();
    else
      live_err = live.error();
  }
  auto cards = st.cards.find(turn_id);
  bool has_cards = cards != st.cards.end() && !cards->second.empty();
  // A failed live read ends the snapshot only when there is nothing else to save. With cards the
  // record holds just those; with a failure sentence it holds the sentence and an empty flow.
  if (live_err && !has_cards) {
    base::log::Printf("chat: project Activity for {}: {}", turn_id, live_err);
    if (failure.sentence.empty()) return std::nullopt;
  }
  std::vector<FlowStep> flow = CleanFlowMessages(std::move(projection.flow));
  if (has_cards) flow = MergeServiceActivity(std::move(flow), cards->second);
  ActivityRecord record;
  record.ts = now;
  record.turn_id = turn_id;
  record.stream = stream;
  record.elapsed_ms = projection.tree.totals.elapsed_ms;
  record.activity_count = eventlog::ActivityCount(flow);
  record.flow = flow;
  record.failure = failure.sentence;
  record.failure_detail = failure.detail;
  base::Result<std::string> folder = ActivityFolder(agent);
  base::Error save_err = folder.ok() ? base::Error{} : folder.error();
  if (!save_err) {
    // Takes the time the record carries. A second clock reading around midnight could name another
    // day's file.
    EndTornLine(platform::activityfiles::ActivityDayPath(*folder, record.ts));
    save_err = platform::activityfiles::AppendActivity(*folder, record);
  }
  if (save_err) base::log::Printf("chat: save Activity for {}: {}", turn_id, save_err);
  return ActivitySnapshot{.tree = std::move(projection.tree), .flow = std::move(flow)};
}

// The snapshot has let go of the activity lock by the time Emit runs, so subscribers cannot hold
// up recordings. The event goes out even without a snapshot, then with its tree and flow left at
// their defaults.
void Owner::EmitPipelineActivity(const std::string& agent, const std::string& stream, bool running,
                                 const TurnOutput& output) {
  std::optional<ActivitySnapshot> snap = SnapshotTurnActivity(agent, stream, output.turn_id, running);
  TurnActivityEvent ev{.running = running, .turn_id = output.turn_id, .agent_id = agent, .stream = stream};
  if (snap) {
    ev.debug = std::move(snap->tree);
    ev.flow = std::move(snap->flow);
  }
  if (std::optional<TranscriptMeta> meta = TurnLedgerMeta(agent, output.turn_id)) {
    base::Result<std::string> text = base::json::Marshal(*meta);
    if (text.ok()) ev.meta.text = std::move(*text);
  }
  if (std::optional<int64_t> total = TurnPipelineTotal(agent, output.turn_id)) ev.pipeline_total = *total;
  Emit(std::move(ev));
}

std::optional<TranscriptMeta> Owner::TurnLedgerMeta(const std::string& agent, const std::string& turn_id) {
  if (turn_id.empty()) return std::nullopt;
  std::vector<TranscriptBubble> one{TranscriptBubble{
      .kind = std::string(memory::kBubbleMessage), .role = "agent", .ts = NowMS(), .turn_id = turn_id}};
  AttachLedgerMeta(agent, one);
  return one.front().meta;
}

std::optional<int64_t> Owner::TurnPipelineTotal(const std::string& agent, const std::string& turn_id) {
  if (turn_id.empty()) return std::nullopt;
  base::Result<std::string> dir = UsageDir(agent);
  if (!dir.ok()) return std::nullopt;
  int64_t now = NowMS();
  base::Result<std::vector<usage::Row>> rows =
      usage::ReadRange(*dir, now - kPipelineTotalBefore, now + kPipelineTotalAfter);
  if (!rows.ok()) return std::nullopt;
  // Sums the Turn's rows of roles other than agent and assistant: with 500 for the agent and 120
  // and 30 for other roles, the total is 150.
  usage::Totals totals;
  for (const usage::Row& row : *rows)
    if (row.turn_id == turn_id && row.role != "agent" && row.role != "assistant") totals.Add(row);
  if (totals.rows == 0) return std::nullopt;
  return totals.Total();
}

// --- Service cards ---

base::Error Owner::RecordServiceActivity(const std::string& agent, const std::string& stream,
                                         const std::string& turn_id, int64_t turn_ts,
                                         const eventlog::ServiceActivity& activity) {
  ActivityState& st = *activity_;
  {
    base::MutexLock lock(st.mu);
    std::vector<FlowStep> current;
    if (auto it = st.cards.find(turn_id); it != st.cards.end()) current = it->second;
    FlowStep step{.service = activity, .kind = "service", .label = activity.name};
    std::vector<FlowStep> merged = MergeServiceActivity(current, {step});
    // An equal merge means the Service and all its actions are already recorded, so neither a
    // second line nor a second event is needed.
    if (merged == current) return {};
    std::string folder = TRY(ActivityFolder(agent));
    ActivityRecord record;
    record.ts = turn_ts;
    record.turn_id = turn_id;
    record.stream = stream;
    // Recording Service A and then B writes a line with [A] and one with [A, B]; a line with B
    // alone would hide A from readers.
    record.flow = merged;
    EndTornLine(platform::activityfiles::ActivityDayPath(folder, turn_ts));
    if (base::Error err = platform::activityfiles::AppendActivity(folder, record))
      return base::Wrapf(err, "save Service card: {}", err);
    // Memory changes only after the append has succeeded. Updated earlier, a retry after a failed
    // save would look like a duplicate at the equality test and never reach the disk.
    st.cards[turn_id] = merged;
    st.outbox.push_back(ServiceActivityEvent{.agent_id = agent, .stream = stream, .turn_id = turn_id, .flow = merged});
    // Publishing waits on subscribers, which must not hold up other recordings and snapshots:
    // the events leave in order, after the lock, from whoever is not already publishing.
    if (st.publishing) return {};
    st.publishing = true;
  }
  for (;;) {
    ServiceActivityEvent ev;
    {
      base::MutexLock lock(st.mu);
      if (st.outbox.empty()) {
        // The emptiness test and this reset share one locked section. A recorder either queues
        // before the test and is served here, or finds publishing false and publishes itself, so
        // no event is stranded.
        st.publishing = false;
        return {};
      }
      ev = std::move(st.outbox.front());
      st.outbox.pop_front();
    }
    Emit(std::move(ev));
  }
}

std::function<base::Error(const eventlog::ServiceActivity&)> Owner::ServiceRecorder(const TurnInput& input) {
  // Fixed when the recorder is made, so cards recorded after midnight still go to the Turn's own
  // day. A user_ts of 0 or less falls back to the current time.
  int64_t turn_ts = input.user_ts > 0 ? input.user_ts : NowMS();
  // The strings are copied into the closure, but the Owner is held as a bare pointer and must
  // outlive the recorder.
  return [this, agent = input.agent_id, stream = input.stream, turn = input.turn_id,
          turn_ts](const eventlog::ServiceActivity& activity) {
    return RecordServiceActivity(agent, stream, turn, turn_ts, activity);
  };
}

// --- history ---

void Owner::AttachActivityProjections(const std::string& agent, const std::string& stream,
                                      std::vector<TranscriptBubble>& bubbles) {
  std::set<std::string> turns;
  int64_t lo = 0, hi = 0;
  for (const TranscriptBubble& b : bubbles) {
    if (b.kind != memory::kBubbleMessage || b.role != "agent" || b.turn_id.empty()) continue;
    if (turns.empty() || b.ts < lo) lo = b.ts;
    if (turns.empty() || b.ts > hi) hi = b.ts;
    turns.insert(b.turn_id);
  }
  if (turns.empty()) return;
  base::Result<std::string> folder = ActivityFolder(agent);
  if (!folder.ok()) return;
  // For replies at 10:00 and 12:00 the search runs from 09:00 to 12:00 two days later. A failed
  // read returns with the bubbles unchanged.
  base::Result<ActivityRecords> records =
      activity_->history.Records(*folder, lo - kProjectionBefore, hi + kProjectionAfter, turns);
  if (!records.ok()) return;
  for (TranscriptBubble& b : bubbles) {
    if (b.kind != memory::kBubbleMessage || b.role != "agent") continue;
    auto it = records->find(b.turn_id);
    if (it == records->end() || it->second.stream != stream) continue;
    const ActivityRecord& r = it->second;
    if (r.elapsed_ms) {
      if (!b.meta) b.meta.emplace();
      b.meta->elapsed_ms = *r.elapsed_ms;
    }
    b.activity_count = r.activity_count;
    if (!r.failure.empty()) {
      b.failure = r.failure;
      b.failure_detail = r.failure_detail;
    }
    // An empty flow, as saved for a failure without live activity, leaves the bubble's own flow
    // and thinking alone.
    if (!r.flow.empty()) {
      b.flow = r.flow;
      b.thinking = JoinedThinking(r.flow);
    }
  }
}

// Adds bubbles for Turns that have Service cards but no agent reply. It walks the day files from
// newest to oldest, asks the transcript about each candidate and sorts the finds into the page by
// time. On an error the page is unchanged, since the finds wait in a separate list until the end.
base::Error Owner::AttachServiceActivityWithoutReply(const std::string& agent, const std::string& stream,
                                                     std::vector<TranscriptBubble>& bubbles, bool older_bound,
                                                     int64_t max_cards, int64_t before_ts,
                                                     const std::string& turn_filter) {
  std::string folder = TRY(ActivityFolder(agent));
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(folder);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return entries.error();
  }
  int64_t lower = 0;
  if (older_bound && !bubbles.empty()) {
    lower = bubbles.front().ts;
    for (const TranscriptBubble& b : bubbles) lower = std::min(lower, b.ts);
  }
  std::set<std::string> seen;
  for (const TranscriptBubble& b : bubbles)
    if (b.role == "agent" && !b.turn_id.empty()) seen.insert(b.turn_id);
  std::set<std::string> only;
  if (!turn_filter.empty()) only.insert(turn_filter);
  std::vector<TranscriptBubble> added;
  std::sort(
      entries->begin(), entries->end(),
      [](const platform::filestore::DirEntry& a, const platform::filestore::DirEntry& b) { return a.name < b.name; });
  bool done = false;
  for (auto e = entries->rbegin(); e != entries->rend() && !done; ++e) {
    if (e->is_dir || e->name.size() <= 6 || !e->name.ends_with(".jsonl")) continue;
    int64_t day_start = 0, day_end = 0;
    if (!ParseDayName(e->name.substr(0, e->name.size() - 6), day_start, day_end)) continue;
    // A day starting at or after before_ts has nothing to offer, but earlier days may. At the
    // lower bound the loop can stop, because the remaining files are older still.
    if (before_ts >= 1 && day_start >= before_ts) continue;
    if (lower > 0 && lower >= day_end) break;
    // ReadDay includes both ends, so day_end - 1 keeps the next midnight out. Turns without cards
    // come back as bare records, which are needed to mark them as seen below.
    ActivityRecords day =
        TRY(activity_->history.ReadDay(platform::paths::Join({folder, e->name}), day_start, day_end - 1,
                                       std::optional<std::string>(stream), only.empty() ? nullptr : &only, true));
    std::vector<ActivityRecord*> newest;
    for (auto& [turn, record] : day) newest.push_back(&record);
    // The map has no fixed order; breaking ties by turn_id makes the choice under max_cards
    // repeatable.
    std::stable_sort(newest.begin(), newest.end(), [](const ActivityRecord* a, const ActivityRecord* b) {
      return a->ts != b->ts ? a->ts > b->ts : a->turn_id > b->turn_id;
    });
    for (ActivityRecord* r : newest) {
      // Marked before the bounds and card checks, so the newest record read decides for its Turn.
      // If that one has no cards, an older day's record cannot bring the Turn back.
      if (!seen.insert(r->turn_id).second) continue;
      if (r->ts < lower || (before_ts >= 1 && r->ts >= before_ts)) continue;
      std::vector<FlowStep> cards;
      for (const FlowStep& step : r->flow)
        if (IsCard(step)) cards.push_back(step);
      if (cards.empty()) continue;
      // The reply may lie outside the loaded page, so the transcript is asked about this Turn
      // alone. A read error ends the call, since the Turn might otherwise be shown as unanswered
      // by mistake.
      memory::TranscriptPageRequest req{.stream = stream, .limit = 1, .turn_id = r->turn_id};
      base::Result<memory::TranscriptPage> page = options_.profile_root.empty()
                                                      ? memory::ReadTranscriptPage(agent, req)
                                                      : [&]() -> base::Result<memory::TranscriptPage> {
        platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(options_.profile_root));
        return memory::ReadTranscriptPageAt(root, agent, req);
      }();
      if (!page.ok()) return page.error();
      bool replied = std::any_of(page->bubbles.begin(), page->bubbles.end(),
                                 [&](const memory::Bubble& b) { return b.role == "agent" && b.turn_id == r->turn_id; });
      if (replied) continue;
      added.push_back(TranscriptBubble{.kind = std::string(memory::kBubbleMessage),
                                       .role = "agent",
                                       .ts = r->ts,
                                       .stream = stream,
                                       .turn_id = r->turn_id,
                                       .flow = std::move(cards)});
      if (static_cast<int64_t>(added.size()) >= max_cards) {
        done = true;
        break;
      }
    }
  }
  if (added.empty()) return {};
  bubbles.insert(bubbles.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // Added bubbles stand behind the page's own, and the stable sort keeps them there on equal
  // timestamps.
  std::stable_sort(bubbles.begin(), bubbles.end(),
                   [](const TranscriptBubble& a, const TranscriptBubble& b) { return a.ts < b.ts; });
  return {};
}

}  // namespace domain::conversation
