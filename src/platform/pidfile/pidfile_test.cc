/*
 * Checks the lease against a real second process, a second open in the same process, an unwritable
 * marker and homes that cannot be used. Each fixture test gets its own temporary home through
 * TARNWICK_HOME, so tests do not compete for one lock. StartHolder forks a child that takes the
 * lease and reports over a pipe, which tells the parent that the lock is held before it tries its
 * own Acquire.
 */
#include "platform/pidfile/pidfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::pidfile {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

// Keeps a copy of each record, since a string_view need not outlive the call; the mutex covers
// both the writes and the snapshot that records returns.
class RecordingSink final : public base::log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

class PidfileTest : public testing::Test {
 protected:
  std::string State(std::string_view name) const { return home_.Join("state/" + std::string(name)); }
  // Must stay declared before env_, whose initialiser reads its path.
  TempDir home_;
  ScopedEnv env_{"TARNWICK_HOME", home_.path().c_str()};
};

// Holds the lease in a child process until it is killed.
pid_t StartHolder() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The child stays in the pause loop below, so this lease is never destroyed and only the death
    // of the process frees the lock.
    base::Result<std::unique_ptr<Lease>> lease = Acquire();
    char status = lease.ok() ? 'y' : 'n';
    (void)::write(ready[1], &status, 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char status = 0;
  // Blocks until the child has tried Acquire. Because the parent has closed its own write end, a
  // child that ends without reporting makes this return 0 instead of hanging.
  ssize_t n = ::read(ready[0], &status, 1);
  ::close(ready[0]);
  if (n != 1 || status != 'y') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST_F(PidfileTest, SecondProcessIsRefusedUntilTheOwnerDies) {
  pid_t holder = StartHolder();
  ASSERT_GT(holder, 0);
  EXPECT_EQ(ReadFileOrDie(State("tarnwick.pid")), std::to_string(holder) + "\n");

  base::Result<std::unique_ptr<Lease>> refused = Acquire();
  EXPECT_THAT(refused, ErrorIs(&kErrAlreadyOwned));
  EXPECT_THAT(refused, ErrorText("Tarnwick home is already owned by another process"));
  EXPECT_EQ(ReadFileOrDie(State("tarnwick.pid")), std::to_string(holder) + "\n");

  // The lock dies with its process; the stale marker is simply overwritten.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // Waiting for the child makes sure its descriptors are closed, and with them the lock, before
  // the next Acquire.
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  std::unique_ptr<Lease> lease = MUST(Acquire());
  EXPECT_TRUE(lease->marker_written());
  EXPECT_EQ(ReadFileOrDie(State("tarnwick.pid")), std::to_string(::getpid()) + "\n");

  EXPECT_THAT(lease->Release(), IsOk());
  // The second call returns the stored result of the first without touching the files again.
  EXPECT_THAT(lease->Release(), IsOk());
  EXPECT_TRUE(std::filesystem::exists(State("tarnwick.lock")));
  EXPECT_FALSE(std::filesystem::exists(State("tarnwick.pid")));

  // Released means free: another process can take it now.
  pid_t next = StartHolder();
  EXPECT_GT(next, 0);
  if (next > 0) {
    ::kill(next, SIGKILL);
    ::waitpid(next, nullptr, 0);
  }
}

TEST_F(PidfileTest, LockIsPerOpenFileEvenInOneProcess) {
  std::unique_ptr<Lease> first = MUST(Acquire());
  // Acquire opens the lock file anew, and flock treats two opens as rivals even within one
  // process.
  EXPECT_THAT(Acquire(), ErrorIs(&kErrAlreadyOwned));
  ASSERT_THAT(first->Release(), IsOk());
  std::unique_ptr<Lease> second = MUST(Acquire());
  EXPECT_THAT(second->Release(), IsOk());
  EXPECT_THAT(Lease().Release(), IsOk());
}

TEST_F(PidfileTest, UnwritableMarkerStillGivesALease) {
  // A file beneath it turns tarnwick.pid into a folder, so opening the marker for writing fails.
  WriteFileOrDie(State("tarnwick.pid/keep"), "x");
  auto sink = std::make_shared<RecordingSink>();
  auto old = base::log::SetSink(sink);
  base::Result<std::unique_ptr<Lease>> lease = Acquire();
  base::log::SetSink(old);
  ASSERT_THAT(lease, IsOk());
  EXPECT_FALSE((*lease)->marker_written());
  EXPECT_THAT(sink->records(),
              testing::ElementsAre("tarnwick: diagnostic PID marker unavailable: pidfile: write: open " +
                                   State("tarnwick.pid") + ": is a directory\n"));
  EXPECT_THAT(Acquire(), ErrorIs(&kErrAlreadyOwned));
  EXPECT_THAT((*lease)->Release(), IsOk());
  // With no marker path remembered, Release leaves the folder of that name alone.
  EXPECT_EQ(ReadFileOrDie(State("tarnwick.pid/keep")), "x");
}

TEST(PidfileErrorsTest, StateFolderThatCannotBeMade) {
  TempDir dir;
  WriteFileOrDie(dir.Join("file"), "x");
  {
    ScopedEnv env("TARNWICK_HOME", dir.Join("file/home").c_str());
    EXPECT_THAT(Acquire(), ErrorText("pidfile: mkdir state: mkdir " + dir.Join("file") + ": not a directory"));
    EXPECT_THAT(Write(), ErrorText("pidfile: mkdir state: mkdir " + dir.Join("file") + ": not a directory"));
  }
  {
    // The lock file's place is taken by a folder.
    std::filesystem::create_directories(dir.Join("h/state/tarnwick.lock"));
    ScopedEnv env("TARNWICK_HOME", dir.Join("h").c_str());
    EXPECT_THAT(Acquire(), ErrorText("pidfile: open process lease: open " + dir.Join("h/state/tarnwick.lock") +
                                     ": is a directory"));
  }
  {
    // With both variables unset there is no home to resolve, and the error arrives without a
    // pidfile prefix.
    ScopedEnv th("TARNWICK_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_THAT(Acquire(), ErrorText("paths: resolve home: $HOME is not defined"));
    EXPECT_THAT(Path(), ErrorText("paths: resolve home: $HOME is not defined"));
  }
}

}  // namespace
}  // namespace platform::pidfile
