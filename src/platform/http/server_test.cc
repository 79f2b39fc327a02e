#include "platform/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/sync.h"
#include "base/testing/matchers.h"
#include "platform/http/testing/client.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::http {
namespace {

using base::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain socket to the server, for requests that arrive in pieces or never end.
class Conn {
 public:
  // `from`: the local address to connect from (any of 127.0.0.0/8), so tests can act as peers.
  explicit Conn(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (from != nullptr) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  struct Got {
    std::string bytes;
    bool closed = false;
  };
  // Reads until the server closes the connection, `until` appears, or `timeout` passes.
  Got Read(milliseconds timeout, std::string_view until = {}) {
    Got g;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!until.empty() && g.bytes.find(until) != std::string::npos) return g;
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return g;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        g.closed = true;
        return g;
      }
      g.bytes.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Resident memory of this process.
uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

int CountOpenFiles() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class LogCapture : public base::log::Sink {
 public:
  LogCapture() {
    previous_ = base::log::SetSink(std::shared_ptr<base::log::Sink>(this, [](base::log::Sink*) {}));
  }
  ~LogCapture() override { base::log::SetSink(previous_); }
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    text_ += record;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::shared_ptr<base::log::Sink> previous_;
  std::mutex mu_;
  std::string text_;
};

struct Running {
  std::unique_ptr<Server> server;
  int port = 0;
};

Running Start(Handler h, ServerOptions opts = {}, std::optional<TLSConfig> tls = std::nullopt) {
  Running r;
  r.server = std::make_unique<Server>(std::move(h), opts);
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_THAT(l, IsOk());
  r.port = l->port();
  EXPECT_THAT(r.server->Serve(std::move(*l), tls), IsOk());
  return r;
}

httpmsg::Request Get(std::string path) {
  httpmsg::Request r;
  r.path = std::move(path);
  return r;
}

// `next` run as a brief handler: on the I/O thread of a server that runs handlers there.
Handler Brief(Handler next) {
  auto shared = std::make_shared<Handler>(std::move(next));
  return [shared](ResponseWriter& w, Request& r) { w.Offload([shared, &w, &r] { (*shared)(w, r); }, Expect::kBrief); };
}

TEST(Server, KeepAliveRequestsCarryMarkedContextAndBody) {
  std::atomic<int> calls = 0;
  auto r = Start([&](ResponseWriter& w, Request& req) {
    ++calls;
    EXPECT_TRUE(IsServerRequest(req.ctx));
    w.headers().Set("X-Path", req.path);
    w.headers().Set("X-Query", req.QueryValue("q").value_or("-"));
    (void)w.Write(req.method + ":" + req.body);
  });
  testing::Client c("127.0.0.1", r.port);
  auto a = c.Do(Get("/a%20b"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers.GetOr("X-Path"), "/a b");
  EXPECT_EQ(a->body, "GET:");
  httpmsg::Request post = Get("/p");
  post.method = "POST";
  post.raw_query = "q=x%26y";
  post.body = "hello";
  auto b = c.Do(post);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->body, "POST:hello");
  EXPECT_EQ(b->headers.GetOr("X-Query"), "x&y");
  EXPECT_EQ(calls, 2);

  // A chunked request body reaches the handler decoded.
  auto raw = c.Raw(
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_THAT(raw, IsOk());
  EXPECT_THAT(*raw, HasSubstr("POST:abcde"));
}

TEST(Server, StreamsChunkedAnswerWithoutContentLength) {
  auto r = Start([](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "text/plain");
    (void)w.Write("first,");
    (void)w.Flush();
    (void)w.Write("second");
  });
  testing::Client c("127.0.0.1", r.port);
  auto raw = c.Raw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_THAT(raw, IsOk());
  EXPECT_THAT(*raw, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(*raw, HasSubstr("6\r\nfirst,\r\n6\r\nsecond\r\n0\r\n\r\n"));
}

// An answer's head carries the handler's fields in order, except one whose name or value would
// end its line early (a field it did not write, or a split answer); a declared length is found
// whatever the case of its name, on the I/O thread and on the pool alike.
TEST(Server, AnswerHeadsLeaveOutFieldsThatWouldSplitThem) {
  for (Dispatch dispatch : {Dispatch::kInline, Dispatch::kPool}) {
    SCOPED_TRACE(dispatch == Dispatch::kInline ? "inline" : "pool");
    ServerOptions opts;
    opts.dispatch = dispatch;
    auto r = Start(
        [](ResponseWriter& w, Request&) {
          w.headers().Add("X-First", "one");
          w.headers().Add("X-Split", "a\r\nX-Injected: yes");
          w.headers().Add("X-Line", "a\nb");
          w.headers().Add("X-Return", "a\rb");
          w.headers().Add("X-Colon:Name", "c");
          w.headers().Add("X-Break\r\nName", "d");
          // A break at every place of a longer name or value; colons only in values.
          for (size_t k = 0; k < 20; ++k) {
            std::string at(k, 'v');
            w.headers().Add("X-Cr", at + "\rw");
            w.headers().Add("X-Lf", at + "\n");
            w.headers().Add("X-Name-" + at + ":", "c");
            w.headers().Add("X-Name-" + at + "\n", "c");
            w.headers().Add("X-Kept-" + std::to_string(k), at + ":" + at);
          }
          w.headers().Add("X-Last", "two: with a colon");
          w.headers().Add("content-length", "5");
          (void)w.Write("hello");
        },
        opts);
    testing::Client c("127.0.0.1", r.port);
    auto raw = c.Raw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_THAT(raw, IsOk());
    std::string kept;
    for (size_t k = 0; k < 20; ++k)
      kept += fmt::format("X-Kept-{}: {}:{}\r\n", k, std::string(k, 'v'), std::string(k, 'v'));
    EXPECT_EQ(*raw, "HTTP/1.1 200 OK\r\nX-First: one\r\n" + kept +
                        "X-Last: two: with a colon\r\ncontent-length: 5\r\n"
                        "Connection: close\r\n\r\nhello");
  }
}

TEST(Server, HandlerExceptionAnswers500AndServerGoesOn) {
  auto r = Start([](ResponseWriter& w, Request& req) {
    if (req.path == "/boom") throw std::runtime_error("kaput");
    (void)w.Write("fine");
  });
  testing::Client c("127.0.0.1", r.port);
  auto a = c.Do(Get("/boom"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->status, 500);
  auto b = c.Do(Get("/ok"));
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->body, "fine");
}

TEST(Server, LimitsAndTimeouts) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  opts.max_header_bytes = 512;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  auto r = Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  testing::Client c("127.0.0.1", r.port);
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"body over limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", "HTTP/1.1 413"},
      {"header over limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      // An unfinished header is dropped after the read-header time-out: nothing comes back.
      {"slow header", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto raw = c.Raw(tc.bytes);
    ASSERT_THAT(raw, IsOk());
    if (tc.want.empty()) {
      EXPECT_EQ(*raw, "");
    } else {
      EXPECT_THAT(*raw, HasSubstr(tc.want));
    }
  }
}

TEST(Server, WebSocketEchoAndOriginCheck) {
  auto r = Start([](ResponseWriter& w, Request& req) {
    w.headers().Set("Content-Type", "application/octet-stream");
    auto ws = w.AcceptWebSocket(req);
    if (!ws.ok()) return;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m.ok()) return;
      if (*m == "bye") {
        (void)(*ws)->Close(4001, "going");
        return;
      }
      (void)(*ws)->WriteText("echo:" + *m, std::chrono::seconds(10));
    }
  });
  httpmsg::Request up = Get("/ws");
  auto ws = testing::WsClient::Dial("127.0.0.1", r.port, up);
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write("hi"), IsOk());
  auto m = (*ws)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, "echo:hi");
  ASSERT_THAT((*ws)->Write("bye"), IsOk());
  EXPECT_FALSE((*ws)->Read().ok());
  EXPECT_EQ((*ws)->close_info().code, 4001);
  EXPECT_EQ((*ws)->close_info().reason, "going");

  httpmsg::Request foreign = Get("/ws");
  foreign.headers.Add("Origin", "http://evil.example");
  auto refused = testing::WsClient::Dial("127.0.0.1", r.port, foreign);
  EXPECT_THAT(refused, base::testing::ErrorHasSubstr("status 403"));
  {
    testing::Client raw_client("127.0.0.1", r.port);
    auto raw = raw_client.Raw(
        "GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://evil\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    ASSERT_THAT(raw, IsOk());
    EXPECT_THAT(*raw, HasSubstr("HTTP/1.1 403"));
  }

  httpmsg::Request same = Get("/ws");
  same.headers.Add("Origin", "http://127.0.0.1:" + std::to_string(r.port));
  EXPECT_THAT(testing::WsClient::Dial("127.0.0.1", r.port, same), IsOk());

  testing::Client c("127.0.0.1", r.port);
  auto plain = c.Do(Get("/ws"));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->status, 400);
}

