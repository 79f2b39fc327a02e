#include "platform/serviceproxy/serviceproxy.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/serviceproxy/cookies.h"

namespace platform::serviceproxy {
namespace {

using base::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

// Reads until `until` appears, the peer closes, or `timeout` passes.
std::string ReadUntil(int fd, std::string_view until, milliseconds timeout, bool* closed = nullptr) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (until.empty() || got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// An upstream that misbehaves on purpose, chosen by the request path; "/ok" answers properly.
class RawUpstream {
 public:
  RawUpstream() {
    auto l = http::ListenTCP("127.0.0.1:0");
    port_ = l->port();
    fd_ = l->Release();
    thread_ = std::thread([this] { Accept(); });
  }
  ~RawUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> requests{0};

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    for (;;) {
      std::string req = ReadUntil(c, "\r\n\r\n", seconds(5));
      if (req.empty()) break;
      ++requests;
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      std::string answer;
      if (path == "/garbage") {
        answer = "this is no HTTP at all\r\n\r\n";
      } else if (path == "/both") {
        answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nsmuggled!";
      } else if (path == "/reset") {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      } else if (path == "/hang") {
        ReadUntil(c, "never", seconds(3));
        break;
      } else if (path == "/cut") {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part";
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        break;
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (path != "/ok") break;
    }
    ::close(c);
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A Service on our own server (its own handler), and the proxy in front on another server.
struct Rig {
  explicit Rig(http::Handler service, std::function<base::Error()> allow = nullptr, Options opts = {})
      : upstream(std::move(service)) {
    auto l = http::ListenTCP("127.0.0.1:0");
    service_port = l->port();
    MUST(upstream.Serve(std::move(*l)));
    proxy = std::make_unique<Proxy>(service_port, std::move(allow), opts);
    front = std::make_unique<http::Server>(proxy->handler());
    auto fl = http::ListenTCP("127.0.0.1:0");
    port = fl->port();
    MUST(front->Serve(std::move(*fl)));
  }
  explicit Rig(int service_port, Options opts = {}) : upstream(nullptr) {
    proxy = std::make_unique<Proxy>(service_port, nullptr, opts);
    front = std::make_unique<http::Server>(proxy->handler());
    auto fl = http::ListenTCP("127.0.0.1:0");
    port = fl->port();
    MUST(front->Serve(std::move(*fl)));
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  base::Result<httpmsg::Response> Do(httpmsg::Request req) {
    http::testing::Client c("127.0.0.1", port);
    return c.Do(req);
  }

  http::Server upstream;
  int service_port = 0;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<http::Server> front;
  int port = 0;
};

// The upstream's view of a request: every header line as it arrived, and the body.
http::Handler Echo() {
  return [](http::ResponseWriter& w, http::Request& req) {
    std::string out = req.method + " " + req.RequestURI() + "\n";
    for (const auto& [n, v] : req.headers.fields()) out += base::strings::ToLowerASCII(n) + ": " + v + "\n";
    out += "body:" + req.body;
    (void)w.Write(out);
  };
}

TEST(Cookies, ApplicationCookiesNeverCrossInEitherDirection) {
  EXPECT_EQ(
      FilterRequestCookies({"a=1; tarnwick_session=s; b=\"two words\"", "TARNWICK_Other=x; c=3", "bad name=1; d"}),
      "a=1; b=\"two words\"; c=3");
  EXPECT_EQ(FilterRequestCookies({"tarnwick_session=only"}), "");
  EXPECT_THAT(FilterSetCookies({"tarnwick_session=stolen; Path=/", "Tarnwick_x=1",
                                "theme=dark; path=/app; HttpOnly; SameSite=lax; Max-Age=60; Weird=1", "no-equals-sign",
                                "gone=; Max-Age=-1"}),
              ElementsAre("theme=dark; Path=/app; Max-Age=60; HttpOnly; SameSite=Lax", "gone=; Max-Age=0"));
  EXPECT_TRUE(Protected("TARNWICK_session"));
  EXPECT_FALSE(Protected("tarnwick"));
}

TEST(Proxy, RequestReachesTheServiceWithoutTheApplicationsHeadersOrCookies) {
  Rig rig(Echo());
  httpmsg::Request req;
  req.method = "POST";
  req.path = "/form";
  req.raw_query = "q=1";
  req.headers.Add("Origin", "http://" + rig.host());
  req.headers.Add("Cookie", "a=1; tarnwick_session=secret");
  req.headers.Add("Cookie", "TARNWICK_x=2; b=2");
  req.headers.Add("X-Forwarded-For", "10.0.0.9");
  req.headers.Add("X-Real-IP", "10.0.0.9");
  req.headers.Add("Forwarded", "for=10.0.0.9");
  req.headers.Add("x-tarnwick-window-id", "w1");
  req.headers.Add("X-Tarnwick-Browser-Session", "s");
  req.headers.Add("Connection", "X-Dropped-Hop");
  req.headers.Add("X-Dropped-Hop", "1");
  req.headers.Add("X-Kept", "yes");
  req.body = "payload";
  auto resp = rig.Do(req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  const std::string& seen = resp->body;
  EXPECT_THAT(seen, StartsWith("POST /form?q=1\n"));
  EXPECT_THAT(seen, HasSubstr("host: 127.0.0.1:" + std::to_string(rig.service_port) + "\n"));
  EXPECT_THAT(seen, HasSubstr("cookie: a=1; b=2\n"));
  EXPECT_THAT(seen, HasSubstr("origin: http://127.0.0.1:" + std::to_string(rig.service_port) + "\n"));
  EXPECT_THAT(seen, HasSubstr("x-forwarded-host: " + rig.host() + "\n"));
  EXPECT_THAT(seen, HasSubstr("x-forwarded-proto: http\n"));
  EXPECT_THAT(seen, HasSubstr("x-kept: yes\n"));
  EXPECT_THAT(seen, HasSubstr("body:payload"));
  for (const char* gone : {"tarnwick_session", "TARNWICK_x", "x-forwarded-for", "x-real-ip",
                           "forwarded:", "x-tarnwick-", "x-dropped-hop"}) {
    EXPECT_THAT(seen, Not(HasSubstr(gone))) << gone;
  }
  EXPECT_EQ(resp->headers.GetOr("Origin-Agent-Cluster"), "?1");
}

TEST(Proxy, OriginRulesAndThePermissionCheck) {
  std::atomic<bool> running{true};
  Rig rig(Echo(), [&]() -> base::Error { return running ? base::Error() : base::Error::New("the run ended"); });
  std::string own = "http://" + rig.host();
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> origins;
    int status;
  } cases[] = {
      {"GET without Origin", "GET", {}, 200},
      {"OPTIONS without Origin", "OPTIONS", {}, 200},
      {"POST without Origin", "POST", {}, 403},
      {"POST from the page itself", "POST", {own}, 200},
      {"POST with two Origins", "POST", {own, own}, 403},
      {"GET with two Origins", "GET", {own, own}, 403},
      {"GET from a foreign page", "GET", {"http://evil.example"}, 403},
      {"POST over the wrong scheme", "POST", {"https://" + rig.host()}, 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httpmsg::Request req;
    req.method = tc.method;
    for (const auto& o : tc.origins) req.headers.Add("Origin", o);
    auto resp = rig.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(resp->body, std::string(kOriginMismatch) + "\n");
    }
  }
  running = false;
  auto resp = rig.Do({});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, std::string(kNotRunning) + "\n");
}

TEST(Proxy, AnswersComeBackWithCookiesFilteredAndOwnRedirectsMadePublic) {
  int service_port = 0;
  Rig rig([&](http::ResponseWriter& w, http::Request& req) {
    if (req.path == "/own") w.headers().Set("Location", fmt::format("http://127.0.0.1:{}/next?x=1#f", service_port));
    if (req.path == "/relative") w.headers().Set("Location", "/next");
    if (req.path == "/other") w.headers().Set("Location", "http://example.com:1/next");
    w.headers().Add("Set-Cookie", "tarnwick_session=stolen; Path=/");
    w.headers().Add("Set-Cookie", "theme=dark; Path=/");
    w.headers().Add("Set-Cookie", "TARNWICK_Other=1");
    w.WriteHeader(302);
  });
  service_port = rig.service_port;
  struct Case {
    const char* path;
    std::string location;
  } cases[] = {
      {"/own", "http://" + rig.host() + "/next?x=1"},
      {"/relative", "/next"},
      {"/other", "http://example.com:1/next"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    httpmsg::Request req;
    req.path = tc.path;
    auto resp = rig.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(resp->headers.GetOr("Location"), tc.location);
    EXPECT_THAT(resp->headers.Values("Set-Cookie"), ElementsAre("theme=dark; Path=/"));
  }
}

// A Service that answers garbage, two framings, nothing, a reset or half a body: 502 or a cut
// connection, never its bytes as an answer, and the proxy goes on serving.
TEST(Proxy, BrokenServicesGiveBadGatewayAndTheProxyKeepsServing) {
  RawUpstream up;
  Options opts;
  opts.response_header_timeout = milliseconds(800);
  Rig rig(up.port(), opts);
  for (const char* path : {"/garbage", "/both", "/reset", "/hang"}) {
    SCOPED_TRACE(path);
    httpmsg::Request req;
    req.path = path;
    auto resp = rig.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 502);
    EXPECT_EQ(resp->body, std::string(kNotResponding) + "\n");
    EXPECT_THAT(resp->body, Not(HasSubstr("smuggled")));
  }
  {
    SCOPED_TRACE("a body cut short");
    int fd = Connect(rig.port);
    std::string req = "GET /cut HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    bool closed = false;
    std::string got = ReadUntil(fd, "", seconds(5), &closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_THAT(got, HasSubstr("Content-Length: 100"));
    EXPECT_THAT(got, HasSubstr("only a part"));
  }
  httpmsg::Request ok;
  ok.path = "/ok";
  for (int i = 0; i < 3; ++i) {
    auto resp = rig.Do(ok);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok");
  }

  // Nothing listens on the Service port.
  int free_port;
  {
    auto l = http::ListenTCP("127.0.0.1:0");
    free_port = l->port();
  }
  Rig none(free_port);
  auto resp = none.Do({});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 502);
}

TEST(Proxy, StreamsPiecesAsTheServiceWritesThemAndReusesConnections) {
  base::Notification release;
  std::atomic<int> remote_ports{0};
  std::string last_remote;
  base::Mutex mu;
  Rig rig([&](http::ResponseWriter& w, http::Request& req) {
    {
      base::MutexLock lk(mu);
      if (req.remote_addr != last_remote) ++remote_ports;
      last_remote = req.remote_addr;
    }
    if (req.path != "/events") return (void)w.Write("plain");
    w.headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    release.WaitFor(seconds(10));
    (void)w.Write("data: second\n\n");
  });
  int fd = Connect(rig.port);
  std::string req = "GET /events HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got = ReadUntil(fd, "data: first", seconds(5));
  EXPECT_THAT(got, HasSubstr("data: first"));
  EXPECT_THAT(got, Not(HasSubstr("data: second")));
  release.Notify();
  got += ReadUntil(fd, "0\r\n\r\n", seconds(5));
  EXPECT_THAT(got, HasSubstr("data: second"));
  ::close(fd);

  http::testing::Client c("127.0.0.1", rig.port);
  for (int i = 0; i < 3; ++i) {
    auto resp = c.Do({});
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->body, "plain");
  }
  // One connection carried the stream and then the three plain requests.
  EXPECT_EQ(remote_ports.load(), 1);
  EXPECT_EQ(rig.proxy->open_connections(), 1);
}

TEST(Proxy, WebsocketsAreJoinedAndEndWhenTheProxyCloses) {
  Rig rig([](http::ResponseWriter& w, http::Request& req) {
    auto ws = w.AcceptWebSocket(req);
    if (!ws.ok()) return;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m.ok()) return;
      if ((*ws)->WriteText("echo:" + *m, seconds(5))) return;
    }
  });
  httpmsg::Request req;
  req.path = "/ws";
  req.headers.Add("Origin", "http://" + rig.host());
  req.headers.Add("Cookie", "tarnwick_session=s");
  auto ws = http::testing::WsClient::Dial("127.0.0.1", rig.port, req);
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write("hello"), IsOk());
  auto m = (*ws)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, "echo:hello");
  EXPECT_EQ(rig.proxy->open_connections(), 1);

  rig.proxy->Close();
  EXPECT_FALSE((*ws)->Read().ok());
  auto after = rig.Do({});
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->status, 502);
}

}  // namespace
}  // namespace platform::serviceproxy
