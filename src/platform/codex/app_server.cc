#include "platform/codex/app_server.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/codex/approvals.h"
#include "platform/codex/home.h"
#include "platform/codex/json_stream.h"
#include "platform/codex/setup.h"
#include "platform/invokers/cli.h"

namespace platform::codex {

using base::json::Value;
using namespace std::chrono_literals;

// The standard input of one child. Writes are serialised by the write gate; Close may come
// from the stall timer or from Close() while a write blocks, so it first wakes the writer and
// then closes under the same lock the writer holds, never under it.
class ChildInput {
 public:
  explicit ChildInput(std::unique_ptr<base::process::PipeWriter> w) : w_(std::move(w)) {}
  base::Error Write(std::string_view data) {
    base::MutexLock l(io_mu_);
    if (closed_ || !w_) return base::kErrClosed;
    return w_->Write(data);
  }
  void Close() {
    if (!w_) return;
    w_->Interrupt();
    base::MutexLock l(io_mu_);
    if (closed_) return;
    closed_ = true;
    (void)w_->Close();
  }

 private:
  const std::unique_ptr<base::process::PipeWriter> w_;
  base::Mutex io_mu_;
  bool closed_ GUARDED_BY(io_mu_) = false;
};

struct ChildProc {
  std::unique_ptr<base::process::Child> child;
  std::unique_ptr<base::process::PipeReader> out;
  std::unique_ptr<base::process::PipeReader> err;
  std::unique_ptr<ChildInput> input;
  base::Mutex stderr_mu;
  invokers::DiagnosticBuffer stderr_tail GUARDED_BY(stderr_mu){kStderrTailLimit};
  base::Notification stderr_done;

  std::string StderrText() {
    base::MutexLock l(stderr_mu);
    return stderr_tail.Text();
  }
};

namespace {

std::string EncodeCall(int64_t id, std::string_view method, const Value& params) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.Value(params);
  w.EndObject();
  return out;
}

std::string RawText(const Value& v) {
  std::string out;
  base::json::Writer w(out);
  w.Value(v);
  return out;
}

bool IsNoSuchProcess(const base::Error& e) {
  const auto* sys = base::As<base::SysError>(e);
  return sys != nullptr && sys->code() == ESRCH;
}

// The members of one message, each kept as it came (a present null counts as present).
struct RpcMessage {
  const Value* id = nullptr;
  std::string method;
  const Value* params = nullptr;
  const Value* result = nullptr;
  const Value* error = nullptr;
};

struct MethodOnly {
  std::string method;
};
TW_JSON_FIELDS(MethodOnly, base::json::Field("method", &MethodOnly::method))

struct ThreadOf {
  std::string thread_id;
};
TW_JSON_FIELDS(ThreadOf, base::json::Field("threadId", &ThreadOf::thread_id))

struct RpcErrorObject {
  int64_t code = 0;
  std::string message;
};
TW_JSON_FIELDS(RpcErrorObject, base::json::Field("code", &RpcErrorObject::code),
               base::json::Field("message", &RpcErrorObject::message))

struct InitializeResult {
  std::string user_agent;
};
TW_JSON_FIELDS(InitializeResult, base::json::Field("userAgent", &InitializeResult::user_agent))

base::Result<RpcMessage> DecodeMessage(const Value& v) {
  MethodOnly m;
  if (base::Error e = base::json::Decode(v, m)) return e;
  RpcMessage msg;
  msg.method = std::move(m.method);
  for (const base::json::Member& member : v.as_object()) {
    const std::string& k = member.key;
    if (base::strings::EqualFoldASCII(k, "id")) msg.id = &member.value;
    if (base::strings::EqualFoldASCII(k, "params")) msg.params = &member.value;
    if (base::strings::EqualFoldASCII(k, "result")) msg.result = &member.value;
    if (base::strings::EqualFoldASCII(k, "error")) msg.error = &member.value;
  }
  return msg;
}

bool DigitsNoLeadingZero(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s[0] != '0';
}

bool Identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view id = s.substr(i, j - i);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    i = j + 1;
  }
  return true;
}

