// Serving stored pictures over HTTP by the rules of RFC 9110: Last-Modified, conditional
// requests and byte ranges. The file has no entity tag, so the validators are dates only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/httpmsg/message.h"
#include "platform/imageasset/imageasset.h"

namespace platform::imageasset {
namespace {

using base::strings::TrimBlanks;
using httpmsg::Request;
using httpmsg::Response;

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> ParseHttpDate(std::string_view text) {
  static constexpr const char* kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  std::string s(text);
  for (const char* layout : kLayouts) {
    struct tm tm;
    // strptime fills in just the fields its layout names, so the rest of `tm` has to be zero
    // before timegm reads it.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), layout, &tm);
    // The text must end where the layout ends, so a valid date with trailing characters is
    // refused. timegm reads the fields as UTC, the counterpart of gmtime_r in HttpDate.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// A stretch of the content, already clipped to it: start counts from zero, and start + length does
// not exceed the size given to ParseRange.
struct Range {
  int64_t start;
  int64_t length;
};

// Parses a "bytes=" Range header against a content of `size` bytes. nullopt: the header is
// invalid or no range overlaps the content (416).
std::optional<std::vector<Range>> ParseRange(std::string_view header, int64_t size) {
  static constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::vector<Range> ranges;
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = TrimBlanks(rest.substr(0, comma));
    // Blank list elements are skipped. A header with nothing else, such as "bytes=,", gives an
    // empty list rather than nullopt, and ServeContent then sends the whole content with 200.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view first = TrimBlanks(part.substr(0, dash)), last = TrimBlanks(part.substr(dash + 1));
      auto number = [](std::string_view s) -> std::optional<int64_t> {
        // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum can't
        // overflow. Signs are no digits, so "--5" is invalid.
        if (s.empty() || s.size() > 18) return std::nullopt;
        int64_t v = 0;
        for (char c : s) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + (c - '0');
        }
        return v;
      };
      Range r{};
      if (first.empty()) {
        // A suffix: the last N bytes.
        std::optional<int64_t> n = number(last);
        if (!n) return std::nullopt;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the content means all of it: for size 10, "-2" gives {8, 2} and
          // "-100" gives {0, 10}.
          int64_t take = std::min(*n, size);
          r = {size - take, take};
          ranges.push_back(r);
        }
      } else {
        std::optional<int64_t> a = number(first);
        if (!a) return std::nullopt;
        // A start past the end is remembered, not refused at once, since another range in the list
        // may still overlap. For size 10, "20-30,0-3" yields just {0, 4}.
        if (*a >= size) {
          no_overlap = true;
        } else {
          int64_t end = size - 1;
          if (!last.empty()) {
            std::optional<int64_t> b = number(last);
            if (!b || *b < *a) return std::nullopt;
            // Both ends are inclusive, so the last valid end is size - 1: "8-100" of 10 bytes is
            // cut to 8-9 and stored as {8, 2}.
            end = std::min(*b, size - 1);
          }
          ranges.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (no_overlap && ranges.empty()) return std::nullopt;
  return ranges;
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Result of one precondition. kNone means the header is absent or holds an unusable date, which
// lets ServeContent turn to the date header instead or carry on; kTrue means it was evaluated and
// passed.
enum class Outcome { kNone, kTrue, kFalse };

Outcome CheckIfMatch(const Request& req) {
  std::optional<std::string> h = req.headers.Get("If-Match");
  if (!h) return Outcome::kNone;
  // Without an entity tag only "*" can match.
  for (std::string_view rest = *h; !rest.empty();) {
    size_t comma = rest.find(',');
    if (TrimBlanks(rest.substr(0, comma)) == "*") return Outcome::kTrue;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return Outcome::kFalse;
}

Outcome CheckIfNoneMatch(const Request& req) {
  std::optional<std::string> h = req.headers.Get("If-None-Match");
  if (!h) return Outcome::kNone;
  for (std::string_view rest = *h; !rest.empty();) {
    size_t comma = rest.find(',');
    if (TrimBlanks(rest.substr(0, comma)) == "*") return Outcome::kFalse;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return Outcome::kTrue;
}

// Compares `modified` with the date in header `name`. With `modified_since` the condition holds if
// the content is newer than the date, without it if the content is not newer. An equal date counts
// as not newer, so If-Modified-Since with the exact Last-Modified gives kFalse and a 304.
Outcome CheckDate(const Request& req, std::string_view name, time_t modified, bool modified_since) {
  std::optional<std::string> h = req.headers.Get(name);
  if (!h || h->empty()) return Outcome::kNone;
  std::optional<time_t> t = ParseHttpDate(*h);
  if (!t) return Outcome::kNone;
  bool not_after = modified <= *t;
  if (modified_since) return not_after ? Outcome::kFalse : Outcome::kTrue;
  return not_after ? Outcome::kTrue : Outcome::kFalse;
}

std::string Boundary() {
  unsigned char raw[15];
  if (base::RandomBytes(raw)) {
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Strips the headers that describe a body, as a 304 has none. Last-Modified and the Cache-Control
// set by ServeFile stay for the client's stored copy.
void NotModified(Response& res) {
  res.headers.Del("Content-Type");
  res.headers.Del("Content-Length");
  res.headers.Del("Content-Encoding");
  res.status = 304;
  res.body.clear();
}

// Answers with `content` dated `modified` (whole seconds).
void ServeContent(Response& res, const Request& req, const std::string& content, time_t modified) {
  if (modified > 0) res.headers.Set("Last-Modified", HttpDate(modified));
  Outcome match = CheckIfMatch(req);
  // If-Unmodified-Since counts only when If-Match is absent. If the deciding one fails, the answer
  // is 412 before the range is looked at.
  if (match == Outcome::kNone) match = CheckDate(req, "If-Unmodified-Since", modified, false);
  if (match == Outcome::kFalse) {
    res.status = 412;
    res.body.clear();
    return;
  }
  Outcome none_match = CheckIfNoneMatch(req);
  if (none_match == Outcome::kFalse) {
    if (IsGetOrHead(req)) {
      NotModified(res);
    } else {
      res.status = 412;
      res.body.clear();
    }
    return;
  }
  // The date is consulted only without If-None-Match: a GET with some tag and a matching date gets
  // the full 200, not a 304.
  if (none_match == Outcome::kNone && IsGetOrHead(req) &&
      CheckDate(req, "If-Modified-Since", modified, true) == Outcome::kFalse) {
    NotModified(res);
    return;
  }
  std::optional<std::string> range = req.headers.Get("Range");
  if (range && IsGetOrHead(req)) {
    // If-Range with a date: the range holds only while the content is exactly that old.
    if (std::optional<std::string> if_range = req.headers.Get("If-Range")) {
      std::optional<time_t> t = ParseHttpDate(*if_range);
      // An If-Range that is no date, an entity tag for instance, also drops the range, and the
      // client gets the whole content.
      if (!t || *t != modified) range.reset();
    }
  } else {
    range.reset();
  }

  int64_t size = static_cast<int64_t>(content.size());
  res.headers.Set("Accept-Ranges", "bytes");
  std::string body;
  res.status = 200;
  if (range) {
    std::optional<std::vector<Range>> ranges = ParseRange(*range, size);
    if (!ranges) {
      res.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.headers.Set("X-Content-Type-Options", "nosniff");
      res.status = 416;
      res.body = "invalid range: failed to overlap\n";
      if (req.method == "HEAD") res.body.clear();
      return;
    }
    int64_t total = 0;
    // Overlapping bytes count twice: "0-8,1-9" of 10 bytes adds up to 18. Clearing the list then
    // leads to the last branch of the chain below, a plain 200.
    for (const Range& r : *ranges) total += r.length;
    if (total > size) ranges->clear();  // more than the whole: send it whole
    if (ranges->size() == 1) {
      const Range& r = (*ranges)[0];
      res.status = 206;
      res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      body = content.substr(r.start, r.length);
    } else if (ranges->size() > 1) {
      std::string boundary = Boundary();
      // Read before Content-Type is replaced below, because the parts repeat the picture's own
      // type.
      std::string type = res.headers.GetOr("Content-Type");
      for (size_t i = 0; i < ranges->size(); ++i) {
        const Range& r = (*ranges)[i];
        body += i == 0 ? "--" : "\r\n--";
        body += boundary;
        body += fmt::format("\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", r.start,
                            r.start + r.length - 1, size, type);
        body.append(content, r.start, r.length);
      }
      body += "\r\n--" + boundary + "--\r\n";
      res.status = 206;
      res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    } else {
      body = content;
    }
  } else {
    body = content;
  }
  // Taken before the body is dropped for HEAD, so HEAD reports the length GET would send.
  res.headers.Set("Content-Length", std::to_string(body.size()));
  res.body = req.method == "HEAD" ? std::string() : std::move(body);
}

}  // namespace

// Returns false when the path can't be opened and read as a regular file within kMaxStoredBytes,
// leaving the answer to the caller. True means the response is complete, even if it is a 304, 412
// or 416.
bool ServeFile(Response& response, const Request& request, const std::string& path, std::string_view content_type) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  // The path may be replaced after lstat: O_NOFOLLOW then refuses a link, and O_NONBLOCK keeps the
  // open from waiting on a FIFO. The device and inode comparison below catches another regular
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat now;
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || static_cast<size_t>(now.st_size) > kMaxStoredBytes ||
      now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
    ::close(fd);
    return false;
  }
  // Read before anything is written, so a failing read still leaves the response untouched.
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked again while reading, as the file may grow after fstat.
    if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxStoredBytes) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  response.headers.Set("Content-Type", std::string(content_type));
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
  // HTTP dates carry no fraction, so the whole second lets a date echoed by the client compare
  // equal.
  ServeContent(response, request, content, now.st_mtim.tv_sec);
  if (::close(fd) != 0 && errno != EINTR) {
    base::log::Printf("imageasset: close served image: {}", base::Errno("close", errno).Message());
  }
  return true;
}

}  // namespace platform::imageasset
