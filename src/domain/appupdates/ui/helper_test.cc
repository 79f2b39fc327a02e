/*
 * Exercises the swap with real files and real child processes in a temporary folder. The images
 * are small shell scripts that leave marker files when they run, so a test can tell which version
 * started and with what environment. One test kills the swap after each step, another runs this
 * binary as the helper behind a sleeping process, and the timeout is tested on a fake clock. The
 * fixture's marker variable has to be set before a swap, since the launched script inherits it.
 */
#include "domain/appupdates/ui/helper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::appupdates::ui {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fake AppImage: a script that records that version `v` started, with its environment.
std::string FakeImage(const std::string& v) {
  // The environment is written before the marker, so once "started-2" has content, "started-2.env"
  // is complete. The version is part of the text, so comparing file contents shows which image is
  // in place.
  return "#!/bin/sh\n# Tarnwick " + v + "\nenv > \"$TW_TEST_MARKERS/started-" + v + ".env\"\necho " + v +
         " > \"$TW_TEST_MARKERS/started-" + v + "\"\n";
}

void WriteExecutable(const std::string& path, const std::string& content) {
  // The swap executes the target directly and gives the copy the old target's mode, so the execute
  // bits set below carry over to the installed image.
  WriteFileOrDie(path, content);
  ::chmod(path.c_str(), 0755);
}

// Waits (in real time, bounded) for a file a child process writes.
bool WaitForFile(const std::string& path) {
  // 1000 rounds of 10 ms give a limit of about ten seconds. The size is checked as well because
  // the shell creates the file empty before echo fills it.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Names in the folder besides the target and the staged image.
std::vector<std::string> Leftovers(const std::string& dir) {
  // For the application folder, an empty result means that no ".update-" or ".backup-" file was
  // left behind.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "Tarnwick.AppImage" && name != "markers") out.push_back(name);
  }
  return out;
}

// Members are built in the order they are declared: the folder comes before the paths made from
// it, and the marker path before the variable that carries it. The staged image lies outside the
// application folder, so it does not show up among the leftovers.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(markers_);
    fs::create_directories(app_dir_);
    WriteExecutable(target_, FakeImage("1"));
    WriteExecutable(staged_, FakeImage("2"));
  }
  TempDir tmp_;
  std::string app_dir_ = tmp_.Join("Applications");
  std::string target_ = app_dir_ + "/Tarnwick.AppImage";
  std::string staged_ = tmp_.Join("staged.AppImage");
  std::string markers_ = tmp_.Join("markers");
  ScopedEnv markers_env_{"TW_TEST_MARKERS", markers_.c_str()};
};

TEST_F(HelperTest, SwapStartsTheNewImageWithoutTheHelperVariables) {
  // Put into this process's own environment, which is what the swap filters and hands to the new
  // image.
  ScopedEnv helper("TARNWICK_APPIMAGE_UPDATE_TARGET", target_.c_str());
  ASSERT_THAT(ReplaceAndLaunchAppImage(target_, staged_), IsOk());
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("2"));
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The swap returns without waiting for the launched script, so its output has to be waited for.
  ASSERT_TRUE(WaitForFile(markers_ + "/started-2"));
  EXPECT_THAT(ReadFileOrDie(markers_ + "/started-2.env"), Not(HasSubstr("TARNWICK_APPIMAGE_UPDATE")));
  EXPECT_THAT(Leftovers(app_dir_), ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(staged_));  // the helper never removes the staged image
}

TEST_F(HelperTest, AnImageThatCannotStartPutsTheOldOneBack) {
  // The file is regular and executable, so it passes the checks and is installed; only the launch
  // fails, because its interpreter does not exist. The old content found afterwards therefore
  // comes from the rollback rename, which also uses up the backup's name.
  WriteExecutable(staged_, "#!/nonexistent/interpreter\n");
  EXPECT_THAT(ReplaceAndLaunchAppImage(target_, staged_), ErrorHasSubstr("launch updated AppImage: "));
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("1"));
  EXPECT_THAT(Leftovers(app_dir_), ::testing::IsEmpty());
}

