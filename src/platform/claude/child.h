#pragma once
// The one CLI child of a turn. It runs in a process group of its own; when the turn context
// ends the group gets SIGINT (Claude Code winds down and reports), and SIGKILL when it is still
// there 5 s later. Standard error is read on a thread of its own and keeps its last 64 KiB.
// Output pipes that a process left behind by the child still holds are abandoned 5 s after
// the child has ended, so a daemon started by a tool cannot keep the turn waiting.
//
// A CLI whose output is over (its result line was read, or its standard output closed) gets
// 5 s to exit; then its group gets SIGTERM and, 2 s later, SIGKILL, so a CLI that lingers never
// holds its turn. When the child ends, however it ends, what it left in its group gets SIGTERM
// and, 2 s later, SIGKILL. Every delay runs on the given clock.

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/claude/lines.h"
#include "platform/invokers/cli.h"

namespace platform::claude {

inline constexpr base::Duration kStopGrace = std::chrono::seconds(5);
inline constexpr base::Duration kPipeAbandonDelay = std::chrono::seconds(5);
inline constexpr size_t kStderrTail = 64 * 1024;
inline constexpr base::Duration kExitAfterOutputGrace = std::chrono::seconds(5);
inline constexpr base::Duration kGroupKillGrace = std::chrono::seconds(2);

class TurnChild {
 public:
  // Starts `cmd` with piped standard output and error (standard input as the command says).
  static base::Result<std::unique_ptr<TurnChild>> Start(base::process::Command cmd, const base::Context& turn_ctx,
                                                        base::Clock& clock);
  // Joins the helper threads; a child still running is stopped by its handle.
  ~TurnChild();
  TurnChild(const TurnChild&) = delete;
  TurnChild& operator=(const TurnChild&) = delete;

  std::unique_ptr<base::process::PipeWriter> TakeStdin() { return child_->TakeStdin(); }
  // The child's standard output by lines; it ends at end of file or once abandoned.
  LineSource& Stdout() { return stdout_lines_; }
  // Reads what is left of standard output and throws it away.
  void DrainStdout();
  // The caller read all it needs (the result line): the child now has its exit grace. The end
  // of standard output does the same by itself. Only the first call counts.
  void OutputEnded();
  // Whether the child was stopped because it did not exit after its output ended; its exit
  // status then says nothing about the turn.
  bool StoppedAfterOutput();
  // Waits for the exit and for standard error to end (or be abandoned).
  base::process::ExitStatus Wait();
  // The kept standard error: trimmed, "[truncated] " in front when its start was cut.
  std::string StderrText();

  struct Shared;

 private:
  TurnChild() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<base::process::Child> child_;
  ByteLines stdout_lines_{nullptr};
  base::Thread stderr_thread_;
  base::Thread waiter_;
  base::DoneCallback on_cancel_;
  bool waited_ = false;
  base::process::ExitStatus status_ = base::process::ExitStatus::Unknown();
};

}  // namespace platform::claude
