#include "platform/serviceproxy/serviceproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "base/sync.h"
#include "base/testing/matchers.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/serviceproxy/cookies.h"
#include "platform/tailnetendpoint/tailnetendpoint.h"
#include "platform/webapp/browser/browser.h"
#include "platform/tailscale/connection.h"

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

// A listening socket on 127.0.0.1 that serves each accepted connection on a thread of its own.
class Upstream {
 public:
  explicit Upstream(std::function<void(int)> serve) : serve_(std::move(serve)) {
    auto l = http::ListenTCP("127.0.0.1:0");
    port_ = l->port();
    fd_ = l->Release();
    thread_ = std::thread([this] { Accept(); });
  }
  ~Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      conns_.emplace_back([this, c] { serve_(c); });
    }
  }

  const std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// An upstream that misbehaves on purpose, chosen by the request path; "/ok" answers properly.
class RawUpstream {
 public:
  int port() const { return up_.port(); }
  std::atomic<int> requests{0};

 private:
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

  // Last: it is destroyed first, its connection threads joined before the rest goes.
  Upstream up_{[this](int c) { Serve(c); }};
};

// Servers that start handlers on the I/O thread with the body still on the wire, as forwarders
// do, and take bodies of any length.
http::ServerOptions Streaming() {
  http::ServerOptions o;
  o.dispatch = http::Dispatch::kInline;
  o.max_body_bytes = std::numeric_limits<uint64_t>::max();
  return o;
}

// A Service on our own server (its own handler), and the proxy in front on another server.
struct Rig {
  explicit Rig(http::Handler service, std::function<base::Error()> allow = nullptr, Options opts = {},
               http::ServerOptions service_opts = {}, http::ServerOptions front_opts = Streaming())
      : upstream(std::move(service), service_opts) {
    auto l = http::ListenTCP("127.0.0.1:0");
    service_port = l->port();
    MUST(upstream.Serve(std::move(*l)));
    proxy = std::make_unique<Proxy>(service_port, std::move(allow), opts);
    front = std::make_unique<http::Server>(proxy->handler(), front_opts);
    auto fl = http::ListenTCP("127.0.0.1:0");
    port = fl->port();
    MUST(front->Serve(std::move(*fl)));
  }
  explicit Rig(int service_port, Options opts = {}) : upstream(nullptr) {
    proxy = std::make_unique<Proxy>(service_port, nullptr, opts);
    front = std::make_unique<http::Server>(proxy->handler(), Streaming());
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
    auto start = std::chrono::steady_clock::now();
    auto resp = rig.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 502);
    // The hanging Service gives up after 3 s; the answer's time-out comes well before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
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

TEST(Proxy, OpenStreamsHoldNoHandlerThread) {
  // One handler thread in front: a proxy that parked each request on a thread would answer the
  // second stream only after the first ended.
  http::ServerOptions front = Streaming();
  front.max_handlers = 1;
  base::Notification release;
  Rig rig(
      [&](http::ResponseWriter& w, http::Request& req) {
        if (req.path != "/events") return (void)w.Write("plain");
        w.headers().Set("Content-Type", "text/event-stream");
        (void)w.Write("data: first\n\n");
        (void)w.Flush();
        release.WaitFor(seconds(10));
        (void)w.Write("data: second\n\n");
      },
      nullptr, {}, {}, front);
  constexpr int kStreams = 12;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = Connect(rig.port);
    std::string req = "GET /events HTTP/1.1\r\nHost: " + rig.host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  for (int fd : fds) EXPECT_THAT(ReadUntil(fd, "data: first", seconds(5)), HasSubstr("data: first"));
  // A plain request and a posted one still pass while every stream is open.
  auto start = std::chrono::steady_clock::now();
  auto plain = rig.Do({});
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->body, "plain");
  httpmsg::Request post;
  post.method = "POST";
  post.path = "/form";
  post.headers.Add("Origin", "http://" + rig.host());
  post.body = std::string(200 * 1024, 'x');
  auto posted = rig.Do(post);
  ASSERT_THAT(posted, IsOk());
  EXPECT_EQ(posted->body, "plain");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  release.Notify();
  for (int fd : fds) {
    EXPECT_THAT(ReadUntil(fd, "0\r\n\r\n", seconds(5)), HasSubstr("data: second"));
    ::close(fd);
  }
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

// A body digest that notices lost, doubled and reordered bytes.
struct Digest {
  uint64_t bytes = 0, hash = 1469598103934665603ull;
  void Add(std::string_view d) {
    bytes += d.size();
    for (unsigned char c : d) hash = (hash ^ c) * 1099511628211ull;
  }
};

// A Service that reads its body piece by piece and says what arrived: the digest and framing,
// or "cut" when the body broke off. Its answer goes out chunked.
struct CountingService {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> outcomes GUARDED_BY(mu);

