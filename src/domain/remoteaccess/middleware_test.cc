#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "domain/remoteaccess/internal.h"
#include "domain/remoteaccess/remoteaccess.h"
#include "platform/callorigin/callorigin.h"
#include "platform/http/servecontent.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/serviceproxy/serviceproxy.h"
#include "platform/tlscert/selfsigned.h"
#include "platform/webapp/browser/testing/stack.h"

namespace domain::remoteaccess {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr std::string_view kUserPassword = "correct horse battery staple";
constexpr std::string_view kNode = "node.example.ts.net";

struct Answer {
  int status = 0;
  std::string head;  // status line and header lines, lower-cased names kept as sent
  std::string body;
  std::vector<std::string> Header(std::string_view name) const {
    std::vector<std::string> out;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos && base::strings::EqualFoldASCII(line.substr(0, colon), name)) {
        out.push_back(std::string(base::strings::TrimSpace(line.substr(colon + 1))));
      }
      pos = end;
    }
    return out;
  }
  std::string First(std::string_view name) const {
    auto v = Header(name);
    return v.empty() ? "" : v[0];
  }
};

// Sends `bytes` from source address `from` on a fresh connection and reads until it closes.
Answer RawFrom(const std::string& from, int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before taking everything
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  Answer a;
  size_t split = in.find("\r\n\r\n");
  a.head = in.substr(0, split);
  if (split != std::string::npos) a.body = in.substr(split + 4);
  if (in.size() > 12) a.status = std::stoi(in.substr(9, 3));
  return a;
}

std::string LoginPost(int port, std::string_view path, std::string_view body, std::string extra = "") {
  std::string host = "127.0.0.1:" + std::to_string(port);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      path, host, host, body.size(), extra, body);
}

std::string Get(int port, std::string_view path, std::string extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}\r\n", path, port, extra);
}

std::string Form(std::string_view password) { return "password=" + http::QueryEscape(password); }

