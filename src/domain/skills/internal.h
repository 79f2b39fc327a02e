#pragma once
// Steps the Skills Manager's changes share across its files. Internal to the Skills domain.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace domain::skills {

// The Finder file a Group folder may hold; it never counts as content.
inline constexpr std::string_view kDSStore = ".DS_Store";
inline constexpr base::Sentinel kErrNotIndependent{"skills: Skill and Group paths must be independent directories"};

// The path up to its last "/" ("" when it has none).
std::string ParentOf(std::string_view path);
// A form-error List of one message, joined before the error it explains.
base::Error FormJoin(std::string field, std::string message, base::Error err);
// lstat of a folder on the way: its error, or kErrNotIndependent when it is no real folder;
// with `missing`, a missing folder is no error and sets it.
base::Error RealFolder(const std::string& path, bool* missing = nullptr);
// Nothing is at `path`; else an error wrapping kErrDestinationExists.
base::Error AbsentSkillDestination(const std::string& path);
// Writes `content` to a new file at `path` with exactly `mode`, flushed.
base::Error WriteNewFile(const std::string& path, std::string_view content, mode_t mode);
// Whether a relative path is absolute or climbs out with "..".
bool Escapes(std::string_view rel);

}  // namespace domain::skills
