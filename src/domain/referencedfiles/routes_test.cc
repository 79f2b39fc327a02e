// The routes on a real HTTP server over loopback, asked with curl.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json.h"
#include "base/process/process.h"
#include "base/strings.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/internal.h"
#include "platform/http/servecontent.h"
#include "platform/http/server.h"
#include "platform/imageasset/test_images.h"
#include "platform/webapp/testing/page_harness.h"

namespace domain::referencedfiles {
namespace {

using namespace internal;
using base::testing::IsOk;
namespace http = platform::http;
namespace pages = platform::webapp::testing;
namespace img = platform::imageasset::testing;

// Runs the Manager's middleware in a real server in front of a stub page handler, and checks
// status, headers and body as a client sees them. A test writes files into the fixture's temporary
// directory, turns their paths into capabilities with Cap and requests them with Curl, which
// parses the raw answer into a Reply. The archive is also unpacked with unzip and an HTML download
// is tried in Chromium; tests skip when their tool is not there. AttachmentDisposition is the
// exception, tested by a direct call without a server.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

struct Reply {
  int status = 0;
  platform::httpmsg::Headers headers;
  std::string body;
};

// Members are destroyed in reverse order, so the server goes before the Manager its handlers point
// to, and the directory goes last. Keep that order when adding fields.
struct Served : ::testing::Test {
  base::testing::TempDir dir;
  std::unique_ptr<Manager> m = Manager::New();
  std::unique_ptr<http::Server> server;
  int port = 0;

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees a port of 0 for this
    // reason.
    if (!base::process::LookPath("curl").ok()) GTEST_SKIP() << base::testing::MissingTool("curl is not installed");
    // Echoes the path, so a test can tell a request the middleware passed on from one it answered
    // itself.
    http::Handler ui = [](http::ResponseWriter& w, http::Request& req) { http::WriteText(w, 200, "ui " + req.path); };
    http::ServerOptions options;
    options.dispatch = http::Dispatch::kInline;  // as remote browsers are served
    server = std::make_unique<http::Server>(http::Chain(ui, {m->AssetMiddleware()}), options);
    // Port 0 lets the system pick a free one, so parallel runs do not collide. The number is read
    // back before the listener is moved into the server.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_THAT(l, IsOk());
    port = l->port();
    ASSERT_THAT(server->Serve(std::move(*l)), IsOk());
  }

  std::string Path(const std::string& name) { return dir.Join(name); }
  // Gets a capability the way the application does, by projecting an agent message with a Markdown
  // link to the file. Only newline and space are escaped, so a test path must not hold other
  // characters that are special in a link or URL, such as ')' or '%'.
  std::string Cap(const std::string& path) {
    std::string url = "file://";
    for (char c : path) url += c == '\n' ? std::string("%0A") : c == ' ' ? std::string("%20") : std::string(1, c);
    Projection p = m->Project({"agent", "[x](" + url + ")", {}});
    EXPECT_EQ(p.items->size(), 1u) << path;
    // EXPECT_EQ does not stop the test, so an empty list must not be indexed; the caller goes on
    // with a capability that is not valid.
    return p.items->empty() ? std::string("none") : (*p.items)[0].capability;
  }