TEST_F(HelperTest, RefusalsChangeNothing) {
  // A leftover update file of an earlier helper with the same process id.
  std::string leftover = target_ + ".update-" + std::to_string(::getpid());
  // The swap runs in this process, so it builds the same name and the exclusive create fails. The
  // file must keep its content: the guard that unlinks the update file is set up only after a
  // successful copy.
  WriteFileOrDie(leftover, "old leftover");
  EXPECT_THAT(ReplaceAndLaunchAppImage(target_, staged_), ErrorHasSubstr("create updated AppImage: "));
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("1"));
  EXPECT_EQ(ReadFileOrDie(leftover), "old leftover");
  fs::remove(leftover);

  // A folder and a missing path give the same message, since one check covers both a failed stat
  // and a wrong file type.
  EXPECT_THAT(ReplaceAndLaunchAppImage(app_dir_, staged_), ErrorText("current AppImage is not a regular file"));
  EXPECT_THAT(ReplaceAndLaunchAppImage(tmp_.Join("missing"), staged_),
              ErrorText("current AppImage is not a regular file"));
  // The link points to a valid image, so following it would let the swap go ahead; the refusal
  // shows that the link itself is examined.
  std::string link = tmp_.Join("staged-link");
  fs::create_symlink(staged_, link);
  EXPECT_THAT(ReplaceAndLaunchAppImage(target_, link), ErrorText("staged AppImage is not a regular file"));
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("1"));
  EXPECT_THAT(Leftovers(app_dir_), ::testing::IsEmpty());
}