// The session cookie's value from a Set-Cookie line.
std::string CookieValue(const std::string& set_cookie) {
  size_t eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

// A Manager with a password behind one of its middlewares, on a real server that decides on
// the header as the tailnet servers do. The inner handler answers with the caller identity.
// `inner` replaces that handler; `max_handlers` bounds the server's handler threads.
struct Rig {
  explicit Rig(bool service = false, bool tls = false, http::Handler inner = nullptr, int max_handlers = 256,
               std::function<void(http::ServerOptions&)> tune = nullptr) {
    auto [m, err] = Manager::Open(dir.path(), clock);
    EXPECT_FALSE(err) << err.Message();
    manager = std::move(m);
    EXPECT_FALSE(manager->SetPassword(kUserPassword));
    if (!inner)
      inner = [this](http::ResponseWriter& w, http::Request& req) {
        ran.fetch_add(1);
        if (req.path == "/ws") {
          w.Offload([this, &w, &req] {
            auto ws = w.AcceptWebSocket(req);
            if (!ws.ok()) return;
            // The handler returns at once, as the event sockets' does; the socket lives on.
            (*ws)->ReadAsync([](std::string) {}, [](base::Error) {});
            base::MutexLock lock(sockets_mu);
            sockets.push_back(*ws);
          });
          return;
        }
        w.Offload([&w, &req] {
          auto who = platform::callorigin::CallerID(req.ctx);
          http::WriteText(w, 200, who.ok() ? *who : "unknown");
        });
      };
    http::ServerOptions opts;
    opts.dispatch = http::Dispatch::kInline;
    opts.max_handlers = max_handlers;
    if (tune) tune(opts);
    server =
        std::make_unique<http::Server>(service ? manager->ServiceMiddleware(inner) : manager->Middleware(inner), opts);
    auto l = http::ListenTCP("127.0.0.1:0");
    port = l->port();
    std::optional<http::TLSConfig> tls_config;
    if (tls) {
      cert = MUST(platform::tlscert::SelfSigned(std::string(kNode)));
      tls_config = http::TLSConfig{cert.certificate_pem, cert.private_key_pem};
    }
    EXPECT_FALSE(server->Serve(std::move(*l), tls_config));
  }
  ~Rig() { server->Close(); }

  std::string SignIn(const std::string& from = "127.0.0.1") {
    Answer a = RawFrom(from, port, LoginPost(port, "/login", Form(kUserPassword)));
    EXPECT_EQ(a.status, 303);
    return CookieValue(a.First("Set-Cookie"));
  }

  base::testing::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<http::Server> server;
  platform::tlscert::Certificate cert;
  std::atomic<int> ran{0};
  int port = 0;
  base::Mutex sockets_mu;
  std::vector<std::shared_ptr<http::WebSocket>> sockets GUARDED_BY(sockets_mu);
};

TEST(Middleware, SignedOutRequestsGetTheLoginPageOr401) {
  Rig r;
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body_has;
  } cases[] = {
      {"page at any path", Get(r.port, "/some/page"), 200, "action=\"/login\""},
      {"runtime calls", Get(r.port, "/tarnwick/runtime"), 401, "authentication required"},
      {"event socket", Get(r.port, "/tarnwick/events"), 401, "authentication required"},
      {"client script", Get(r.port, "/tarnwick/custom.js"), 401, "authentication required"},
      {"other methods", LoginPost(r.port, "/anything", "x=1"), 401, "authentication required"},
      {"foreign origin", Get(r.port, "/", "Origin: http://evil.example\r\n"), 403,
       "request origin does not match host"},
      {"login GET", Get(r.port, "/login"), 200, "Sign in to Remote access"},
      // The setting by the names Settings gives it.
      {"login GET names its setting", Get(r.port, "/login"), 200, "Tarnwick\u2019s Settings \u203a Password."},
      {"other method on login", "PUT /login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405,
       "method not allowed"},
      {"60 KB cookie header", Get(r.port, "/", "Cookie: " + std::string(60000, 'c') + "\r\n"), 200, "Sign in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = RawFrom("127.0.0.1", r.port, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
    // The main UI is never framed, not even its refusals.
    EXPECT_EQ(a.First("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.First("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  EXPECT_EQ(r.ran.load(), 0);
  Answer icon = RawFrom("127.0.0.1", r.port, Get(r.port, "/appicon.png"));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(r.ran.load(), 1);
}

// A signed-out request announcing a huge body is answered from its header alone.
TEST(Middleware, SignedOutLargePostIsRefusedUnread) {
  Rig r;
  std::string head = fmt::format(
      "POST /tarnwick/runtime HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      r.port, 70 << 20);
  auto start = std::chrono::steady_clock::now();
  Answer a = RawFrom("127.0.0.1", r.port, head);
  EXPECT_EQ(a.status, 401);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.ran.load(), 0);
}

TEST(Middleware, LoginSetsACookieAndEveryLoginGetsANewToken) {
  Rig r;
  Answer a = RawFrom("127.0.0.1", r.port,
                     LoginPost(r.port, "/login", Form(kUserPassword), "Cookie: tarnwick_session=planted\r\n"));
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(a.First("Location"), "/");
  std::string set = a.First("Set-Cookie");
  std::string token = CookieValue(set);
  EXPECT_EQ(token.size(), 43u);
  std::string expires = http::FormatHTTPDate(
      std::chrono::duration_cast<std::chrono::seconds>((r.clock.Now() + kSessionLife).time_since_epoch()).count());
  EXPECT_EQ(set, "tarnwick_session=" + token + "; Path=/; Expires=" + expires + "; HttpOnly; SameSite=Lax");

  std::string again = r.SignIn();
  EXPECT_NE(again, token);
  // A planted cookie of the same name does not hide the real one.
  Answer in = RawFrom("127.0.0.1", r.port,
                      Get(r.port, "/page", "Cookie: tarnwick_session=planted; tarnwick_session=" + token + "\r\n"));
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body.substr(0, 11), "browser:bs_");
  // Signed in, the login page still shows.
  Answer login = RawFrom("127.0.0.1", r.port, Get(r.port, "/login", "Cookie: tarnwick_session=" + token + "\r\n"));
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("<form method=\"post\""), std::string::npos);
}

// Cookies of the session's name planted by a same-host page (with longer Paths, so sent first)
// sign nobody out, however many there are; only the real value signs in.
TEST(Middleware, EveryPlantedSessionCookieIsTriedBeforeTheRealOne) {
  Rig r;
  std::string token = r.SignIn();
  auto bogus = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("tarnwick_session={:043d}; ", i);
    return out;
  };
  struct Case {
    std::string name;
    std::string cookies;  // header lines
    int status;
    std::string body_has;
  } cases[] = {
      {"real only", "Cookie: tarnwick_session=" + token + "\r\n", 200, "browser:bs_"},
      {"seven planted first", "Cookie: " + bogus(7) + "tarnwick_session=" + token + "\r\n", 200, "browser:bs_"},
      {"eight planted first", "Cookie: " + bogus(8) + "tarnwick_session=" + token + "\r\n", 200, "browser:bs_"},
      {"300 planted first", "Cookie: " + bogus(300) + "tarnwick_session=" + token + "\r\n", 200, "browser:bs_"},
      {"planted in other headers",
       "Cookie: " + bogus(20) + "a=b\r\nCookie: " + bogus(20) + "\r\nCookie: x=1; tarnwick_session=\"" + token +
           "\"\r\n",
       200, "browser:bs_"},
      {"real one first", "Cookie: tarnwick_session=" + token + "; " + bogus(30) + "\r\n", 200, "browser:bs_"},
      {"planted only", "Cookie: " + bogus(40) + "\r\n", 200, "Sign in to Remote access"},
      {"another name with the token", "Cookie: tarnwick_sessionx=" + token + "; xtarnwick_session=" + token + "\r\n",
       200, "Sign in to Remote access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = RawFrom("127.0.0.1", r.port, Get(r.port, "/page", c.cookies));
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body.substr(0, 200);
  }
}

TEST(Middleware, TLSCookieIsSecure) {
  Rig r(/*service=*/false, /*tls=*/true);
  http::testing::Client c("127.0.0.1", r.port, http::testing::ClientTLS{r.cert.certificate_pem, std::string(kNode)});
  platform::httpmsg::Request post;
  post.method = "POST";
  post.path = "/login";
  post.host = std::string(kNode);
  post.headers.Add("Origin", "https://" + std::string(kNode));
  post.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  post.body = Form(kUserPassword);
  auto a = c.Do(post);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_EQ(a->status, 303);
  std::string set = a->headers.GetOr("Set-Cookie");
  EXPECT_TRUE(set.starts_with("tarnwick_session=")) << set;
  EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Lax; Secure")) << set;
  // An http Origin on the TLS server is another origin.
  post.headers.Set("Origin", "http://" + std::string(kNode));
  auto refused = c.Do(post);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403);
}

TEST(Middleware, LoginRefusals) {
  Rig r;
  std::string host = "127.0.0.1:" + std::to_string(r.port);
  std::string chunked = fmt::format(
      "POST /login HTTP/1.1\r\nHost: {0}\r\nOrigin: http://{0}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
      "\r\n1001\r\n{1}\r\n0\r\n\r\n",
      host, std::string(4097, 'p'));
  std::string no_origin =
      fmt::format("POST /login HTTP/1.1\r\nHost: {}\r\nContent-Length: 5\r\nConnection: close\r\n\r\nab=cd", host);
  std::string two_origins = LoginPost(r.port, "/login", Form(kUserPassword), "Origin: http://" + host + "\r\n");
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body_has;
  } cases[] = {
      {"no Origin", no_origin, 403, "request origin does not match host"},
      {"two Origins", two_origins, 403, "request origin does not match host"},
      {"declared 4097 bytes", LoginPost(r.port, "/login", std::string(4097, 'p')), 413, "login request is too large"},
      {"chunked 4097 bytes", chunked, 413, "login request is too large"},
      {"malformed form", LoginPost(r.port, "/login", "password=%zz"), 400, "invalid login request"},
      {"password only in the query", LoginPost(r.port, "/login?password=" + http::QueryEscape(kUserPassword), ""), 401,
       "Incorrect password"},
      {"14 code points", LoginPost(r.port, "/login", Form(std::string(14, 'x'))), 401, "Incorrect password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = RawFrom("127.0.0.9", r.port, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
  EXPECT_TRUE(r.manager->State().browser_sessions.empty());
}

TEST(Middleware, ThrottleCooldownsAndConcurrency) {
  Rig r;
  auto wrong = [&](const std::string& from, std::string password = std::string(129, 'x')) {
    return RawFrom(from, r.port, LoginPost(r.port, "/login", Form(password)));
  };
  // Too long, too short, invalid UTF-8 and plain wrong passwords all count.
  EXPECT_EQ(wrong("127.0.0.3").status, 401);
  EXPECT_EQ(wrong("127.0.0.3", std::string(14, 'x')).status, 401);
  EXPECT_EQ(wrong("127.0.0.3", std::string(20, '\xFF')).status, 401);
  EXPECT_EQ(wrong("127.0.0.3", "a wrong but long enough password").status, 401);
  // Another address is counted apart.
  EXPECT_EQ(wrong("127.0.0.4").status, 401);
  Answer fifth = wrong("127.0.0.3");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.First("Retry-After"), "30");
  EXPECT_NE(fifth.body.find("Too many failed attempts. Try again later."), std::string::npos);
  // During the cooldown even the right password is refused, unchecked.
  r.clock.Advance(29s + 100ms);
  Answer right = RawFrom("127.0.0.3", r.port, LoginPost(r.port, "/login", Form(kUserPassword)));
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.First("Retry-After"), "1");
  EXPECT_EQ(r.SignIn("127.0.0.4").size(), 43u);
  r.clock.Advance(1s);
  Answer next = wrong("127.0.0.3");
  EXPECT_EQ(next.status, 429);
  EXPECT_EQ(next.First("Retry-After"), "60");

  // A third login while two derivations run is refused at once.
  ASSERT_TRUE(internal::AcquirePasswordWork());
  ASSERT_TRUE(internal::AcquirePasswordWork());
  Answer busy = RawFrom("127.0.0.5", r.port, LoginPost(r.port, "/login", Form(kUserPassword)));
  internal::ReleasePasswordWork();
  internal::ReleasePasswordWork();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.First("Retry-After"), "1");
  EXPECT_NE(busy.body.find("login temporarily unavailable"), std::string::npos);
}

