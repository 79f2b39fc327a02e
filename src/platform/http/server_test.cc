#include "platform/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/sync.h"
#include <stdexcept>

#include "base/testing/matchers.h"
#include "platform/http/testing/client.h"
#include "platform/tlscert/selfsigned.h"

namespace platform::http {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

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
  auto raw = c.Raw("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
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
      {"header over limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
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
    auto raw = raw_client.Raw("GET /ws HTTP/1.1\r\nHost: x\r\nOrigin: http://evil\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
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

TEST(Server, ServesTLSWithCertificate) {
  auto cert = tlscert::SelfSigned("node.example.ts.net");
  ASSERT_THAT(cert, IsOk());
  auto r = Start([](ResponseWriter& w, Request& req) { (void)w.Write(req.tls ? "tls" : "plain"); }, {},
                 TLSConfig{cert->certificate_pem, cert->private_key_pem});
  testing::Client c("127.0.0.1", r.port, testing::ClientTLS{cert->certificate_pem, "node.example.ts.net"});
  auto a = c.Do(Get("/"));
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->body, "tls");
  EXPECT_THAT(c.last_peer_subject(), HasSubstr("node.example.ts.net"));
  testing::Client wrong("127.0.0.1", r.port, testing::ClientTLS{cert->certificate_pem, "other.example"});
  EXPECT_FALSE(wrong.Do(Get("/")).ok());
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
  ASSERT_THAT(server->Serve(std::move(*l), std::nullopt, [&](base::Error e) {
    end_err = e;
    ended.Notify();
  }), IsOk());
  auto ws = testing::WsClient::Dial("127.0.0.1", port, Get("/"));
  ASSERT_THAT(ws, IsOk());
  server->Close();
  EXPECT_TRUE(ended.HasBeenNotified());
  EXPECT_THAT(end_err, base::testing::ErrorIs(&kErrServerClosed));
  EXPECT_FALSE((*ws)->Read().ok());
}

}  // namespace
}  // namespace platform::http
