#pragma once
// Child processes: start a program with an explicit argv, environment and working folder, in a
// process group or session of its own, with each standard stream chosen by the caller, extra
// descriptors at fixed numbers, group stop with a grace period and guaranteed reaping.
//
//   base::process::Command cmd;
//   cmd.path = "sh";                                   // bare names are looked up on a PATH
//   cmd.args = {"-c", "echo hi"};
//   cmd.env = {"PATH=/usr/bin:/bin"};                  // exactly this, nothing inherited
//   cmd.stdout_mode = base::process::Stdio::Capture(1 << 20);
//   auto child = TRY(base::process::Start(ctx, std::move(cmd)));  // ctx cancel -> stop
//   base::process::ExitStatus st = child->Wait();
//   st.String();                                       // "exit status 0", "signal: killed"
//
// Every child is reaped by one process-wide reaper thread (pidfd where the kernel has it, a
// waitpid poll otherwise), so no path leaves a zombie: destroying a handle of a running child
// stops its group (SIGTERM, SIGKILL after the grace) and leaves the reaping to that thread.
//
// No child group outlives this program, however it ends (SIGKILL and crashes included): a small
// guard process, forked once, holds the read end of a pipe whose only write end is ours, and
// each child registers its group with it before exec. When the pipe closes because we are gone,
// the guard sends SIGTERM to every registered group that still exists and SIGKILL a second
// later. Nothing here depends on the thread that started a child, so a child started on a
// short-lived thread lives on. Programs meant for the user (a terminal, a file manager) set
// `outlives_program`.
//
// After ContainChildren (instance_mark.h) every other child also runs in a cgroup of its own,
// and what is left in it once the child has ended (whatever left its group or session) is
// killed with cgroup.kill; the guard kills the instance's whole cgroup when we die.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process/pipe.h"
#include "base/result.h"

namespace base::process {

// The lookup of a bare program name found nothing: `exec: "claude": executable file not
// found in $PATH`.
inline constexpr Sentinel kErrNotFound{"executable file not found in $PATH"};

// How one standard stream of the child is connected.
struct Stdio {
  enum class Kind {
    kNull,     // the null device
    kInherit,  // the parent's own descriptor
    kPipe,     // a pipe whose other end the caller takes from the Child
    kCapture,  // stdout/stderr only: kept in memory up to `limit` bytes, the rest counted
    kBytes,    // stdin only: the child reads exactly `bytes`, then end of file
    kFd,       // a descriptor of ours (`fd`), duplicated for the child; the caller keeps it
  };
  Kind kind = Kind::kNull;
  size_t limit = 0;
  std::string bytes;
  int fd = -1;

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit, 0, {}}; }
  static Stdio Pipe() { return {Kind::kPipe, 0, {}}; }
  static Stdio Capture(size_t limit) { return {Kind::kCapture, limit, {}}; }
  static Stdio Bytes(std::string bytes) { return {Kind::kBytes, 0, std::move(bytes)}; }
  // Two streams given the same descriptor share it, so their writes interleave in order.
  static Stdio Fd(int fd) { return {Kind::kFd, 0, {}, fd}; }
};

// A descriptor of ours that the child sees as `child_fd` (3 or above). Start duplicates
// `parent_fd`, so the caller keeps ownership of it and may close it after Start returns.
struct ExtraFd {
  int child_fd;
  int parent_fd;
};

// Whether the child leads a new process group or a new session (which also detaches it from
// our controlling terminal). Either way its process-group id is its pid, and stops signal
// the whole group.
enum class Isolation { kProcessGroup, kSession };