// MAJOR.MINOR.PATCH with an optional pre-release and build, as semantic versioning defines.
bool IsSemver(std::string_view v) {
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    if (!Identifiers(v.substr(plus + 1), false)) return false;
    v = v.substr(0, plus);
  }
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    if (!Identifiers(v.substr(dash + 1), true)) return false;
    v = v.substr(0, dash);
  }
  size_t a = v.find('.');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return DigitsNoLeadingZero(v.substr(0, a)) && DigitsNoLeadingZero(v.substr(a + 1, b - a - 1)) &&
         DigitsNoLeadingZero(v.substr(b + 1));
}

}  // namespace

void DrainStandardError(base::process::PipeReader& err, const std::function<void(std::string_view)>& sink) {
  std::array<char, 16384> buf;
  for (;;) {
    base::Result<size_t> n = err.Read(buf);
    if (!n.ok()) {
      if (!base::Is(n.error(), base::kErrClosed)) return;  // end of file, or a broken pipe
      break;
    }
    sink(std::string_view(buf.data(), *n));
  }
  // Interrupted. The reader gives this thread a while after the child's exit; a thread that
  // ran late still takes what the child wrote before it went, which is what the failure
  // texts quote. The descriptor does not block; the bound keeps a writer that goes on from
  // holding this thread.
  constexpr size_t kMaxAfterInterrupt = 1 << 20;
  for (size_t taken = 0; taken < kMaxAfterInterrupt;) {
    ssize_t n = ::read(err.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file, nothing more yet, or an error
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    taken += static_cast<size_t>(n);
  }
}

void RpcError::Format(std::string& out) const { out += fmt::format("app-server error {}: {}", code_, message_); }

std::string AppServerVersion(std::string_view user_agent) {
  std::string_view first = user_agent.substr(0, user_agent.find(' '));
  size_t slash = first.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view v = first.substr(slash + 1);
  if (v.empty() || !IsSemver(v)) return "";
  return std::string(v);
}

AppServer::AppServer(ServerConfig cfg, std::shared_ptr<DeviceSignIn> sign_in)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock != nullptr ? cfg_.clock : &base::RealClock()),
      sign_in_(std::move(sign_in)) {}

AppServer::~AppServer() {
  std::shared_ptr<ChildProc> proc;
  {
    base::MutexLock l(mu_);
    proc = cmd_;
  }
  if (proc) {
    // Owners close the app-server first; this only makes sure nothing outlives it, without
    // waiting on the clock again.
    proc->input->Close();
    (void)proc->child->SignalGroup(SIGKILL);
    // A grandchild that inherited the output pipes must not keep the readers waiting.
    proc->out->Interrupt();
    proc->err->Interrupt();
  }
  tasks_.JoinAll();
}

base::Error AppServer::Kill(base::process::Child& child, int signal) {
  base::Error e = cfg_.kill ? cfg_.kill(child, signal) : child.SignalGroup(signal);
  if (IsNoSuchProcess(e)) return {};
  return e;
}

bool AppServer::WaitSignal(const Signal& s, base::Duration timeout) {
  auto [t, cancel] = base::WithTimeout(base::Context::Background(), timeout, *clock_);
  size_t i = WaitAny({s.done(), t.done()});
  cancel();
  return i == 0;
}

std::string AppServer::Version() {
  base::MutexLock l(mu_);
  return version_;
}

std::shared_ptr<Signal> AppServer::Ended() {
  base::MutexLock l(mu_);
  return done_;
}

base::Error AppServer::EnsureStarted(const base::Context& ctx) {
  base::MutexLock start(start_mu_);
  {
    base::MutexLock l(mu_);
    if (cmd_) return {};
  }
  return SpawnAndInitialize(ctx);
}