  Reply Curl(const std::string& target, std::vector<std::string> extra = {}) {
    base::process::Command cmd;
    cmd.path = "curl";
    // With -i the headers precede the body on stdout, which the split below relies on. The time
    // limit turns a hanging answer into a failure.
    cmd.args = {"-s", "-S", "-i", "--max-time", "20"};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.args.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
    cmd.env = base::process::CurrentEnviron();
    cmd.stdout_mode = base::process::Stdio::Capture(64 << 20);
    cmd.stderr_mode = base::process::Stdio::Capture(4096);
    auto run = base::process::Run(base::Context::Background(), cmd);
    EXPECT_THAT(run, IsOk());
    Reply r;
    std::string out = run->stdout_capture.data;
    // The first blank line ends the headers. A binary body may contain the same four bytes, so the
    // search must not run from the back.
    size_t end = out.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << out << run->stderr_capture.data;
    if (end == std::string::npos) return r;
    std::string head = out.substr(0, end);
    r.body = out.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string status = head.substr(0, line_end);
    // Takes the three digits after the first space: "HTTP/1.1 206 Partial Content" gives 206.
    r.status = std::stoi(status.substr(status.find(' ') + 1, 3));
    // Starts behind the status line. The last header has no line end inside head, so line_end
    // becomes npos there, the rest is taken as that line, and the loop stops after it.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      // Splits at the first colon only, so the time in a date value stays whole.
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers.Add(line.substr(0, colon), std::string(base::strings::TrimSpaceASCII(line.substr(colon + 1))));
      }
    }
    return r;
  }

  static void ExpectSecure(const Reply& r) {
    EXPECT_EQ(r.headers.GetOr("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.GetOr("Cache-Control"), "no-store");
  }
};

// Each target fails for a different reason: no capability, an extra segment, an unknown one, a
// wrong kind, a preview-only grant used for a download, an empty archive list, an unknown preview
// size. The answers must still be identical.
TEST_F(Served, RefusalsLookAlike) {
  WriteFile(Path("a.txt"), "hello");
  WriteFile(Path("r.pdf"), "%PDF-1.4");
  WriteFile(Path("p.png"), img::PNG(img::Gradient(20, 10)));
  std::string text = Cap(Path("a.txt")), pdf = Cap(Path("r.pdf"));
  std::string preview_only = m->ProjectInputSourcePreview({"file", Path("p.png")})->capability;
  for (std::string target :
       {std::string("/referenced-files/"), "/referenced-files/" + text + "/x",
        std::string("/referenced-files/rf_unknown"), "/referenced-files/" + pdf + "?preview=inline",
        "/referenced-files/" + preview_only, "/referenced-files/images.zip?capability=" + preview_only,
        "/referenced-files/images.zip?capability=" + text, std::string("/referenced-files/images.zip"),
        "/referenced-files/" + text + "?preview=inline", "/referenced-files/" + Cap(Path("p.png")) + "?preview=huge"}) {
    SCOPED_TRACE(target);
    Reply r = Curl(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "referenced file unavailable\n");
    ExpectSecure(r);
  }
  std::string many = "/referenced-files/images.zip?";
  // One more than the limit of 20, each of them a valid image, so the count alone causes the
  // refusal. The trailing '&' leaves an empty part that the query parser skips.
  for (int i = 0; i < 21; ++i) many += "capability=" + Cap(Path("p.png")) + "&";
  EXPECT_EQ(Curl(many).status, 404);
  for (const char* method : {"POST", "PUT"}) {
    Reply r = Curl("/referenced-files/" + text, {"-X", method});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.GetOr("Allow"), "GET, HEAD");
    ExpectSecure(r);
  }
  // A path outside the prefix must reach the stub handler unchanged. The newline is added by
  // WriteText.
  Reply other = Curl("/index.html");
  EXPECT_EQ(other.body, "ui /index.html\n");
}

