#pragma once
// File primitives of the Agents domain: modification times in Unix milliseconds, and the
// creation of a file that must appear whole or not at all and never replace an existing one.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace domain::agents::internal {

// The file's status (links followed), or nullopt when it does not exist. Other failures are
// the system error ("stat PATH: ...").
base::Result<std::optional<struct stat>> StatIfExists(const std::string& path);

// The modification time in Unix milliseconds, the sub-millisecond part dropped.
int64_t MtimeMillis(const struct stat& st);

// Sets the modification time to `mtime_ms`, and the access time to `atime_ms`, or leaves it
// as it is (kKeepAccessTime) or sets it to now (kNowAccessTime).
inline constexpr int64_t kKeepAccessTime = -1;
inline constexpr int64_t kNowAccessTime = -2;
base::Error SetTimes(const std::string& path, int64_t atime_ms, int64_t mtime_ms);

// Puts the modification time of `before` back on `path` (exactly, below the millisecond), with
// the access time set to now or to that same time.
base::Error RestoreModificationTime(const std::string& path, const struct stat& before, bool access_now);

// Context texts for the three ways CreateNewFile can fail; an empty text leaves the system
// error unwrapped.
struct NewFileTexts {
  std::string_view create;
  std::string_view write;
  std::string_view close;
};

// Writes `content` to a temporary file beside `path` with exactly `mode`, syncs it and moves
// it to `path` only if nothing is there yet. So the file is either absent or whole, whatever
// moment the process dies at, and an existing file (a concurrent creator's included) is never
// touched: that case is success. The folder must exist.
base::Error CreateNewFile(const std::string& path, std::string_view content, mode_t mode,
                          const NewFileTexts& texts = {});

}  // namespace domain::agents::internal
