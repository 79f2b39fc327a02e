/*
 * Runs ServeFile against real files in a temporary directory and checks the status, headers and
 * body it leaves in the response. A fixture writes a ten-byte file with a fixed modification time,
 * so ranges and dates can be worked out by hand. One test walks a table of single-answer requests,
 * one compares a multipart body byte for byte, and one feeds in paths that must be refused.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "platform/httpmsg/message.h"
#include "platform/imageasset/imageasset.h"

namespace platform::imageasset {
namespace {

namespace fs = std::filesystem;
using httpmsg::Request;
using httpmsg::Response;

// The content's digits equal their own offsets, so an expected body shows at once which bytes were
// picked.
class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::WriteFileOrDie(path_, "0123456789");
    // 2025-01-02T03:04:05Z, seen as "Thu, 02 Jan 2025 03:04:05 GMT".
    struct timespec times[2] = {{1735787045, 500000000}, {1735787045, 500000000}};
    // The half second checks that the fraction is dropped: if it took part in the comparison, the
    // file would look newer than its own Last-Modified.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  Response Serve(Request req) {
    Response res;
    EXPECT_TRUE(ServeFile(res, req, path_, "image/png"));
    return res;
  }
  // Must stay declared before `path_`, whose initializer calls dir_.Join.
  base::testing::TempDir dir_;
  std::string path_ = dir_.Join("avatar.png");
};

TEST_F(ServeFileTest, AnswersPlainConditionalAndRangeRequests) {
  // An empty `content_range` stands for a response without that header.
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::string kModified = "Thu, 02 Jan 2025 03:04:05 GMT";
  // The dates sit on the boundary: the file's own second gives 304, one second earlier gives 200.
  // In the last case two ranges of 9 bytes total 18, more than the 10 stored, so the whole file is
  // expected.
  const Case kCases[] = {
      {"plain", "GET", {}, 200, "0123456789", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"not modified since", "GET", {{"If-Modified-Since", kModified}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", "Thu, 02 Jan 2025 03:04:04 GMT"}}, 200, "0123456789", ""},
      {"unparsable date", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "0123456789", ""},
      {"none-match wins over the date",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModified}},
       200,
       "0123456789",
       ""},
      {"none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", "Thu, 02 Jan 2025 03:04:04 GMT"}}, 412, "", ""},
      {"if-match without tag", "GET", {{"If-Match", "\"x\""}}, 412, "", ""},
      {"first bytes", "GET", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end beyond the file", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"unsatisfiable", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed range", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"if-range matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", kModified}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale",
       "GET",
       {{"Range", "bytes=0-0"}, {"If-Range", "Wed, 01 Jan 2025 00:00:00 GMT"}},
       200,
       "0123456789",
       ""},
      {"ranges over the size", "GET", {{"Range", "bytes=0-8,1-9"}}, 200, "0123456789", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    Response res = Serve(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.GetOr("Content-Range"), c.content_range);
    // These three headers are set before the conditions are evaluated, so they are expected for
    // 304, 412 and 416 too.
    EXPECT_EQ(res.headers.GetOr("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(res.headers.GetOr("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.headers.GetOr("Last-Modified"), kModified);
    // The other statuses differ: 416 switches to text/plain, 304 removes the type, and 412 returns
    // before Accept-Ranges is set.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(res.headers.GetOr("Content-Type"), "image/png");
      EXPECT_EQ(res.headers.GetOr("Accept-Ranges"), "bytes");
    }
    if (c.status == 304) {
      EXPECT_FALSE(res.headers.Has("Content-Type"));
    }
  }
}

TEST_F(ServeFileTest, SendsSeveralRangesAsMultipart) {
  Request req;
  req.headers.Add("Range", "bytes=0-1,5-6");
  Response res = Serve(req);
  EXPECT_EQ(res.status, 206);
  std::string type = res.headers.GetOr("Content-Type");
  ASSERT_THAT(type, ::testing::StartsWith("multipart/byteranges; boundary="));
  // The boundary is random, so it is read back from the header and used to build the expected
  // body.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(res.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: image/png\r\n\r\n01\r\n--" +
                          boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: image/png\r\n\r\n56\r\n--" +
                          boundary + "--\r\n");
  // The length covers the delimiters and part headers, not just the four picture bytes.
  EXPECT_EQ(res.headers.GetOr("Content-Length"), std::to_string(res.body.size()));
}

// The odd status 599 is a marker: if it survives along with empty headers and body, ServeFile
// wrote nothing before giving up.
TEST_F(ServeFileTest, LeavesTheResponseAloneForUnusableFiles) {
  // The link leads to a servable picture, so it can be refused only for being a link.
  fs::create_symlink(path_, dir_.Join("link.png"));
  fs::create_directories(dir_.Join("folder.png"));
  // One byte over the limit passes the lstat check and is stopped by the size check after the
  // open.
  base::testing::WriteFileOrDie(dir_.Join("big.png"), std::string(kMaxStoredBytes + 1, 'x'));
  ASSERT_EQ(::mkfifo(dir_.Join("fifo.png").c_str(), 0600), 0);
  for (const char* name : {"link.png", "folder.png", "big.png", "missing.png", "fifo.png"}) {
    SCOPED_TRACE(name);
    Response res;
    res.status = 599;
    EXPECT_FALSE(ServeFile(res, Request{}, dir_.Join(name), "image/png"));
    EXPECT_EQ(res.status, 599);
    EXPECT_TRUE(res.headers.fields().empty());
    EXPECT_TRUE(res.body.empty());
  }
}

}  // namespace
}  // namespace platform::imageasset