// A connection from `from` that has sent `bytes` and is kept open; -1 when it could not connect.
int HoldFrom(const std::string& from, int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Logins whose form never comes, from a few addresses at their connection caps, leave the
// server's slots to everyone else, and count against their own addresses.
TEST(Middleware, HeldLoginFloodLeavesOtherAddressesServed) {
  // The remote servers' caps at a 2,048-descriptor limit: every slot is some flooder's.
  constexpr int kAddresses = 7, kPerAddress = platform::webapp::browser::kRemoteConnectionsPerAddress;
  Rig r(false, false, nullptr, 256, [](http::ServerOptions& o) {
    o = platform::webapp::browser::RemoteServerOptions();
    o.max_connections = kAddresses * kPerAddress;
    o.reserved_for_vouched = o.max_connections / 4;
  });
  const std::string host = "127.0.0.1:" + std::to_string(r.port);
  const std::string held_head = fmt::format(
      "POST /login HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\npassword=",
      host, host);
  std::vector<int> held;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) held.push_back(HoldFrom(fmt::format("127.0.0.{}", 20 + a), r.port, held_head));
  }
  auto t0 = std::chrono::steady_clock::now();
  Answer page = RawFrom("127.0.0.9", r.port, Get(r.port, "/login"));
  EXPECT_EQ(page.status, 200);
  EXPECT_LT(SecondsSince(t0), 1.0) << "another address waited for the flood";
  t0 = std::chrono::steady_clock::now();
  std::string cookie = r.SignIn("127.0.0.10");
  Answer call = RawFrom("127.0.0.10", r.port, Get(r.port, "/x", "Cookie: tarnwick_session=" + cookie + "\r\n"));
  EXPECT_EQ(call.status, 200);
  EXPECT_LT(SecondsSince(t0), 1.0) << "a signed-in browser waited for the flood";
  for (int fd : held) {
    if (fd >= 0) close(fd);
  }
  // Once its connections have gone, a flooding address is cooling down: even the right password
  // is refused, unchecked.
  Answer again;
  for (int i = 0; i < 300 && again.status != 429 && again.status != 303; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    again = RawFrom("127.0.0.20", r.port, LoginPost(r.port, "/login", Form(kUserPassword)));
  }
  EXPECT_EQ(again.status, 429);
}