// ServeContent sets or replaces headers depending on the outcome, so each kind of answer is
// provoked once and checked for the security headers.
TEST_F(Served, DownloadsKeepTheirSecurityHeaders) {
  WriteFile(Path("report.html"), "<script>alert(1)</script>");
  std::string cap = Cap(Path("report.html"));
  struct stat info {};
  ::stat(Path("report.html").c_str(), &info);
  std::string modified = http::FormatHTTPDate(info.st_mtim.tv_sec);
  // A file modified 100 seconds after this date fails If-Unmodified-Since, which gives the 412.
  // The exact modification time in If-Modified-Since gives the 304.
  std::string older = http::FormatHTTPDate(info.st_mtim.tv_sec - 100);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // The range is inclusive, so 0-7 is the eight bytes of "<script>". The file has 25 bytes, which
  // puts a start at 500 past its end.
  const std::vector<Case> cases = {
      {"whole", {}, 200, "<script>alert(1)</script>"},
      {"range", {"-H", "Range: bytes=0-7"}, 206, "<script>"},
      {"not modified", {"-H", "If-Modified-Since: " + modified}, 304, ""},
      {"precondition", {"-H", "If-Unmodified-Since: " + older}, 412, "Precondition Failed\n"},
      {"bad range", {"-H", "Range: bytes=500-"}, 416, "invalid range: failed to overlap\n"},
      {"head", {"-I"}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl("/referenced-files/" + cap, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ExpectSecure(r);
    if (c.status == 200) {
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/octet-stream");
      EXPECT_EQ(r.headers.GetOr("Content-Disposition"), "attachment; filename=report.html");
      EXPECT_EQ(r.headers.GetOr("Last-Modified"), modified);
    }
  }
  // The unusable name is replaced by "download", but the type comes from the real path and stays
  // image/png.
  WriteFile(Path("line\nfeed.png"), img::PNG(img::Gradient(4, 4)));
  Reply image = Curl("/referenced-files/" + Cap(Path("line\nfeed.png")));
  EXPECT_EQ(image.headers.GetOr("Content-Type"), "image/png");
  EXPECT_EQ(image.headers.GetOr("Content-Disposition"), "attachment; filename=download");
}

// An Agent-written page must never render on the application's origin: Chromium saves it.
TEST_F(Served, ChromiumSavesAnHTMLDownload) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  const std::string page = "<script>alert(1)</script>report";
  WriteFile(Path("report.html"), page);
  // The script is given the URL, the file name and the page content, and has to print exactly
  // "ok".
  pages::ScriptRun run = pages::RunPlaywright(
      "src/domain/referencedfiles/testdata/download.js",
      {fmt::format("http://127.0.0.1:{}/referenced-files/{}", port, Cap(Path("report.html"))), "report.html", page},
      std::chrono::seconds(90));
  EXPECT_TRUE(run.succeeded) << run.log;
  EXPECT_EQ(run.out, "ok\n") << run.log;
}

TEST(AttachmentDisposition, Names) {
  struct Case {
    const char* name;
    const char* header;
  };
  // Covers the bare, quoted and encoded forms and the names that fall back to "download". In the
  // last row é is the two bytes C3 A9, and the space is encoded as %20 rather than '+'.
  const std::vector<Case> cases = {
      {"a.txt", "attachment; filename=a.txt"},
      {"my file.txt", "attachment; filename=\"my file.txt\""},
      {"q\"uote.txt", "attachment; filename=\"q\\\"uote.txt\""},
      {"back\\slash.txt", "attachment; filename=download"},
      {"line\nfeed.txt", "attachment; filename=download"},
      {"del\x7f.txt", "attachment; filename=download"},
      {" ", "attachment; filename=download"},
      {".", "attachment; filename=download"},
      {"\xc3\xa9t\xc3\xa9 1.txt", "attachment; filename*=utf-8''%C3%A9t%C3%A9%201.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.header) << c.name;
}

// Two names differ only in case and two are equal in different directories, so each needs its own
// entry name. The temporary directory has to be on a case-sensitive file system, or the second
// write would replace the first file.
TEST_F(Served, ArchiveNames) {
  std::filesystem::create_directory(Path("other"));
  // Different image sizes give different bytes, so contents that ended up under the wrong name are
  // noticed.
  const std::string a = img::PNG(img::Gradient(5, 5)), b = img::PNG(img::Gradient(6, 6)),
                    c = img::PNG(img::Gradient(7, 7));
  WriteFile(Path("a.png"), a);
  WriteFile(Path("A.png"), b);
  WriteFile(Path("other/a.png"), c);
  std::string target = "/referenced-files/images.zip?capability=" + Cap(Path("a.png")) +
                       "&capability=" + Cap(Path("A.png")) + "&capability=" + Cap(Path("other/a.png"));
  Reply head = Curl(target, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  ExpectSecure(head);
  Reply r = Curl(target);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.GetOr("Content-Disposition"), "attachment; filename=images.zip");
  ExpectSecure(r);
  WriteFile(Path("images.zip"), r.body);
  // Comes after the header checks, so those have run even where unzip is absent.
  if (!base::process::LookPath("unzip").ok()) GTEST_SKIP() << base::testing::MissingTool("unzip is not installed");
  std::filesystem::create_directory(Path("out"));
  base::process::Command cmd;
  cmd.path = "unzip";
  cmd.args = {"-q", Path("images.zip"), "-d", Path("out")};
  cmd.env = base::process::CurrentEnviron();
  cmd.stderr_mode = base::process::Stdio::Capture(4096);
  auto run = base::process::Run(base::Context::Background(), cmd);
  ASSERT_THAT(run, IsOk());
  // unzip compares the stored checksums and structure while extracting, so success also confirms
  // the offsets, sizes and CRCs written by hand.
  EXPECT_TRUE(run->status.success()) << run->stderr_capture.data;
  // A missing file reads as an empty string, which then fails the comparison.
  auto read = [&](const std::string& name) {
    std::ifstream in(Path("out/" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("a.png"), a);
  EXPECT_EQ(read("A (2).png"), b);
  EXPECT_EQ(read("a (3).png"), c);
}

TEST_F(Served, ImagePreviews) {
  WriteFile(Path("p.png"), img::PNG(img::Gradient(300, 200)));
  std::string cap = Cap(Path("p.png"));
  // Computed with the same functions the route uses to recheck a file, so the next request also
  // shows that the version route reports a matching value.
  std::string version = ImageVersion(MUST(Revalidate(Path("p.png"))));

  Reply v = Curl("/referenced-files/" + cap + "?preview=version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"version\":\"" + version + "\"}\n");
  EXPECT_EQ(v.headers.GetOr("Content-Type"), "application/json");
  ExpectSecure(v);
  Reply vh = Curl("/referenced-files/" + cap + "?preview=version", {"-I"});
  EXPECT_EQ(vh.status, 200);
  EXPECT_EQ(vh.body, "");

  Reply d = Curl("/referenced-files/" + cap + "?preview=detail&v=" + version);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.headers.GetOr("Content-Type"), "image/png");
  EXPECT_EQ(d.headers.GetOr("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(d.headers.GetOr("X-Content-Type-Options"), "nosniff");
  std::string etag = d.headers.GetOr("ETag");
  // 64 hex digits of the SHA-256 plus the two quotes.
  EXPECT_EQ(etag.size(), 66u);
  Reply again = Curl("/referenced-files/" + cap + "?preview=detail&v=" + version, {"-H", "If-None-Match: " + etag});
  // A 304 lies below the threshold of 400, so it keeps the long lifetime instead of turning into
  // no-store.
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.headers.GetOr("Cache-Control"), "private, max-age=31536000, immutable");
  Reply unversioned = Curl("/referenced-files/" + cap + "?preview=choice");
  EXPECT_EQ(unversioned.headers.GetOr("Cache-Control"), "private, no-cache");

  // UTIME_NOW in the nanosecond field sets the current time and makes the seconds irrelevant. The
  // content stays the same, so this shows that a new timestamp alone makes the old version stale.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("p.png").c_str(), times, 0), 0);
  Reply old = Curl("/referenced-files/" + cap + "?preview=detail&v=" + version);
  EXPECT_EQ(old.status, 409);
  EXPECT_EQ(old.body, "Image preview version changed\n");
  ExpectSecure(old);
}

}  // namespace
}  // namespace domain::referencedfiles
