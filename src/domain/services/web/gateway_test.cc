#include "domain/services/web/gateway.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>

#include "base/sync.h"
#include "base/testing/build_paths.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/tailnetendpoint/tailnetendpoint.h"

namespace domain::services::web {
namespace {

namespace http = platform::http;
namespace httpmsg = platform::httpmsg;
using base::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Lets the system choose a port and gives it up on return, so that the gateway can bind it
// afterwards.
int FreePort() {
  auto l = http::ListenTCP("127.0.0.1:0");
  return l->port();
}

// The Owner's side as the gateway sees it: one web Service whose snapshot the test changes.
struct FakeOwner {
  // The gateway's threads read the snapshot and add reports while the test thread changes and
  // inspects them.
  base::Mutex mu;
  std::vector<WebService> services GUARDED_BY(mu);
  // A history that is never cleared, so a wait can be satisfied by a report that arrived before it
  // began.
  std::vector<std::pair<std::string, std::string>> reports GUARDED_BY(mu);
  std::pair<base::Context, base::CancelFunc> changed = base::WithCancel(base::Context::Background());
  std::pair<base::Context, base::CancelFunc> done = base::WithCancel(base::Context::Background());

  // Leaves web_service_started unset, which keeps the gateway polling even when the snapshot is
  // empty.
  Source source() {
    return Source{
        .web_services =
            [this] {
              base::MutexLock lk(mu);
              return services;
            },
        .web_access = [](const WebService&) { return base::Error(); },
        .set_web_endpoint =
            [this](const std::string& url, const std::string& problem, const WebService&) {
              base::MutexLock lk(mu);
              reports.emplace_back(url, problem);
            },
    };
  }
  // Replaces the whole list with one Service and attaches the current signals, so that Change or
  // ending done reaches its forwarder.
  void Set(WebService w) {
    w.changed = changed.first.done();
    w.done = done.first.done();
    base::MutexLock lk(mu);
    services = {std::move(w)};
  }
  // The exposure changes: the old signal fires and the revision moves on.
  void Change(const std::string& access) {
    // Held across the signal and the new snapshot: a poll in between blocks here and then sees the
    // raised revision. Were it to see the old one, it would keep the entry of a forwarder that is
    // already ending.
    base::MutexLock lk(mu);
    auto w = services.at(0);
    changed.second();
    // A fired signal stays fired, so the next revision needs a fresh one or its forwarder would
    // end at once.
    changed = base::WithCancel(base::Context::Background());
    w.access = access;
    w.revision++;
    w.changed = changed.first.done();
    services = {std::move(w)};
  }
  std::vector<std::pair<std::string, std::string>> Reports() {
    base::MutexLock lk(mu);
    return reports;
  }
  // Waits until a report with `url` (or `problem`) arrives.
  bool WaitReport(const std::string& url, const std::string& problem, milliseconds limit = milliseconds(10000)) {
    // Looks every 10 ms for an exact match of both fields, and gives up with false at the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& r : Reports()) {
        if (r.first == url && r.second == problem) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
};

// The Service: echoes what reached it, and a websocket echo at /ws.
struct Service {
  Service()
      : server([this](http::ResponseWriter& w, http::Request& req) {
          // Counts each request before anything else, so a count of zero proves that nothing got
          // through the forwarder.
          ++requests;
          if (req.path == "/ws") {
            auto ws = w.AcceptWebSocket(req);
            if (!ws.ok()) return;
            // Echoes until a read or write fails, which is how the handler ends once the peer or
            // the proxy closes.
            for (;;) {
              auto m = (*ws)->Read();
              if (!m.ok() || (*ws)->WriteText(*m, seconds(5))) return;
            }
          }
          std::string out = req.method + " " + req.path + "\n";
          // Names are lowercased so that tests can search the echoed text without caring how the
          // proxy spells a header.
          for (const auto& [n, v] : req.headers.fields()) out += base::strings::ToLowerASCII(n) + ": " + v + "\n";
          (void)w.Write(out);
        }) {
    auto l = http::ListenTCP("127.0.0.1:0");
    port = l->port();
    MUST(server.Serve(std::move(*l)));
  }
  http::Server server;
  int port = 0;
  std::atomic<int> requests{0};
};

// Collects bytes until the peer closes, an error occurs or the limit passes, and returns whatever
// has arrived by then.
std::string ReadAll(int fd, milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Recomputed on each turn so that the limit covers the whole read and not each piece. A poll
    // that times out goes round once more and ends here.
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(Gateway, LocalForwarderGuardsTheHostAndNeverForwardsASmuggledRequest) {
  Service svc;
  FakeOwner owner;
  int browser = FreePort();
  owner.Set(WebService{.id = "s1",
                       .run_id = 1,
                       .port = svc.port,
                       .browser_port = browser,
                       .access = "local",
                       .open_path = "/app/",
                       .revision = 1});
  // A local Service needs neither a tailnet connection nor a login, so both are null.
  auto gw = Gateway::Start(owner.source(), nullptr, nullptr, Options{.poll = milliseconds(50)});
  std::string url = "http://127.0.0.1:" + std::to_string(browser);
  ASSERT_TRUE(owner.WaitReport(url + "/app/", ""));

  // The port in the Host header does not matter, as "[::1]:1" passes, but the name must match
  // whole: "localhost.evil.example" begins with an allowed name and is refused.
  struct Case {
    std::string host;
    int status;
  } cases[] = {{"localhost", 200},       {"127.0.0.1:" + std::to_string(browser), 200},
               {"[::1]:1", 200},         {"evil.example", 403},
               {"192.168.1.20:80", 403}, {"localhost.evil.example", 403}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    // Always connects to loopback, so the Host header alone decides the outcome.
    http::testing::Client c("127.0.0.1", browser);
    httpmsg::Request req;
    req.host = tc.host;
    // The Service echoes its headers, so if these forged client addresses were forwarded they
    // would show up in the body.
    req.headers.Add("X-Forwarded-For", "10.1.1.1");
    req.headers.Add("X-Real-IP", "10.1.1.1");
    auto resp = c.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, tc.status);
    if (tc.status == 200) {
      EXPECT_THAT(resp->body, Not(HasSubstr("10.1.1.1")));
    } else {
      EXPECT_EQ(resp->body, "request host must be localhost or a loopback address\n");
    }
  }

  // Requests whose body framing is ambiguous: whatever hides in their body never reaches the
  // Service as a request of its own.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // In order: chunked together with a length, two different lengths, chunked not as the last
  // coding, and an unknown coding. The body "0\r\n\r\n" is five bytes long, so it is a complete
  // chunked body and also a complete body of length 5. A reader that settles on either takes the
  // hidden text right after it as a new request, while a length of 6 would swallow its first
  // letter.
  for (std::string fields :
       {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n",
        "Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: xchunked\r\n"}) {
    SCOPED_TRACE(fields);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(browser));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string bytes =
        "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n" + fields + "\r\n0\r\n\r\n" + hidden;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // Returns early if the forwarder closes the connection, and otherwise gives a smuggled answer
    // five seconds to appear.
    std::string got = ReadAll(fd, seconds(5));
    ::close(fd);
    // The Service would echo the hidden request's path, so its absence shows that the request was
    // not answered on this connection.
    EXPECT_THAT(got, Not(HasSubstr("/smuggled")));
  }
  // Asks again on a new connection: had a hidden request been left on a connection to the Service,
  // its answer could turn up here in place of the right one.
  http::testing::Client c("127.0.0.1", browser);
  httpmsg::Request probe;
  probe.host = "localhost";
  probe.path = "/after";
  auto after = c.Do(probe);
  ASSERT_THAT(after, IsOk());
  EXPECT_THAT(after->body, Not(HasSubstr("smuggled")));