// Many addresses sending wrong passwords as fast as they are answered take the two password
// slots only until the refusals have cooled them down; the owner's right password gets in.
TEST(Middleware, WrongPasswordBurstLetsTheRightOneIn) {
  Rig r;
  constexpr int kAddresses = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> burst;
  for (int a = 0; a < kAddresses; ++a) {
    burst.emplace_back([&, a] {
      std::string from = fmt::format("127.0.1.{}", 10 + a);
      for (int i = 0; i < 400 && !stop.load(); ++i) {
        Answer got = RawFrom(from, r.port, LoginPost(r.port, "/login", Form("a wrong but long enough password")));
        answered.fetch_add(1);
        if (got.status == 429) return;
      }
    });
  }
  // Five answers each: counted as they are, the fifth starts the sender's cooldown. The owner
  // comes then, while a burst whose refusals are not counted would still be running.
  for (int i = 0; i < 10000 && answered.load() < kAddresses * 5; ++i) std::this_thread::sleep_for(1ms);
  int status = 0;
  for (int i = 0; i < 2 && status != 303; ++i) {
    if (i > 0) std::this_thread::sleep_for(300ms);
    status = RawFrom("127.0.0.9", r.port, LoginPost(r.port, "/login", Form(kUserPassword))).status;
  }
  stop.store(true);
  for (auto& t : burst) t.join();
  EXPECT_EQ(status, 303) << "the right password was kept out by the burst";
}

TEST(Middleware, NoPasswordSetAsksForOne) {
  base::testing::TempDir dir;
  auto [m, err] = Manager::Open(dir.path());
  http::Recorder w;
  http::Request req;
  req.path = "/";
  m->Middleware([](http::ResponseWriter&, http::Request&) {})(w, req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.response().body.find("Set a Remote access password in Tarnwick on the host computer before signing in."),
            std::string::npos);
}

// Signing out closes what the session holds open: a websocket whose handler has returned.
TEST(Middleware, SignOutClosesTakenOverSockets) {
  for (bool all : {true, false}) {
    SCOPED_TRACE(all ? "sign out all" : "logout");
    Rig r;
    std::string token = r.SignIn();
    std::string host = "127.0.0.1:" + std::to_string(r.port);
    platform::httpmsg::Request up;
    up.path = "/ws";
    up.headers.Add("Cookie", "tarnwick_session=" + token);
    up.headers.Add("Origin", "http://" + host);
    auto ws = http::testing::WsClient::Dial("127.0.0.1", r.port, up);
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      (void)(*ws)->Read();
      ended = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ended.load());
    std::atomic<int> notified{0};
    r.manager->SetSignOutListener([&] { notified.fetch_add(1); });
    if (all) {
      ASSERT_FALSE(r.manager->SignOutAllBrowserSessions());
    } else {
      Answer out =
          RawFrom("127.0.0.1", r.port, LoginPost(r.port, "/logout", "", "Cookie: tarnwick_session=" + token + "\r\n"));
      EXPECT_EQ(out.status, 303);
      EXPECT_EQ(out.First("Location"), "/login");
      EXPECT_EQ(out.First("Set-Cookie"),
                "tarnwick_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; HttpOnly; SameSite=Lax");
      EXPECT_EQ(notified.load(), 1);
    }
    auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended.load());
    reader.join();
    Answer after = RawFrom("127.0.0.1", r.port, Get(r.port, "/page", "Cookie: tarnwick_session=" + token + "\r\n"));
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find("Sign in to Remote access"), std::string::npos);
  }
}

TEST(Middleware, LogoutRefusalsAndSignedOutLogout) {
  Rig r;
  std::string token = r.SignIn();
  std::string host = "127.0.0.1:" + std::to_string(r.port);
  std::string no_origin = fmt::format(
      "POST /logout HTTP/1.1\r\nHost: {}\r\nCookie: tarnwick_session={}\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n",
      host, token);
  EXPECT_EQ(RawFrom("127.0.0.1", r.port, no_origin).status, 403);
  EXPECT_EQ(r.manager->State().browser_sessions.size(), 1u);
  Answer anon = RawFrom("127.0.0.1", r.port, LoginPost(r.port, "/logout", ""));
  EXPECT_EQ(anon.status, 303);
  EXPECT_EQ(anon.First("Location"), "/login");
  EXPECT_EQ(r.manager->State().browser_sessions.size(), 1u);
}

