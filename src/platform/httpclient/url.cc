#include "platform/httpclient/url.h"

#include <curl/curl.h>

#include "base/format.h"
#include "base/strings.h"

namespace platform::httpclient {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

constexpr char kHex[] = "0123456789ABCDEF";

std::string FormEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string URL::HostPort() const { return port.empty() ? host : host + ":" + port; }

std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_user_info) out += user_info + "@";
  out += HostPort();
  out += path;
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return base::Errorf("parse {}: missing protocol scheme", base::Quote(text));
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Errorf("parse {}: invalid scheme", base::Quote(text));
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return base::Errorf("parse {}: invalid character in URL", base::Quote(text));
    }
  }
  u.scheme = base::strings::ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_user_info = true;
    u.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("parse {}: missing ']' in host", base::Quote(text));
    u.host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return base::Errorf("parse {}: invalid port", base::Quote(text));
      u.port = std::string(authority.substr(1));
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    u.host = std::string(authority.substr(0, c));
    u.port = std::string(authority.substr(c + 1));
  } else {
    u.host = std::string(authority);
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') return base::Errorf("parse {}: invalid port", base::Quote(text));
  }
  size_t q = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, q));
  rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
  if (!rest.empty() && rest.front() == '?') {
    size_t hash = rest.find('#');
    u.has_query = true;
    u.raw_query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(1));
  }
  return u;
}

base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  if (h == nullptr) return base::Error::New("resolve URL: out of memory");
  struct Free {
    CURLU* h;
    ~Free() { curl_url_cleanup(h); }
  } free_on_exit{h};
  if (curl_url_set(h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Errorf("parse {}: invalid URL", base::Quote(base));
  }
  if (curl_url_set(h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return base::Errorf("parse {}: invalid URL", base::Quote(ref));
  }
  char* out = nullptr;
  if (curl_url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) {
    return base::Errorf("resolve {}: invalid URL", base::Quote(ref));
  }
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

std::string EncodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

std::multimap<std::string, std::string> DecodeQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto k = FormUnescape(piece.substr(0, eq));
    auto v = FormUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (k && v) out.emplace(*k, *v);
  }
  return out;
}

std::string EscapePathSegment(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::httpclient