  // Polls with the same snapshot left the forwarder alone: one URL report only.
  std::this_thread::sleep_for(milliseconds(200));
  // The pause above spans about four polls of 50 ms; a forwarder restarted by any of them would
  // have reported its URL again.
  int url_reports = 0;
  for (const auto& r : owner.Reports()) url_reports += r.first.empty() ? 0 : 1;
  EXPECT_EQ(url_reports, 1);
}

// The process's peak resident memory, after resetting it when `reset`; 0 when it cannot be told.
uint64_t PeakResident(bool reset) {
  // The write to clear_refs brings the recorded peak down to the current usage, so a later reading
  // covers only what happened since.
  if (reset) {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr || std::fputs("5", f) < 0) {
      if (f != nullptr) std::fclose(f);
      return 0;
    }
    // The text is buffered, so a refused write may only show when the file is closed.
    if (std::fclose(f) != 0) return 0;
  }
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // Stays 0 when no such line is found, which callers take as "unknown".
    if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) break;
  }
  std::fclose(f);
  // The kernel gives the value in kB: 2048 becomes 2097152 bytes.
  return static_cast<uint64_t>(kb) << 10;
}

// An upload larger than any body a server reads whole passes through a forwarder as it comes.
TEST(Gateway, LocalForwarderPassesLargeUploadsThrough) {
  http::ServerOptions opts;
  opts.dispatch = http::Dispatch::kInline;
  // Lifts the backend's own body limit, so that a failure here points at the forwarder.
  opts.max_body_bytes = std::numeric_limits<uint64_t>::max();
  http::Server svc(
      [](http::ResponseWriter& w, http::Request& req) {
        w.OffloadStreaming([&w, &req] {
          http::BodyReader body(req);
          uint64_t n = 0;
          for (;;) {
            auto piece = body.Next();
            // A broken body answers without the closing semicolon, so it cannot pass for a full
            // count.
            if (!piece.ok()) return (void)w.Write("cut");
            // An empty piece marks the end of the body.
            if (piece->empty()) break;
            n += piece->size();
          }
          (void)w.Write("bytes=" + std::to_string(n) + ";");
        });
      },
      opts);
  auto l = http::ListenTCP("127.0.0.1:0");
  int svc_port = l->port();
  MUST(svc.Serve(std::move(*l)));
  FakeOwner owner;
  int browser = FreePort();
  owner.Set(
      WebService{.id = "s1", .run_id = 1, .port = svc_port, .browser_port = browser, .access = "local", .revision = 1});
  auto gw = Gateway::Start(owner.source(), nullptr, nullptr, Options{.poll = milliseconds(50)});
  ASSERT_TRUE(owner.WaitReport("http://127.0.0.1:" + std::to_string(browser), ""));

  // 96 MiB, which is 100663296 bytes.
  constexpr uint64_t kSize = 96ull << 20;
  // Taken after the setup and just before the upload. Client, forwarder and backend share this
  // process, so the peak covers all three.
  uint64_t before = PeakResident(true);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(browser));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head =
      "POST /up HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\nContent-Length: " + std::to_string(kSize) +
      "\r\n\r\n";
  // One block is sent again and again, so the client does not hold the upload in memory and spoil
  // the measurement.
  std::string block(1 << 20, 'x');
  bool sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  for (uint64_t left = kSize; sent && left > 0;) {
    // A send may take less than asked, so only the bytes really accepted are subtracted.
    // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would kill the
    // test.
    ssize_t n = ::send(fd, block.data(), std::min<uint64_t>(left, block.size()), MSG_NOSIGNAL);
    sent = n > 0;
    if (sent) left -= static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(sent);
  // The answer is complete once its semicolon arrives; the loop reads in one second slices until
  // then or until 20 seconds are up.
  std::string got;
  auto end = std::chrono::steady_clock::now() + seconds(20);
  while (got.find(';') == std::string::npos && std::chrono::steady_clock::now() < end) got += ReadAll(fd, seconds(1));
  ::close(fd);
  EXPECT_THAT(got, HasSubstr("bytes=" + std::to_string(kSize) + ";"));
  // Without a usable baseline the memory check is skipped and only the byte count is tested.
  if (before != 0) {
    uint64_t peak = PeakResident(false);
    // A forwarder that held the whole upload would add at least 96 MiB, three times what is
    // allowed here.
    EXPECT_LT(peak > before ? peak - before : 0, 32u << 20);
  }
}

