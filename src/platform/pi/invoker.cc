#include "platform/pi/invoker.h"

#include <signal.h>

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/process/process.h"
#include "base/sync.h"
#include "platform/invokers/capture.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"
#include "platform/invokers/text.h"
#include "platform/pi/inspect.h"
#include "platform/pi/models.h"
#include "platform/pi/rpc.h"
#include "platform/pi/setup.h"
#include "platform/pi/turn_files.h"
#include "platform/pi/turn_stream.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;

// Standard error is kept as its last 64 KiB, like the other adapters' diagnostics.
constexpr size_t kStderrTail = 64 << 10;
// A line this long is no protocol record; it ends the turn instead of exhausting memory.
constexpr size_t kMaxRecordLine = 64 << 20;
constexpr std::string_view kRedactedURL = "[turn-scoped MCP URL]";

struct StateModel {
  std::string provider;
  std::string id;
  int64_t context_window = 0;
};
TW_JSON_FIELDS(StateModel, base::json::Field("Provider", &StateModel::provider),
               base::json::Field("ID", &StateModel::id),
               base::json::Field("ContextWindow", &StateModel::context_window))

struct PiState {
  std::string session_id;
  std::string thinking_level;
  StateModel model;
};
TW_JSON_FIELDS(PiState, base::json::Field("SessionID", &PiState::session_id),
               base::json::Field("ThinkingLevel", &PiState::thinking_level),
               base::json::Field("Model", &PiState::model))

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Feeds standard error into the kept tail with the turn's MCP URL replaced before anything is
// cut, so no piece of it survives. Bytes that may begin an occurrence wait for the next piece.
class Redactor {
 public:
  Redactor(std::string secret, invokers::DiagnosticBuffer& sink) : secret_(std::move(secret)), sink_(sink) {}
  void Write(std::string_view data) {
    if (secret_.empty()) {
      sink_.Write(data);
      return;
    }
    held_.append(data);
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t at = held_.find(secret_, pos);
      if (at == std::string::npos) break;
      out.append(held_, pos, at - pos);
      out.append(kRedactedURL);
      pos = at + secret_.size();
    }
    size_t keep = std::min(held_.size() - pos, secret_.size() - 1);
    size_t end = held_.size() - keep;
    out.append(held_, pos, end - pos);
    held_.erase(0, end);
    sink_.Write(out);
  }
  void Flush() {
    sink_.Write(held_);
    held_.clear();
  }

 private:
  std::string secret_;
  std::string held_;
  invokers::DiagnosticBuffer& sink_;
};

bool InteractiveMethod(std::string_view m) {
  return m == "input" || m == "custom" || m == "editor" || m == "select" || m == "confirm";
}

// One conversation with Pi over its pipes, on the turn's own thread.
class TurnRPC {
 public:
  TurnRPC(base::process::PipeReader& out, base::process::PipeWriter& in, invokers::StreamHandler handler,
          int64_t raw_limit, base::Clock& clock)
      : out_(out), in_(in), raw_(raw_limit), stream_(std::move(handler), clock) {}

