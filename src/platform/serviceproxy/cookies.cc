/*
 * Parses cookie lines and writes them again from the parsed parts, so text that was not understood
 * is not copied through. Both filters cut a line at semicolons, let ParsePair check the name and
 * value, and drop the cookie if that fails or Protected claims the name. A request yields one
 * joined string, while each surviving Set-Cookie line yields its own string with its known
 * attributes in a fixed order.
 */
#include "platform/serviceproxy/cookies.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "platform/serviceproxy/serviceproxy.h"

namespace platform::serviceproxy {
namespace {

// Takes an unsigned byte so that values from 0x80 up fail the range check instead of turning
// negative.
bool TokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!TokenByte(c)) return false;
  }
  return true;
}

bool ValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The value without its optional double quotes; nullopt when it holds a byte no cookie may.
std::optional<std::string> ParseValue(std::string_view v) {
  // The length check keeps a lone quote from counting as both ends; it then fails ValueByte below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (!ValueByte(c)) return std::nullopt;
  }
  return std::string(v);
}

// A value with a blank or comma is quoted, as browsers expect.
std::string WriteValue(const std::string& v) {
  if (v.find_first_of(" ,") != std::string::npos) return "\"" + v + "\"";
  return v;
}

std::string Trim(std::string_view s) { return std::string(base::strings::TrimSpaceASCII(s)); }

struct Pair {
  std::string name, value;
};

// Splits at the first equals sign, so a=b=c gives the name a and the value b=c. Blanks are trimmed
// before the quotes come off, so blanks inside the quotes survive.
std::optional<Pair> ParsePair(std::string_view part) {
  std::string p = Trim(part);
  size_t eq = p.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string name = Trim(std::string_view(p).substr(0, eq));
  if (!ValidName(name)) return std::nullopt;
  auto value = ParseValue(Trim(std::string_view(p).substr(eq + 1)));
  if (!value) return std::nullopt;
  return Pair{std::move(name), std::move(*value)};
}

bool AttributeValueOK(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == ';') return false;
  }
  return true;
}

}  // namespace

std::string FilterRequestCookies(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      auto pair = ParsePair(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (!pair || Protected(pair->name)) continue;
      // The separator depends on what was kept, so a dropped first cookie leaves no stray "; " at
      // the front.
      if (!out.empty()) out += "; ";
      out += pair->name + "=" + WriteValue(pair->value);
    }
  }
  return out;
}

std::vector<std::string> FilterSetCookies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string_view rest = line;
    size_t semi = rest.find(';');
    auto pair = ParsePair(rest.substr(0, semi));
    if (!pair || Protected(pair->name)) continue;
    std::string text = pair->name + "=" + WriteValue(pair->value);
    std::string path, domain, expires, max_age, same_site;
    bool secure = false, http_only = false, partitioned = false;
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!rest.empty()) {
      semi = rest.find(';');
      std::string attr = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = attr.find('=');
      std::string key = base::strings::ToLowerASCII(Trim(std::string_view(attr).substr(0, eq)));
      std::string val = eq == std::string::npos ? "" : Trim(std::string_view(attr).substr(eq + 1));
      // A bad attribute value costs only that attribute; the cookie itself is still passed on.
      if (!AttributeValueOK(val)) continue;
      if (key == "secure") {
        secure = true;
      } else if (key == "httponly") {
        http_only = true;
      } else if (key == "partitioned") {
        partitioned = true;
      } else if (key == "path") {
        path = val;
      } else if (key == "domain") {
        // One leading dot is removed, so .example.com becomes example.com. An empty value, or one
        // with a space or quote, leaves an earlier Domain in place.
        if (!val.empty() && val.front() == '.') val.erase(0, 1);
        if (!val.empty() && val.find_first_of(" \"") == std::string::npos) domain = val;
      } else if (key == "expires") {
        expires = val;
      } else if (key == "max-age") {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
        // The whole text must be one number that fits 64 bits: 10x, 007 and an overflowing value
        // are ignored, while 0 and -5 are taken.
        if (ec == std::errc() && p == val.data() + val.size() && !val.empty() && (val[0] != '0' || val.size() == 1)) {
          // Zero and negative ages both become 0, which tells the browser to expire the cookie at
          // once. As text, "0" stays distinct from an absent attribute, so it is still written
          // below.
          max_age = std::to_string(n <= 0 ? 0 : n);
        }
      } else if (key == "samesite") {
        std::string lower = base::strings::ToLowerASCII(val);
        // Only these three values are taken, in any letter case; another value leaves the earlier
        // setting unchanged.
        if (lower == "lax") same_site = "Lax";
        if (lower == "strict") same_site = "Strict";
        if (lower == "none") same_site = "None";
      }
    }
    // Writing after the loop gives each attribute at most once, whatever its order or repetition
    // in the line.
    if (!path.empty()) text += "; Path=" + path;
    if (!domain.empty()) text += "; Domain=" + domain;
    if (!expires.empty()) text += "; Expires=" + expires;
    if (!max_age.empty()) text += "; Max-Age=" + max_age;
    if (http_only) text += "; HttpOnly";
    if (secure) text += "; Secure";
    if (!same_site.empty()) text += "; SameSite=" + same_site;
    if (partitioned) text += "; Partitioned";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace platform::serviceproxy
