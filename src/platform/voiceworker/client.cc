#include "platform/voiceworker/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "platform/voiceworker/protocol.h"

namespace platform::voiceworker {
namespace {

// Everything the worker writes to its standard error, of which only the last
// kStderrTailBytes are kept.
class StderrTail {
 public:
  void Append(std::string_view data) {
    base::MutexLock lock(mu_);
    text_.append(data);
    if (text_.size() > kStderrTailBytes) text_.erase(0, text_.size() - kStderrTailBytes);
  }
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// The reader task's answer to one request, in a slot with room for one.
class ResultSlot {
 public:
  void Put(base::Result<Response> r) {
    base::MutexLock lock(mu_);
    result_ = std::move(r);
    cv_.SignalAll();
  }
  // The result, or nothing when the context ended first.
  std::optional<base::Result<Response>> Wait(const base::Context& ctx) {
    base::DoneCallback wake = ctx.done().OnDone([this] {
      base::MutexLock lock(mu_);
      cv_.SignalAll();
    });
    base::MutexLock lock(mu_);
    while (!result_ && !ctx.done().IsDone()) cv_.Wait(mu_);
    if (result_) return std::move(result_);
    return std::nullopt;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<base::Result<Response>> result_ GUARDED_BY(mu_);
};

}  // namespace

struct Client::Worker {
  std::string model_dir;
  std::unique_ptr<base::process::Child> child;
  std::unique_ptr<base::process::PipeWriter> stdin_pipe;
  std::unique_ptr<base::process::PipeReader> stdout_pipe;
  std::unique_ptr<base::process::PipeReader> stderr_pipe;
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  std::shared_ptr<base::Notification> stderr_ended = std::make_shared<base::Notification>();
  base::Thread stderr_reader;
};

Client::Client() = default;

Client::~Client() { (void)Close(); }

base::Result<std::string> Client::Transcribe(const base::Context& ctx, const std::string& model_dir,
                                             std::string_view pcm, int64_t sample_rate) {
  base::MutexLock lock(mu_);
  TRY(EnsureWorkerLocked(model_dir));
  Request req{.pcm_base64 = base::Base64Encode(pcm), .sample_rate = sample_rate};
  std::string line = TRY(base::json::Marshal(req));
  line += '\n';
  {
    // A worker that stopped reading must not hold a cancelled request in a blocked write.
    base::process::PipeWriter* in = worker_->stdin_pipe.get();
    base::DoneCallback wake = ctx.done().OnDone([in] { in->Interrupt(); });
    if (base::Error err = in->Write(line)) {
      (void)StopLocked();
      if (base::Error ctx_err = ctx.Err()) return ctx_err;
      return base::Wrap(err, "send local Voice audio");
    }
  }
  auto slot = std::make_shared<ResultSlot>();
  base::Thread reader("voice-reply", [slot, out = worker_->stdout_pipe.get()] {
    base::Result<std::string> got = out->ReadLine(kMaxLineBytes);
    if (!got.ok()) {
      slot->Put(got.error());
      return;
    }
    slot->Put(base::json::UnmarshalAs<Response>(*got));
  });
  std::optional<base::Result<Response>> result = slot->Wait(ctx);
  if (!result) {
    // The worker goes with the abandoned request, so its late answer cannot be taken for the
    // answer to a later one.
    worker_->stdout_pipe->Interrupt();
    reader.Join();
    (void)StopLocked();
    return ctx.Err();
  }
  reader.Join();
  if (!result->ok()) {
    base::Error cause = result->error();
    std::shared_ptr<StderrTail> tail = worker_->stderr_tail;
    (void)StopLocked();
    std::string text(base::strings::TrimSpace(tail->Text()));
    if (!text.empty())
      return base::Error::WithCause(fmt::format("local Voice worker stopped: {}: {}", text, cause), cause);
    return base::Wrap(cause, "read local Voice worker");
  }
  if (!(*result)->error.empty()) return base::Error::New((*result)->error);
  return std::move((*result)->text);
}

base::Error Client::Close() {
  base::MutexLock lock(mu_);
  return StopLocked();
}

base::Error Client::EnsureWorkerLocked(const std::string& model_dir) {
  if (worker_ && worker_->model_dir == model_dir) return {};
  (void)StopLocked();  // a failed stop of the old worker does not keep a new one from starting
  std::string path = TRY(ResolveWorkerPath());
  base::process::Command cmd;
  cmd.path = path;
  cmd.args = {"--model-dir", model_dir};
  cmd.env = base::process::CurrentEnviron();
  cmd.stdin_mode = base::process::Stdio::Pipe();
  cmd.stdout_mode = base::process::Stdio::Pipe();
  cmd.stderr_mode = base::process::Stdio::Pipe();
  // Stopping is a kill at once: the worker holds nothing that needs a clean end.
  cmd.grace = base::Duration(0);
  auto child = base::process::Start(std::move(cmd));
  if (!child.ok()) {
    if (auto* pipe_err = base::As<base::process::StdioPipeError>(child.error())) {
      if (pipe_err->stream() == 0) return base::Wrap(child.error(), "open local Voice worker input");
      if (pipe_err->stream() == 1) return base::Wrap(child.error(), "open local Voice worker output");
    }
    return base::Wrap(child.error(), "start local Voice worker");
  }
  auto w = std::make_unique<Worker>();
  w->model_dir = model_dir;
  w->child = std::move(*child);
  w->stdin_pipe = w->child->TakeStdin();
  w->stdout_pipe = w->child->TakeStdout();
  w->stderr_pipe = w->child->TakeStderr();
  w->stderr_reader =
      base::Thread("voice-stderr", [err = w->stderr_pipe.get(), tail = w->stderr_tail, ended = w->stderr_ended] {
        char buf[4096];
        for (;;) {
          base::Result<size_t> n = err->Read(buf);
          if (!n.ok()) break;
          tail->Append(std::string_view(buf, *n));
        }
        ended->Notify();
      });
  pid_ = static_cast<int>(w->child->pid());
  worker_ = std::move(w);
  return {};
}

base::Error Client::StopLocked() {
  if (!worker_) return {};
  std::unique_ptr<Worker> w = std::move(worker_);
  pid_ = 0;
  (void)w->stdin_pipe->Close();
  w->child->Stop(base::Duration(0));
  base::process::ExitStatus st = w->child->Wait();
  (void)st;  // a killed or failing worker is no error of the stop
  // The worker is gone; what it wrote last is in the pipe already. Something it left behind
  // may still hold the pipe, so the collector is woken after a short wait.
  if (!w->stderr_ended->WaitFor(std::chrono::seconds(2))) w->stderr_pipe->Interrupt();
  w->stderr_reader.Join();
  w->stdout_pipe->Interrupt();
  return {};
}

base::Result<std::string> ResolveWorkerPath() {
  const char* env = std::getenv("TARNWICK_VOICE_WORKER_PATH");
  char exe[PATH_MAX];
  std::string program;
  if (env == nullptr || *env == '\0') {
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) return base::Wrap(base::Errno("readlink", "/proc/self/exe", errno), "resolve Tarnwick executable");
    program.assign(exe, static_cast<size_t>(n));
  }
  return internal::ResolveWorkerPathFrom(env != nullptr ? env : "", program);
}

namespace internal {

base::Result<std::string> ResolveWorkerPathFrom(std::string_view env_value, const std::string& program) {
  if (!env_value.empty()) return ExecutableFile(std::string(env_value));
  std::string dir = program.substr(0, program.rfind('/'));
  for (const std::string& candidate : {dir + "/tarnwick-voice", dir + "/libexec/tarnwick-voice"}) {
    if (auto ok = ExecutableFile(candidate); ok.ok()) return ok;
  }
  return base::Errorf("local Voice worker not found beside {}", program);
}

base::Result<std::string> ExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errno("stat", path, errno);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Errorf("local Voice worker {} is not executable", path);
  }
  return path;
}

}  // namespace internal
}  // namespace platform::voiceworker
