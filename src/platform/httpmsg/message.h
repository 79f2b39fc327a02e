#pragma once
// A small transport-neutral HTTP request and response, for handlers that do not need
// streaming (file serving, images, JSON answers). The HTTP server and the window's custom
// scheme handler adapt their own messages to and from these.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace platform::httpmsg {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Removes every field (the storage is kept for reuse).
  void Clear() { fields_.clear(); }
  // The first value of that name.
  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

inline bool HeaderNameEqual(std::string_view a, std::string_view b) { return base::strings::EqualFoldASCII(a, b); }

struct Request {
  std::string method = "GET";
  std::string path = "/";  // decoded path, without query
  std::string raw_query;   // after "?", as sent
  std::string host;        // the Host header or the URL authority
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" when known
  bool tls = false;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace platform::httpmsg
