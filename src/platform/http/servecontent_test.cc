/*
 * Runs one ten-byte content through ServeContent under a table of request headers, then checks the
 * date formatter and parser against fixed text. Each table row becomes a new request and a new
 * recorder, so no header or body carries over between rows. The rows share one ETag and one
 * modification time, and their conditions hit or miss against those two.
 */
#include "platform/http/servecontent.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

constexpr int64_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// One request and the answer expected to it, filled by position, so the field order must match the
// rows. An empty content_range means that no Content-Range value is expected, and it also selects
// the expected length below.
struct Case {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  std::string content_range;
};

TEST(ServeContent, ConditionsAndRanges) {
  const std::string data = "0123456789";
  // "now" is the content's own modification time, not the clock. The other two lie ten seconds
  // either side, well beyond the one-second resolution of an HTTP date.
  const std::string now = FormatHTTPDate(kModified), before = FormatHTTPDate(kModified - 10),
                    after = FormatHTTPDate(kModified + 10);
  const std::vector<Case> cases = {
      {"plain", "GET", {}, 200, data, ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"open range", "GET", {{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {"end past size", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"head range", "HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10"},
      {"unsatisfiable", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed range", "GET", {{"Range", "bytes=x-"}}, 416, "invalid range\n", ""},
      {"several ranges serve all", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, data, ""},
      {"if-none-match hit", "GET", {{"If-None-Match", "\"v1\""}}, 304, "", ""},
      {"if-none-match weak hit", "GET", {{"If-None-Match", "W/\"v1\", \"x\""}}, 304, "", ""},
      {"if-none-match miss", "GET", {{"If-None-Match", "\"v2\""}}, 200, data, ""},
      {"if-none-match wins over date",
       "GET",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}},
       200,
       data,
       ""},
      {"if-modified-since same", "GET", {{"If-Modified-Since", now}}, 304, "", ""},
      {"if-modified-since later", "GET", {{"If-Modified-Since", after}}, 304, "", ""},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", before}}, 200, data, ""},
      {"if-modified-since garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, data, ""},
      {"if-match miss", "GET", {{"If-Match", "\"v2\""}}, 412, "Precondition Failed\n", ""},
      {"if-match hit", "GET", {{"If-Match", "\"v1\""}}, 200, data, ""},
      {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", before}}, 412, "Precondition Failed\n", ""},
      {"if-unmodified-since same", "GET", {{"If-Unmodified-Since", now}}, 200, data, ""},
      {"if-range stale etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, data, ""},
      {"if-range current etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206, "01", "bytes 0-1/10"},
      {"if-range current date", "GET", {{"Range", "bytes=0-1"}, {"If-Range", now}}, 206, "01", "bytes 0-1/10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    Recorder w;
    // Set before the call because the If-Match, If-None-Match and If-Range rows are compared with
    // it.
    w.headers().Set("ETag", "\"v1\"");
    w.headers().Set("Content-Type", "text/plain");
    Content content = BytesContent(data);
    // BytesContent takes no date, so it is set here; the date rows and Last-Modified depend on it.
    content.modified = kModified;
    // A 304, 412 or 416 is still an answer, so no row expects an error.
    EXPECT_FALSE(ServeContent(w, req, content));
    EXPECT_EQ(w.response().status, c.status);
    EXPECT_EQ(w.response().body, c.body);
    EXPECT_EQ(w.response().headers.GetOr("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      // HEAD has no body to measure: the plain row expects the full 10, and the row for bytes 2-4
      // expects 4 - 2 + 1 = 3.
      EXPECT_EQ(w.response().headers.GetOr("Content-Length"),
                std::to_string(c.content_range.empty() ? data.size() : (c.body.empty() ? 3 : c.body.size())));
      EXPECT_EQ(w.response().headers.GetOr("Last-Modified"), now);
    }
    if (c.status == 304) {
      EXPECT_FALSE(w.response().headers.Has("Content-Type"));
    }
  }
}

TEST(ServeContent, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(kModified), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), kModified);
  // The two-digit year 23 has to come out as 2023.
  EXPECT_EQ(ParseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), kModified);
  EXPECT_EQ(ParseHTTPDate("Tue Nov 14 22:13:20 2023"), kModified);
  EXPECT_EQ(ParseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace platform::http
