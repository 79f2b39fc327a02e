#include "platform/staticserver/staticserver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process/process.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/http/server.h"

namespace platform::staticserver {
namespace {

using base::testing::IsOk;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kScriptMark = "/__tarnwick/reload";

httpmsg::Response Get(const Server& s, const std::string& method, const std::string& target) {
  http::Request req;
  req.method = method;
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  http::Recorder rec;
  s.ServeHTTP(rec, req);
  return rec.response();
}

// A site with pages, a folder with an index, hidden files, a link, a pipe and a page too large
// for the script.
struct Site {
  Site() {
    WriteFileOrDie(dir.Join("index.html"), "<h1>home</h1>");
    WriteFileOrDie(dir.Join("docs/index.html"), "<h1>docs</h1>");
    WriteFileOrDie(dir.Join("about.html"), "<h1>about</h1>");
    WriteFileOrDie(dir.Join("guide.html"), "<h1>guide page</h1>");
    WriteFileOrDie(dir.Join("guide/notes.txt"), "notes");
    WriteFileOrDie(dir.Join("UPPER.HTML"), "<p>upper</p>");
    WriteFileOrDie(dir.Join("page.htm"), "<p>htm</p>");
    WriteFileOrDie(dir.Join("style.css"), "body{}");
    WriteFileOrDie(dir.Join("etc/passwd"), "inside the site");
    WriteFileOrDie(dir.Join(".env"), "SECRET=1");
    WriteFileOrDie(dir.Join(".git/config"), "[core]");
    WriteFileOrDie(dir.Join("a/.git/x"), "x");
    WriteFileOrDie(dir.Join("a/.cache/x.js"), "x");
    WriteFileOrDie(dir.Join("big.html"), std::string(kMaxScriptedPage + 1, 'x'));
    WriteFileOrDie(dir.Join("outside-secret"), "secret");
    std::filesystem::create_symlink(dir.Join("outside-secret"), dir.Join("link.html"));
    ::mkfifo(dir.Join("fifo.html").c_str(), 0600);
  }
  TempDir dir;
};

TEST(StaticServer, PagesRedirectsAndRefusals) {
  Site site;
  auto s = Server::New(site.dir.path());
  ASSERT_THAT(s, IsOk());
  struct Case {
    const char* target;
    int status;
    std::string body_has;  // empty: no check
    bool script;
    std::string location = "";
  } cases[] = {
      {"/", 200, "<h1>home</h1>", true},
      {"/docs?x=1", 302, "", false, "/docs/?x=1"},
      {"/docs/", 200, "<h1>docs</h1>", true},
      {"/about", 200, "<h1>about</h1>", true},
      {"/about/", 404, "404 page not found", true},
      {"/guide", 200, "guide page", true},
      {"/UPPER.HTML", 200, "upper", true},
      {"/page.htm", 200, "<p>htm</p>", false},
      {"/style.css", 200, "body{}", false},
      {"/../etc/passwd", 200, "inside the site", false},
      {"/.env", 404, "", true},
      {"/.git/config", 404, "", true},
      {"/a/.git/x", 404, "", true},
      {"/a/.cache/x.js", 404, "", true},
      {"/link.html", 404, "", true},
      {"/fifo.html", 404, "", true},
      {"/missing", 404, "404 page not found", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = Get(**s, "GET", tc.target);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers.GetOr("Cache-Control"), "no-store");
    if (!tc.body_has.empty()) {
      EXPECT_THAT(r.body, HasSubstr(tc.body_has));
    }
    EXPECT_THAT(r.body, Not(HasSubstr("SECRET")));
    EXPECT_EQ(r.body.find(kScriptMark) != std::string::npos, tc.script) << r.body.substr(0, 200);
    if (!tc.location.empty()) {
      EXPECT_EQ(r.headers.GetOr("Location"), tc.location);
    }
    if (tc.script) {
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/html; charset=utf-8");
    }
  }
  auto big = Get(**s, "GET", "/big.html");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), static_cast<size_t>(kMaxScriptedPage + 1));

  auto post = Get(**s, "POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_FALSE(post.headers.Has("Cache-Control"));

  auto head = Get(**s, "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(StaticServer, SingleFileIsThePageForTheRoot) {
  Site site;
  auto s = Server::New(site.dir.Join("about.html"));
  ASSERT_THAT(s, IsOk());
  EXPECT_THAT(Get(**s, "GET", "/").body, HasSubstr("<h1>about</h1>"));
  EXPECT_THAT(Get(**s, "GET", "/style.css").body, "body{}");
  EXPECT_FALSE(Server::New(site.dir.Join("nothing-here")).ok());
}

TEST(StaticServer, FingerprintFollowsContentButNotHiddenFoldersOrNodeModules) {
  TempDir dir;
  WriteFileOrDie(dir.Join("index.html"), "a");
  std::string first = WalkFingerprint(dir.path());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(WalkFingerprint(dir.path()), first);
  WriteFileOrDie(dir.Join("node_modules/pkg/index.js"), "x");
  WriteFileOrDie(dir.Join(".cache/y"), "y");
  EXPECT_EQ(WalkFingerprint(dir.path()), first);
  WriteFileOrDie(dir.Join("index.html"), "ab");
  EXPECT_NE(WalkFingerprint(dir.path()), first);
  EXPECT_EQ(WalkFingerprint(dir.Join("gone")), "");
}

TEST(StaticServer, RunRefusesBadPorts) {
  TempDir dir;
  for (const char* port : {"0", "65536", "x", "80x", ""}) {
    SCOPED_TRACE(port);
    base::Error err = staticserver::Run(dir.path(), port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid static Service port");
  }
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The data lines that arrive within `limit`.
std::vector<std::string> Events(int fd, milliseconds limit, size_t want) {
  std::vector<std::string> out;
  std::string buf;
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t at; (at = buf.find("data: ")) != std::string::npos;) {
      size_t nl = buf.find('\n', at);
      if (nl == std::string::npos) break;
      out.push_back(buf.substr(at + 6, nl - at - 6));
      buf.erase(0, nl + 1);
    }
  }
  return out;
}

// The run mode as the Services start it: the program itself with the folder and a port.
TEST(StaticServer, RunModeChildReloadsPagesWhenFilesChange) {
  TempDir dir;
  WriteFileOrDie(dir.Join("index.html"), "<h1>one</h1>");
  auto port = ReservePort();
  ASSERT_THAT(port, IsOk());
  base::process::Command cmd;
  cmd.path = base::testing::BuildPath("src/app/tarnwick");
  cmd.args = {"--tarnwick-static-service", dir.path(), std::to_string(*port)};
  auto child = base::process::Start(cmd);
  ASSERT_THAT(child, IsOk());
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = Connect(*port);
    if (fd < 0) std::this_thread::sleep_for(milliseconds(25));
  }
  ASSERT_GE(fd, 0);
  std::string req = "GET /__tarnwick/reload HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  auto first = Events(fd, seconds(5), 1);
  ASSERT_EQ(first.size(), 1u);

  WriteFileOrDie(dir.Join("node_modules/x/y.js"), "ignored");
  EXPECT_TRUE(Events(fd, milliseconds(2500), 1).empty());

  WriteFileOrDie(dir.Join("index.html"), "<h1>two</h1>");
  auto start = std::chrono::steady_clock::now();
  auto next = Events(fd, seconds(4), 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0], first[0]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2600));
  ::close(fd);
  (*child)->StopAndWait();
}

}  // namespace
}  // namespace platform::staticserver