TEST(Gateway, BusyBrowserPortIsRetriedAndClosingEndsOpenWebsockets) {
  Service svc;
  FakeOwner owner;
  // Occupies the browser port, so the first attempts to bind it fail.
  auto blocker = http::ListenTCP("127.0.0.1:0");
  int browser = blocker->port();
  owner.Set(
      WebService{.id = "s1", .run_id = 7, .port = svc.port, .browser_port = browser, .access = "local", .revision = 1});
  // The retry is cut from its 10 second default, so the forwarder picks up the freed port soon
  // after the blocker closes.
  auto gw =
      Gateway::Start(owner.source(), nullptr, nullptr, Options{.poll = milliseconds(50), .retry = milliseconds(200)});
  ASSERT_TRUE(owner.WaitReport("", std::string(kLocalPortUnavailable)));
  blocker->Close();
  std::string url = "http://127.0.0.1:" + std::to_string(browser);
  ASSERT_TRUE(owner.WaitReport(url, ""));

  httpmsg::Request req;
  req.path = "/ws";
  req.host = "localhost:" + std::to_string(browser);
  // The Origin names the same host and port as the Host header, as a page served by the forwarder
  // would send.
  req.headers.Add("Origin", "http://" + req.host);
  auto ws = http::testing::WsClient::Dial("127.0.0.1", browser, req);
  ASSERT_THAT(ws, IsOk());
  ASSERT_THAT((*ws)->Write("hi"), IsOk());
  auto m = (*ws)->Read();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(*m, "hi");
  // The echo above proved that the websocket was live, so the failing read below comes from
  // closing the gateway.
  gw->Close();
  EXPECT_FALSE((*ws)->Read().ok());
}

