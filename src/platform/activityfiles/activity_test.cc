/*
 * Exercises the activity log against real temporary folders, from encoding a record through
 * appending and range reads to merging day files. Appends go to one JSONL file per local calendar
 * day, so the tests that depend on a day fix TZ first. Reading and merging tell records apart by
 * Key(), and a later line of a file replaces an earlier one with the same key.
 */
#include "platform/activityfiles/activity.h"

#include "platform/digest/digest.h"

#include <filesystem>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::activityfiles {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::WriteFileOrDie;

struct Step {
  std::string label;
};
TW_JSON_FIELDS(Step, base::json::Field("label", &Step::label))

using Record = ActivityRecord<Step>;

// 2025-03-03T23:59:00 at UTC-5.
constexpr int64_t kLateOnMarch3 = 1741064340000;

TEST(ActivityRecordTest, KeysAndEncoding) {
  struct Case {
    Record record;
    std::string key;
  };
  // A turn ID decides the key even when task fields are set; without it, both task_id and
  // task_run_id are needed. Half of the task pair gives an empty key.
  const Case kCases[] = {
      {{.turn_id = "trn-1", .task_id = "t", .task_run_id = "r"}, "turn:trn-1"},
      {{.task_id = "t", .task_run_id = "r"}, "task:t/r"},
      {{.task_id = "t"}, ""},
      {{.task_run_id = "r"}, ""},
      {{}, ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.record.Key(), c.key);

  // An elapsed_ms set to 0 is written and an unset one is left out, so the two stay distinct.
  // activity_count is written even at 0, while empty IDs and an empty flow are dropped.
  Record zero{.ts = 5, .turn_id = "x", .elapsed_ms = 0};
  EXPECT_EQ(MUST(base::json::Marshal(zero)), R"({"ts":5,"turn_id":"x","elapsed_ms":0,"activity_count":0})");
  Record absent{.ts = 5, .turn_id = "x", .activity_count = 2, .flow = {{"a"}}};
  EXPECT_EQ(MUST(base::json::Marshal(absent)), R"({"ts":5,"turn_id":"x","activity_count":2,"flow":[{"label":"a"}]})");
}

TEST(ActivityTest, AppendsToTheDayOfTheRecord) {
  // POSIX TZ offsets count westward, so EST5 is five hours behind UTC. The timestamp is 04:59 UTC
  // on 4 March but 23:59 local on 3 March, so only the local day leads to 2025-03-03.jsonl.
  ScopedEnv tz("TZ", "EST5");
  base::testing::TempDir dir;
  EXPECT_THAT(AppendActivity(dir.path(), Record{.ts = kLateOnMarch3, .task_id = "t"}),
              ErrorIs(&kErrActivityRecordIncomplete));
  // The turn ID is present here but ts is left at 0, which counts as missing.
  EXPECT_THAT(AppendActivity(dir.path(), Record{.turn_id = "trn-1"}),
              base::testing::ErrorText("activity: record needs timestamp and Turn or Task run ID"));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_THAT(AppendActivity(dir.Join("activity"), Record{.ts = kLateOnMarch3, .turn_id = "trn-1"}), IsOk());
  EXPECT_EQ(ActivityDayPath(dir.Join("activity"), kLateOnMarch3), dir.Join("activity/2025-03-03.jsonl"));
  EXPECT_EQ(ReadFileOrDie(dir.Join("activity/2025-03-03.jsonl")),
            "{\"ts\":1741064340000,\"turn_id\":\"trn-1\",\"activity_count\":0}\n");
  EXPECT_EQ(fs::status(dir.Join("activity/2025-03-03.jsonl")).permissions() & fs::perms::all, fs::perms(0644));
}

TEST(ActivityTest, ActivityFolders) {
  base::testing::TempDir dir;
  ScopedEnv home("TARNWICK_HOME", dir.path().c_str());
  paths::ProfileRoot root = MUST(paths::NewProfileRoot(dir.Join("profiles/p1")));
  EXPECT_EQ(MUST(ActivityDir(root, "main")), dir.Join("profiles/p1/agents/main/activity"));
  // A default-constructed root resolves against TARNWICK_HOME, while the named profile root uses
  // its own folder.
  EXPECT_EQ(MUST(ActivityDir(paths::ProfileRoot(), "assistant")), dir.Join("agents/assistant/activity"));
  EXPECT_THAT(ActivityDir(root, ".."), base::testing::ErrorText("paths: invalid agent id \"..\""));
}

TEST(ActivityTest, ReadsRangesAndKeepsTheLastRecordOfAKey) {
  // UTC+9: local midnight of 5 March is 15:00 UTC on 4 March.
  ScopedEnv tz("TZ", "JST-9");
  base::testing::TempDir dir;
  const int64_t kMarch4Noon = 1741057200000;       // 2025-03-04T12:00+09:00
  const int64_t kMarch5JustAfter = 1741100700000;  // 2025-03-05T00:05+09:00
  ASSERT_THAT(AppendActivity(dir.path(), Record{.ts = kMarch4Noon, .turn_id = "a", .activity_count = 1}), IsOk());
  ASSERT_THAT(AppendActivity(dir.path(), Record{.ts = kMarch4Noon + 1, .turn_id = "a", .activity_count = 2}), IsOk());
  ASSERT_THAT(AppendActivity(dir.path(), Record{.ts = kMarch5JustAfter, .task_id = "t", .task_run_id = "r"}), IsOk());
  // Adds a line that does not parse and one that parses but has no key; the reads below must pass
  // over both and still succeed.
  WriteFileOrDie(dir.Join("2025-03-04.jsonl"), ReadFileOrDie(dir.Join("2025-03-04.jsonl")) + "not json\n{\"ts\":1}\n");

  std::map<std::string, Record> found;
  ASSERT_THAT(
      ReadActivityRecords<Step>(dir.path(), kMarch4Noon, kMarch5JustAfter + 300000, {"turn:a", "task:t/r"}, found),
      IsOk());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found["turn:a"].activity_count, 2);
  EXPECT_EQ(found["task:t/r"].ts, kMarch5JustAfter);

  std::vector<int64_t> seen;
  // The bounds cut off the first record by one millisecond and the third by one millisecond, so
  // only the middle one at noon + 1 ms is delivered.
  ASSERT_THAT(ReadActivityRange<Step>(dir.path(), kMarch4Noon + 1, kMarch5JustAfter - 1,
                                      [&](Record r) {
                                        seen.push_back(r.ts);
                                        return base::Error();
                                      }),
              IsOk());
  EXPECT_EQ(seen, std::vector<int64_t>{kMarch4Noon + 1});

  base::Error stop =
      ReadActivityRange<Step>(dir.path(), 0, kMarch5JustAfter, [](Record) { return base::Error(base::kErrClosed); });
  EXPECT_THAT(stop, ErrorIs(&base::kErrClosed));

  // The record lies on the day after the given start, 12 hours 5 minutes later, and is still
  // found.
  auto run = ReadTaskRunActivity<Step>(dir.path(), "t", "r", kMarch4Noon);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->Key(), "task:t/r");
  // Without a run ID there is no key to look for; the result is an empty record with ts 0, not an
  // error.
  auto none = ReadTaskRunActivity<Step>(dir.path(), "t", "", kMarch4Noon);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(none->ts, 0);
  // This start is a day and a millisecond after the record, so the lookup finds nothing and again
  // succeeds with ts 0.
  auto far = ReadTaskRunActivity<Step>(dir.path(), "t", "r", kMarch5JustAfter + 86400001);
  ASSERT_THAT(far, IsOk());
  EXPECT_EQ(far->ts, 0);
}

