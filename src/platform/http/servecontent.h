#pragma once
// Serving a byte stream with the standard conditional and range handling: Last-Modified,
// If-Match and If-Unmodified-Since (412), If-None-Match (against the ETag header already set on
// the writer; 304 for GET and HEAD), If-Modified-Since (304), If-Range, one byte range (206;
// 416 when it cannot be satisfied; several ranges are answered with the whole content) and
// HEAD (headers only). The content is read on demand, never held whole.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/http/handler.h"

namespace platform::http {

struct Content {
  uint64_t size = 0;
  // Fills `buf` with up to `n` bytes from `offset`; the count read (0 only at the end).
  std::function<base::Result<size_t>(uint64_t offset, char* buf, size_t n)> read_at;
  // Seconds since the Unix epoch; sets Last-Modified and takes part in the date conditions.
  std::optional<int64_t> modified;
};

// Content over an open file descriptor (not owned; it must stay open while serving).
Content FileContent(int fd, uint64_t size, std::optional<int64_t> modified);
// Content over bytes that outlive the serving.
Content BytesContent(std::string_view bytes);

// Answers `req` (GET or HEAD) from `content`. The caller sets Content-Type and any ETag first.
// A failure to read the content once the header has gone out is returned (the answer is then
// cut short); everything else is an answer.
base::Error ServeContent(ResponseWriter& w, const Request& req, const Content& content);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unix_seconds);
// IMF-fixdate, RFC 850 and asctime forms; nullopt when none fits.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace platform::http
