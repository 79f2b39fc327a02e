// Agent statistics over fixture transcripts, the transcript integrity cache, and what a
// deletion would take away, counted on the real memory Store.

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/fake_clock.h"
#include "domain/agents/test_owner.h"
#include "domain/memory/public/store.h"

namespace domain::agents {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each false row breaks one rule of the header: missing tags, a longer word after the time,
// another speaker, a one-digit hour, or two hashes instead of three.
TEST(TurnHeaderTest, Table) {
  struct Case {
    std::string line;
    bool header;
  } cases[] = {
      {"### 10:00 agent [kind:turn] [ts:1]", true},
      {"### 10:00 agent [ts:1]", true},
      {"### 10:00 agent", false},               // no tags
      {"### 10:00 agents [kind:turn]", false},  // another speaker
      {"### 10:00 user [kind:turn] [ts:1]", false},
      {"### 1:00 agent [ts:1]", false},
      {"## 10:00 agent [ts:1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAgentTurnHeader(c.line), c.header) << c.line;
}

// The clock stands at noon UTC on 2025-01-02, which makes "2025-01-02.md" today's file in these
// tests and "2025-01-01.md" one whose count may come from the cache.
class StatsTest : public testing::OwnerFixture {
 protected:
  StatsTest() : stats_(dir_.root(), &clock_) {
    clock_.SetNow(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(int64_t{1735819200000})));  // 2025-01-02 12:00 UTC
    Make("main");
  }
  std::string Day(std::string name) { return dir_.AgentFile("main", "memory/" + name); }
  base::FakeClock clock_;
  FilesystemStats stats_;
};

TEST_F(StatsTest, CountsTurnsDaysAndBytes) {
  const std::string turn = "### 10:00 agent [kind:turn] [ts:1]\nHello\r\n";
  base::testing::WriteFileOrDie(Day("2025-01-01.md"), turn + turn + "### 10:01 user [ts:2]\nhi\n");
  // A pasted log of 1 MiB on one line, before and after a header, and with no final newline.
  std::string huge(1 << 20, 'x');
  // The last line starts like a header with a "[ts:" tag but runs past 64 KiB, so only the turn in
  // the middle counts.
  base::testing::WriteFileOrDie(Day("notes.md"), huge + "\n" + turn + "### 10:00 agent [ts:9] " + huge);
  // A folder named like a day file must add neither a day nor a turn.
  std::filesystem::create_directories(Day("old.md"));
  base::testing::WriteFileOrDie(Day("2025-01-02.md"), turn);
  // Times are set by hand because the cache checks below depend on exactly when they change.
  testing::SetMtimeMs(Day("2025-01-01.md"), 1735689600000);
  testing::SetMtimeMs(Day("notes.md"), 1735689600000);
  testing::SetMtimeMs(Day("2025-01-02.md"), 1735700000000);
  AgentStats s = stats_.Stats("main").value();
  // Two turns in 2025-01-01.md, one in notes.md and one in 2025-01-02.md. The user entry does not
  // count.
  EXPECT_EQ(s.turns, 4);
  // Any file ending in ".md" is a day, so notes.md is included.
  EXPECT_EQ(s.days, 3);
  EXPECT_EQ(s.last_turn_ts, 1735700000000);
  EXPECT_GT(s.bytes, 2 << 20);

  // Today's file is counted again at once; an older one only when its time changes.
  base::testing::WriteFileOrDie(Day("2025-01-02.md"), turn + turn);
  testing::SetMtimeMs(Day("2025-01-02.md"), 1735700000000);
  base::testing::WriteFileOrDie(Day("2025-01-01.md"), turn);
  testing::SetMtimeMs(Day("2025-01-01.md"), 1735689600000);
  // Today's file is recounted and gives 2. The older file now holds one turn, but its time was put
  // back, so its cached 2 stands; with 1 from notes.md the sum is 5.
  EXPECT_EQ(stats_.Stats("main")->turns, 5);
  // One millisecond is enough to miss the cache: 1 + 2 + 1 = 4.
  testing::SetMtimeMs(Day("2025-01-01.md"), 1735689600001);
  EXPECT_EQ(stats_.Stats("main")->turns, 4);

  // No memory folder: no turns, but the folder's files still count.
  std::filesystem::remove_all(dir_.path() + "/agents/main/memory");
  AgentStats bare = stats_.Stats("main").value();
  EXPECT_EQ(bare.turns, 0);
  EXPECT_EQ(bare.days, 0);
  EXPECT_EQ(bare.last_turn_ts, 0);
  EXPECT_GT(bare.bytes, 0);
  // An id that would climb out of the agents folder is an error, not empty statistics.
  EXPECT_THAT(stats_.Stats("../x"), ::testing::Not(IsOk()));
}

TEST_F(StatsTest, IntegrityCacheFollowsTheFiles) {
  TranscriptIntegrityCache cache;
  std::string dir = dir_.path() + "/agents/main/memory";
  std::string bad = "### 09:01 agent [kind:poem] [ts:3]\n";
  base::testing::WriteFileOrDie(Day("2025-01-02.md"), bad + bad + bad);
  testing::SetMtimeMs(Day("2025-01-02.md"), 1735689600000);
  EXPECT_THAT(cache.Scan(dir), ElementsAre("transcript 2025-01-02.md: 3 malformed line(s) skipped"));
  // A new file of the same size and time is read again.
  std::string good = "### 09:01 agent [kind:turn] [ts:3]\n";
  // Size and time must match the old file, so that only the inode can tell the two apart.
  good.resize(bad.size(), ' ');
  std::string replacement = dir + "/replacement";
  base::testing::WriteFileOrDie(replacement, good + good + good);
  testing::SetMtimeMs(replacement, 1735689600000);
  // Both files exist until the rename, so their inodes are sure to differ.
  ASSERT_EQ(::rename(replacement.c_str(), Day("2025-01-02.md").c_str()), 0);
  EXPECT_THAT(cache.Scan(dir), IsEmpty());
  cache.Retain({"main"});
  EXPECT_EQ(cache.CachedFolders(), 1u);
  // The folder's parent is "main", which is not in this set, so its entry is dropped.
  cache.Retain({"other"});
  EXPECT_EQ(cache.CachedFolders(), 0u);
}

// Checks each number of the impact against data built here: signals in the real store, output
// files, one transcript and a set session count.
TEST_F(StatsTest, DeletionImpact) {
  Make("helper");
  memory::Store* store = runtime_.MemoryStore("helper").value();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = store->AppendSignal(
        {.body = "Fact number " + std::to_string(i), .ts = 1735689600000 + i * 1000, .sources = {{"chat", "t"}}});
    ASSERT_THAT(r, IsOk());
    ids.push_back(r->signal_id);
  }
  // Two newer facts replace the first two, so of 5 signals in total 3 are live and 2 superseded.
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(store->AppendSignal({.body = "Newer fact " + std::to_string(i),
                                     .ts = 1735689700000 + i * 1000,
                                     .sources = {{"chat", "t"}},
                                     .supersedes = {ids[i]}}),
                IsOk());
  }
  std::string out = dir_.path() + "/output/helper";
  std::filesystem::create_directories(out + "/sub");
  base::testing::WriteFileOrDie(out + "/a.txt", "12345");
  base::testing::WriteFileOrDie(out + "/sub/b.txt", "123");
  // The link and the pipe are not regular files, so the output stays at 2 files and 5 + 3 = 8
  // bytes.
  std::filesystem::create_symlink("/etc/passwd", out + "/link");
  ASSERT_EQ(::mkfifo((out + "/fifo").c_str(), 0600), 0);
  // The 100000-byte line is over the header limit and must not hide the turn after it.
  base::testing::WriteFileOrDie(dir_.AgentFile("helper", "memory/2025-01-01.md"),
                                std::string(100000, 'y') + "\n### 10:00 agent [ts:1]\n");
  runtime_.sessions_ = 2;