TEST(Gateway, SwitchingToTheTailnetMovesTheListenerAndWaitsForTheCertificate) {
  Service svc;
  FakeOwner owner;
  // The node has its own loopback address, so the local and the tailnet listener can use the same
  // port number and still be told apart.
  platform::tailscale::LoopbackStandIn node(platform::tailscale::StandInOptions{.ipv4 = "127.0.0.2"});
  int browser = FreePort();
  owner.Set(
      WebService{.id = "s1", .run_id = 1, .port = svc.port, .browser_port = browser, .access = "local", .revision = 1});
  // Keeps the tailnet forwarder in its preparing state, long enough for the test to see that
  // report and to probe the old listener.
  node.HoldCertificate(true);
  // A stand-in for the login: marks what passed it.
  http::Middleware login = [](http::Handler next) {
    return [next](http::ResponseWriter& w, http::Request& req) {
      req.headers.Add("X-Signed-In", "yes");
      next(w, req);
    };
  };
  auto gw = Gateway::Start(owner.source(), &node, login, Options{.poll = milliseconds(50)});
  std::string local = "http://127.0.0.1:" + std::to_string(browser);
  ASSERT_TRUE(owner.WaitReport(local, ""));

  // Ends the local forwarder through its signal; the raised revision makes the next poll start the
  // tailnet one.
  owner.Change("tailscale");
  ASSERT_TRUE(owner.WaitReport("", std::string(platform::tailnetendpoint::kPreparingHTTPS)));
  // The local listener is gone.
  http::testing::Client gone("127.0.0.1", browser);
  EXPECT_FALSE(gone.Do({}).ok());
  node.HoldCertificate(false);
  std::string pub = "https://tarnwick.tailnet.test:" + std::to_string(browser);
  ASSERT_TRUE(owner.WaitReport(pub, ""));

  platform::http::testing::ClientTLS tls{node.certificate_pem(), "tarnwick.tailnet.test"};
  http::testing::Client c("127.0.0.2", browser, tls);
  httpmsg::Request req;
  req.host = "tarnwick.tailnet.test:" + std::to_string(browser);
  auto resp = c.Do(req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  // The mark shows that the request went through the login before it was forwarded.
  EXPECT_THAT(resp->body, HasSubstr("x-signed-in: yes"));
  EXPECT_THAT(resp->body, HasSubstr("x-forwarded-proto: https"));

  // Reaching the node by its address is refused even over a valid TLS connection; the Host has to
  // be the node's name.
  req.host = "127.0.0.2:" + std::to_string(browser);
  auto by_ip = c.Do(req);
  ASSERT_THAT(by_ip, IsOk());
  EXPECT_EQ(by_ip->status, 403);
}

TEST(Gateway, TailnetServiceWithoutALoginIsUnavailable) {
  Service svc;
  FakeOwner owner;
  platform::tailscale::LoopbackStandIn node(platform::tailscale::StandInOptions{.ipv4 = "127.0.0.2"});
  int browser = FreePort();
  owner.Set(WebService{
      .id = "s1", .run_id = 1, .port = svc.port, .browser_port = browser, .access = "tailscale", .revision = 1});
  auto gw = Gateway::Start(owner.source(), &node, nullptr, Options{.poll = milliseconds(50)});
  std::string pub = "https://tarnwick.tailnet.test:" + std::to_string(browser);
  // The URL is reported as usual: a missing login shows in the answer to each request, not as a
  // problem with the endpoint.
  ASSERT_TRUE(owner.WaitReport(pub, ""));
  http::testing::Client c("127.0.0.2", browser,
                          platform::http::testing::ClientTLS{node.certificate_pem(), "tarnwick.tailnet.test"});
  httpmsg::Request req;
  req.host = "tarnwick.tailnet.test:" + std::to_string(browser);
  auto resp = c.Do(req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, std::string(kAuthUnavailable) + "\n");
  // The 503 comes from the gateway itself, and the Service has not seen a single request.
  EXPECT_EQ(svc.requests.load(), 0);

  // Without a node at all the forwarder says so and ends.
  FakeOwner alone;
  // A second fake Owner keeps these reports apart from the ones above.
  alone.Set(WebService{
      .id = "s2", .run_id = 1, .port = svc.port, .browser_port = FreePort(), .access = "tailscale", .revision = 1});
  auto gw2 = Gateway::Start(alone.source(), nullptr, nullptr, Options{.poll = milliseconds(50)});
  EXPECT_TRUE(alone.WaitReport("", std::string(platform::tailnetendpoint::kNotConnected)));
}

}  // namespace
}  // namespace domain::services::web