base::Error AppServer::SpawnAndInitialize(const base::Context& ctx) {
  base::Result<std::vector<std::string>> env = cfg_.env ? cfg_.env(cfg_.inherit_home) : CodexEnv(cfg_.inherit_home);
  if (!env.ok()) return env.error();

  base::process::Command cmd;
  cmd.path = cfg_.binary;
  cmd.args = {"app-server"};
  cmd.env = std::move(*env);
  cmd.isolation = base::process::Isolation::kProcessGroup;
  cmd.stdin_mode = base::process::Stdio::Pipe();
  cmd.stdout_mode = base::process::Stdio::Pipe();
  cmd.stderr_mode = base::process::Stdio::Pipe();
  cmd.grace = cfg_.stop_timeout;
  base::Result<std::unique_ptr<base::process::Child>> child = base::process::Start(std::move(cmd));
  if (!child.ok()) {
    const base::Error& err = child.error();
    if (const auto* pipe = base::As<base::process::StdioPipeError>(err)) {
      if (pipe->stream() == 0) return base::Wrapf(err, "invokers/codex: app-server stdin: {}", err);
      if (pipe->stream() == 1) return base::Wrapf(err, "invokers/codex: app-server stdout: {}", err);
    }
    return base::Wrapf(err, "invokers/codex: start app-server: {}", err);
  }

  auto proc = std::make_shared<ChildProc>();
  proc->child = std::move(*child);
  proc->input = std::make_unique<ChildInput>(proc->child->TakeStdin());
  proc->out = proc->child->TakeStdout();
  proc->err = proc->child->TakeStderr();
  auto done = std::make_shared<Signal>();
  {
    base::MutexLock l(mu_);
    cmd_ = proc;
    done_ = done;
  }
  tasks_.Start("app-server stderr", [proc] {
    DrainStandardError(*proc->err, [&](std::string_view bytes) {
      base::MutexLock l(proc->stderr_mu);
      proc->stderr_tail.Write(bytes);
    });
    proc->stderr_done.Notify();
  });
  tasks_.Start("app-server reader", [this, proc] { ReadLoop(proc); });

  Value params = Value::EmptyObject();
  Value client = Value::EmptyObject();
  client.Set("name", "tarnwick");
  client.Set("version", "1");
  params.Set("clientInfo", std::move(client));
  InitializeResult init;
  if (base::Error e = Call(ctx, "initialize", params, &init)) {
    return base::Join(base::Wrapf(e, "invokers/codex: initialize app-server: {}", e), StopAndWait(proc, done));
  }
  {
    base::MutexLock l(mu_);
    version_ = AppServerVersion(init.user_agent);
  }
  if (base::Error e = WriteContext(ctx, proc, R"({"method":"initialized"})")) {
    return base::Join(e, StopAndWait(proc, done));
  }
  return {};
}

// --- calls and writes ---

base::Result<AppServer::PendingCall> AppServer::BeginCall(const base::Context& ctx, std::string_view method,
                                                          const Value& params) {
  PendingCall call;
  call.reply = std::make_shared<ReplySlot>();
  std::shared_ptr<ChildProc> proc;
  {
    base::MutexLock l(mu_);
    call.id = ++next_id_;
    pending_[call.id] = call.reply;
    proc = cmd_;
  }
  if (base::Error e = WriteContext(ctx, proc, EncodeCall(call.id, method, params))) {
    ForgetCall(call.id);
    return e;
  }
  return call;
}

void AppServer::ForgetCall(int64_t id) {
  base::MutexLock l(mu_);
  pending_.erase(id);
}

base::Result<RpcReply> AppServer::CallRaw(const base::Context& ctx, std::string_view method, const Value& params) {
  PendingCall call = TRY(BeginCall(ctx, method, params));
  size_t i = WaitAny({call.reply->ready(), ctx.done()});
  ForgetCall(call.id);
  if (i != 0) return ctx.Err();
  return call.reply->Take();
}

base::Error AppServer::WriteContext(const base::Context& ctx, const std::shared_ptr<ChildProc>& proc,
                                    const std::string& message) {
  std::string bytes = message + "\n";
  if (base::Error e = write_gate_.Acquire(ctx)) return e;
  struct Release {
    Gate& gate;
    ~Release() { gate.Release(); }
  } release{write_gate_};
  if (base::Error e = ctx.Err()) return e;
  {
    base::MutexLock l(mu_);
    if (!proc || cmd_ != proc) return base::Error::New("invokers/codex: app-server is not running");
  }
  // A child that stops reading must not hold the write gate for ever: closing its input
  // after 5 s wakes the write, and the child is killed.
  ChildInput* input = proc->input.get();
  auto fired = std::make_shared<Signal>();
  std::shared_ptr<base::Timer> timer = clock_->AfterFunc(5s, [input, fired, keep = proc] {
    input->Close();
    fired->Close();
  });
  base::Error err = input->Write(bytes);
  if (!timer->Stop()) {
    WaitAny({fired->done()});
    err = base::Join(err, base::Error::New("invokers/codex: app-server write timed out"));
  }
  if (err) err = base::Join(err, StopProcess(proc));
  return err;
}

