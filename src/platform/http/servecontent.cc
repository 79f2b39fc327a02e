/*
 * Answers a request for a piece of content that can be read at offsets, honouring conditional and
 * range headers. ServeContent first weighs the preconditions against the ETag already set on the
 * response and the modification time, and may end there with 304 or 412. It then settles on the
 * whole content or one byte range, sends the headers, and has WriteBody copy the bytes through
 * `read_at`. FileContent and BytesContent build such contents over a descriptor or a memory block
 * that they do not own, which must stay valid as long as the content is read.
 */
#include "platform/http/servecontent.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace platform::http {
namespace {

std::string_view Trim(std::string_view s) { return base::strings::TrimBlanks(s); }

// Splits a list header at commas; each element trimmed.
template <class F>
bool AnyElement(std::string_view list, F&& pred) {
  // Stops at the first element `pred` accepts. An empty list still gives one call, with an empty
  // element.
  while (true) {
    size_t comma = list.find(',');
    if (pred(Trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

// If-Match uses the strong comparison, If-None-Match the weak one.
bool StrongMatch(std::string_view list, std::string_view etag) {
  // A missing or weak ETag can satisfy only "*", and a missing one not even that.
  if (etag.empty() || IsWeak(etag)) return Trim(list) == "*" && !etag.empty();
  return AnyElement(list, [&](std::string_view t) { return t == "*" || (!IsWeak(t) && t == etag); });
}
bool WeakMatch(std::string_view list, std::string_view etag) {
  if (Trim(list) == "*") return !etag.empty();
  if (etag.empty()) return false;
  // Weakness is ignored on both sides: W/"a" matches "a".
  return AnyElement(list, [&](std::string_view t) { return Opaque(t) == Opaque(etag); });
}

struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeResult { kNone, kOne, kMany, kUnsatisfiable, kInvalid };

bool Digits(std::string_view s, uint64_t& out) {
  // Nineteen digits stay below 2^64, so the sum cannot overflow. `out` may hold a partial value
  // after a failure.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Sets `one` only for kOne. With a size of 1000, "bytes=0-499" gives start 0 and length 500,
// "bytes=900-" gives 900 and 100, and "bytes=-200" gives 800 and 200.
RangeResult ParseRange(std::string_view header, uint64_t size, Range& one) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeResult::kInvalid;
  header.remove_prefix(6);
  std::vector<Range> ranges;
  bool overlap_failed = false;
  // The predicate returns true for a malformed element, so one bad element ends the walk and makes
  // the whole header invalid.
  bool ok = !AnyElement(header, [&](std::string_view element) {
    if (element.empty()) return false;  // empty elements are allowed
    size_t dash = element.find('-');
    if (dash == std::string_view::npos) return true;
    std::string_view a = Trim(element.substr(0, dash)), b = Trim(element.substr(dash + 1));
    Range r;
    if (a.empty()) {
      uint64_t n = 0;
      if (b.find('-') != std::string_view::npos || !Digits(b, n)) return true;
      // A range that selects nothing is dropped, not an error: with a size of 1000,
      // "bytes=0-9,5000-" still yields the single range 0-9.
      if (n == 0 || size == 0) {
        overlap_failed = true;
        return false;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t start = 0;
      if (!Digits(a, start)) return true;
      if (start >= size) {
        overlap_failed = true;
        return false;
      }
      r.start = start;
      if (b.empty()) {
        r.length = size - start;
      } else {
        uint64_t end = 0;
        if (!Digits(b, end) || end < start) return true;
        // `start` is below `size` here, so `size` is at least 1 and the subtraction cannot wrap.
        // An end past the content is cut: 900-5000 of 1000 bytes becomes 900-999, length 100.
        if (end >= size) end = size - 1;
        r.length = end - start + 1;
      }
    }
    ranges.push_back(r);
    return false;
  });
  if (!ok) return RangeResult::kInvalid;
  if (ranges.empty()) return overlap_failed ? RangeResult::kUnsatisfiable : RangeResult::kInvalid;
  if (ranges.size() > 1) return RangeResult::kMany;
  one = ranges[0];
  return RangeResult::kOne;
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

base::Error WriteBody(ResponseWriter& w, const Content& content, uint64_t offset, uint64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(length, 64 * 1024)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    auto n = content.read_at(offset, buf.data(), want);
    if (!n.ok()) return n.error();
    // The headers have already promised the length, so content that ends early can only be
    // reported as an error. Reads shorter than asked are fine; the loop goes on from where they
    // stopped.
    if (*n == 0) return base::Errorf("content ended {} bytes early", length);
    if (base::Error err = w.Write(std::string_view(buf.data(), *n))) return err;
    offset += *n;
    length -= *n;
  }
  return {};
}

// Removes the fields describing a body that a 304 does not carry; ETag and Last-Modified stay.
void NotModified(ResponseWriter& w) {
  w.headers().Del("Content-Type");
  w.headers().Del("Content-Length");
  w.headers().Del("Content-Encoding");
  w.WriteHeader(304);
}

}  // namespace

// `size` is taken as given. If the file shrinks later, a read returns 0 and WriteBody fails; if it
// grows, the extra bytes are not sent.
Content FileContent(int fd, uint64_t size, std::optional<int64_t> modified) {
  Content c;
  c.size = size;
  c.modified = modified;
  c.read_at = [fd](uint64_t offset, char* buf, size_t n) -> base::Result<size_t> {
    while (true) {
      // pread leaves the descriptor's file position alone, so reads at different offsets do not
      // disturb each other.
      ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Errno("read", "", errno);
    }
  };
  return c;
}

Content BytesContent(std::string_view bytes) {
  Content c;
  c.size = bytes.size();
  c.read_at = [bytes](uint64_t offset, char* buf, size_t n) -> base::Result<size_t> {
    if (offset >= bytes.size()) return size_t{0};
    size_t take = std::min<size_t>(n, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes.data() + offset, take);
    return take;
  };
  return c;
}

// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". strftime takes day and month names from the process's
// time locale, so the English names need the C locale.
std::string FormatHTTPDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char out[64];
  size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(out, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(Trim(text));
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // A fresh `tm` for each form keeps fields set by a failed attempt out of the next one.
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), form, &tm);
    // The form must use up the whole text; trailing characters make it fail. timegm reads the
    // fields as UTC, whatever the local time zone.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

// The caller sets ETag and Content-Type on `w` beforehand. An error comes only from copying the
// body, when the status is already sent; 304, 412 and 416 answers return no error.
base::Error ServeContent(ResponseWriter& w, const Request& req, const Content& content) {
  auto& h = w.headers();
  // 0 stands for an unknown time.
  const int64_t modified = content.modified.value_or(0) > 0 ? *content.modified : 0;
  if (modified != 0) h.Set("Last-Modified", FormatHTTPDate(modified));
  std::string etag = h.GetOr("ETag");

  // Preconditions, in the order the HTTP semantics give them.
  if (auto im = req.headers.Get("If-Match")) {
    if (!StrongMatch(*im, etag)) {
      WriteText(w, 412, "Precondition Failed");
      return {};
    }
  } else if (auto ius = req.headers.Get("If-Unmodified-Since"); ius && modified != 0) {
    // A date that does not parse is ignored, as if the header were absent.
    if (auto t = ParseHTTPDate(*ius); t && modified > *t) {
      WriteText(w, 412, "Precondition Failed");
      return {};
    }
  }
  if (auto inm = req.headers.Get("If-None-Match")) {
    if (WeakMatch(*inm, etag)) {
      if (IsGetOrHead(req)) {
        NotModified(w);
      } else {
        WriteText(w, 412, "Precondition Failed");
      }
      return {};
    }
  } else if (auto ims = req.headers.Get("If-Modified-Since"); ims && modified != 0 && IsGetOrHead(req)) {
    if (auto t = ParseHTTPDate(*ims); t && modified <= *t) {
      NotModified(w);
      return {};
    }
  }

  h.Set("Accept-Ranges", "bytes");
  uint64_t offset = 0, length = content.size;
  int status = 200;
  std::optional<std::string> range = req.headers.Get("Range");
  if (range && !IsGetOrHead(req)) range.reset();
  if (range) {
    if (auto ir = req.headers.Get("If-Range")) {
      std::string_view v = Trim(*ir);
      bool current = false;
      if (v.starts_with("\"") || v.starts_with("W/")) {
        // A part may be joined to bytes the client already has, so only equal strong tags count.
        current = !etag.empty() && !IsWeak(v) && !IsWeak(etag) && v == etag;
      } else if (modified != 0) {
        auto t = ParseHTTPDate(v);
        // The date must be equal, not merely as late as the content's. If the validator fails, the
        // range is dropped and the whole content goes out with 200.
        current = t && *t == modified;
      }
      if (!current) range.reset();
    }
  }
  if (range) {
    Range one;
    switch (ParseRange(*range, content.size, one)) {
      case RangeResult::kOne:
        offset = one.start;
        length = one.length;
        status = 206;
        // The last position is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000".
        // A kOne range is at least one byte long, so the subtraction cannot wrap.
        h.Set("Content-Range", fmt::format("bytes {}-{}/{}", one.start, one.start + one.length - 1, content.size));
        break;
      case RangeResult::kUnsatisfiable:
        h.Set("Content-Range", fmt::format("bytes */{}", content.size));
        WriteText(w, 416, "invalid range: failed to overlap");
        return {};
      case RangeResult::kInvalid:
        WriteText(w, 416, "invalid range");
        return {};
      // Several ranges are answered with the whole content and status 200, as the defaults above
      // stand.
      case RangeResult::kMany:
      case RangeResult::kNone:
        break;
    }
  }
  // Set once the range is settled, so that it gives the part's length. HEAD gets the same status
  // and headers as GET, without the body.
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.method == "HEAD" || length == 0) return {};
  return WriteBody(w, content, offset, length);
}

}  // namespace platform::http
