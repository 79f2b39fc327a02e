// Identity-file edits on real files: the modification-time check, times that always move
// forward, and racing writers of which exactly one wins.

#include "domain/agents/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/wait.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/public/testing/test_support.h"

namespace domain::agents {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ModeOf;
using testing::MtimeMsOf;
using testing::ProfileDir;
using testing::SetMtimeMs;

class EditorTest : public ::testing::Test {
 protected:
  // The "scout" folder is made up front because Write creates no folders; without it each write
  // would fail as in the last test.
  EditorTest() : editor_(dir_.root()) { std::filesystem::create_directories(dir_.root().AgentDir("scout").value()); }
  // Declared before editor_, whose constructor argument comes from it: members are built in
  // declaration order.
  ProfileDir dir_;
  FilesystemEditor editor_;
};

TEST_F(EditorTest, WritesCheckTheTimeLastSeen) {
  // A file that does not exist is written whatever the expected time.
  base::Result<int64_t> first = editor_.Write("scout", "SOUL.md", "one", 12345);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, MtimeMsOf(dir_.AgentFile("scout", "SOUL.md")));
  EXPECT_EQ(ModeOf(dir_.AgentFile("scout", "SOUL.md")), 0600u);
  EXPECT_EQ(editor_.Read("scout", "SOUL.md").value(), (FileBody{"one", *first}));

  // One millisecond off on either side is refused: the check is for equality, so an expected time
  // later than the file's conflicts too.
  EXPECT_THAT(editor_.Write("scout", "SOUL.md", "stale", *first - 1), ErrorIs(&kErrMtimeConflict));
  EXPECT_THAT(editor_.Write("scout", "SOUL.md", "stale", *first + 1), ErrorIs(&kErrMtimeConflict));
  EXPECT_EQ(dir_.Read("scout", "SOUL.md"), "one");

  base::Result<int64_t> second = editor_.Write("scout", "SOUL.md", "two", *first);
  ASSERT_THAT(second, IsOk());
  // Strictly greater even if both writes land in the same millisecond, because the writer then
  // sets the time to the old one plus 1.
  EXPECT_GT(*second, *first);
  base::Result<int64_t> unchecked = editor_.Write("scout", "SOUL.md", "three", 0);
  ASSERT_THAT(unchecked, IsOk());
  EXPECT_GT(*unchecked, *second);
  EXPECT_EQ(dir_.Read("scout", "SOUL.md"), "three");
}

TEST_F(EditorTest, TimesMoveForwardWhenTheClockDoesNot) {
  // A time ahead of the clock stands for a file system whose time did not move with a write.
  std::string path = dir_.AgentFile("scout", "MEMORY.md");
  dir_.Put("scout", "MEMORY.md", "x");
  // One hour ahead, so the write's own time falls below the old one and the editor has to set
  // ahead + 1 itself.
  int64_t ahead = MtimeMsOf(path) + 3600 * 1000;
  SetMtimeMs(path, ahead);
  base::Result<int64_t> t1 = editor_.Write("scout", "MEMORY.md", "a", ahead);
  ASSERT_THAT(t1, IsOk());
  EXPECT_EQ(*t1, ahead + 1);
  EXPECT_EQ(MtimeMsOf(path), ahead + 1);
  base::Result<int64_t> t2 = editor_.Write("scout", "MEMORY.md", "b", *t1);
  ASSERT_THAT(t2, IsOk());
  EXPECT_EQ(*t2, ahead + 2);
  // The file now stands at ahead + 2, so the older ahead + 1 is stale. Had the time not moved,
  // this write would have passed as current.
  EXPECT_THAT(editor_.Write("scout", "MEMORY.md", "c", *t1), ErrorIs(&kErrMtimeConflict));
}

TEST_F(EditorTest, RacingSavesOfOneVersionHaveOneWinner) {
  dir_.Put("scout", "USER.md", "base");
  int64_t seen = editor_.Read("scout", "USER.md")->mtime;
  constexpr int kWriters = 8;
  std::atomic<int> conflicts{0}, wins{0}, others{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // Each thread waits for the flag, so that the saves can overlap instead of running one by
      // one as the threads are started.
      base::testing::Eventually([&] { return go.load(); });
      base::Result<int64_t> r = editor_.Write("scout", "USER.md", "writer " + std::to_string(i), seen);
      if (r.ok()) {
        ++wins;
      } else if (base::Is(r.error(), kErrMtimeConflict)) {
        ++conflicts;
      } else {
        ++others;
      }
    });
  }
  go = true;
  for (std::thread& t : writers) t.join();
  // The check and the write share a lock: the first save moves the time past seen, and the other
  // seven then find a mismatch.
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  EXPECT_EQ(others.load(), 0);
}

TEST_F(EditorTest, RefusesOtherNamesAndUnsafeIds) {
  // agent.json is refused here although MaxIdentityMtime counts its time, and names match by exact
  // case.
  for (const char* name : {"memory.md", "SOUL", "agent.json", "../SOUL.md", ""}) {
    EXPECT_THAT(editor_.Read("scout", name), ErrorIs(&kErrUnknownIdentityFile)) << name;
    EXPECT_THAT(editor_.Write("scout", name, "x", 0), ErrorIs(&kErrUnknownIdentityFile)) << name;
  }
  for (const char* id : {"a.b", "a/b", "..", "a b"}) {
    EXPECT_THAT(editor_.Read(id, "SOUL.md"), ErrorText("agents: unsafe character in agent id")) << id;
    EXPECT_THAT(editor_.MaxIdentityMtime(id), ErrorText("agents: unsafe character in agent id")) << id;
  }
  EXPECT_THAT(editor_.Write("", "SOUL.md", "x", 0), ErrorText("agents: empty agent id"));
  // Looser than the rule for new ids: capitals and a leading "-" pass the check.
  EXPECT_THAT(editor_.Read("Scout", "SOUL.md"), ErrorIs(&base::kErrNotExist));
  // kErrNotExist shows that the id passed the check and the lookup got as far as the file.
  EXPECT_THAT(editor_.Read("-x", "SOUL.md"), ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(editor_.Read("scout", "MEMORY.md"), ErrorIs(&base::kErrNotExist));
}

TEST_F(EditorTest, NewestIdentityTime) {
  EXPECT_EQ(editor_.MaxIdentityMtime("scout").value(), 0);
  dir_.Put("scout", "agent.json", "{}");
  SetMtimeMs(dir_.AgentFile("scout"), 1700000000500);
  EXPECT_EQ(editor_.MaxIdentityMtime("scout").value(), 1700000000500);
  dir_.Put("scout", "AGENTS.md", "a");
  SetMtimeMs(dir_.AgentFile("scout", "AGENTS.md"), 1700000000900);
  dir_.Put("scout", "notes.txt", "not an identity file");
  // notes.txt was written last and carries the current time, so counting it would push the result
  // above the time of AGENTS.md.
  EXPECT_EQ(editor_.MaxIdentityMtime("scout").value(), 1700000000900);
}

TEST(EditorFileTest, MissingFolderFailsTheWriteAndLeavesNothing) {
  ProfileDir dir;
  FilesystemEditor editor(dir.root());
  EXPECT_THAT(editor.Write("ghost", "SOUL.md", "x", 0),
              base::testing::ErrorHasSubstr("atomicfile: create temporary file"));
  // The temporary file is made first, and its failure ends the write before anything exists; the
  // missing folder is not created.
  EXPECT_FALSE(std::filesystem::exists(dir.root().AgentDir("ghost").value()));
}

}  // namespace
}  // namespace domain::agents
