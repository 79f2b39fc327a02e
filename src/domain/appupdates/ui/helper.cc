/*
 * Replaces the running AppImage in two processes. The application starts its own executable again
 * with four extra environment variables and asks its GUI loop to end. The new process reads those
 * variables, polls until the old process id is gone, and then copies, backs up, renames and
 * launches. Data passes between the two through the environment alone, so the names pushed on one
 * side must match those read on the other, and they are stripped again before the new image
 * starts.
 */
#include "domain/appupdates/ui/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/process/process.h"
#include "platform/webapp/runtime/application.h"

namespace domain::appupdates::ui {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both come back as "", so callers test for emptiness only.
std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// Uses lstat, so a symbolic link gives false even when it points to a regular file; a missing path
// gives false too.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A decimal process id; 0 when the text is none or not above 0.
pid_t ParsePID(std::string_view text) {
  // "+7" gives 7, while "-4", "12x", "+" and "0" all give 0, which the caller treats as invalid.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most INT_MAX before the next multiplication and cannot
    // overflow a long long. "2147483648" stops here with 0.
    if (v > INT_MAX) return 0;
  }
  if (negative || v <= 0) return 0;
  return static_cast<pid_t>(v);
}

// Shared by both launches: the application starts the helper with keep_stdout false, and the
// helper starts the new image with it true. An empty error means only that the start succeeded;
// nobody waits for the child afterwards.
base::Error StartDetached(const std::string& path, std::vector<std::string> env, bool keep_stdout) {
  base::process::Command cmd;
  cmd.path = path;
  cmd.env = std::move(env);
  cmd.isolation = base::process::Isolation::kSession;
  cmd.outlives_program = true;  // the update helper replaces us and starts the new version
  cmd.stdin_mode = base::process::Stdio::Null();
  cmd.stdout_mode = keep_stdout ? base::process::Stdio::Inherit() : base::process::Stdio::Null();
  cmd.stderr_mode = base::process::Stdio::Inherit();
  auto child = base::process::Start(std::move(cmd));
  if (!child.ok()) return child.error();
  base::process::Child::Detach(std::move(child).release_value());
  return {};
}

}  // namespace

// Compares the whole name before the first '=', so a longer name that merely begins like a helper
// variable stays. Entries without '=' are kept as well, and the order is unchanged.
std::vector<std::string> WithoutHelperEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string_view name(entry.data(), eq);
      if (name == kHelperEnv || name == kTargetEnv || name == kStagedEnv || name == kParentEnv) continue;
    }
    out.push_back(entry);
  }
  return out;
}

// Nothing on disk changes here. The checks come first, so a bad APPIMAGE or a missing staged file
// returns an error while the application keeps running.
base::Error RestartDownloaded(const base::Context&, platform::webapp::runtime::Application& app,
                              const std::string& staged) {
  std::string appimage = Env("APPIMAGE");
  if (appimage.empty()) return base::Error::New("automatic Linux updates require running the Tarnwick AppImage");
  if (appimage[0] != '/') return base::Error::New("APPIMAGE must be an absolute path");
  char resolved[PATH_MAX];
  // Symbolic links are resolved now because a rename onto a link would replace the link itself,
  // not the image it points to.
  if (::realpath(appimage.c_str(), resolved) == nullptr) {
    return base::Wrap(base::Errno("realpath", appimage, errno), "resolve current AppImage");
  }
  std::string target = resolved;
  struct stat st {};
  if (::stat(staged.c_str(), &st) != 0) return base::Wrap(base::Errno("stat", staged, errno), "read staged AppImage");
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return base::Wrap(base::Errno("readlink", "/proc/self/exe", errno), "resolve AppImage update helper");
  self[n] = '\0';
  std::vector<std::string> env = base::process::CurrentEnviron();
  env.push_back(std::string(kHelperEnv) + "=1");
  env.push_back(std::string(kTargetEnv) + "=" + target);
  env.push_back(std::string(kStagedEnv) + "=" + staged);
  // The helper polls this id, so it must be that of the process about to quit.
  env.push_back(std::string(kParentEnv) + "=" + std::to_string(::getpid()));
  if (base::Error err = StartDetached(self, std::move(env), false)) {
    return base::Wrap(err, "start AppImage update helper");
  }
  // The helper waits for this process to end: end the GUI loop and so the normal shutdown.
  if (base::Error err = app.Destroy()) return base::Wrap(err, "quit Tarnwick for the update");
  return {};
}

