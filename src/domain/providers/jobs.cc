/*
 * Runs one setup job from its op string to a final status, and words the messages the user reads
 * about it. StartJob builds the plan, registers a Handle and starts a worker; Run and RunSteps
 * execute the commands there, and their status changes go through Transition, which updates the
 * record and emits a copy. Other threads reach a job by id through Find, and cancelling only ends
 * its context: the worker notices and sets the status. The gate callback passed to StartJob is
 * called through Handle::Finish, which must come before a caller can see that the job no longer
 * needs the gate.
 */
#include "domain/providers/jobs.h"

#include <exception>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "domain/providers/internal.h"
#include "domain/providers/semver.h"

namespace domain::providers {

// The split is at the first underscore, so "update_codex" gives "update", while "install_"
// (nothing after it), "remove_pi" and a word without an underscore give an empty string.
std::string JobOperation(std::string_view op) {
  size_t at = op.find('_');
  if (at == std::string_view::npos || at + 1 == op.size()) return "";
  std::string_view word = op.substr(0, at);
  if (word != "install" && word != "update") return "";
  return std::string(word);
}

// JobOperation has already ensured an underscore with text after it, so the substr stays in range.
// Later underscores belong to the CLI: "install_a_b" gives "a_b".
std::string JobCLI(std::string_view op) {
  if (JobOperation(op).empty()) return "";
  return std::string(op.substr(op.find('_') + 1));
}

// "needs_terminal" counts as an end too: the runner does nothing more for such a job, so StartJob
// admits the next one and Transition refuses to move it to another status.
bool IsTerminal(std::string_view status) {
  return status == kJobNeedsTerminal || status == kJobSucceeded || status == kJobFailed || status == kJobCanceled;
}

std::string SetupCommandFailureMessage(const std::string& display_name, std::string_view op) {
  return fmt::format("{} {} failed. Try again.", display_name, JobOperation(op) == "update" ? "update" : "setup");
}

std::string InstallationMethodDisplay(std::string_view method) {
  if (method == kMethodNPM) return "npm";
  if (method == kMethodHomebrew) return "Homebrew";
  if (method == kMethodOfficial) return "official installer";
  return "installation channel";
}

SetupFeedback SetupVerificationFailedFeedback(const std::string& display_name, std::string_view op) {
  bool update = JobOperation(op) == "update";
  return {std::string(kFeedbackVerificationFailed),
          fmt::format("{} {} finished, but Tarnwick couldn't verify the {}. Use Refresh to check again.", display_name,
                      update ? "update" : "setup", update ? "selected installation" : "installed version")};
}

// An install is reported as finished even without a readable version. An update is judged more
// strictly, by comparing the records before and after the job.
SetupFeedback SetupFeedbackFor(const std::string& display_name, std::string_view op, const VersionInfo* after,
                               const VersionInfo& baseline) {
  if (JobOperation(op) != "update") {
    if (after == nullptr || after->installed.empty()) {
      return {std::string(kFeedbackCompleted), display_name + " setup finished."};
    }
    return {std::string(kFeedbackCompleted), fmt::format("{} {} is installed.", display_name, after->installed)};
  }
  // An update counts as verified only if a usable version is found at the path the job started
  // from. A different path means another installation was picked up, whose version says nothing
  // about the updated one; an empty baseline path skips that comparison.
  if (after == nullptr || after->installed.empty() || !CLIUsable(after->status) ||
      (!baseline.path.empty() && after->path != baseline.path)) {
    return SetupVerificationFailedFeedback(display_name, op);
  }
  const std::string& installed = after->installed;
  // The record made after the job wins, and the baseline fills in what it lacks. If neither knows
  // a latest version, the installation is never called behind.
  std::string latest = !after->latest.empty() ? after->latest : baseline.latest;
  std::string channel = InstallationMethodDisplay(!after->method.empty() ? after->method : baseline.method);
  bool advanced = !baseline.installed.empty() && CompareSemver(installed, baseline.installed) > 0;
  bool behind = !latest.empty() && CompareSemver(installed, latest) < 0;
  // For example, going from 1.2.0 to 1.3.0 with 1.4.0 as latest is both advanced and behind, so
  // the message names the progress and the gap. Staying on 1.3.0 falls to the next case, and
  // reaching 1.4.0 to the last one.
  if (behind && advanced) {
    return {std::string(kFeedbackUpstreamAhead),
            fmt::format("{} updated to {} through {}, but release {} exists upstream and this installation is still "
                        "behind.",
                        display_name, installed, channel, latest)};
  }
  if (behind) {
    return {std::string(kFeedbackUpstreamAhead),
            fmt::format("{} remains on {} after the {} update completed. Release {} exists upstream and may not be "
                        "available through {} yet. Try again later.",
                        display_name, installed, channel, latest, channel)};
  }
  return {std::string(kFeedbackUpdated), fmt::format("{} updated to {}.", display_name, installed)};
}

// The job record is guarded by `mu`; everything else is fixed when the job is made.
struct JobRunner::Handle {
  base::Mutex mu;
  Job job GUARDED_BY(mu);
  // The id, CLI and op are also kept outside the record so that the worker can read them without
  // taking the lock.
  std::string id;
  CLIName cli;
  JobOp op;
  std::vector<BootstrapStep> steps;
  VersionInfo baseline;
  std::string display_name;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Notified last by the worker, after the gate is back; Wait relies on this and not on the job's
  // status.
  base::Notification done;
  std::function<void()> finish;
  std::once_flag finished;