base::Error AppServer::Write(const std::string& message) {
  std::shared_ptr<ChildProc> proc;
  {
    base::MutexLock l(mu_);
    proc = cmd_;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, *clock_);
  base::Error e = WriteContext(ctx, proc, message);
  cancel();
  return e;
}

base::Error AppServer::Interrupt(const std::string& thread_id, const std::string& turn_id) {
  if (thread_id.empty() || turn_id.empty()) {
    return base::Error::New("invokers/codex: cannot interrupt a turn without thread and turn ids");
  }
  Value params = Value::EmptyObject();
  params.Set("threadId", thread_id);
  params.Set("turnId", turn_id);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), cfg_.stop_timeout, *clock_);
  base::Error e = Call(ctx, "turn/interrupt", params);
  cancel();
  if (e) return base::Wrapf(e, "invokers/codex: interrupt turn: {}", e);
  return {};
}

base::Error AppServer::Unsubscribe(const std::string& thread_id) {
  Value params = Value::EmptyObject();
  params.Set("threadId", thread_id);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, *clock_);
  base::Error e = Call(ctx, "thread/unsubscribe", params);
  cancel();
  if (e) return base::Wrapf(e, "invokers/codex: unsubscribe thread: {}", e);
  return {};
}

// --- reading and routing ---

void AppServer::ReadLoop(const std::shared_ptr<ChildProc>& proc) {
  JsonStreamSplitter splitter;
  std::array<char, 65536> buf;
  base::Error err;
  auto decode_error = [](const base::Error& e) {
    return base::Wrapf(e, "invokers/codex: decode app-server message: {}", e);
  };
  for (bool reading = true; reading && !err;) {
    base::Result<size_t> n = proc->out->Read(buf);
    if (!n.ok()) {
      reading = false;
      if (!base::Is(n.error(), base::kErrEOF)) {
        err = decode_error(n.error());
        break;
      }
      base::Result<std::optional<std::string>> last = splitter.Finish();
      if (!last.ok()) {
        err = decode_error(last.error());
      } else if (*last) {
        err = HandleLine(**last);
      }
      break;
    }
    splitter.Feed(std::string_view(buf.data(), *n));
    while (std::optional<std::string> value = splitter.Next()) {
      if ((err = HandleLine(*value))) break;
    }
  }
  err = base::Join(err, StopProcess(proc));
  base::process::ExitStatus status = proc->child->Wait();
  err = base::Join(err, status.Err());
  // What the child wrote last to its standard error belongs in the failure text. A process
  // that outlived it and still holds the pipe is not waited for long.
  if (!proc->stderr_done.WaitFor(1s)) {
    proc->err->Interrupt();
    proc->stderr_done.Wait();
  }
  FailProcess(proc, std::move(err));
}

