#pragma once
// The one whole-file write of state: a reader of the target sees either the complete old
// content or the complete new content, never a partial file.

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace platform::atomicfile {

// Writes `data` to `path` through a temporary file in the same folder (".NAME.tmp-N"), which
// gets exactly `mode` (the umask does not narrow it), is synced, closed and renamed over the
// target. The folder must exist; it is not created and not synced. On any failure the target
// is untouched and the temporary name is gone. Errors wrap the system error, prefixed with
// "atomicfile: create temporary file", "set temporary file mode", "write temporary file",
// "sync temporary file", "close temporary file" or "replace target".
// No lock is taken: concurrent writers of one target each complete, the last rename wins.
base::Error Write(std::string_view path, std::string_view data, mode_t mode);

}  // namespace platform::atomicfile