struct Command {
  // An absolute or relative path (contains "/"), or a bare name looked up on `search_path`.
  std::string path;
  // argv[1..]; argv[0] is `path` as given.
  std::vector<std::string> args;
  // The child's whole environment, NAME=value each. Nothing is inherited unless the caller
  // asks for it with CurrentEnviron(). A later entry for the same NAME replaces an earlier one
  // (so overrides can simply be appended).
  std::vector<std::string> env;
  // Working folder; empty keeps ours.
  std::string dir;
  // The PATH value used to look up a bare `path`; unset means this process's PATH.
  std::optional<std::string> search_path;
  Isolation isolation = Isolation::kProcessGroup;
  Stdio stdin_mode;
  Stdio stdout_mode;
  Stdio stderr_mode;
  std::vector<ExtraFd> extra_fds;
  // Time between SIGTERM and SIGKILL when the child is stopped (Stop, context cancel,
  // destruction of a running handle).
  Duration grace = std::chrono::seconds(5);
  // A desktop program started for the user may run on after we end; every other child's group
  // is ended by the exit guard when this program ends.
  bool outlives_program = false;
};

// A pipe for one standard stream of the child could not be made. Its text is the cause's
// ("pipe: too many open files"); `stream()` (0, 1 or 2) lets callers say which pipe failed.
class StdioPipeError final : public ErrorNode {
 public:
  StdioPipeError(int stream, Error cause) : stream_(stream), cause_(std::move(cause)) {}
  void Format(std::string& out) const override;
  std::span<const Error> Causes() const override { return {&cause_, 1}; }
  int stream() const { return stream_; }

 private:
  int stream_;
  Error cause_;
};

// How a child ended, with Go's texts: "exit status 1", "signal: killed",
// "signal: segmentation fault (core dumped)".
class ExitStatus {
 public:
  static ExitStatus Exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus Signaled(int signal, bool core_dumped = false) { return ExitStatus(-1, signal, core_dumped); }
  // The status could not be collected (someone else reaped the child).
  static ExitStatus Unknown() { return ExitStatus(-1, 0, false); }

  bool exited() const { return signal_ == 0 && code_ >= 0; }
  // The exit code, or -1 when the child did not exit normally.
  int code() const { return code_; }
  // The terminating signal, or 0.
  int signal() const { return signal_; }
  bool core_dumped() const { return core_dumped_; }
  bool success() const { return exited() && code_ == 0; }
  std::string String() const;
  // Nil on success, otherwise an ExitError whose text is String().
  Error Err() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int code, int signal, bool core) : code_(code), signal_(signal), core_dumped_(core) {}
  int code_;
  int signal_;
  bool core_dumped_;
};

// The error of a child that did not succeed; its text is the status text.
class ExitError final : public ErrorNode {
 public:
  explicit ExitError(ExitStatus status) : status_(status) {}
  void Format(std::string& out) const override;
  const ExitStatus& status() const { return status_; }

 private:
  ExitStatus status_;
};

// The text of a signal as Go prints it after "signal: " ("killed", "terminated", ...).
std::string SignalText(int signal);

// What a kCapture stream kept.
struct Captured {
  std::string data;      // the first `limit` bytes
  uint64_t dropped = 0;  // bytes read after the limit and thrown away
};

namespace internal {
struct Proc;
}

// A started child. Thread-safe: any thread may wait, stop or signal. Not copyable.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;

  // The caller's ends of kPipe streams; each can be taken once (null otherwise).
  std::unique_ptr<PipeWriter> TakeStdin();
  std::unique_ptr<PipeReader> TakeStdout();
  std::unique_ptr<PipeReader> TakeStderr();

  // Waits until the child has been reaped and its captured streams have reached end of file
  // (or were abandoned by a stop that had to kill).
  ExitStatus Wait();
  // The same, giving up after `timeout`.
  std::optional<ExitStatus> WaitFor(Duration timeout);
  // The status once Wait would return it without blocking.
  std::optional<ExitStatus> TryWait();

  // Begins a group stop and returns at once: SIGTERM to the group now, SIGKILL to the group
  // when the child has not ended (or a group member still holds its captured output) after
  // the grace period. Idempotent; `grace` replaces the command's grace for this stop.
  void Stop();
  void Stop(Duration grace);
  // Stop, then Wait.
  ExitStatus StopAndWait();
  // Sends `signal` to the child's whole group. Nil when the group is already gone.
  Error SignalGroup(int signal);
  // The same, also once the child itself has ended: what it left running in its group (a
  // tool's background job) still gets the signal. Nil when no member of the group remains.
  Error SignalLeftoverGroup(int signal);

  // Captured output; complete once Wait has returned.
  Captured CapturedStdout() const;
  Captured CapturedStderr() const;

  // Lets the child run on without this handle; the reaper collects its status when it ends.
  // Consumes the handle.
  static void Detach(std::unique_ptr<Child> child);

 private:
  friend Result<std::unique_ptr<Child>> Start(const Context& ctx, Command cmd);
  explicit Child(std::shared_ptr<internal::Proc> proc);

  std::shared_ptr<internal::Proc> proc_;
  std::unique_ptr<PipeWriter> stdin_;
  std::unique_ptr<PipeReader> stdout_;
  std::unique_ptr<PipeReader> stderr_;
  DoneCallback on_done_;
  bool detached_ = false;
};

