/*
 * Checks a source tree against layering rules and a Markdown map against the repository. For the
 * tree, ParseRules turns the rules text into component prefixes, CheckTree walks the sources and
 * hands each file to CheckFile, and then drops heavy-header findings for headers that only their
 * own folder includes. For the map, CheckMap takes paths from NamedPaths and code names from
 * NamedNames, and looks each up on disk. Problems found come back as Violation entries, while
 * input that cannot be read or parsed comes back as an error. Paths are compared component by
 * component, so "base" does not match "base2".
 */
#include "tools/layering/layering.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"

namespace tools::layering {
namespace {

// Empty pieces are dropped: "a//b/" split at '/' gives "a" and "b", so a doubled or trailing slash
// adds no component to a path.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive, and setting end to s.size() for the last piece moves start to size +
  // 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Whether `pattern` matches the first components of `path`; captures what each "*" matched.
bool PrefixMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                 std::vector<std::string>* captures) {
  // A pattern as long as the path can still match, so a rule may name a single header and not only
  // a folder.
  if (pattern.size() > path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*") {
      // Captures are pushed while matching goes on, so after a false result they may hold
      // leftovers. CheckFile starts each rule with a fresh vector for that reason.
      if (captures) captures->push_back(path[i]);
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> Substitute(const std::vector<std::string>& pattern, const std::vector<std::string>& captures) {
  std::vector<std::string> out;
  for (const std::string& p : pattern) {
    if (p.size() == 2 && p[0] == '$' && p[1] >= '1' && p[1] <= '9' &&
        static_cast<size_t>(p[1] - '1') < captures.size()) {
      out.push_back(captures[p[1] - '1']);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Used both for the including file and for the included target, which is how CheckFile tells a
// test using a helper from other code using one.
bool IsTestPath(const std::vector<std::string>& path) {
  // back() on an empty vector is undefined, and a target such as "/" splits into no components.
  if (path.empty()) return false;
  const std::string& name = path.back();
  if (name.starts_with("test_") || name.ends_with("_test.cc") || name.ends_with("_test.h") ||
      name.find("test_support") != std::string::npos) {
    return true;
  }
  // Compares whole components, so a folder "testing" at any depth counts but "testing_tools" does
  // not.
  return std::find(path.begin(), path.end(), "testing") != path.end();
}

// The targets of a file's quoted include lines.
std::vector<std::string> QuotedIncludes(std::string_view content) {
  std::vector<std::string> out;
  for (const std::string& line : Split(content, '\n')) {
    std::string_view l = line;
    size_t i = l.find_first_not_of(" \t");
    if (i == std::string_view::npos || l[i] != '#') continue;
    l = l.substr(i + 1);
    // find_first_not_of gives npos when only blanks remain, and substr throws for a start past the
    // end. Clamping to size() yields an empty view instead.
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (!l.starts_with("include")) continue;
    // Drops the seven letters of "include". A directive such as include_next then begins with '_'
    // and fails the quote test below.
    l = l.substr(7);
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (l.empty() || l[0] != '"') continue;
    size_t end = l.find('"', 1);
    if (end != std::string_view::npos) out.emplace_back(l.substr(1, end - 1));
  }
  return out;
}

}  // namespace

// Reads line by line with one piece of state, the current section. Lines before the first section
// marker are read as include rules, and the sections may alternate or repeat, since each adds to
// what was read before.
base::Result<Rules> ParseRules(std::string_view text) {
  Rules rules;
  bool heavy = false;
  int number = 0;
  for (const std::string& raw : Split(text, '\n')) {
    ++number;
    std::string_view line = raw;
    // Cuts the comment before the words are split, so a rule can carry a trailing note and a line
    // with nothing but a comment is skipped as empty.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (words.size() == 1 && words[0] == "[heavy]") {
      heavy = true;
      continue;
    }
    if (words.size() == 1 && words[0] == "[includes]") {
      heavy = false;
      continue;
    }
    if (heavy) {
      // Each word is a prefix of its own, so one line may list several.
      rules.heavy.insert(rules.heavy.end(), words.begin(), words.end());
      continue;
    }
    // In the includes section an unknown marker in brackets also ends up here, as it is a single
    // word.
    if (words.size() < 2) return base::Errorf("layering rules line {}: a folder and what it may include", number);
    Rule rule;
    rule.from = Split(words[0], '/');
    for (size_t i = 1; i < words.size(); ++i) {
      // The '!' is stripped before splitting, so a denied prefix has the same form as an allowed
      // one and both go through Substitute and PrefixMatch alike.
      if (words[i].starts_with('!')) {
        rule.denied.push_back(Split(std::string_view(words[i]).substr(1), '/'));
      } else {
        rule.allowed.push_back(Split(words[i], '/'));
      }
    }
    rules.includes.push_back(std::move(rule));
  }
  return rules;
}

// Works in two passes: first it gathers the allowances and denials of each rule that covers the
// file, then it tests each include against them together. The order of rules does not decide
// whether an include passes; the lengths of the matching prefixes do.
std::vector<Violation> CheckFile(const Rules& rules, const std::string& path, std::string_view content) {
  std::vector<Violation> out;
  std::vector<std::string> file = Split(path, '/');
  // The allowed prefixes of every rule that covers this file, with its captures filled in.
  std::vector<std::vector<std::string>> allowed;
  std::vector<std::string> from_names;
  // Keeps the rule's folder next to the prefix, because the message names the rule that refuses
  // the include, which need not be the last one that covers the file.
  struct Denial {
    std::vector<std::string> prefix;
    std::string from;
  };
  std::vector<Denial> denied;
  for (const Rule& rule : rules.includes) {
    std::vector<std::string> captures;
    if (!PrefixMatch(rule.from, file, &captures) || rule.from.size() >= file.size()) continue;
    // Recorded only for rules that allow something. A non-empty allowed list therefore implies a
    // non-empty from_names, which the back() call below relies on.
    if (!rule.allowed.empty()) from_names.push_back(Join(rule.from));
    for (const auto& a : rule.allowed) allowed.push_back(Substitute(a, captures));
    for (const auto& d : rule.denied) denied.push_back({Substitute(d, captures), Join(rule.from)});
  }
  bool test_file = IsTestPath(file);
  bool header = path.ends_with(".h");
  if (allowed.empty()) {
    out.push_back({path, 0, "no layering rule covers this folder; add one to src/LAYERING"});
    return out;
  }
  int number = 0;
  for (const std::string& line : Split(content, '\n')) {
    ++number;
    std::string_view l = line;
    size_t i = l.find_first_not_of(" \t");
    if (i == std::string_view::npos || l[i] != '#') continue;
    l = l.substr(i + 1);
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (!l.starts_with("include")) continue;
    l = l.substr(7);
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (l.empty()) continue;
    // The closing mark depends on the opening one. An include that names a macro has neither, so
    // close stays 0 and the line is skipped, as is one whose closing mark is absent.
    char close = l[0] == '"' ? '"' : (l[0] == '<' ? '>' : 0);
    size_t end = close ? l.find(close, 1) : std::string_view::npos;
    if (end == std::string_view::npos) continue;
    std::string target(l.substr(1, end - 1));
    if (close == '>') {
      // Angle includes matter only in headers that are not test files; .cc files and tests may use
      // heavy libraries freely.
      if (!header || test_file) continue;
      for (const std::string& h : rules.heavy) {
        // A plain text prefix, unlike the component matching used for folders, so "foo" covers
        // both <foo.h> and <foobar/x.h>.
        if (target.starts_with(h)) {
          // Reported by CheckTree only when the header is included from outside its folder.
          out.push_back({path, number,
                         fmt::format("includes <{}> in a header; heavy library headers belong in .cc files", target),
                         true});
          // One finding per include, even when several prefixes match it.
          break;
        }
      }
      continue;
    }
    std::vector<std::string> inc = Split(target, '/');
    // Comes before the folder rules, so a misplaced helper gives one finding. A test that includes
    // a helper goes on and must still satisfy those rules.
    if (IsTestPath(inc) && !test_file) {
      out.push_back({path, number, fmt::format("includes \"{}\", a test helper, outside a test", target)});
      continue;
    }
    // The longest matching allowance must be longer than the longest matching denial.
    size_t allowed_len = 0;
    bool ok = false;
    for (const auto& a : allowed) {
      if (PrefixMatch(a, inc, nullptr)) {
        ok = true;
        allowed_len = std::max(allowed_len, a.size());
      }
    }
    const Denial* denial = nullptr;
    for (const Denial& d : denied) {
      // A tie goes to the denial. If "domain/beta" (2) is both allowed and denied,
      // domain/beta/owner.h is refused; if "domain/beta/public" (3) is allowed too,
      // domain/beta/public/x.h has allowed_len 3 and the denial of length 2 no longer applies.
      if (PrefixMatch(d.prefix, inc, nullptr) && d.prefix.size() >= allowed_len &&
          (denial == nullptr || d.prefix.size() > denial->prefix.size())) {
        denial = &d;
      }
    }
    if (ok && denial != nullptr) {
      out.push_back({path, number,
                     fmt::format("includes \"{}\"; {} may not include {} (src/LAYERING)", target, denial->from,
                                 Join(denial->prefix))});
      continue;
    }
    // An include that nothing allows is reported this way even if a denial matches it too, since
    // the list of what is allowed tells the reader more.
    if (!ok) {
      std::string may;
      for (const auto& a : allowed) may += (may.empty() ? "" : ", ") + Join(a);
      // Names the last covering rule, while the list after it joins the allowances of all covering
      // rules.
      out.push_back({path, number,
                     fmt::format("includes \"{}\"; {} may include {} (src/LAYERING)", target, from_names.back(), may)});
    }
  }
  return out;
}

// Heavy findings can be settled only after the whole tree is read: a header may come earlier in
// the order than the outside file that includes it. Each file is checked at once and the filter
// runs at the end.
base::Result<std::vector<Violation>> CheckTree(const Rules& rules, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    // Generic form uses '/' on every platform, which Split and the rule prefixes depend on.
    files.push_back(fs::relative(it->path(), root).generic_string());
  }
  // A failed step also ends the loop, so ec is what tells a read error from a finished walk.
  if (ec) return base::Errorf("layering: read {}: {}", root, ec.message());
  // Directory order is unspecified; sorting makes the findings come out in the same order on each
  // run.
  std::sort(files.begin(), files.end());
  std::vector<Violation> out;
  // Which folders include each header: a header only its own folder includes is that
  // library's private part and may use what its .cc files use.
  std::map<std::string, bool> included_from_outside;
  for (const std::string& f : files) {
    std::ifstream in(fs::path(root) / f, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Copying through rdbuf() leaves the flags of `in` alone, so an empty file passes here while a
    // file that did not open has its fail bit set.
    if (!in && !in.eof()) return base::Errorf("layering: read {}", f);
    // Keeps the trailing slash. Without any slash rfind gives npos, and npos + 1 wraps to 0, so
    // the folder is the empty string.
    std::string folder = f.substr(0, f.rfind('/') + 1);
    for (const std::string& target : QuotedIncludes(content.str())) {
      if (target.substr(0, target.rfind('/') + 1) != folder) included_from_outside[target] = true;
    }
    std::vector<Violation> v = CheckFile(rules, f, content.str());
    out.insert(out.end(), v.begin(), v.end());
  }
  // operator[] inserts false for a header no outside file includes, which is the answer wanted
  // here.
  std::erase_if(out, [&](const Violation& v) { return v.heavy && !included_from_outside[v.file]; });
  return out;
}

namespace {

// The repository's top-level folders a map may point into.
constexpr std::string_view kTopFolders[] = {"src/",  "docs/",    "tools/", "frontend/",    "bench/",
                                            "fuzz/", "scripts/", "cmake/", "setup-notice/"};

// The characters a path may run through. '*', '{' and '<' are left out on purpose: NamedPaths
// stops at them and looks at the one it stopped on.
bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || c == '+';
}

}  // namespace

std::vector<std::pair<int, std::string>> NamedPaths(std::string_view markdown) {
  std::vector<std::pair<int, std::string>> out;
  int line = 1;
  for (size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\n') {
      ++line;
      continue;
    }
    if (i > 0 && PathChar(markdown[i - 1])) continue;
    for (std::string_view top : kTopFolders) {
      if (markdown.substr(i, top.size()) != top) continue;
      size_t end = i;
      while (end < markdown.size() && PathChar(markdown[end])) ++end;
      std::string path(markdown.substr(i, end - i));
      // A pattern or a placeholder names the folders before it.
      if (end < markdown.size() && (markdown[end] == '*' || markdown[end] == '{' || markdown[end] == '<')) {
        // "src/app/toolhost.*" stops at '*' with "src/app/toolhost." and is cut to "src/app/". A
        // slash is always found, as each top folder ends in one.
        path.resize(path.rfind('/') + 1);
      }
      // The end of a sentence is no part of the path ("... in src/app/main.cc.").
      while (!path.empty() && (path.back() == '.' || path.back() == '-')) path.pop_back();
      out.emplace_back(line, path);
      // Resumes at the character after the path. That one is no path character, so a newline there
      // is still counted.
      i = end - 1;
      break;
    }
  }
  return out;
}

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsNamedPath(std::string_view text) {
  return std::any_of(std::begin(kTopFolders), std::end(kTopFolders),
                     [&](std::string_view top) { return text.starts_with(top); });
}

// A backticked code name: identifiers joined by "::", perhaps with a call's arguments after
// them ("useEvent(...)"); anything else (a flag, a file name, a JSON text) is not one.
std::string CodeName(std::string_view text) {
  size_t i = 0;
  while (true) {
    // Allows a destructor, as in "Owner::~Owner"; the '~' stays in the returned name.
    if (i < text.size() && text[i] == '~') ++i;
    size_t start = i;
    while (i < text.size() && IdentChar(text[i])) ++i;
    // An empty identifier or a leading digit rules the text out, so "--version" gives no name.
    if (i == start || (text[start] >= '0' && text[start] <= '9')) return "";
    if (text.substr(i, 2) != "::") break;
    i += 2;
  }
  // After the identifiers only a call may follow, open to the last character. "owner.cc" stops at
  // '.' and is refused.
  if (i < text.size() && (text[i] != '(' || text.back() != ')')) return "";
  return std::string(text.substr(0, i));
}

// Whether the text between two backticked spans joins them: nothing, "(", ",", or "in", "and",
// "or", "of", "from".
bool Joins(std::string_view between) {
  for (const std::string& word : Words(between)) {
    std::string_view w = word;
    while (!w.empty() && (w.front() == '(' || w.front() == ',')) w.remove_prefix(1);
    while (!w.empty() && w.back() == ',') w.remove_suffix(1);
    // A closing parenthesis is not stripped, so ") and" does not join. In "`A` (`src/a.cc`) and
    // `B`" the chain ends at the path's parenthesis.
    if (!w.empty() && w != "in" && w != "and" && w != "or" && w != "of" && w != "from") return false;
  }
  return true;
}

// Tries each occurrence until one stands alone: "Send" is not held by "SendOne", but a later
// "Send(" still counts.
bool HoldsWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    bool before = at > 0 && IdentChar(text[at - 1]);
    bool after = at + word.size() < text.size() && IdentChar(text[at + word.size()]);
    if (!before && !after) return true;
  }
  return false;
}