// Over TLS, whether handlers run on the pool, on the I/O thread, or briefly there: a brief
// handler's large answer is sent by its loop once it returns; one past what a brief handler
// collects, or a websocket, waits for its own loop, which then goes on on another thread.
TEST(Server, ServesTLSWithCertificate) {
  auto cert = tlscert::SelfSigned("node.example.ts.net");
  ASSERT_THAT(cert, IsOk());
  const std::string big(300000, 'b');
  const std::string huge(1536 * 1024, 'h');
  struct Case {
    const char* name;
    Dispatch dispatch;
    Handler (*offload)(Handler);
  };
  for (const Case& k : {Case{"pool", Dispatch::kPool, &Blocking}, Case{"inline", Dispatch::kInline, &Blocking},
                        Case{"brief", Dispatch::kInline, &Brief}}) {
    SCOPED_TRACE(k.name);
    ServerOptions opts;
    opts.dispatch = k.dispatch;
    opts.io_threads = 1;
    Handler offloaded = k.offload([&](ResponseWriter& w, Request& req) {
      if (req.path == "/big") return (void)w.Write(big);
      if (req.path == "/huge") return (void)w.Write(huge);
      if (req.path != "/ws") return (void)w.Write(std::string(req.tls ? "tls:" : "plain:") + req.body);
      auto ws = w.AcceptWebSocket(req);
      if (!ws.ok()) return;
      auto m = (*ws)->Read();
      if (m.ok()) (void)(*ws)->WriteText("echo:" + *m, std::chrono::seconds(10));
      (void)(*ws)->Close(1000, "done");
    });
    auto r = Start(
        [&](ResponseWriter& w0, Request& req0) {
          if (req0.path == "/big" && k.offload == &Blocking) return (void)w0.Write(big);
          if (req0.path == "/thread") return (void)w0.Write(std::to_string(::gettid()));
          offloaded(w0, req0);
        },
        opts, TLSConfig{cert->certificate_pem, cert->private_key_pem});
    testing::ClientTLS trust{cert->certificate_pem, "node.example.ts.net"};
    testing::Client c("127.0.0.1", r.port, trust);
    httpmsg::Request post = Get("/");
    post.method = "POST";
    post.body = std::string(70000, 'p');
    for (int i = 0; i < 3; ++i) {
      auto a = c.Do(post);
      ASSERT_THAT(a, IsOk());
      EXPECT_EQ(a->body, "tls:" + post.body);
      auto b = c.Do(Get("/big"));
      ASSERT_THAT(b, IsOk());
      EXPECT_EQ(b->body, big);
    }
    if (k.offload == &Brief) {
      // The loop keeps its thread for the answer (it may still go to another when the handler
      // itself takes long, as in a slow build: one try of a few is enough).
      bool kept = false;
      for (int i = 0; i < 5 && !kept; ++i) {
        auto before = c.Do(Get("/thread"));
        auto b = c.Do(Get("/big"));
        auto after = c.Do(Get("/thread"));
        ASSERT_THAT(before, IsOk());
        ASSERT_THAT(b, IsOk());
        ASSERT_THAT(after, IsOk());
        EXPECT_EQ(b->body, big);
        kept = after->body == before->body;
      }
      EXPECT_TRUE(kept);
    }
    auto h = c.Do(Get("/huge"));
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->body, huge);
    EXPECT_THAT(c.last_peer_subject(), HasSubstr("node.example.ts.net"));
    auto ws = testing::WsClient::Dial("127.0.0.1", r.port, Get("/ws"), trust);
    ASSERT_THAT(ws, IsOk());
    ASSERT_THAT((*ws)->Write("hi"), IsOk());
    auto m = (*ws)->Read();
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(*m, "echo:hi");
    EXPECT_FALSE((*ws)->Read().ok());
    EXPECT_EQ((*ws)->close_info().code, 1000);
    testing::Client wrong("127.0.0.1", r.port, testing::ClientTLS{cert->certificate_pem, "other.example"});
    EXPECT_FALSE(wrong.Do(Get("/")).ok());
    // Clients that leave while a large answer is being written end their connection only.
    for (int i = 0; i < 20; ++i) {
      testing::Client leaving("127.0.0.1", r.port, trust);
      (void)leaving.Raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n", /*read_answer=*/false);
    }
    auto after = c.Do(Get("/big"));
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->body.size(), big.size());
    // Plain HTTP on the TLS port is no handshake: the connection just ends.
    Conn plain(r.port);
    ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(plain.Read(seconds(10)).closed);
  }
}

