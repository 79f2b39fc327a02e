// Provider setup's questions to the Claude Code adapter: installations, version, sign-in
// state, the terminal sign-in command and the install and update steps.

#include <signal.h>
#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "platform/claude/invoker.h"
#include "platform/invokers/cli.h"
#include "platform/invokers/errors.h"
#include "platform/invokers/text.h"
#include "platform/terminal/terminal.h"

#ifndef TW_CLAUDE_INSTALL_SCRIPT_URL
// A build can define another address before this point. InstallScriptURL hands it out, and
// SetupPlan downloads the installer from it.
#define TW_CLAUDE_INSTALL_SCRIPT_URL "https://claude.ai/install.sh"
#endif

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using platform::terminal::ShellQuote;
using namespace std::chrono_literals;

constexpr base::Duration kAuthProbeLimit = 30s;
constexpr std::string_view kNPMPackage = "@anthropic-ai/claude-code";
constexpr std::string_view kInstallerDownloadFailure = "Could not download the Claude Code installer";

std::string BinName(const std::string& bin) { return bin.empty() ? "claude" : bin; }

}  // namespace

std::string_view InstallScriptURL() { return TW_CLAUDE_INSTALL_SCRIPT_URL; }

inv::CLIInfo Invoker::CLIInfo() const { return {"Claude", std::string(kNPMPackage)}; }

// Searches the PATH the CLI itself would get when the options supply an environment, and the
// default search otherwise. The first PATH entry counts, and the five characters of "PATH=" are
// cut off: "PATH=/usr/bin:/bin" searches "/usr/bin:/bin".
std::vector<inv::Installation> Invoker::Installations(std::string_view name) const {
  if (!options_.user_env) return inv::ResolveInstallations(name);
  std::string search;
  for (const std::string& e : options_.user_env()) {
    if (e.starts_with("PATH=")) {
      search = e.substr(5);
      break;
    }
  }
  return inv::ResolveInstallationsIn(name, search);
}

// Falls back to the bare name when nothing is found, which leaves the lookup to the shell that
// runs the command.
std::string Invoker::Command(std::string_view name) const {
  std::vector<inv::Installation> found = Installations(name);
  return found.empty() ? std::string(name) : found.front().path;
}

std::vector<inv::Installation> Invoker::ResolveInstallations() const { return Installations(BinName(options_.bin)); }

std::optional<std::string> Invoker::ResolveBinary() const {
  std::vector<inv::Installation> found = ResolveInstallations();
  if (found.empty()) return std::nullopt;
  return found.front().path;
}

// Works on a copy of the options, so this invoker keeps its own executable.
std::shared_ptr<inv::Invoker> Invoker::WithExecutable(const std::string& path) const {
  Options copy = options_;
  copy.bin = path;
  return std::make_shared<Invoker>(std::move(copy));
}

base::Result<std::string> Invoker::InspectVersion(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> env = TRY(Environment({}));
  return inv::InspectVersionWithEnv(ctx, path, std::move(env), clock());
}

// A boolean "loggedIn" in the output decides, whatever the exit status: {"loggedIn": false} with
// exit code 1 is an answer of false, not an error. Without it, a normal exit with a failure code
// and an authentication message also means false. Anything else is an error, so "not signed in" is
// kept apart from "could not tell".
base::Result<bool> Invoker::ProbeAuthentication(const base::Context& ctx, const std::string& path) {
  std::vector<std::string> env = TRY(Environment({}));
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kAuthProbeLimit, clock());
  // Cancels the probe's context on every way out of the function, the early returns included.
  struct CancelOnExit {
    base::CancelFunc c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};

  base::process::Command cmd;
  cmd.path = path;
  cmd.args = {"auth", "status", "--json"};
  // Has to come before env is moved into the command below.
  for (const std::string& e : env) {
    if (e.starts_with("PATH=")) cmd.search_path = e.substr(5);
  }
  cmd.env = std::move(env);
  cmd.isolation = base::process::Isolation::kProcessGroup;
  // With no input to read, the child cannot sit waiting for someone to type.
  cmd.stdin_mode = base::process::Stdio::Null();
  cmd.stdout_mode = base::process::Stdio::Capture(std::numeric_limits<size_t>::max());
  cmd.stderr_mode = base::process::Stdio::Capture(std::numeric_limits<size_t>::max());
  // The process layer stops the group with SIGTERM when the probe's context ends, and kills
  // it 5 s later.
  cmd.grace = 5s;
  base::Result<base::process::RunResult> run = base::process::Run(probe_ctx, std::move(cmd));
  // Asked before the run's own result, so a timeout or a cancelled caller is reported as that and
  // not as a child that was stopped by a signal.
  if (base::Error e = probe_ctx.Err()) return e;
  if (!run.ok()) return base::Wrapf(run.error(), "claude auth status: {}", run.error());

  const std::string& out = run->stdout_capture.data;
  base::Result<base::json::Value> doc = base::json::Parse(out);
  if (doc.ok() && doc->is_object()) {
    const base::json::Value* logged_in = doc->Find("loggedIn");
    if (logged_in != nullptr && logged_in->is_bool()) return logged_in->as_bool();
  }
  if (base::Error e = run->status.Err()) {
    if (run->status.exited()) {
      // Both streams are searched, since the message may be on either; the line feed keeps the end
      // of one from running into the start of the other.
      std::string text = out + "\n" + run->stderr_capture.data;
      if (inv::IsAuthError(base::Error::New(text))) return false;
    }
    return base::Wrapf(e, "claude auth status: {}", e);
  }
  return base::Error::New("claude auth status returned an invalid response");
}