TEST(ServiceMiddleware, LoginReturnsToThePageAsked) {
  Rig r(/*service=*/true);
  Answer page = RawFrom("127.0.0.1", r.port, Get(r.port, "/shop/cart?id=7"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("action=\"/__tarnwick/login?next=%2Fshop%2Fcart%3Fid%3D7\""), std::string::npos);
  EXPECT_EQ(page.body.find("appicon.png"), std::string::npos);
  EXPECT_EQ(page.First("X-Frame-Options"), "DENY");

  Answer in = RawFrom("127.0.0.1", r.port,
                      LoginPost(r.port, "/__tarnwick/login?next=%2Fshop%2Fcart%3Fid%3D7", Form(kUserPassword)));
  ASSERT_EQ(in.status, 303);
  EXPECT_EQ(in.First("Location"), "/shop/cart?id=7");
  std::string set = in.First("Set-Cookie");
  EXPECT_TRUE(set.starts_with("tarnwick_service_http_session=")) << set;
  std::string token = CookieValue(set);
  Answer through = RawFrom("127.0.0.1", r.port,
                           Get(r.port, "/shop/cart?id=7", "Cookie: tarnwick_service_http_session=" + token + "\r\n"));
  EXPECT_EQ(through.status, 200);
  EXPECT_EQ(through.body.substr(0, 11), "browser:bs_");
  // A Service's own answers are its own: no framing headers added.
  EXPECT_TRUE(through.Header("X-Frame-Options").empty());
  // Over plain HTTP the main UI's cookie name is not read by a Service.
  Answer other = RawFrom("127.0.0.1", r.port, Get(r.port, "/x", "Cookie: tarnwick_session=" + token + "\r\n"));
  EXPECT_NE(other.body.find("Sign in to Remote access"), std::string::npos);
  // Signed-out non-page requests get 401.
  EXPECT_EQ(RawFrom("127.0.0.1", r.port, LoginPost(r.port, "/api", "x=1")).status, 401);
}

// Reads from `fd` until `needle` arrives, the connection ends or `limit` passes; `*closed` tells
// whether it ended.
std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

// A tailnet Service's chain: the Service login in front of the Service's proxy, on a server with
// one handler thread. A signed-in browser's event streams are answered on the I/O loop, so they
// neither wait for that thread nor keep a plain request from it; they last as long as the
// Service sends, and end when the session is signed out.
TEST(ServiceMiddleware, SignedInEventStreamsHoldNoHandlerThreadAndEndAtSignOut) {
  base::Notification release, stop;
  http::Server service([&](http::ResponseWriter& w, http::Request& req) {
    if (req.path != "/events" && req.path != "/hold") return (void)w.Write("plain");
    w.headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)w.Flush();
    (req.path == "/events" ? release : stop).WaitFor(10s);
    (void)w.Write("data: second\n\n");
  });
  auto l = http::ListenTCP("127.0.0.1:0");
  int service_port = l->port();
  ASSERT_FALSE(service.Serve(std::move(*l)));
  platform::serviceproxy::Proxy proxy(service_port, nullptr);
  Rig r(/*service=*/true, /*tls=*/false, proxy.handler(), /*max_handlers=*/1);
  Answer in = RawFrom("127.0.0.1", r.port, LoginPost(r.port, "/__tarnwick/login?next=%2F", Form(kUserPassword)));
  ASSERT_EQ(in.status, 303);
  std::string cookie = "Cookie: tarnwick_service_http_session=" + CookieValue(in.First("Set-Cookie")) + "\r\n";
  auto open = [&](std::string_view path, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      int fd = Dial(r.port);
      std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, r.port, cookie);
      EXPECT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      fds.push_back(fd);
    }
    for (int fd : fds) EXPECT_NE(ReadUntil(fd, "data: first", 5s).find("data: first"), std::string::npos);
    return fds;
  };

  std::vector<int> streams = open("/events", 12);
  auto start = std::chrono::steady_clock::now();
  Answer plain = RawFrom("127.0.0.1", r.port, Get(r.port, "/page", cookie));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Each stream goes on to its end: the session stays registered while the answer outlives the
  // handler's call.
  release.Notify();
  for (int fd : streams) {
    std::string rest = ReadUntil(fd, "0\r\n\r\n", 5s);
    EXPECT_NE(rest.find("data: second"), std::string::npos) << rest;
    close(fd);
  }

  std::vector<int> held = open("/hold", 3);
  ASSERT_FALSE(r.manager->SignOutAllBrowserSessions());
  for (int fd : held) {
    bool closed = false;
    std::string rest = ReadUntil(fd, "data: second", 2s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest.find("data: second"), std::string::npos) << rest;
    close(fd);
  }
  stop.Notify();
}