// A websocket handshake that fails after the connection went to the websocket leaves that
// connection to the websocket: the HTTP side neither answers nor reads on it again.
TEST(Server, FailedWebSocketHandshakeOverTLSEndsOnlyItsConnection) {
  auto cert = tlscert::SelfSigned("node.example.ts.net");
  ASSERT_THAT(cert, IsOk());
  ServerOptions opts;
  opts.dispatch = Dispatch::kInline;
  auto r = Start(Blocking([](ResponseWriter& w, Request& req) {
                   auto ws = w.AcceptWebSocket(req);
                   if (ws.ok()) {
                     (void)(*ws)->Close(1000, "done");
                   } else {
                     // Nothing a handler writes after a failed handshake reaches the connection.
                     EXPECT_TRUE(w.Write("late").is_error());
                   }
                 }),
                 opts, TLSConfig{cert->certificate_pem, cert->private_key_pem});
  testing::ClientTLS trust{cert->certificate_pem, "node.example.ts.net"};
  struct Case {
    const char* name;
    std::string extra;
    std::string status;
  } cases[] = {
      {"another version", "Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "426"},
      {"no key", "Sec-WebSocket-Version: 13\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string up = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + c.extra + "\r\n";
    for (bool read : {true, false}) {
      testing::Client raw("127.0.0.1", r.port, trust);
      auto got = raw.Raw(up + up, read);
      ASSERT_THAT(got, IsOk());
      if (read) {
        EXPECT_THAT(*got, StartsWith("HTTP/1.1 " + c.status));
        // The second request on the connection is never read: the websocket closed it.
        EXPECT_EQ(got->find("HTTP/1.1", 1), std::string::npos) << *got;
      }
    }
  }
  testing::Client fresh("127.0.0.1", r.port, trust);
  auto ws = testing::WsClient::Dial("127.0.0.1", r.port, Get("/ws"), trust);
  ASSERT_THAT(ws, IsOk());
}

// Kept-alive TLS connections from several browsers at once: calls refused on the header,
// accepted and refused on the loop; websocket upgrades refused for their Origin, refused by the
// handshake, accepted and closed or cut; clients that leave right after sending. Each browser's
// calls keep their answers, and the server serves a new connection at the end.
TEST(Server, TLSBrowsersMixingRefusedAndAcceptedCallsAndUpgrades) {
  auto cert = tlscert::SelfSigned("node.example.ts.net");
  ASSERT_THAT(cert, IsOk());
  ServerOptions opts;
  opts.dispatch = Dispatch::kInline;
  opts.io_threads = 2;
  base::Mutex mu;
  std::vector<std::shared_ptr<WebSocket>> open;
  auto r = Start(
      [&](ResponseWriter& w, Request& req) {
        if (req.headers.GetOr("Origin") == "https://evil.example") return WriteText(w, 403, "origin refused");
        if (req.path == "/ws") {
          w.Offload([&w, &req, &mu, &open] {
            auto ws = w.AcceptWebSocket(req);
            if (!ws.ok()) return;
            // The handler returns at once, as the event sockets' does; the socket lives on.
            (*ws)->ReadAsync([](std::string) {}, [](base::Error) {});
            base::MutexLock lk(mu);
            open.push_back(*ws);
          });
          return;
        }
        if (req.headers.GetOr("X-Compat") != "1") return WriteText(w, 409, "reload required");
        w.Offload([&w, &req] { WriteText(w, 200, "ok " + req.body); }, Expect::kBrief);
      },
      opts, TLSConfig{cert->certificate_pem, cert->private_key_pem});
  testing::ClientTLS trust{cert->certificate_pem, "node.example.ts.net"};
  auto call = [](std::string origin, bool compat, std::string body) {
    httpmsg::Request q = Get("/call");
    q.method = "POST";
    if (!origin.empty()) q.headers.Add("Origin", origin);
    if (compat) q.headers.Add("X-Compat", "1");
    q.body = std::move(body);
    return q;
  };
  const std::string bad_handshake =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 12\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string good_handshake =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::atomic<int> wrong{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&, b] {
      testing::Client c("127.0.0.1", r.port, trust);
      for (int i = 0; i < 6; ++i) {
        std::string mine = std::to_string(b) + "/" + std::to_string(i);
        auto expect = [&](const httpmsg::Request& q, int status, std::string body) {
          auto a = c.Do(q);
          if (!a.ok() || a->status != status || (!body.empty() && a->body != body)) wrong.fetch_add(1);
        };
        expect(call("https://evil.example", true, mine), 403, "");
        expect(call("", true, mine), 200, "ok " + mine + "\n");
        expect(call("", false, mine), 409, "");
        httpmsg::Request foreign = Get("/ws");
        foreign.headers.Add("Origin", "https://evil.example");
        if (testing::WsClient::Dial("127.0.0.1", r.port, foreign, trust).ok()) wrong.fetch_add(1);
        {
          auto ws = testing::WsClient::Dial("127.0.0.1", r.port, Get("/ws"), trust);
          if (!ws.ok()) {
            wrong.fetch_add(1);
          } else if (i % 2 == 0) {
            (void)(*ws)->Close();
          }
          // Otherwise cut: the connection goes without a close frame or close_notify.
        }
        testing::Client once("127.0.0.1", r.port, trust);
        (void)once.Raw(bad_handshake, /*read_answer=*/i % 2 == 0);
        (void)once.Raw(good_handshake, /*read_answer=*/false);
        (void)once.Raw("POST /call HTTP/1.1\r\nHost: x\r\nX-Compat: 1\r\nContent-Length: 5\r\n\r\nhello",
                       /*read_answer=*/false);
      }
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  testing::Client fresh("127.0.0.1", r.port, trust);
  auto a = fresh.Do(call("", true, "last"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->body, "ok last\n");
  {
    // The handles go while the server runs, which closes their sockets.
    base::MutexLock lk(mu);
    open.clear();
  }
  r.server->Close();
}

TEST(Server, CloseEndsServeAndOpenConnections) {
  base::Notification ended;
  base::Error end_err;
  auto server = std::make_unique<Server>([](ResponseWriter& w, Request& req) {
    auto ws = w.AcceptWebSocket(req);
    if (ws.ok()) (void)(*ws)->Read();
  });
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_THAT(l, IsOk());
  int port = l->port();
  ASSERT_THAT(server->Serve(std::move(*l), std::nullopt,
                            [&](base::Error e) {
                              end_err = e;
                              ended.Notify();
                            }),
              IsOk());
  auto ws = testing::WsClient::Dial("127.0.0.1", port, Get("/"));
  ASSERT_THAT(ws, IsOk());
  server->Close();
  EXPECT_TRUE(ended.HasBeenNotified());
  EXPECT_THAT(end_err, base::testing::ErrorIs(&kErrServerClosed));
  EXPECT_FALSE((*ws)->Read().ok());
}

// One header field too long for any field store, sent again and again: every such request gets
// 431 and a closed connection, so nothing is left open and the server keeps answering even after
// many times as many requests as the process has descriptors.
TEST(Server, OversizedFieldIsRefusedWithoutLeakingPastTheDescriptorLimit) {
  auto r = Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(CountOpenFiles() + 48);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit l;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &l); }
  } restore{old};

  const std::string big(70000, 'a');
  struct Case {
    std::string name, request;
  } cases[] = {
      {"value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"name", "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": v\r\n\r\n"},
  };
  const int rounds = static_cast<int>(low.rlim_cur) * 3;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int i = 0; i < rounds; ++i) {
      Conn c(r.port);
      ASSERT_TRUE(c.ok()) << "round " << i;
      ASSERT_TRUE(c.Send(tc.request));
      auto got = c.Read(seconds(10));
      ASSERT_THAT(got.bytes, StartsWith("HTTP/1.1 431 ")) << "round " << i;
      ASSERT_TRUE(got.closed) << "round " << i;
    }
  }
  Conn c(r.port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto got = c.Read(seconds(10));
  EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(got.bytes, HasSubstr("\r\n\r\nok"));
}

