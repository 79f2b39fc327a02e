#include "platform/managedprocess/managedprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/process/pipe.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/thread.h"

namespace platform::managedprocess {

namespace proc = base::process;
using namespace std::chrono_literals;

namespace {

constexpr auto kReportWait = 10s;
constexpr auto kStopWait = 5s;
constexpr auto kOutputGrace = 1s;
constexpr auto kTermGrace = 1s;
constexpr size_t kMaxCommandBytes = 1 << 20;

struct StartReport {
  std::string error;
};
TW_JSON_FIELDS(StartReport, base::json::Field("Error", &StartReport::error))

base::Result<std::pair<proc::UniqueFd, proc::UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errno("pipe", errno);
  return std::make_pair(proc::UniqueFd(fds[0]), proc::UniqueFd(fds[1]));
}

base::Error CloseFd(proc::UniqueFd& fd) {
  int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) return base::Errno("close", errno);
  return {};
}

// Reads the supervisor's one report: a JSON value ended by a line feed (or by the end of the
// pipe), within the deadline.
base::Result<StartReport> ReadReport(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::Errorf("read start report: i/o timeout");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("poll", errno);
    }
    if (n == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errno("read", errno);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.find('\n') != std::string::npos) break;
    if (text.size() > kMaxCommandBytes) break;
  }
  if (base::strings::TrimSpaceASCII(text).empty()) return base::Error::New("EOF");
  base::json::Decoder dec(text);
  base::json::Value v = TRY(dec.Next());
  StartReport report;
  TRY(base::json::Decode(v, report));
  return report;
}

}  // namespace

// --- TailBuffer ---

size_t TailBuffer::Write(std::string_view piece) {
  base::MutexLock l(mu_);
  if (piece.size() >= kLimit) {
    data_.assign(piece.substr(piece.size() - kLimit));
  } else {
    data_.append(piece);
    if (data_.size() > kLimit) data_.erase(0, data_.size() - kLimit);
  }
  return piece.size();
}

std::string TailBuffer::String() const {
  base::MutexLock l(mu_);
  return data_;
}

// --- Process ---

struct Process::Private {
  std::unique_ptr<proc::Child> child;
  std::unique_ptr<proc::PipeReader> output;
  std::once_flag stop_once;
  base::Mutex mu;
  proc::UniqueFd lease GUARDED_BY(mu);
  base::Error stop_err GUARDED_BY(mu);
  std::atomic<int> exit_code{-1};
  std::atomic<int> end_signal{0};
  base::Notification output_ended;
  base::Thread reader;
  base::Thread waiter;
};

Process::Process(std::unique_ptr<Private> p, std::pair<base::Context, base::CancelFunc> done)
    : p_(std::move(p)), done_ctx_(std::move(done.first)), fire_done_(std::move(done.second)) {}

Process::~Process() {
  (void)CloseLease();
  if (p_->child && !Done().WaitFor(kStopWait + 1s)) p_->child->Stop(kTermGrace);
  p_->waiter.Join();
  p_->reader.Join();
}

int Process::ExitCode() const { return p_->exit_code.load(); }

int Process::EndSignal() const { return p_->end_signal.load(); }

base::Error Process::CloseLease() {
  std::call_once(p_->stop_once, [this] {
    base::MutexLock l(p_->mu);
    p_->stop_err = CloseFd(p_->lease);
  });
  base::MutexLock l(p_->mu);
  return p_->stop_err;
}

base::Error Process::Stop() {
  base::Error close_err = CloseLease();
  if (Done().WaitFor(kStopWait)) return close_err;
  return base::Join(close_err, kErrShutdownUnconfirmed);
}

