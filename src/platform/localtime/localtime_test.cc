#include "platform/localtime/localtime.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include <cstdio>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::localtime {
namespace {

using base::testing::ErrorText;
using base::testing::ScopedEnv;
using namespace std::chrono_literals;

// "YYYY-MM-DDTHH:MM:SSZ". Read by hand: date::parse's seconds field trips g++'s
// maybe-uninitialized warning at -O3, which stops a Release build with -Werror.
base::SystemTime Utc(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char z = 0;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &sec, &z), 7) << text;
  EXPECT_EQ(z, 'Z') << text;
  date::sys_seconds t = date::sys_days(date::year(y) / static_cast<unsigned>(mo) / static_cast<unsigned>(d)) +
                        std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(sec);
  return base::SystemTime(t.time_since_epoch());
}

base::SystemTime CalendarDate(int y, unsigned m, unsigned d) {
  return base::SystemTime(date::sys_days(date::year(y) / m / d).time_since_epoch());
}

TEST(StartOfDateTest, FollowsTheZoneAcrossShifts) {
  const struct {
    const char* zone;
    int y;
    unsigned m, d;
    const char* start;          // UTC
    int shown_hour;             // the wall clock at start
    std::chrono::hours length;  // to the start of the next day
  } kCases[] = {
      {"Europe/Berlin", 2024, 3, 31, "2024-03-30T23:00:00Z", 0, 23h},  // shift at 02:00
      {"Europe/Berlin", 2024, 10, 27, "2024-10-26T22:00:00Z", 0, 25h},
      {"Europe/Berlin", 2024, 6, 15, "2024-06-14T22:00:00Z", 0, 24h},
      {"America/Sao_Paulo", 2018, 11, 4, "2018-11-04T03:00:00Z", 1, 23h},  // midnight skipped
      {"America/Sao_Paulo", 2019, 2, 16, "2019-02-16T02:00:00Z", 0, 25h},  // back across midnight
      {"America/Sao_Paulo", 2019, 2, 17, "2019-02-17T03:00:00Z", 0, 24h},
      {"America/Havana", 2024, 3, 10, "2024-03-10T05:00:00Z", 1, 23h},  // 00:00 -> 01:00
      {"America/Havana", 2024, 11, 3, "2024-11-03T04:00:00Z", 0, 25h},  // 01:00 -> 00:00
      {"Asia/Amman", 2021, 3, 26, "2021-03-25T22:00:00Z", 1, 23h},      // east of UTC
      {"Asia/Amman", 2021, 10, 29, "2021-10-28T21:00:00Z", 0, 25h},     // first of two midnights
      {"UTC", 2024, 3, 31, "2024-03-31T00:00:00Z", 0, 24h},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.y) + "-" + std::to_string(c.m) + "-" +
                 std::to_string(c.d));
    ScopedEnv tz("TZ", c.zone);
    Zone zone = Zone::Local();
    EXPECT_EQ(zone.name(), c.zone);
    base::SystemTime date = CalendarDate(c.y, c.m, c.d);
    base::SystemTime start = StartOfDate(date, zone);
    EXPECT_EQ(start, Utc(c.start));
    CivilTime shown = zone.At(start);
    EXPECT_EQ(shown.day, static_cast<int>(c.d));
    EXPECT_EQ(shown.hour, c.shown_hour);
    EXPECT_EQ(shown.minute, 0);
    EXPECT_EQ(Date(start, zone), date);
    // One second earlier is still the previous day.
    EXPECT_EQ(Date(start - 1s, zone), date - 24h);
    EXPECT_EQ(StartOfDate(date + 24h, zone) - start, c.length);
  }
}

TEST(DateTest, UsesTheWallClockOfTheZone) {
  Zone minus3 = MUST(Zone::Load("Etc/GMT+3"));
  // 23:30 on 5 May at UTC-3 is 02:30 UTC on 6 May.
  EXPECT_EQ(Date(Utc("2023-05-06T02:30:00Z"), minus3), CalendarDate(2023, 5, 5));
  EXPECT_EQ(Date(Utc("2023-05-06T02:30:00Z"), Zone::UTC()), CalendarDate(2023, 5, 6));
  Zone tokyo = MUST(Zone::Load("Asia/Tokyo"));
  EXPECT_EQ(Date(Utc("2023-05-05T15:00:00Z"), tokyo), CalendarDate(2023, 5, 6));
  CivilTime c = tokyo.At(Utc("2023-05-05T15:04:05Z") + 7ms);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 4);
  EXPECT_EQ(c.second, 5);
  EXPECT_EQ(c.nanosecond, 7000000);
  EXPECT_EQ(c.offset_seconds, 9 * 3600);
}

TEST(ZoneTest, LocalFollowsTZ) {
  const struct {
    const char* tz;  // nullptr: unset
    const char* want;
  } kCases[] = {
      {":Europe/Paris", "Europe/Paris"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"No/Such_Zone", "UTC"},
      {"<+03>-3", "UTC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(Zone::Local().name(), c.want);
  }
  EXPECT_THAT(Zone::Load("No/Such_Zone"), ErrorText("unknown time zone No/Such_Zone"));
  EXPECT_EQ(MUST(Zone::Load("UTC")), Zone::UTC());
}

// Wall-clock times to instants: a time in a spring-forward gap moves on by the gap, a repeated
// one of a fall-back takes the offset the rule meets first, and far years keep working.
TEST(InstantOfLocalMilliTest, GapsOverlapsAndFarYears) {
  auto wall = [](int y, unsigned m, unsigned d, int h, int mi) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CalendarDate(y, m, d).time_since_epoch()).count() +
           h * 3'600'000LL + mi * 60'000LL;
  };
  auto ms = [](const char* utc) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Utc(utc).time_since_epoch()).count();
  };
  const struct {
    const char* zone;
    int64_t local;
    const char* want;
  } kCases[] = {
      {"Europe/Berlin", wall(2025, 3, 30, 2, 30), "2025-03-30T01:30:00Z"},   // gap: 03:30 summer time
      {"Europe/Berlin", wall(2025, 10, 26, 2, 30), "2025-10-26T01:30:00Z"},  // repeat: the second 02:30
      {"Europe/Berlin", wall(2025, 6, 1, 12, 0), "2025-06-01T10:00:00Z"},
      {"America/New_York", wall(2025, 3, 9, 2, 30), "2025-03-09T06:30:00Z"},   // gap: 01:30 standard time
      {"America/New_York", wall(2025, 11, 2, 1, 30), "2025-11-02T05:30:00Z"},  // repeat: the first 01:30
      {"UTC", wall(2025, 3, 30, 2, 30), "2025-03-30T02:30:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.want);
    Zone zone = MUST(Zone::Load(c.zone));
    int64_t got = InstantOfLocalMilli(c.local, zone);
    EXPECT_EQ(got, ms(c.want));
  }
  // Round trips where the wall time exists once, also 200,000 years out.
  Zone berlin = MUST(Zone::Load("Europe/Berlin"));
  for (int64_t local : std::vector<int64_t>{wall(2025, 6, 1, 12, 0), -6'000'000'000'000'000, 6'000'000'000'000'000}) {
    EXPECT_EQ(LocalUnixMilli(InstantOfLocalMilli(local, berlin), berlin), local);
  }
  EXPECT_EQ(LocalUnixMilli(std::numeric_limits<int64_t>::max(), berlin), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace platform::localtime