// Starts the command. When `ctx` ends, the child is stopped with the command's grace.
// Failures read like Go's: `exec: "x": executable file not found in $PATH`,
// "fork/exec /bin/x: permission denied", "fork/exec /bin/sh: chdir /nope: no such file or
// directory"; OS failures keep their SysError cause.
Result<std::unique_ptr<Child>> Start(const Context& ctx, Command cmd);
Result<std::unique_ptr<Child>> Start(Command cmd);

// What Run gives back: the status and the captured streams.
struct RunResult {
  ExitStatus status = ExitStatus::Unknown();
  Captured stdout_capture;
  Captured stderr_capture;
};

// Start, then Wait. The status is returned as a value; use status.Err() for Go's error.
Result<RunResult> Run(const Context& ctx, Command cmd);

// Hands `target` (a URL, a file or a folder) to the desktop's opener, xdg-open, and waits for it.
// What the opener starts for the user (a browser, a file manager, a viewer) outlives the
// program. Errors: Start's (a missing xdg-open names the package that provides it), or the
// opener's exit status.
Error OpenWithDesktop(const std::string& target);

// The lookup a bare name gets: the first folder of `path_list` (colon-separated; empty
// entries skipped) holding a regular file with an execute bit. A name containing "/" is
// checked as it stands. Errors: kErrNotFound (`exec: "x": executable file not found in
// $PATH`), or for a name with "/", `exec: "./x": permission denied`-like texts.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// The same on this process's PATH.
Result<std::string> LookPath(std::string_view name);

// A copy of this process's environment as NAME=value texts.
std::vector<std::string> CurrentEnviron();

// Later entries for a NAME replace earlier ones; the survivor stays at the later position.
// Entries without "=" are kept as they are.
std::vector<std::string> DedupEnv(std::vector<std::string> env);

// Forks the exit guard now. Call it first thing in main, while the program is small; otherwise
// the first Start does it. A guard that was killed is replaced by the next Start, and the
// groups still running are registered with the new one. Without a guard (fork failed) children
// start unguarded and the failure is logged.
void StartExitGuard();

// Makes this program the subreaper of everything it starts: a descendant whose parent ended
// (a tool's job that left its group with setsid, a daemon a CLI spawned) becomes our child
// instead of init's, so EndAdoptedOrphans can find it. An adopted child that ends is reaped at
// once (SIGCHLD wakes the reaper); a child of ours that someone waits for itself (what the
// toolkit starts stays in our group and session) keeps its status. Call it once, early in main.
void AdoptOrphans();

// Ends what AdoptOrphans brought in and that left our session or process group: SIGTERM,
// then SIGKILL to whatever is still there after `grace`. Children of this module, the exit
// guard, and what a program meant to outlive us started are spared. Call it on the way out.
void EndAdoptedOrphans(Duration grace);

namespace internal {
// Makes new children use the waitpid poll instead of pidfd, so tests cover both.
void SetPidfdDisabledForTesting(bool disabled);
// Makes the pipe for standard stream `stream` (0, 1, 2) fail with `err` in every later Start;
// -1 ends it. For the callers' texts of a pipe failure.
void SetPipeFailureForTesting(int stream, int err);
// The exit guard's pid, or -1 when none runs.
pid_t ExitGuardPidForTesting();
// Makes ContainChildren find no cgroup, so tests cover the instance marks alone.
void DisableCgroupsForTesting();
}  // namespace internal

}  // namespace base::process