// Killed with SIGKILL right after each step, the target's name holds one whole image.
TEST_F(HelperTest, KilledAtEachStepTheTargetHoldsAWholeImage) {
  // In this style the child starts the test binary afresh and runs this test from its beginning,
  // so it shares no memory with the parent and needs the environment to find the parent's files.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs the fixture again with a folder of its own: it swaps the
  // parent's files, named in the environment.
  const char* shared = std::getenv("TW_TEST_SWAP_DIR");
  std::string target = shared != nullptr ? std::string(shared) + "/Applications/Tarnwick.AppImage" : target_;
  std::string staged = shared != nullptr ? std::string(shared) + "/staged.AppImage" : staged_;
  // Set in the parent for the child to read; in the child it keeps the value it was given.
  ScopedEnv share("TW_TEST_SWAP_DIR", shared != nullptr ? shared : tmp_.path().c_str());
  ScopedEnv markers("TW_TEST_MARKERS",
                    shared != nullptr ? (std::string(shared) + "/markers").c_str() : markers_.c_str());
  for (const char* step : {"copied", "backed-up", "installed", "launched"}) {
    SCOPED_TRACE(step);
    // Each round starts from the old image, since the "installed" and "launched" rounds leave the
    // new one in place. Only the parent does this.
    if (shared == nullptr) WriteExecutable(target_, FakeImage("1"));
    EXPECT_EXIT(
        {
          (void)ReplaceAndLaunchAppImage(target, staged, [step](std::string_view done) {
            // The hook runs inside the swap, so the signal arrives with no destructor or cleanup
            // having run. If no step matched, the exit with 0 below would fail the expectation.
            if (done == step) ::raise(SIGKILL);
          });
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::string now = ReadFileOrDie(target_);
    EXPECT_TRUE(now == FakeImage("1") || now == FakeImage("2")) << now;
    // From the rename on, the old image would be wrong, so these two steps are held to the
    // stricter check.
    if (std::string(step) == "installed" || std::string(step) == "launched") {
      EXPECT_EQ(now, FakeImage("2"));
    }
    // The killed child leaves its files behind: the update copy after "copied", the copy and the
    // backup after "backed-up", and the backup alone after the last two steps. They are cleared
    // before the next round.
    for (const std::string& name : Leftovers(app_dir_)) fs::remove(app_dir_ + "/" + name);
  }
}

TEST(HelperEnvTest, WithoutHelperEnvironment) {
  // HELPERX differs from a helper variable by one trailing letter and must stay, which rules out
  // matching by prefix. NOEQUALS covers an entry that has no name to compare.
  std::vector<std::string> env = {"PATH=/bin",
                                  "TARNWICK_APPIMAGE_UPDATE_HELPER=1",
                                  "TARNWICK_APPIMAGE_UPDATE_TARGET=/a",
                                  "TARNWICK_APPIMAGE_UPDATE_STAGED=/b",
                                  "TARNWICK_APPIMAGE_UPDATE_PARENT_PID=7",
                                  "TARNWICK_APPIMAGE_UPDATE_HELPERX=kept",
                                  "NOEQUALS",
                                  "HOME=/root"};
  EXPECT_THAT(WithoutHelperEnvironment(env),
              ::testing::ElementsAre("PATH=/bin", "TARNWICK_APPIMAGE_UPDATE_HELPERX=kept", "NOEQUALS", "HOME=/root"));
}

// No row gets as far as waiting or swapping: the first three are not the helper mode, and the
// others fail on the parent id or the paths. That makes it possible to call the function inside
// the test process.
TEST(HelperEnvTest, RunModeVariables) {
  struct Case {
    const char* helper;
    const char* pid;
    const char* target;
    const char* staged;
    bool handled;
    const char* error;  // null: none
  };
  std::string self = std::to_string(::getpid());
  // In the first three rows everything but the helper value would pass, so that value alone
  // decides. The id "1" in the path rows is valid, which lets the check reach the paths.
  for (const Case& c : std::vector<Case>{
           {nullptr, "1", "/a", "/b", false, nullptr},
           {"true", "1", "/a", "/b", false, nullptr},
           {"1 ", "1", "/a", "/b", false, nullptr},
           {"1", "0", "/a", "/b", true, "invalid AppImage update parent PID"},
           {"1", "-4", "/a", "/b", true, "invalid AppImage update parent PID"},
           {"1", "abc", "/a", "/b", true, "invalid AppImage update parent PID"},
           {"1", "", "/a", "/b", true, "invalid AppImage update parent PID"},
           {"1", "12x", "/a", "/b", true, "invalid AppImage update parent PID"},
           {"1", "1", "/a", "/a", true, "invalid AppImage update paths"},
           {"1", "1", "a", "/b", true, "invalid AppImage update paths"},
           {"1", "1", "/a", "", true, "invalid AppImage update paths"},
       }) {
    ScopedEnv h("TARNWICK_APPIMAGE_UPDATE_HELPER", c.helper);
    ScopedEnv p("TARNWICK_APPIMAGE_UPDATE_PARENT_PID", c.pid);
    ScopedEnv t("TARNWICK_APPIMAGE_UPDATE_TARGET", c.target);
    ScopedEnv s("TARNWICK_APPIMAGE_UPDATE_STAGED", c.staged);
    HelperOutcome out = RunApplicationUpdateHelper();
    EXPECT_EQ(out.handled, c.handled) << c.helper << " " << c.pid;
    if (c.error == nullptr) {
      EXPECT_THAT(out.err, IsOk());
    } else {
      EXPECT_THAT(out.err, ErrorText(c.error)) << c.pid << " " << c.target << " " << c.staged;
    }
  }
}

TEST(WaitForProcessTest, GoneAtOnceOrTimedOut) {
  base::process::Command cmd;
  cmd.path = "/bin/true";
  auto child = base::process::Start(std::move(cmd));
  ASSERT_THAT(child.error(), IsOk());
  // The id is noted before the child is waited for. A finished child that has not been reaped
  // still answers signal 0, so without the wait below it would seem to be running.
  pid_t gone = (*child)->pid();
  (*child)->Wait();
  base::FakeClock clock;
  // Nobody advances the fake clock here, so the call can only return because the first probe finds
  // the process gone.
  EXPECT_THAT(WaitForProcess(gone, 120s, clock), IsOk());

  // This process never goes: after 120 s of probes every 200 ms, the wait gives up.
  base::Error result;
  // Set after the result is stored, and the main thread reads the result only after the join.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = WaitForProcess(::getpid(), 120s, clock);
    done = true;
  });
  // Until the waiter is done, however long a loaded machine takes to schedule it: a bounded
  // loop that gave up first left the join below waiting for ever.
  while (!done) {
    // Two pending timers are the overall deadline and the current 200 ms sleep, so the waiter is
    // asleep and time may move on. Reaching 120 s takes 600 such steps.
    if (clock.PendingTimers() >= 2) {
      clock.Advance(200ms);
    } else {
      std::this_thread::yield();
    }
  }
  waiter.join();
  EXPECT_THAT(result, ErrorText("timed out waiting for Tarnwick to exit"));
}

