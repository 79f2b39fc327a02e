// A child in a session of its own must get the CPU while the session that started it keeps the
// cores busy: the page tests' Chromium (Playwright starts it with setsid) and the CLIs, shells and
// Services the product starts in sessions of their own all wait on that, beside the run's other
// tests.
//
// Where the kernel shares the CPU between sessions first (autogroups), a session whose threads
// keep waking beside threads that never sleep, as a test run's are, can leave a new session no
// CPU at all until the load falls. scripts/test.sh runs ctest in a session that stands back for
// the sessions its tests start; this test shows whether the run it is part of does.

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/testing/missing_tool.h"

namespace base::process {
namespace {

using namespace std::chrono_literals;

// Six threads that take turns at the work and sleep between turns, as a page test's do.
constexpr const char* kHandingOn = R"(import threading, time
def work():
    while True:
        t = time.time()
        while time.time() - t < 0.002: pass
        time.sleep(0.001)
for _ in range(6): threading.Thread(target=work, daemon=True).start()
time.sleep(600)
)";

// A child of this test in this session, as the run's other tests are.
std::unique_ptr<Child> Load(const std::string& path, std::vector<std::string> args) {
  Command cmd;
  cmd.path = path;
  cmd.args = std::move(args);
  cmd.env = CurrentEnviron();
  cmd.stdin_mode = Stdio::Null();
  cmd.stdout_mode = Stdio::Null();
  cmd.stderr_mode = Stdio::Null();
  return MUST(Start(std::move(cmd)));
}

TEST(BusyRunTest, ASessionStartedBesideTwoBusyCoresStarts) {
  for (const char* needed : {"/usr/bin/chromium", "/usr/bin/python3"}) {
    if (!std::filesystem::exists(needed))
      GTEST_SKIP() << base::testing::MissingTool(std::string(needed) + " is not installed");
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two cores";
  // Two cores, as a small CI machine has: the children inherit the mask.
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    ++taken;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);

  // The run's shape, in this session: two compiles that never sleep beside a page test's threads.
  // The kernel shares by its averages of the last second or two, so the load runs a while before
  // the child starts.
  std::vector<std::unique_ptr<Child>> load;
  for (int i = 0; i < 2; ++i) load.push_back(Load("/bin/sh", {"-c", "while :; do :; done"}));
  load.push_back(Load("/usr/bin/python3", {"-c", kHandingOn}));
  std::this_thread::sleep_for(2s);

  Command cmd;
  cmd.path = "/usr/bin/chromium";
  cmd.args = {"--headless",     "--no-sandbox", "--disable-gpu",
              "--no-first-run", "--dump-dom",   "data:text/html,<p>started</p>"};
  cmd.env = CurrentEnviron();
  cmd.isolation = Isolation::kSession;
  cmd.stdin_mode = Stdio::Null();
  cmd.stdout_mode = Stdio::Capture(1 << 16);
  cmd.stderr_mode = Stdio::Null();
  std::unique_ptr<Child> child = MUST(Start(std::move(cmd)));
  // A few seconds on two busy cores when the session gets its share; starved, it starts only
  // once the load ends.
  std::optional<ExitStatus> status = child->WaitFor(60s);
  for (std::unique_ptr<Child>& l : load) {
    l->Stop();
    l->Wait();
  }
  if (!status) {
    child->Stop();
    child->Wait();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  ASSERT_TRUE(status.has_value()) << "the child's session got no CPU in 60 s beside the busy cores: run ctest "
                                     "in a session that stands back (docs/building.md)";
  EXPECT_THAT(child->CapturedStdout().data, ::testing::HasSubstr("<p>started</p>"));
}

}  // namespace
}  // namespace base::process
