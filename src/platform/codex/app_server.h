#pragma once
// One long-lived `codex app-server` child and the message channel to it: JSON objects written
// one per line to its standard input, a stream of JSON values read from its standard output.
// The app-server starts its child on demand and performs the initialize handshake, serialises
// writes through a one-slot gate, matches replies to calls by id, routes notifications to the
// turn that owns their thread, hands server requests to the approval and question answers,
// and, when the child ends, fails every pending call and running turn so that the next turn
// starts a new child. It also drives whole turns on that child (the turn driver).
//
// Threads: one reader per child (notifications, chunks and the stream handlers run on it) and
// one drain of its standard error; background tasks (late turn starts, releases, sub-agent
// interrupts, abandoned threads) are owned by the app-server and joined when it is destroyed.
// Lock order: start_mu_ before mu_; notification_mu_ before a run's lock and before mu_.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/codex/invoker.h"
#include "platform/codex/signals.h"
#include "platform/codex/turn_run.h"
#include "platform/invokers/contract.h"

namespace platform::codex {

class DeviceSignIn;
struct ChildProc;

// How the app-server's standard error is kept for failure texts: its last 64 KiB.
inline constexpr size_t kStderrTailLimit = 64 * 1024;

// Reads a child's standard error into `sink` until its end. Interrupting `err` (the child is
// gone but something it left behind still holds the pipe) ends the reading without losing
// what the pipe already holds: that is still taken, however late this thread got to run.
void DrainStandardError(base::process::PipeReader& err, const std::function<void(std::string_view)>& sink);

struct ServerConfig {
  std::string binary;
  bool inherit_home = false;
  base::Duration stop_timeout = std::chrono::seconds(5);  // bounds each "turn/interrupt"
  KillFunc kill;                 // sends a signal to the child's group (nil when gone); SignalGroup when empty
  EnvFunc env;                   // the child's environment for the home flag; CodexEnv when empty
  base::Clock* clock = nullptr;  // RealClock when null
};

// The server's error object: "app-server error %d: %s".
class RpcError final : public base::ErrorNode {
 public:
  RpcError(int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  void Format(std::string& out) const override;
  int64_t code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int64_t code_;
  std::string message_;
};

// What a waiting call receives.
struct RpcReply {
  std::optional<base::json::Value> result;  // absent when the reply had no "result"
  base::Error err;                          // the server's RpcError, or the child's failure
  base::Error decode_err;                   // the reply's "error" could not be read
};
using ReplySlot = Slot<RpcReply>;

// A reply as the caller reads it: errors unchanged, a decode failure as
// "decode %s response: %w"; an absent result decodes nothing.
template <class T>
base::Error DecodeReply(std::string_view method, const RpcReply& reply, T* target) {
  if (reply.err) return reply.err;
  if (reply.decode_err)
    return base::Error::WithCause(
        std::string("decode ") + std::string(method) + " response: " + reply.decode_err.Message(), reply.decode_err);
  if (target == nullptr || !reply.result) return {};
  if (base::Error e = base::json::Decode(*reply.result, *target)) {
    return base::Error::WithCause(std::string("decode ") + std::string(method) + " response: " + e.Message(), e);
  }
  return {};
}

// The version in an app-server user agent ("name/1.2.3 (...)"), or empty.
std::string AppServerVersion(std::string_view user_agent);

class AppServer {
 public:
  explicit AppServer(ServerConfig cfg, std::shared_ptr<DeviceSignIn> sign_in = nullptr);
  // Kills a child still running and joins every background task; callers close first.
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  const std::string& binary() const { return cfg_.binary; }
  base::Clock& clock() const { return *clock_; }

  // Makes sure a child runs and has completed the handshake.
  base::Error EnsureStarted(const base::Context& ctx) EXCLUDES(start_mu_, mu_);

  struct PendingCall {
    int64_t id = 0;
    std::shared_ptr<ReplySlot> reply;
  };
  // Sends a call; the caller takes the reply from the slot or gives the id back.
  base::Result<PendingCall> BeginCall(const base::Context& ctx, std::string_view method,
                                      const base::json::Value& params) EXCLUDES(mu_);
  void ForgetCall(int64_t id) EXCLUDES(mu_);
  // One call and its reply, decoded into `target` (when given).
  template <class T>
  base::Error Call(const base::Context& ctx, std::string_view method, const base::json::Value& params, T* target) {
    base::Result<RpcReply> reply = CallRaw(ctx, method, params);
    if (!reply.ok()) return reply.error();
    return DecodeReply(method, *reply, target);
  }
  base::Error Call(const base::Context& ctx, std::string_view method, const base::json::Value& params) {
    return Call<base::json::Value>(ctx, method, params, nullptr);
  }
  // Writes one encoded message to the current child within 5 s.
  base::Error Write(const std::string& message) EXCLUDES(mu_);
  // Asks the server to stop a turn (bounded by the stop time-out).
  base::Error Interrupt(const std::string& thread_id, const std::string& turn_id);
  // Tells the server the application no longer follows a thread (5 s).
  base::Error Unsubscribe(const std::string& thread_id);
  // Ends the child: input closed, SIGTERM, SIGKILL after 5 s. Nil when no child runs.
  base::Error Close() EXCLUDES(start_mu_, mu_);

