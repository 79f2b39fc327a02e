#pragma once
// The layering check: which folders a source file may include from, read from one rules file
// (src/LAYERING), and which heavy library headers stay out of headers.

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tools::layering {

struct Rule {
  std::vector<std::string> from;  // path components; "*" matches one
  std::vector<std::vector<std::string>> allowed;
  // Written "!folder": refused even where another line allows it, unless a longer allowed
  // prefix matches (a public surface may include its own public/ but not the rest of its domain).
  std::vector<std::vector<std::string>> denied;
};

struct Rules {
  std::vector<Rule> includes;
  std::vector<std::string> heavy;  // prefixes of <...> headers kept out of headers
};

// Reads the rules text (format in src/LAYERING).
base::Result<Rules> ParseRules(std::string_view text);

struct Violation {
  std::string file;  // relative to the source root
  int line = 0;
  std::string message;
  bool heavy = false;  // a heavy header in a header (CheckTree keeps it when others include it)
};

// Checks one file's include lines; `path` is relative to the source root ("domain/x/y.cc").
// Heavy headers in a header are reported with `heavy` set; whether they matter depends on who
// includes the header, which CheckTree knows.
std::vector<Violation> CheckFile(const Rules& rules, const std::string& path, std::string_view content);

// Checks every .h and .cc file under `root`. A header that only files of its own folder
// include is private to its library and may use heavy headers.
base::Result<std::vector<Violation>> CheckTree(const Rules& rules, const std::string& root);

// The map's check, over the repository at `repo`: every path that `map` (a Markdown file
// relative to `repo`, docs/architecture.md) names exists, every code name it gives stands in the
// file it gives the name beside (see NamedNames), and every domain folder, and every platform
// folder of more than kFewFiles files, keeps its notes in a README.md. A path is named as text
// that starts at a top-level folder of the repository ("src/domain/tasks/owner.cc"); a pattern
// ("src/app/toolhost.*", "src/domain/{a,b}") is checked up to its last folder.
inline constexpr int kFewFiles = 5;
base::Result<std::vector<Violation>> CheckMap(const std::string& repo, const std::string& map);

// The paths `markdown` names, with their line numbers (what CheckMap checks).
std::vector<std::pair<int, std::string>> NamedPaths(std::string_view markdown);

// A code name the map gives and the path it gives it beside.
struct NamedName {
  int line = 0;
  std::string name;  // as written, without a call's arguments ("Owner::SendMessage")
  std::string path;
  bool operator==(const NamedName&) const = default;
};

// The backticked code names of `markdown` and the file or folder each is given beside, read
// within one paragraph, list item or table row: a name stands in the path that follows it
// directly ("`Owner::Emit` (`src/.../owner.cc`)", "`Binding` in `...`", "`A` and `B`, `...`");
// a name no path follows directly stands in the path last given directly after a name of its
// paragraph, else in the last path of its paragraph before it, else in the first after it; a name
// in a paragraph of no path is given beside none and left out.
std::vector<NamedName> NamedNames(std::string_view markdown);

}  // namespace tools::layering
