#pragma once
// The few filesystem steps the Skills library takes, none of which follows a link where a
// link could lead out of the folder it looks at. Internal to the Skills domain.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace domain::skills {

// The whole content of a regular file, opened without following a link and without blocking
// on a pipe. Errors: "open PATH: ...", "read PATH: ...", "PATH is not a regular file".
base::Result<std::string> ReadRegularFile(const std::string& path);
// Removes the path and everything below it; links are removed, never followed. A missing path
// is success.
base::Error RemoveAll(const std::string& path);
// lstat; nullopt (no error) when the path does not exist.
base::Result<std::optional<struct stat>> Lstat(const std::string& path);
// The link's text. Errors: "readlink PATH: ...".
base::Result<std::string> Readlink(const std::string& path);
// Errors: "symlink TARGET PATH: ..." as the platform reports them.
base::Error Symlink(const std::string& target, const std::string& path);
// Whether link text `text` lies inside tree `root`: absolute, and its lexical path from the
// root neither ".." nor beginning with "../" (the root itself counts as inside).
bool IsInsideTree(std::string_view root, std::string_view text);
// The lexical path of `path` below `base` ("a/b"; "." for equal paths), or nullopt when
// `path` is not below it. Both must be absolute.
std::optional<std::string> RelativeBelow(std::string_view base, std::string_view path);

}  // namespace domain::skills
