#pragma once
// The application side of one Codex turn on an app-server thread. It takes every notification
// of the turn's thread (and of the sub-agent threads linked to it), turns them into streamed
// chunks, collects tool calls, the final text, reasoning, generated images and token usage,
// and yields the turn's Response and final error.
//
// Threads: notifications arrive on the app-server's reader, one at a time; the run's lock is
// held for the whole handling, so the stream handler runs with it held and must not call back
// into the run. The driver reads `done`, `Response` and `TurnID` from its own thread; the
// follow-up timer of sub-agents runs on the clock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/codex/protocol.h"
#include "platform/codex/signals.h"
#include "platform/invokers/capture.h"
#include "platform/invokers/contract.h"

namespace platform::codex {

class Approvals;

// Tool-call names of the collaboration tools of a "collabAgentToolCall" item, and of the kinds
// of a "subAgentActivity" item.
const std::map<std::string, std::string, std::less<>>& CollabToolNames();
const std::map<std::string, std::string, std::less<>>& ActivityToolNames();

// How long a parent turn waits for a sub-agent to pick up new input.
inline constexpr base::Duration kFollowUpWindow = std::chrono::seconds(2);

// The token usage of one thread over a turn, from the app-server's running reports.
struct UsageAccumulator {
  bool seen = false;
  TokenBreakdown previous_total;
  TokenBreakdown total;
  int64_t first_prompt = 0;
  int64_t last_prompt = 0;
  int64_t last_context = 0;
  int64_t context_window = 0;

  // Takes one report; the flag says whether the turn's usage changed.
  std::pair<invokers::Usage, bool> Add(const TokenBreakdown& last, const TokenBreakdown& report_total,
                                       std::optional<int64_t> window);
  invokers::Usage Value() const;
};

// One notification as the run keeps it.
struct TurnNotification {
  std::string method;
  NotificationParams params;
  base::Error err;  // the params did not fully decode
};

// A sub-agent turn to interrupt.
struct RunningChild {
  std::string thread_id;
  std::string turn_id;
};

// The tool call of a thread item. Pure.
base::Result<invokers::ToolCall> ToolCallFromItem(const AppServerItem& item);
// Whether an item is one the turn reports as a tool call.
bool IsToolItem(const AppServerItem& item);
// The final error as callers see it: the context-overflow class when the text says so,
// otherwise "invokers/codex: %w".
base::Error NormalizeTurnError(const base::Error& err);

class TurnRun : public std::enable_shared_from_this<TurnRun> {
 public:
  struct Options {
    std::string thread_id;
    invokers::StreamHandler handler;  // may be empty
    int64_t raw_stdout_limit = 0;
    base::Clock* clock = nullptr;  // RealClock when null
    // Asks the app-server, in the background, to interrupt a sub-agent turn.
    std::function<void(const std::string& thread_id, const std::string& turn_id)> interrupt_child;
    // Admits a sub-agent turn to the parent turn's tools; may be empty.
    std::function<base::Error(std::string_view thread_id, std::string_view turn_id)> bind_subagent_turn;
    std::shared_ptr<Approvals> approvals;  // tool-using roles only
  };
  static std::shared_ptr<TurnRun> New(Options opts);
  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

  const std::string& thread_id() const { return thread_id_; }
  // Receives the final error once (nil on success).
  Slot<base::Error>& done() { return done_; }
  // Closed once the Codex turn is really over.
  Signal& terminal() { return terminal_; }
  const std::shared_ptr<Approvals>& approvals() const { return approvals_; }

  // Intake of one notification; `line` is the raw message. An error rejects the run.
  base::Error Handle(std::string_view method, std::string_view line, base::Error decode_err, NotificationParams params)
      EXCLUDES(mu_);
  // Records the turn id of the "turn/start" reply and replays what arrived before it.
  base::Error SetTurnID(const std::string& turn_id) EXCLUDES(mu_);
  // The app-server died: ends the run and makes it terminal.
  void Fail(base::Error err, const std::string& stderr_text) EXCLUDES(mu_);
  // Ends the run; the Codex turn may still be running.
  void Reject(base::Error err) EXCLUDES(mu_);
  // A copy of the response gathered so far.
  invokers::Response Response() EXCLUDES(mu_);
  std::string TurnID() EXCLUDES(mu_);
  // Detaches the caller: no more chunks, only "turn/completed" is still handled.
  void Detach() EXCLUDES(mu_);

