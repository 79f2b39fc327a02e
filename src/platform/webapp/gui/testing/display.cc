#include "platform/webapp/gui/testing/display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "base/testing/build_paths.h"

namespace platform::webapp::gui::testing {
namespace {

pid_t xvfb_pid = 0;

void StopXvfb() {
  if (xvfb_pid > 0) {
    kill(xvfb_pid, SIGTERM);
    waitpid(xvfb_pid, nullptr, 0);
    xvfb_pid = 0;
  }
}

bool StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // -noreset: a server that resets when its last client leaves drops the connections that
    // arrive meanwhile (tools/testing/xvfb.sh says more).
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return false;
  }
  xvfb_pid = pid;
  std::atexit(StopXvfb);
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return true;
}

// The Xvfb of the ctest run's display fixture (tools/testing/xvfb.sh), when it is up: one server
// for every window test instead of one per test process.
bool UseSharedXvfb() {
  const std::string dir = base::testing::BuildPath("xvfb");
  std::ifstream display_file(dir + "/display");
  std::ifstream pid_file(dir + "/pid");
  long number = -1;
  pid_t pid = 0;
  if (!(display_file >> number) || !(pid_file >> pid) || number < 0 || pid <= 0) return false;
  if (kill(pid, 0) != 0) return false;
  std::error_code ec;
  if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ec)) return false;
  setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
  return true;
}

}  // namespace

bool EnsureDisplay() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("GDK_BACKEND", "x11", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSK_RENDERER", "cairo", 0);
    const char* display = std::getenv("DISPLAY");
    ok = (display != nullptr && *display != '\0') || UseSharedXvfb() || StartXvfb();
  });
  return ok;
}

base::Result<std::string> Eval(Application& app, Window& window, const std::string& script) {
  auto result = std::make_shared<std::optional<base::Result<std::string>>>();
  auto done = std::make_shared<base::Notification>();
  base::Error err = app.Invoke([&window, script, result, done] {
    window.EvaluateScript(script, [result, done](base::Result<std::string> r) {
      *result = std::move(r);
      done->Notify();
    });
  });
  if (err) return err;
  if (!done->WaitFor(std::chrono::seconds(20))) return base::Error::New("script timed out");
  return std::move(**result);
}

base::Result<std::string> WaitForValue(Application& app, Window& window, const std::string& script,
                                       const std::string& want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Result<std::string> last = base::Error::New("not evaluated");
  while (std::chrono::steady_clock::now() < deadline) {
    last = Eval(app, window, script);
    if (last.ok() && *last == want) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

base::Result<std::string> Screenshot(Application& app, Window& window, const std::string& name) {
  const char* dir = std::getenv("TW_TEST_BINARY_DIR");
  std::filesystem::path out = dir != nullptr ? std::filesystem::path(dir) / "test-output" : "test-output";
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  std::string path = (out / (name + ".png")).string();
  auto result = std::make_shared<base::Error>();
  auto done = std::make_shared<base::Notification>();
  base::Error err = app.Invoke([&window, path, result, done] {
    window.SaveScreenshot(path, [result, done](base::Error e) {
      *result = std::move(e);
      done->Notify();
    });
  });
  if (err) return err;
  if (!done->WaitFor(std::chrono::seconds(20))) return base::Error::New("screenshot timed out");
  if (*result) return *result;
  return path;
}

}  // namespace platform::webapp::gui::testing
