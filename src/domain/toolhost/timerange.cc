#include "domain/toolhost/timerange.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"

namespace domain::toolhost {

namespace chr = std::chrono;
namespace localtime = platform::localtime;

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// YYYY-MM-DD at the start of `s`, a date that exists.
std::optional<chr::sys_days> ParseDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) || s[7] != '-' ||
      !Digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(m)), chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// "YYYY-MM-DDTHH:MM:SS[.F+](Z|+hh:mm|-hh:mm)" with a fraction of whole milliseconds.
std::optional<base::SystemTime> ParseRFC3339(std::string_view s) {
  std::optional<chr::sys_days> day = ParseDate(s);
  if (!day || s.size() < 20 || s[10] != 'T') return std::nullopt;
  int h = 0, mi = 0, sec = 0;
  if (!Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      size_t idx = pos - start;
      int digit = s[pos] - '0';
      if (idx < 3) {
        millis = millis * 10 + digit;
      } else if (digit != 0) {
        return std::nullopt;  // finer than a millisecond
      }
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 3; ++i) millis *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return base::SystemTime(*day) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) + chr::milliseconds(millis) -
         chr::seconds(offset);
}

}  // namespace

base::Result<base::SystemTime> ParseTime(std::string_view text, base::SystemTime now, const localtime::Zone& zone) {
  std::string_view t = base::strings::TrimSpace(text);
  base::SystemTime today = localtime::Date(now, zone);
  if (t == "today") return localtime::StartOfDate(today, zone);
  if (t == "tomorrow") return localtime::StartOfDate(today + chr::days(1), zone);
  if (t == "yesterday") return localtime::StartOfDate(today - chr::days(1), zone);
  if (t.size() == 10) {
    if (std::optional<chr::sys_days> day = ParseDate(t)) return localtime::StartOfDate(base::SystemTime(*day), zone);
  }
  if (std::optional<base::SystemTime> at = ParseRFC3339(t)) return *at;
  return base::Errorf(
      "invalid time {}: use YYYY-MM-DD, today/yesterday/tomorrow, or RFC3339 with an offset and at most millisecond "
      "precision",
      base::Quote(t));
}

base::Result<std::optional<ResolvedTimeRange>> ResolveTimeRange(const std::optional<TimeRange>& range,
                                                                base::SystemTime now, const localtime::Zone& zone) {
  if (!range) return std::optional<ResolvedTimeRange>();
  std::string_view from = base::strings::TrimSpace(range->from);
  std::string_view before = base::strings::TrimSpace(range->before);
  if (from.empty() && before.empty()) return base::Error::New("time_range requires from or before");
  ResolvedTimeRange out;
  if (!from.empty()) {
    base::SystemTime at = TRY(ParseTime(from, now, zone));
    out.from_ms = base::UnixMilli(at);
    out.from = FormatInstant(at, zone);
  }
  if (!before.empty()) {
    base::SystemTime at = TRY(ParseTime(before, now, zone));
    out.before_ms = base::UnixMilli(at);
    out.before = FormatInstant(at, zone);
  }
  if (out.from_ms && out.before_ms && *out.from_ms >= *out.before_ms) {
    return base::Error::New("time_range.from must precede time_range.before");
  }
  return std::optional<ResolvedTimeRange>(std::move(out));
}

std::string FormatInstant(base::SystemTime t, const localtime::Zone& zone) {
  localtime::CivilTime c = zone.At(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (c.offset_seconds == 0) {
    out += "Z";
  } else {
    int off = c.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string FormatTime(int64_t unix_ms, const localtime::Zone& zone) {
  if (unix_ms == 0) return "";
  return FormatInstant(base::FromUnixMilli(unix_ms), zone);
}

}  // namespace domain::toolhost
