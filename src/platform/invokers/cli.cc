#include "platform/invokers/cli.h"

#include "platform/paths/paths.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "platform/invokers/text.h"
#include "platform/syspath/syspath.h"

namespace platform::invokers {
namespace {

using namespace std::chrono_literals;

// Said in place of a download's reason when the machine has no curl at all.
constexpr std::string_view kCurlMissing = "curl is not installed (the curl package provides it)";

std::optional<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return platform::paths::Clean(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof(buf)) == nullptr) return std::nullopt;
  return platform::paths::Clean(std::string(buf) + "/" + std::string(path));
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return platform::paths::Clean(path.substr(0, slash + 1));
}

std::string BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Exists (following links), is not a folder and has an execute bit.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<Installation> SearchDirs(std::string_view dirs, std::string_view name) {
  std::vector<Installation> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string_view dir = dirs.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    std::optional<std::string> path = AbsPath(std::string(dir) + "/" + std::string(name));
    if (!path || !IsExecutableFile(*path)) continue;
    std::string resolved = *path;
    if (char* real = realpath(path->c_str(), nullptr)) {
      resolved = platform::paths::Clean(real);
      std::free(real);
    }
    if (!seen.insert(resolved).second) continue;
    out.push_back(Installation{*path, resolved, InstallMethod(*path, resolved)});
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string BinaryPathEnv(std::string_view name) {
  std::string out = "TARNWICK_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out + "_PATH";
}

InstallationMethod InstallMethod(std::string_view path, std::string_view resolved) {
  if (Contains(resolved, "/Cellar/") || Contains(resolved, "/Caskroom/")) return std::string(kMethodHomebrew);
  for (std::string_view m : {"/node_modules/", "/.nvm/", "/.npm/", "/.npm-global/", "/.volta/"}) {
    if (Contains(resolved, m)) return std::string(kMethodNPM);
  }
  if (Contains(resolved, "/.local/share/claude/") || Contains(resolved, "/.codex/packages/standalone/")) {
    return std::string(kMethodOfficial);
  }
  if (path.starts_with("/opt/homebrew/bin/") || Contains(path, "/.linuxbrew/bin/")) {
    return std::string(kMethodHomebrew);
  }
  if (Contains(path, "/.local/bin/")) return std::string(kMethodOfficial);
  return std::string(kMethodUnknown);
}

std::vector<Installation> ResolveInstallationsIn(std::string_view name, std::string_view search_path) {
  std::string n(name);
  if (Contains(name, "/") && IsExecutableFile(n)) return SearchDirs(DirOf(n), BaseOf(n));
  const char* pinned = std::getenv(BinaryPathEnv(name).c_str());
  if (pinned != nullptr && *pinned != '\0' && IsExecutableFile(pinned)) {
    return SearchDirs(DirOf(pinned), BaseOf(pinned));
  }
  return SearchDirs(search_path, name);
}

std::vector<Installation> ResolveInstallations(std::string_view name) {
  std::string n(name);
  // The login-shell PATH is only needed (and only waited for) when nothing names the file.
  if (Contains(name, "/") && IsExecutableFile(n)) return ResolveInstallationsIn(name, "");
  const char* pinned = std::getenv(BinaryPathEnv(name).c_str());
  if (pinned != nullptr && *pinned != '\0' && IsExecutableFile(pinned)) return ResolveInstallationsIn(name, "");
  return ResolveInstallationsIn(name, platform::syspath::InteractivePath());
}

std::string ResolveCommand(std::string_view name) {
  std::vector<Installation> found = ResolveInstallations(name);
  return found.empty() ? std::string(name) : found.front().path;
}

std::optional<std::string> ResolveBinary(std::string_view name) {
  std::vector<Installation> found = ResolveInstallations(name);
  if (found.empty()) return std::nullopt;
  return found.front().path;
}

std::optional<std::string> ResolveInstallationCommand(const Installation& inst, std::string_view name) {
  if (inst.path.empty()) return std::nullopt;
  std::string candidate = DirOf(inst.path) + "/" + std::string(name);
  if (!IsExecutableFile(candidate)) return std::nullopt;
  return candidate;
}

std::vector<std::string> FilteredEnvFrom(const std::vector<std::string>& base,
                                         const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  for (const std::string& entry : base) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (overrides.count(entry.substr(0, eq)) != 0) continue;
    out.push_back(entry);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::string> FilteredEnv(const std::map<std::string, std::string>& overrides) {
  return FilteredEnvFrom(platform::syspath::UserEnv(), overrides);
}

base::Result<std::string> MCPClaudeConfigJSON(std::string_view url) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("mcpServers");
  w.BeginObject();
  w.Key("tarnwick");
  w.BeginObject();
  w.Key("type");
  w.String("http");
  w.Key("url");
  w.String(url);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  if (base::Error e = w.err()) return base::Wrapf(e, "invokers: marshal mcp config: {}", e);
  return out;
}

void DiagnosticBuffer::Write(std::string_view data) {
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
    truncated_ = true;
    return;
  }
  if (buf_.size() + data.size() > limit_) {
    buf_.erase(0, buf_.size() + data.size() - limit_);
    truncated_ = true;
  }
  buf_.append(data);
}

