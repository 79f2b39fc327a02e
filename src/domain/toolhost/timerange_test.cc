#include "domain/toolhost/timerange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace domain::toolhost {
namespace {

using base::testing::ErrorText;
using platform::localtime::Zone;

base::SystemTime At(std::string_view rfc3339) { return MUST(ParseTime(rfc3339, base::SystemTime(), Zone::UTC())); }

std::string Invalid(std::string_view quoted) {
  return "invalid time " + std::string(quoted) +
         ": use YYYY-MM-DD, today/yesterday/tomorrow, or RFC3339 with an offset and at most millisecond precision";
}

TEST(ParseTimeTest, Cases) {
  Zone berlin = MUST(Zone::Load("Europe/Berlin"));
  Zone havana = MUST(Zone::Load("America/Havana"));
  base::SystemTime new_year = At("2025-12-31T23:30:00Z");  // already 1 January in Berlin
  struct Case {
    std::string text;
    base::SystemTime now;
    Zone zone;
    std::string want;  // FormatInstant of the result in `zone`, or the error
  };
  const Case cases[] = {
      {"today", new_year, berlin, "2026-01-01T00:00:00+01:00"},
      {" \t yesterday\n", new_year, berlin, "2025-12-31T00:00:00+01:00"},
      {"tomorrow", new_year, berlin, "2026-01-02T00:00:00+01:00"},
      {"today", new_year, Zone::UTC(), "2025-12-31T00:00:00Z"},
      {"2024-02-29", new_year, berlin, "2024-02-29T00:00:00+01:00"},
      {"2025-07-01", new_year, berlin, "2025-07-01T00:00:00+02:00"},
      // Midnight does not exist that day: the day begins at 01:00.
      {"today", At("2024-03-10T16:00:00Z"), havana, "2024-03-10T01:00:00-04:00"},
      {"2024-03-10", new_year, havana, "2024-03-10T01:00:00-04:00"},
      {"2025-03-02T14:05:09+02:00", new_year, berlin, "2025-03-02T13:05:09+01:00"},
      {"2025-03-02T14:05:09.5Z", new_year, Zone::UTC(), "2025-03-02T14:05:09.5Z"},
      {"2025-03-02T14:05:09.123Z", new_year, Zone::UTC(), "2025-03-02T14:05:09.123Z"},
      {"2025-03-02T14:05:09.1230Z", new_year, Zone::UTC(), "2025-03-02T14:05:09.123Z"},
      {"2025-03-02T14:05:09.1234Z", new_year, Zone::UTC(), Invalid(R"("2025-03-02T14:05:09.1234Z")")},
      {"Yesterday", new_year, berlin, Invalid(R"("Yesterday")")},
      {"2025-02-30", new_year, berlin, Invalid(R"("2025-02-30")")},
      {"2025-03-02T14:05:09", new_year, berlin, Invalid(R"("2025-03-02T14:05:09")")},
      {"2025-03-02 14:05:09Z", new_year, berlin, Invalid(R"("2025-03-02 14:05:09Z")")},
      {"2025-03-02T24:00:00Z", new_year, berlin, Invalid(R"("2025-03-02T24:00:00Z")")},
      {"2025-3-2", new_year, berlin, Invalid(R"("2025-3-2")")},
      {"  ", new_year, berlin, Invalid(R"("")")},
  };
  for (const Case& c : cases) {
    auto r = ParseTime(c.text, c.now, c.zone);
    EXPECT_EQ(r.ok() ? FormatInstant(*r, c.zone) : r.error().Message(), c.want) << c.text;
  }
}

TEST(ResolveTimeRangeTest, Cases) {
  Zone berlin = MUST(Zone::Load("Europe/Berlin"));
  base::SystemTime now = At("2025-06-15T10:00:00Z");
  struct Case {
    std::optional<TimeRange> range;
    std::string want;  // the resolved range's JSON with its bounds, "none", or the error
  };
  const Case cases[] = {
      {std::nullopt, "none"},
      {TimeRange{"today", "tomorrow"},
       R"({"from":"2025-06-15T00:00:00+02:00","before":"2025-06-16T00:00:00+02:00"} 1749938400000 1750024800000)"},
      {TimeRange{"", "2025-06-01T12:00:00-05:00"}, R"({"before":"2025-06-01T19:00:00+02:00"} - 1748797200000)"},
      {TimeRange{"yesterday", ""}, R"({"from":"2025-06-14T00:00:00+02:00"} 1749852000000 -)"},
      {TimeRange{" ", ""}, "time_range requires from or before"},
      {TimeRange{"today", "2025-06-15"}, "time_range.from must precede time_range.before"},
      {TimeRange{"tomorrow", "today"}, "time_range.from must precede time_range.before"},
      {TimeRange{"soon", "later"}, Invalid(R"("soon")")},
      {TimeRange{"today", "later"}, Invalid(R"("later")")},
  };
  for (const Case& c : cases) {
    auto r = ResolveTimeRange(c.range, now, berlin);
    std::string got;
    if (!r.ok()) {
      got = r.error().Message();
    } else if (!r->has_value()) {
      got = "none";
    } else {
      const ResolvedTimeRange& v = **r;
      got = MUST(base::json::Marshal(v)) + " " + (v.from_ms ? std::to_string(*v.from_ms) : "-") + " " +
            (v.before_ms ? std::to_string(*v.before_ms) : "-");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(FormatTimeTest, Cases) {
  Zone kolkata = MUST(Zone::Load("Asia/Kolkata"));
  EXPECT_EQ(FormatTime(0, Zone::UTC()), "");
  EXPECT_EQ(FormatTime(1500, Zone::UTC()), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatTime(1000, Zone::UTC()), "1970-01-01T00:00:01Z");
  EXPECT_EQ(FormatTime(1735689600123, kolkata), "2025-01-01T05:30:00.123+05:30");
  EXPECT_EQ(FormatTime(-1, Zone::UTC()), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace domain::toolhost
