/*
 * Checks whole-file replacement and the sweep of leftover temporaries against a real file system,
 * including writers that are killed or fail part-way. Each write test looks at both the target and
 * the folder, since a failed write must leave the old content and no temporary name. The sweep
 * tests cover both sides: leftovers of dead processes are taken, while a write still running in
 * this process is not.
 */
#include "platform/atomicfile/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/atomicfile/testing/killed_writes.h"

namespace platform::atomicfile {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;

// Names in `dir` that look like temporaries of `name`.
std::vector<std::string> Temporaries(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // A prefix match that accepts anything after ".tmp-", so it is looser than IsTemporaryName and
    // would also show a malformed leftover.
    if (n.rfind("." + name + ".tmp-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Uses lstat so that a symlink reports its own type; with stat the link test below could not tell
// a link from the file it points to.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode;
}

TEST(WriteTest, ReplacesContentWithExactModeDespiteUmask) {
  TempDir dir;
  std::string target = dir.Join("state.json");
  WriteFileOrDie(target, "old content that is longer");
  // A mask of 077 would cut 0644 down to 0600 if the mode came from open alone. The mask is put
  // back before the first assertion, so a failure cannot leak it into other tests.
  mode_t old_mask = ::umask(077);
  base::Error err = Write(target, "new", 0644);
  ::umask(old_mask);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(ReadFileOrDie(target), "new");
  EXPECT_EQ(ModeOf(target) & 07777, 0644u);
  EXPECT_THAT(Temporaries(dir.path(), "state.json"), ::testing::IsEmpty());

  ASSERT_THAT(Write(target, "", 0600), IsOk());
  EXPECT_EQ(ReadFileOrDie(target), "");
  EXPECT_EQ(ModeOf(target) & 07777, 0600u);
}

TEST(WriteTest, RelativePathLandsInWorkingFolder) {
  TempDir dir;
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  base::Error err = Write("plain.txt", "x", 0600);
  // Restored before the assertion, because the working folder is shared by the whole process.
  std::filesystem::current_path(old_cwd);
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(ReadFileOrDie(dir.Join("plain.txt")), "x");
}

// The rename replaces the link itself, so the file it pointed to keeps its content.
TEST(WriteTest, SymlinkTargetBecomesRegularFile) {
  TempDir dir;
  std::string pointed = dir.Join("real.txt");
  WriteFileOrDie(pointed, "keep me");
  std::string link = dir.Join("link.txt");
  ASSERT_EQ(::symlink(pointed.c_str(), link.c_str()), 0);
  ASSERT_THAT(Write(link, "fresh", 0644), IsOk());
  EXPECT_TRUE(S_ISREG(ModeOf(link)));
  EXPECT_EQ(ReadFileOrDie(link), "fresh");
  EXPECT_EQ(ReadFileOrDie(pointed), "keep me");
}

TEST(WriteTest, MissingFolderFailsAtCreation) {
  TempDir dir;
  base::Error err = Write(dir.Join("no/such/file.json"), "{}", 0644);
  EXPECT_THAT(err, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(err, ErrorHasSubstr("atomicfile: create temporary file: open "));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("no")));
}

TEST(WriteTest, FailuresAfterCreationLeaveTargetAndNoTemporary) {
  TempDir dir;
  {
    SCOPED_TRACE("rename over a non-empty folder");
    std::string target = dir.Join("busy");
    WriteFileOrDie(target + "/inside", "x");
    base::Error err = Write(target, "data", 0644);
    EXPECT_THAT(err, ErrorHasSubstr("atomicfile: replace target: rename "));
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_THAT(Temporaries(dir.path(), "busy"), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("write beyond the file-size limit");
    std::string target = dir.Join("big.json");
    WriteFileOrDie(target, "previous");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit drops, so it can be raised again without privileges. Of the 4096 bytes,
    // 16 fit and the next write call fails with EFBIG. SIGXFSZ must be ignored, as its default
    // action would end the process.
    small.rlim_cur = 16;
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    base::Error err = Write(target, std::string(4096, 'x'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_THAT(err, ErrorHasSubstr("atomicfile: write temporary file: write "));
    EXPECT_THAT(err, ErrorHasSubstr(": file too large"));
    EXPECT_EQ(ReadFileOrDie(target), "previous");
    EXPECT_THAT(Temporaries(dir.path(), "big.json"), ::testing::IsEmpty());
  }
}

TEST(TemporaryNameTest, OnlyTheWritePattern) {
  // The last ".tmp-" counts: ".a.tmp-1.tmp-2" is a temporary of "a.tmp-1" with number 2.
  for (std::string_view name : {".agent.json.tmp-0", ".a.tmp-4294967295", "..x.tmp-12", ".a.tmp-1.tmp-2"}) {
    EXPECT_TRUE(IsTemporaryName(name)) << name;
  }
  // In the first two the target's name would be empty, as the mark starts at index 0 or 1; the
  // others lack the leading dot, the digits or the mark, or have text after the digits.
  for (std::string_view name : {".tmp-12", "..tmp-12", "agent.json.tmp-1", ".agent.json.tmp-", ".agent.json.tmp-1a",
                                ".agent.json.tmp-1.bak", ".DS_Store", ""}) {
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  }
}

TEST(SweepTest, KilledWritesLeaveTemporariesThatTheSweepTakes) {
  TempDir dir;
  const std::string target = dir.Join("state.json");
  const std::string content(256 << 10, 's');
  ASSERT_THAT(Write(target, content, 0644), IsOk());
  std::vector<std::string> left = testing::KillWritersMidWrite(target, content);
  ASSERT_FALSE(left.empty()) << "no write was killed mid-way";
  EXPECT_EQ(ReadFileOrDie(target), content);  // whole, whatever moment each writer died at
  // Three decoys: this name has no digits after the mark, while the next two match the shape but
  // are a folder and a link, not regular files.
  WriteFileOrDie(dir.Join(".notes.tmp-draft"), "a user's file");
  std::filesystem::create_directory(dir.Join(".sub.tmp-7"));
  std::filesystem::create_symlink(target, dir.Join(".link.tmp-8"));

  // Too young for the default age: another process could be writing them now.
  EXPECT_EQ(SweepStale(dir.path()).value(), 0);
  // With an age of zero only the registry of open writes protects a file, and the killed
  // children's files were never entered in this process's registry.
  EXPECT_EQ(SweepStale(dir.path(), std::chrono::seconds(0)).value(), static_cast<int>(left.size()));
  EXPECT_THAT(testing::TemporaryNames(dir.path()), ::testing::UnorderedElementsAre(".sub.tmp-7", ".link.tmp-8"));
  EXPECT_TRUE(std::filesystem::exists(dir.Join(".notes.tmp-draft")));
  EXPECT_EQ(ReadFileOrDie(target), content);

  EXPECT_EQ(SweepStale(dir.Join("missing")).value(), 0);
  EXPECT_THAT(SweepStale(target), ErrorHasSubstr("atomicfile: sweep " + target + ": open "));
}

TEST(SweepTest, NeverTakesAWriteInProgressHere) {
  TempDir dir;
  const std::string target = dir.Join("busy.json");
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) (void)SweepStale(dir.path(), std::chrono::seconds(0));
  });
  // Failures are counted rather than asserted, since leaving the test early would destroy a
  // joinable thread and terminate the process. A temporary swept mid-write would make the rename
  // fail and show up here.
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    if (Write(target, std::string(64 << 10, static_cast<char>('a' + i % 26)), 0644)) ++failed;
  }
  done.store(true);
  sweeper.join();
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace platform::atomicfile