// Connections are capped per peer address and per server. A flood of unfinished headers from
// one address keeps only its share open (the rest is refused at once), so other peers are
// answered at once; once the server is full it accepts again as soon as a connection ends.
TEST(Server, ConnectionsAreCappedPerAddressAndPerServer) {
  ServerOptions opts;
  opts.max_connections = 40;
  opts.max_connections_per_address = 10;
  opts.read_header_timeout = seconds(30);  // nothing here is freed by a time-out
  auto r = Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto answered_within = [&](Conn& c, milliseconds limit) {
    auto started = std::chrono::steady_clock::now();
    if (!c.Send(whole)) return false;
    auto got = c.Read(limit, "\r\n\r\nok");
    return got.bytes.starts_with("HTTP/1.1 200 ") && std::chrono::steady_clock::now() - started < limit;
  };

  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<Conn>(r.port, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->ok());
    (void)flood.back()->Send(partial);
  }
  int refused = 0;
  for (auto until = std::chrono::steady_clock::now() + seconds(10);
       refused < 90 && std::chrono::steady_clock::now() < until;) {
    refused = 0;
    for (auto& c : flood) {
      auto got = c->Read(milliseconds(5));
      if (got.closed) {
        EXPECT_THAT(got.bytes, ::testing::AnyOf("", StartsWith("HTTP/1.1 503 ")));
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, 90);
  EXPECT_EQ(r.server->open_connections(), 10);
  {
    Conn other(r.port, "127.0.0.1");
    EXPECT_TRUE(answered_within(other, milliseconds(1000)));
  }

  // Three more peers fill the server: the next connection waits in the listen queue...
  std::vector<std::unique_ptr<Conn>> more;
  for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 10; ++i) {
      more.push_back(std::make_unique<Conn>(r.port, from));
      ASSERT_TRUE(more.back()->Send(partial));
    }
  }
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (r.server->open_connections() < 40 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(r.server->open_connections(), 40);
  Conn waiting(r.port, "127.0.0.6");
  ASSERT_TRUE(waiting.Send(whole));
  EXPECT_EQ(waiting.Read(milliseconds(300)).bytes, "");
  EXPECT_EQ(r.server->open_connections(), 40);
  // ...until connections end: then it is answered at once.
  flood.clear();
  auto got = waiting.Read(milliseconds(1000), "\r\n\r\nok");
  EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 200 "));
  EXPECT_LE(r.server->open_connections(), 40);
}

// Connections no handler vouched for leave the reserve to the addresses of vouched-for callers,
// and a body the handler wants by a deadline is cut there however steadily it trickles.
TEST(Server, UnvouchedConnectionsLeaveTheReserveAndBodyDeadlinesHold) {
  LogCapture log;
  ServerOptions opts;
  opts.max_connections = 20;
  opts.max_connections_per_address = 10;
  opts.unvouched_connections_per_address = 4;
  opts.reserved_for_vouched = 8;
  opts.read_header_timeout = seconds(2);
  opts.dispatch = Dispatch::kInline;
  auto r = Start(
      [](ResponseWriter& w, Request& req) {
        if (req.headers.Has("X-Vouch")) req.vouched = true;
        if (req.path == "/trickle") req.body_deadline = req.started + milliseconds(500);
        w.Offload([&w, &req] {
          auto body = ReadBoundedBody(req, 1 << 20);
          if (body.ok()) (void)w.Write("ok");
        });
      },
      opts);
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  Conn signed_in(r.port, "127.0.0.10");
  ASSERT_TRUE(signed_in.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Vouch: 1\r\n\r\n"));
  ASSERT_THAT(signed_in.Read(milliseconds(1000), "\r\n\r\nok").bytes, StartsWith("HTTP/1.1 200 "));
  std::vector<std::unique_ptr<Conn>> flood;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 5; ++i) {
      std::string from = fmt::format("127.0.0.{}", 2 + a);
      flood.push_back(std::make_unique<Conn>(r.port, from.c_str()));
      (void)flood.back()->Send(partial);
    }
  }
  auto until = std::chrono::steady_clock::now() + seconds(5);
  // Four from each of the first three addresses fill the unvouched share (20 less 8); the
  // vouched-for connection is not in it.
  while (r.server->open_connections() != 13 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(2));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(r.server->open_connections(), 13);
  // Refusals are noted, once for a burst of them.
  EXPECT_THAT(log.text(), HasSubstr("http: refused a connection from 127.0.0."));
  Conn stranger(r.port, "127.0.0.9");
  ASSERT_TRUE(stranger.Send(whole));
  EXPECT_THAT(stranger.Read(milliseconds(1000)).bytes, ::testing::AnyOf("", StartsWith("HTTP/1.1 503 ")));
  Conn again(r.port, "127.0.0.10");
  ASSERT_TRUE(again.Send(whole));
  EXPECT_THAT(again.Read(milliseconds(1000), "\r\n\r\nok").bytes, StartsWith("HTTP/1.1 200 "));

  Conn slow(r.port, "127.0.0.10");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.Send("POST /trickle HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    (void)slow.Send("x");
    closed = slow.Read(milliseconds(100)).closed;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500));
}

