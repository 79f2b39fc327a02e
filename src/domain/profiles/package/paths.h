#pragma once
// Which paths may travel in a Profile package. Package paths are relative, "/"-separated and
// cleaned ("." and empty elements dropped, ".." folded into the element before it). Capture,
// validation, install and updates all apply these same four rules.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace domain::profiles::package {

// Refuses an empty path, a backslash or NUL byte, a leading "/", a path that differs from its
// cleaned form, ".", ".." and "../...": "unsafe path %q; ..." (matches kErrInvalidPackage).
base::Error ValidatePackagePath(std::string_view path);

// Whether a path must never be packaged or installed: whatever lies under tasks, task-groups,
// service-groups, output, state, cache, logs and profiles, the files user.md, profile.json and
// settings.json at the root (any letter case), the built-in assistant's folder agents/assistant,
// and inside every other Agent folder user.md, memory, facts, usage, signals, activity,
// .claude, .agents and the search index files ".index.sqlite*".
bool ProtectedPackagePath(std::string_view path);

// The cleaned target of a link at `link_path` when it stays inside the Profile without naming
// the Profile root itself; nothing for an empty, absolute, NUL- or backslash-holding target.
std::optional<std::string> PortableLinkTarget(std::string_view link_path, std::string_view raw_target);

// Lower-cased package path to the path as first given; CollidingPortablePath reads it.
using CollisionIndex = std::map<std::string, std::string, std::less<>>;
// The earlier path that `path` collides with on a file system that ignores letter case
// (equal ignoring case, or one is a folder holding the other), or "".
std::string CollidingPortablePath(const CollisionIndex& index, std::string_view path);
// The path lower-cased as a case-insensitive file system compares it (simple Unicode
// lower-casing; bytes that are not UTF-8 stay as they are).
std::string LowerPath(std::string_view path);

// Lexical helpers over package paths.
std::string CleanPath(std::string_view path);
// The folder of a path ("." for a top-level one).
std::string_view PathDir(std::string_view path);
// `target` resolved against the folder of `link_path`, cleaned.
std::string ResolveLink(std::string_view link_path, std::string_view target);

}  // namespace domain::profiles::package