  // The version read from the last successful handshake.
  std::string Version() EXCLUDES(mu_);
  // The ended signal of the current child, or null when none runs.
  std::shared_ptr<Signal> Ended() EXCLUDES(mu_);

  // One whole turn on this app-server.
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::StreamHandler& handler,
                           const invokers::Request& req) EXCLUDES(mu_);

  // The thread and turn parameters of a request (exposed for tests).
  static base::Result<base::json::Value> ThreadParams(const invokers::Request& req);
  static base::Result<base::json::Value> TurnParams(const std::string& thread_id, const invokers::Request& req);

 private:
  class UnclaimedThreads {
   public:
    struct Held {
      std::string method;
      base::json::Value params;
      std::string line;
    };
    void Hold(const std::string& thread_id, const std::string& method, const base::json::Value& params,
              const std::string& line);
    std::vector<Held> Take(const std::string& thread_id);
    void Reset();

   private:
    void Drop(const std::string& thread_id);
    std::vector<std::string> order_;
    std::map<std::string, std::vector<Held>> held_;
    size_t bytes_ = 0;
  };

  base::Result<RpcReply> CallRaw(const base::Context& ctx, std::string_view method, const base::json::Value& params);
  base::Error WriteContext(const base::Context& ctx, const std::shared_ptr<ChildProc>& proc, const std::string& message)
      EXCLUDES(mu_);
  void ReadLoop(const std::shared_ptr<ChildProc>& proc);
  base::Error HandleLine(const std::string& line) EXCLUDES(mu_);
  void Route(const std::string& thread_id, const std::string& method, const base::json::Value& params,
             const std::string& line) EXCLUDES(mu_);
  void Deliver(const std::shared_ptr<TurnRun>& run, const std::string& method, const base::json::Value& params,
               const std::string& line) REQUIRES(notification_mu_) EXCLUDES(mu_);
  void RouteSubagents(const std::shared_ptr<TurnRun>& run) REQUIRES(notification_mu_) EXCLUDES(mu_);
  base::Error StopProcess(const std::shared_ptr<ChildProc>& proc) EXCLUDES(mu_);
  base::Error StopAndWait(const std::shared_ptr<ChildProc>& proc, const std::shared_ptr<Signal>& done);
  void FailProcess(const std::shared_ptr<ChildProc>& proc, base::Error err) EXCLUDES(mu_);
  base::Error Kill(base::process::Child& child, int signal);
  bool WaitSignal(const Signal& s, base::Duration timeout);
  std::shared_ptr<TurnRun> FindRun(const std::string& thread_id) EXCLUDES(mu_);

  // Server requests.
  base::Error AnswerApproval(const std::string& id, const std::string& method, const base::json::Value& params);
  void ApprovalResolved(const std::string& thread_id, const base::json::Value& params);
  base::Error AnswerQuestions(const std::string& id, const base::json::Value& params);
  base::Error Respond(const std::string& id, const base::json::Value& result);
  void SendDenialNote(const base::Context& ctx, const std::string& thread_id, const std::string& turn_id,
                      const std::string& message);

  // The turn driver.
  base::Result<std::string> OpenThread(const base::Context& ctx, const invokers::Request& req);
  base::Error StartTurn(const base::Context& ctx, const std::shared_ptr<TurnRun>& run, const base::json::Value& params);
  base::Error AcceptTurnStart(const std::shared_ptr<TurnRun>& run, const RpcReply& reply);
  base::Error InterruptAndWait(const std::shared_ptr<TurnRun>& run);
  base::Error ReleaseTurn(const std::shared_ptr<TurnRun>& run, bool unsubscribe);
  void ReleaseAbandonedThread(const std::shared_ptr<ReplySlot>& reply);
  std::string ThreadModel(const std::string& thread_id);
  std::vector<invokers::SubagentUsage> SubagentUsage(const std::shared_ptr<TurnRun>& run, const std::string& fallback);
  base::Error BusyError(const std::shared_ptr<TurnRun>& run);

  const ServerConfig cfg_;
  base::Clock* const clock_;
  const std::shared_ptr<DeviceSignIn> sign_in_;

  // Held across a whole start (spawn and handshake) or close of the child, so one runs at a
  // time and nobody starts a second child while the first is still coming up.
  base::Mutex start_mu_ ACQUIRED_BEFORE(mu_);
  base::Error SpawnAndInitialize(const base::Context& ctx) REQUIRES(start_mu_) EXCLUDES(mu_);
  base::Mutex notification_mu_ ACQUIRED_BEFORE(mu_);
  Gate write_gate_;

  base::Mutex mu_;
  std::string version_ GUARDED_BY(mu_);
  std::shared_ptr<ChildProc> cmd_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> done_ GUARDED_BY(mu_);
  std::map<int64_t, std::shared_ptr<ReplySlot>> pending_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<TurnRun>> turns_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<TurnRun>> subagents_ GUARDED_BY(mu_);
  UnclaimedThreads unclaimed_ GUARDED_BY(mu_);
  int64_t next_id_ GUARDED_BY(mu_) = 0;

  // Declared last: destroyed first, after the destructor closed the child.
  base::ThreadGroup tasks_;
};

}  // namespace platform::codex
