#pragma once
// The application's one append-only event log: JSON-lines day files named by the UTC date of
// each event's own time stamp, live activity buffers of running Turns and task runs, and
// subscribers.
//
// One Log per application, opened by the composition root and closed at shutdown. Thread-safe:
// any thread may append, subscribe, read or close. Appends take the log lock, and inside it
// the live lock; subscribers run afterwards on the appending thread with no lock held, so a
// subscriber may append. Reads take no lock.
//
// Operations that callers may reach without a log (there is none when it could not open) are
// free functions taking a `Log*`: LiveActivity, ReleaseActivity, the lookups and snapshots,
// and the recording wrappers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/eventlog/public/event.h"
#include "domain/eventlog/public/flow.h"
#include "domain/eventlog/public/turn_tree.h"

namespace domain::eventlog {

inline constexpr base::Sentinel kErrEventNotFound{"eventlog: event not found"};
inline constexpr base::Sentinel kErrEventReadLimit{"eventlog: matching events exceed the read limit"};

// The truncation marker of oversized tool outputs (29 bytes).
inline constexpr std::string_view kTruncationMarker = "\n[Event Log output truncated]";
inline constexpr size_t kToolOutputLimit = 65536;
// Replies and user messages are cut the same way: one huge reply would otherwise make its
// whole day file too large to read, hiding every other Turn of that day. The transcript keeps
// the whole text.
inline constexpr size_t kConversationTextLimit = kToolOutputLimit;

// `text` cut to kConversationTextLimit bytes, marker included, at a character boundary.
void LimitConversationText(std::string& text);

// What an append gives back: the stored event, and the error of the append, if any. A failed
// file write still returns the built event (it reached live buffers and subscribers).
struct Appended {
  Event event;
  base::Error err;
};

// The tree and rows of one running Turn or task run.
struct TurnProjection {
  TurnTree tree;
  std::vector<FlowStep> flow;
};

// Filters and limits of a read.
struct IteratorOptions {
  bool projection = false;  // read lines in compact form (bulk data members dropped)
  std::string event_id;     // empty: no filter (so for every string below)
  int64_t max_bytes = 0;    // result byte limit; 0, or 4 MiB and above, mean 4 MiB
  std::string profile_id;
  std::string kind;
  std::string turn_id;
  std::string task_id;
  std::string task_run_id;
  int64_t since = 0;  // Unix ms; keep events at or after it; 0: no filter
  int64_t limit = 0;  // stop after this many events; 0 or less: no limit
};

struct TurnSnapshot {
  std::string profile_id;
  std::string turn_id;
  std::string agent_id;
  std::string stream;
  TurnTree tree;
  std::vector<Event> events;
};

struct TaskRunSnapshot {
  std::string profile_id;
  std::string task_id;
  std::string run_id;
  std::string agent_id;
  TurnTree tree;
  std::vector<Event> events;
};

class Log;
using Option = std::function<void(Log&)>;
using Subscriber = std::function<void(const Event&)>;

// Adds subfolders (of the events folder) whose day files are read with the main ones.
Option WithReadSubdirs(std::vector<std::string> names);
// The Debug-mode probe, asked at every append: while it answers true tool outputs are kept
// whole and the recording wrappers keep raw output.
Option WithDebugMode(std::function<bool()> probe);
// Replaces the clock (Unix milliseconds) that stamps events appended with time stamp 0.
Option WithClock(std::function<int64_t()> now_ms);

class Log {
 public:
  // Creates `dir` (0755, with parents). Errors: "eventlog: empty dir", "eventlog: mkdir %s: %w".
  static base::Result<std::unique_ptr<Log>> Open(std::string dir, std::vector<Option> options = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Forgets and closes the open day file and drops every live buffer; the log stays usable.
  base::Error Close();
  const std::string& Dir() const { return dir_; }

  // Appends an event stamped now. See AppendAt.
  template <class T>
  Appended Append(std::string_view kind, const T& data, const Context& ctx) {
    // Data too small for any cut is encoded where it stands instead of being copied first.
    if (MayBeCut(data)) return AppendAt(0, kind, data, ctx);
    return AppendData(0, kind, data, ctx);
  }
  // Appends an event with time stamp `ts` (Unix ms; 0 means now) to the day file of its UTC
  // date. `data` is any value with a JSON form; nullptr stores null. Errors: "eventlog: empty
  // kind", "eventlog: marshal data: %w", "eventlog: sanitize diagnostic images: %w",
  // "eventlog: rand: %w", "eventlog: marshal event: %w" (nothing stored); "eventlog: open %s:
  // %w", "eventlog: write: %w" (the event is still returned and dispatched).
  template <class T>
  Appended AppendAt(int64_t ts, std::string_view kind, T data, const Context& ctx);

  // Calls `fn` with every event appended afterwards, on the appending thread, after the log's
  // lock is released. Returns the unsubscribe function (safe to call twice, or from inside
  // `fn`). A missing `fn` gives an unsubscribe function that does nothing.
  std::function<void()> Subscribe(Subscriber fn);

  // True when a Debug-mode probe is set and answers true.
  bool DebugEnabled() const;

  // The events of the UTC days from `start`'s to `end`'s (same time of day, one day at a
  // time, so a window of N days reads N+1 day files), each day's main file and subfolder
  // files merged and stably sorted by time stamp. Takes no lock; sees each file up to its size
  // when opened. Errors: kErrEventReadLimit (wrapped with the reason and the path to inspect
  // by hand), "eventlog: open %s: %w", "eventlog: stat %s: %w", "eventlog: read %s: %w".
  base::Result<std::vector<Event>> IterateRange(base::SystemTime start, base::SystemTime end,
                                                const IteratorOptions& opts) const;
  // The log's clock, Unix milliseconds.
  int64_t NowMs() const { return now_ms_(); }

 private:
  friend Option WithReadSubdirs(std::vector<std::string>);
  friend Option WithDebugMode(std::function<bool()>);
  friend Option WithClock(std::function<int64_t()>);
  friend base::Result<TurnProjection> LiveActivity(const Log*, const Context&);
  friend void ReleaseActivity(Log*, const Context&);

  struct Subscription {
    Subscriber fn;
  };
  struct ActivityKey {
    std::string profile, turn, task, run;
    auto operator<=>(const ActivityKey&) const = default;
  };
  struct LiveBuffer {
    std::vector<Event> events;
    size_t bytes = 0;
    base::Error err;
  };

  explicit Log(std::string dir);
  static ActivityKey KeyForActivity(const Context& ctx);
  static ActivityKey KeyForActivity(const Event& ev);

  // What stands for a tool result too large to keep.
  static constexpr std::string_view kOmittedResult = R"({"omitted":true})";
  void LimitToolOutput(AgentToolResultData& d) const;
  void LimitToolOutput(MCPToolResponseData& d) const;
  // False when no cut of AppendAt can change `data`, whatever its kind (a size test).
  template <class T>
  static bool MayBeCut(const T& data);
  template <class T>
  Appended AppendData(int64_t ts, std::string_view kind, const T& data, const Context& ctx);
  // The buffer of the appending thread that an event's data is encoded into, so that an append
  // allocates only what it keeps: the line and the event's copy of the data. It is taken from
  // the thread for one append and given back after it, so an append made meanwhile (by a
  // subscriber) works in a buffer of its own.
  class DataBuffer {
   public:
    DataBuffer();
    ~DataBuffer();
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;
    std::string& text() { return text_; }

   private:
    std::string text_;
  };
  // `data` is the kind's data record as the JSON encoder wrote it.
  Appended AppendEncoded(int64_t ts, std::string_view kind, std::string_view data, const Context& ctx);
  // `escapes`: whether the event's data may hold a \u escape.
  static base::Result<std::string> EncodeLine(const Event& ev, bool escapes);
  void RefreshLiveSubscribers() REQUIRES(mu_);
  base::Error MakeDayFileCurrent(int64_t ts) REQUIRES(mu_);
  // The compact form of an event that may belong to a live buffer, made before the lock.
  struct Collectable {
    bool candidate = false;  // carries a Turn or Task run id
    // The compact event, once made (most events are never collected, so most never have one).
    std::optional<base::Result<Event>> compact;
    size_t bytes = 0;
  };
  Collectable PrepareActivity(std::string_view line, const Event& ev) const;
  static void Compact(std::string_view line, Collectable& c);
  void CollectActivity(Collectable c, std::string_view line, const Event& ev) REQUIRES(mu_);

  const std::string dir_;
  std::function<bool()> debug_probe_;
  std::vector<std::string> read_subdirs_;
  std::function<int64_t()> now_ms_;

  base::Mutex mu_;  // the log lock; taken before live_mu_
  int fd_ GUARDED_BY(mu_) = -1;
  std::string fd_date_ GUARDED_BY(mu_);
  int64_t fd_day_ GUARDED_BY(mu_) = 0;  // fd_date_ as days since 1970-01-01 (UTC)
  // A damaged line left at the end of the file (a failed write, or an earlier process killed
  // mid-write) is closed with a line feed before the next event, so that event stays readable.
  bool needs_newline_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Subscription>> subs_ GUARDED_BY(mu_);
  // The live entries of subs_, made again on every change, so that an append takes them with
  // one reference count instead of copying the list.
  std::shared_ptr<const std::vector<std::shared_ptr<Subscription>>> live_subs_ GUARDED_BY(mu_);

  mutable base::Mutex live_mu_ ACQUIRED_AFTER(mu_);
  std::map<ActivityKey, LiveBuffer> live_ GUARDED_BY(live_mu_);
  // Whether live_ holds a buffer, set with every change of it, so that an append of a Turn
  // nobody watches takes no live lock.
  std::atomic<bool> any_live_{false};
};

// Live activity of the running Turn or task run named by the Profile, Turn, Task and Task run
// ids of `ctx`: its tree and rows, built from the buffer's events stably sorted by time.
// Errors: kErrEventNotFound (no log, never started, released or closed), the buffer's error
// (kErrEventReadLimit once it passed 32 MiB).
base::Result<TurnProjection> LiveActivity(const Log* log, const Context& ctx);
// Drops the live buffer of `ctx`; later events of that key are not collected until another
// starting event arrives.
void ReleaseActivity(Log* log, const Context& ctx);

// Lookups and snapshots over the day files around `hint_ms` (its UTC day and the two
// neighbours; 0 or less means today and the two days before).
// Errors: "eventlog: not configured" (no log), "eventlog: empty event id", kErrEventNotFound,
// and the read errors of IterateRange.
base::Result<Event> EventForTurnInProfile(const Log* log, std::string_view profile_id, std::string_view event_id,
                                          std::string_view turn_id, int64_t hint_ms);
base::Result<Event> EventForTaskRunInProfile(const Log* log, std::string_view profile_id, std::string_view event_id,
                                             std::string_view task_id, std::string_view run_id, int64_t hint_ms);
// Errors: "turntree: empty turn id", "turntree: empty task run id", "turntree: eventlog not
// configured" (no log), and the read errors of IterateRange.
base::Result<TurnSnapshot> SnapshotForTurnInProfile(const Log* log, std::string_view profile_id,
                                                    std::string_view turn_id, int64_t hint_ms);
// The Turn's events that carry no Profile (the assistant's Turns).
base::Result<TurnSnapshot> SnapshotForGlobalTurn(const Log* log, std::string_view turn_id, int64_t hint_ms);
base::Result<TaskRunSnapshot> SnapshotForTaskRunInProfile(const Log* log, std::string_view profile_id,
                                                          std::string_view task_id, std::string_view run_id,
                                                          int64_t hint_ms);

template <class T>
bool Log::MayBeCut(const T& data) {
  if constexpr (std::is_same_v<T, AgentToolResultData>) {
    return data.output.size() > kToolOutputLimit;
  } else if constexpr (std::is_same_v<T, MCPToolResponseData>) {
    // Within the budget less the room kept for an omitted result, nothing is cut.
    return data.error.size() + data.result.text.size() + data.text.size() > kToolOutputLimit - kOmittedResult.size();
  } else if constexpr (std::is_same_v<T, AgentMessageData>) {
    return data.text.size() > kConversationTextLimit;
  } else if constexpr (std::is_same_v<T, InvokerRequestData>) {
    return data.prompt.size() > kConversationTextLimit;
  } else if constexpr (std::is_same_v<T, InvokerResponseData>) {
    return data.text.size() > kConversationTextLimit;
  } else if constexpr (std::is_same_v<T, TurnStartedData>) {
    return data.user_message.size() > kConversationTextLimit;
  } else if constexpr (std::is_same_v<T, TurnCompletedData>) {
    return data.agent_reply.size() > kConversationTextLimit;
  } else {
    return false;
  }
}

template <class T>
Appended Log::AppendAt(int64_t ts, std::string_view kind, T data, const Context& ctx) {
  if constexpr (std::is_same_v<T, AgentToolResultData>) {
    if (kind == kKindAgentToolResult && !DebugEnabled()) LimitToolOutput(data);
  } else if constexpr (std::is_same_v<T, MCPToolResponseData>) {
    if (kind == kKindMCPToolResponse && !DebugEnabled()) LimitToolOutput(data);
  } else if constexpr (std::is_same_v<T, AgentMessageData>) {
    if (kind == kKindAgentMessage && !DebugEnabled()) LimitConversationText(data.text);
  } else if constexpr (std::is_same_v<T, InvokerRequestData>) {
    if (kind == kKindInvokerRequest && !DebugEnabled()) LimitConversationText(data.prompt);
  } else if constexpr (std::is_same_v<T, InvokerResponseData>) {
    if (kind == kKindInvokerResponse && !DebugEnabled()) LimitConversationText(data.text);
  } else if constexpr (std::is_same_v<T, TurnStartedData>) {
    if (kind == kKindTurnStarted && !DebugEnabled()) LimitConversationText(data.user_message);
  } else if constexpr (std::is_same_v<T, TurnCompletedData>) {
    if (kind == kKindTurnCompleted && !DebugEnabled()) LimitConversationText(data.agent_reply);
  }
  return AppendData(ts, kind, data, ctx);
}

template <class T>
Appended Log::AppendData(int64_t ts, std::string_view kind, const T& data, const Context& ctx) {
  if (kind.empty()) return Appended{{}, base::Error::New("eventlog: empty kind")};
  DataBuffer buf;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    buf.text() = "null";
  } else {
    base::json::Writer w(buf.text());
    base::json::Encode(w, data);
    if (base::Error e = w.err()) return Appended{{}, base::Error::WithCause("eventlog: marshal data: " + e.Message(), e)};
  }
  return AppendEncoded(ts, kind, buf.text(), ctx);
}

}  // namespace domain::eventlog