  base::Error Run(const invokers::Request& req, const PreparedTurn& turn) {
    if (!turn.server_name.empty()) stream_.set_mcp_tool_prefix("mcp__" + turn.server_name + "__");
    std::string commands = TRY(Command("get_commands", "commands", {}));
    if (!HasExtensionCommand(commands, kPreflightCommand, turn.extension_path)) {
      return base::Error::New(
          "Pi could not load Tarnwick's turn extension. Update the selected Pi installation (tested with 1.0.0) and "
          "retry.");
    }
    std::string state_data = TRY(Command("get_state", "state", {}));
    PiState state;
    TRY(base::json::Unmarshal(state_data, state));
    std::string level = ReasoningLevel(req.effort);
    if (state.session_id != turn.session_id || state.model.provider != req.provider || state.model.id != req.model ||
        (!level.empty() && state.thinking_level != level)) {
      return base::Error::New(
          "Pi did not retain the selected Provider, model, reasoning, or session; refresh its catalog or start "
          "fresh.");
    }
    stream_.set_context_window(state.model.context_window);
    if (invokers::ToolUsing(req.role)) stream_.set_session(turn.session_id);
    TRY(Command("prompt", "preflight", {{"message", "/" + std::string(kPreflightCommand)}}));

    // A leading "/" would make Pi run one of its own commands.
    std::string prompt = req.prompt.starts_with("/") ? "\n" + req.prompt : req.prompt;
    TRY(Write({{"id", "turn"}, {"message", prompt}, {"type", "prompt"}}));
    bool accepted = false;
    while (true) {
      RPCRecord rec;
      std::string line;
      TRY(Next(rec, line, true));
      if (rec.type == "response") {
        if (rec.id != "turn" || rec.command != "prompt") return base::Error::New("pi: unexpected turn response");
        if (!rec.success) {
          return ProviderError(req.provider, rec.error, base::Errorf("pi: prompt rejected: {}", rec.error));
        }
        accepted = true;
        continue;
      }
      TRY(stream_.Consume(line));
      if (rec.type == "agent_settled") {
        if (!accepted) return base::Error::New("pi: settled without accepting the prompt");
        return stream_.Complete();
      }
    }
  }

  // What Pi writes after its input was closed, up to its end.
  base::Error Drain() {
    while (true) {
      base::Result<std::string> line = out_.ReadLine(kMaxRecordLine);
      if (!line.ok()) return base::Is(line.error(), base::kErrEOF) ? base::Error() : line.error();
      (void)raw_.AppendJSON(*line);
      RPCRecord rec;
      if (base::Error e = base::json::Unmarshal(*line, rec)) return base::Wrapf(e, "pi: invalid trailing JSONL: {}", e);
      if (rec.type == "extension_error" || (rec.type == "response" && !rec.success)) {
        return base::Error::New("pi: failed during invocation shutdown");
      }
    }
  }

  bool read_any() const { return read_any_; }
  const invokers::Capture& raw() const { return raw_; }
  const TurnStream& stream() const { return stream_; }

 private:
  base::Error Write(const RPCLine& line) {
    std::string text = TRY(EncodeLine(line));
    return in_.Write(text);
  }

  // Reads and screens one record; `capture` puts the line into the raw output.
  base::Error Next(RPCRecord& rec, std::string& line, bool capture) {
    base::Result<std::string> got = out_.ReadLine(kMaxRecordLine);
    if (!got.ok()) {
      if (base::Is(got.error(), base::kErrEOF))
        return base::Error::New("pi: stream ended before the invocation completed");
      return base::Wrapf(got.error(), "pi: read JSONL: {}", got.error());
    }
    read_any_ = true;
    line = std::move(*got);
    if (capture) (void)raw_.AppendJSON(line);
    if (base::Error e = base::json::Unmarshal(line, rec)) return base::Wrapf(e, "pi: invalid JSONL record: {}", e);
    if (rec.type == "extension_error") {
      if (rec.extension_path == "command:" + std::string(kPreflightCommand) && !rec.error.empty()) {
        return base::Errorf("pi: {}", rec.error);
      }
      return base::Error::New("pi: an extension failed; repair the selected Pi configuration");
    }
    if (rec.type == "extension_ui_request" && InteractiveMethod(rec.method)) {
      TRY(Write({{"cancelled", true}, {"id", rec.id}, {"type", "extension_ui_response"}}));
      return base::Error::New(
          "Pi requires interactive input from an extension; complete its setup in Pi, then retry in Tarnwick.");
    }
    return {};
  }

  // One request and its response; records of other types that arrive meanwhile are dropped.
  base::Result<std::string> Command(const std::string& type, const std::string& id, RPCLine extra) {
    extra["id"] = id;
    extra["type"] = type;
    TRY(Write(extra));
    RPCRecord rec;
    std::string line;
    do {
      TRY(Next(rec, line, false));
    } while (rec.type != "response");
    if (rec.id != id || rec.command != type) return base::Error::New("pi: mismatched RPC response");
    if (!rec.success) return base::Errorf("pi: {}: {}", type, rec.error);
    return rec.data.text;
  }