std::string DiagnosticBuffer::Text() const {
  std::string text(TrimSpace(buf_));
  return truncated_ ? "[truncated] " + text : text;
}

void ManageProcessGroup(base::process::Command& cmd) {
  cmd.isolation = base::process::Isolation::kProcessGroup;
  cmd.grace = base::Duration(0);
}

void StopProcessGroup(base::process::Child& child) { (void)child.SignalGroup(SIGKILL); }

base::Result<CollectedRun> RunCollecting(const base::Context& ctx, base::process::Command cmd,
                                         base::Duration wait_delay,
                                         const std::function<void(std::string_view)>& on_stdout,
                                         const std::function<void(std::string_view)>& on_stderr) {
  cmd.stdout_mode = base::process::Stdio::Pipe();
  cmd.stderr_mode = base::process::Stdio::Pipe();
  CollectedRun run;
  run.child = TRY(base::process::Start(ctx, std::move(cmd)));
  std::unique_ptr<base::process::PipeReader> out = run.child->TakeStdout();
  std::unique_ptr<base::process::PipeReader> err = run.child->TakeStderr();

  auto drain = [](base::process::PipeReader* r, const std::function<void(std::string_view)>* sink,
                  base::Notification* done) {
    try {
      std::array<char, 16384> buf;
      while (r != nullptr) {
        base::Result<size_t> n = r->Read(buf);
        if (!n.ok()) break;
        if (*sink) (*sink)(std::string_view(buf.data(), *n));
      }
    } catch (const std::exception& e) {
      base::log::Printf("invokers: output reader: {}", e.what());
    }
    done->Notify();
  };
  base::Notification out_done, err_done;
  std::thread out_thread(drain, out.get(), &on_stdout, &out_done);
  std::thread err_thread(drain, err.get(), &on_stderr, &err_done);

  run.status = run.child->Wait();
  // Output still open this long after the exit belongs to a process that outlived the child.
  auto deadline = std::chrono::steady_clock::now() + wait_delay;
  bool out_ok = out_done.WaitFor(deadline - std::chrono::steady_clock::now());
  bool err_ok = err_done.WaitFor(deadline - std::chrono::steady_clock::now());
  if (!out_ok || !err_ok) {
    run.wait_delay_expired = true;
    if (out) out->Interrupt();
    if (err) err->Interrupt();
  }
  out_thread.join();
  err_thread.join();
  return run;
}