namespace domain::services::web {
namespace {

// Many open websockets hold no handler thread: plain requests through the same forwarder and
// through another one still answer at once.
// A Service that keeps every websocket open without a thread of its own.
struct Holder {
  // The handler returns right after starting an asynchronous read, and the stored pointer keeps
  // the websocket open from then on.
  Holder()
      : server([this](http::ResponseWriter& w, http::Request& req) {
          if (req.path != "/ws") return (void)w.Write("plain");
          auto ws = w.AcceptWebSocket(req);
          if (!ws.ok()) return;
          (*ws)->ReadAsync([](std::string) {}, [](base::Error) {});
          base::MutexLock lk(mu);
          open.push_back(*ws);
        }) {
    auto l = http::ListenTCP("127.0.0.1:0");
    port = l->port();
    MUST(server.Serve(std::move(*l)));
  }
  // The lock and the list are declared before the server, so they are destroyed after it and a
  // late handler still finds them.
  base::Mutex mu;
  std::vector<std::shared_ptr<http::WebSocket>> open GUARDED_BY(mu);
  http::Server server;
  int port = 0;
  int count() {
    base::MutexLock lk(mu);
    return static_cast<int>(open.size());
  }
};

TEST(Gateway, OpenWebsocketsLeavePlainRequestsFast) {
  Holder busy;
  Service calm;
  FakeOwner owner;
  int browser = FreePort(), other = FreePort();
  owner.Set(WebService{
      .id = "busy", .run_id = 1, .port = busy.port, .browser_port = browser, .access = "local", .revision = 1});
  {
    // Set would replace the first Service, so the second is appended by hand with the same
    // signals.
    base::MutexLock lk(owner.mu);
    WebService w{.id = "calm", .run_id = 1, .port = calm.port, .browser_port = other, .access = "local", .revision = 1};
    w.changed = owner.changed.first.done();
    w.done = owner.done.first.done();
    owner.services.push_back(w);
  }
  auto gw = Gateway::Start(owner.source(), nullptr, nullptr, Options{.poll = milliseconds(50)});
  ASSERT_TRUE(owner.WaitReport("http://127.0.0.1:" + std::to_string(browser), ""));
  ASSERT_TRUE(owner.WaitReport("http://127.0.0.1:" + std::to_string(other), ""));

  // As many as one address may hold on a forwarder (the rest of the share goes to others).
  constexpr int kSockets = 60;
  std::vector<std::unique_ptr<http::testing::WsClient>> sockets;
  for (int i = 0; i < kSockets; ++i) {
    httpmsg::Request req;
    req.path = "/ws";
    req.host = "localhost:" + std::to_string(browser);
    auto ws = http::testing::WsClient::Dial("127.0.0.1", browser, req);
    ASSERT_THAT(ws, IsOk()) << i;
    // Kept until the end of the test, because destroying a client would close its websocket.
    sockets.push_back(std::move(*ws));
  }
  // A finished dial only speaks for the client's side; the count confirms that every socket has
  // reached the Service too.
  EXPECT_TRUE(base::testing::Eventually([&] { return busy.count() == kSockets; }, seconds(10)));

  // The first port shares its forwarder with the open websockets, and the second belongs to a
  // forwarder without any.
  for (int port : {browser, other}) {
    SCOPED_TRACE(port);
    http::testing::Client c("127.0.0.1", port);
    httpmsg::Request req;
    req.host = "localhost";
    // Each request has to be quick by itself, so one that waits for a thread to come free is not
    // hidden in an average.
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto resp = c.Do(req);
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_THAT(resp, IsOk());
      EXPECT_EQ(resp->status, 200);
      EXPECT_LT(took, milliseconds(100));
    }
  }
}

}  // namespace
}  // namespace domain::services::web

