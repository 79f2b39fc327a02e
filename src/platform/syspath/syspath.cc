#include "platform/syspath/syspath.h"

#include <stdlib.h>

#include <exception>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/process/process.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"

namespace platform::syspath {

namespace {

using namespace std::chrono_literals;

// A shell that hangs costs at most the time-out plus the grace.
constexpr auto kCaptureTimeout = 3s;
constexpr auto kKillGrace = 250ms;
// An environment is a few kilobytes; far more means the start-up files print garbage, and
// memory must stay bounded either way.
constexpr size_t kMaxOutput = 16 << 20;

base::Result<std::vector<std::string>> RunShell(const std::string& shell) {
  namespace process = base::process;
  process::Command cmd;
  cmd.path = shell;
  cmd.args = {"-ilc", "env -0"};
  std::vector<std::string> env = process::CurrentEnviron();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM="); });
  env.push_back("TERM=dumb");
  cmd.env = std::move(env);
  // A session of its own: no controlling terminal for an interactive shell to grab, and one
  // process group to signal for everything it started.
  cmd.isolation = process::Isolation::kSession;
  cmd.stdin_mode = process::Stdio::Null();
  cmd.stdout_mode = process::Stdio::Capture(kMaxOutput);
  cmd.stderr_mode = process::Stdio::Null();
  cmd.grace = kKillGrace;
  std::unique_ptr<process::Child> child = TRY(process::Start(std::move(cmd)));
  std::optional<process::ExitStatus> status = child->WaitFor(kCaptureTimeout);
  if (!status) {
    // SIGTERM to the group now; SIGKILL and the output abandoned after the grace.
    child->Stop();
    child->Wait();
    return base::Wrapf(base::kErrDeadlineExceeded, "timed out after 3s");
  }
  TRY(status->Err());
  process::Captured out = child->CapturedStdout();
  if (out.dropped > 0) return base::Errorf("output larger than {} bytes", kMaxOutput);
  return ParseNullSeparatedEnv(out.data);
}

// The shell's environment, or nothing (logged) when the process environment must do.
std::optional<std::vector<std::string>> CaptureFromShell() {
  const char* shell = getenv("SHELL");
  if (shell == nullptr || *shell == '\0') {
    base::log::Printf("tarnwick: user-env capture skipped: $SHELL unset; using the process environment");
    return std::nullopt;
  }
  base::Result<std::vector<std::string>> env = RunShell(shell);
  if (!env.ok()) {
    base::log::Printf("tarnwick: user-env capture failed ({}); using the process environment", env.error());
    return std::nullopt;
  }
  if (env->empty()) {
    base::log::Printf("tarnwick: user-env capture returned no entries; using the process environment");
    return std::nullopt;
  }
  return std::move(*env);
}

}  // namespace

std::vector<std::string> ParseNullSeparatedEnv(std::string_view output) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    if (piece.find('=') != std::string_view::npos) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

struct UserEnvCapture::State {
  base::Mutex mu;
  std::vector<std::string> env GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  // The most recent capture's completion; null before the first.
  std::shared_ptr<base::Notification> done GUARDED_BY(mu);
  // The capture threads; the owning UserEnvCapture joins them when it goes.
  base::ThreadGroup captures;
};

namespace {

void RunCapture(UserEnvCapture::State* state, const std::shared_ptr<base::Notification>& done) {
  std::optional<std::vector<std::string>> env;
  try {
    env = CaptureFromShell();
  } catch (const std::exception& e) {
    base::log::Printf("tarnwick: user-env capture failed ({}); using the process environment", e.what());
  }
  if (!env) env = base::process::CurrentEnviron();
  {
    base::MutexLock lock(state->mu);
    state->env = std::move(*env);
    state->running = false;
  }
  done->Notify();
}

std::shared_ptr<base::Notification> StartCapture(UserEnvCapture::State* state, bool refresh) {
  base::MutexLock lock(state->mu);
  if (state->running) return state->done;  // a refresh joins the running capture
  if (state->done && !refresh) return state->done;
  auto done = std::make_shared<base::Notification>();
  state->done = done;
  state->running = true;
  try {
    state->captures.Start("user-env capture", [state, done] { RunCapture(state, done); });
  } catch (const std::exception& e) {
    // No thread to run the shell: settle for our own environment rather than leave every
    // waiter hanging.
    base::log::Printf("tarnwick: user-env capture failed ({}); using the process environment", e.what());
    state->env = base::process::CurrentEnviron();
    state->running = false;
    done->Notify();
  }
  return done;
}

UserEnvCapture& Default() {
  static base::NoDestructor<UserEnvCapture> capture;  // lives as long as the process
  return *capture;
}

}  // namespace

UserEnvCapture::UserEnvCapture() : state_(std::make_unique<State>()) {}
// A capture still running ends within its time-out and grace; it is waited for here.
UserEnvCapture::~UserEnvCapture() { state_->captures.JoinAll(); }

void UserEnvCapture::Capture() { (void)StartCapture(state_.get(), false); }

void UserEnvCapture::Refresh() { StartCapture(state_.get(), true)->Wait(); }

std::vector<std::string> UserEnvCapture::Env() {
  StartCapture(state_.get(), false)->Wait();
  base::MutexLock lock(state_->mu);
  return state_->env;
}

std::string UserEnvCapture::InteractivePath() {
  for (const std::string& e : Env()) {
    if (e.starts_with("PATH=")) return e.substr(5);
  }
  return "";
}

void CaptureUserEnv() { Default().Capture(); }
void RefreshUserEnv() { Default().Refresh(); }
std::vector<std::string> UserEnv() { return Default().Env(); }
std::string InteractivePath() { return Default().InteractivePath(); }

}  // namespace platform::syspath
