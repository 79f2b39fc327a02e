#pragma once
// Helpers shared by the memory Store's source files.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace domain::memory::internal {

struct DirEntry {
  std::string name;
  bool is_dir;  // a folder itself (links are not followed)
};
// The entries of a folder in name order. A missing folder fails with an error that matches
// kErrNotExist.
base::Result<std::vector<DirEntry>> ListDir(const std::string& path);
// Whether `path` can be looked up (links followed).
bool Exists(const std::string& path);
// The whole file; a missing file reads empty. Error: "memory: read %s: %w".
base::Result<std::string> ReadOptional(const std::string& path);

}  // namespace domain::memory::internal

namespace domain::memory {
struct Bubble;
}
namespace domain::memory::internal {
// One day file narrowed to a stream and parsed. Error: "memory: read %s: %w" (full path).
base::Result<std::vector<Bubble>> StreamBubbles(const std::string& agent_dir, std::string_view stream,
                                                const std::string& day);
// A whole day file. Error: "memory: read %s: %w" with `shown` (a path or a name).
base::Result<std::string> ReadDayFile(const std::string& path, std::string_view shown);
// Cuts a transcript day file back to its size before an append that did not finish, as its
// intent record tells, and drops the record. Never fails; what it cannot mend it logs.
void MendTornTranscriptAppend(const std::string& agent_dir);
}  // namespace domain::memory::internal
