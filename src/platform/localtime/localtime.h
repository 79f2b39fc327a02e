#pragma once
// Calendar dates and the first instant of a day in a time zone, so that a day is always the
// user's local day, also when daylight-saving time starts or ends on it.
//
//   localtime::Zone zone = localtime::Zone::Local();
//   base::SystemTime today = localtime::Date(now, zone);              // 00:00:00 UTC of the date
//   base::SystemTime begin = localtime::StartOfDate(today, zone);
//   base::SystemTime end = localtime::StartOfDate(today + std::chrono::days(1), zone);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace platform::localtime {

// The wall clock of an instant in a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;
  int offset_seconds = 0;  // east of Greenwich
};

// A time zone of the system's tzdata, or UTC. Cheap to copy; valid for the whole process.
class Zone {
 public:
  Zone() = default;  // UTC
  static Zone UTC() { return Zone(); }
  // The process's zone: TZ when present (a zone name, with an optional leading ":" or as a
  // path ending in zoneinfo/NAME); UTC when TZ is empty or names no known zone, as the C
  // library does; otherwise the zone /etc/localtime links to, or UTC when it does not.
  static Zone Local();
  // Looks again at the system zone that Local() gives while TZ is unset: a stat of the
  // /etc/localtime link, and a new lookup only when the link changed (a move to another zone
  // while the program runs). Returns the names (before, after) when the zone changed with this
  // call, nothing otherwise (also when TZ is set).
  static std::optional<std::pair<std::string, std::string>> RefreshLocal();
  // A named zone such as "Europe/Berlin". Error: "unknown time zone NAME".
  static base::Result<Zone> Load(std::string_view name);

  // "UTC" or the tzdata name.
  std::string name() const;
  CivilTime At(base::SystemTime t) const;
  friend bool operator==(const Zone& a, const Zone& b) { return a.tz_ == b.tz_; }

 private:
  explicit Zone(const void* tz) : tz_(tz) {}
  friend base::SystemTime StartOfDate(base::SystemTime date, const Zone& zone);
  friend int64_t LocalUnixMilli(int64_t unix_ms, const Zone& zone);
  friend int64_t InstantOfLocalMilli(int64_t local_ms, const Zone& zone);
  const void* tz_ = nullptr;  // a date::time_zone; nullptr is UTC
};

// The calendar date that `t` shows in `zone`, as 00:00:00 UTC of that year, month and day.
// Adding whole days to it never meets a daylight-saving shift.
base::SystemTime Date(base::SystemTime t, const Zone& zone);

// The earliest instant at which the wall clock of `zone` shows `date` (a value made by Date,
// possibly plus whole days): the zone's midnight, the moment of the jump when midnight is
// skipped, and the first of two midnights when the clock is set back across it.
base::SystemTime StartOfDate(base::SystemTime date, const Zone& zone);

// Millisecond forms that reach far beyond the years a SystemTime holds, for calendar
// arithmetic over 64-bit Unix milliseconds. A "local" value is the wall clock of the zone read
// as if it were UTC: days since 1970-01-01 of the local date times 86,400,000 plus the
// milliseconds of the time of day. Far outside the zone's recorded rules the offset of the
// nearest recorded period holds; results saturate at the limits of int64_t.
//
// The wall clock of the instant `unix_ms` in `zone`.
int64_t LocalUnixMilli(int64_t unix_ms, const Zone& zone);
// The instant at which `zone` shows the local value `local_ms`: the offset in force at the
// instant with the same digits in UTC is subtracted; when the result lies outside the period
// of that offset, the offset in force at the result is subtracted instead. So a wall time in a
// spring-forward gap lands after the gap by its length (02:30 in Berlin's gap is 03:30 summer
// time; in New York's it is 01:30 standard time), and a repeated wall time of a fall-back is
// the one whose offset the rule meets first (Berlin: the second 02:30; New York: the first
// 01:30).
int64_t InstantOfLocalMilli(int64_t local_ms, const Zone& zone);

namespace internal {
// Local() and RefreshLocal() read the zone from `link` in place of /etc/localtime (a symbolic
// link into a zoneinfo folder); empty restores /etc/localtime. The cached system zone is
// forgotten.
void SetLocalZoneLinkForTesting(std::string link);
}  // namespace internal

}  // namespace platform::localtime
