#pragma once
// Setup jobs: installing or updating one provider CLI by running the shell commands its
// adapter plans, in the background, while the UI follows the job through its status events.
// At most one job runs per process. A step that needs elevated rights is not run: it and every
// later step are handed to the user's terminal as one command.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/providers/public/types.h"
#include "platform/invokers/cli.h"

namespace domain::providers {

inline constexpr std::string_view kOpInstallClaude = "install_claude";
inline constexpr std::string_view kOpUpdateClaude = "update_claude";
inline constexpr std::string_view kOpInstallCodex = "install_codex";
inline constexpr std::string_view kOpUpdateCodex = "update_codex";
inline constexpr std::string_view kOpInstallPi = "install_pi";
inline constexpr std::string_view kOpUpdatePi = "update_pi";

// The operation word of an op ("install" or "update") and its CLI; both empty for an op that
// is not "install_<cli>" or "update_<cli>".
std::string JobOperation(std::string_view op);
std::string JobCLI(std::string_view op);

using JobStatus = std::string;
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobNeedsTerminal = "needs_terminal";
inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";
bool IsTerminal(std::string_view status);

using SetupFeedbackKind = std::string;
inline constexpr std::string_view kFeedbackCompleted = "completed";
inline constexpr std::string_view kFeedbackUpdated = "updated";
inline constexpr std::string_view kFeedbackUpstreamAhead = "upstream_ahead";
inline constexpr std::string_view kFeedbackVerificationFailed = "verification_failed";

struct SetupFeedback {
  SetupFeedbackKind kind;
  std::string message;
  friend bool operator==(const SetupFeedback&, const SetupFeedback&) = default;
};
TW_JSON_FIELDS(SetupFeedback, base::json::Field("kind", &SetupFeedback::kind),
               base::json::Field("message", &SetupFeedback::message))

struct Job {
  std::string id;
  CLIName cli;
  JobOp op;
  JobStatus status;
  int64_t started_at = 0;
  int64_t finished_at = 0;
  int64_t exit_code = 0;  // of the last command run; -1 when a signal ended it
  std::string error;
  std::optional<SetupFeedback> feedback;
  std::string terminal_cmd;
  bool terminal_launcher_available = false;
  friend bool operator==(const Job&, const Job&) = default;
};
TW_JSON_FIELDS(Job, base::json::Field("id", &Job::id), base::json::Field("cli", &Job::cli),
               base::json::Field("op", &Job::op), base::json::Field("status", &Job::status),
               base::json::Field("started_at", &Job::started_at),
               base::json::OmitEmpty("finished_at", &Job::finished_at), base::json::Field("exit_code", &Job::exit_code),
               base::json::OmitEmpty("error", &Job::error), base::json::OmitEmpty("feedback", &Job::feedback),
               base::json::OmitEmpty("terminal_cmd", &Job::terminal_cmd),
               base::json::Field("terminal_launcher_available", &Job::terminal_launcher_available))

// One status change of a job, and the arrival of its feedback.
struct JobStatusEvent {
  std::string job_id;
  JobStatus status;
  int64_t exit_code = 0;
  std::string error;
  std::optional<SetupFeedback> feedback;
  std::string terminal_cmd;                  // only with "needs_terminal"
  bool terminal_launcher_available = false;  // only with "needs_terminal"
  friend bool operator==(const JobStatusEvent&, const JobStatusEvent&) = default;
};
TW_JSON_FIELDS(JobStatusEvent, base::json::Field("job_id", &JobStatusEvent::job_id),
               base::json::Field("status", &JobStatusEvent::status),
               base::json::OmitEmpty("exit_code", &JobStatusEvent::exit_code),
               base::json::OmitEmpty("error", &JobStatusEvent::error),
               base::json::OmitEmpty("feedback", &JobStatusEvent::feedback),
               base::json::OmitEmpty("terminal_cmd", &JobStatusEvent::terminal_cmd),
               base::json::Field("terminal_launcher_available", &JobStatusEvent::terminal_launcher_available))

struct BootstrapStep {
  std::string desc;
  std::string cmd;
  bool needs_sudo = false;
  bool terminal_ok = false;
  std::string download_failure;  // the adapter's sentence for a failed download, if any
};

struct BootstrapPlan {
  std::vector<BootstrapStep> steps;
  std::string problem;   // why there is no plan
  VersionInfo baseline;  // the CLI's record when the job started
  std::string display_name;
};

// "%s %s failed. Try again." with the display name and "update" or "setup".
std::string SetupCommandFailureMessage(const std::string& display_name, std::string_view op);

// How a CLI's installation channel is named in sentences: "npm", "Homebrew", "official
// installer", else "installation channel".
std::string InstallationMethodDisplay(std::string_view method);
// What a succeeded job tells the user, from the CLI's records after the job (`after`, may be
// null) and before it (`baseline`).
SetupFeedback SetupFeedbackFor(const std::string& display_name, std::string_view op, const VersionInfo* after,
                               const VersionInfo& baseline);
// The feedback of a succeeded job whose outcome could not be confirmed.
SetupFeedback SetupVerificationFailedFeedback(const std::string& display_name, std::string_view op);

// The job runner of the Providers Owner. Its lock guards the current job and the job table
// and is held while the plan is built; each job's record has a lock of its own; the two are
// never held together. Events are published with no lock held.
class JobRunner {
 public:
  struct Config {
    std::function<void(const JobStatusEvent&)> emit;
    base::Duration wait_delay = std::chrono::seconds(5);
    std::function<BootstrapPlan(const JobOp&)> plan_for;
    std::function<base::Error(const base::Context&, const JobOp&)> before_run;
    std::function<void(const base::Context&, const std::string& id, const JobOp&, const VersionInfo& baseline)>
        on_succeeded;
    std::function<void(const CLIName&)> on_start;  // forgets the CLI's cached latest version
    std::function<bool()> terminal_available;
    std::function<platform::invokers::SetupResult(const base::Context&, std::string_view, base::Duration)>
        run_command;  // empty: the shell runner
    base::Clock* clock = nullptr;
  };

  explicit JobRunner(Config config);
  // Cancels every job and waits for the workers.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Admits a job for `op`. On success `finish` (which gives the CLI gate back) becomes the
  // job's and runs once the job no longer needs the gate; on failure it is not called.
  base::Result<std::string> StartJob(const JobOp& op, std::function<void()> finish) EXCLUDES(mu_);
  std::optional<Job> GetJob(const std::string& id) const EXCLUDES(mu_);
  base::Error CancelJob(const std::string& id) EXCLUDES(mu_);
  base::Result<std::string> TerminalCmd(const std::string& id) const EXCLUDES(mu_);
  void SetFeedback(const std::string& id, const SetupFeedbackKind& kind, const std::string& message) EXCLUDES(mu_);
  // Cancels the current job, if any.
  void CancelCurrent() EXCLUDES(mu_);
  // True when no job was started or the current one's worker ended within `span`.
  bool Wait(base::Duration span) const EXCLUDES(mu_);

 private:
  struct Handle;

  std::shared_ptr<Handle> Find(const std::string& id) const EXCLUDES(mu_);
  void Run(const std::shared_ptr<Handle>& h);
  bool RunSteps(const std::shared_ptr<Handle>& h, size_t end);
  void Transition(const std::shared_ptr<Handle>& h, std::string_view status, const std::string& error);

  const Config config_;
  base::Clock& clock_;
  mutable base::Mutex mu_;
  std::shared_ptr<Handle> current_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Handle>> jobs_ GUARDED_BY(mu_);
  base::ThreadGroup workers_;
};

}  // namespace domain::providers
