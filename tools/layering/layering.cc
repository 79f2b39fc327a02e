#include "tools/layering/layering.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"

namespace tools::layering {
namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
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
    if (c == ' ' || c == '\t') {
      if (!word.empty()) out.push_back(std::move(word));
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
  if (pattern.size() > path.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*") {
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

bool IsTestPath(const std::vector<std::string>& path) {
  if (path.empty()) return false;
  const std::string& name = path.back();
  if (name.starts_with("test_") || name.ends_with("_test.cc") || name.ends_with("_test.h") ||
      name.find("test_support") != std::string::npos) {
    return true;
  }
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
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (!l.starts_with("include")) continue;
    l = l.substr(7);
    l = l.substr(std::min(l.size(), l.find_first_not_of(" \t")));
    if (l.empty() || l[0] != '"') continue;
    size_t end = l.find('"', 1);
    if (end != std::string_view::npos) out.emplace_back(l.substr(1, end - 1));
  }
  return out;
}

}  // namespace

base::Result<Rules> ParseRules(std::string_view text) {
  Rules rules;
  bool heavy = false;
  int number = 0;
  for (const std::string& raw : Split(text, '\n')) {
    ++number;
    std::string_view line = raw;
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
      rules.heavy.insert(rules.heavy.end(), words.begin(), words.end());
      continue;
    }
    if (words.size() < 2) return base::Errorf("layering rules line {}: a folder and what it may include", number);
    Rule rule;
    rule.from = Split(words[0], '/');
    for (size_t i = 1; i < words.size(); ++i) {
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

std::vector<Violation> CheckFile(const Rules& rules, const std::string& path, std::string_view content) {
  std::vector<Violation> out;
  std::vector<std::string> file = Split(path, '/');
  // The allowed prefixes of every rule that covers this file, with its captures filled in.
  std::vector<std::vector<std::string>> allowed;
  std::vector<std::string> from_names;
  struct Denial {
    std::vector<std::string> prefix;
    std::string from;
  };
  std::vector<Denial> denied;
  for (const Rule& rule : rules.includes) {
    std::vector<std::string> captures;
    if (!PrefixMatch(rule.from, file, &captures) || rule.from.size() >= file.size()) continue;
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
    char close = l[0] == '"' ? '"' : (l[0] == '<' ? '>' : 0);
    size_t end = close ? l.find(close, 1) : std::string_view::npos;
    if (end == std::string_view::npos) continue;
    std::string target(l.substr(1, end - 1));
    if (close == '>') {
      if (!header || test_file) continue;
      for (const std::string& h : rules.heavy) {
        if (target.starts_with(h)) {
          // Reported by CheckTree only when the header is included from outside its folder.
          out.push_back({path, number,
                         fmt::format("includes <{}> in a header; heavy library headers belong in .cc files", target),
                         true});
          break;
        }
      }
      continue;
    }
    std::vector<std::string> inc = Split(target, '/');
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
    if (!ok) {
      std::string may;
      for (const auto& a : allowed) may += (may.empty() ? "" : ", ") + Join(a);
      out.push_back({path, number,
                     fmt::format("includes \"{}\"; {} may include {} (src/LAYERING)", target, from_names.back(), may)});
    }
  }
  return out;
}

base::Result<std::vector<Violation>> CheckTree(const Rules& rules, const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string ext = it->path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    files.push_back(fs::relative(it->path(), root).generic_string());
  }
  if (ec) return base::Errorf("layering: read {}: {}", root, ec.message());
  std::sort(files.begin(), files.end());
  std::vector<Violation> out;
  // Which folders include each header: a header only its own folder includes is that
  // library's private part and may use what its .cc files use.
  std::map<std::string, bool> included_from_outside;
  for (const std::string& f : files) {
    std::ifstream in(fs::path(root) / f, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) return base::Errorf("layering: read {}", f);
    std::string folder = f.substr(0, f.rfind('/') + 1);
    for (const std::string& target : QuotedIncludes(content.str())) {
      if (target.substr(0, target.rfind('/') + 1) != folder) included_from_outside[target] = true;
    }
    std::vector<Violation> v = CheckFile(rules, f, content.str());
    out.insert(out.end(), v.begin(), v.end());
  }
  std::erase_if(out, [&](const Violation& v) { return v.heavy && !included_from_outside[v.file]; });
  return out;
}

namespace {

// The repository's top-level folders a map may point into.
constexpr std::string_view kTopFolders[] = {"src/",  "docs/",    "tools/", "frontend/",    "bench/",
                                            "fuzz/", "scripts/", "cmake/", "setup-notice/"};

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
        path.resize(path.rfind('/') + 1);
      }
      // The end of a sentence is no part of the path ("... in src/app/main.cc.").
      while (!path.empty() && (path.back() == '.' || path.back() == '-')) path.pop_back();
      out.emplace_back(line, path);
      i = end - 1;
      break;
    }
  }
  return out;
}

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
