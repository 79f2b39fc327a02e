#include "platform/tailnetendpoint/tailnetendpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/matchers.h"
#include "platform/http/testing/client.h"
#include "platform/tailscale/connection.h"

namespace platform::tailnetendpoint {
namespace {

using base::testing::IsOk;
using std::chrono::seconds;

constexpr int kNodePort = 8762;
constexpr std::string_view kFQDN = "tarnwick.tailnet.test";

// Everything a forwarder reported, in order: the URL, or the problem.
class Reports {
 public:
  Reporter reporter() {
    return [this](const std::string& url, const std::string& problem) {
      base::MutexLock lk(mu_);
      seen_.push_back(url.empty() ? problem : url);
      cv_.SignalAll();
    };
  }
  size_t size() {
    base::MutexLock lk(mu_);
    return seen_.size();
  }
  // Waits until `want` is reported at position `from` or later; its position, or -1.
  int WaitFor(const std::string& want, size_t from) {
    base::MutexLock lk(mu_);
    auto until = std::chrono::steady_clock::now() + seconds(20);
    for (;;) {
      for (size_t i = from; i < seen_.size(); ++i) {
        if (seen_[i] == want) return static_cast<int>(i);
      }
      if (!cv_.WaitUntil(mu_, until)) return -1;
    }
  }
  std::vector<std::string> Since(size_t from) {
    base::MutexLock lk(mu_);
    return std::vector<std::string>(seen_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seen_.size())),
                                    seen_.end());
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

bool Accepts(int port) {
  if (port <= 0) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

tailscale::ConnectionStatus Running(uint64_t generation = 1) {
  tailscale::ConnectionStatus st;
  st.state = "Running";
  st.identity = {"127.0.0.1", "tarnwick", std::string(kFQDN)};
  st.https = true;
  st.generation = generation;
  return st;
}
tailscale::ConnectionStatus Disconnected() {
  tailscale::ConnectionStatus st;
  st.state = "Stopped";
  return st;
}
tailscale::ConnectionStatus WithoutHTTPS() {
  auto st = Running();
  st.https = false;
  return st;
}
tailscale::ConnectionStatus WithoutDNSName() {
  auto st = Running();
  st.identity.fqdn.clear();
  return st;
}

// The forwarder follows the node's status: it serves only while the node runs (with HTTPS
// certificates and a DNS name for "https"), ends its listener at every change and starts over,
// and tells the user why it does not serve.
TEST(Serve, FollowsTheNodesStatusChanges) {
  struct Step {
    const char* what;
    std::function<void(tailscale::LoopbackStandIn&)> change;  // null: the status the case starts in
    std::string report;                                       // awaited after the change
    bool serving;
  };
  auto set = [](tailscale::ConnectionStatus st) { return [st](tailscale::LoopbackStandIn& n) { n.SetStatus(st); }; };
  const std::string https_url = fmt::format("https://{}:{}", kFQDN, kNodePort);
  struct Case {
    const char* name;
    std::string scheme;
    tailscale::ConnectionStatus start;
    std::vector<Step> steps;
    int certificate_requests;  // -1: not counted
  } cases[] = {
      {"disconnected, then connected",
       "https",
       Disconnected(),
       {{"at start", nullptr, std::string(kNotConnected), false}, {"connect", set(Running()), https_url, true}},
       1},
      {"HTTPS certificates off, then on",
       "https",
       WithoutHTTPS(),
       {{"at start", nullptr, std::string(kEnableHTTPS), false}, {"turn on", set(Running(2)), https_url, true}},
       1},
      {"no DNS name", "https", WithoutDNSName(), {{"at start", nullptr, std::string(kEnableHTTPS), false}}, 0},
      {"disconnected while serving, then back",
       "https",
       Running(),
       {{"at start", nullptr, https_url, true},
        {"disconnect", set(Disconnected()), std::string(kNotConnected), false},
        {"reconnect", set(Running(2)), https_url, true}},
       -1},
      {"HTTPS certificates turned off while serving",
       "https",
       Running(),
       {{"at start", nullptr, https_url, true}, {"turn off", set(WithoutHTTPS()), std::string(kEnableHTTPS), false}},
       1},
      {"a new node instance",
       "https",
       Running(),
       {{"at start", nullptr, https_url, true}, {"new instance", set(Running(2)), https_url, true}},
       2},
      {"plain HTTP needs no certificates",
       "http",
       WithoutHTTPS(),
       {{"at start", nullptr, fmt::format("http://{}:{}", kFQDN, kNodePort), true}},
       0},
      {"listening fails, then the status changes",
       "https",
       Running(),
       {{"at start", nullptr, std::string(kRetrying), false},
        {"change",
         [](tailscale::LoopbackStandIn& n) {
           n.FailListen(kNodePort, {});
           n.SetStatus(Running(2));
         },
         https_url, true}},
       -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tailscale::StandInOptions o;
    o.ports = {{kNodePort, 0}};
    tailscale::LoopbackStandIn node(o);
    node.SetStatus(tc.start);
    if (std::string_view(tc.name).starts_with("listening fails"))
      node.FailListen(kNodePort, base::Error::New("address in use"));
    Reports reports;
    std::atomic<int> attempts{0};
    HandlerFactory factory = [&attempts] {
      ++attempts;
      http::Handler h = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); };
      return std::pair<http::Handler, std::function<void()>>{h, [] {}};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The retry waits an hour: only a status change may start the next attempt here.
    std::thread forwarder([&, ctx = ctx] {
      Serve(ctx, &node, kNodePort, tc.scheme, factory, reports.reporter(), Timing{.retry = std::chrono::hours(1)});
    });
    struct Join {
      base::CancelFunc& cancel;
      std::thread& thread;
      ~Join() {
        cancel();
        thread.join();
      }
    } join{cancel, forwarder};
    int last_port = 0;
    for (const auto& step : tc.steps) {
      SCOPED_TRACE(step.what);
      size_t from = step.change ? reports.size() : 0;
      if (step.change) step.change(node);
      int at = reports.WaitFor(step.report, from);
      ASSERT_GE(at, 0) << ::testing::PrintToString(reports.Since(from));
      if (step.serving) {
        // Prepared before it serves, and the answer comes under the reported name.
        if (tc.scheme == "https") {
          EXPECT_THAT(reports.Since(from), ::testing::Contains(std::string(kPreparingHTTPS)));
        }
        last_port = node.BoundPort(kNodePort);
        std::optional<http::testing::ClientTLS> tls;
        if (tc.scheme == "https") tls = http::testing::ClientTLS{node.certificate_pem(), std::string(kFQDN)};
        http::testing::Client c("127.0.0.1", last_port, tls);
        httpmsg::Request req;
        req.host = fmt::format("{}:{}", kFQDN, kNodePort);
        auto resp = c.Do(req);
        ASSERT_THAT(resp, IsOk());
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "served");
      } else {
        // Nothing listens: neither a new listener nor the one of an earlier attempt.
        EXPECT_EQ(reports.Since(static_cast<size_t>(at) + 1), std::vector<std::string>{});
        EXPECT_FALSE(Accepts(last_port));
        EXPECT_FALSE(Accepts(node.BoundPort(kNodePort)));
      }
    }
    if (tc.certificate_requests >= 0) {
      EXPECT_EQ(node.certificate_requests(), tc.certificate_requests);
    }
  }
}

// On the program's stand-in a Service's port lies on 127.0.0.2: its link names that address, and
// a browser here opens it as it is; the node's name is still accepted.
TEST(Serve, AServiceOnTheStandInIsShownWhereItIsServed) {
  tailscale::StandInOptions o;
  o.local_addresses = true;
  tailscale::LoopbackStandIn node(o);
  Reports reports;
  HandlerFactory factory = [] {
    http::Handler h = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); };
    return std::pair<http::Handler, std::function<void()>>{h, [] {}};
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread forwarder([&, ctx = ctx] { Serve(ctx, &node, kNodePort, "https", factory, reports.reporter()); });
  struct Join {
    base::CancelFunc& cancel;
    std::thread& thread;
    ~Join() {
      cancel();
      thread.join();
    }
  } join{cancel, forwarder};
  const std::string local = fmt::format("127.0.0.2:{}", kNodePort);
  ASSERT_GE(reports.WaitFor("https://" + local, 0), 0) << ::testing::PrintToString(reports.Since(0));
  for (const std::string& host : {local, fmt::format("{}:{}", kFQDN, kNodePort)}) {
    SCOPED_TRACE(host);
    http::testing::Client c("127.0.0.2", kNodePort, http::testing::ClientTLS{node.certificate_pem(), std::string(kFQDN)});
    httpmsg::Request req;
    req.host = host;
    auto resp = c.Do(req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "served");
  }
}

TEST(Serve, WithoutAConnectionReportsAndReturns) {
  Reports reports;
  Serve(
      base::Context::Background(), nullptr, kNodePort, "https",
      [] { return std::pair<http::Handler, std::function<void()>>{}; }, reports.reporter());
  EXPECT_EQ(reports.Since(0), std::vector<std::string>{std::string(kNotConnected)});
}

}  // namespace
}  // namespace platform::tailnetendpoint
