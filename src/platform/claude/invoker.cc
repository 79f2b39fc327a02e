#include "platform/claude/invoker.h"

#include <exception>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/claude/args.h"
#include "platform/claude/child.h"
#include "platform/claude/control.h"
#include "platform/claude/cost.h"
#include "platform/claude/stream.h"
#include "platform/filestore/filestore.h"
#include "platform/invokers/capture.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"
#include "platform/invokers/text.h"
#include "platform/paths/paths.h"
#include "platform/syspath/syspath.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
namespace json = base::json;

constexpr std::string_view kNoConversation = "No conversation found with session ID: ";

class PipeSink final : public InputSink {
 public:
  explicit PipeSink(std::unique_ptr<base::process::PipeWriter> w) : w_(std::move(w)) {}
  base::Error Write(std::string_view data) override { return w_->Write(data); }
  base::Error Close() override { return w_->Close(); }

 private:
  std::unique_ptr<base::process::PipeWriter> w_;
};

// Cancels the turn context on every way out of a call.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

std::string PathOf(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "";
}

bool Int0(const json::Value& obj, std::string_view key, bool absent_ok) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return absent_ok;
  std::optional<int64_t> n = v->as_int();
  return v->is_number() && n && *n == 0;
}

// The first event of the stream was already the CLI's refusal to resume: the session is gone.
bool InitialMissingResult(std::string_view kept_line, const std::string& session_id, const std::string& message) {
  base::Result<json::Value> v = json::Parse(kept_line);
  if (!v.ok() || !v->is_object()) return false;
  auto text_is = [&](std::string_view key, std::string_view want) {
    const json::Value* m = v->Find(key);
    return m != nullptr && m->is_string() && m->as_string() == want;
  };
  const json::Value* is_error = v->Find("is_error");
  if (!text_is("type", "result") || !text_is("subtype", "error_during_execution") || is_error == nullptr ||
      !is_error->is_bool() || !is_error->as_bool() || !text_is("session_id", session_id)) {
    return false;
  }
  if (!Int0(*v, "num_turns", false) || !Int0(*v, "duration_api_ms", false)) return false;
  if (const json::Value* r = v->Find("result");
      r != nullptr && !r->is_null() && !(r->is_string() && r->as_string().empty())) {
    return false;
  }
  if (const json::Value* c = v->Find("total_cost_usd"); c != nullptr && !c->is_null()) {
    std::optional<double> d = c->as_double();
    if (!c->is_number() || !d || *d != 0) return false;
  }
  if (const json::Value* u = v->Find("usage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return false;
    for (std::string_view k :
         {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
      if (!Int0(*u, k, true)) return false;
    }
  }
  const json::Value* errors = v->Find("errors");
  return errors != nullptr && errors->is_array() && errors->as_array().size() == 1 &&
         errors->as_array()[0].is_string() && errors->as_array()[0].as_string() == message;
}

struct FailedRun {
  const inv::Request& req;
  base::Error wait_err;
  const base::process::ExitStatus& status;
  std::string stderr_text;
  base::Duration timeout;
  base::Error ctx_err;
};

// The error of a child that did not succeed. `output` is where the CLI's own error text is
// looked for: the kept result line of a stream, or a one-shot's whole output.
base::Error RunError(const FailedRun& run, std::string_view output, bool streaming) {
  base::Error err =
      inv::ExitError("claude", run.wait_err, ErrorMessage(output), run.stderr_text, run.timeout, run.ctx_err);
  const inv::Request& req = run.req;
  std::string missing = std::string(kNoConversation) + req.session_id;
  bool missing_session =
      !req.session_id.empty() && inv::ToolUsing(req.role) && !run.ctx_err && run.status.exited() &&
      run.status.code() == 1 && inv::TrimSpace(run.stderr_text) == missing &&
      (streaming ? InitialMissingResult(output, req.session_id, missing) : inv::TrimSpace(output).empty());
  if (missing_session) return base::Error::Make<inv::SessionMissingError>(req.session_id, err);
  // Claude Code words a refused API key in its own way ("Invalid API key · Fix external API
  // key"), which no sign-in phrase covers; the HTTP status it reports with the result is the
  // reliable sign.
  FinalResult final_result = FindFinalResult(output);
  if (final_result.found && final_result.event.is_error && final_result.event.api_error_status == 401) {
    return base::Error::Make<inv::AuthenticationError>(req.provider, err);
  }
  return err;
}

bool RefusedAny(const std::vector<inv::ToolCall>& calls) {
  for (const inv::ToolCall& c : calls) {
    if (c.refused) return true;
  }
  return false;
}

base::Error ParseError(const base::Error& err, bool streaming) {
  if (inv::IsContextOverflowMessage(err.Message())) {
    return base::Wrapf(inv::kErrContextWindowExceeded, "invokers/claude: {}: {}",
                       base::Error(inv::kErrContextWindowExceeded), err);
  }
  if (streaming) return base::Wrapf(err, "invokers/claude: parse stream: {}", err);
  return base::Wrapf(err, "invokers/claude: parse: {}", err);
}

// The error of a run whose child succeeded but whose output did not. Claude Code answers the
// SIGINT of a time-out with status 0 and an empty error result, so a turn that ran out of time
// is reported as the time-out, not as unreadable output.
base::Error ReaderError(const base::Error& err, std::string_view output, const std::string& stderr_text,
                        base::Duration timeout, const base::Error& ctx_err, bool streaming) {
  if (ctx_err && base::Is(ctx_err, base::kErrDeadlineExceeded)) {
    return inv::ExitError("claude", err, ErrorMessage(output), stderr_text, timeout, ctx_err);
  }
  return ParseError(err, streaming);
}

}  // namespace

Invoker::Invoker(Options options) : options_(std::move(options)) {}

base::Clock& Invoker::clock() const { return options_.clock != nullptr ? *options_.clock : base::RealClock(); }

base::Result<std::string> Invoker::ManagedHome() const {
  if (options_.inherit_home) return std::string();
  base::Result<std::string> home = platform::paths::ClaudeHome();
  if (!home.ok()) return base::Wrapf(home.error(), "claude: resolve configuration home: {}", home.error());
  if (base::Error e = platform::filestore::MkdirAll(*home, 0700)) {
    return base::Wrapf(e, "claude: prepare configuration home: {}", e);
  }
  return *home;
}

base::Result<std::vector<std::string>> Invoker::Environment(std::map<std::string, std::string> overrides) const {
  std::string home = TRY(ManagedHome());
  if (!home.empty()) overrides["CLAUDE_CONFIG_DIR"] = home;
  std::vector<std::string> base_env = options_.user_env ? options_.user_env() : platform::syspath::UserEnv();
  return inv::FilteredEnvFrom(base_env, overrides);
}

inv::Outcome Invoker::Invoke(const base::Context& ctx, const inv::Request& req) { return OneShot(ctx, req); }

inv::Outcome Invoker::InvokeStream(const base::Context& ctx, const inv::Request& req,
                                   const inv::StreamHandler& on_chunk) {
  if (inv::ToolUsing(req.role)) return Stream(ctx, req, on_chunk);
  inv::Outcome out = Invoke(ctx, req);
  if (out.error) return out;
  if (on_chunk && !out.response.text.empty()) {
    inv::StreamChunk c;
    c.kind = std::string(inv::kChunkText);
    c.text = out.response.text;
    c.ts = clock().NowUnixMilli();
    on_chunk(c);
  }
  return out;
}

namespace {

base::Error CheckRequest(const inv::Request& req) {
  if (req.model.empty()) return base::Error::New("invokers/claude: empty Model");
  if (req.prompt.empty()) return base::Error::New("invokers/claude: empty Prompt");
  return {};
}

base::Duration EffectiveTimeout(const inv::Request& req, const Options& o) {
  if (req.timeout.count() > 0) return req.timeout;
  if (o.timeout_fn) return o.timeout_fn();
  return o.default_timeout;
}

// The MCP configuration file of a turn, when it has tools.
base::Result<std::unique_ptr<MCPConfigFile>> MCPConfigFor(const inv::Request& req) {
  if (req.mcp_url.empty()) return std::unique_ptr<MCPConfigFile>();
  base::Result<std::string> doc = inv::MCPClaudeConfigJSON(req.mcp_url);
  if (!doc.ok()) return std::unique_ptr<MCPConfigFile>();
  return MCPConfigFile::Create(*doc);
}

// A streamed turn's failed start: the control channel's input pipe and the output pipe are
// named, anything else is the start itself.
base::Error StreamStartError(const base::Error& err) {
  if (const auto* pipe = base::As<base::process::StdioPipeError>(err)) {
    if (pipe->stream() == 0) return base::Wrapf(err, "invokers/claude: stdin pipe: {}", err);
    if (pipe->stream() == 1) return base::Wrapf(err, "invokers/claude: stdout pipe: {}", err);
  }
  return base::Wrapf(err, "invokers/claude: start: {}", err);
}

// The type of a stream-json line, all the watcher below needs to read.
struct LineType {
  std::string type;
};
TW_JSON_FIELDS(LineType, json::Field("type", &LineType::type))

// Passes the CLI's lines on and tells `on_result` when the result line went by: the output is
// complete then, whether or not the CLI goes on running.
class ResultWatch final : public LineSource {
 public:
  ResultWatch(LineSource& lines, std::function<void()> on_result) : lines_(lines), on_result_(std::move(on_result)) {}
  base::Result<std::string> Next() override {
    base::Result<std::string> line = lines_.Next();
    if (line.ok() && on_result_ && line->find(R"("type":"result")") != std::string::npos) {
      LineType t;
      if (!json::Unmarshal(*line, t) && t.type == "result") std::exchange(on_result_, nullptr)();
    }
    return line;
  }

 private:
  LineSource& lines_;
  std::function<void()> on_result_;
};

}  // namespace

inv::Outcome Invoker::Stream(const base::Context& ctx, const inv::Request& req, const inv::StreamHandler& on_chunk) {
  if (base::Error e = CheckRequest(req)) return {{}, e};
  base::Duration timeout = EffectiveTimeout(req, options_);
  auto [turn_ctx, cancel] = timeout.count() > 0 ? base::WithTimeout(ctx, timeout, clock()) : base::WithCancel(ctx);
  CancelOnExit cancel_on_exit{cancel};

  base::Result<std::unique_ptr<MCPConfigFile>> mcp = MCPConfigFor(req);
  if (!mcp.ok()) return {{}, mcp.error()};
  std::vector<std::string> args = StreamingArgs(req, *mcp ? (*mcp)->path() : std::string());
  bool connectors = options_.connectors_enabled_fn && options_.connectors_enabled_fn();
  base::Result<std::vector<std::string>> env = Environment(TurnOverrides(connectors));
  if (!env.ok()) return {{}, env.error()};

  bool channel = HasControlChannel(req);
  base::process::Command cmd;
  cmd.path = options_.bin.empty() ? std::string("claude") : options_.bin;
  cmd.args = std::move(args);
  cmd.search_path = PathOf(*env);
  cmd.env = std::move(*env);
  cmd.dir = req.working_dir;
  cmd.stdin_mode = channel ? base::process::Stdio::Pipe() : base::process::Stdio::Bytes(req.prompt);

  base::Result<CostBaseline> baseline = SnapshotCost(req);
  if (!baseline.ok()) return {{}, baseline.error()};

  base::SteadyTime start = clock().SteadyNow();
  base::Result<std::unique_ptr<TurnChild>> started = TurnChild::Start(std::move(cmd), turn_ctx, clock());
  if (!started.ok()) return {{}, StreamStartError(started.error())};
  std::unique_ptr<TurnChild> child = std::move(*started);

  std::unique_ptr<ControlChannel> control;
  LineSource* output = &child->Stdout();
  if (channel) {
    control = std::make_unique<ControlChannel>(std::make_unique<PipeSink>(child->TakeStdin()), req.permissions,
                                               req.questions, req.working_dir);
    if (base::Error e = control->SendPrompt(req.prompt)) {
      cancel();
      control->Finish();
      child->Wait();
      return {{}, base::Wrapf(e, "invokers/claude: send prompt: {}", e)};
    }
    output = &control->Relay(turn_ctx, child->Stdout());
  }

  ResultWatch watched(*output, [&child] { child->OutputEnded(); });
  StreamResult parsed = ParseStreamJSON(watched, on_chunk, req.raw_stdout_limit, clock());
  // The reader is done (a result, an error, or the end of the output): a CLI that stays on
  // after this is stopped, so it never holds the turn.
  child->OutputEnded();
  if (control) {
    // A reader that stopped early lets go of the relay, which then reads the rest away.
    static_cast<LinePipe*>(output)->CloseRead();
    control->WaitRelay();
  } else {
    child->DrainStdout();
  }
  base::process::ExitStatus status = child->Wait();
  std::string stderr_text = child->StderrText();
  base::Error ctx_err = turn_ctx.Err();
  bool lingered = child->StoppedAfterOutput();
  control.reset();
  child.reset();

  inv::Response resp = std::move(parsed.response);
  baseline->Finish(resp, parsed.main_model, parsed.totals);
  resp.latency = clock().SteadyNow() - start;
  resp.raw_stdout = std::move(parsed.raw);
  resp.raw_stderr = stderr_text;

  if (lingered && !ctx_err) {
    // Our own stop says nothing about the turn: its output does.
    if (!parsed.error) return {std::move(resp), {}};
    if (parsed.result_line.empty()) {
      return {
          std::move(resp),
          base::Wrapf(parsed.error, "invokers/claude: {}; the CLI did not exit after its output ended and was stopped",
                      parsed.error)};
    }
    return {std::move(resp), ReaderError(parsed.error, parsed.result_line, stderr_text, timeout, ctx_err, true)};
  }
  if (base::Error wait_err = status.Err()) {
    // Claude Code can end with status 1 after a turn whose permission mode refused a tool, even
    // when the reply came whole; that reply is the turn's answer, and the refusal is told with
    // the tool.
    if (parsed.completed && !parsed.error && !ctx_err && status.exited() && RefusedAny(resp.tool_calls)) {
      base::log::Printf("invokers/claude: the reply came in full, then the CLI ended with {} after a refused tool",
                        wait_err);
      return {std::move(resp), {}};
    }
    FailedRun run{req, wait_err, status, stderr_text, timeout, ctx_err};
    return {std::move(resp), RunError(run, parsed.result_line, true)};
  }
  if (parsed.error)
    return {std::move(resp), ReaderError(parsed.error, parsed.result_line, stderr_text, timeout, ctx_err, true)};
  return {std::move(resp), {}};
}

inv::Outcome Invoker::OneShot(const base::Context& ctx, const inv::Request& req) {
  if (base::Error e = CheckRequest(req)) return {{}, e};
  base::Duration timeout = EffectiveTimeout(req, options_);
  auto [turn_ctx, cancel] = timeout.count() > 0 ? base::WithTimeout(ctx, timeout, clock()) : base::WithCancel(ctx);
  CancelOnExit cancel_on_exit{cancel};

  std::unique_ptr<MCPConfigFile> mcp;
  if (inv::ToolUsing(req.role)) {
    base::Result<std::unique_ptr<MCPConfigFile>> made = MCPConfigFor(req);
    if (!made.ok()) return {{}, made.error()};
    mcp = std::move(*made);
  }
  std::vector<std::string> args = OneShotArgs(req, mcp ? mcp->path() : std::string());
  bool connectors = options_.connectors_enabled_fn && options_.connectors_enabled_fn();
  base::Result<std::vector<std::string>> env = Environment(TurnOverrides(connectors));
  if (!env.ok()) return {{}, env.error()};

  base::process::Command cmd;
  cmd.path = options_.bin.empty() ? std::string("claude") : options_.bin;
  cmd.args = std::move(args);
  cmd.search_path = PathOf(*env);
  cmd.env = std::move(*env);
  cmd.dir = req.working_dir;
  cmd.stdin_mode = base::process::Stdio::Bytes(req.prompt);

  base::Result<CostBaseline> baseline = SnapshotCost(req);
  if (!baseline.ok()) return {{}, baseline.error()};

  base::SteadyTime start = clock().SteadyNow();
  base::Result<std::unique_ptr<TurnChild>> started = TurnChild::Start(std::move(cmd), turn_ctx, clock());
  if (!started.ok()) return {{}, base::Wrapf(started.error(), "invokers/claude: start: {}", started.error())};
  std::unique_ptr<TurnChild> child = std::move(*started);
  std::string stdout_text;
  // The one JSON document is the whole output: a CLI that stays on after it is stopped.
  ResultWatch watched(child->Stdout(), [&child] { child->OutputEnded(); });
  for (;;) {
    base::Result<std::string> line = watched.Next();
    if (!line.ok()) break;
    stdout_text += *line;
  }
  base::process::ExitStatus status = child->Wait();
  base::Duration latency = clock().SteadyNow() - start;
  std::string stderr_text = child->StderrText();
  base::Error ctx_err = turn_ctx.Err();
  bool lingered = child->StoppedAfterOutput();
  child.reset();

  inv::Outcome parsed = ParseJSON(stdout_text);
  inv::Response resp = std::move(parsed.response);
  baseline->Finish(resp, "", std::nullopt);
  resp.latency = latency;
  if (req.raw_stdout_limit > 0) {
    inv::Capture capture(req.raw_stdout_limit);
    (void)capture.AppendJSON(stdout_text);
    resp.raw_stdout = capture.String();
  }
  resp.raw_stderr = stderr_text;

  if (lingered && !ctx_err) {
    // Our own stop says nothing about the call: its output does.
    if (!parsed.error && FindFinalResult(stdout_text).found) return {std::move(resp), {}};
    base::Error why = parsed.error ? parsed.error : base::Errorf("claude output ended without a result");
    return {std::move(resp),
            base::Wrapf(why, "invokers/claude: {}; the CLI did not exit after its output ended and was stopped", why)};
  }
  if (base::Error wait_err = status.Err()) {
    FailedRun run{req, wait_err, status, stderr_text, timeout, ctx_err};
    return {std::move(resp), RunError(run, stdout_text, false)};
  }
  if (parsed.error)
    return {std::move(resp), ReaderError(parsed.error, stdout_text, stderr_text, timeout, ctx_err, false)};
  return {std::move(resp), {}};
}

}  // namespace platform::claude