  // Gives the CLI gate back; only the first call acts.
  void Finish() {
    // The worker and a caller of SetFeedback may arrive together. call_once makes the later one
    // wait for the first, so the gate is free for both when Finish returns.
    std::call_once(finished, [this] {
      if (finish) finish();
    });
  }
};

// The clock is held by reference, so one given in the config must outlive the runner. config_ is
// declared before clock_ and is therefore already filled when clock_ reads it.
JobRunner::JobRunner(Config config)
    : config_(std::move(config)), clock_(config_.clock != nullptr ? *config_.clock : base::RealClock()) {}

JobRunner::~JobRunner() {
  {
    base::MutexLock lock(mu_);
    for (const auto& [id, h] : jobs_) h->cancel();
  }
  // Joined after mu_ is released, since a callback still running on a worker may call SetFeedback,
  // which takes mu_.
  workers_.JoinAll();
}

base::Result<std::string> JobRunner::StartJob(const JobOp& op, std::function<void()> finish) {
  auto h = std::make_shared<Handle>();
  {
    base::MutexLock lock(mu_);
    if (current_) {
      // The lock order is mu_ first, then the record's lock. The other methods leave mu_ before
      // they lock a record.
      base::MutexLock job_lock(current_->mu);
      if (!IsTerminal(current_->job.status)) return base::Error::New("setup: another job already running");
    }
    h->id = NewJobID();
    h->cli = JobCLI(op);
    h->op = op;
    // Runs under mu_, so the check above and the registration below are one step and two callers
    // cannot both be admitted. The planner must not call back into methods that take mu_.
    BootstrapPlan plan = config_.plan_for ? config_.plan_for(op) : BootstrapPlan{};
    if (plan.steps.empty()) {
      if (!plan.problem.empty()) return base::Error::New(plan.problem);
      return base::Errorf("setup: unknown op {}", base::Quote(op));
    }
    h->steps = std::move(plan.steps);
    h->baseline = std::move(plan.baseline);
    h->display_name = std::move(plan.display_name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    h->ctx = ctx;
    h->cancel = cancel;
    // Moved only after the last failing return, so a refused caller still owns its callback and
    // must give the gate back itself.
    h->finish = std::move(finish);
    {
      base::MutexLock job_lock(h->mu);
      h->job.id = h->id;
      h->job.cli = h->cli;
      h->job.op = op;
      h->job.status = std::string(kJobQueued);
      h->job.started_at = clock_.NowUnixMilli();
    }
    jobs_[h->id] = h;
    current_ = h;
  }
  if (config_.on_start) config_.on_start(h->cli);
  workers_.Start("setup job", [this, h] {
    try {
      Run(h);
    } catch (const std::exception& e) {
      base::log::Printf("providers: setup job {}: {}", h->id, e.what());
      // Has no effect if the job had already ended, for instance when on_succeeded throws: a
      // succeeded job stays succeeded.
      Transition(h, kJobFailed, SetupCommandFailureMessage(h->display_name, h->op));
    }
    // Covers the success path, where Transition leaves the gate held. After an earlier Finish this
    // does nothing.
    h->Finish();
    h->cancel();
    h->done.Notify();
  });
  return h->id;
}

void JobRunner::Run(const std::shared_ptr<Handle>& h) {
  Transition(h, kJobRunning, "");
  if (base::Error err = config_.before_run ? config_.before_run(h->ctx, h->op) : base::Error()) {
    // The context, not the kind of error, decides between canceled and failed, because a canceled
    // preparation may report any error.
    if (h->ctx.Err()) {
      Transition(h, kJobCanceled, "canceled");
    } else {
      base::log::Printf("providers: prepare setup: cli={} error={}", h->cli, err);
      Transition(h, kJobFailed, "Tarnwick couldn't prepare the selected CLI for setup. Use Refresh and try again.");
    }
    return;
  }
  // The index of the first step needing elevated rights, or the step count if there is none. With
  // steps a, b (sudo) and c it is 1: a runs here, and "b && c" goes to the terminal.
  size_t sudo = h->steps.size();
  for (size_t i = 0; i < h->steps.size(); ++i) {
    if (h->steps[i].needs_sudo) {
      sudo = i;
      break;
    }
  }
  if (sudo == h->steps.size()) {
    if (!RunSteps(h, h->steps.size())) return;
    Transition(h, kJobSucceeded, "");
    // Called after "succeeded" is published but with the gate still held, so the callback can
    // inspect the CLI before another change starts. Jobs handed to the terminal never get here.
    if (config_.on_succeeded) config_.on_succeeded(h->ctx, h->id, h->op, h->baseline);
    return;
  }
  if (sudo > 0 && !RunSteps(h, sudo)) return;
  std::string cmd;
  for (size_t i = sudo; i < h->steps.size(); ++i) {
    // Skipping empty commands keeps a stray "&&" out of the joined line, which the shell would
    // reject.
    if (h->steps[i].cmd.empty()) continue;
    if (!cmd.empty()) cmd += " && ";
    cmd += h->steps[i].cmd;
  }
  {
    // Must be stored before the transition, which copies it into the event and makes TerminalCmd
    // answer.
    base::MutexLock lock(h->mu);
    h->job.terminal_cmd = cmd;
  }
  Transition(h, kJobNeedsTerminal, "");
}

// Runs the steps before `end` in order and stops at the first failure. On false the final status
// has already been set, so the caller just returns.
bool JobRunner::RunSteps(const std::shared_ptr<Handle>& h, size_t end) {
  for (size_t i = 0; i < end; ++i) {
    // Checked before each step only: a cancel that arrives after the last command has succeeded
    // does not undo the success.
    if (base::Error err = h->ctx.Err()) {
      Transition(h, kJobCanceled, err.Message());
      return false;
    }
    const BootstrapStep& step = h->steps[i];
    platform::invokers::SetupResult r = config_.run_command
                                            ? config_.run_command(h->ctx, step.cmd, config_.wait_delay)
                                            : platform::invokers::RunSetupCommand(h->ctx, step.cmd, config_.wait_delay);
    {
      base::MutexLock lock(h->mu);
      h->job.exit_code = r.exit_code;
    }
    if (!r.error) continue;
    if (h->ctx.Err()) {
      Transition(h, kJobCanceled, "canceled");
    } else {
      // The runner's own text (exit code, captured output) is for the log; the job shows a
      // short sentence.
      base::log::Printf("providers: setup command failed: cli={} step={} error={}", h->cli, base::Quote(step.desc),
                        r.error);
      // A download that failed says so, with its reason: the rest of the step never ran.
      bool download = !step.download_failure.empty() && r.exit_code == platform::invokers::kDownloadFailedExit;
      // The download sentence needs both a text from the adapter and the reserved exit code; any
      // other failure gets the general message.
      Transition(h, kJobFailed,
                 download ? fmt::format("{}: {}", step.download_failure,
                                        platform::invokers::DownloadFailureReason(r.stderr_text))
                          : SetupCommandFailureMessage(h->display_name, h->op));
    }
    return false;
  }
  return true;
}

void JobRunner::Transition(const std::shared_ptr<Handle>& h, std::string_view status, const std::string& error) {
  bool handoff = status == kJobNeedsTerminal;
  // Asked before the record is locked, so the callback never runs under that lock, and only for a
  // handoff.
  bool available = handoff && config_.terminal_available && config_.terminal_available();
  // The gate goes back before anyone can read the new status, so a caller who sees a failed
  // job can start the next one at once. Transitions all run on the job's own thread.
  if (status == kJobFailed || status == kJobCanceled || handoff) {
    {
      base::MutexLock lock(h->mu);
      // A job that already ended differently keeps its status, so this must not release the gate
      // on its behalf either.
      if (IsTerminal(h->job.status) && status != h->job.status) return;
    }
    h->Finish();
  }
  JobStatusEvent ev;
  {
    base::MutexLock lock(h->mu);
    Job& job = h->job;
    if (IsTerminal(job.status) && status != job.status) return;
    job.status = std::string(status);
    if (handoff) job.terminal_launcher_available = available;
    // Set for a handoff as well, where it marks the end of the runner's part and not of the user's
    // commands.
    if (IsTerminal(status)) job.finished_at = clock_.NowUnixMilli();
    // An empty text leaves an earlier error in place.
    if (!error.empty()) job.error = error;
    ev.job_id = job.id;
    ev.status = job.status;
    ev.exit_code = job.exit_code;
    ev.error = job.error;
    if (handoff) {
      ev.terminal_cmd = job.terminal_cmd;
      ev.terminal_launcher_available = job.terminal_launcher_available;
    }
  }
  if (config_.emit) config_.emit(ev);
}

void JobRunner::SetFeedback(const std::string& id, const SetupFeedbackKind& kind, const std::string& message) {
  std::shared_ptr<Handle> h = Find(id);
  if (!h) return;
  // As in Transition: the gate is free before the feedback that ends the job can be read.
  h->Finish();
  JobStatusEvent ev;
  {
    base::MutexLock lock(h->mu);
    // The status stays as it is, so the event repeats it with the feedback added.
    h->job.feedback = SetupFeedback{kind, message};
    ev.job_id = h->job.id;
    ev.status = h->job.status;
    ev.exit_code = h->job.exit_code;
    ev.error = h->job.error;
    ev.feedback = h->job.feedback;
  }
  if (config_.emit) config_.emit(ev);
}

// The shared pointer keeps the Handle alive after mu_ is released, so callers can lock the record
// or cancel without holding the table.
std::shared_ptr<JobRunner::Handle> JobRunner::Find(const std::string& id) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::optional<Job> JobRunner::GetJob(const std::string& id) const {
  std::shared_ptr<Handle> h = Find(id);
  if (!h) return std::nullopt;
  base::MutexLock lock(h->mu);
  return h->job;
}

base::Error JobRunner::CancelJob(const std::string& id) {
  std::shared_ptr<Handle> h = Find(id);
  if (!h) return base::Errorf("setup: unknown job {}", base::Quote(id));
  // Returns at once; the job reads as canceled only when the worker has noticed. On a job whose
  // worker has ended, the context is already canceled.
  h->cancel();
  return {};
}

base::Result<std::string> JobRunner::TerminalCmd(const std::string& id) const {
  std::shared_ptr<Handle> h = Find(id);
  if (!h) return base::Errorf("setup: unknown job {}", base::Quote(id));
  base::MutexLock lock(h->mu);
  if (h->job.status != kJobNeedsTerminal) {
    return base::Errorf("setup: job {} not in terminal-handoff state", base::Quote(id));
  }
  if (h->job.terminal_cmd.empty()) return base::Errorf("setup: job {} has no stored terminal command", base::Quote(id));
  return h->job.terminal_cmd;
}

void JobRunner::CancelCurrent() {
  std::shared_ptr<Handle> h;
  {
    base::MutexLock lock(mu_);
    h = current_;
  }
  if (h) h->cancel();
}

bool JobRunner::Wait(base::Duration span) const {
  std::shared_ptr<Handle> h;
  {
    base::MutexLock lock(mu_);
    h = current_;
  }
  // Waits outside mu_, so other calls proceed meanwhile. A job can read as ended while its worker
  // is still in on_succeeded; this waits for that too.
  return !h || h->done.WaitFor(span);
}

}  // namespace domain::providers
