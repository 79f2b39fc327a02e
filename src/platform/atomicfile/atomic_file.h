#pragma once
// The one whole-file write of state: a reader of the target sees either the complete old
// content or the complete new content, never a partial file.

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace platform::atomicfile {

// Writes `data` to `path` through a temporary file in the same folder (".NAME.tmp-N"), which
// gets exactly `mode` (the umask does not narrow it), is synced, closed and renamed over the
// target. The folder must exist; it is not created and not synced. On any failure the target
// is untouched and the temporary name is gone. Errors wrap the system error, prefixed with
// "atomicfile: create temporary file", "set temporary file mode", "write temporary file",
// "sync temporary file", "close temporary file" or "replace target".
// No lock is taken: concurrent writers of one target each complete, the last rename wins.
base::Error Write(std::string_view path, std::string_view data, mode_t mode);

// Whether `name` (a file name, no folder) has the shape of Write's temporary files: "." + a
// non-empty name + ".tmp-" + decimal digits. Such a file is never content of its own: one that
// is not being written now is what a killed write left behind.
bool IsTemporaryName(std::string_view name);

// How old a temporary file must be before SweepStale takes it. A write takes milliseconds; the
// margin keeps the sweep off the writes of another process working in the same folder now.
inline constexpr base::Duration kStaleAge = std::chrono::minutes(1);

// Removes from folder `dir` (not from its subfolders) the regular files of the temporary-name
// shape that no write of this process has open and that were last changed `min_age` or more
// ago: the leftovers of writes killed mid-way, which nothing else ever removes. Links and other
// entries are left alone. Returns how many files went; a missing folder has none. Errors:
// "atomicfile: sweep %s: %w" (the folder), for opening or listing it.
base::Result<int> SweepStale(std::string_view dir, base::Duration min_age = kStaleAge);

}  // namespace platform::atomicfile
