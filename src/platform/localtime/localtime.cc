#include "platform/localtime/localtime.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include <date/date.h>
#include <date/tz.h>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/sync.h"

namespace platform::localtime {
namespace {

using std::chrono::seconds;
using SysSeconds = std::chrono::sys_time<seconds>;

const date::time_zone* Tz(const void* p) { return static_cast<const date::time_zone*>(p); }

// The library throws for unknown names and unreadable tzdata; both mean "no such zone".
const date::time_zone* Locate(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* FromTZVariable(std::string_view tz) {
  if (!tz.empty() && tz[0] == ':') tz.remove_prefix(1);
  size_t at = tz.find("zoneinfo/");
  if (tz.size() > 0 && tz[0] == '/' && at != std::string_view::npos) tz = tz.substr(at + 9);
  return Locate(tz);
}

const date::time_zone* SystemZone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::sys_info InfoAt(const date::time_zone* tz, SysSeconds t) { return tz->get_info(t); }

// The first period of a zone reaches back to the library's earliest instant: it has no
// beginning.
bool HasBeginning(const date::sys_info& info) {
  return info.begin > SysSeconds(std::chrono::duration_cast<seconds>(std::chrono::hours(24 * 366) * -10000));
}

// The zone period holding the second `s`, with bounds in seconds. The library knows years up
// to +-32767 only; queries beyond that take the nearest period, stretched to infinity.
struct Period {
  int64_t offset = 0;
  int64_t begin = std::numeric_limits<int64_t>::min();
  int64_t end = std::numeric_limits<int64_t>::max();
};
constexpr int64_t kQueryLimit = 900'000'000'000;  // seconds, about 28,500 years

Period PeriodAt(const date::time_zone* tz, int64_t s) {
  Period p;
  if (tz == nullptr) return p;
  int64_t q = std::clamp(s, -kQueryLimit, kQueryLimit);
  try {
    date::sys_info info = InfoAt(tz, SysSeconds(seconds(q)));
    p.offset = info.offset.count();
    if (q == s && info.begin.time_since_epoch().count() > -kQueryLimit) p.begin = info.begin.time_since_epoch().count();
    if (q == s && info.end.time_since_epoch().count() < kQueryLimit) p.end = info.end.time_since_epoch().count();
  } catch (const std::exception&) {
    p = Period();
  }
  return p;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Local wall-clock seconds taken as UTC, for the zone's offset at `t`.
SysSeconds Wall(const date::time_zone* tz, SysSeconds t) { return t + InfoAt(tz, t).offset; }

}  // namespace

namespace {

// What the system zone was read from: the link's own identity and change time.
struct LinkStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const LinkStamp&, const LinkStamp&) = default;
};

LinkStamp StampOf(const std::string& link) {
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// The cache of zone lookups: the log prefix asks for the zone on every record (also while the
// program exits, so the cache is never destroyed).
struct Cache {
  base::Mutex mu;
  std::map<std::string, const void*> by_tz GUARDED_BY(mu);
  std::string link GUARDED_BY(mu) = "/etc/localtime";
  const void* system GUARDED_BY(mu) = nullptr;
  bool system_known GUARDED_BY(mu) = false;
  LinkStamp stamp GUARDED_BY(mu);
};

Cache& TheCache() {
  static base::NoDestructor<Cache> cache;
  return *cache;
}

// The zone the link names: its target's part after "zoneinfo/"; for /etc/localtime the
// library's own reading when that does not tell.
const void* ReadSystemZone(const std::string& link) {
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view t(target, static_cast<size_t>(n));
    size_t at = t.rfind("zoneinfo/");
    if (at != std::string_view::npos) {
      if (const date::time_zone* tz = Locate(t.substr(at + 9))) return tz;
    }
  }
  if (link == "/etc/localtime") return SystemZone();
  return nullptr;
}

}  // namespace

Zone Zone::Local() {
  const char* tz = ::getenv("TZ");
  Cache& cache = TheCache();
  base::MutexLock lock(cache.mu);
  if (tz == nullptr) {
    if (!cache.system_known) {
      cache.stamp = StampOf(cache.link);
      cache.system = ReadSystemZone(cache.link);
      cache.system_known = true;
    }
    return Zone(cache.system);
  }
  auto [it, inserted] = cache.by_tz.try_emplace(tz, nullptr);
  if (inserted) it->second = FromTZVariable(tz);
  return Zone(it->second);
}

std::optional<std::pair<std::string, std::string>> Zone::RefreshLocal() {
  if (::getenv("TZ") != nullptr) return std::nullopt;
  Cache& cache = TheCache();
  base::MutexLock lock(cache.mu);
  LinkStamp stamp = StampOf(cache.link);
  if (!cache.system_known) {
    cache.stamp = stamp;
    cache.system = ReadSystemZone(cache.link);
    cache.system_known = true;
    return std::nullopt;
  }
  if (stamp == cache.stamp) return std::nullopt;
  cache.stamp = stamp;
  const void* next = ReadSystemZone(cache.link);
  if (next == cache.system) return std::nullopt;
  std::pair<std::string, std::string> names{Zone(cache.system).name(), Zone(next).name()};
  cache.system = next;
  return names;
}

namespace internal {
void SetLocalZoneLinkForTesting(std::string link) {
  Cache& cache = TheCache();
  base::MutexLock lock(cache.mu);
  cache.link = link.empty() ? "/etc/localtime" : std::move(link);
  cache.system_known = false;
}
}  // namespace internal

base::Result<Zone> Zone::Load(std::string_view name) {
  if (name == "UTC") return Zone();
  const date::time_zone* tz = Locate(name);
  if (tz == nullptr) return base::Errorf("unknown time zone {}", name);
  return Zone(tz);
}

std::string Zone::name() const { return tz_ == nullptr ? "UTC" : std::string(Tz(tz_)->name()); }

CivilTime Zone::At(base::SystemTime t) const {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<seconds>(nanos);
  SysSeconds st(secs);
  seconds offset{0};
  if (tz_ != nullptr) offset = InfoAt(Tz(tz_), st).offset;
  SysSeconds wall = st + offset;
  auto day = std::chrono::floor<date::days>(wall);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> hms(wall - day);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.nanosecond = (nanos - secs).count();
  c.offset_seconds = static_cast<int>(offset.count());
  return c;
}

base::SystemTime Date(base::SystemTime t, const Zone& zone) {
  CivilTime c = zone.At(t);
  date::sys_days day = date::year(c.year) / static_cast<unsigned>(c.month) / static_cast<unsigned>(c.day);
  return base::SystemTime(day.time_since_epoch());
}

base::SystemTime StartOfDate(base::SystemTime date_value, const Zone& zone) {
  SysSeconds date = std::chrono::floor<date::days>(std::chrono::time_point_cast<seconds>(date_value));
  if (zone.tz_ == nullptr) return base::SystemTime(date.time_since_epoch());
  const date::time_zone* tz = Tz(zone.tz_);

  // 1. Midnight of the date in the zone. The offset is first guessed from the instant that
  // has the same digits in UTC and corrected when it does not hold there; for a midnight that
  // is skipped or repeated this may land on either neighbour, which the steps below correct.
  date::sys_info guess = InfoAt(tz, date);
  SysSeconds start = date - guess.offset;
  if (start < guess.begin || start >= guess.end) start = date - InfoAt(tz, start).offset;

  // 2. The wall clock of start, read as a UTC date-time.
  date::sys_info period = InfoAt(tz, start);
  SysSeconds wall = start + period.offset;
  // 3. start shows the previous day: the date begins where that period ends.
  if (wall < date) return base::SystemTime(period.end.time_since_epoch());
  // 4. start shows a time after midnight: the date began with the period.
  if (wall > date) return base::SystemTime(period.begin.time_since_epoch());
  // 5. Exactly midnight: after the clock was set back there may be an earlier midnight.
  if (HasBeginning(period)) {
    seconds before = InfoAt(tz, period.begin - seconds(1)).offset;
    SysSeconds candidate = start + (period.offset - before);
    if (candidate < start && Wall(tz, candidate) == date) {
      return base::SystemTime(candidate.time_since_epoch());
    }
  }
  return base::SystemTime(start.time_since_epoch());
}

int64_t LocalUnixMilli(int64_t unix_ms, const Zone& zone) {
  Period p = PeriodAt(Tz(zone.tz_), FloorDiv(unix_ms, 1000));
  return SaturatingAdd(unix_ms, p.offset * 1000);
}

int64_t InstantOfLocalMilli(int64_t local_ms, const Zone& zone) {
  const date::time_zone* tz = Tz(zone.tz_);
  Period first = PeriodAt(tz, FloorDiv(local_ms, 1000));
  int64_t instant = SaturatingAdd(local_ms, -first.offset * 1000);
  int64_t s = FloorDiv(instant, 1000);
  if (s < first.begin || s >= first.end) instant = SaturatingAdd(local_ms, -PeriodAt(tz, s).offset * 1000);
  return instant;
}

}  // namespace platform::localtime