// Threads that keep every core busy while they live, as other work on a loaded machine does.
class BusyLoops {
 public:
  BusyLoops() {
    int n = std::max(2u, std::thread::hardware_concurrency());
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A session's end ends what it carries within a second, whatever its browser does: a proxied
// answer that streams and a proxied websocket, to a browser that stopped reading (its window
// full) or that reads slowly, at a sign-out and at a password change, beside busy loops.
TEST(ServiceMiddleware, SessionEndClosesProxiedStreamsOfPausedAndSlowBrowsers) {
  // The Service writes until its connection to the proxy is gone, and says when.
  base::Mutex ended_mu;
  int ended = 0;
  http::Server service([&](http::ResponseWriter& w, http::Request& req) {
    const std::string chunk(64 << 10, 'x');
    if (req.path == "/ws") {
      auto ws = w.AcceptWebSocket(req);
      if (ws.ok()) {
        while (!(*ws)->WriteText(chunk, 30s)) {
        }
      }
    } else {
      w.headers().Set("Content-Type", "application/octet-stream");
      while (!w.Write(chunk) && !w.Flush()) {
      }
    }
    base::MutexLock lock(ended_mu);
    ++ended;
  });
  auto l = http::ListenTCP("127.0.0.1:0");
  int service_port = l->port();
  ASSERT_FALSE(service.Serve(std::move(*l)));
  platform::serviceproxy::Proxy proxy(service_port, nullptr);
  BusyLoops busy;
  struct Case {
    const char* name;
    const char* path;
    bool slow;  // reads 4 KiB every 50 ms instead of nothing
    bool change_password;
  };
  // The rig's server stands in for the Service's tailnet port; the proxy is behind it.
  Rig proxied(/*service=*/true, /*tls=*/false, proxy.handler());
  for (const Case& c : {Case{"paused stream, sign-out", "/stream", false, false},
                        Case{"slow stream, sign-out", "/stream", true, false},
                        Case{"paused websocket, sign-out", "/ws", false, false},
                        Case{"slow websocket, password change", "/ws", true, true},
                        Case{"paused stream, password change", "/stream", false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.change_password) {
      ASSERT_FALSE(proxied.manager->SetPassword(kUserPassword));
    }
    Answer in = RawFrom("127.0.0.1", proxied.port,
                        LoginPost(proxied.port, "/__tarnwick/login?next=%2F", Form(kUserPassword)));
    ASSERT_EQ(in.status, 303);
    std::string cookie = "Cookie: tarnwick_service_http_session=" + CookieValue(in.First("Set-Cookie")) + "\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(proxied.port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
    std::string host = fmt::format("127.0.0.1:{}", proxied.port);
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}", c.path, host, cookie);
    if (std::string_view(c.path) == "/ws") {
      req += fmt::format(
          "Origin: http://{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
          host);
    }
    req += "\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_THAT(ReadUntil(fd, "\r\n\r\n", 5s), ::testing::AnyOf(::testing::StartsWith("HTTP/1.1 200 "),
                                                               ::testing::StartsWith("HTTP/1.1 101 ")));
    int before;
    {
      base::MutexLock lock(ended_mu);
      before = ended;
    }
    // The browser's window and the proxy's buffers fill.
    std::this_thread::sleep_for(200ms);
    // Timed from the change, not from the derivation of the new password that comes before it.
    if (c.change_password) {
      ASSERT_FALSE(proxied.manager->SetPassword("another long enough password"));
    } else {
      ASSERT_FALSE(proxied.manager->SignOutAllBrowserSessions());
    }
    auto at = std::chrono::steady_clock::now();
    // The browser's connection ends: reading what it still has, it meets the end within a
    // second, and the Service's side has ended by then too.
    bool closed = false;
    size_t after = 0;
    while (!closed && std::chrono::steady_clock::now() - at < 3s) {
      if (c.slow) std::this_thread::sleep_for(50ms);
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      after += static_cast<size_t>(n);
    }
    double took = SecondsSince(at);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(took, 1.0) << after << " bytes arrived after the session ended";
    auto service_ended = [&] {
      base::MutexLock lock(ended_mu);
      return ended > before;
    };
    for (int i = 0; i < 200 && !service_ended(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(service_ended()) << "the Service still writes";
  }
}

// A page of a tailnet Service shares the main UI's host and, being same-site, its cookie: a
// runtime call it sends with its own Origin (another port) is refused before anything runs,
// while the same call from the main UI's own page runs.
TEST(Middleware, SignedInRuntimeCallFromAServicePortIsRefused) {
  base::testing::TempDir dir;
  auto [m, err] = Manager::Open(dir.path());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(m->SetPassword(kUserPassword));
  platform::webapp::browser::testing::Stack s(
      [mgr = m.get()](http::Handler next) { return mgr->Middleware(std::move(next)); });
  http::testing::Client c("127.0.0.1", s.port);
  platform::httpmsg::Request login = s.Page("POST", "/login", "");
  login.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  login.body = Form(kUserPassword);
  auto in = c.Do(login);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  ASSERT_EQ(in->status, 303);
  std::string token = CookieValue(in->headers.GetOr("Set-Cookie"));

  platform::httpmsg::Request call = s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})", token);
  auto own = c.Do(call);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body.substr(0, 12), "\"browser:bs_");
  ASSERT_EQ(s.who_calls.load(), 1);

  call.headers.Del("Origin");
  call.headers.Add("Origin", "http://100.64.0.1:8123");
  auto foreign = c.Do(call);
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(s.who_calls.load(), 1);
  EXPECT_EQ(m->State().browser_sessions.size(), 1u);
}

// The remote stack over TLS behind the real login, as the tailnet's port 443 serves it.
struct TLSStack {
  TLSStack() {
    auto [m, err] = Manager::Open(dir.path());
    EXPECT_FALSE(err) << err.Message();
    manager = std::move(m);
    EXPECT_FALSE(manager->SetPassword(kUserPassword));
    cert = MUST(platform::tlscert::SelfSigned(std::string(kNode)));
    stack = std::make_unique<platform::webapp::browser::testing::Stack>(
        [mgr = manager.get()](http::Handler next) { return mgr->Middleware(std::move(next)); },
        platform::webapp::events::EventLimits{}, platform::webapp::browser::RemoteServerOptions(),
        http::TLSConfig{cert.certificate_pem, cert.private_key_pem});
  }
  http::testing::ClientTLS TLS() const { return {cert.certificate_pem, std::string(kNode)}; }
  std::string SignIn() {
    http::testing::Client c("127.0.0.1", stack->port, TLS());
    platform::httpmsg::Request login = stack->Page("POST", "/login", "");
    login.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    login.body = Form(kUserPassword);
    auto in = c.Do(login);
    EXPECT_TRUE(in.ok()) << in.error().Message();
    EXPECT_EQ(in.ok() ? in->status : 0, 303);
    return in.ok() ? CookieValue(in->headers.GetOr("Set-Cookie")) : "";
  }
  platform::httpmsg::Request Events(const std::string& token, std::string_view origin) const {
    platform::httpmsg::Request up = stack->Page("GET", "/tarnwick/events", token);
    up.raw_query = "compatibility=" + http::QueryEscape(stack->transport.token());
    up.headers.Set("Origin", std::string(origin));
    return up;
  }

  base::testing::TempDir dir;
  std::unique_ptr<Manager> manager;
  platform::tlscert::Certificate cert;
  std::unique_ptr<platform::webapp::browser::testing::Stack> stack;
};