// Builds a line for a shell, so the directory and the path are quoted. The short form "claude auth
// login" is used only if no binary is pinned in the environment and the search finds exactly one
// installation, the one at `path`; otherwise the full path makes sure the intended one is run.
base::Result<std::string> Invoker::SignInCommand(const std::string& path) const {
  std::string home = TRY(ManagedHome());
  std::string command;
  if (!home.empty()) command = "CLAUDE_CONFIG_DIR=" + ShellQuote(home) + " ";
  const char* pinned = std::getenv(inv::BinaryPathEnv("claude").c_str());
  bool bare = false;
  // A variable that is set but empty counts as not pinned.
  if (pinned == nullptr || *pinned == '\0') {
    std::vector<inv::Installation> found = Installations("claude");
    bare = found.size() == 1 && found.front().path == path;
  }
  command += bare ? "claude auth login" : ShellQuote(path) + " auth login";
  return command;
}

// Gives one step or nothing. Installing with no path yet, or over an official installation, runs
// the install script; installing over another kind, or updating, goes through that kind's own
// updater. An unknown method, a missing package manager or an update without a path gives no plan.
std::optional<std::vector<inv::SetupStep>> Invoker::SetupPlan(const inv::SetupOperation& op,
                                                              const inv::Installation& inst) const {
  auto fresh_install = [this] {
    return inv::DownloadAndRun(ShellQuote(Command("curl")), ShellQuote(InstallScriptURL()),
                               ShellQuote(Command("bash")));
  };
  auto update = [&]() -> std::optional<inv::SetupStep> {
    if (inst.method == inv::kMethodNPM) {
      std::optional<std::string> npm = inv::ResolveInstallationCommand(inst, "npm");
      if (!npm) return std::nullopt;
      return inv::SetupStep{"Update npm claude code installation",
                            ShellQuote(*npm) + " install -g " + std::string(kNPMPackage) + "@latest", false};
    }
    if (inst.method == inv::kMethodOfficial) {
      return inv::SetupStep{"Update official claude code installation", ShellQuote(inst.path) + " update", false};
    }
    if (inst.method == inv::kMethodHomebrew) {
      std::optional<std::string> brew = inv::ResolveInstallationCommand(inst, "brew");
      if (!brew) return std::nullopt;
      std::string real = inst.resolved_path;
      // Given a null buffer, realpath allocates the result, which has to be freed here. If it
      // fails, the resolved path recorded with the installation is used.
      if (char* r = realpath(inst.path.c_str(), nullptr)) {
        real = r;
        std::free(r);
      }
      // The cask is read off the real path: one containing "claude-code@latest" upgrades that
      // cask, any other upgrades "claude-code".
      std::string cask = real.find("claude-code@latest") != std::string::npos ? "claude-code@latest" : "claude-code";
      return inv::SetupStep{"Update Homebrew claude code installation", ShellQuote(*brew) + " upgrade --cask " + cask,
                            false};
    }
    return std::nullopt;
  };

  std::optional<inv::SetupStep> step;
  if (op == inv::kSetupInstall && inst.path.empty()) {
    step = inv::SetupStep{"Install claude code", fresh_install(), false, std::string(kInstallerDownloadFailure)};
  } else if (op == inv::kSetupInstall && inst.method == inv::kMethodOfficial) {
    step = inv::SetupStep{"Reinstall official claude code installation", fresh_install(), false,
                          std::string(kInstallerDownloadFailure)};
  } else if (op == inv::kSetupInstall || (op == inv::kSetupUpdate && !inst.path.empty())) {
    step = update();
  }
  if (!step) return std::nullopt;

  base::Result<std::string> home = ManagedHome();
  // Without a known home there is no plan, since the step could otherwise act on a different
  // configuration directory.
  if (!home.ok()) return std::nullopt;
  if (!home->empty()) {
    // An assignment in front of a command reaches only that one command. Running the whole line
    // through /bin/sh -c gives the variable to everything in it, and the line is quoted once more
    // because it already has quotes of its own.
    step->command = "CLAUDE_CONFIG_DIR=" + ShellQuote(*home) + " /bin/sh -c " + ShellQuote(step->command);
  }
  return std::vector<inv::SetupStep>{*step};
}

}  // namespace platform::claude