base::Error AppServer::HandleLine(const std::string& line) {
  auto decode_error = [](const base::Error& e) {
    return base::Wrapf(e, "invokers/codex: decode app-server message: {}", e);
  };
  base::Result<Value> parsed = base::json::Parse(line);
  if (!parsed.ok()) return decode_error(parsed.error());
  base::Result<RpcMessage> decoded = DecodeMessage(*parsed);
  if (!decoded.ok()) return decode_error(decoded.error());
  const RpcMessage& msg = *decoded;
  static const Value kNull;
  const Value& params = msg.params != nullptr ? *msg.params : kNull;

  if (msg.id != nullptr && msg.method.empty()) {
    std::string id_text = RawText(*msg.id);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc() || end != id_text.data() + id_text.size()) {
      base::Error e = ec == std::errc::result_out_of_range
                          ? base::Errorf("{} is out of range", base::Quote(id_text))
                          : base::Errorf("{} is not a decimal integer", base::Quote(id_text));
      return base::Wrapf(e, "invokers/codex: decode app-server response id: {}", e);
    }
    std::shared_ptr<ReplySlot> slot;
    {
      base::MutexLock l(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return {};  // the caller gave up
      slot = std::move(it->second);
      pending_.erase(it);
    }
    RpcReply reply;
    if (msg.error != nullptr && !msg.error->is_null()) {
      RpcErrorObject obj;
      if (base::Error e = base::json::Decode(*msg.error, obj)) {
        reply.decode_err = e;
      } else {
        reply.err = base::Error::Make<RpcError>(obj.code, obj.message);
      }
    } else if (msg.result != nullptr) {
      reply.result = *msg.result;
    }
    slot->Send(std::move(reply));
    return {};
  }

  if (!msg.method.empty() && msg.id != nullptr) {
    std::string id_text = RawText(*msg.id);
    if (msg.method == kMethodCommandApproval || msg.method == kMethodPermissionsApproval ||
        msg.method == kMethodFileChangeApproval) {
      return AnswerApproval(id_text, msg.method, params);
    }
    if (msg.method == kMethodRequestUserInput) return AnswerQuestions(id_text, params);
    std::string reject =
        R"({"id":)" + id_text + R"(,"error":{"code":-32601,"message":"Tarnwick does not handle app-server requests"}})";
    if (base::Error e = Write(reject)) {
      return base::Wrapf(e, "invokers/codex: reject unsupported app-server request: {}", e);
    }
    return {};
  }

  if (!msg.method.empty()) {
    if (msg.method == "account/login/completed" && sign_in_) return sign_in_->Completed(params);
    ThreadOf of;
    if (params.is_null() || base::json::Decode(params, of) || of.thread_id.empty()) return {};
    if (msg.method == "serverRequest/resolved") ApprovalResolved(of.thread_id, params);
    Route(of.thread_id, msg.method, params, line);
    return {};
  }
  return base::Error::New("invokers/codex: app-server message has neither id nor method");
}

std::shared_ptr<TurnRun> AppServer::FindRun(const std::string& thread_id) {
  base::MutexLock l(mu_);
  if (auto it = turns_.find(thread_id); it != turns_.end()) return it->second;
  if (auto it = subagents_.find(thread_id); it != subagents_.end()) return it->second;
  return nullptr;
}

void AppServer::Route(const std::string& thread_id, const std::string& method, const Value& params,
                      const std::string& line) {
  base::MutexLock n(notification_mu_);
  std::shared_ptr<TurnRun> run;
  {
    base::MutexLock l(mu_);
    if (auto it = turns_.find(thread_id); it != turns_.end()) {
      run = it->second;
    } else if (auto sub = subagents_.find(thread_id); sub != subagents_.end()) {
      run = sub->second;
    } else {
      unclaimed_.Hold(thread_id, method, params, line);
    }
  }
  if (run) Deliver(run, method, params, line);
}

void AppServer::Deliver(const std::shared_ptr<TurnRun>& run, const std::string& method, const Value& params,
                        const std::string& line) {
  NotificationParams p;
  base::Error decode_err = base::json::Decode(params, p);
  if (base::Error e = run->Handle(method, line, decode_err, std::move(p))) {
    run->Reject(base::Wrapf(e, "decode {} notification: {}", method, e));
  }
  RouteSubagents(run);
}

void AppServer::RouteSubagents(const std::shared_ptr<TurnRun>& run) {
  std::vector<std::string> linked = run->TakeLinked();
  if (linked.empty()) return;
  std::vector<UnclaimedThreads::Held> held;
  {
    base::MutexLock l(mu_);
    auto it = turns_.find(run->thread_id());
    if (it == turns_.end() || it->second != run) return;
    for (const std::string& thread : linked) {
      subagents_[thread] = run;
      for (UnclaimedThreads::Held& h : unclaimed_.Take(thread)) held.push_back(std::move(h));
    }
  }
  for (const UnclaimedThreads::Held& h : held) Deliver(run, h.method, h.params, h.line);
}