  // Marks the run as stopping; returns whether its own turn still runs, and the sub-agent
  // turns that do.
  std::pair<bool, std::vector<RunningChild>> StopChildren() EXCLUDES(mu_);
  // The sub-agent threads linked since the last call.
  std::vector<std::string> TakeLinked() EXCLUDES(mu_);
  // Each sub-agent thread's usage.
  std::map<std::string, invokers::Usage> SubagentUsageByThread() EXCLUDES(mu_);

  // The paths and diff of the started "file_change" tool call of an item, for approvals.
  std::optional<std::pair<std::string, std::string>> FileChangeOf(const std::string& item_id) EXCLUDES(mu_);

 private:
  struct ChildTurn {
    std::string turn_id;
    bool awaited = false;
    bool seen = false;
    std::optional<base::SteadyTime> follow_up_until;
  };

  explicit TurnRun(Options opts);

  base::Error HandleCurrent(const TurnNotification& n) REQUIRES(mu_);
  base::Error ApplyNotification(const std::string& method, const NotificationParams& p) REQUIRES(mu_);
  base::Error StartItem(const std::string& parent_id, const NotificationParams& p) REQUIRES(mu_);
  base::Error CompleteItem(const std::string& parent_id, const NotificationParams& p) REQUIRES(mu_);
  base::Error CompleteTool(const std::string& parent_id, const NotificationParams& p) REQUIRES(mu_);
  void ApplyReview(const NotificationParams& p) REQUIRES(mu_);
  void LinkSubagents(const AppServerItem& item) REQUIRES(mu_);
  void AwaitSubagentWork(const AppServerItem& item) REQUIRES(mu_);
  void ChildTurnStarted(const std::string& thread_id, const std::string& turn_id) REQUIRES(mu_);
  void ChildTurnCompleted(const std::string& thread_id, const std::string& turn_id) REQUIRES(mu_);
  bool ChildrenRunning(base::SteadyTime now) const REQUIRES(mu_);
  void Settle() REQUIRES(mu_);
  base::Error ApplySubagentNotification(const TurnNotification& n) REQUIRES(mu_);
  void Finish(base::Error err) REQUIRES(mu_);
  void Send(invokers::StreamChunk chunk) REQUIRES(mu_);
  int64_t NowMs() const { return clock_->NowUnixMilli(); }

  const std::string thread_id_;
  base::Clock* const clock_;
  const std::function<void(const std::string&, const std::string&)> interrupt_child_;
  const std::function<base::Error(std::string_view, std::string_view)> bind_subagent_turn_;
  const std::shared_ptr<Approvals> approvals_;
  Slot<base::Error> done_;
  Signal terminal_;

  base::Mutex mu_;
  std::string turn_id_ GUARDED_BY(mu_);
  invokers::StreamHandler handler_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  bool detached_ GUARDED_BY(mu_) = false;
  invokers::Response resp_ GUARDED_BY(mu_);
  std::vector<TurnNotification> pending_ GUARDED_BY(mu_);
  UsageAccumulator usage_ GUARDED_BY(mu_);
  std::map<std::string, std::string> reasoning_ GUARDED_BY(mu_);
  std::map<std::string, std::string> message_text_ GUARDED_BY(mu_);
  std::map<std::string, std::string> message_phase_ GUARDED_BY(mu_);
  std::map<std::string, invokers::ToolCall> tool_starts_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> search_starts_ GUARDED_BY(mu_);
  std::map<std::string, std::string> subagents_ GUARDED_BY(mu_);
  std::map<std::string, UsageAccumulator> subagent_usage_ GUARDED_BY(mu_);
  std::vector<std::string> linked_ GUARDED_BY(mu_);
  std::map<std::string, ChildTurn> children_ GUARDED_BY(mu_);
  bool parent_done_ GUARDED_BY(mu_) = false;
  base::Error parent_err_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  invokers::Capture raw_ GUARDED_BY(mu_);
};

}  // namespace platform::codex
