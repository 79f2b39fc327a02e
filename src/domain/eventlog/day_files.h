#pragma once
// Internal: names of event-log day files.

#include <cstdint>
#include <string>
#include <string_view>

namespace domain::eventlog::internal {

// YYYY-MM-DD of the UTC calendar date of `ms` (Unix milliseconds, negative ones included).
std::string UTCDateText(int64_t ms);
// `dir`/`date`.jsonl
std::string DayFilePath(std::string_view dir, std::string_view date);

}  // namespace domain::eventlog::internal

namespace domain::eventlog {
using internal::DayFilePath;
using internal::UTCDateText;
}  // namespace domain::eventlog