  base::process::PipeReader& out_;
  base::process::PipeWriter& in_;
  bool read_any_ = false;
  invokers::Capture raw_;
  TurnStream stream_;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

}  // namespace

base::Error ProviderError(std::string_view provider, std::string_view message, base::Error err) {
  std::string m = invokers::ToLowerASCII(invokers::TrimSpace(message));
  bool signin = StartsWith(m, "401:") || StartsWith(m, "401 ") || StartsWith(m, "no api key found for ") ||
                Contains(m, "your authentication token has expired") || Contains(m, "your access token has expired");
  if (!signin && StartsWith(m, "oauth refresh failed for ") && Contains(m, "token refresh failed (")) {
    for (std::string_view marker :
         {"(401)", "invalid_grant", "refresh_token_reused", "refresh_token_expired", "refresh_token_revoked"}) {
      if (Contains(m, marker)) signin = true;
    }
  }
  if (!signin) return err;
  return base::Error::Make<invokers::AuthenticationError>(std::string(provider), std::move(err));
}

namespace {

// How long a Pi whose output is over may take to exit before its group is stopped, and how
// long a stopped group has between SIGTERM and SIGKILL.
constexpr base::Duration kExitAfterOutputGrace = 5s;
constexpr base::Duration kGroupKillGrace = 2s;

// Stops a turn's Pi that stays on after its output is over, so it never holds the turn: its
// group gets SIGTERM once the exit grace is over and SIGKILL after the kill grace. Once the
// Pi has ended, End sends the same pair to what it left in its group.
class LingerStop {
 public:
  LingerStop(pid_t pgid, base::Clock& clock) : clock_(clock), state_(std::make_shared<State>()) { state_->pgid = pgid; }
  ~LingerStop() { End(); }
  LingerStop(const LingerStop&) = delete;
  LingerStop& operator=(const LingerStop&) = delete;

