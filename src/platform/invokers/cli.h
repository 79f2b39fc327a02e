#pragma once
// Finding the provider CLIs (every installation on the login-shell search path, or one named
// explicitly), telling how each was installed, the environment every CLI child gets, the MCP
// configuration document for Claude Code, setup steps run through the shell with bounded
// output, and the version probe. Every CLI child runs in a process group of its own so that
// a stopped call leaves no stray processes.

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
#include "base/process/process.h"
#include "base/result.h"
#include "platform/invokers/contract.h"

namespace platform::invokers {

// The executable path variable of a CLI: "TARNWICK_" + the name upper-cased with every
// character other than A-Z, 0-9 and "_" dropped + "_PATH". Read from this process's own
// environment, not the login shell's.
std::string BinaryPathEnv(std::string_view name);

// Every installation of `name` (or of an explicit path) in search order; never fails:
// unreadable folders, broken links and non-executables are skipped, links to the same file
// count once.
std::vector<Installation> ResolveInstallations(std::string_view name);
// The same, searching `search_path` (colon-separated) where the login-shell PATH would be.
std::vector<Installation> ResolveInstallationsIn(std::string_view name, std::string_view search_path);
// The Path of the first installation of `name`, or `name` unchanged.
std::string ResolveCommand(std::string_view name);
// The Path of the first installation of `name`, or nullopt.
std::optional<std::string> ResolveBinary(std::string_view name);
// An executable `name` in the folder of `inst.path` (a companion command next to a CLI).
std::optional<std::string> ResolveInstallationCommand(const Installation& inst, std::string_view name);
// The install method from the path markers of the resolved path and the path as found.
InstallationMethod InstallMethod(std::string_view path, std::string_view resolved_path);

// The login-shell environment without entries lacking a name and without the overridden
// names, then one NAME=value per override.
std::vector<std::string> FilteredEnv(const std::map<std::string, std::string>& overrides = {});
// The same on a given base environment.
std::vector<std::string> FilteredEnvFrom(const std::vector<std::string>& base,
                                         const std::map<std::string, std::string>& overrides);

// {"mcpServers":{"tarnwick":{"type":"http","url":<url>}}}, compact.
base::Result<std::string> MCPClaudeConfigJSON(std::string_view url);

// Keeps the last `limit` bytes written (32768 unless told otherwise); its text is the
// trimmed buffer, prefixed by "[truncated] " once anything was dropped. Not thread-safe.
class DiagnosticBuffer {
 public:
  static constexpr size_t kLimit = 32768;
  explicit DiagnosticBuffer(size_t limit = kLimit) : limit_(limit) { buf_.reserve(limit_); }
  void Write(std::string_view data);
  std::string Text() const;
  bool truncated() const { return truncated_; }

 private:
  size_t limit_;
  std::string buf_;
  bool truncated_ = false;
};

struct SetupResult {
  int exit_code = 0;
  base::Error error;
  std::string stderr_text;  // what the command wrote to its standard error (bounded)
};

// The exit status of a DownloadAndRun command whose download failed.
inline constexpr int kDownloadFailedExit = 97;
// A shell command that fetches `url` with `curl` and, only when the whole download succeeded,
// runs it with `shell`; a failed download exits with kDownloadFailedExit and curl's reason on
// standard error, a missing `curl` the same way with a sentence naming its package. (`curl … |
// bash` would run a cut-off script and report the shell's status.)
std::string DownloadAndRun(std::string_view curl, std::string_view url, std::string_view shell);
// The reason of a failed DownloadAndRun download, from its standard error: curl's last line
// without its "curl: (N) " prefix, ending with a full stop.
std::string DownloadFailureReason(std::string_view stderr_text);
// Runs `command` with /bin/sh -c in a group of its own with the login-shell environment.
// Cancelling `ctx` sends the group SIGTERM, then SIGKILL after `wait_delay`; output still
// open `wait_delay` after the shell's exit is abandoned. Exit code: the status when it
// exited normally, -1 when a signal ended it. Errors: "start setup command: %w", the
// context's error (joined with a kill error), "setup command exit=%d stdout=%q stderr=%q: %w".
SetupResult RunSetupCommand(const base::Context& ctx, std::string_view command, base::Duration wait_delay);

// The first "N.N.N[-+suffix]" version in `text`, or empty.
std::string FindVersion(std::string_view text);
// Runs `path --version` (5 s limit, its group killed afterwards) and returns the first
// version in its output, empty when there is none. Errors: "setup: empty bin path",
// "setup: %s --version: %w".
base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path);
base::Result<std::string> InspectVersionWithEnv(const base::Context& ctx, const std::string& path,
                                                std::vector<std::string> env, base::Clock& clock = base::RealClock());

// Puts a prepared child in a process group of its own that is killed outright when its
// context ends.
void ManageProcessGroup(base::process::Command& cmd);
// Sends SIGKILL to the child's whole group, ignoring the outcome.
void StopProcessGroup(base::process::Child& child);

// A child's run with both output streams read to their end, abandoning output that is still
// open `wait_delay` after the child's exit (a grandchild holding the pipe).
struct CollectedRun {
  std::unique_ptr<base::process::Child> child;  // reaped; kept for StopProcessGroup
  base::process::ExitStatus status = base::process::ExitStatus::Unknown();
  bool wait_delay_expired = false;
};
// Starts `cmd` (its stdout and stderr are replaced by pipes) and hands every chunk read to
// `on_stdout` / `on_stderr` (called from reader threads, one per stream). Fails only when
// the start fails.
base::Result<CollectedRun> RunCollecting(const base::Context& ctx, base::process::Command cmd,
                                         base::Duration wait_delay,
                                         const std::function<void(std::string_view)>& on_stdout,
                                         const std::function<void(std::string_view)>& on_stderr);

}  // namespace platform::invokers
