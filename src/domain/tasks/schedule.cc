/*
 * Finds when a recurring schedule next falls due, and checks and cleans schedules before they are
 * stored or used. A next-due calculation validates the schedule, turns the instant into a local
 * day number, steps by days, weeks or months counted from the anchor, then turns the chosen local
 * date and time back into an instant. Minute and hour intervals skip the calendar and add fixed
 * milliseconds. Window queries feed each result back into the same next-due routines. No state is
 * kept between calls, so the anchor alone carries the phase.
 */
#include "domain/tasks/schedule.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "domain/tasks/errors.h"

namespace domain::tasks {
namespace {

using platform::localtime::InstantOfLocalMilli;
using platform::localtime::LocalUnixMilli;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMaxDays = 100'000'000;
// Day numbers a computation may visit: the range plus a day for the zone's offset.
constexpr int64_t kDayLimit = kMaxDays + 2;

// Rounds toward negative infinity where plain division rounds toward zero, so days before 1970
// behave like later ones: FloorDiv(-1, 7) is -1 and FloorMod(-1, 7) is 6. Both expect b > 0 here.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

base::Error RangeError() {
  return base::Error::New("tasks: next scheduled time exceeds the supported timestamp range");
}

base::Error UnsupportedKind(std::string_view kind) {
  return base::Errorf("tasks: unsupported schedule kind {}", base::Quote(kind));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and the result is 0.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil, with the month back in 1..12. Day 59 gives era 4, yoe 370, doy 0, mp
// 0, hence 1970-03-01.
Civil CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{y + (m <= 2), m, d};
}

int Weekday(int64_t day) { return static_cast<int>(FloorMod(day + 4, 7)); }  // 1970-01-01 was a Thursday

// Flooring matters before 1970: a local time of -1 ms belongs to day -1, not day 0.
int64_t LocalDay(int64_t instant, const Zone& zone) { return FloorDiv(LocalUnixMilli(instant, zone), kDayMs); }

// The zone rule for a local date and a time of day.
base::Result<int64_t> AtLocal(int64_t day, int64_t ms_of_day, const Zone& zone) {
  // Checked before the multiplication, so the product stays far inside int64. Days slightly past
  // the timestamp range still pass; ScheduleTimestamp makes the final cut on the instant.
  if (day < -kDayLimit || day > kDayLimit) return RangeError();
  return InstantOfLocalMilli(day * kDayMs + ms_of_day, zone);
}

bool ParseClockPart(std::string_view part, int max, int& out) {
  std::string_view digits = part;
  bool negative = false;
  // One sign is accepted, so "+9" is 9 and "-0" is 0, while "-1" fails the range test below. A
  // lone sign fails as empty.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Stops long digit strings before value can overflow; leading zeros of any length still pass.
    if (value > 1'000'000) return false;
  }
  if (negative) value = -value;
  if (value < 0 || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

base::Error ValidateIntervalScheduleConfig(const Schedule& s) {
  if (s.kind != "interval") return UnsupportedKind(s.kind);
  if (s.interval.every < 1) return base::Error::New("tasks: schedule interval must be greater than zero");
  int64_t max = 0;
  if (s.interval.unit == "minutes") {
    max = kMaxIntervalMinutes;
  } else if (s.interval.unit == "hours") {
    max = kMaxIntervalHours;
  } else if (s.interval.unit == "days") {
    max = kMaxIntervalDays;
  } else {
    return base::Errorf("tasks: unsupported schedule interval unit {}", base::Quote(s.interval.unit));
  }
  // With these caps the longest minute or hour step is about 9.2e12 ms, so the multiplication in
  // NextIntervalDueAfter cannot overflow.
  if (s.interval.every > max) {
    return WithDetail(kErrScheduleIntervalTooLong, fmt::format("at most {} {}", max, s.interval.unit));
  }
  return {};
}

base::Error ValidateWeeklyScheduleConfig(const Schedule& s) {
  if (s.kind != "weekly") return UnsupportedKind(s.kind);
  if (s.weekly.every < 1) return base::Error::New("tasks: weekly schedule interval must be greater than zero");
  if (s.weekly.every > kMaxWeeklyEvery) {
    return WithDetail(kErrScheduleIntervalTooLong, "weekly interval exceeds the supported timestamp range");
  }
  if (s.weekly.weekdays.empty()) return kErrScheduleWeekdayRequired;
  // The range check must finish before the next loop, which uses each day as an index into seen.
  for (int64_t day : s.weekly.weekdays) {
    if (day < 0 || day > 6) return base::Errorf("tasks: weekly schedule weekday {} out of range", day);
  }
  bool seen[7] = {};
  for (int64_t day : s.weekly.weekdays) {
    if (seen[day]) return base::Errorf("tasks: weekly schedule weekday {} repeated", day);
    seen[day] = true;
  }
  // Parsed just for its error; the due calculation parses the text again.
  TRY(ParseScheduleClock(s.weekly.time));
  return {};
}

base::Error ValidateMonthlyScheduleConfig(const Schedule& s) {
  if (s.kind != "monthly") return UnsupportedKind(s.kind);
  if (s.monthly.every < 1) return base::Error::New("tasks: monthly schedule interval must be greater than zero");
  if (s.monthly.every > kMaxMonthlyEvery) {
    return WithDetail(kErrScheduleIntervalTooLong, "monthly interval exceeds the supported timestamp range");
  }
  // Days 29 to 31 are allowed although some months lack them; NextMonthlyDueAfter skips such
  // months instead of moving the date.
  if (s.monthly.day_of_month < 1 || s.monthly.day_of_month > 31) {
    return base::Errorf("tasks: monthly schedule day {} out of range", s.monthly.day_of_month);
  }
  TRY(ParseScheduleClock(s.monthly.time));
  return {};
}

base::Error RequireAnchor(const Schedule& s) {
  // Zero stands for "no anchor", so the epoch itself cannot serve as one.
  if (s.anchor_at == 0) return base::Error::New("tasks: schedule anchor required");
  return {};
}

int64_t ClockMs(std::pair<int, int> hm) { return hm.first * 3'600'000LL + hm.second * 60'000LL; }

// Finds the first week at or after t's week that is a multiple of `every` weeks from the anchor's
// week, then tries its wanted weekdays in order. The anchor sets which weeks count, not a first
// instant: for a t before it, the result may be an earlier weekday of the anchor's own week.
base::Result<int64_t> NextWeeklyDueAfter(int64_t t, const Zone& zone, int week_start, const Schedule& s) {
  TRY(ValidateSchedule(s));
  int64_t clock = ClockMs(TRY(ParseScheduleClock(s.weekly.time)));
  week_start = NormalizeWeekStartsOn(week_start);
  int64_t d = LocalDay(t, zone);
  if (d < -kDayLimit || d > kDayLimit) return RangeError();
  int64_t offset = FloorMod(Weekday(d) - week_start, 7);
  int64_t week_of_d = d - offset;
  int64_t e = FloorDiv(week_of_d - LocalWeekStartDay(s.anchor_at, zone, week_start), 7);
  int64_t every = s.weekly.every;
  // Weeks to skip. The outer % turns a full `every` into 0 when this week already counts. With
  // every 2, Monday starts, anchor week at day 4 and d = 13 (a Wednesday): offset 2, e 1, ahead 1,
  // g 5, so the search begins on Monday, day 18.
  int64_t ahead = e < 0 ? -e : (every - FloorMod(e, every)) % every;
  int64_t g = 7 * ahead - offset;
  bool wanted[7] = {};
  for (int64_t day : s.weekly.weekdays) wanted[day] = true;
  for (;;) {
    for (int64_t i = 0; i < 7; ++i) {
      int64_t off = g + i;
      // Negative offsets are days of the current week before d, already past.
      if (off < 0) continue;
      int64_t day = d + off;
      if (day > kDayLimit) return RangeError();
      if (!wanted[Weekday(day)]) continue;
      int64_t candidate = TRY(AtLocal(day, clock, zone));
      // Strictly later than t: on day d itself the clock time may have gone by, and Enumerate
      // relies on the result advancing.
      if (candidate > t) return ScheduleTimestamp(candidate);
    }
    g += 7 * every;
  }
}

base::Result<int64_t> NextMonthlyDueAfter(int64_t t, const Zone& zone, const Schedule& s) {
  TRY(ValidateSchedule(s));
  int64_t clock = ClockMs(TRY(ParseScheduleClock(s.monthly.time)));
  int64_t d = LocalDay(t, zone);
  if (d < -kDayLimit || d > kDayLimit) return RangeError();
  Civil c = CivilFromDays(d);
  int64_t month = c.year * 12 + (c.month - 1);  // months since year 0
  int64_t first_day = DaysFromCivil(c.year, c.month, 1);
  int64_t months = MonthsBetween(LocalDay(s.anchor_at, zone), first_day);
  int64_t every = s.monthly.every;
  // A t before the anchor's month jumps to that month; otherwise move to the next month in phase.
  // With every 3, a January anchor and t in February, months is 1 and the step is 2, giving April.
  month += months < 0 ? -months : (every - FloorMod(months, every)) % every;
  int dom = static_cast<int>(s.monthly.day_of_month);
  // The calendar repeats every 400 years, or 4800 months, so 4800 steps meet every month length
  // this recurrence can reach, plus one in case the first date is not after t. Day 30 every 12
  // months from a February finds nothing.
  for (int i = 0; i < 4801; ++i) {
    int64_t year = FloorDiv(month, 12);
    int m = static_cast<int>(FloorMod(month, 12)) + 1;
    int64_t start = DaysFromCivil(year, m, 1);
    if (start < -kMaxDays || start > kMaxDays) return RangeError();
    if (DaysInMonth(year, m) >= dom) {
      int64_t candidate = TRY(AtLocal(start + dom - 1, clock, zone));
      if (candidate > t) return ScheduleTimestamp(candidate);
    }
    month += every;
  }
  return kErrMonthlyScheduleNoDate;
}

// Walks (s, e] by calling next on its own last result, one call per start. next must return a
// value greater than its argument or the loop would not end. A start of exactly 0 is stepped over
// uncounted, and an error from next discards the starts found so far.
template <class Next>
base::Result<DueStarts> Enumerate(int64_t s, int64_t e, Next&& next) {
  DueStarts out;
  if (s >= e) return out;
  int64_t t = TRY(next(s));
  while (t <= e) {
    if (t != 0) {
      if (out.count == 0) out.first = t;
      out.last = t;
      ++out.count;
    }
    t = TRY(next(t));
  }
  return out;
}

}  // namespace

int NormalizeWeekStartsOn(int weekday) { return weekday >= 0 && weekday <= 6 ? weekday : 1; }

base::Result<int64_t> ScheduleTimestamp(int64_t ms) {
  if (ms < -kMaxScheduleMs || ms > kMaxScheduleMs) return RangeError();
  return ms;
}

base::Result<std::pair<int, int>> ParseScheduleClock(std::string_view text) {
  std::string_view trimmed = base::strings::TrimSpace(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces are kept, so "9:" fails on its minute, while "" and "09:30:00" fail the count of
  // two. Pieces are not trimmed: "9: 30" is rejected.
  for (;;) {
    size_t colon = trimmed.find(':', start);
    parts.push_back(trimmed.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 2) return base::Errorf("tasks: schedule time {} must be HH:MM", base::Quote(text));
  int hour = 0, minute = 0;
  if (!ParseClockPart(parts[0], 23, hour)) {
    return base::Errorf("tasks: schedule hour {} out of range", base::Quote(parts[0]));
  }
  if (!ParseClockPart(parts[1], 59, minute)) {
    return base::Errorf("tasks: schedule minute {} out of range", base::Quote(parts[1]));
  }
  return std::pair<int, int>{hour, minute};
}

base::Error ValidateScheduleConfig(const Schedule& s) {
  if (s.kind == "interval") return ValidateIntervalScheduleConfig(s);
  if (s.kind == "weekly") return ValidateWeeklyScheduleConfig(s);
  if (s.kind == "monthly") return ValidateMonthlyScheduleConfig(s);
  return UnsupportedKind(s.kind);
}

base::Error ValidateSchedule(const Schedule& s) {
  TRY(ValidateScheduleConfig(s));
  return RequireAnchor(s);
}

base::Result<Schedule> NormalizeScheduleConfig(const Schedule& in) {
  // Built from a blank Schedule so that no anchor or run state in the submission gets through. A
  // new recurrence field must be copied here and compared in SameScheduleRecurrence.
  Schedule out;
  out.kind = std::string(base::strings::TrimSpace(in.kind));
  out.interval.every = in.interval.every;
  out.interval.unit = std::string(base::strings::TrimSpace(in.interval.unit));
  out.weekly.every = in.weekly.every;
  out.weekly.weekdays = in.weekly.weekdays;
  out.weekly.time = std::string(base::strings::TrimSpace(in.weekly.time));
  out.monthly.every = in.monthly.every;
  out.monthly.day_of_month = in.monthly.day_of_month;
  out.monthly.time = std::string(base::strings::TrimSpace(in.monthly.time));
  out.catch_up = in.catch_up;
  // The anchor is not required yet; PrepareScheduleForSave sets it afterwards.
  TRY(ValidateScheduleConfig(out));
  return out;
}

base::Result<Schedule> NormalizeScheduleForRead(const Schedule& stored) {
  Schedule out = stored;
  out.kind = std::string(base::strings::TrimSpace(stored.kind));
  out.interval.unit = std::string(base::strings::TrimSpace(stored.interval.unit));
  out.weekly.time = std::string(base::strings::TrimSpace(stored.weekly.time));
  out.monthly.time = std::string(base::strings::TrimSpace(stored.monthly.time));
  TRY(ValidateSchedule(out));
  return out;
}

bool SameScheduleRecurrence(const Schedule& a, const Schedule& b) {
  // Times are compared as text and weekdays in order, so "9:00" against "09:00", or {1, 3} against
  // {3, 1}, counts as a change and leads to a new anchor on save.
  return a.kind == b.kind && a.interval == b.interval && a.weekly.every == b.weekly.every &&
         a.weekly.weekdays == b.weekly.weekdays && a.weekly.time == b.weekly.time && a.monthly == b.monthly &&
         a.catch_up == b.catch_up;
}

base::Result<std::optional<Schedule>> PrepareScheduleForSave(const std::optional<Schedule>& submitted,
                                                             const std::optional<Schedule>& previous, int64_t now,
                                                             const Zone& zone, int week_start) {
  if (!submitted) return std::optional<Schedule>();
  Schedule s = TRY(NormalizeScheduleConfig(*submitted));
  if (previous && SameScheduleRecurrence(*previous, s) && previous->anchor_at != 0) {
    s.anchor_at = previous->anchor_at;
    s.next_run_at = previous->next_run_at;
    s.last_checked_at = previous->last_checked_at;
    s.last_dispatched = previous->last_dispatched;
  } else {
    s.anchor_at = now;
    s.last_checked_at = now;
    s.next_run_at = 0;
    s.last_dispatched = 0;
  }
  // Must follow the anchor assignment, since the calculation rejects a zero anchor. A nonzero next
  // run carried over is kept even when it is not after now.
  if (s.next_run_at == 0) s.next_run_at = TRY(NextDueAfterWithWeekStart(now, zone, week_start, s));
  // Covers the carried-over value, which has not been range-checked in this call.
  TRY(ScheduleTimestamp(s.next_run_at));
  return std::optional<Schedule>(std::move(s));
}

base::Result<int64_t> NextIntervalDueAfter(int64_t t, const Zone& zone, const Schedule& s) {
  if (s.kind != "interval") return UnsupportedKind(s.kind);
  TRY(ValidateSchedule(s));
  // The anchor is itself the first due time; from t equal to the anchor onward, the result is a
  // later one.
  if (t < s.anchor_at) return ScheduleTimestamp(s.anchor_at);
  if (s.interval.unit == "days") {
    int64_t anchor_local = LocalUnixMilli(s.anchor_at, zone);
    int64_t d0 = FloorDiv(anchor_local, kDayMs);
    int64_t time_of_day = FloorMod(anchor_local, kDayMs);
    int64_t n = LocalDay(t, zone) - d0;
    int64_t every = s.interval.every;
    // Day steps are taken on the local calendar, so the time of day holds across zone offset
    // changes. The start is the last multiple not past t's local day: every 3 with n 7 starts at k
    // 2 (day 6) and moves on to day 9. The max keeps k from falling before the anchor.
    for (int64_t k = std::max<int64_t>(0, n / every);; ++k) {
      if (k > 2 * kDayLimit) return RangeError();
      int64_t candidate = TRY(AtLocal(d0 + k * every, time_of_day, zone));
      if (candidate > t) return ScheduleTimestamp(candidate);
    }
  }
  int64_t step = s.interval.every * (s.interval.unit == "hours" ? 3'600'000 : 60'000);
  int64_t elapsed = 0, next = 0;
  if (__builtin_sub_overflow(t, s.anchor_at, &elapsed)) return RangeError();
  // Adds between 1 and step milliseconds. For 13 minutes, step is 780,000; an elapsed 2,000,000
  // leaves 440,000, so 340,000 is added, landing on the third multiple.
  if (__builtin_add_overflow(t, step - elapsed % step, &next)) return RangeError();
  if (next <= t) return base::Error::New("tasks: interval recurrence did not advance");
  return ScheduleTimestamp(next);
}

// The trimmed kind just picks the routine. That routine validates s.kind as it stands, so a padded
// kind still ends in an error; pass a normalised schedule.
base::Result<int64_t> NextDueAfterWithWeekStart(int64_t t, const Zone& zone, int week_start, const Schedule& s) {
  std::string_view kind = base::strings::TrimSpace(s.kind);
  if (kind == "weekly") return NextWeeklyDueAfter(t, zone, week_start, s);
  if (kind == "monthly") return NextMonthlyDueAfter(t, zone, s);
  if (kind == "interval") return NextIntervalDueAfter(t, zone, s);
  return UnsupportedKind(s.kind);
}

base::Result<DueStarts> DueIntervalStarts(int64_t s, int64_t e, const Zone& zone, const Schedule& schedule) {
  return Enumerate(s, e, [&](int64_t t) { return NextIntervalDueAfter(t, zone, schedule); });
}

base::Result<DueStarts> DueStartsWithWeekStart(int64_t s, int64_t e, const Zone& zone, int week_start,
                                               const Schedule& schedule) {
  // Comes before the kind check, so an empty window succeeds with no starts whatever the kind.
  if (s >= e) return DueStarts{};
  std::string_view kind = base::strings::TrimSpace(schedule.kind);
  if (kind == "interval") return DueIntervalStarts(s, e, zone, schedule);
  if (kind != "weekly" && kind != "monthly") return UnsupportedKind(schedule.kind);
  return Enumerate(s, e, [&](int64_t t) { return NextDueAfterWithWeekStart(t, zone, week_start, schedule); });
}

int64_t LocalWeekStartDay(int64_t instant, const Zone& zone, int week_start) {
  int64_t day = LocalDay(instant, zone);
  // Day 0 is a Thursday: with weeks from Monday the result is -3, from Sunday -4. FloorMod makes a
  // Sunday in a Monday week go back 6 days rather than forward 1.
  return day - FloorMod(Weekday(day) - NormalizeWeekStartsOn(week_start), 7);
}

// Compares calendar months and ignores the day: January 31 to February 1 is 1. Negative when day_b
// lies in an earlier month.
int64_t MonthsBetween(int64_t day_a, int64_t day_b) {
  Civil a = CivilFromDays(day_a);
  Civil b = CivilFromDays(day_b);
  return (b.year - a.year) * 12 + b.month - a.month;
}

// month must be 1 to 12, as it indexes the table unchecked. 1900 is not a leap year, 2000 is.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  bool leap = (FloorMod(year, 4) == 0 && FloorMod(year, 100) != 0) || FloorMod(year, 400) == 0;
  return leap ? 29 : 28;
}

}  // namespace domain::tasks
