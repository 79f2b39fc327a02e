#pragma once
// Start-up preparation of the desktop process: the home exists, the log goes to standard
// error and logs/tarnwick.log, the soft open-file limit is raised to the hard limit (children
// inherit it), the login-shell environment capture starts, and the home lease is taken.
// Also the reporting of start-up and shutdown steps that may fail without stopping the
// application.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::pidfile {
class Lease;
}

namespace platform::startup {

// The prepared desktop process. Holds the home lease until Cleanup, the last shutdown step.
class Process {
 public:
  explicit Process(std::unique_ptr<pidfile::Lease> lease);
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  // Releases the home lease; a failure is logged as "tarnwick: release process lease: %v".
  void Cleanup();

 private:
  std::unique_ptr<pidfile::Lease> lease_;
};

// Takes charge of every child the desktop process will start, first thing in its run mode
// (before any thread exists): each child's tree in a cgroup of its own where the machine has
// one for us (the marks alone otherwise), the exit guard, the adoption of orphans, the instance
// mark with the home, and the end of what ended instances left running. What it did is logged
// once the log file is open.
void HoldChildren();

// Runs the preparation steps in order. On error no Process exists; the error of a held lease
// is "claim Tarnwick home: ..." around pidfile::kErrAlreadyOwned.
base::Result<Process> Prepare();

// Logs "tarnwick: <step>: <err>"; nothing when there is no error.
void Report(std::string_view step, const base::Error& err);

// Shows the native start-up error dialog for a failed Prepare, or for a start-up step after it
// that failed before any window existed, and waits for it to close. Without a display the
// title and message go to standard error instead.
void ReportPreparationFailure(const base::Error& err);

// The steps of Prepare, for callers and tests that need them alone.
void EnsureDirectories();
// False when the log file could not be set up (logging then stays as it was). Either way it
// then logs what LogOnceOpen kept.
bool SetupLogging();
// Keeps records of what happened before the log file could be open (the start-up's clean-up of
// an earlier run's processes) for SetupLogging to log after its first line.
void LogOnceOpen(std::vector<std::string> records);
void ShareOpenFileLimit();

// The event log's folder: paths::EventsDir, else ~/.tarnwick/logs/events, else the relative
// .tarnwick/logs/events.
std::string EventLogDir();

inline constexpr std::string_view kAlreadyUsingTitle = "Tarnwick is already using this data";
inline constexpr std::string_view kAlreadyUsingMessage =
    "Quit the other Tarnwick app, or open Tarnwick Launcher and stop Tarnwick, then open this app again. "
    "Your data has been retained.";
inline constexpr std::string_view kCouldNotStartTitle = "Tarnwick could not start";

}  // namespace platform::startup
