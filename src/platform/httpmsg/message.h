#pragma once
// A small transport-neutral HTTP request and response, for handlers that do not need
// streaming (file serving, images, JSON answers). The HTTP server and the window's custom
// scheme handler adapt their own messages to and from these.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Eight bytes at a time: many names share a long prefix ("x-tarnwick-", "x-forwarded-").
inline bool HeaderNameEqual(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // Bytes that differ must differ in the case bit alone, and be letters.
  auto bytes_equal = [](const char* x, const char* y, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      unsigned char p = static_cast<unsigned char>(x[i]), q = static_cast<unsigned char>(y[i]);
      if (p == q) continue;
      if ((p ^ q) != 0x20 || static_cast<unsigned char>((p | 0x20) - 'a') > 'z' - 'a') return false;
    }
    return true;
  };
  if (n < 8) return bytes_equal(a.data(), b.data(), n);
  auto words_equal = [&](size_t at) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x == y) return true;
    if (((x ^ y) & ~0x2020202020202020ull) != 0) return false;
    return bytes_equal(a.data() + at, b.data() + at, 8);
  };
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    if (!words_equal(at)) return false;
  }
  // The last eight bytes, overlapping those already compared.
  return at == n || words_equal(n - 8);
}

using HeaderField = std::pair<std::string, std::string>;

// A view of header fields in order, valid until they change.
class HeaderFields {
 public:
  using value_type = HeaderField;
  using iterator = const HeaderField*;
  using const_iterator = const HeaderField*;

  HeaderFields(const HeaderField* begin, size_t size) : begin_(begin), size_(size) {}
  const HeaderField* begin() const { return begin_; }
  const HeaderField* end() const { return begin_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const HeaderField& operator[](size_t i) const { return begin_[i]; }

  friend bool operator==(HeaderFields a, HeaderFields b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(HeaderFields a, const std::vector<HeaderField>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  const HeaderField* begin_;
  size_t size_;
};

// Header fields in arrival order; names compare without regard to ASCII case. A connection
// keeps one request's and one answer's fields for all its requests: cleared and deleted fields
// keep their strings (up to a bound) for the next fields added, so an ordinary request's fields
// cost no allocation. Names and values given must not point into these fields.
class Headers {
 public:
  Headers() = default;
  // A copy takes the fields, not the kept storage.
  Headers(const Headers& o)
      : slots_(o.slots_.begin(), o.slots_.begin() + static_cast<std::ptrdiff_t>(o.n_)), n_(o.n_) {}
  Headers& operator=(const Headers& o) {
    if (this != &o) {
      Clear();
      for (const auto& [name, value] : o.fields()) Add(name, value);
    }
    return *this;
  }
  Headers(Headers&& o) noexcept : slots_(std::move(o.slots_)), n_(std::exchange(o.n_, 0)) { o.slots_.clear(); }
  Headers& operator=(Headers&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      n_ = std::exchange(o.n_, 0);
      o.slots_.clear();
    }
    return *this;
  }

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one, added last.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name) { DelEach({name}); }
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
  HeaderFields fields() const { return HeaderFields(slots_.data(), n_); }

 private:
  // The fields are the first n_ slots; the rest keep the strings of fields no longer in use.
  std::vector<HeaderField> slots_;
  size_t n_ = 0;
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