// The waiter: the supervisor's end, then its output (up to the grace: a member that left its
// group may hold the pipe for ever), then the exit code, the lease and the done signal.
void Process::Wait() {
  proc::ExitStatus status = p_->child->Wait();
  if (!p_->output_ended.WaitFor(kOutputGrace)) p_->output->Interrupt();
  p_->reader.Join();
  p_->exit_code.store(status.exited() ? status.code() : -1);
  p_->end_signal.store(status.exited() ? 0 : status.signal());
  (void)CloseLease();
  fire_done_();
}

// --- Launcher ---

base::Result<std::shared_ptr<Process>> Launcher::Start(const Command& command) const {
  std::string json = TRY(base::json::Marshal(command));
  auto [lease_r, lease_w] = TRY(MakePipe());
  auto start_pipe = MakePipe();
  if (!start_pipe.ok()) return base::Join(start_pipe.error(), CloseFd(lease_w));
  auto [start_r, start_w] = std::move(start_pipe).release_value();
  auto out_pipe = MakePipe();
  if (!out_pipe.ok()) return base::Join(out_pipe.error(), CloseFd(lease_w));
  auto [out_r, out_w] = std::move(out_pipe).release_value();

  proc::Command cmd;
  cmd.path = executable;
  cmd.args = arguments;
  cmd.env = command.environment;
  cmd.stdin_mode = proc::Stdio::Bytes(std::move(json));
  cmd.stdout_mode = proc::Stdio::Fd(out_w.get());
  cmd.stderr_mode = proc::Stdio::Fd(out_w.get());
  cmd.extra_fds = {{3, lease_r.get()}, {4, start_w.get()}};
  cmd.isolation = proc::Isolation::kProcessGroup;
  cmd.grace = kTermGrace;
  auto child = proc::Start(std::move(cmd));
  out_w.reset();
  lease_r.reset();
  if (!child.ok()) return base::Join(child.error(), CloseFd(lease_w));
  // Our copy of the report's write end goes now, so the pipe ends when the supervisor does.
  if (base::Error err = CloseFd(start_w)) {
    base::Error lease_err = CloseFd(lease_w);
    proc::ExitStatus st = (*child)->StopAndWait();
    return base::Join({err, lease_err, st.Err()});
  }

  auto priv = std::make_unique<Process::Private>();
  priv->child = std::move(child).release_value();
  priv->output = std::make_unique<proc::PipeReader>(std::move(out_r));
  {
    base::MutexLock l(priv->mu);
    priv->lease = std::move(lease_w);
  }
  std::shared_ptr<Process> p(new Process(std::move(priv), base::WithCancel(base::Context::Background())));
  Process* raw = p.get();
  raw->p_->reader = base::Thread("service output", [raw] {
    char buf[16 * 1024];
    for (;;) {
      base::Result<size_t> n = raw->p_->output->Read(buf);
      if (!n.ok()) break;
      raw->output_.Write(std::string_view(buf, *n));
    }
    raw->p_->output_ended.Notify();
  });
  raw->p_->waiter = base::Thread("service waiter", [raw] { raw->Wait(); });

  base::Result<StartReport> report = ReadReport(start_r.get(), std::chrono::steady_clock::now() + kReportWait);
  if (!report.ok()) {
    base::Error stop_err = p->Stop();
    return base::Join(base::Wrapf(report.error(), "service supervisor: {}", report.error().Message()), stop_err);
  }
  if (!report->error.empty()) {
    base::Error stop_err = p->Stop();
    return base::Join(base::Error::New(report->error), stop_err);
  }
  return p;
}

// --- Supervise ---

namespace {

void Report(int fd, const std::string& error) {
  std::string text = base::json::Marshal(StartReport{error}).value_or("{}") + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::log::Printf("service supervisor: {}", base::Errno("write service-start", errno));
      return;
    }
    off += static_cast<size_t>(n);
  }
}