void AppServer::UnclaimedThreads::Hold(const std::string& thread_id, const std::string& method, const Value& params,
                                       const std::string& line) {
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;
  static constexpr size_t kMaxThreads = 8;
  if (method != "item/started" && method != "turn/started" && method != "item/completed" &&
      method != "turn/completed" && method != "thread/tokenUsage/updated") {
    return;
  }
  if (line.size() > kMaxBytes) return;
  auto [it, added] = held_.try_emplace(thread_id);
  if (added) order_.push_back(thread_id);
  it->second.push_back(Held{method, params, line});
  bytes_ += line.size();
  while (!order_.empty() && (order_.size() > kMaxThreads || bytes_ > kMaxBytes)) Drop(order_.front());
}

std::vector<AppServer::UnclaimedThreads::Held> AppServer::UnclaimedThreads::Take(const std::string& thread_id) {
  std::vector<Held> out;
  auto it = held_.find(thread_id);
  if (it == held_.end()) return out;
  out = std::move(it->second);
  Drop(thread_id);
  return out;
}

void AppServer::UnclaimedThreads::Drop(const std::string& thread_id) {
  auto it = held_.find(thread_id);
  if (it != held_.end()) {
    for (const Held& h : it->second) bytes_ -= h.line.size();
    held_.erase(it);
  }
  std::erase(order_, thread_id);
}

void AppServer::UnclaimedThreads::Reset() {
  order_.clear();
  held_.clear();
  bytes_ = 0;
}

// --- stopping ---

base::Error AppServer::StopProcess(const std::shared_ptr<ChildProc>& proc) {
  base::MutexLock l(mu_);
  if (!proc || cmd_ != proc || !proc->child) return {};
  if (base::Error e = Kill(*proc->child, SIGKILL)) return base::Wrapf(e, "invokers/codex: stop app-server: {}", e);
  return {};
}

base::Error AppServer::StopAndWait(const std::shared_ptr<ChildProc>& proc, const std::shared_ptr<Signal>& done) {
  if (done && done->IsClosed()) return {};
  base::Error kill = StopProcess(proc);
  if (!done) return kill;
  if (WaitSignal(*done, 5s)) return kill;
  return base::Join(kill, base::Error::New("invokers/codex: failed app-server did not exit"));
}

base::Error AppServer::Close() {
  base::MutexLock start(start_mu_);
  std::shared_ptr<ChildProc> proc;
  std::shared_ptr<Signal> done;
  {
    base::MutexLock l(mu_);
    proc = cmd_;
    done = done_;
  }
  if (!proc) return {};
  proc->input->Close();
  base::Error collected;
  if (base::Error e = Kill(*proc->child, SIGTERM)) collected = base::Join(collected, e);
  if (!done) return collected;
  if (WaitSignal(*done, 5s)) return {};
  if (base::Error e = Kill(*proc->child, SIGKILL)) collected = base::Join(collected, e);
  if (WaitSignal(*done, 5s)) return {};
  return base::Join(collected, base::Error::New("invokers/codex: app-server did not exit"));
}

void AppServer::FailProcess(const std::shared_ptr<ChildProc>& proc, base::Error err) {
  std::map<int64_t, std::shared_ptr<ReplySlot>> pending;
  std::map<std::string, std::shared_ptr<TurnRun>> turns;
  std::shared_ptr<Signal> done;
  std::string stderr_text;
  {
    base::MutexLock l(mu_);
    if (cmd_ != proc) return;
    if (!err) err = base::Error::New("app-server exited");
    stderr_text = proc->StderrText();
    if (!stderr_text.empty()) err = base::Wrapf(err, "{} (stderr: {})", err, stderr_text);
    pending.swap(pending_);
    turns.swap(turns_);
    subagents_.clear();
    unclaimed_.Reset();
    done = std::move(done_);
    cmd_ = nullptr;
  }
  if (done) done->Close();
  for (auto& [id, slot] : pending) slot->Send(RpcReply{std::nullopt, err, {}});
  for (auto& [thread, run] : turns) run->Fail(err, stderr_text);
}

}  // namespace platform::codex