  // The output is over: the exit grace begins.
  void OutputEnded() {
    base::MutexLock lock(state_->mu);
    if (state_->armed || state_->ended) return;
    state_->armed = true;
    std::weak_ptr<State> weak = state_;
    base::Clock& clock = clock_;
    state_->timer = clock_.AfterFunc(kExitAfterOutputGrace, [weak, &clock] {
      auto s = weak.lock();
      if (!s) return;
      base::MutexLock lock(s->mu);
      if (s->ended) return;
      s->stopped = true;
      StopGroup(s->pgid, clock);
    });
  }
  // Whether the grace ran out before the Pi ended.
  bool Stopped() {
    base::MutexLock lock(state_->mu);
    return state_->stopped;
  }
  // The Pi has ended: the grace is off, and what it left in its group is stopped.
  void End() {
    base::MutexLock lock(state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    if (state_->timer) state_->timer->Stop();
    StopGroup(state_->pgid, clock_);
  }

 private:
  struct State {
    base::Mutex mu;
    pid_t pgid = 0;
    bool armed GUARDED_BY(mu) = false;
    bool ended GUARDED_BY(mu) = false;
    bool stopped GUARDED_BY(mu) = false;
    std::shared_ptr<base::Timer> timer GUARDED_BY(mu);
  };
  // The group id stays taken while any member lives, so the SIGKILL cannot reach a stranger's
  // group; once the group is empty the signal finds nothing.
  static void StopGroup(pid_t pgid, base::Clock& clock) {
    if (pgid <= 1) return;
    ::kill(-pgid, SIGTERM);
    ::kill(-pgid, SIGCONT);
    (void)clock.AfterFunc(kGroupKillGrace, [pgid] { ::kill(-pgid, SIGKILL); });
  }

  base::Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<Invoker> New(std::function<base::Duration()> timeout_fn) {
  auto inv = std::make_shared<Invoker>();
  inv->timeout_fn = std::move(timeout_fn);
  return inv;
}

invokers::Outcome Invoker::Invoke(const base::Context& ctx, const invokers::Request& req) {
  return InvokeStream(ctx, req, nullptr);
}

invokers::Outcome Invoker::InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                        const invokers::StreamHandler& on_chunk) {
  base::Clock& clk = *clock;
  base::SteadyTime start = clk.SteadyNow();
  base::Result<PreparedTurn> prepared = PrepareTurn(bin, req);
  if (!prepared.ok()) return {invokers::Response{}, prepared.error()};
  const PreparedTurn& turn = *prepared;

  auto run = [&]() -> invokers::Outcome {
    base::Duration timeout = default_timeout;
    if (timeout_fn) timeout = timeout_fn();
    if (req.timeout > base::Duration(0)) timeout = req.timeout;
    if (std::optional<base::SteadyTime> deadline = ctx.Deadline()) {
      base::Duration left = *deadline - clk.SteadyNow();
      if (timeout <= base::Duration(0) || left < timeout) timeout = left;
    }
    auto [turn_ctx, cancel] =
        timeout > base::Duration(0) ? base::WithTimeout(ctx, timeout, clk) : base::WithCancel(ctx);
    struct Cancel {
      base::CancelFunc f;
      ~Cancel() { f(); }
    } cancel_on_exit{cancel};

    if (invokers::ToolUsing(req.role)) {
      if (base::Error e = RetireLegacyMCPAdapter(turn_ctx, bin, clk)) {
        base::Error ended = turn_ctx.Err();
        if (ended && base::Is(ended, base::kErrDeadlineExceeded)) {
          return {invokers::Response{}, invokers::ExitError("pi", e, "", "", timeout, ended)};
        }
        return {invokers::Response{}, e};
      }
    }

    base::process::Command cmd;
    cmd.path = bin;
    cmd.args = turn.args;
    cmd.env = turn.env;
    cmd.dir = req.working_dir;
    cmd.isolation = base::process::Isolation::kProcessGroup;
    // Stopping a turn: SIGTERM to its group, SIGKILL one second later.
    cmd.grace = 1s;
    invokers::DiagnosticBuffer stderr_tail(kStderrTail);
    Redactor redactor(req.mcp_url, stderr_tail);
    base::Result<std::unique_ptr<PipedChild>> started =
        PipedChild::Start(turn_ctx, std::move(cmd), 2s, [&redactor](std::string_view d) { redactor.Write(d); });
    if (!started.ok()) {
      return {invokers::Response{},
              base::Wrapf(started.error(), "pi: start selected installation: {}", started.error())};
    }
    PipedChild& child = **started;

    LingerStop linger(child.child().pid(), clk);

    TurnRPC rpc(child.out(), child.in(), on_chunk, req.raw_stdout_limit, clk);
    base::Error err = rpc.Run(req, turn);
    // The turn's output is over (its end, a failure, or the end of standard output): from now
    // on Pi only has to exit.
    linger.OutputEnded();
    (void)child.CloseStdin();
    if (!err) err = rpc.Drain();
    child.StdoutDone();
    base::Error ctx_err = turn_ctx.Err();
    if (err) cancel();
    base::process::ExitStatus status = child.Finish();
    linger.End();
    bool lingered = linger.Stopped();
    redactor.Flush();
    // Nothing of the turn's group may outlive it once a stop began.
    if (turn_ctx.Err()) (void)child.child().SignalGroup(SIGKILL);
    if (!err) ctx_err = turn_ctx.Err();

    invokers::Response resp;
    StreamResult sr = rpc.stream().Result();
    resp.text = std::move(sr.text);
    resp.usage = sr.usage;
    resp.cost_usd = sr.cost_usd;
    resp.tool_calls = std::move(sr.tool_calls);
    resp.reasoning = std::move(sr.reasoning);
    resp.latency = clk.SteadyNow() - start;
    if (invokers::ToolUsing(req.role)) resp.session_id = turn.session_id;
    resp.raw_stdout = ReplaceAll(rpc.raw().String(), req.mcp_url, kRedactedURL);
    resp.raw_stderr = stderr_tail.Text();
    const std::string stderr_text = resp.raw_stderr;  // a copy: resp is moved into the outcome below

    if (ctx_err) return {std::move(resp), invokers::ExitError("pi", ctx_err, "", stderr_text, timeout, ctx_err)};
    std::string trimmed(invokers::TrimSpace(stderr_text));
    if (invokers::ToolUsing(req.role) && !req.session_id.empty() && !rpc.read_any() && status.exited() &&
        status.code() == 1 && trimmed == "No session found matching '" + req.session_id + "'") {
      return {std::move(resp),
              base::Error::Make<invokers::SessionMissingError>(req.session_id, base::Errorf("pi: {}", trimmed))};
    }
    if (err) {
      const std::string& failure = rpc.stream().failure();
      return {std::move(resp),
              ProviderError(req.provider, failure,
                            invokers::ExitError("pi", err, failure, stderr_text, timeout, base::Error()))};
    }
    // Our own stop of a Pi that did not exit says nothing about the turn; its output does.
    if (base::Error wait_err = lingered ? base::Error() : status.Err()) {
      return {std::move(resp), invokers::ExitError("pi", wait_err, "", stderr_text, timeout, base::Error())};
    }
    if (Contains(stderr_text, "Extension error")) {
      return {std::move(resp),
              base::Error::New("pi: an extension failed; inspect the invocation diagnostics and repair the selected "
                               "Pi configuration")};
    }
    return {std::move(resp), base::Error()};
  };

  invokers::Outcome out = run();
  out.error = base::Join(out.error, RemoveAll(turn.folder));
  return out;
}

std::shared_ptr<invokers::Invoker> Invoker::WithExecutable(const std::string& path) const {
  auto copy = std::make_shared<Invoker>(*this);
  copy->bin = path;
  return copy;
}

base::Result<std::vector<invokers::ModelOffering>> Invoker::QueryModels(const base::Context& ctx,
                                                                        const std::string& path) {
  return pi::QueryModels(ctx, path, *clock);
}

invokers::CLIInfo Invoker::CLIInfo() const { return {"Pi", "@earendil-works/pi-coding-agent"}; }

std::vector<invokers::Installation> Invoker::ResolveInstallations() const {
  return invokers::ResolveInstallations(bin.empty() ? "pi" : bin);
}

base::Result<std::string> Invoker::InspectVersion(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> env = TRY(ManagedEnv());
  return invokers::InspectVersionWithEnv(ctx, path, std::move(env), *clock);
}

std::optional<std::vector<invokers::SetupStep>> Invoker::SetupPlan(const invokers::SetupOperation& op,
                                                                   const invokers::Installation& inst) const {
  return PlanSetup(op, inst);
}

std::vector<invokers::AuthenticationProvider> Invoker::AuthenticationProviders() const { return SignInProviders(); }

base::Result<bool> Invoker::ProbeProviderAuthentication(const base::Context& ctx, const std::string& path,
                                                        const std::string& provider) {
  return ProbeProviderAuth(ctx, path, provider, *clock);
}

base::Result<std::string> Invoker::ProviderSignInCommand(const std::string& path, const std::string& provider) const {
  return TerminalSignInText(path, provider);
}

base::Error Invoker::Authenticate(const base::Context& ctx, const std::string& path, const std::string& provider,
                                  const invokers::SignInInteraction& io) {
  return AuthenticateProvider(
      ctx, path, provider, io,
      [this](const base::Context& kctx, std::string_view key) { return ValidateOpenRouterKey(kctx, key); }, *clock);
}

base::Error Invoker::ValidateOpenRouterKey(const base::Context& ctx, std::string_view key) const {
  return pi::ValidateOpenRouterKey(ctx, key, auth_http_client.value_or(KeyCheckClient{}), *clock);
}

}  // namespace platform::pi
