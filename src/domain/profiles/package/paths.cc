/*
 * Holds the rules for paths inside a package: which are well formed, which are protected, where a
 * link leads and which would clash on a filesystem that ignores case. Protected names and
 * collisions are compared in lowercase, while callers get paths back in their own spelling.
 * ProtectedPackagePath reads the leading parts as they stand, so a path should be validated or
 * resolved before it is asked about.
 */
#include "domain/profiles/package/paths.h"

#include <utf8proc.h>

#include <array>

#include "base/format.h"
#include "base/utf8.h"
#include "domain/profiles/public/package/package.h"
#include "platform/paths/paths.h"

namespace domain::profiles::package {
namespace {

// Protected everywhere below them; agents, groups and skills are root names too but protect
// only what the Agent folder rule names.
constexpr std::array<std::string_view, 11> kProtectedRoots = {
    "tasks", "task-groups", "service-groups", "output",       "state",         "cache",
    "logs",  "profiles",    "user.md",        "profile.json", "settings.json",
};
// These are matched against the whole third part in lowercase, so entries must be lowercase.
// "agents/main/memory/x" is protected, while "agents/main/MEMORY.md" becomes "memory.md" and is
// not.
constexpr std::array<std::string_view, 8> kProtectedInAgent = {
    "user.md", "memory", "facts", "usage", "signals", "activity", ".claude", ".agents",
};
// Matching by prefix also covers the files SQLite keeps beside a database, such as one ending in
// "-wal".
constexpr std::string_view kIndexPrefix = ".index.sqlite";
// The assistant's identity files and memory live in the home, which is also the default
// Profile's root; they belong to no Profile.
constexpr std::string_view kAssistantFolder = "assistant";

template <size_t N>
bool Contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view path) { return platform::paths::Clean(path); }

// The result is a view into the argument or a constant, so the argument must outlive it. "a/b"
// gives "a", "a" gives "." and "/a" gives "/"; loops that climb a path stop on the last two.
std::string_view PathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The target counts from the folder that holds the link: "notes/out" with "../../elsewhere" gives
// "../elsewhere", which is outside the package.
std::string ResolveLink(std::string_view link_path, std::string_view target) {
  return platform::paths::Join({PathDir(link_path), target});
}

std::string LowerPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(path.substr(i));
    // The width separates a bad byte from a real U+FFFD in the text, which decodes to the same
    // rune but takes three bytes.
    if (d.rune == base::utf8::kRuneError && d.width == 1) {
      out += path[i];  // not UTF-8: kept as it is
      ++i;
      continue;
    }
    base::utf8::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.width;
  }
  return out;
}

base::Error ValidatePackagePath(std::string_view path) {
  // The empty test comes first because front() needs a character. Comparing with the clean form
  // refuses "a//b", "a/./b" and "a/"; ".", ".." and "../x" are already clean and need their own
  // tests.
  bool unsafe = path.empty() || path.find('\\') != std::string_view::npos ||
                path.find('\0') != std::string_view::npos || path.front() == '/' || CleanPath(path) != path ||
                path == "." || path == ".." || path.starts_with("../");
  if (!unsafe) return {};
  return InvalidPackage(fmt::format(
      "unsafe path {}; package paths must be relative, normalized, and contain no backslashes or parent traversal",
      base::Quote(path)));
}

bool ProtectedPackagePath(std::string_view path) {
  // The first three parts; a missing part is empty.
  std::array<std::string_view, 3> parts;
  size_t count = 0;
  for (std::string_view rest = path; count < parts.size();) {
    size_t slash = rest.find('/');
    // Without a further slash the length is npos, so substr takes all that is left.
    parts[count++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string first = LowerPath(parts[0]);
  if (Contains(kProtectedRoots, first)) return true;
  if (first != "agents" || count < 2) return false;
  // The folder itself is protected as well as its contents, so a link that resolves to
  // "agents/assistant" is caught.
  if (LowerPath(parts[1]) == kAssistantFolder) return true;
  if (count < 3) return false;
  std::string third = LowerPath(parts[2]);
  return Contains(kProtectedInAgent, third) || third.starts_with(kIndexPrefix);
}

std::optional<std::string> PortableLinkTarget(std::string_view link_path, std::string_view raw_target) {
  if (raw_target.empty() || raw_target.find('\0') != std::string_view::npos ||
      raw_target.find('\\') != std::string_view::npos || raw_target.front() == '/') {
    return std::nullopt;
  }
  std::string target = CleanPath(raw_target);
  std::string resolved = ResolveLink(link_path, target);
  // A link may not lead to its own folder, to the package root or outside it. For the link "a/l",
  // the target ".." resolves to "." and is refused.
  if (target == "." || resolved == "." || resolved == ".." || resolved.starts_with("../")) return std::nullopt;
  return target;
}

// The index maps lowercase paths to their original spelling. The result is the earlier path that
// is equal, a parent or a child of the new one, or an empty string if there is none.
std::string CollidingPortablePath(const CollisionIndex& index, std::string_view path) {
  std::string lower = LowerPath(path);
  if (auto it = index.find(lower); it != index.end()) return it->second;
  // An earlier "notes" clashes with "notes/a", since one name cannot be both a file and a folder.
  // The views point into lower, which must stay unchanged during the loop.
  for (std::string_view dir = PathDir(lower); dir != "." && dir != "/"; dir = PathDir(dir)) {
    if (auto it = index.find(dir); it != index.end()) return it->second;
  }
  // Earlier paths inside this one: the keys that begin with "<lower>/" form one range.
  std::string prefix = lower + "/";
  const std::string* first = nullptr;
  for (auto it = index.lower_bound(prefix); it != index.end() && it->first.starts_with(prefix); ++it) {
    // The smallest original spelling wins, which may differ from key order: "a/b" precedes "a/c"
    // among the keys, but "a/C" sorts before "a/b".
    if (first == nullptr || it->second < *first) first = &it->second;
  }
  return first == nullptr ? std::string() : *first;
}

}  // namespace domain::profiles::package
