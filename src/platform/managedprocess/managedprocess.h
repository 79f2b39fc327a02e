#pragma once
// Supervised commands. Every Service process and health-check command runs under a supervisor:
// a second instance of this program in its supervisor run mode, which starts the command in a
// process group of its own, passes its output through and stops the whole group as soon as we
// let go of it. Our hold on a supervisor is a pipe, the lease: the supervisor reads its end
// until end of input, and the kernel closes our end when we end for any reason, so a command
// never outlives us.
//
// The protocol: one JSON Command on the supervisor's standard input, the lease on descriptor 3,
// one StartReport {"Error": text} on descriptor 4 (empty text: the command was started).
//
//   Launcher launcher{.executable = "/proc/self/exe", .arguments = {"--tarnwick-service-supervisor"}};
//   auto process = TRY(launcher.Start({.executable = "sh", .arguments = {"-c", "serve"}, ...}));
//   process->Done().Wait();        // the supervisor ended and its output was collected
//   process->ExitCode();           // 0, the command's failure status, 1 for a signal, -1
//   process->EndSignal();          // the signal that ended the command by itself, else 0
//   process->Stop();               // closes the lease, waits up to 5 s

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"

namespace platform::managedprocess {

// What the supervisor is to run. The JSON keys are the field names exactly.
struct Command {
  std::string executable;  // a path, or a bare name looked up on the PATH of `environment`
  std::vector<std::string> arguments;
  std::string directory;
  std::vector<std::string> environment;  // the complete environment, NAME=value each
};
TW_JSON_FIELDS(Command, base::json::Field("Executable", &Command::executable),
               base::json::Field("Arguments", &Command::arguments), base::json::Field("Directory", &Command::directory),
               base::json::Field("Environment", &Command::environment))

// The last 65,536 bytes written to it, as raw bytes. Thread-safe.
class TailBuffer {
 public:
  static constexpr size_t kLimit = 65536;
  // Keeps the piece (or its end); never refuses output. Returns the size given.
  size_t Write(std::string_view piece);
  std::string String() const;

 private:
  mutable base::Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
};

struct Launcher;

// One supervised command. Thread-safe; Stop may be called more than once, from any thread.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Fires once the supervisor has ended and its output has been collected.
  base::Done Done() const { return done_ctx_.done(); }
  std::string Output() const { return output_.String(); }
  // The supervisor's exit code; meaningful once Done has fired.
  int ExitCode() const;
  // The signal that ended the command on its own (the supervisor then ends by the same
  // signal); 0 when it exited, or when our stop ended it. Meaningful once Done has fired.
  int EndSignal() const;
  // Closes the lease (once) and waits up to 5 s for Done. Errors: the close failure, and
  // "service shutdown could not be confirmed" when the supervisor did not end in time.
  base::Error Stop();

 private:
  friend struct Launcher;
  struct Private;
  Process(std::unique_ptr<Private> p, std::pair<base::Context, base::CancelFunc> done);
  base::Error CloseLease();
  void Wait();

  std::unique_ptr<Private> p_;
  TailBuffer output_;
  base::Context done_ctx_;
  base::CancelFunc fire_done_;
};

// How a supervisor is started: this program with its supervisor run-mode argument.
struct Launcher {
  std::string executable;
  std::vector<std::string> arguments;

  // Starts a supervisor for `command` and returns once it has reported (at most 10 s, plus up
  // to 5 s for the stop of a failed start). A returned Process always belongs to a command
  // that was started. Errors: the supervisor's reported text; "service supervisor: %w" when
  // no report could be read.
  base::Result<std::shared_ptr<Process>> Start(const Command& command) const;
};

inline constexpr base::Sentinel kErrShutdownUnconfirmed{"service shutdown could not be confirmed"};

// The supervisor run mode's body: reads the Command, starts it, reports, and stops the
// command's group when the lease ends. Returns the exit status to end with.
int Supervise();

}  // namespace platform::managedprocess
