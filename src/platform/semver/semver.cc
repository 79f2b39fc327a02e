/*
 * Turns version text into its parts and ranks two versions. Parse consumes its view from the
 * front, number by number, then the optional pre-release and build, and gives up at the first
 * piece that does not fit. The other public functions go through Parse, so the comparing helpers
 * get numbers without leading zeros and identifiers that are not empty. Numbers stay decimal
 * strings throughout, so a long one cannot overflow.
 */
#include "platform/semver/semver.h"

#include <vector>

namespace platform::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Takes a number without leading zeros from the front of `s`.
bool TakeNumber(std::string_view& s, std::string& out) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // A single 0 is a number, but 01 is not. On failure neither `s` nor `out` has been changed.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  out.assign(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Dot-separated identifiers, none empty; numeric ones without leading zeros when `numeric_rule`.
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot: for "a." `start` equals the size, and substr
    // then gives an empty view.
    if (id.empty()) return false;
    for (char c : id) {
      if (!IsIdentChar(c)) return false;
    }
    // With the rule on, 0 and 0a pass but 01 does not.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && AllDigits(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Without leading zeros the longer number is the larger, so 9 ranks below 10 by length alone;
// numbers of equal length compare digit by digit.
int CompareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

int ComparePrerelease(const std::string& a, const std::string& b) {
  // A version without pre-release ranks above one with it.
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  std::vector<std::string_view> x = Split(a), y = Split(b);
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = AllDigits(x[i]), yn = AllDigits(y[i]);
    int c = 0;
    if (xn && yn) {
      c = CompareNumbers(std::string(x[i]), std::string(y[i]));
    } else if (xn != yn) {
      c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      int k = x[i].compare(y[i]);
      c = k < 0 ? -1 : (k > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list ranks higher: alpha is below
  // alpha.1.
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

std::optional<Version> Parse(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  Version v;
  if (!TakeNumber(s, v.major)) return std::nullopt;
  if (s.empty()) {
    v.minor = v.patch = "0";
    return v;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, v.minor)) return std::nullopt;
  if (s.empty()) {
    v.patch = "0";
    return v;
  }
  if (s[0] != '.') return std::nullopt;
  s.remove_prefix(1);
  if (!TakeNumber(s, v.patch)) return std::nullopt;
  if (!s.empty() && s[0] == '-') {
    size_t end = s.find('+');
    // For "-beta+5" the plus is at index 5, so the 4 characters after the hyphen are taken and
    // "+5" is left for the build step.
    std::string_view pre = s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (!ValidIdentifiers(pre, true)) return std::nullopt;
    v.prerelease.assign(pre);
    s.remove_prefix(1 + pre.size());
  }
  if (!s.empty() && s[0] == '+') {
    std::string_view build = s.substr(1);
    // Build identifiers may have leading zeros, so 1.2.3+001 is valid.
    if (!ValidIdentifiers(build, false)) return std::nullopt;
    v.build.assign(build);
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return v;
}

bool Valid(std::string_view text) { return Parse(text).has_value(); }

int Compare(std::string_view a, std::string_view b) {
  std::optional<Version> x = Parse(a), y = Parse(b);
  if (!x || !y) {
    if (!x && !y) return 0;
    return x ? 1 : -1;
  }
  if (int c = CompareNumbers(x->major, y->major)) return c;
  if (int c = CompareNumbers(x->minor, y->minor)) return c;
  if (int c = CompareNumbers(x->patch, y->patch)) return c;
  return ComparePrerelease(x->prerelease, y->prerelease);
}

std::string PrereleaseClass(std::string_view text) {
  std::optional<Version> v = Parse(text);
  if (!v) return "";
  if (v->prerelease.empty()) return "stable";
  return v->prerelease.substr(0, v->prerelease.find('.'));
}

}  // namespace platform::semver
