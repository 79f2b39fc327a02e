#pragma once
// A small transport-neutral HTTP request and response, for handlers that do not need
// streaming (file serving, images, JSON answers). The HTTP server and the window's custom
// scheme handler adapt their own messages to and from these.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace platform::httpmsg {

// Names compare without regard to ASCII case. Inline with the length first: most names a
// look-up meets differ in length, and every request compares its fields a few dozen times.
inline bool HeaderNameEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Equal apart from the case bit, and a letter.
    if ((x ^ y) != 0x20 || static_cast<unsigned char>((x | 0x20) - 'a') > 'z' - 'a') return false;
  }
  return true;
}

// Header fields in arrival order; names compare without regard to ASCII case. A connection
// keeps one request's and one answer's fields for all its requests: the strings of cleared and
// deleted fields are kept (up to a bound) and filled again by the next fields added, so an
// ordinary request's fields cost no allocation.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  // A copy takes the fields, not the kept storage.
  Headers(const Headers& o) : fields_(o.fields_) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) fields_ = o.fields_;
    return *this;
  }
  Headers(Headers&&) noexcept = default;
  Headers& operator=(Headers&&) noexcept = default;

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one, added last.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes the fields of every one of `names`, in one pass.
  void DelEach(std::initializer_list<std::string_view> names);
  // Removes every field (their storage is kept for reuse).
  void Clear();
  // The first value of that name.
  std::optional<std::string> Get(std::string_view name) const;
  // The same without a copy: valid until the fields change.
  std::optional<std::string_view> Find(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> Values(std::string_view name) const;
  // How many fields have that name.
  size_t Count(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  void Keep(Field&& f);

  std::vector<Field> fields_;
  // Fields no longer in use whose strings keep their storage; never read.
  std::vector<Field> spare_;
};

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
