/*
 * Checks the schedule functions with fixed calendar examples and a randomised cross-check. Small
 * builders assemble schedules, and helpers turn civil times into Unix milliseconds, so
 * expectations read as dates. Both the helpers and Zone::Local() depend on the TZ variable, so
 * tests that work with local time set it before computing any instant. Saving fixes a recurrence's
 * anchor and first due time, and later due times come from feeding each result back in. The
 * remaining tests pin error texts, range limits, clock parsing and when a save keeps its old
 * state.
 */
#include "domain/tasks/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/tasks/errors.h"

namespace domain::tasks {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::ScopedEnv;

// Unix ms of a wall-clock time in the process's zone (TZ), read with the zone rule.
int64_t Local(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  int64_t days = 0;
  {
    // days from civil
    int yy = y - (mo <= 2);
    // Division in C++ rounds toward zero, so negative years are shifted first to make this a
    // floor. Each era is 400 years, or 146097 days.
    int era = (yy >= 0 ? yy : yy - 399) / 400;
    int yoe = yy - era * 400;
    // Years are counted from March, which puts the leap day last and lets one formula give month
    // offsets. 1 January gives (153 * 10 + 2) / 5 + 1 - 1 = 306 days after 1 March.
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 1 March of year 0 to 1 January 1970. For that date era is 4 and
    // doe is 135080, so 584388 + 135080 - 719468 = 0.
    days = int64_t{era} * 146097 + doe - 719468;
  }
  int64_t local = days * 86'400'000 + h * 3'600'000LL + mi * 60'000LL + s * 1000LL + ms;
  // Up to here the value is a wall-clock reading, not an instant. The zone rule subtracts the
  // offset and settles readings that a clock change skips or repeats.
  return platform::localtime::InstantOfLocalMilli(local, Zone::Local());
}

int64_t Utc(int y, int mo, int d, int h, int mi) {
  // The override must end with this call: callers mix Utc with Local and Zone::Local() inside one
  // expectation while another zone is set.
  ScopedEnv tz("TZ", "UTC");
  return Local(y, mo, d, h, mi);
}

Schedule Interval(int64_t every, std::string unit, int64_t anchor) {
  Schedule s;
  s.kind = "interval";
  s.interval = {every, std::move(unit)};
  s.anchor_at = anchor;
  return s;
}

// An anchor of 0 stands for "not set". That suits schedules passed through a save, which sets the
// anchor itself; direct next-due calls need a real one.
Schedule Weekly(int64_t every, Weekdays days, std::string time, int64_t anchor = 0) {
  Schedule s;
  s.kind = "weekly";
  s.weekly.every = every;
  s.weekly.weekdays = std::move(days);
  s.weekly.time = std::move(time);
  s.anchor_at = anchor;
  return s;
}

Schedule Monthly(int64_t every, int64_t day, std::string time, int64_t anchor = 0) {
  Schedule s;
  s.kind = "monthly";
  s.monthly = {every, day, std::move(time)};
  s.anchor_at = anchor;
  return s;
}

// The due times after saving `s` at `saved`: the first next_run_at and those after it.
std::vector<int64_t> DueAfterSave(const Schedule& submitted, int64_t saved, int week_start, int n) {
  // With no stored schedule to compare against, the save starts a new recurrence anchored at
  // `saved`.
  std::optional<Schedule> s = MUST(PrepareScheduleForSave(submitted, std::nullopt, saved, Zone::Local(), week_start));
  std::vector<int64_t> out{s->next_run_at};
  while (static_cast<int>(out.size()) < n) {
    // The next due time is strictly later than the instant given, so passing the last result moves
    // on by one occurrence instead of repeating it.
    out.push_back(MUST(NextDueAfterWithWeekStart(out.back(), Zone::Local(), week_start, *s)));
  }
  return out;
}

TEST(TaskScheduleTest, WorkedExamples) {
  struct Case {
    const char* name;
    const char* tz;
    Schedule schedule;
    // Instants are held as functions because the table is built before the row's TZ is set. Plain
    // values would be computed in whatever zone the process started with.
    std::function<int64_t()> saved;
    int week_start;
    std::function<std::vector<int64_t>()> want;
  };
  // The clock-change rows give their expected times in UTC, since a skipped or repeated local time
  // doesn't name exactly one instant.
  const Case kCases[] = {
      {"two-weekly Mon/Thu from a Wednesday", "Europe/Berlin", Weekly(2, {1, 4}, "09:00"),
       [] { return Local(2025, 1, 8, 14, 0); }, 1,
       [] {
         // The week of Monday 6 January holds the anchor and counts as active, so Thursday the 9th
         // is due. The week of the 13th is passed over and the 20th opens the next active one.
         return std::vector<int64_t>{Local(2025, 1, 9, 9, 0), Local(2025, 1, 20, 9, 0), Local(2025, 1, 23, 9, 0),
                                     Local(2025, 2, 3, 9, 0)};
       }},
      {"two-weekly saved on a Sunday, Sunday week start", "Europe/Berlin", Weekly(2, {1, 4}, "09:00"),
       [] { return Local(2025, 1, 12, 14, 0); }, 0,
       [] {
         // With weeks starting on Sunday, the 12th opens its own week, so the Monday and Thursday
         // right after it belong to the active week.
         return std::vector<int64_t>{Local(2025, 1, 13, 9, 0), Local(2025, 1, 16, 9, 0)};
       }},
      {"two-weekly saved on a Sunday, Monday week start", "Europe/Berlin", Weekly(2, {1, 4}, "09:00"),
       [] { return Local(2025, 1, 12, 14, 0); }, 1,
       [] {
         // With weeks starting on Monday, the 12th closes the week of the 6th, which has no due
         // time left. The week of the 13th is skipped, so the first due time is the 20th.
         return std::vector<int64_t>{Local(2025, 1, 20, 9, 0), Local(2025, 1, 23, 9, 0)};
       }},
      {"day 31 skips short months", "America/New_York", Monthly(1, 31, "09:00"),
       [] { return Local(2025, 1, 31, 10, 0); }, 1,
       [] {
         // The save at 10:00 is already past that day's 09:00. February and April have no day 31
         // and are dropped, not moved to their last day.
         return std::vector<int64_t>{Local(2025, 3, 31, 9, 0), Local(2025, 5, 31, 9, 0)};
       }},
      {"29 February every 12 months", "UTC", Monthly(12, 29, "09:00"), [] { return Local(2024, 2, 29, 10, 0); }, 1,
       [] {
         return std::vector<int64_t>{Local(2028, 2, 29, 9, 0), Local(2032, 2, 29, 9, 0)};
       }},
      {"daily keeps the millisecond of saving", "Europe/Berlin", Interval(1, "days", 0),
       [] { return Local(2025, 3, 29, 8, 15, 1, 7); }, 1,
       // Across the spring-forward night of 30 March.
       [] {
         // Days are counted on the local clock, not as 24 hours: from 29 to 30 March only 23 hours
         // pass, yet the time stays 08:15:01.007.
         return std::vector<int64_t>{Local(2025, 3, 30, 8, 15, 1, 7), Local(2025, 3, 31, 8, 15, 1, 7)};
       }},
      {"Berlin 02:30 on the spring-forward day is 03:30 summer time", "Europe/Berlin", Weekly(1, {0}, "02:30"),
       [] { return Local(2025, 3, 29, 12, 0); }, 1, [] { return std::vector<int64_t>{Utc(2025, 3, 30, 1, 30)}; }},
      {"Berlin 02:30 on the fall-back day is the second one", "Europe/Berlin", Weekly(1, {0}, "02:30"),
       [] { return Local(2025, 10, 25, 12, 0); }, 1, [] { return std::vector<int64_t>{Utc(2025, 10, 26, 1, 30)}; }},
      {"New York 02:30 on the spring-forward day is 01:30 standard time", "America/New_York", Weekly(1, {0}, "02:30"),
       [] { return Local(2025, 3, 8, 12, 0); }, 1, [] { return std::vector<int64_t>{Utc(2025, 3, 9, 6, 30)}; }},
      {"New York 01:30 on the fall-back day is the first one", "America/New_York", Weekly(1, {0}, "01:30"),
       [] { return Local(2025, 11, 1, 12, 0); }, 1, [] { return std::vector<int64_t>{Utc(2025, 11, 2, 5, 30)}; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Must precede the calls to c.want() and c.saved(), which read the zone.
    ScopedEnv tz("TZ", c.tz);
    std::vector<int64_t> want = c.want();
    EXPECT_EQ(DueAfterSave(c.schedule, c.saved(), c.week_start, static_cast<int>(want.size())), want);
  }
}

TEST(TaskScheduleTest, DailyAtTwoThirtyInBerlinAcrossBothShifts) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  Schedule s = Interval(1, "days", Local(2025, 3, 28, 2, 30));
  // 02:30 doesn't exist on this day. The expected 01:30 UTC is 03:30 summer time, one hour after
  // the skipped reading.
  EXPECT_EQ(MUST(NextIntervalDueAfter(Local(2025, 3, 29, 12, 0), Zone::Local(), s)), Utc(2025, 3, 30, 1, 30));
  // 02:30 happens twice, at 00:30 and 01:30 UTC, and the later one is expected. The March shift
  // leaves no trace, because occurrences are counted from the anchor's local time.
  EXPECT_EQ(MUST(NextIntervalDueAfter(Local(2025, 10, 25, 12, 0), Zone::Local(), s)), Utc(2025, 10, 26, 1, 30));
}

TEST(TaskScheduleTest, FifteenMinuteInterval) {
  ScopedEnv tz("TZ", "UTC");
  Schedule s = Interval(15, "minutes", Local(2025, 1, 1, 10, 7, 30, 250));
  // Steps run from the anchor, not from round quarter hours: 10:07:30.250 plus three steps is
  // 10:52:30.250, still before 11:00, so the fourth step is the answer.
  EXPECT_EQ(MUST(NextIntervalDueAfter(Local(2025, 1, 1, 11, 0), Zone::Local(), s)), Local(2025, 1, 1, 11, 7, 30, 250));
  EXPECT_EQ(MUST(NextIntervalDueAfter(Local(2025, 1, 1, 11, 7, 30, 250), Zone::Local(), s)),
            Local(2025, 1, 1, 11, 22, 30, 250));
  // Before the anchor, the anchor itself.
  EXPECT_EQ(MUST(NextIntervalDueAfter(0, Zone::Local(), s)), s.anchor_at);
}

TEST(TaskScheduleTest, DueStartsWindowExcludesStartIncludesEnd) {
  ScopedEnv tz("TZ", "UTC");
  Schedule s = Interval(1, "hours", Local(2025, 1, 1, 0, 0));
  int64_t s0 = Local(2025, 1, 1, 1, 0), e = Local(2025, 1, 1, 4, 0);
  EXPECT_EQ(MUST(DueStartsWithWeekStart(s0, e, Zone::Local(), 1, s)),
            (DueStarts{3, Local(2025, 1, 1, 2, 0), Local(2025, 1, 1, 4, 0)}));
  // A window that starts and ends at the same instant holds nothing, even though a start falls
  // exactly on it.
  EXPECT_EQ(MUST(DueStartsWithWeekStart(e, e, Zone::Local(), 1, s)), DueStarts{});
  Schedule bad = s;
  bad.kind = "yearly";
  EXPECT_EQ(MUST(DueStartsWithWeekStart(e, e, Zone::Local(), 1, bad)), DueStarts{});  // not looked at
  // The same unknown kind does fail once the window has a length, so the empty-window shortcut
  // comes before the kind is examined.
  EXPECT_THAT(DueStartsWithWeekStart(s0, e, Zone::Local(), 1, bad),
              ErrorText("tasks: unsupported schedule kind \"yearly\""));
}

TEST(TaskScheduleTest, ValidationMessages) {
  struct Case {
    Schedule s;
    const char* want;
  };
  // Limits are tested at the first rejected value, so changing a bound breaks a row. Messages
  // quote the offending part as given, including the blank in "07 ".
  const Case kCases[] = {
      {Weekly(1, {1, 1}, "09:00"), "tasks: weekly schedule weekday 1 repeated"},
      {Weekly(1, {7}, "09:00"), "tasks: weekly schedule weekday 7 out of range"},
      {Weekly(1, {-1}, "09:00"), "tasks: weekly schedule weekday -1 out of range"},
      {Weekly(1, {}, "09:00"), "tasks: weekly schedule requires at least one weekday"},
      {Weekly(0, {1}, "09:00"), "tasks: weekly schedule interval must be greater than zero"},
      {Weekly(14'285'715, {1}, "09:00"),
       "tasks: schedule interval is too long: weekly interval exceeds the supported timestamp range"},
      {Weekly(1, {1}, "24:00"), "tasks: schedule hour \"24\" out of range"},
      {Weekly(1, {1}, "07 :30"), "tasks: schedule hour \"07 \" out of range"},
      {Weekly(1, {1}, "07:30:00"), "tasks: schedule time \"07:30:00\" must be HH:MM"},
      {Weekly(1, {1}, "07:60"), "tasks: schedule minute \"60\" out of range"},
      {Interval(153'722'868, "minutes", 1), "tasks: schedule interval is too long: at most 153722867 minutes"},
      {Interval(2'562'048, "hours", 1), "tasks: schedule interval is too long: at most 2562047 hours"},
      {Interval(0, "minutes", 1), "tasks: schedule interval must be greater than zero"},
      {Interval(1, "weeks", 1), "tasks: unsupported schedule interval unit \"weeks\""},
      {Monthly(1, 32, "09:00"), "tasks: monthly schedule day 32 out of range"},
      {Monthly(3'571'429, 1, "09:00"),
       "tasks: schedule interval is too long: monthly interval exceeds the supported timestamp range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(ValidateScheduleConfig(c.s), ErrorText(c.want));
  }
  // Callers can tell failures apart by these error identities, so they are checked separately from
  // the wording.
  EXPECT_THAT(ValidateScheduleConfig(Weekly(1, {}, "09:00")), ErrorIs(&kErrScheduleWeekdayRequired));
  EXPECT_THAT(ValidateScheduleConfig(Interval(153'722'868, "minutes", 1)), ErrorIs(&kErrScheduleIntervalTooLong));
  // One minute less than the rejected value above passes, which pins the limit from both sides.
  EXPECT_THAT(ValidateScheduleConfig(Interval(153'722'867, "minutes", 1)), base::testing::IsOk());
  // A stored schedule without its anchor.
  EXPECT_THAT(NormalizeScheduleForRead(Interval(5, "minutes", 0)), ErrorText("tasks: schedule anchor required"));
}

TEST(TaskScheduleTest, ParseClock) {
  EXPECT_EQ(MUST(ParseScheduleClock("7:05")), (std::pair<int, int>{7, 5}));
  EXPECT_EQ(MUST(ParseScheduleClock("07:5")), (std::pair<int, int>{7, 5}));
  // Blanks around the whole text are dropped, whereas one between hour and colon is rejected in
  // ValidationMessages.
  EXPECT_EQ(MUST(ParseScheduleClock(" 07:30 ")), (std::pair<int, int>{7, 30}));
  EXPECT_EQ(MUST(ParseScheduleClock("+07:30")), (std::pair<int, int>{7, 30}));
  EXPECT_THAT(ParseScheduleClock(" 0730 "), ErrorText("tasks: schedule time \" 0730 \" must be HH:MM"));
}

TEST(TaskScheduleTest, MonthlyDayThatNeverComes) {
  ScopedEnv tz("TZ", "UTC");
  // Twelve-month steps from a February anchor only ever reach February, which has no 30th. The
  // save reports this instead of searching without end.
  EXPECT_THAT(PrepareScheduleForSave(Monthly(12, 30, "09:00"), std::nullopt, Local(2025, 2, 3, 8, 0), Zone::Local(), 1),
              ErrorIs(&kErrMonthlyScheduleNoDate));
}

TEST(TaskScheduleTest, SaveKeepsOrRestartsTheAnchor) {
  ScopedEnv tz("TZ", "UTC");
  Schedule stored =
      MUST(PrepareScheduleForSave(Weekly(1, {1, 3}, "09:00"), std::nullopt, 1000, Zone::Local(), 1)).value();
  // Distinct non-zero values make a kept state distinguishable from a restarted one.
  stored.last_checked_at = 5000;
  stored.last_dispatched = 4000;
  struct Case {
    const char* name;
    std::function<void(Schedule&)> change;
    bool keeps;
  };
  // The submitted configuration is compared as a whole: weekday order and settings of a kind not
  // in use count as changes, while state fields such as the anchor do not.
  const Case kCases[] = {
      {"unchanged", [](Schedule&) {}, true},
      {"state fields submitted are ignored", [](Schedule& s) { s.anchor_at = 7; }, true},
      {"time changed", [](Schedule& s) { s.weekly.time = "10:00"; }, false},
      {"weekdays reordered",
       [](Schedule& s) {
         s.weekly.weekdays = {3, 1};
       },
       false},
      {"catch-up switched", [](Schedule& s) { s.catch_up = true; }, false},
      {"unused monthly object changed", [](Schedule& s) { s.monthly.every = 2; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Schedule submitted = stored;
    c.change(submitted);
    Schedule saved = MUST(PrepareScheduleForSave(submitted, stored, 9'000'000, Zone::Local(), 1)).value();
    if (c.keeps) {
      EXPECT_EQ(saved.anchor_at, stored.anchor_at);
      EXPECT_EQ(saved.next_run_at, stored.next_run_at);
      EXPECT_EQ(saved.last_checked_at, 5000);
      EXPECT_EQ(saved.last_dispatched, 4000);
    } else {
      // A restart takes the save time as both anchor and last check, so no start from before the
      // edit can be found due.
      EXPECT_EQ(saved.anchor_at, 9'000'000);
      EXPECT_EQ(saved.last_checked_at, 9'000'000);
      EXPECT_EQ(saved.last_dispatched, 0);
      EXPECT_GT(saved.next_run_at, 9'000'000);
    }
  }
  // An interval schedule anchored now first falls due one interval later.
  Schedule fresh =
      MUST(PrepareScheduleForSave(Interval(5, "minutes", 0), std::nullopt, 1000, Zone::Local(), 1)).value();
  EXPECT_EQ(fresh.next_run_at, 1000 + 5 * 60'000);
}

TEST(TaskScheduleTest, FarInstantsFailWithTheRangeError) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const char* kRange = "tasks: next scheduled time exceeds the supported timestamp range";
  Schedule daily = Interval(106'751, "days", 1);
  EXPECT_THAT(NextIntervalDueAfter(kMaxScheduleMs - 1, Zone::Local(), daily), ErrorText(kRange));
  Schedule minutes = Interval(153'722'867, "minutes", -kMaxScheduleMs);
  // Stepping on from an instant this close to the int64_t maximum could overflow. The range error
  // is expected in place of a wrapped value.
  EXPECT_THAT(NextIntervalDueAfter(std::numeric_limits<int64_t>::max() - 5, Zone::Local(), minutes), ErrorText(kRange));
  EXPECT_THAT(NextDueAfterWithWeekStart(kMaxScheduleMs, Zone::Local(), 1, Weekly(14'285'714, {1}, "09:00", 1)),
              ErrorText(kRange));
  EXPECT_THAT(NextDueAfterWithWeekStart(kMaxScheduleMs - 86'400'000LL * 40, Zone::Local(), 1,
                                        Monthly(3'571'428, 1, "09:00", 1)),
              ErrorText(kRange));
}

// Over random schedules and instants: the next due time lies after t, and the due starts of a
// window are exactly those met by stepping next-due from its start.
TEST(TaskScheduleTest, RandomSchedulesStepConsistently) {
  // Lord Howe shifts its clocks by only half an hour and Kathmandu's offset is not a whole number
  // of hours, which exposes code that assumes full hours.
  const char* kZones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"};
  // The fixed seed lets a failing case be run again by its index.
  std::mt19937_64 rng(47);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int i = 0; i < 400; ++i) {
    // Five zones and three kinds share no factor, so any 15 consecutive cases pair each zone with
    // each kind.
    ScopedEnv tz("TZ", kZones[i % 5]);
    int64_t anchor = pick(Utc(1990, 1, 1, 0, 0), Utc(2040, 1, 1, 0, 0));
    Schedule s;
    switch (i % 3) {
      case 0:
        // Only multiples of 3 get here: odd ones use minutes, multiples of 4 use days and the rest
        // hours, as in 3, 12 and 6.
        s = Interval(pick(1, 90), i % 2 ? "minutes" : (i % 4 ? "hours" : "days"), anchor);
        break;
      case 1: {
        Weekdays days;
        for (int d = 0; d < 7; ++d) {
          if (pick(0, 2) == 0) days.push_back(d);
        }
        // A weekly schedule without weekdays is invalid, so one is forced in.
        if (days.empty()) days.push_back(pick(0, 6));
        s = Weekly(pick(1, 5), days, fmt::format("{}:{:02}", pick(0, 23), pick(0, 59)), anchor);
        break;
      }
      default:
        s = Monthly(pick(1, 14), pick(1, 31), fmt::format("{}:{:02}", pick(0, 23), pick(0, 59)), anchor);
        break;
    }
    int week_start = static_cast<int>(pick(0, 6));
    // Reaching back 60 days also covers instants before the anchor.
    int64_t t = anchor + pick(-86'400'000LL * 60, 86'400'000LL * 400);
    SCOPED_TRACE(fmt::format("case {} zone {} kind {} t {}", i, kZones[i % 5], s.kind, t));
    base::Result<int64_t> next = NextDueAfterWithWeekStart(t, Zone::Local(), week_start, s);
    if (!next.ok()) {
      // The only failure allowed is a monthly day that never comes, such as day 31 every 12 months
      // from a June anchor.
      EXPECT_THAT(next, ErrorIs(&kErrMonthlyScheduleNoDate));
      continue;
    }
    EXPECT_GT(*next, t);
    int64_t e = t + pick(1, 86'400'000LL * 20);
    DueStarts want;
    // The window excludes t and includes e, hence `<=`. The loop ends because each due time is
    // later than the one before; if the first is already past e, `want` stays at its default, the
    // expected empty answer.
    for (int64_t at = *next; at <= e; at = MUST(NextDueAfterWithWeekStart(at, Zone::Local(), week_start, s))) {
      if (want.count == 0) want.first = at;
      want.last = at;
      ++want.count;
    }
    EXPECT_EQ(MUST(DueStartsWithWeekStart(t, e, Zone::Local(), week_start, s)), want);
  }
}

}  // namespace
}  // namespace domain::tasks