// The helper as its own process (this test binary runs the helper mode first, like the
// program does), behind a parent that sleeps until the test ends it.
TEST_F(HelperTest, HelperProcessWaitsForItsParentThenSwaps) {
  // The sleeper is not the helper's real parent. That does not matter, since the helper only polls
  // the id it is given.
  base::process::Command sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"60"};
  auto parent = base::process::Start(std::move(sleeper));
  ASSERT_THAT(parent.error(), IsOk());

  base::process::Command helper;
  helper.path = "/proc/self/exe";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  helper.path = self;
  // Builds by hand the environment that RestartDownloaded would pass on, so no application object
  // is needed.
  helper.env = base::process::CurrentEnviron();
  helper.env.push_back("TARNWICK_APPIMAGE_UPDATE_HELPER=1");
  helper.env.push_back("TARNWICK_APPIMAGE_UPDATE_TARGET=" + target_);
  helper.env.push_back("TARNWICK_APPIMAGE_UPDATE_STAGED=" + staged_);
  helper.env.push_back("TARNWICK_APPIMAGE_UPDATE_PARENT_PID=" + std::to_string((*parent)->pid()));
  helper.stderr_mode = base::process::Stdio::Capture(1 << 16);
  auto running = base::process::Start(std::move(helper));
  ASSERT_THAT(running.error(), IsOk());
  // Nothing changes while the parent lives.
  EXPECT_FALSE((*running)->WaitFor(300ms).has_value());
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("1"));

  (*parent)->StopAndWait();
  // The sleeper has been stopped and waited for, so its id is gone and the helper's next probe
  // ends its wait.
  base::process::ExitStatus status = (*running)->Wait();
  EXPECT_TRUE(status.success()) << status.String() << " " << (*running)->CapturedStderr().data;
  EXPECT_EQ(ReadFileOrDie(target_), FakeImage("2"));
  ASSERT_TRUE(WaitForFile(markers_ + "/started-2"));
  // Here all four variables really were in the helper's environment, so this covers the removal of
  // the full set.
  EXPECT_THAT(ReadFileOrDie(markers_ + "/started-2.env"), Not(HasSubstr("TARNWICK_APPIMAGE_UPDATE")));
  EXPECT_THAT(Leftovers(app_dir_), ::testing::IsEmpty());

  // A bad parent id ends the helper with status 1 and the log line, touching nothing.
  base::process::Command bad;
  bad.path = self;
  bad.env = base::process::CurrentEnviron();
  bad.env.push_back("TARNWICK_APPIMAGE_UPDATE_HELPER=1");
  bad.env.push_back("TARNWICK_APPIMAGE_UPDATE_TARGET=" + target_);
  bad.env.push_back("TARNWICK_APPIMAGE_UPDATE_STAGED=" + staged_);
  bad.env.push_back("TARNWICK_APPIMAGE_UPDATE_PARENT_PID=abc");
  bad.stderr_mode = base::process::Stdio::Capture(1 << 16);
  // The id is rejected before any waiting, so this run ends by itself without a process to stop.
  auto result = base::process::Run(base::Context::Background(), std::move(bad));
  ASSERT_THAT(result.error(), IsOk());
  EXPECT_EQ(result->status.code(), 1);
  EXPECT_THAT(result->stderr_capture.data,
              HasSubstr("tarnwick: apply AppImage update: invalid AppImage update parent PID"));
}

}  // namespace
}  // namespace domain::appupdates::ui