  DeleteAgentImpact impact = owner_->DeleteAgentImpact({.agent_id = "helper"}).value();
  EXPECT_EQ(impact.signals, 3);
  EXPECT_EQ(impact.total_signals, 5);
  EXPECT_EQ(impact.superseded_signals, 2);
  EXPECT_EQ(impact.turns, 1);
  EXPECT_EQ(impact.transcript_days, 1);
  EXPECT_EQ(impact.provider_sessions, 2);
  EXPECT_EQ(impact.output_files, 2);
  EXPECT_EQ(impact.output_bytes, 8);
  EXPECT_EQ(impact.output_path, out);
  EXPECT_TRUE(impact.deletion_allowed);
  EXPECT_FALSE(impact.undeletable);
  EXPECT_EQ(impact.outputs_message,
            "2 output file(s) (8 bytes) at " + out + " are preserved — delete them by hand if you want them gone.");
  // AgentStats reports live signals only, hence 3 and not 5.
  EXPECT_EQ(owner_->AgentStats({.agent_id = "helper"})->signals, 3);

  DeleteAgentImpact main = owner_->DeleteAgentImpact({.agent_id = "main"}).value();
  EXPECT_TRUE(main.undeletable);
  EXPECT_FALSE(main.deletion_allowed);
  EXPECT_EQ(main.blocker_reason, "The default agent cannot be deleted.");
  // With no output there is no message, yet the path is still filled in.
  EXPECT_EQ(main.output_files, 0);
  EXPECT_EQ(main.outputs_message, "");
  EXPECT_EQ(main.output_path, dir_.path() + "/output/main");
  // Both ids break the id rules, so the error is the invalid-id one and not that of an unknown
  // Agent.
  for (std::string id : {"Main", "-x"}) {
    EXPECT_THAT(owner_->DeleteAgentImpact({.agent_id = id}), ErrorIs(&kErrInvalidAgentID)) << id;
  }
}

}  // namespace
}  // namespace domain::agents
