#include "platform/claude/child.h"

#include <signal.h>

#include <array>
#include <exception>

#include "base/log.h"
#include "base/sync.h"

namespace platform::claude {

// What the timers and threads share with the handle; it lives as long as the last of them.
struct TurnChild::Shared {
  explicit Shared(base::Clock& c) : clock(c) {}
  base::Clock& clock;
  std::shared_ptr<base::process::Child> child;
  std::shared_ptr<base::process::PipeReader> out;
  std::shared_ptr<base::process::PipeReader> err;
  base::Notification exited;
  base::Notification stderr_done;

  base::Mutex mu;
  invokers::DiagnosticBuffer stderr_tail GUARDED_BY(mu){kStderrTail};
  std::shared_ptr<base::Timer> kill_timer GUARDED_BY(mu);
  std::shared_ptr<base::Timer> abandon_timer GUARDED_BY(mu);
  std::shared_ptr<base::Timer> exit_timer GUARDED_BY(mu);
  std::shared_ptr<base::Timer> exit_kill_timer GUARDED_BY(mu);
  bool output_ended GUARDED_BY(mu) = false;
  bool stopped_after_output GUARDED_BY(mu) = false;
};

namespace {

// Arms the exit grace of a child whose output is over; only the first call counts.
void ArmExitGrace(const std::shared_ptr<TurnChild::Shared>& s) {
  {
    base::MutexLock lock(s->mu);
    if (s->output_ended) return;
    s->output_ended = true;
  }
  if (s->exited.HasBeenNotified()) return;
  std::weak_ptr<TurnChild::Shared> weak = s;
  auto timer = s->clock.AfterFunc(kExitAfterOutputGrace, [weak] {
    auto k = weak.lock();
    if (!k || k->exited.HasBeenNotified()) return;
    std::weak_ptr<TurnChild::Shared> again = k;
    auto kill = k->clock.AfterFunc(kGroupKillGrace, [again] {
      if (auto last = again.lock()) (void)last->child->SignalGroup(SIGKILL);
    });
    {
      base::MutexLock lock(k->mu);
      k->stopped_after_output = true;
      k->exit_kill_timer = std::move(kill);
    }
    (void)k->child->SignalGroup(SIGTERM);
    (void)k->child->SignalGroup(SIGCONT);
  });
  base::MutexLock lock(s->mu);
  s->exit_timer = std::move(timer);
}

}  // namespace

base::Result<std::unique_ptr<TurnChild>> TurnChild::Start(base::process::Command cmd, const base::Context& turn_ctx,
                                                          base::Clock& clock) {
  cmd.isolation = base::process::Isolation::kProcessGroup;
  cmd.stdout_mode = base::process::Stdio::Pipe();
  cmd.stderr_mode = base::process::Stdio::Pipe();
  // The turn context stops the child in our own way (SIGINT first), so the process layer's
  // own stop on context end (SIGTERM) is not used.
  std::unique_ptr<base::process::Child> started =
      TRY(base::process::Start(base::Context::Background(), std::move(cmd)));

  std::unique_ptr<TurnChild> t(new TurnChild());
  auto shared = std::make_shared<Shared>(clock);
  shared->child = std::shared_ptr<base::process::Child>(std::move(started));
  shared->out = std::shared_ptr<base::process::PipeReader>(shared->child->TakeStdout());
  shared->err = std::shared_ptr<base::process::PipeReader>(shared->child->TakeStderr());
  t->shared_ = shared;
  t->child_ = shared->child;
  std::shared_ptr<base::process::PipeReader> out = shared->out;
  std::weak_ptr<Shared> reader_weak = shared;
  t->stdout_lines_ = ByteLines([out, reader_weak](std::span<char> buf) -> base::Result<size_t> {
    base::Result<size_t> n = out->Read(buf);
    if (n.ok()) return n;
    // The end of the output, however it came, starts the exit grace.
    if (auto s = reader_weak.lock()) ArmExitGrace(s);
    // An abandoned pipe reads as the end of the output.
    if (base::Is(n.error(), base::kErrClosed)) return base::kErrEOF;
    return n;
  });

  t->stderr_thread_ = base::Thread("claude-stderr", [shared] {
    try {
      std::array<char, 16384> buf;
      for (;;) {
        base::Result<size_t> n = shared->err->Read(buf);
        if (!n.ok()) break;
        base::MutexLock lock(shared->mu);
        shared->stderr_tail.Write(std::string_view(buf.data(), *n));
      }
    } catch (const std::exception& e) {
      base::log::Printf("claude: stderr reader: {}", e.what());
    }
    shared->stderr_done.Notify();
  });

  t->waiter_ = base::Thread("claude-waiter", [shared] {
    shared->child->Wait();
    shared->exited.Notify();
    // What the CLI left running in its group (a tool's background job) ends with it.
    (void)shared->child->SignalLeftoverGroup(SIGTERM);
    (void)shared->child->SignalLeftoverGroup(SIGCONT);
    std::weak_ptr<Shared> weak = shared;
    // The handle is kept by the timer itself: the SIGKILL for what ignored the SIGTERM comes
    // also when the turn is long done.
    (void)shared->clock.AfterFunc(kGroupKillGrace,
                                  [child = shared->child] { (void)child->SignalLeftoverGroup(SIGKILL); });
    auto timer = shared->clock.AfterFunc(kPipeAbandonDelay, [weak] {
      if (auto s = weak.lock()) {
        s->out->Interrupt();
        s->err->Interrupt();
      }
    });
    base::MutexLock lock(shared->mu);
    shared->abandon_timer = std::move(timer);
  });

  std::weak_ptr<Shared> weak = shared;
  t->on_cancel_ = turn_ctx.done().OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    (void)s->child->SignalGroup(SIGINT);
    std::weak_ptr<Shared> again = s;
    auto timer = s->clock.AfterFunc(kStopGrace, [again] {
      if (auto k = again.lock()) (void)k->child->SignalGroup(SIGKILL);
    });
    base::MutexLock lock(s->mu);
    s->kill_timer = std::move(timer);
  });
  return t;
}

TurnChild::~TurnChild() {
  on_cancel_ = base::DoneCallback();
  if (!waited_) {
    // Only on unexpected ways out: the child is killed and its pipes are let go at once.
    child_->Stop(std::chrono::seconds(0));
    shared_->out->Interrupt();
    shared_->err->Interrupt();
    (void)Wait();
  }
  base::MutexLock lock(shared_->mu);
  for (auto* timer : {&shared_->kill_timer, &shared_->abandon_timer, &shared_->exit_timer, &shared_->exit_kill_timer})
    if (*timer) (*timer)->Stop();
}

void TurnChild::OutputEnded() { ArmExitGrace(shared_); }

bool TurnChild::StoppedAfterOutput() {
  base::MutexLock lock(shared_->mu);
  return shared_->stopped_after_output;
}

void TurnChild::DrainStdout() {
  while (stdout_lines_.Next().ok()) {
  }
}

base::process::ExitStatus TurnChild::Wait() {
  if (waited_) return status_;
  waited_ = true;
  waiter_.Join();
  status_ = child_->Wait();
  stderr_thread_.Join();
  return status_;
}

std::string TurnChild::StderrText() {
  base::MutexLock lock(shared_->mu);
  return shared_->stderr_tail.Text();
}

}  // namespace platform::claude