namespace domain::services::web {
namespace {

// The whole road with real processes: a static site Service started through the Owner runs the
// program's preview mode under its supervisor, and the gateway serves it at its browser port.
// The poll runs on its interval while a forwarder runs, and not at all while nothing does: the
// loop then waits for the Owner's notice of a start.
TEST(Gateway, PollsOnlyWhileAServiceRuns) {
  Service svc;
  FakeOwner owner;
  std::atomic<int> polls{0};
  std::pair<base::Context, base::CancelFunc> started = base::WithCancel(base::Context::Background());
  base::Mutex started_mu;
  // Wraps the fake's snapshot function to count polls, and adds the start notice that the fake
  // leaves out, which is what allows the loop to go idle.
  Source source = owner.source();
  source.web_services = [&, inner = source.web_services] {
    ++polls;
    return inner();
  };
  source.web_service_started = [&] {
    base::MutexLock lk(started_mu);
    return started.first.done();
  };
  auto start_service = [&](WebService w) {
    // The snapshot changes before the notice fires, so the poll it wakes already finds the
    // Service. In the other order that poll could see an empty list and go idle again.
    owner.Set(std::move(w));
    base::MutexLock lk(started_mu);
    started.second();
    // Replaced because a spent signal would wake every later idle wait at once.
    started = base::WithCancel(base::Context::Background());
  };
  // Declared before the gateway, which borrows it, and so destroyed after it. Only the poll's
  // sleep uses it; serving and the waits in this test run on real time.
  base::FakeClock clock;
  auto gw = Gateway::Start(source, nullptr, nullptr, Options{.poll = milliseconds(500), .clock = &clock});

  ASSERT_TRUE(base::testing::Eventually([&] { return polls.load() == 1; }));
  // Idle: no timer is set, and time passing polls nothing.
  EXPECT_FALSE(base::testing::Eventually([&] { return clock.PendingTimers() > 0; }, milliseconds(200)));
  clock.Advance(seconds(60));
  // Sixty seconds would be 120 polls at the 500 ms interval, so an unchanged count proves that the
  // loop is idle.
  EXPECT_EQ(polls.load(), 1);

  int browser = FreePort();
  start_service(WebService{.id = "svc_a",
                           .run_id = 1,
                           .port = svc.port,
                           .browser_port = browser,
                           .access = std::string(kAccessLocal),
                           .revision = 1});
  ASSERT_TRUE(owner.WaitReport("http://127.0.0.1:" + std::to_string(browser), ""));
  // While it runs: one poll per interval, on the injected clock.
  for (int round = 0; round < 3; ++round) {
    // The loop must be asleep before time moves; an advance made earlier would not count toward
    // its next sleep.
    ASSERT_TRUE(base::testing::Eventually([&] { return clock.PendingTimers() == 1; }));
    int before = polls.load();
    // 499 ms is one short of the interval and must not poll; the single millisecond after it
    // completes the 500 and must.
    clock.Advance(milliseconds(499));
    EXPECT_EQ(polls.load(), before);
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(base::testing::Eventually([&] { return polls.load() == before + 1; }));
  }

  // The run ends: the next poll drops the forwarder and the loop goes quiet again.
  {
    base::MutexLock lk(owner.mu);
    owner.services.clear();
  }
  // Ends the forwarder directly. The loop's map still has the entry, so the loop keeps sleeping on
  // its interval until the next poll removes it.
  owner.done.second();
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.PendingTimers() == 1; }));
  // One more poll is due: it finds the empty list, drops the forwarder, and the loop then waits
  // without a timer.
  const int quiet = polls.load() + 1;
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(base::testing::Eventually([&] { return polls.load() == quiet; }));
  ASSERT_TRUE(base::testing::Eventually([&] {
    http::testing::Client c("127.0.0.1", browser);
    return !c.Do({}).ok();
  }));
  EXPECT_FALSE(base::testing::Eventually([&] { return clock.PendingTimers() > 0; }, milliseconds(200)));
  clock.Advance(seconds(60));
  EXPECT_EQ(polls.load(), quiet);
  // The loop is waiting for a start here, so this also shows that closing gets it out of the idle
  // wait.
  gw->Close();
}