std::string Line(std::string_view turn, int64_t count) {
  return fmt::format("{{\"ts\":1,\"turn_id\":\"{}\",\"activity_count\":{}}}\n", turn, count);
}

bool HasMergeFolder(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".activity-merge-")) return true;
  }
  return false;
}

TEST(MergeActivityDayTest, OneLinePerKeyTargetWinning) {
  base::testing::TempDir dir;
  // A appears twice, so its later count of 2 survives; B is also in the target, whose 9 beats the
  // staged 1. The garbage line and the task record without a run ID have no key and are dropped.
  WriteFileOrDie(dir.Join("staged.jsonl"),
                 Line("A", 1) + Line("B", 1) + "garbage\n" + Line("A", 2) + "{\"ts\":1,\"task_id\":\"only\"}\n");
  WriteFileOrDie(dir.Join("day/2025-03-04.jsonl"), Line("B", 9) + Line("C", 1));
  ASSERT_THAT(MergeActivityDay(dir.Join("day/2025-03-04.jsonl"), dir.Join("staged.jsonl")), IsOk());
  // Merged lines are ordered by the SHA-256 of their key, not by input order. Sorting pairs with
  // the digest first rebuilds that order without hard-coding it.
  std::vector<std::pair<std::string, std::string>> want = {{platform::digest::Sha256Hex("turn:A"), Line("A", 2)},
                                                           {platform::digest::Sha256Hex("turn:B"), Line("B", 9)},
                                                           {platform::digest::Sha256Hex("turn:C"), Line("C", 1)}};
  std::sort(want.begin(), want.end());
  std::string expected;
  for (const auto& [digest, line] : want) expected += line;
  EXPECT_EQ(ReadFileOrDie(dir.Join("day/2025-03-04.jsonl")), expected);
  EXPECT_FALSE(HasMergeFolder(dir.Join("day")));

  // A target that does not exist yet is made from the source alone.
  ASSERT_THAT(MergeActivityDay(dir.Join("new/2025-03-05.jsonl"), dir.Join("staged.jsonl")), IsOk());
  EXPECT_EQ(ReadFileOrDie(dir.Join("new/2025-03-05.jsonl")).size(), Line("A", 2).size() + Line("B", 1).size());
  EXPECT_FALSE(HasMergeFolder(dir.Join("new")));
}

TEST(MergeActivityDayTest, FailureLeavesNoWorkFolderAndTheTargetAlone) {
  base::testing::TempDir dir;
  WriteFileOrDie(dir.Join("staged.jsonl"), Line("A", 1));
  fs::create_directories(dir.Join("day/2025-03-04.jsonl/inside"));  // a folder where the file should be
  base::Error err = MergeActivityDay(dir.Join("day/2025-03-04.jsonl"), dir.Join("staged.jsonl"));
  EXPECT_TRUE(err);
  // The work folder has to go on the error path too, or failed merges would pile up beside the day
  // files.
  EXPECT_FALSE(HasMergeFolder(dir.Join("day")));
  EXPECT_TRUE(fs::exists(dir.Join("day/2025-03-04.jsonl/inside")));
}

}  // namespace
}  // namespace platform::activityfiles