// Five remote ports flooded at once, at a 2,048-descriptor limit, leave the process descriptors
// for its own work: a local server (the window's, the tool host's) still answers. The servers
// run in a child process with that limit; the flood comes from this one, which has more.
TEST(Server, FloodedRemotePortsTogetherLeaveDescriptorsForTheRest) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    rlimit low{2048, 2048};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    std::vector<std::unique_ptr<Server>> servers;
    auto serve = [&](ServerOptions o) {
      servers.push_back(std::make_unique<Server>([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o));
      auto l = ListenTCP("127.0.0.1:0");
      if (!l.ok()) ::_exit(3);
      int port = l->port();
      if (servers.back()->Serve(std::move(*l))) ::_exit(4);
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(5);
    };
    // The main UI's server and four Service forwarders, with the remote servers' caps.
    for (int i = 0; i < 5; ++i) {
      ServerOptions o;
      o.max_connections = ConnectionsWithinDescriptorLimit(kDefaultConnectionShare);
      o.max_connections_per_address = 64;
      o.descriptor_cost = i == 0 ? 1 : 2;
      serve(o);
    }
    serve(ServerOptions{});  // local: outside the remote budget
    ::pause();
    ::_exit(0);
  }
  ::close(ports[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{child};
  std::vector<int> port(6);
  for (int& p : port) ASSERT_EQ(::read(ports[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
  ::close(ports[0]);
  std::vector<int> flood;
  for (int i = 0; i < 5; ++i) {
    for (int a = 0; a < 12; ++a) {
      std::string from = fmt::format("127.0.{}.{}", 3 + i, 1 + a);
      for (int k = 0; k < 64; ++k) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &b.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port[i]));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        flood.push_back(fd);
      }
    }
  }
  // The child takes what it will of the flood; then the local server is asked.
  std::this_thread::sleep_for(milliseconds(500));
  Conn window(port[5]);
  ASSERT_TRUE(window.ok());
  ASSERT_TRUE(window.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(window.Read(seconds(3), "\r\n\r\nok").bytes, StartsWith("HTTP/1.1 200 "));
  for (int fd : flood) ::close(fd);
}

// Header bytes count in the same in-flight budget as bodies: a flood of unfinished headers near
// the header limit is refused with 503 once the budget is spent, so memory stays bounded, while
// an ordinary request (whose header fits the usual buffer) is still answered.
TEST(Server, UnfinishedLargeHeadersAreBoundedByTheInFlightBudget) {
  ServerOptions opts;
  opts.max_body_bytes_in_flight = 8 << 20;
  opts.read_header_timeout = seconds(30);
  auto r = Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  while (big.size() + line.size() < (1u << 20) - 1024) big += line;

  const uint64_t before = ResidentBytes();
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 96; ++i) {
    flood.push_back(std::make_unique<Conn>(r.port));
    ASSERT_TRUE(flood.back()->ok());
    (void)flood.back()->Send(big);  // fails once a refused connection is gone
  }
  // The server may still be reading what the kernel buffered: look again until it is done.
  std::vector<bool> refused(flood.size(), false);
  int count = 0;
  for (auto until = std::chrono::steady_clock::now() + seconds(20);
       count < 80 && std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (refused[i]) continue;
      auto got = flood[i]->Read(milliseconds(20));
      refused[i] = got.bytes.starts_with("HTTP/1.1 503 ");
      count += refused[i] ? 1 : 0;
    }
  }
  const uint64_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_GE(count, 80);
  EXPECT_LE(r.server->body_bytes_in_flight(), opts.max_body_bytes_in_flight);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Unbounded, the held headers alone would take over 90 MiB. (A sanitizer's own memory for
  // what the server allocates and frees makes the figure meaningless there.)
  EXPECT_LT(grown, 40u << 20) << "resident memory grew by " << (grown >> 20) << " MiB";
#else
  (void)grown;
#endif

  Conn c(r.port);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(c.Read(seconds(1), "\r\n\r\nok").bytes, StartsWith("HTTP/1.1 200 "));

  flood.clear();
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (r.server->body_bytes_in_flight() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(r.server->body_bytes_in_flight(), 0u);
}

// The read-header time-out runs from a request's first byte on every request of a connection,
// not only the first: a slow second header is dropped long before the idle time-out.
TEST(Server, ReadHeaderTimeoutAppliesToEveryRequestOfAConnection) {
  ServerOptions opts;
  opts.read_header_timeout = milliseconds(300);
  opts.idle_timeout = seconds(60);
  auto r = Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, opts);
  Conn c(r.port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read(seconds(10), "\r\n\r\nok");
  ASSERT_THAT(first.bytes, StartsWith("HTTP/1.1 200 "));
  ASSERT_FALSE(first.closed);
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto second = c.Read(seconds(30));
  EXPECT_TRUE(second.closed);
  EXPECT_EQ(second.bytes, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
}

// A body whose end is not certain would let its rest be read as the next request. Such a request
// is refused and its connection closed; the request hidden in its body never runs.
TEST(Server, AmbiguousBodyFramingIsRefusedAndNothingIsSmuggled) {
  std::atomic<int> smuggled{0};
  auto r = Start([&](ResponseWriter& w, Request& req) {
    if (req.path == "/smuggled") ++smuggled;
    (void)w.Write("body:" + req.body);
  });
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, fields, body;
    int status;
  } cases[] = {
      {"identity after chunked", "Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n", 400},
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "", 400},
      {"last coding split over two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "", 400},
      {"coding not understood", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(r.port);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n" + tc.body + hidden));
    auto got = c.Read(seconds(10));
    EXPECT_THAT(got.bytes, StartsWith(fmt::format("HTTP/1.1 {} ", tc.status)));
    EXPECT_THAT(got.bytes, HasSubstr("Connection: close"));
    EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos) << got.bytes;
    EXPECT_TRUE(got.closed);
  }
  {
    SCOPED_TRACE("Transfer-Encoding on HTTP/1.0");
    Conn c(r.port);
    ASSERT_TRUE(c.Send("POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden));
    auto got = c.Read(seconds(10));
    EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 400 "));
    EXPECT_TRUE(got.closed);
  }
  EXPECT_EQ(smuggled.load(), 0);

  // Chunked as the one and last coding (in any case) still works, and so does keep-alive after it.
  Conn c(r.port);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
             "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto got = c.Read(seconds(10));
  EXPECT_TRUE(got.closed);
  EXPECT_THAT(got.bytes, HasSubstr("body:abc"));
  EXPECT_EQ(smuggled.load(), 1);
}

// Only origin-form targets (and "*" for OPTIONS) are taken; an absolute-form target must name
// the request's Host; one Host only. The handler sees the parsed path and query.
TEST(Server, RequestTargetsAndHostAreChecked) {
  auto r = Start([](ResponseWriter& w, Request& req) {
    (void)w.Write(req.path + "|" + req.raw_query + "|" + req.host + "|" + req.RequestURI());
  });
  struct Case {
    std::string line, host_fields;
    int status;
    std::string seen;
  } cases[] = {
      {"GET @evil.example/x", "Host: x\r\n", 400, ""},
      {"GET evil.example", "Host: x\r\n", 400, ""},
      {"GET x:80", "Host: x\r\n", 400, ""},
      {"GET *", "Host: x\r\n", 400, ""},
      {"GET /a#frag", "Host: x\r\n", 400, ""},
      {"GET http://evil.example/a", "Host: x\r\n", 400, ""},
      {"GET http://u@x/a", "Host: x\r\n", 400, ""},
      {"GET ftp://x/a", "Host: x\r\n", 400, ""},
      {"GET /", "Host: x\r\nHost: x\r\n", 400, ""},
      {"GET /", "Host: x\r\nHost: evil.example\r\n", 400, ""},
      {"OPTIONS *", "Host: x\r\n", 200, "*||x|/*"},
      {"GET http://x/a?b=1", "Host: x\r\n", 200, "/a|b=1|x|/a?b=1"},
      {"GET HTTPS://X:8443", "Host: x:8443\r\n", 200, "/||x:8443|/"},
      {"GET //evil.example/x?q", "Host: x\r\n", 200, "//evil.example/x|q|x|//evil.example/x?q"},
      {"GET /a%20b", "Host: x\r\n", 200, "/a b||x|/a%20b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    Conn c(r.port);
    ASSERT_TRUE(c.Send(tc.line + " HTTP/1.1\r\n" + tc.host_fields + "Connection: close\r\n\r\n"));
    auto got = c.Read(seconds(10));
    EXPECT_THAT(got.bytes, StartsWith(fmt::format("HTTP/1.1 {} ", tc.status)));
    if (!tc.seen.empty()) {
      EXPECT_THAT(got.bytes, HasSubstr("\r\n\r\n" + tc.seen));
    }
    EXPECT_TRUE(got.closed);
  }
}

// Handlers on the I/O thread see the header before any body byte is read: a refusal there costs
// no body, and the body is read only for what is handed to the pool.
TEST(Server, InlineHandlersRefuseOnTheHeaderAndReadBodiesOnlyWhenOffloaded) {
  ServerOptions opts;
  opts.dispatch = Dispatch::kInline;
  std::atomic<bool> saw_pending{false};
  auto r = Start(
      [&](ResponseWriter& w, Request& req) {
        if (req.headers.GetOr("Authorization") != "ok") {
          saw_pending = req.body_pending;
          EXPECT_THAT(ReadBoundedBody(req, 1 << 20), base::testing::ErrorIs(&kErrBodyNotRead));
          WriteText(w, 403, "no");
          return;
        }
        Blocking([](ResponseWriter& w2, Request& req2) {
          auto body = ReadBoundedBody(req2, 1 << 20);
          (void)w2.Write(body.ok() ? "got " + std::to_string(body->size()) : body.error().Message());
        })(w, req);
      },
      opts);
  {
    // 50 MiB announced, none sent: the refusal comes at once and the connection ends.
    Conn c(r.port);
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n"));
    auto got = c.Read(seconds(10));
    EXPECT_THAT(got.bytes, StartsWith("HTTP/1.1 403 "));
    EXPECT_THAT(got.bytes, HasSubstr("Connection: close"));
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(saw_pending.load());
    EXPECT_EQ(r.server->body_bytes_in_flight(), 0u);
  }
  {
    // An expected body is asked for (100 Continue) only when a handler reads it.
    Conn c(r.port);
    ASSERT_TRUE(c.Send(
        "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto cont = c.Read(seconds(10), "\r\n\r\n");
    EXPECT_THAT(cont.bytes, StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
    ASSERT_TRUE(c.Send("hello"));
    auto got = c.Read(seconds(10), "got 5");
    EXPECT_THAT(got.bytes, HasSubstr("got 5"));
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\nAuthorization: ok\r\n\r\n"));
    EXPECT_THAT(c.Read(seconds(10), "got 0").bytes, HasSubstr("got 0"));
  }
}

// The bytes held by bodies being received are bounded over all connections: past the bound a
// body is answered 503 while the others go on.
TEST(Server, BodiesInFlightAreBoundedAcrossConnections) {
  ServerOptions opts;
  opts.max_body_bytes_in_flight = 1 << 20;
  auto r =
      Start([](ResponseWriter& w, Request& req) { (void)w.Write("got " + std::to_string(req.body.size())); }, opts);
  const std::string part(600 << 10, 'x');
  Conn a(r.port);
  ASSERT_TRUE(a.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + part));
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (r.server->body_bytes_in_flight() < part.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  ASSERT_EQ(r.server->body_bytes_in_flight(), part.size());

  Conn b(r.port);
  ASSERT_TRUE(b.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 614400\r\n\r\n" + part));
  auto refused = b.Read(seconds(10));
  EXPECT_THAT(refused.bytes, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused.bytes, HasSubstr("Retry-After: 1"));
  EXPECT_TRUE(refused.closed);

  ASSERT_TRUE(a.Send(std::string(1000000 - part.size(), 'y')));
  EXPECT_THAT(a.Read(seconds(10), "got 1000000").bytes, HasSubstr("got 1000000"));
  // Given back once the answer is out.
  until = std::chrono::steady_clock::now() + seconds(10);
  while (r.server->body_bytes_in_flight() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  EXPECT_EQ(r.server->body_bytes_in_flight(), 0u);
}

// A handler that blocks runs on the pool, so the other connections of its I/O thread go on; an
// exception from a handler on the I/O thread still answers 500 and is logged.
// A handler that blocks holds up no other connection of its I/O thread: one offloaded to the
// pool never ran there, and a brief one that runs long leaves the loop to another thread; its
// own connection goes on with its next request once it has answered.
TEST(Server, InlineDispatchKeepsTheLoopFreeAndAnswersFailures) {
  for (auto offload : {&Blocking, &Brief}) {
    SCOPED_TRACE(offload == &Blocking ? "may block" : "brief");
    LogCapture log;
    ServerOptions opts;
    opts.dispatch = Dispatch::kInline;
    opts.io_threads = 1;
    base::Notification release, blocked;
    Handler slow = offload([&](ResponseWriter& w, Request&) {
      if (!blocked.HasBeenNotified()) {
        blocked.Notify();
        release.Wait();
      }
      (void)w.Write("slow done");
    });
    auto r = Start(
        [&](ResponseWriter& w, Request& req) {
          if (req.path == "/slow") return slow(w, req);
          if (req.path == "/boom") throw std::runtime_error("kaput");
          (void)w.Write("fast");
        },
        opts);
    Conn slow_conn(r.port);
    ASSERT_TRUE(slow_conn.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(blocked.WaitFor(seconds(10)));
    testing::Client c("127.0.0.1", r.port);
    for (int i = 0; i < 3; ++i) {
      auto a = c.Do(Get("/fast"));
      ASSERT_THAT(a, IsOk());
      EXPECT_EQ(a->body, "fast");
    }
    auto boom = c.Do(Get("/boom"));
    ASSERT_THAT(boom, IsOk());
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "internal server error\n");
    EXPECT_THAT(log.text(), HasSubstr("http: handler for GET /boom failed: kaput"));
    auto after = c.Do(Get("/fast"));
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->body, "fast");
    // The next request arrives while the handler still holds its connection: its bytes are
    // seen by whichever thread runs the loop now, and read once the first answer is out.
    ASSERT_TRUE(slow_conn.Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    release.Notify();
    Conn::Got both = slow_conn.Read(seconds(10));
    EXPECT_TRUE(both.closed);
    size_t first = both.bytes.find("slow done");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(both.bytes.find("slow done", first + 1), std::string::npos);
  }
}

// A thread that spins on one CPU (the first this process may use) until it is destroyed.
class Spinner {
 public:
  Spinner() {
    cpu_set_t allowed;
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    while (!CPU_ISSET(cpu_, &allowed)) ++cpu_;
    thread_ = std::thread([this] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu_, &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      spinning_.Notify();
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
    spinning_.Wait();
  }
  ~Spinner() {
    stop_ = true;
    thread_.join();
  }
  int cpu() const { return cpu_; }

 private:
  int cpu_ = 0;
  std::atomic<bool> stop_{false};
  base::Notification spinning_;
  std::thread thread_;
};

std::chrono::nanoseconds ThreadCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Stays runnable for `wall` but mostly waits for the CPU: on the spinner's CPU, running only when
// nothing else would and giving the CPU back whenever it gets it. Gives the CPU time it had.
std::chrono::nanoseconds WaitForTheCPUBehind(const Spinner& spinner, std::chrono::milliseconds wall) {
  cpu_set_t was;
  ::pthread_getaffinity_np(::pthread_self(), sizeof was, &was);
  int policy_was = 0;
  sched_param param_was{};
  ::pthread_getschedparam(::pthread_self(), &policy_was, &param_was);
  auto cpu0 = ThreadCPU();
  sched_param idle{};
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(spinner.cpu(), &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  for (auto end = std::chrono::steady_clock::now() + wall; std::chrono::steady_clock::now() < end;) ::sched_yield();
  auto used = ThreadCPU() - cpu0;
  ::pthread_setaffinity_np(::pthread_self(), sizeof was, &was);
  // Back to the ordinary policy where allowed; this test's server ends with the test.
  (void)::pthread_setschedparam(::pthread_self(), policy_was, &param_was);
  return used;
}

// A brief handler that holds its loop by itself, running or blocked, has the loop handed to
// another thread, so other connections go on; one that only waits for a CPU keeps it, since
// another thread would wait for a CPU just as well. So on a server of one loop, and on one of
// two whose loops both run a stream of brief handlers, where the other loop's owner looks.
TEST(Server, BriefHandlersLoseTheirLoopForTheirOwnTimeNotForWaitingForACPU) {
  struct Case {
    const char* name;
    // Gives the handler's CPU time when it counts.
    std::function<std::chrono::nanoseconds(const Spinner*)> hold;
    bool handed_over;
  };
  // The blocked handler holds until a request on another connection of its loop is answered,
  // which only a thread the loop was handed to can do (10 s at most, when it never is): a fixed
  // sleep was too short for the watcher to look twice on a loaded machine.
  std::atomic<bool> hold_began{false}, probe_answered{false};
  const Case cases[] = {
      {"blocks",
       [&](const Spinner*) {
         hold_began = true;
         for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              !probe_answered.load() && std::chrono::steady_clock::now() < end;) {
           std::this_thread::sleep_for(milliseconds(5));
         }
         return std::chrono::nanoseconds(0);
       },
       true},
      {"runs",
       [](const Spinner*) {
         for (auto end = ThreadCPU() + milliseconds(100); ThreadCPU() < end;) {
         }
         return std::chrono::nanoseconds(0);
       },
       true},
      {"waits for a CPU", [](const Spinner* s) { return WaitForTheCPUBehind(*s, milliseconds(100)); }, false},
  };
  for (bool streams : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (streams ? ", two loops with streams" : ", one loop"));
      if (!k.handed_over && ::access("/proc/thread-self/schedstat", R_OK) != 0) {
        GTEST_SKIP() << "the system keeps no account of a thread's waits for a CPU";
      }
      ServerOptions opts;
      opts.dispatch = Dispatch::kInline;
      opts.io_threads = streams ? 2 : 1;
      std::optional<Spinner> spinner;
      std::atomic<int64_t> cpu_ns{0};
      Handler hold = Brief([&](ResponseWriter& w, Request&) {
        cpu_ns = k.hold(spinner ? &*spinner : nullptr).count();
        (void)w.Write("held");
      });
      Handler ping = Brief([](ResponseWriter& w, Request&) { (void)w.Write("pong"); });
      auto r = Start(
          [&](ResponseWriter& w, Request& req) {
            if (req.path == "/hold") return hold(w, req);
            if (req.path == "/ping") return ping(w, req);
            (void)w.Write(std::to_string(::gettid()));
          },
          opts);
      // Connections go to the loops in turn: `c` on the first, the stream's on the second.
      testing::Client c("127.0.0.1", r.port);
      ASSERT_THAT(c.Do(Get("/thread")), IsOk());
      std::atomic<bool> stop{false};
      std::atomic<int> pongs{0};
      std::thread stream;
      if (streams) {
        stream = std::thread([&] {
          testing::Client s("127.0.0.1", r.port);
          while (!stop.load()) {
            auto a = s.Do(Get("/ping"));
            if (!a.ok() || a->body != "pong") return;
            ++pongs;
          }
        });
        // Both loops run brief handlers for a while, so each looks at the other.
        for (auto end = std::chrono::steady_clock::now() + milliseconds(300); std::chrono::steady_clock::now() < end;) {
          auto a = c.Do(Get("/ping"));
          ASSERT_THAT(a, IsOk());
        }
      }
      auto before = c.Do(Get("/thread"));
      if (!k.handed_over) spinner.emplace();
      // The probe's connection comes after `c` and the stream's, so it is on `c`'s loop too.
      hold_began = false;
      probe_answered = false;
      testing::Client probe_client("127.0.0.1", r.port);
      std::thread probe;
      if (std::string_view(k.name) == "blocks") {
        probe = std::thread([&] {
          while (!hold_began.load()) std::this_thread::sleep_for(milliseconds(1));
          (void)probe_client.Do(Get("/ping"));
          probe_answered = true;
        });
      }
      auto held = c.Do(Get("/hold"));
      if (probe.joinable()) probe.join();
      spinner.reset();
      auto after = c.Do(Get("/thread"));
      stop = true;
      if (stream.joinable()) stream.join();
      ASSERT_THAT(before, IsOk());
      ASSERT_THAT(held, IsOk());
      ASSERT_THAT(after, IsOk());
      EXPECT_EQ(held->body, "held");
      if (streams) {
        EXPECT_GT(pongs.load(), 0);
      }
      if (!k.handed_over) {
        // Else the handler ran, and the case shows nothing.
        ASSERT_LT(cpu_ns.load(), std::chrono::nanoseconds(milliseconds(2)).count())
            << "the other thread did not take the CPU";
      }
      EXPECT_EQ(after->body != before->body, k.handed_over) << before->body << " then " << after->body;
    }
  }
}

// Pipelined requests are answered in order, whether the handler runs on the loop, the pool, or
// briefly on the loop with some of them running long enough for the loop to go to another thread.
TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  Handler answer = [](ResponseWriter& w, Request& req) {
    if (req.path.ends_with("5")) std::this_thread::sleep_for(std::chrono::milliseconds(8));
    (void)w.Write("[" + req.path + "]");
  };
  struct Case {
    const char* name;
    Dispatch dispatch;
    Handler handler;
  };
  for (const Case& k : {Case{"pool", Dispatch::kPool, answer}, Case{"inline", Dispatch::kInline, answer},
                        Case{"brief", Dispatch::kInline, Brief(answer)}}) {
    SCOPED_TRACE(k.name);
    ServerOptions opts;
    opts.dispatch = k.dispatch;
    opts.io_threads = 1;
    auto r = Start(k.handler, opts);
    std::string batch;
    std::string want;
    for (int i = 0; i < 40; ++i) {
      batch += fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", i);
      want += fmt::format("[/{}]", i);
    }
    batch += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    want += "[/last]";
    Conn c(r.port);
    ASSERT_TRUE(c.Send(batch));
    auto got = c.Read(seconds(10));
    EXPECT_TRUE(got.closed);
    std::string seen;
    for (size_t at = got.bytes.find('['); at != std::string::npos; at = got.bytes.find('[', at + 1)) {
      seen += got.bytes.substr(at, got.bytes.find(']', at) - at + 1);
    }
    EXPECT_EQ(seen, want);
  }
}

// A prebuilt answer goes out as written, after the headers set before it, on the loop or the pool.
TEST(Server, PrebuiltAnswersGoOutAsWritten) {
  static constexpr std::string_view kFields = "Content-Type: text/plain\r\nContent-Length: 5\r\n";
  for (Dispatch d : {Dispatch::kPool, Dispatch::kInline}) {
    SCOPED_TRACE(d == Dispatch::kPool ? "pool" : "inline");
    ServerOptions opts;
    opts.dispatch = d;
    auto r = Start(
        [](ResponseWriter& w, Request& req) {
          w.headers().Set("Set-Cookie", "a=b");
          w.WritePrebuilt(200, kFields, req.method == "HEAD" ? "" : "hello");
        },
        opts);
    Conn c(r.port);
    ASSERT_TRUE(
        c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
    auto got = c.Read(seconds(10));
    EXPECT_TRUE(got.closed);
    const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n" + std::string(kFields);
    EXPECT_EQ(got.bytes, head + "\r\nhello" + head + "\r\n" +
                             "HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nConnection: close\r\n" + std::string(kFields) +
                             "\r\nhello");
  }
}

// Websockets read without a thread: many of them stay open while the pool has few threads, and
// ordinary requests are still answered.
TEST(Server, WebSocketsReadAsyncHoldNoPoolThread) {
  for (Dispatch d : {Dispatch::kPool, Dispatch::kInline}) {
    SCOPED_TRACE(d == Dispatch::kPool ? "pool" : "inline");
    ServerOptions opts;
    opts.dispatch = d;
    opts.max_handlers = 2;
    base::Mutex mu;
    std::vector<std::shared_ptr<WebSocket>> open;
    std::vector<std::string> messages;
    std::atomic<int> ended{0};
    base::Error end_err;
    auto r = Start(
        [&](ResponseWriter& w0, Request& req) {
          if (req.path != "/ws") return (void)w0.Write("plain");
          w0.Offload([&, &w = w0] {
            auto ws = w.AcceptWebSocket(req);
            if (!ws.ok()) return;
            (*ws)->ReadAsync(
                [&](std::string m) {
                  base::MutexLock lk(mu);
                  messages.push_back(std::move(m));
                },
                [&](base::Error e) {
                  base::MutexLock lk(mu);
                  end_err = e;
                  ++ended;
                });
            base::MutexLock lk(mu);
            open.push_back(*ws);
          });
        },
        opts);
    std::vector<std::unique_ptr<testing::WsClient>> clients;
    for (int i = 0; i < 12; ++i) {
      auto ws = testing::WsClient::Dial("127.0.0.1", r.port, Get("/ws"));
      ASSERT_THAT(ws, IsOk());
      clients.push_back(std::move(*ws));
    }
    testing::Client c("127.0.0.1", r.port);
    auto a = c.Do(Get("/"));
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(a->body, "plain");

    ASSERT_THAT(clients[3]->Write("hello"), IsOk());
    ASSERT_THAT(clients[3]->Close(), IsOk());
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (ended.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    base::MutexLock lk(mu);
    EXPECT_EQ(messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(ended.load(), 1);
    EXPECT_THAT(end_err, base::testing::ErrorIs(&kErrWebSocketClosed));
  }
}

TEST(Server, ListenErrorsAreSystemErrors) {
  auto a = ListenTCP("127.0.0.1:0");
  ASSERT_THAT(a, IsOk());
  std::string addr = fmt::format("127.0.0.1:{}", a->port());
  auto b = ListenTCP(addr);
  ASSERT_FALSE(b.ok());
  const auto* sys = base::As<base::SysError>(b.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code(), EADDRINUSE);
  EXPECT_EQ(b.error().Message(), "listen tcp " + addr + ": address already in use");
  EXPECT_THAT(ListenTCP("nohost:80"), base::testing::ErrorHasSubstr("listen tcp nohost:80: invalid address"));
}

// A handler that OffloadStreaming runs reads the body as it arrives: the first piece reaches it
// before the client has sent the rest, in either framing, and the connection goes on after it.
TEST(Server, StreamedBodiesArriveAsTheyAreSent) {
  ServerOptions opts;
  opts.dispatch = Dispatch::kInline;
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> pieces;
  auto r = Start(
      [&](ResponseWriter& w, Request& req) {
        w.OffloadStreaming([&] {
          BodyReader body(req);
          std::string all;
          for (;;) {
            auto piece = body.Next();
            if (!piece.ok()) return (void)w.Write("error: " + piece.error().Message());
            if (piece->empty()) break;
            all.append(*piece);
            base::MutexLock lk(mu);
            pieces.emplace_back(*piece);
            cv.SignalAll();
          }
          auto n = body.length();
          (void)w.Write(fmt::format("got {} length {}", all, n ? std::to_string(*n) : "unknown"));
        });
      },
      opts);
  struct Case {
    std::string name, fields, first, rest, answer;
  } cases[] = {
      {"a declared length", "Content-Length: 11\r\n", "hello", " world", "got hello world length 11"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", "6\r\n world\r\n0\r\n\r\n",
       "got hello world length unknown"},
      {"asking to continue", "Expect: 100-continue\r\nContent-Length: 11\r\n", "", "", "got hello world length 11"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      base::MutexLock lk(mu);
      pieces.clear();
    }
    Conn c(r.port);
    ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n" + tc.first));
    if (tc.first.empty()) {
      // The body is asked for once the handler reads it.
      EXPECT_THAT(c.Read(seconds(10), "\r\n\r\n").bytes, StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
      ASSERT_TRUE(c.Send("hello"));
    }
    {
      base::MutexLock lk(mu);
      auto until = std::chrono::steady_clock::now() + seconds(10);
      while (pieces.empty() && cv.WaitUntil(mu, until)) {
      }
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0], "hello");
    }
    ASSERT_TRUE(c.Send(tc.rest.empty() ? std::string(" world") : tc.rest));
    EXPECT_THAT(c.Read(seconds(10), tc.answer).bytes, HasSubstr(tc.answer));
    ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    auto again = c.Read(seconds(10));
    EXPECT_THAT(again.bytes, HasSubstr("got ok length 2"));
    EXPECT_TRUE(again.closed);
  }
  EXPECT_EQ(r.server->body_bytes_in_flight(), 0u);
}

// A streamed body that is left unread, broken off or badly framed ends its connection: what
// follows on the wire is never read as a request, and the handler sees an error, not an end.
TEST(Server, StreamedBodiesThatEndBadlyEndTheConnection) {
  ServerOptions opts;
  opts.dispatch = Dispatch::kInline;
  std::atomic<int> smuggled{0};
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> outcomes;
  auto r = Start(
      [&](ResponseWriter& w, Request& req) {
        if (req.path == "/smuggled") ++smuggled;
        w.OffloadStreaming([&] {
          BodyReader body(req);
          std::string outcome = "whole";
          for (;;) {
            auto piece = body.Next();
            if (!piece.ok()) {
              outcome = "error";
              break;
            }
            if (piece->empty()) break;
            // Only the first piece is read on this path.
            if (req.path == "/first") {
              outcome = "left";
              break;
            }
          }
          (void)w.Write(outcome);
          base::MutexLock lk(mu);
          outcomes.push_back(outcome);
          cv.SignalAll();
        });
      },
      opts);
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    bool close_early;
    std::string outcome;
  } cases[] = {
      {"left unread", "POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\nabc", false, "left"},
      {"bad chunk size", "POST /all HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n", false,
       "error"},
      {"length cut short", "POST /all HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\nabc", true, "error"},
      {"chunks cut short", "POST /all HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
       "error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      base::MutexLock lk(mu);
      outcomes.clear();
    }
    {
      Conn c(r.port);
      ASSERT_TRUE(c.Send(tc.request));
      if (tc.close_early) {
        // Let the first piece in before the client goes.
        std::this_thread::sleep_for(milliseconds(100));
      } else {
        ASSERT_TRUE(c.Send(hidden));
        auto got = c.Read(seconds(10));
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos) << got.bytes;
      }
    }
    base::MutexLock lk(mu);
    auto until = std::chrono::steady_clock::now() + seconds(10);
    while (outcomes.empty() && cv.WaitUntil(mu, until)) {
    }
    EXPECT_THAT(outcomes, ::testing::ElementsAre(tc.outcome));
  }
  EXPECT_EQ(smuggled.load(), 0);
  for (int i = 0; i < 100 && r.server->body_bytes_in_flight() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(r.server->body_bytes_in_flight(), 0u);
}

}  // namespace
}  // namespace platform::http
