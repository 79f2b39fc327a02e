#include "domain/eventlog/day_files.h"

#include <fmt/core.h>

#include <ctime>

namespace domain::eventlog::internal {

std::string UTCDateText(int64_t ms) {
  int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;  // floor, so 1969-12-31T23:59:59.999 stays on its own day
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string DayFilePath(std::string_view dir, std::string_view date) { return fmt::format("{}/{}.jsonl", dir, date); }

}  // namespace domain::eventlog::internal