base::Result<Command> ReadCommand() {
  std::string text;
  char buf[64 * 1024];
  while (text.size() < kMaxCommandBytes) {
    size_t want = std::min(sizeof buf, kMaxCommandBytes - text.size());
    ssize_t n = ::read(0, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno("read", "/dev/stdin", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  base::json::Decoder dec(text);
  base::Result<base::json::Value> v = dec.Next();
  if (!v.ok()) {
    if (base::Is(v.error(), base::kErrEOF)) return base::Error::New("unexpected end of JSON input");
    return v.error();
  }
  Command cmd;
  TRY(base::json::Decode(*v, cmd));
  return cmd;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      out = e.substr(name.size() + 1);
    }
  }
  return out;
}

void SignalGroup(proc::Child& child, int sig) {
  if (base::Error err = child.SignalLeftoverGroup(sig)) base::log::Printf("service supervisor: {}", err);
}

}  // namespace

int Supervise() {
  if (::fcntl(3, F_GETFD) < 0 || ::fcntl(4, F_GETFD) < 0) return 1;
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::fcntl(4, F_SETFD, FD_CLOEXEC);
  proc::UniqueFd start_fd(4);
  auto lease = std::make_unique<proc::PipeReader>(proc::UniqueFd(3));

  base::Result<Command> command = ReadCommand();
  if (!command.ok()) {
    Report(start_fd.get(), command.error().Message());
    return 1;
  }
  proc::Command cmd;
  cmd.path = command->executable;
  cmd.args = command->arguments;
  cmd.env = command->environment;
  cmd.dir = command->directory;
  cmd.search_path = EnvValue(command->environment, "PATH").value_or("");
  cmd.stdin_mode = proc::Stdio::Null();
  cmd.stdout_mode = proc::Stdio::Inherit();
  cmd.stderr_mode = proc::Stdio::Inherit();
  cmd.isolation = proc::Isolation::kProcessGroup;
  cmd.grace = kTermGrace;
  auto started = proc::Start(std::move(cmd));
  if (!started.ok()) {
    Report(start_fd.get(), started.error().Message());
    return 1;
  }
  std::unique_ptr<proc::Child> child = std::move(started).release_value();
  Report(start_fd.get(), "");

  base::Mutex mu;
  base::CondVar cv;
  bool command_ended = false;
  bool lease_ended = false;
  proc::ExitStatus status = proc::ExitStatus::Unknown();
  base::Thread waiter("process waiter", [&] {
    proc::ExitStatus st = child->Wait();
    base::MutexLock l(mu);
    status = st;
    command_ended = true;
    cv.SignalAll();
  });
  base::Thread watcher("lease watcher", [&] {
    char buf[256];
    for (;;) {
      base::Result<size_t> n = lease->Read(buf);
      if (n.ok()) continue;
      if (!base::Is(n.error(), base::kErrEOF) && !base::Is(n.error(), base::kErrClosed)) {
        base::log::Printf("service supervisor: {}", n.error());
      }
      break;
    }
    base::MutexLock l(mu);
    lease_ended = true;
    cv.SignalAll();
  });

  bool stopped_it = false;
  {
    base::MutexLock l(mu);
    while (!command_ended && !lease_ended) cv.Wait(mu);
    if (!command_ended) {
      stopped_it = true;
      SignalGroup(*child, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + kTermGrace;
      while (!command_ended && cv.WaitUntil(mu, deadline)) {
      }
      if (!command_ended) {
        SignalGroup(*child, SIGKILL);
        while (!command_ended) cv.Wait(mu);
      }
    }
  }
  // Nothing the command left in its group outlives it.
  SignalGroup(*child, SIGKILL);
  lease->Interrupt();
  waiter.Join();
  watcher.Join();
  if (status.success()) return 0;
  if (status.exited()) return status.code();
  // A command a signal ended by itself: the supervisor ends by the same signal, which is how
  // the application learns which one it was (an exit status cannot tell it from a command's
  // own status). No core file of the supervisor is wanted for it.
  if (!stopped_it && status.signal() > 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(status.signal(), SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, status.signal());
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(status.signal());
  }
  return 1;
}

}  // namespace platform::managedprocess