// A TLS connection that sends what it is given and reads what comes, for what the testing
// client does not send: pipelined requests, an upgrade on a kept-alive connection, a close at
// any point.
class RawTLS {
 public:
  RawTLS(int port, const std::string& ca_pem) : ctx_(boost::asio::ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.add_certificate_authority(boost::asio::buffer(ca_pem));
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(s_.native_handle(), std::string(kNode).c_str());
    s_.next_layer().connect({boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, ec_);
    if (!ec_) s_.handshake(boost::asio::ssl::stream_base::client, ec_);
    timeval tv{10, 0};
    setsockopt(s_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool ok() const { return !ec_; }
  void Send(const std::string& bytes) { boost::asio::write(s_, boost::asio::buffer(bytes), ec_); }
  // Reads until `count` answers' status lines have come (and the head of the last), or the
  // connection ends; the status codes in order.
  std::vector<int> Statuses(size_t count) {
    std::vector<int> out;
    for (;;) {
      out.clear();
      size_t pos = 0;
      while ((pos = got_.find("HTTP/1.1 ", pos)) != std::string::npos && got_.size() >= pos + 12) {
        out.push_back(std::stoi(got_.substr(pos + 9, 3)));
        pos += 12;
      }
      if (out.size() >= count && got_.rfind("\r\n\r\n") > got_.rfind("HTTP/1.1 ")) return out;
      char buf[16384];
      size_t n = s_.read_some(boost::asio::buffer(buf), ec_);
      if (ec_ || n == 0) return out;
      got_.append(buf, n);
    }
  }
  const std::string& got() const { return got_; }
  // Drops the connection without a close_notify.
  void Cut() { s_.next_layer().close(ec_); }
  // Drops the connection with a reset, whatever the server still sends.
  void Reset() {
    linger hard{1, 0};
    setsockopt(s_.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    s_.next_layer().close(ec_);
  }
  // Sends close_notify, as a browser leaving does, and closes without waiting for the answer.
  void Shutdown() {
    (void)SSL_shutdown(s_.native_handle());
    s_.next_layer().close(ec_);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s_;
  boost::system::error_code ec_;
  std::string got_;
};

std::string Wire(platform::httpmsg::Request r) {
  std::string out = fmt::format("{} {}{}{} HTTP/1.1\r\nHost: {}\r\n", r.method, r.path, r.raw_query.empty() ? "" : "?",
                                r.raw_query, r.host);
  for (const auto& [n, v] : r.headers.fields()) out += n + ": " + v + "\r\n";
  if (!r.body.empty() || r.method == "POST") out += fmt::format("Content-Length: {}\r\n", r.body.size());
  return out + "\r\n" + r.body;
}

// A remote browser's sequence that once took the process down: signed in over HTTPS, runtime
// calls on a kept-alive connection (refused for their Origin, accepted, refused for a missing
// compatibility header), then event sockets refused for their Origin and one accepted that the
// browser closes at once. The server must still answer a new connection afterwards.
TEST(Middleware, SignedInBrowserSequenceOverTLSLeavesTheServerServing) {
  TLSStack t;
  std::string token = t.SignIn();
  ASSERT_EQ(token.size(), 43u);
  auto& s = *t.stack;
  http::testing::Client c("127.0.0.1", s.port, t.TLS());
  platform::httpmsg::Request call = s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})", token);
  platform::httpmsg::Request foreign = call;
  foreign.headers.Set("Origin", "https://evil.example");
  platform::httpmsg::Request stale = call;
  stale.headers.Del(std::string(platform::webapp::browser::kCompatibilityHeader));
  for (int i = 0; i < 8; ++i) {
    auto a = c.Do(foreign);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->status, 403);
  }
  auto own = c.Do(call);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body.substr(0, 12), "\"browser:bs_");
  auto nap = c.Do(s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Nap","args":[30]}})", token));
  ASSERT_TRUE(nap.ok()) << nap.error().Message();
  EXPECT_EQ(nap->status, 200);
  std::atomic<bool> pumping{true};
  std::thread pump([&] {
    while (pumping) {
      platform::webapp::runtime::Event e;
      e.name = "agents:changed";
      s.transport.DispatchFrontendEvent(e);
      std::this_thread::sleep_for(200us);
    }
  });
  auto refused = c.Do(stale);
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(s.who_calls.load(), 1);

  for (int i = 0; i < 2; ++i) {
    auto ws = http::testing::WsClient::Dial("127.0.0.1", s.port, t.Events(token, "https://evil.example"), t.TLS());
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().Message(), ::testing::HasSubstr("status 403"));
  }
  for (bool abrupt : {false, true}) {
    auto ws = http::testing::WsClient::Dial("127.0.0.1", s.port, t.Events(token, "https://100.64.0.1"), t.TLS());
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    if (!abrupt) {
      EXPECT_FALSE((*ws)->Close());
    }
  }
  pumping = false;
  pump.join();
  http::testing::Client fresh("127.0.0.1", s.port, t.TLS());
  auto after = fresh.Do(call);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->status, 200);
  auto again = c.Do(call);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->status, 200);
}