  http::Handler handler() {
    return [this](http::ResponseWriter& w, http::Request& req) {
      w.OffloadStreaming([this, &w, &req] {
        http::BodyReader body(req);
        Digest d;
        std::string outcome;
        for (;;) {
          auto piece = body.Next();
          if (!piece.ok()) {
            outcome = "cut";
            break;
          }
          if (piece->empty()) {
            outcome = fmt::format("bytes={} hash={:x} length={} chunked={}", d.bytes, d.hash,
                                  req.headers.GetOr("Content-Length", "none"),
                                  req.headers.GetOr("Transfer-Encoding", "none"));
            break;
          }
          d.Add(*piece);
        }
        (void)w.Write("seen ");
        (void)w.Flush();
        (void)w.Write(outcome);
        base::MutexLock lk(mu);
        outcomes.push_back(outcome);
        cv.SignalAll();
      });
    };
  }
  std::string WaitOutcome() {
    base::MutexLock lk(mu);
    auto until = std::chrono::steady_clock::now() + seconds(20);
    while (outcomes.empty() && cv.WaitUntil(mu, until)) {
    }
    if (outcomes.empty()) return "none";
    std::string o = outcomes.front();
    outcomes.erase(outcomes.begin());
    return o;
  }
};

// The process's peak resident memory since the peak was last reset; 0 when it cannot be told.
uint64_t PeakResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb << 10;
}
bool ResetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// One block of the upload, numbered so that a lost or repeated block changes the digest.
std::string Block(uint64_t i, size_t size) {
  std::string b(size, '\0');
  for (size_t j = 0; j < size; ++j) b[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
  std::memcpy(b.data(), &i, sizeof i);
  return b;
}

// An upload far larger than a whole-body read may take passes through byte for byte in either
// framing (chunked on to the Service when the browser sent it chunked), while neither server nor
// the proxy holds more than a few pieces of it.
TEST(Proxy, LargeUploadsStreamThroughInBoundedMemory) {
  CountingService service;
  Rig rig(service.handler(), nullptr, {}, Streaming());
  constexpr size_t kBlock = 64 << 10;
  constexpr uint64_t kBlocks = 2048;  // 128 MiB
  std::vector<std::string> blocks;
  for (uint64_t i = 0; i < 4; ++i) blocks.push_back(Block(i, kBlock));
  Digest want;
  for (uint64_t i = 0; i < kBlocks; ++i) {
    std::string b = blocks[i % blocks.size()];
    std::memcpy(b.data(), &i, sizeof i);
    want.Add(b);
  }
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"a declared length", false}, {"chunked", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint64_t before = PeakResidentBytes();
    bool peak_known = ResetPeakResident() && before != 0;
    if (peak_known) before = PeakResidentBytes();
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> most_in_flight{0};
    std::thread watch([&] {
      while (sending) {
        uint64_t now = rig.front->body_bytes_in_flight() + rig.upstream.body_bytes_in_flight();
        if (now > most_in_flight) most_in_flight = now;
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    int fd = Connect(rig.port);
    ASSERT_GE(fd, 0);
    std::string head = "POST /upload HTTP/1.1\r\nHost: " + rig.host() + "\r\nOrigin: http://" + rig.host() + "\r\n" +
                       (tc.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                   : fmt::format("Content-Length: {}\r\n", kBlocks * kBlock)) +
                       "\r\n";
    auto send_all = [fd](std::string_view d) {
      while (!d.empty()) {
        ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        d.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    bool sent = send_all(head);
    std::string chunk_head = fmt::format("{:x}\r\n", kBlock);
    for (uint64_t i = 0; sent && i < kBlocks; ++i) {
      std::string& b = blocks[i % blocks.size()];
      std::memcpy(b.data(), &i, sizeof i);
      if (tc.chunked) sent = send_all(chunk_head);
      sent = sent && send_all(b);
      if (tc.chunked) sent = sent && send_all("\r\n");
    }
    if (tc.chunked) sent = sent && send_all("0\r\n\r\n");
    EXPECT_TRUE(sent);
    std::string got = ReadUntil(fd, tc.chunked ? "chunked=chunked" : "chunked=none", seconds(20));
    ::close(fd);
    sending = false;
    watch.join();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 "));
    std::string outcome = service.WaitOutcome();
    EXPECT_THAT(outcome, StartsWith(fmt::format("bytes={} hash={:x} ", want.bytes, want.hash)));
    EXPECT_THAT(outcome, HasSubstr(tc.chunked ? "length=none chunked=chunked"
                                              : fmt::format("length={} chunked=none", want.bytes)));
    EXPECT_THAT(got, HasSubstr(outcome));
    EXPECT_LT(most_in_flight.load(), 512u << 10);
    if (peak_known) {
      uint64_t peak = PeakResidentBytes();
      EXPECT_LT(peak > before ? peak - before : 0, 48u << 20);
    }
  }
}

// A browser that stops sending partway: the Service sees a cut body, never a whole one, in
// either framing, and the proxy goes on serving.
TEST(Proxy, AnUploadBrokenOffReachesTheServiceCut) {
  CountingService service;
  Rig rig(service.handler(), nullptr, {}, Streaming());
  std::string part(256 << 10, 'x');
  struct Case {
    const char* name;
    std::string fields, body;
  } cases[] = {
      {"a declared length", "Content-Length: 1048576\r\n", part},
      {"chunked", "Transfer-Encoding: chunked\r\n", fmt::format("{:x}\r\n{}\r\n", part.size(), part)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = Connect(rig.port);
    ASSERT_GE(fd, 0);
    std::string req = "POST /upload HTTP/1.1\r\nHost: " + rig.host() + "\r\nOrigin: http://" + rig.host() + "\r\n" +
                      tc.fields + "\r\n";
    req += tc.body;
    std::string_view d = req;
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      d.remove_prefix(static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(milliseconds(100));
    ::close(fd);
    EXPECT_EQ(service.WaitOutcome(), "cut");
    httpmsg::Request ok;
    ok.method = "POST";
    ok.headers.Add("Origin", "http://" + rig.host());
    ok.body = "small";
    auto resp = rig.Do(ok);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 200);
    EXPECT_THAT(resp->body, HasSubstr("bytes=5 "));
    EXPECT_EQ(service.WaitOutcome().substr(0, 8), "bytes=5 ");
  }
}

// ---- Answers written in parts, through both forwarders ----

constexpr size_t kMiB = 1 << 20;

// The bytes of a generated body: 1 MiB blocks of a fixed pattern, each starting with its number,
// so that a lost, repeated or moved block shows.
class Generated {
 public:
  Generated() : base_(Block(0, kMiB)) {}
  // Block `i` as the Service writes it.
  std::string_view At(uint64_t i) {
    std::memcpy(base_.data(), &i, sizeof i);
    return base_;
  }
  // Whether `d`, found at `pos` of the body, is what was written there.
  bool Matches(uint64_t pos, std::string_view d) {
    while (!d.empty()) {
      uint64_t i = pos / kMiB;
      size_t off = pos % kMiB;
      size_t take = std::min(d.size(), kMiB - off);
      std::string_view want = At(i).substr(off, take);
      if (std::memcmp(want.data(), d.data(), take) != 0) return false;
      pos += take;
      d.remove_prefix(take);
    }
    return true;
  }

 private:
  std::string base_;
};

bool SendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A Service that writes its answer in the shape the path names, as ordinary servers do: the
// head first, the body after it, at its own pace. "/large/N" sends N MiB in 1 MiB writes.
class ShapedService {
 public:
  int port() const { return up_.port(); }

 private:
  void Serve(int c) {
    // Each write goes out as it is made, as a Service that flushes its head first does.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Generated gen;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    for (;;) {
      std::string req = ReadUntil(c, "\r\n\r\n", seconds(30));
      if (req.find("\r\n\r\n") == std::string::npos) break;
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      bool ok = true;
      if (path == "/one-write") {
        ok = SendAll(c, head + "hello");
      } else if (path == "/head-then-body") {
        ok = SendAll(c, head) && SendAll(c, "hello");
      } else if (path == "/pause") {
        ok = SendAll(c, head);
        std::this_thread::sleep_for(milliseconds(50));
        ok = ok && SendAll(c, "hello");
      } else if (path == "/trickle") {
        ok = SendAll(c, head);
        for (char ch : std::string("hello")) {
          std::this_thread::sleep_for(milliseconds(200));
          ok = ok && SendAll(c, std::string(1, ch));
        }
      } else if (path == "/chunked") {
        // Chunk sizes, data and the framing between them each arrive on their own.
        for (std::string_view piece : {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\n", "he",
                                       "\r\n3\r\nl", "lo\r\n", "0\r\n", "\r\n"}) {
          ok = ok && SendAll(c, piece);
          std::this_thread::sleep_for(milliseconds(5));
        }
      } else if (path.starts_with("/large/")) {
        uint64_t blocks = std::stoull(path.substr(7));
        ok = SendAll(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", blocks * kMiB));
        for (uint64_t i = 0; ok && i < blocks; ++i) ok = SendAll(c, gen.At(i));
      } else {
        ok = SendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
      if (!ok) break;
    }
    ::close(c);
  }

  // Last: it is destroyed first, its connection threads joined before the rest goes.
  Upstream up_{[this](int c) { Serve(c); }};
};

int ConnectFrom(int port, const std::string& from) {
  if (from.empty()) return Connect(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A browser's connection to a forwarder, plain or TLS.
class BrowserConn {
 public:
  // `from`: the local address to connect from (any 127.0.0.0/8 address), empty for the default.
  BrowserConn(int port, const std::string& tls_name, const std::string& from = "") : fd_(ConnectFrom(port, from)) {
    if (tls_name.empty() || fd_ < 0) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, tls_name.c_str());
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BrowserConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Write(std::string_view d) {
    if (!ssl_) return SendAll(fd_, d);
    return SSL_write(ssl_, d.data(), static_cast<int>(d.size())) == static_cast<int>(d.size());
  }
  // 0 at the end of the stream or on an error.
  size_t Read(char* buf, size_t size) {
    if (!ssl_) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    int n = SSL_read(ssl_, buf, static_cast<int>(size));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What a browser got: the status, the body (decoded when chunked) when small, and for a large
// body how many bytes matched the generated ones in order.
struct Got {
  int status = 0;
  std::string body;
  uint64_t matched = 0;
  bool complete = false;
};

// GETs `path` and reads the answer; a body of 1 MiB or more is checked against Generated as it comes,
// never held.
Got Fetch(BrowserConn& conn, const std::string& host, const std::string& path) {
  Got got;
  if (!conn.Write("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return got;
  std::vector<char> buf(256 << 10);
  std::string in;
  size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    size_t n = conn.Read(buf.data(), buf.size());
    if (n == 0) return got;
    in.append(buf.data(), n);
  }
  std::string head = in.substr(0, end);
  in.erase(0, end + 4);
  got.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::string lower = base::strings::ToLowerASCII(head);
  if (size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
    uint64_t length = std::stoull(head.substr(at + 18));
    Generated gen;
    bool large = length >= kMiB;
    uint64_t have = 0;
    auto take = [&](std::string_view d) {
      if (large) {
        if (got.matched == have && gen.Matches(have, d)) got.matched += d.size();
      } else {
        got.body.append(d);
      }
      have += d.size();
    };
    take(in);
    while (have < length) {
      size_t n = conn.Read(buf.data(), std::min<uint64_t>(buf.size(), length - have));
      if (n == 0) return got;
      take(std::string_view(buf.data(), n));
    }
    got.complete = have == length;
    return got;
  }
  // Chunked: small bodies only.
  while (in.find("\r\n0\r\n\r\n") == std::string::npos && !in.starts_with("0\r\n\r\n")) {
    size_t n = conn.Read(buf.data(), buf.size());
    if (n == 0) return got;
    in.append(buf.data(), n);
  }
  for (;;) {
    size_t eol = in.find("\r\n");
    size_t size = std::stoul(in.substr(0, eol), nullptr, 16);
    if (size == 0) break;
    got.body += in.substr(eol + 2, size);
    in.erase(0, eol + 2 + size + 2);
  }
  got.complete = true;
  return got;
}

// The two forwarders a web Service is reached through: local (plain HTTP on 127.0.0.1) and
// tailnet (HTTPS on the node, here the loopback stand-in), each serving a fresh proxy per
// attempt as the gateway does.
class Forwarder {
 public:
  static constexpr int kNodePort = 8761;

  Forwarder(bool tailnet, int service_port) : tailnet_(tailnet) {
    tailnetendpoint::HandlerFactory factory = [this, service_port] {
      auto proxy = std::make_shared<Proxy>(service_port, nullptr);
      {
        base::MutexLock lk(mu_);
        proxy_ = proxy;
      }
      return std::pair<http::Handler, std::function<void()>>{proxy->handler(), [proxy] { proxy->Close(); }};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    if (tailnet_) {
      tailscale::StandInOptions o;
      o.ports = {{kNodePort, 0}};
      node_ = std::make_unique<tailscale::LoopbackStandIn>(o);
      thread_ = std::thread([this, ctx = ctx, factory] {
        tailnetendpoint::Serve(ctx, node_.get(), kNodePort, "https", factory,
                               [this](const std::string& url, const std::string&) {
                                 if (!url.empty()) ready_.Notify();
                               });
      });
      ready_.WaitFor(seconds(20));
      port_ = node_->BoundPort(kNodePort);
      host_ = fmt::format("tarnwick.tailnet.test:{}", kNodePort);
    } else {
      auto l = http::ListenTCP("127.0.0.1:0");
      port_ = l->port();
      host_ = l->address();
      thread_ = std::thread([this, ctx = ctx, factory, l = std::make_shared<http::Listener>(std::move(*l))] {
        auto [handler, close] = factory();
        (void)tailnetendpoint::ServeListener(ctx, std::move(*l), std::nullopt, std::move(handler), close,
                                             [this] { ready_.Notify(); }, /*behind_login=*/false);
      });
      ready_.WaitFor(seconds(20));
    }
  }
  ~Forwarder() {
    cancel_();
    thread_.join();
  }
  const char* name() const { return tailnet_ ? "tailnet" : "local"; }
  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string tls_name() const { return tailnet_ ? "tarnwick.tailnet.test" : ""; }
  std::shared_ptr<Proxy> proxy() {
    base::MutexLock lk(mu_);
    return proxy_;
  }

 private:
  bool tailnet_;
  std::unique_ptr<tailscale::LoopbackStandIn> node_;
  base::CancelFunc cancel_;
  base::Notification ready_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;
  base::Mutex mu_;
  std::shared_ptr<Proxy> proxy_ GUARDED_BY(mu_);
};

// Ordinary servers write the head and the body apart, at their own pace: every shape reaches
// the browser byte for byte through either forwarder, on one kept-alive connection, and a body
// far larger than memory should hold passes in bounded memory.
TEST(Proxy, AnswersWrittenInPartsPassThroughBothForwarders) {
  ShapedService service;
  struct Case {
    const char* path;
    std::string body;
    uint64_t large_mib = 0;
  } cases[] = {
      {"/one-write", "hello"}, {"/head-then-body", "hello"}, {"/pause", "hello"},       {"/trickle", "hello"},
      {"/chunked", "hello"},   {"/large/1", "", 1},          {"/large/1024", "", 1024},
  };
  for (bool tailnet : {false, true}) {
    Forwarder fwd(tailnet, service.port());
    SCOPED_TRACE(fwd.name());
    ASSERT_GT(fwd.port(), 0);
    auto conn = std::make_unique<BrowserConn>(fwd.port(), fwd.tls_name());
    ASSERT_TRUE(conn->ok());
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.path);
      uint64_t before = PeakResidentBytes();
      bool peak_known = ResetPeakResident() && before != 0;
      if (peak_known) before = PeakResidentBytes();
      Got got = Fetch(*conn, fwd.host(), tc.path);
      EXPECT_EQ(got.status, 200);
      EXPECT_TRUE(got.complete);
      // A failed answer ends its connection; the next shape gets a fresh one.
      if (got.status != 200 || !got.complete) conn = std::make_unique<BrowserConn>(fwd.port(), fwd.tls_name());
      if (tc.large_mib == 0) {
        EXPECT_EQ(got.body, tc.body);
        continue;
      }
      EXPECT_EQ(got.matched, tc.large_mib * kMiB);
      if (peak_known) {
        uint64_t peak = PeakResidentBytes();
        EXPECT_LT(peak > before ? peak - before : 0, 48u << 20);
      }
    }
    // All of it went over one upstream connection, kept for the next request.
    EXPECT_EQ(fwd.proxy()->open_connections(), 1);
  }
}

// The same shapes where the proxy runs on a handler thread (a server that reads bodies first).
TEST(Proxy, AnswersWrittenInPartsPassOnAHandlerThread) {
  ShapedService service;
  Proxy proxy(service.port(), nullptr);
  http::Server front(proxy.handler());
  auto l = http::ListenTCP("127.0.0.1:0");
  int port = l->port();
  std::string host = l->address();
  MUST(front.Serve(std::move(*l)));
  BrowserConn conn(port, "");
  ASSERT_TRUE(conn.ok());
  for (const char* path : {"/head-then-body", "/pause", "/chunked", "/one-write"}) {
    SCOPED_TRACE(path);
    Got got = Fetch(conn, host, path);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello");
  }
  Got large = Fetch(conn, host, "/large/64");
  EXPECT_EQ(large.matched, 64 * kMiB);
}

// One address that opens connection after connection and never finishes a request (a partial
// TLS hello, a partial request head) holds at most the per-address share of a forwarder (behind
// the login: the share of connections not signed in); the rest are refused at once, and a
// browser at another address is answered meanwhile.
TEST(Proxy, AFloodFromOneAddressLeavesTheForwarderToOthers) {
  ShapedService service;
  constexpr int kFlood = 300;
  for (bool tailnet : {false, true}) {
    Forwarder fwd(tailnet, service.port());
    SCOPED_TRACE(fwd.name());
    const int kPerAddress = tailnet ? platform::webapp::browser::kRemoteUnsignedConnectionsPerAddress
                                    : platform::webapp::browser::kRemoteConnectionsPerAddress;
    ASSERT_GT(fwd.port(), 0);
    // A record header and the start of a ClientHello, or the start of a request head.
    std::string partial = tailnet ? std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)
                                  : "GET / HTTP/1.1\r\nHost: " + fwd.host() + "\r\nX-Slow:";
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
      int fd = Connect(fwd.port());
      ASSERT_GE(fd, 0);
      SendAll(fd, partial);
      flood.push_back(fd);
    }
    // The refused ones are closed as soon as they are accepted: wait until that many are.
    auto deadline = std::chrono::steady_clock::now() + seconds(8);
    std::vector<bool> ended(flood.size(), false);
    int closed = 0;
    while (closed < kFlood - kPerAddress && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> ps;
      for (int fd : flood) ps.push_back({fd, POLLIN, 0});
      ::poll(ps.data(), ps.size(), 50);
      for (size_t i = 0; i < ps.size(); ++i) {
        if (ended[i] || (ps[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ended[i] = true;
        ++closed;
      }
    }
    EXPECT_EQ(closed, kFlood - kPerAddress);
    // Another address is served at once, while the flood's connections are still open.
    auto start = std::chrono::steady_clock::now();
    BrowserConn other(fwd.port(), fwd.tls_name(), "127.0.0.2");
    ASSERT_TRUE(other.ok());
    Got got = Fetch(other, fwd.host(), "/one-write");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello");
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
    for (int fd : flood) ::close(fd);
  }
}

// The texts a browser or the gateway meets, each in the situation that gives it.
TEST(Proxy, TextsOfEachRefusal) {
  bool allowed = true;
  Rig rig([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); },
          [&allowed] { return allowed ? base::Error() : base::Error::New("the run ended"); });
  httpmsg::Request foreign;
  foreign.headers.Add("Origin", "http://elsewhere.test");
  struct Case {
    const char* name;
    std::function<void()> before;
    httpmsg::Request req;
    int status;
    std::string text;
  } cases[] = {
      {"a foreign origin", nullptr, foreign, 403, "request origin does not match Service"},
      {"the Service may not be served", [&] { allowed = false; }, {}, 503, "Service is not running"},
      {"the proxy closed",
       [&] {
         allowed = true;
         rig.proxy->Close();
       },
       {},
       502,
       "Service is not responding. Check its status in Tarnwick."},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.before) tc.before();
    auto resp = rig.Do(tc.req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, tc.status);
    EXPECT_EQ(resp->body, tc.text + "\n");
  }
  // Behind that 502: the dial that a closed proxy refuses.
  EXPECT_EQ(rig.proxy->DialForTesting().Message(), "Service forwarding stopped");
}

}  // namespace
}  // namespace platform::serviceproxy
