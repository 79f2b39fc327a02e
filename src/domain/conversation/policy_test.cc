/*
 * Checks the conversation rules for idle resets, context footprint, reset dividers and page
 * trimming, mostly as tables of boundary cases. The idle tests turn Berlin wall-clock times into
 * Unix milliseconds and pass an explicit zone, so the machine's own time zone does not decide the
 * result. Table rows carry a name or the input line, which is printed on a mismatch.
 */
#include "domain/conversation/policy.h"

#include <chrono>

#include <gtest/gtest.h>
#include "domain/conversation/history.h"
#include "platform/localtime/localtime.h"

namespace domain::conversation {
namespace {

namespace localtime = platform::localtime;

// Unix ms of a wall-clock time in Berlin in January (UTC+1).
int64_t Berlin(int day, int hour, int minute, int second = 0, int ms = 0) {
  using namespace std::chrono;
  // Hour 0 gives hours{-1}, which correctly steps back a day: Berlin(11, 0, 30) is 23:30 UTC on 10
  // January. The fixed offset holds only without summer time, so the month must stay a winter one.
  auto utc = sys_days{year{2025} / January / day} + hours{hour - 1} + minutes{minute} + seconds{second};
  return duration_cast<milliseconds>(utc.time_since_epoch()).count() + ms;
}

localtime::Zone Zone() { return localtime::Zone::Load("Europe/Berlin").value(); }

// Both conditions must hold, and the hour is a strict bound. From 23:30, 00:20 is a new date but
// only 50 minutes later, and 00:30 is exactly 3,600,000 ms, so neither resets; one millisecond
// more does. The last row runs from 23:30 UTC on the 9th to 22:00 UTC on the 10th, which would
// reset if dates were compared in UTC.
TEST(IdleRuleTest, ResetsOnlyAfterAnHourOnAnotherLocalDay) {
  struct Row {
    const char* name;
    std::string stream;
    int64_t last, now;
    bool want;
  } rows[] = {
      {"23:30 -> 00:45 next day", "in-app-default", Berlin(10, 23, 30), Berlin(11, 0, 45), true},
      {"23:30 -> 00:20 the same night", "in-app-default", Berlin(10, 23, 30), Berlin(11, 0, 20), false},
      {"09:00 -> 22:00 the same day", "in-app-default", Berlin(10, 9, 0), Berlin(10, 22, 0), false},
      {"exactly 3,600,000 ms on a new date", "in-app-default", Berlin(10, 23, 30), Berlin(11, 0, 30), false},
      {"one ms later", "in-app-default", Berlin(10, 23, 30), Berlin(11, 0, 30, 0, 1), true},
      {"Agents page chat", "sidecar:agents", Berlin(10, 23, 30), Berlin(11, 0, 45), true},
      {"Skills page chat", "sidecar:skills", Berlin(10, 23, 30), Berlin(11, 0, 45), true},
      {"other stream", "sidecar:tasks", Berlin(10, 23, 30), Berlin(12, 0, 45), false},
      {"never used", "in-app-default", 0, Berlin(12, 0, 45), false},
      {"same local day though UTC dates differ", "in-app-default", Berlin(10, 0, 30), Berlin(10, 23, 0), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ShouldAutoResetIn(Zone(), r.stream, r.last, r.now), r.want) << r.name;
  }
}

// For 09:00 the hour is over at 10:00:00.001, so midnight is later and wins; for 23:30 midnight
// comes first and 00:30:00.001 wins.
TEST(IdleRuleTest, DeadlineIsTheLaterOfMidnightAndAnHourAndAMillisecond) {
  struct Row {
    const char* name;
    std::string stream;
    int64_t last, want;
  } rows[] = {
      {"late evening: an hour after", "in-app-default", Berlin(10, 23, 30), Berlin(11, 0, 30, 0, 1)},
      {"morning: next midnight", "in-app-default", Berlin(10, 9, 0), Berlin(11, 0, 0)},
      {"not eligible", "custom", Berlin(10, 9, 0), 0},
      {"never used", "in-app-default", 0, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(NextAutoResetAtIn(Zone(), r.stream, r.last), r.want) << r.name;
  // The deadline is the first moment the rule holds.
  int64_t at = NextAutoResetAtIn(Zone(), "in-app-default", Berlin(10, 23, 30));
  // These two checks tie both functions together: true at the deadline and false one millisecond
  // before, so a change to one bound must be made in the other too.
  EXPECT_TRUE(ShouldAutoResetIn(Zone(), "in-app-default", Berlin(10, 23, 30), at));
  EXPECT_FALSE(ShouldAutoResetIn(Zone(), "in-app-default", Berlin(10, 23, 30), at - 1));
}

TEST(FootprintTest, HalfTheWindowRotatesFortyPercentWarns) {
  EXPECT_TRUE(FootprintRotates(100'000, 200'000));
  EXPECT_FALSE(FootprintRotates(99'999, 200'000));
  // An unknown window of 0 has to be ruled out explicitly, since half of it is 0 and any prompt
  // would reach that.
  EXPECT_FALSE(FootprintRotates(100'000, 0));
  EXPECT_FALSE(FootprintRotates(0, 200'000));
  EXPECT_TRUE(FootprintRotates(2, 3));  // trunc(1.5) = 1
  // The bound is inclusive: 40% of 200,000 is 80,000, which warns, while 79,999 does not.
  EXPECT_TRUE(ShouldWarnForContextRefresh("claude", 80'000, 200'000));
  EXPECT_FALSE(ShouldWarnForContextRefresh("claude", 79'999, 200'000));
  EXPECT_FALSE(ShouldWarnForContextRefresh("codex", 150'000, 200'000));
  EXPECT_FALSE(ShouldWarnForContextRefresh("claude", 0, 200'000));
  EXPECT_FALSE(ShouldWarnForContextRefresh("claude", 80'000, 0));
}

// The stamp must parse as a whole number, so -5 passes but 12ab and 0 fail. The other rows each
// break one part: the heading level, the two-digit hour, the exact word "system", the kind, or the
// closing bracket.
TEST(ResetDividerTest, OnlyASystemResetLineWithANonZeroTimeStamp) {
  struct Row {
    const char* line;
    bool want;
  } rows[] = {
      {"### 09:00 system [kind:reset] [ts:1736496000000] [stream:in-app-default]", true},
      {"### 09:00 system [kind:reset] [ts:-5]", true},
      {"### 09:00 system [kind:reset] [ts:0]", false},
      {"### 09:00 system [kind:reset] [ts:12ab]", false},
      {"### 09:00 system [kind:reset]", false},
      {"### 09:00 systems [kind:reset] [ts:1]", false},
      {"### 09:00 system [kind:task-run] [ts:1]", false},
      {"### 9:00 system [kind:reset] [ts:1]", false},
      {"## 09:00 system [kind:reset] [ts:1]", false},
      {"### 09:00 user [kind:reset] [ts:1]", false},
      {"### 09:00 system [kind:reset] [ts:1", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsResetDividerLine(r.line), r.want) << r.line;
}

TEST(PageTrimTest, NeverSplitsOneTimeStamp) {
  auto page = [](std::vector<int64_t> ts) {
    std::vector<TranscriptBubble> out;
    for (int64_t t : ts) out.push_back(TranscriptBubble{.kind = "message", .ts = t});
    return out;
  };
  // `want` is the index of the first bubble kept. Five stamps with limit 3 cut at 5 - 3 = 2; in
  // {1, 3, 3, 4, 5} that would part the two 3s, so the cut moves to 1 and the page holds four
  // bubbles, more than the limit.
  struct Row {
    const char* name;
    std::vector<int64_t> ts;
    size_t limit, want;
  } rows[] = {
      {"within the limit", {1, 2, 3}, 3, 0},
      {"plain cut", {1, 2, 3, 4, 5}, 3, 2},
      {"cut moves before a shared stamp", {1, 3, 3, 4, 5}, 3, 1},
      {"everything from the cut down shares one stamp", {7, 7, 7, 7}, 2, 0},
      {"shared stamp at the front only", {5, 5, 6, 7}, 2, 2},
  };
  for (const Row& r : rows) EXPECT_EQ(TrimPageCut(page(r.ts), r.limit), r.want) << r.name;
}

}  // namespace
}  // namespace domain::conversation
