#pragma once
// Absolute URLs as the update feed and the release notes use them: split into their parts as
// written (nothing is decoded or normalised), rebuilt, and resolved against a base.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::httpclient {

struct URL {
  std::string scheme;  // lower case
  bool has_user_info = false;
  std::string user_info;
  std::string host;  // as written, without the port
  std::string port;  // as written; empty when none
  std::string path;
  bool has_query = false;
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;

  // host, or host:port when a port was written.
  std::string HostPort() const;
  std::string String() const;
};

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]"; an error for anything else.
base::Result<URL> ParseURL(std::string_view text);

// `ref` (absolute or relative) resolved against the absolute `base`.
base::Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

// Query text in the standard form encoding, names sorted (and values in order per name).
std::string EncodeQuery(const std::multimap<std::string, std::string>& values);
// Decodes "a=1&b=2" ("+" is a blank, %XX escapes); pieces that do not decode are dropped.
std::multimap<std::string, std::string> DecodeQuery(std::string_view query);
// A value escaped to stand as one path segment.
std::string EscapePathSegment(std::string_view value);

}  // namespace platform::httpclient