// Whether `text` holds `name`: its namespaces ("base::", "eventlog::") dropped, the rest as
// written ("Owner::SendMessage" where it is defined), or each of its parts as a word (a member
// declared inside its class).
bool Holds(std::string_view text, std::string_view name) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = name.find("::", start);
    parts.emplace_back(name.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  while (parts.size() > 1 && parts.front()[0] >= 'a' && parts.front()[0] <= 'z') parts.erase(parts.begin());
  std::string rest;
  for (const std::string& p : parts) rest += (rest.empty() ? "" : "::") + p;
  if (HoldsWord(text, rest)) return true;
  // With a single part the test above has already looked for that word.
  if (parts.size() == 1) return false;
  return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return HoldsWord(text, p); });
}

}  // namespace

// First cuts the text into blocks, then reads the backticked spans of each block in order. Paths
// are remembered per block, so a name never takes one from another paragraph, item or row.
std::vector<NamedName> NamedNames(std::string_view markdown) {
  std::vector<NamedName> out;
  // The map's paragraphs, list items and table rows, each with the line it starts on.
  std::vector<std::pair<int, std::string>> blocks;
  bool fenced = false, open = false;
  int number = 0;
  for (size_t at = 0; at < markdown.size();) {
    size_t end = std::min(markdown.size(), markdown.find('\n', at));
    std::string_view line = markdown.substr(at, end - at);
    at = end + 1;
    ++number;
    std::string_view body = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (body.starts_with("```")) {
      fenced = !fenced;
      // A fence also closes the open paragraph, so the text after it starts a new block.
      open = false;
      continue;
    }
    if (fenced) continue;
    bool starts =
        body.starts_with("- ") || body.starts_with("* ") || body.starts_with("|") || body.starts_with("#") ||
        (!body.empty() && body[0] >= '0' && body[0] <= '9' && body.find(". ") == body.find_first_not_of("0123456789"));
    if (body.empty()) {
      open = false;
    } else if (!open || starts) {
      blocks.emplace_back(number, std::string(line));
      // Table rows and headings are complete on one line, so the next line starts a block of its
      // own.
      open = !body.starts_with("|") && !body.starts_with("#");
    } else {
      // The newline is kept because the scan below counts newlines to give each span its line.
      blocks.back().second += "\n" + std::string(line);
    }
  }
  struct Span {
    int line;
    std::string text;
    size_t begin, end;  // of the text between the backticks, in the block
  };
  for (const auto& entry : blocks) {
    // Named, not bound: clang before 16 cannot capture a structured binding in the lambda below.
    const int first = entry.first;
    const std::string& block = entry.second;
    std::vector<Span> spans;
    int line = first;
    for (size_t i = 0; i < block.size(); ++i) {
      if (block[i] == '\n') ++line;
      if (block[i] != '`') continue;
      size_t close = block.find('`', i + 1);
      if (close == std::string::npos) break;
      std::string text = block.substr(i + 1, close - i - 1);
      // A span may wrap over two lines; a space in place of the break keeps the text on one line
      // in messages.
      std::replace(text.begin(), text.end(), '\n', ' ');
      spans.push_back({line, text, i + 1, close});
      // The jump to the closing backtick skips the newline test above, so breaks inside the span
      // are added here. The span itself keeps the line it opened on.
      line += static_cast<int>(std::count(block.begin() + i, block.begin() + close, '\n'));
      i = close;
    }
    auto between = [&](size_t a, size_t b) {
      // Takes what lies strictly between the two backticks. For "`A` in `b`" the first span ends
      // at 2 and the second begins at 8, so this is substr(3, 4), " in ".
      return std::string_view(block).substr(spans[a].end + 1, spans[b].begin - 1 - (spans[a].end + 1));
    };
    std::string topic, last_path;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (IsNamedPath(spans[i].text)) {
        last_path = spans[i].text;
        continue;
      }
      std::string name = CodeName(spans[i].text);
      if (name.empty()) continue;
      std::string path;
      // Walks over joined names until a path turns up, so in "`A` and `B`, `src/x.cc`" both A and
      // B get src/x.cc. Words that do not join, or a span that is neither name nor path, end the
      // walk.
      for (size_t j = i; j + 1 < spans.size() && Joins(between(j, j + 1)); ++j) {
        if (IsNamedPath(spans[j + 1].text)) {
          path = spans[j + 1].text;
          break;
        }
        if (CodeName(spans[j + 1].text).empty()) break;
      }
      if (!path.empty()) {
        // From here on the block's unplaced names go to this path. A path mentioned only in
        // passing changes last_path, which is used while topic is empty.
        topic = path;
      } else if (!topic.empty() || !last_path.empty()) {
        path = topic.empty() ? last_path : topic;
      } else {
        // Reached only when no path came earlier in the block.
        auto next = std::find_if(spans.begin() + i, spans.end(), [](const Span& s) { return IsNamedPath(s.text); });
        if (next != spans.end()) path = next->text;
      }
      if (!path.empty()) out.push_back({spans[i].line, name, path});
    }
  }
  return out;
}

