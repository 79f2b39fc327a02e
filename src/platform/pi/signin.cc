// The assisted sign-in: Pi runs with the sign-in bridge; a reader thread hands Pi's records
// over one at a time, a prompt asker waits for the user's key, and the exchange on the
// caller's thread takes whichever comes first. Nothing is buffered between them, so the
// reader waits while the exchange is busy (a key check takes up to 10 s).

#include <string.h>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/thread.h"
#include "platform/invokers/text.h"
#include "platform/pi/bridges.h"
#include "platform/pi/inspect.h"
#include "platform/pi/rpc.h"
#include "platform/pi/setup.h"
#include "platform/pi/turn_files.h"

namespace platform::pi {
namespace {

using namespace std::chrono_literals;

// Used twice: looked for in Pi's command list, then sent with a slash in front as the login
// prompt.
constexpr std::string_view kSignInCommand = "tarnwick-sign-in-v1";
// 1 << 20 is 1,048,576, the limit given to ReadLine for one record. A read error other than end of
// file becomes an "invalid" record, which fails the sign-in.
constexpr size_t kMaxSignInLine = 1 << 20;

// One line of Pi's output, with the fields of replies and of extension UI requests side by side;
// `type` decides which of them Run looks at. In a reply `id` repeats the id that Send used, in an
// input request it is the id our reply must carry.
struct SignInRecord {
  std::string type;
  std::string id;
  std::string command;
  std::string error;
  std::string method;
  std::string extension_path;
  bool success = false;
  base::json::RawMessage data;
  std::string title;
  std::string message;
};
TW_JSON_FIELDS(SignInRecord, base::json::Field("Type", &SignInRecord::type), base::json::Field("ID", &SignInRecord::id),
               base::json::Field("Command", &SignInRecord::command), base::json::Field("Error", &SignInRecord::error),
               base::json::Field("Method", &SignInRecord::method),
               base::json::Field("ExtensionPath", &SignInRecord::extension_path),
               base::json::Field("Success", &SignInRecord::success), base::json::Field("Data", &SignInRecord::data),
               base::json::Field("Title", &SignInRecord::title), base::json::Field("Message", &SignInRecord::message))

struct SignInEnvelope {
  // Has to be 1. A missing version stays 0 and is refused by DecodeEnvelope like any other number.
  int64_t version = 0;
  // Names one prompt. An input request sets it, and a later "dismiss" must carry the same value to
  // take that prompt down.
  std::string request;
  // Must be "secret" in an input request; in a notify request it is "failed", "notice", "dismiss"
  // or "complete". Run fails the sign-in on anything else.
  std::string kind;
  std::string message;
  std::string placeholder;
  std::string url;
  std::string code;
  std::string warning;
};
TW_JSON_FIELDS(SignInEnvelope, base::json::Field("Version", &SignInEnvelope::version),
               base::json::Field("Request", &SignInEnvelope::request), base::json::Field("kind", &SignInEnvelope::kind),
               base::json::Field("message", &SignInEnvelope::message),
               base::json::Field("placeholder", &SignInEnvelope::placeholder),
               base::json::Field("URL", &SignInEnvelope::url), base::json::Field("Code", &SignInEnvelope::code),
               base::json::Field("Warning", &SignInEnvelope::warning))

struct Answer {
  // Two different ids travel with an answer: `request` is compared with the prompt still pending,
  // `rpc_id` goes back to Pi as the id of the reply.
  std::string request;
  std::string rpc_id;
  std::string value;
  base::Error err;
};

// Unexpected records, failed sends and failed prompts all end in this one text; the underlying
// error is not passed on.
base::Error General() { return base::Error::New(std::string(kSignInGeneralFailure)); }

// The bridge's own JSON travels inside a text field of Pi's record: the title of an input request,
// the message of a notify. Bad JSON and a foreign version both give nullopt, and both callers then
// end the sign-in.
std::optional<SignInEnvelope> DecodeEnvelope(std::string_view text) {
  SignInEnvelope env;
  if (base::json::Unmarshal(text, env) || env.version != 1) return std::nullopt;
  return env;
}

// https, a host, no user name or password, nothing a display or a shell could misread.
bool SafeNoticeURL(std::string_view url) {
  for (char c : url) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and be
    // refused as if it were a control character.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  // The scheme is 8 characters and may be in any case. Checking the size first also keeps
  // substr(8) below from throwing on a short string.
  if (url.size() < 8 || invokers::ToLowerASCII(url.substr(0, 8)) != "https://") return false;
  std::string_view rest = url.substr(8);
  // The authority ends at the first slash, question mark or hash, so an @ later in the path or
  // query does not cause a refusal.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed host contains colons itself, so it is cut at the closing bracket and not at the
  // first colon. For "[]" close is 1, the host becomes empty and the URL is refused.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    // Drops a port: "host:443" gives "host", while ":443" gives an empty host and is refused
    // below.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

// The hand-over between the reader, the prompt asker and the exchange. One slot each;
// a producer waits until its item has been taken or its own context ended.
class Handover {
 public:
  // The end of a context does not signal cv_ by itself; without this callback a thread waiting
  // below would sleep on after a cancel or timeout.
  explicit Handover(const base::Context& ctx) : ctx_(ctx) {
    wake_ = ctx.done().OnDone([this] { Wake(); });
  }
  // Drops the callback while mu_ and cv_, which Wake uses, still exist.
  ~Handover() { wake_ = base::DoneCallback(); }

  void Wake() {
    // Holding mu_ keeps the signal from falling between a waiter's look at its context and the
    // start of its sleep, where it would be lost.
    base::MutexLock l(mu_);
    cv_.SignalAll();
  }
  // Reader side.
  bool PutRecord(SignInRecord rec) {
    base::MutexLock l(mu_);
    while (record_ && !ctx_.Err()) cv_.Wait(mu_);
    if (ctx_.Err()) return false;
    record_ = std::move(rec);
    // The wait that follows makes this a hand-over: it ends when Take has emptied the slot or the
    // context has ended. While the exchange works on one record, the reader can therefore place
    // one more and then stops here.
    cv_.SignalAll();
    while (record_ && !ctx_.Err()) cv_.Wait(mu_);
    return !ctx_.Err();
  }
  void CloseRecords() {
    // Read calls this after its last PutRecord has returned, so no record is still waiting to be
    // taken unless the context ended.
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.SignalAll();
  }
  // Prompt asker side; `asker` is the asker's own context.
  void PutAnswer(const base::Context& asker, Answer a) {
    // Registered before mu_ is taken and, being declared first, released after it is given up.
    // Wake locks mu_ itself and must not meet it held by this thread.
    base::DoneCallback wake = asker.done().OnDone([this] { Wake(); });
    base::MutexLock l(mu_);
    while (answer_ && !asker.Err()) cv_.Wait(mu_);
    // A cancelled asker drops its answer. If the cancel comes when the answer is already in the
    // slot, the answer stays there, and Run discards it because its request is no longer pending.
    if (asker.Err()) return;
    answer_ = std::move(a);
    cv_.SignalAll();
    while (answer_ && !asker.Err()) cv_.Wait(mu_);
  }

  // Take sets exactly one of the four.
  struct Next {
    std::optional<SignInRecord> record;
    std::optional<Answer> answer;
    bool closed = false;
    bool done = false;  // the exchange context ended
  };
  // Called by the exchange alone. The order of the tests is the priority: the end of the context,
  // a record, an answer, then the end of the records. A waiting "dismiss" is thus handled before
  // an answer that arrived along with it, and an answer is not lost because Pi's output has
  // closed.
  Next Take() {
    base::MutexLock l(mu_);
    while (!record_ && !answer_ && !closed_ && !ctx_.Err()) cv_.Wait(mu_);
    Next n;
    if (ctx_.Err()) {
      n.done = true;
    } else if (record_) {
      n.record = std::move(record_);
      // Moving out of an optional leaves it holding a value, so without the reset the producer
      // would go on waiting for an empty slot.
      record_.reset();
    } else if (answer_) {
      n.answer = std::move(answer_);
      answer_.reset();
    } else {
      n.closed = true;
    }
    cv_.SignalAll();
    return n;
  }

 private:
  base::Context ctx_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<SignInRecord> record_ GUARDED_BY(mu_);
  std::optional<Answer> answer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::DoneCallback wake_;
};

// Drives one sign-in over a running child. It keeps references to the child, the key check and the
// interaction, so these must outlive it. Run acts on the caller's thread, and the destructor joins
// the reader and the askers whichever way Run returned.
class Exchange {
 public:
  Exchange(const base::Context& attempt, PipedChild& child, std::string bridge_path, const KeyCheck& key_check,
           std::string provider, const invokers::SignInInteraction& io)
      : child_(child),
        bridge_path_(std::move(bridge_path)),
        key_check_(key_check),
        provider_(std::move(provider)),
        io_(io) {
    // A context of its own lets the destructor stop both kinds of threads without ending the
    // attempt, while the attempt's timeout still reaches them.
    auto [ctx, cancel] = base::WithCancel(attempt);
    ctx_ = ctx;
    cancel_ = cancel;
    handover_ = std::make_unique<Handover>(ctx_);
  }

  // The order matters. The cancel frees a reader waiting in PutRecord, the interrupt one that is
  // blocked in ReadLine; only then can the join end. An asker's join waits for io_.prompt, which
  // must therefore return once its context ends. The hand-over goes last because the threads use
  // it.
  ~Exchange() {
    cancel_();
    child_.out().Interrupt();
    reader_.Join();
    for (Asker& a : askers_) {
      a.cancel();
      a.thread.Join();
    }
    handover_.reset();
  }

  base::Error Run() {
    reader_ = base::Thread("pi-signin-read", [this] { Read(); });
    if (Send({{"id", "commands"}, {"type", "get_commands"}})) return General();
    // `confirmed` means the bridge's command was found and the login prompt sent, `completed` that
    // the bridge reported "complete". The expected course is command list, login, prompts and
    // notices, "complete", end of output; a UI request before the first or after the second fails
    // the sign-in.
    bool confirmed = false;
    bool completed = false;
    std::string pending;  // request id of the prompt shown to the user
    while (true) {
      Handover::Next next = handover_->Take();
      if (next.done) return ctx_.Err();
      if (next.answer) {
        Answer& a = *next.answer;
        // An answer to a prompt that was dismissed or replaced in the meantime is dropped.
        if (pending.empty() || a.request != pending) continue;
        StopAsker();
        if (a.err) return General();
        std::string key(invokers::TrimSpace(a.value));
        // explicit_bzero, because a plain memset on a buffer that is not read again may be
        // optimised away. `key` still holds the trimmed text until it has been checked and sent.
        explicit_bzero(a.value.data(), a.value.size());
        if (io_.notify) io_.notify(invokers::SignInNotice{"Checking your OpenRouter key…", "", "", ""});
        // The check comes before the send, so a refused key is not passed to Pi and the user sees
        // the check's own error instead of the general one.
        base::Error checked = key_check_(ctx_, key);
        if (checked) {
          explicit_bzero(key.data(), key.size());
          return checked;
        }
        base::Error sent = Send({{"id", a.rpc_id}, {"type", "extension_ui_response"}, {"value", key}});
        explicit_bzero(key.data(), key.size());
        if (sent) return General();
        pending.clear();
        continue;
      }
      // End of output counts as success only after "complete"; Pi ending earlier is a failure.
      if (next.closed) return completed ? base::Error() : General();

      const SignInRecord& rec = *next.record;
      if (rec.type == "response") {
        if (!rec.success) return General();
        // The login prompt goes out only after this reply, matched by the id it was requested
        // with, has passed the check on command and bridge path. A second such reply finds
        // `confirmed` set and fails.
        if (!confirmed && rec.id == "commands" && rec.command == "get_commands" &&
            HasExtensionCommand(rec.data.text, kSignInCommand, bridge_path_)) {
          if (Send({{"id", "login"}, {"message", "/" + std::string(kSignInCommand)}, {"type", "prompt"}})) {
            return General();
          }
          confirmed = true;
          continue;
        }
        // Only acknowledges the login prompt. It may come before, between or after the UI requests
        // and does not mean that the sign-in is done.
        if (confirmed && rec.id == "login" && rec.command == "prompt") continue;
        return General();
      }
      // The reader's "invalid" records end here too, as their type is neither of the two accepted
      // ones.
      if (!confirmed || completed || rec.type != "extension_ui_request") return General();

      if (rec.method == "input") {
        std::optional<SignInEnvelope> env = DecodeEnvelope(rec.title);
        // One prompt at a time, and only for an OpenRouter key. An empty request id is refused
        // because an empty `pending` stands for no prompt.
        if (!pending.empty() || !io_.prompt || !env || env->request.empty() || provider_ != kProviderOpenRouter ||
            env->kind != "secret") {
          return General();
        }
        pending = env->request;
        StartAsker(*env, rec.id);
        continue;
      }
      if (rec.method != "notify") return General();
      std::optional<SignInEnvelope> env = DecodeEnvelope(rec.message);
      if (!env) return General();
      if (env->kind == "failed") {
        return base::Error::New(
            "Pi could not finish signing in. Try again, or select Refresh if you already completed sign-in");
      }
      if (env->kind == "notice") {
        // A link and a code are accepted only as a pair and only for openai-codex; a notice with
        // neither is plain text for either provider.
        if (!env->url.empty() || !env->code.empty()) {
          if (env->url.empty() || env->code.empty() || provider_ != kProviderOpenAICodex || !SafeNoticeURL(env->url)) {
            return General();
          }
        }
        if (io_.notify) io_.notify(invokers::SignInNotice{env->message, env->url, env->code, ""});
        continue;
      }
      if (env->kind == "dismiss") {
        // A dismissal that names another prompt, or one already answered, is ignored without an
        // error.
        if (!pending.empty() && env->request == pending && AskerRunning()) {
          StopAsker();
          pending.clear();
        }
        continue;
      }
      if (env->kind == "complete") {
        // Success is not returned yet. An open prompt is taken down and Pi's input closed, then
        // the loop goes on until the reader reports the end of output.
        StopAsker();
        pending.clear();
        if (io_.notify) io_.notify(invokers::SignInNotice{env->message, "", "", env->warning});
        (void)child_.CloseStdin();
        completed = true;
        continue;
      }
      return General();
    }
  }

 private:
  struct Asker {
    base::Thread thread;
    base::CancelFunc cancel;
    // Shared with the thread's lambda, because the Asker itself moves when it is put into the
    // vector or the vector grows.
    std::shared_ptr<base::Notification> done;
  };

  // Only Run's thread calls this, so writes need no lock. The encoded line may contain the key,
  // hence the wipe even when the write failed.
  base::Error Send(const RPCLine& line) {
    base::Result<std::string> text = EncodeLine(line);
    if (!text.ok()) return text.error();
    base::Error err = child_.in().Write(*text);
    explicit_bzero(text->data(), text->size());
    return err;
  }

  void Read() {
    while (true) {
      base::Result<std::string> line = child_.out().ReadLine(kMaxSignInLine);
      if (!line.ok()) {
        if (!base::Is(line.error(), base::kErrEOF)) handover_->PutRecord(SignInRecord{.type = "invalid"});
        break;
      }
      SignInRecord rec;
      // Replaces the whole record, so fields filled in before the parse failed cannot be acted on.
      if (base::json::Unmarshal(*line, rec)) rec = SignInRecord{.type = "invalid"};
      if (!handover_->PutRecord(std::move(rec))) break;
    }
    // Reached from both ways out of the loop; otherwise Take could wait for a reader that has
    // gone.
    handover_->CloseRecords();
  }

  // The prompt gets its own thread so that Run can meanwhile take a "dismiss" or "complete" from
  // Pi and cancel it.
  void StartAsker(const SignInEnvelope& env, const std::string& rpc_id) {
    auto [actx, acancel] = base::WithCancel(ctx_);
    Asker a;
    a.cancel = acancel;
    a.done = std::make_shared<base::Notification>();
    invokers::SignInPrompt prompt{env.kind, env.message, env.placeholder};
    // The strings are captured by value because the record they come from is gone after Run's
    // current round. `this` stays valid since the destructor joins the thread.
    a.thread = base::Thread("pi-signin-ask", [this, actx = actx, prompt, request = env.request, rpc_id, done = a.done] {
      // A prompt that throws still answers, so the exchange never waits for it.
      base::Result<std::string> value = base::Error::New("sign-in prompt failed");
      try {
        value = io_.prompt(actx, prompt);
      } catch (const std::exception& e) {
        base::log::Printf("pi: sign-in prompt: {}", e.what());
      }
      Answer answer{request, rpc_id, value.ok() ? *value : std::string(), value.ok() ? base::Error() : value.error()};
      handover_->PutAnswer(actx, std::move(answer));
      // Set only after PutAnswer returns, so AskerRunning stays true while the answer waits in the
      // slot.
      done->Notify();
    });
    // Finished and cancelled askers stay in the list until the destructor joins them, so Run does
    // not block on a prompt that is slow to close.
    askers_.push_back(std::move(a));
  }

  bool AskerRunning() const { return !askers_.empty() && !askers_.back().done->HasBeenNotified(); }
  // Cancels without joining. The last entry is enough, since Run starts a new asker only when no
  // prompt is pending.
  void StopAsker() {
    if (!askers_.empty()) askers_.back().cancel();
  }

  PipedChild& child_;
  std::string bridge_path_;
  const KeyCheck& key_check_;
  std::string provider_;
  const invokers::SignInInteraction& io_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::unique_ptr<Handover> handover_;
  base::Thread reader_;
  std::vector<Asker> askers_;
};

}  // namespace

// Runs one whole attempt: temporary folder, bridge script, Pi, exchange, clean-up. The 600 seconds
// cover all of it, including the time the user takes to answer.
base::Error AuthenticateProvider(const base::Context& ctx, const std::string& executable, const std::string& provider,
                                 const invokers::SignInInteraction& io, const KeyCheck& key_check, base::Clock& clock) {
  if (!SupportedProvider(provider)) return base::Error::New("Pi does not support this provider");
  // Named, not structured bindings: the lambda below captures them.
  std::pair<base::Context, base::CancelFunc> attempt_ctx = base::WithTimeout(ctx, 600s, clock);
  const base::Context& actx = attempt_ctx.first;
  const base::CancelFunc& cancel = attempt_ctx.second;
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  std::string folder = TRY(MakeTempFolder("tarnwick-pi-signin-"));

  // A lambda, so that an early return from any TRY inside still reaches the removal of the folder.
  auto attempt = [&]() -> base::Error {
    std::string bridge = folder + "/signin_bridge.mjs";
    TRY(WritePrivateFile(bridge, SignInBridgeScript()));
    std::string settings = TRY(base::json::Marshal(RPCLine{{"provider", provider}}));
    base::process::Command cmd = TRY(InspectionCommand(
        executable,
        {"--mode", "rpc", "--no-session", "--no-tools", "--no-extensions", "--no-skills", "--no-prompt-templates",
         "--no-context-files", "--no-themes", "--offline", "--extension", bridge},
        {{"TARNWICK_PI_SIGN_IN", settings}}));
    cmd.dir = folder;
    base::Result<std::unique_ptr<PipedChild>> started = PipedChild::Start(actx, std::move(cmd), 1s);
    if (!started.ok())
      return base::Error::New("Pi could not start sign-in. Check the selected installation in Settings");
    PipedChild& child = **started;
    base::Error exchanged;
    {
      // The inner scope ends the exchange, and with it the threads using the child's pipes, before
      // the child is finished.
      Exchange exchange(actx, child, bridge, key_check, provider, io);
      exchanged = exchange.Run();
    }
    // Read before the cancel below, which would make actx report an error of its own. This tells a
    // timeout or the caller's cancel from our own.
    base::Error ended_before = actx.Err();
    (void)child.CloseStdin();
    if (exchanged) cancel();
    base::process::ExitStatus status = child.Finish();
    if (ended_before) return ended_before;
    // The context can also end during Finish. After a failed exchange that is our own cancel, so
    // the exchange's error is returned; otherwise the context's error is.
    if (base::Error now = actx.Err()) return exchanged ? exchanged : now;
    if (exchanged) return exchanged;
    // A completed exchange still counts as failed when Pi exits with an error.
    if (!status.success()) {
      return base::Error::New(
          "Pi ended before sign-in completed. Select Refresh to check its sign-in state, then retry");
    }
    return {};
  };
  base::Error out = attempt();
  // Runs after Finish, as the folder is Pi's working directory and holds the bridge. A failed
  // removal is reported even if the sign-in worked.
  return base::Join(out, RemoveAll(folder));
}

}  // namespace platform::pi