SetupResult RunSetupCommand(const base::Context& ctx, std::string_view command, base::Duration wait_delay) {
  base::process::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", std::string(command)};
  cmd.env = FilteredEnv();
  cmd.isolation = base::process::Isolation::kProcessGroup;
  cmd.grace = wait_delay;
  // Each buffer has one writer thread; the lock keeps the reads after the run ordered.
  struct {
    base::Mutex mu;
    DiagnosticBuffer out GUARDED_BY(mu);
    DiagnosticBuffer err GUARDED_BY(mu);
  } collected;
  base::Result<CollectedRun> run = RunCollecting(
      ctx, std::move(cmd), wait_delay,
      [&](std::string_view d) {
        base::MutexLock lock(collected.mu);
        collected.out.Write(d);
      },
      [&](std::string_view d) {
        base::MutexLock lock(collected.mu);
        collected.err.Write(d);
      });
  if (!run.ok()) return {0, base::Wrapf(run.error(), "start setup command: {}", run.error())};
  int code = run->status.exited() ? run->status.code() : -1;
  if (base::Error ctx_err = ctx.Err()) {
    base::Error kill = run->child->SignalGroup(SIGKILL);
    return {code, base::Join(ctx_err, kill)};
  }
  base::Error wait_err = run->status.Err();
  if (!wait_err && run->wait_delay_expired) wait_err = base::Error::New("exec: WaitDelay expired before I/O complete");
  if (!wait_err) return {0, {}};
  base::MutexLock lock(collected.mu);
  return {code,
          base::Wrapf(wait_err, "setup command exit={} stdout={} stderr={}: {}", code,
                      base::Quote(collected.out.Text()), base::Quote(collected.err.Text()), wait_err),
          collected.err.Text()};
}

std::string DownloadAndRun(std::string_view curl, std::string_view url, std::string_view shell) {
  // A bare Debian has no curl: the shell's own "not found" would name no package. The script is
  // held in full before anything of it runs; command substitution only drops trailing newlines.
  return fmt::format(
      "command -v {0} >/dev/null || {{ echo '{1}' >&2; exit {2}; }}; "
      "tw_script=$({0} -fsSL {3}) || exit {2}; printf '%s\\n' \"$tw_script\" | {4}",
      curl, kCurlMissing, kDownloadFailedExit, url, shell);
}

std::string DownloadFailureReason(std::string_view stderr_text) {
  std::string_view last;
  for (std::string_view rest = stderr_text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::strings::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) last = line;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (last.starts_with("curl: (")) {
    size_t close = last.find(") ");
    if (close != std::string_view::npos) last = last.substr(close + 2);
  }
  if (last.empty()) return "the download failed.";
  std::string reason(last);
  if (reason.back() != '.') reason += '.';
  return reason;
}

std::string FindVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto suffix_char = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  };
  size_t n = text.size();
  for (size_t s = 0; s < n; ++s) {
    size_t i = s;
    bool ok = true;
    for (int part = 0; part < 3 && ok; ++part) {
      size_t start = i;
      while (i < n && digit(text[i])) ++i;
      if (i == start) ok = false;
      if (ok && part < 2) {
        if (i < n && text[i] == '.') {
          ++i;
        } else {
          ok = false;
        }
      }
    }
    if (!ok) continue;
    if (i + 1 < n && (text[i] == '-' || text[i] == '+') && suffix_char(text[i + 1])) {
      ++i;
      while (i < n && suffix_char(text[i])) ++i;
    }
    return std::string(text.substr(s, i - s));
  }
  return "";
}

base::Result<std::string> InspectVersionWithEnv(const base::Context& ctx, const std::string& path,
                                                std::vector<std::string> env, base::Clock& clock) {
  if (path.empty()) return base::Error::New("setup: empty bin path");
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, 5s, clock);
  base::process::Command cmd;
  cmd.path = path;
  cmd.args = {"--version"};
  cmd.env = std::move(env);
  cmd.stdin_mode = base::process::Stdio::Null();
  ManageProcessGroup(cmd);
  struct {
    base::Mutex mu;
    std::string output GUARDED_BY(mu);
  } collected;
  auto collect = [&](std::string_view d) {
    base::MutexLock lock(collected.mu);
    collected.output.append(d);
  };
  base::Result<CollectedRun> run = RunCollecting(probe_ctx, std::move(cmd), 1s, collect, collect);
  base::Error ctx_err = probe_ctx.Err();
  cancel();
  if (!run.ok()) return base::Wrapf(run.error(), "setup: {} --version: {}", path, run.error());
  // Nothing the CLI started may outlive the probe.
  StopProcessGroup(*run->child);
  base::Error err;
  if (ctx_err && !run->status.success()) {
    err = ctx_err;
  } else {
    err = run->status.Err();
  }
  if (err) return base::Wrapf(err, "setup: {} --version: {}", path, err);
  base::MutexLock lock(collected.mu);
  return FindVersion(collected.output);
}

base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path) {
  return InspectVersionWithEnv(ctx, path, FilteredEnv());
}

}  // namespace platform::invokers