// Findings come in a fixed order: absent paths, names not held, then folders without a README. A
// map or folder that cannot be read ends the check with an error.
base::Result<std::vector<Violation>> CheckMap(const std::string& repo, const std::string& map) {
  namespace fs = std::filesystem;
  std::ifstream in(fs::path(repo) / map, std::ios::binary);
  if (!in) return base::Errorf("layering: read {}", map);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<Violation> out;
  for (const auto& [line, path] : NamedPaths(text.str())) {
    std::error_code ec;
    if (!fs::exists(fs::path(repo) / path, ec))
      out.push_back({map, line, fmt::format("names {}, which does not exist", path)});
  }
  // Each name where the map says it is: in the file, or in one of the folder's files.
  std::map<std::string, std::string> texts;
  auto text_of = [&](const std::string& path) -> const std::string& {
    // Each path's text is read once and kept, since many names may share a file. References into a
    // std::map survive later insertions, so returning one is sound.
    auto [it, fresh] = texts.try_emplace(path);
    if (!fresh) return it->second;
    std::error_code ec;
    std::vector<fs::path> files;
    fs::path at = fs::path(repo) / path;
    if (fs::is_directory(at, ec)) {
      for (fs::recursive_directory_iterator d(at, ec), end; !ec && d != end; d.increment(ec)) {
        if (d->is_regular_file()) files.push_back(d->path());
      }
    } else {
      files.push_back(at);
    }
    for (const fs::path& f : files) {
      std::ifstream file(f, std::ios::binary);
      std::stringstream content;
      content << file.rdbuf();
      // The newline keeps the last word of one file from running into the first word of the next,
      // which would defeat the whole-word search.
      it->second += content.str() + "\n";
    }
    return it->second;
  };
  for (const NamedName& n : NamedNames(text.str())) {
    // A name's path is the raw span and may be a pattern. Passing it through NamedPaths reduces
    // "src/app/toolhost.*" to "src/app/", so the name is then sought in the whole folder.
    auto paths = NamedPaths(n.path);
    std::string path = paths.empty() ? n.path : paths[0].second;
    std::error_code ec;
    if (!fs::exists(fs::path(repo) / path, ec)) continue;  // reported above
    if (!Holds(text_of(path), n.name))
      out.push_back({map, n.line, fmt::format("names `{}` beside {}, which does not hold it", n.name, path)});
  }
  // Each folder's notes sit beside its code.
  auto need_readmes = [&](const std::string& parent, int more_than) -> base::Error {
    std::error_code ec;
    std::vector<std::string> folders;
    for (fs::directory_iterator it(fs::path(repo) / parent, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory()) folders.push_back(it->path().filename().string());
    }
    if (ec) return base::Errorf("layering: read {}: {}", parent, ec.message());
    std::sort(folders.begin(), folders.end());
    for (const std::string& name : folders) {
      fs::path folder = fs::path(repo) / parent / name;
      if (fs::exists(folder / "README.md")) continue;
      int files = 0;
      for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) ++files;
      }
      if (ec) return base::Errorf("layering: read {}/{}: {}", parent, name, ec.message());
      // With more_than 0 a single file calls for a README and an empty folder does not; with
      // kFewFiles, 5 files pass and 6 are reported.
      if (files <= more_than) continue;
      out.push_back({parent + "/" + name, 0,
                     more_than == 0 ? "a domain folder without a README.md (its notes sit beside its code)"
                                    : fmt::format("a platform folder of {} files without a README.md (its notes sit "
                                                  "beside its code)",
                                                  files)});
    }
    return {};
  };
  if (auto err = need_readmes("src/domain", 0)) return err;
  if (auto err = need_readmes("src/platform", kFewFiles)) return err;
  return out;
}

}  // namespace tools::layering