// Upgrades of the event socket on one kept-alive TLS connection: refused for their Origin,
// refused by the websocket handshake itself (after the connection went to the websocket), or
// accepted and cut by the browser. The server goes on serving new connections after each.
TEST(Middleware, EventSocketUpgradesOnOneTLSConnection) {
  TLSStack t;
  std::string token = t.SignIn();
  auto& s = *t.stack;
  auto upgrade = [&](std::string_view origin, std::string_view version, bool key) {
    platform::httpmsg::Request up = t.Events(token, origin);
    up.headers.Set("Connection", "Upgrade");
    up.headers.Set("Upgrade", "websocket");
    up.headers.Set("Sec-WebSocket-Version", std::string(version));
    if (key) up.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return Wire(up);
  };
  const std::string own = "https://100.64.0.1", evil = "https://evil.example";
  struct Case {
    std::string name;
    std::vector<std::string> upgrades;
    std::vector<int> statuses;
  } cases[] = {
      {"refused twice then accepted",
       {upgrade(evil, "13", true), upgrade(evil, "13", true), upgrade(own, "13", true)},
       {403, 403, 101}},
      {"handshake of another version", {upgrade(own, "12", true)}, {426}},
      {"handshake without a key", {upgrade(own, "13", false)}, {400}},
      {"refused then a handshake without a key", {upgrade(evil, "13", true), upgrade(own, "13", false)}, {403, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLS conn(s.port, t.cert.certificate_pem);
    ASSERT_TRUE(conn.ok());
    std::vector<int> got;
    for (size_t i = 0; i < c.upgrades.size(); ++i) {
      conn.Send(c.upgrades[i]);
      got = conn.Statuses(i + 1);
    }
    EXPECT_EQ(got, c.statuses) << conn.got();
    conn.Cut();
    http::testing::Client fresh("127.0.0.1", s.port, t.TLS());
    auto after = fresh.Do(s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})", token));
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(after->status, 200);
  }
}

// A signed-in browser's kept-alive TLS connections, ended in every way a browser or a hostile
// client may end them: pipelined calls and upgrades, a refused upgrade followed by a call on the
// same connection, a websocket closed with and without its close frame, a reset or a plain cut
// while answers are still being written. Whatever happened to one connection, the next is served.
TEST(Middleware, BrowserConnectionsEndedAnyWayLeaveTheServerServing) {
  TLSStack t;
  std::string token = t.SignIn();
  auto& s = *t.stack;
  auto upgrade = [&](std::string_view origin) {
    platform::httpmsg::Request up = t.Events(token, origin);
    up.headers.Set("Connection", "Upgrade");
    up.headers.Set("Upgrade", "websocket");
    up.headers.Set("Sec-WebSocket-Version", "13");
    up.headers.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return Wire(up);
  };
  const std::string own = "https://100.64.0.1", evil = "https://evil.example";
  platform::httpmsg::Request call_req = s.Call(R"({"object":0,"method":0,"args":{"name":"Who.Am"}})", token);
  platform::httpmsg::Request foreign_req = call_req;
  foreign_req.headers.Set("Origin", evil);
  platform::httpmsg::Request stale_req = call_req;
  stale_req.headers.Del(std::string(platform::webapp::browser::kCompatibilityHeader));
  const std::string call = Wire(call_req), foreign = Wire(foreign_req), stale = Wire(stale_req);
  std::string many_foreign;
  for (int i = 0; i < 200; ++i) many_foreign += foreign;
  // A client's empty close frame, masked as a client's frames are.
  const std::string close_frame("\x88\x80\x00\x00\x00\x00", 6);

  enum class End { kCut, kReset, kShutdown };
  struct Step {
    std::string send;
    size_t answers;  // answers to wait for before the next step; 0: none
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> statuses;
    End end;
  } cases[] = {
      {"calls and an upgrade pipelined in one write", {{call + call + upgrade(own), 3}}, {200, 200, 101}, End::kCut},
      // A refusal for its Origin ends the connection: what came after it is dropped unanswered.
      {"a refused call with more pipelined behind it", {{foreign + call + stale + upgrade(own), 1}}, {403}, End::kCut},
      {"an upgrade refused for its Origin, then a call on the same connection",
       {{upgrade(evil), 1}, {call, 2}},
       {403, 200},
       End::kShutdown},
      {"the accepted event socket closed with its close frame",
       {{upgrade(evil), 1}, {upgrade(own), 2}, {close_frame, 0}},
       {403, 101},
       End::kShutdown},
      {"the accepted event socket reset", {{upgrade(own), 1}}, {101}, End::kReset},
      {"reset while refusals are still being written", {{many_foreign, 0}}, {}, End::kReset},
      {"cut while refusals are still being written", {{many_foreign, 0}}, {}, End::kCut},
      {"reset right after an upgrade and a call, unanswered", {{upgrade(own) + call, 0}}, {}, End::kReset},
      {"reset right after a refused upgrade and a call", {{upgrade(evil) + call, 0}}, {}, End::kReset},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawTLS conn(s.port, t.cert.certificate_pem);
      ASSERT_TRUE(conn.ok());
      std::vector<int> got;
      for (const Step& step : c.steps) {
        conn.Send(step.send);
        if (step.answers > 0) got = conn.Statuses(step.answers);
      }
      EXPECT_EQ(got, c.statuses) << conn.got();
      switch (c.end) {
        case End::kCut:
          conn.Cut();
          break;
        case End::kReset:
          conn.Reset();
          break;
        case End::kShutdown:
          conn.Shutdown();
          break;
      }
      http::testing::Client fresh("127.0.0.1", s.port, t.TLS());
      auto after = fresh.Do(call_req);
      ASSERT_TRUE(after.ok()) << after.error().Message();
      EXPECT_EQ(after->status, 200);
    }
  }
}

TEST(ServiceReturnPath, OnlyPlainLocalPathsAreKept) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/shop/cart?id=7", "/shop/cart?id=7"},
      {"/a/b/", "/a/b/"},
      {"//e.x", "/"},
      {"/\\e.x", "/"},
      {"/%09/e.x", "/"},
      {"/.//e.x", "/"},
      {"https://e.x/", "/"},
      {"", "/"},
      {"/a/../b", "/"},
      {"/a\r\nX: y", "/"},
      {"e.x", "/"},
      {"/%2F/e.x", "/"},
      {"/a#frag", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ServiceReturnPath(c.in), c.want) << base::Quote(c.in);
}

}  // namespace
}  // namespace domain::remoteaccess