// Takes a static site from registration through start, page load and stop, with the supervisor,
// the static server and the gateway all real.
TEST(Gateway, StaticSiteServiceOpensAtItsBrowserPort) {
  base::testing::TempDir dir;
  base::testing::WriteFileOrDie(dir.Join("site/index.html"), "<h1>preview</h1>");
  // The program as the launcher, but with another program's socket (a bind without address
  // reuse, held three seconds) reaching for the static server's port as the server starts, as
  // any ephemeral bind or connect on a busy machine can: the server still gets its port.
  std::string launcher = dir.Join("launcher");
  // The Python parent exits right after the fork, so the shell moves on while the child holds the
  // socket for three seconds. The final exec hands over to the real program with its arguments
  // unchanged; other modes skip the Python part.
  base::testing::WriteFileOrDie(launcher,
                                "#!/bin/sh\n"
                                "if [ \"$1\" = --tarnwick-static-service ]; then\n"
                                "  python3 -c 'import os, socket, sys, time\n"
                                "s = socket.socket()\n"
                                "s.bind((\"127.0.0.1\", int(sys.argv[1])))\n"
                                "os.fork() and os._exit(0)\n"
                                "time.sleep(3)' \"$3\" </dev/null >/dev/null 2>&1\n"
                                "fi\n"
                                "exec '" +
                                    base::testing::BuildPath("src/app/tarnwick") + "' \"$@\"\n");
  // The Owner runs the script as a program, so it needs the execute permission.
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  domain::services::Options o;
  o.path = dir.Join("state/services.json");
  o.launcher = {launcher, {"--tarnwick-service-supervisor"}};
  auto owner = Owner::Open(std::move(o));
  const Scope alice{"p1", "alice", false};
  Definition def;
  def.name = "site";
  // The Definition names a directory to serve and no executable.
  def.static_path = dir.Join("site");
  def.directory = dir.Join("site");
  auto reg = owner->Register(alice, def);
  ASSERT_THAT(reg, IsOk());
  std::string id = reg->registration.id;
  // The gateway starts first and waits with nothing to forward: the start must reach it.
  auto gw = Gateway::Start(Source::Of(*owner), nullptr, nullptr, Options{.poll = milliseconds(50)});
  // The gateway may already be in its idle wait, and only the Owner's start notice can bring it
  // out.
  auto started = owner->Start(alice, id);
  ASSERT_FALSE(started.err) << started.err.Message();

  std::string url;
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        auto s = owner->Get(alice, id);
        // The URL takes a round trip: the forwarder reports it to the Owner, whose view then shows
        // it as open_url.
        if (s.ok()) url = s->open_url;
        return !url.empty();
      },
      seconds(20)));
  // The browser port is settled at registration, so it is known before the Service has started.
  int browser = static_cast<int>(reg->registration.browser_port);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(browser) + "/");
  httpmsg::Response page;
  // A reported URL says that the forwarder listens, not that the server behind it answers yet, so
  // the request is repeated until it gives 200.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        http::testing::Client c("127.0.0.1", browser);
        httpmsg::Request req;
        req.host = "127.0.0.1:" + std::to_string(browser);
        auto resp = c.Do(req);
        if (resp.ok()) page = *resp;
        return resp.ok() && resp->status == 200;
      },
      seconds(20)));
  EXPECT_THAT(page.body, HasSubstr("<h1>preview</h1>"));
  // The file on disk has no such text; the static server adds it to the page.
  EXPECT_THAT(page.body, HasSubstr("/__tarnwick/reload"));

  http::testing::Client evil("127.0.0.1", browser);
  httpmsg::Request req;
  req.host = "evil.example";
  auto refused = evil.Do(req);
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(refused->status, 403);

  auto stopped = owner->Stop(alice, id);
  ASSERT_FALSE(stopped.err) << stopped.err.Message();
  // Stopping ends the forwarder without the test closing the gateway, so the browser port must
  // stop answering by itself.
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        http::testing::Client c("127.0.0.1", browser);
        return !c.Do({}).ok();
      },
      seconds(10)));
  // Closed before the Owner, because the gateway's functions refer to it.
  gw->Close();
  (void)owner->Close();
}

}  // namespace
}  // namespace domain::services::web
