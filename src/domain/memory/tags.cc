#include "domain/memory/tags.h"

#include <array>
#include <string>

namespace domain::memory {
namespace {

// Position of "[" + name + ":" in `line` at or after `from`, or npos.
size_t FindOpener(std::string_view line, std::string_view name, size_t from) {
  while (true) {
    size_t at = line.find('[', from);
    if (at == std::string_view::npos) return at;
    std::string_view rest = line.substr(at + 1);
    if (rest.size() > name.size() && rest.substr(0, name.size()) == name && rest[name.size()] == ':') {
      return at;
    }
    from = at + 1;
  }
}

constexpr std::array<std::string_view, 15> kBodyEndingTags = {"id",    "ts",         "source",  "supersedes", "raw",
                                                              "agent", "confidence", "channel", "stream",     "model",
                                                              "in",    "out",        "cached",  "latency",    "tools"};

}  // namespace

std::string_view ParseTagValue(std::string_view line, std::string_view name) {
  size_t at = FindOpener(line, name, 0);
  if (at == std::string_view::npos) return {};
  size_t start = at + name.size() + 2;
  size_t end = line.find(']', start);
  if (end == std::string_view::npos) return {};
  return line.substr(start, end - start);
}

std::vector<std::string_view> ParseAllTagValues(std::string_view line, std::string_view name) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = FindOpener(line, name, from);
    if (at == std::string_view::npos) break;
    size_t start = at + name.size() + 2;
    size_t end = line.find(']', start);
    if (end == std::string_view::npos) break;
    out.push_back(line.substr(start, end - start));
    from = end + 1;
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number, so the most negative value fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t ParseTSTag(std::string_view line) {
  std::string_view v = ParseTagValue(line, "ts");
  if (v.empty()) return 0;
  return ParseInt64(v).value_or(0);
}

int64_t IndexFirstTag(std::string_view line) {
  size_t from = 0;
  while (true) {
    size_t at = line.find('[', from);
    if (at == std::string_view::npos) return -1;
    std::string_view rest = line.substr(at + 1);
    size_t colon = rest.find(':');
    // The longest name is 10 bytes, so a colon further away cannot close a known name.
    if (colon != std::string_view::npos && colon <= 10) {
      std::string_view name = rest.substr(0, colon);
      for (std::string_view known : kBodyEndingTags) {
        if (name == known) return static_cast<int64_t>(at);
      }
    }
    from = at + 1;
  }
}

std::string_view ParseBalancedTag(std::string_view line, std::string_view name) {
  size_t at = FindOpener(line, name, 0);
  if (at == std::string_view::npos) return {};
  size_t start = at + name.size() + 2;
  int depth = 1;
  for (size_t i = start; i < line.size(); ++i) {
    if (line[i] == '[') {
      ++depth;
    } else if (line[i] == ']') {
      if (depth == 1) return line.substr(start, i - start);
      --depth;
    }
  }
  return {};
}

}  // namespace domain::memory