HelperOutcome RunApplicationUpdateHelper() {
  if (Env(kHelperEnv) != "1") return {false, {}};
  std::string target = Env(kTargetEnv), staged = Env(kStagedEnv);
  pid_t parent = ParsePID(Env(kParentEnv));
  // Both validations run before the wait and before any file is touched. The result is still
  // marked handled, so the caller can tell a failed helper run from a normal start.
  if (parent <= 0) return {true, base::Error::New("invalid AppImage update parent PID")};
  if (target.empty() || staged.empty() || target[0] != '/' || staged[0] != '/' || target == staged) {
    return {true, base::Error::New("invalid AppImage update paths")};
  }
  // If the old process outlasts the 120 seconds, the error is returned and the swap is not
  // attempted.
  if (base::Error err = WaitForProcess(parent, 120s)) return {true, err};
  return {true, ReplaceAndLaunchAppImage(target, staged)};
}

// Signal 0 delivers nothing and only asks whether the id exists. The probe comes before the sleep,
// so a process already gone returns at once.
base::Error WaitForProcess(pid_t pid, base::Duration timeout, base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout, clock);
  // Cancels the timeout context on whichever return leaves the loop.
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  for (;;) {
    // Only "no such process" means gone; a refusal (EPERM) means it still runs.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return {};
    // The sleep reports an error once the context's deadline has passed, which is what ends the
    // loop for a process that stays.
    if (base::SleepFor(ctx, 200ms, clock)) return base::Error::New("timed out waiting for Tarnwick to exit");
  }
}

base::Error CopyAppImage(const std::string& source, const std::string& destination, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Wrap(base::Errno("open", source, errno), "open staged AppImage");
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  // O_EXCL makes an existing destination an error, so a file already there is neither truncated
  // nor overwritten.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) return base::Wrap(base::Errno("open", destination, errno), "create updated AppImage");
  base::Error err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Wrap(base::Errno("read", source, errno), "copy updated AppImage");
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked. If 65536 were read and 40000 written, the next call
    // starts at buf + 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = base::Wrap(base::Errno("write", destination, errno), "copy updated AppImage");
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  // The data is flushed before the caller renames the file into place, so the target's name is not
  // given to bytes still waiting to be written.
  if (!err && ::fsync(out) != 0) err = base::Wrap(base::Errno("fsync", destination, errno), "sync updated AppImage");
  // Closing can report a late write error, so its result is joined to any earlier one instead of
  // being dropped.
  if (::close(out) != 0) err = base::Join(err, base::Errno("close", destination, errno));
  return err;
}

base::Error ReplaceAndLaunchAppImage(const std::string& target, const std::string& staged,
                                     const SwapStepHook& after_step) {
  auto step = [&](std::string_view name) {
    if (after_step) after_step(name);
  };
  struct stat st {};
  // Follows links, unlike the check on the staged image. The mode read here is also passed on to
  // the copies.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Error::New("current AppImage is not a regular file");
  }
  // The staged image is the updater's own file: a link in its place is not followed.
  if (!IsRegular(staged)) return base::Error::New("staged AppImage is not a regular file");
  // Both names sit beside the target because link and rename work only within one filesystem. The
  // process id keeps helpers that run at the same time from sharing names.
  std::string pid = std::to_string(::getpid());
  std::string update = target + ".update-" + pid;
  std::string backup = target + ".backup-" + pid;
  TRY(CopyAppImage(staged, update, st.st_mode & 07777));
  step("copied");
  // Removes the copy when a later step fails. After a successful rename the name no longer exists,
  // and the unlink does nothing.
  struct RemoveUpdate {
    const std::string& path;
    ~RemoveUpdate() { ::unlink(path.c_str()); }
  } remove_update{update};

  // The backup is a second name of the old image; the target keeps its name throughout.
  if (::link(target.c_str(), backup.c_str()) != 0) {
    int code = errno;
    // Filesystems without hard links get a copy instead.
    if (code != EPERM && code != EOPNOTSUPP && code != EMLINK) {
      return base::Wrap(base::Errno("link", backup, code), "back up current AppImage");
    }
    if (base::Error err = CopyAppImage(target, backup, st.st_mode & 07777)) {
      ::unlink(backup.c_str());
      return base::Wrap(err, "back up current AppImage");
    }
  }
  step("backed-up");
  // One rename replaces the old image by the new one.
  if (::rename(update.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink that follows may overwrite errno.
    int code = errno;
    ::unlink(backup.c_str());
    return base::Wrap(base::Errno("rename", target, code), "install updated AppImage");
  }
  step("installed");
  if (base::Error err = StartDetached(target, WithoutHelperEnvironment(base::process::CurrentEnviron()), true)) {
    // And one rename puts the old image back.
    ::rename(backup.c_str(), target.c_str());
    return base::Wrap(err, "launch updated AppImage");
  }
  step("launched");
  // By now the new image has been started, so a failure here reports a leftover backup and not a
  // failed update.
  if (::unlink(backup.c_str()) != 0) {
    return base::Wrap(base::Errno("remove", backup, errno), "remove AppImage backup");
  }
  return {};
}

}  // namespace domain::appupdates::ui
