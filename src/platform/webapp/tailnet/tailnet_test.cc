#include "platform/webapp/tailnet/tailnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "base/format.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "platform/http/testing/client.h"

namespace platform::webapp::tailnet {
namespace {

using base::testing::IsOk;
using Triple = std::tuple<std::string, std::string, std::string>;

constexpr char kName[] = "tarnwick.tailnet.test";

// Filled from the watcher thread and read by the test, hence the lock around seen and the atomic
// counter.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Triple> seen;
  std::atomic<int> disconnects{0};

  EndpointReporter Reporter() {
    return [this](const std::string& a, const std::string& b, const std::string& c) {
      std::lock_guard lk(mu);
      seen.emplace_back(a, b, c);
      cv.notify_all();
    };
  }
  // Waits (for the watcher thread, not a timer) until `want` is the latest report.
  bool WaitLatest(const Triple& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return !seen.empty() && seen.back() == want; });
  }
  size_t Count(const Triple& t) {
    std::lock_guard lk(mu);
    return std::count(seen.begin(), seen.end(), t);
  }
};

struct Fixture {
  explicit Fixture(tailscale::StandInOptions o = {}) : node(o) {}
  void Start() {
    server = TailnetServer::Start(
        &node, [](http::ResponseWriter& w, http::Request& r) { http::WriteText(w, 200, "remote " + r.path); },
        [this] { reports.disconnects++; }, reports.Reporter(), clock);
  }
  // Polls for up to 2500 times 2 ms, about 5 s. The watcher reports before it arms its timer, so a
  // test that has seen the report must still wait here, or it could advance the clock before the
  // timer exists.
  void WaitTimer() {
    for (int i = 0; i < 2500 && clock.PendingTimers() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  httpmsg::Request Req(std::string method, std::string path) {
    httpmsg::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.host = kName;
    if (r.method == "POST") r.headers.Add("Origin", std::string("http://") + kName);
    return r;
  }
  base::FakeClock clock;
  tailscale::LoopbackStandIn node;
  Reports reports;
  // Declared last and so destroyed first: its destructor joins the watcher before the reports,
  // node and clock that thread uses go away.
  std::unique_ptr<TailnetServer> server;
};

const Triple kHTTPOnly{std::string("http://") + kName, "http://127.0.0.1", std::string(kProblemPreparingHTTPS)};
const Triple kHTTPS{std::string("https://") + kName, "http://127.0.0.1", ""};

TEST(TailnetServer, MovesToHTTPSAndRedirectsPort80) {
  Fixture f;
  f.Start();
  ASSERT_TRUE(f.reports.WaitLatest(kHTTPS));
  // The pass that starts the certificate request also makes this report, so it appears even if the
  // certificate comes at once, and repeats are suppressed.
  EXPECT_EQ(f.reports.Count(kHTTPOnly), 1u);
  int p80 = f.node.BoundPort(80), p443 = f.node.BoundPort(443);
  ASSERT_NE(p443, 0);

  http::testing::Client plain("127.0.0.1", p80);
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/settings", 308, std::string("https://") + kName + "/settings"},
      {"POST", "/login", 303, std::string("https://") + kName + "/login"},
      {"GET", "/tarnwick/events", 426, ""},
      {"POST", "/tarnwick/runtime", 426, ""},
  };
  // After the move a GET gets 308 and a POST to /login gets 303, while the two /tarnwick/ paths
  // get 426 and a text instead of a Location.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = plain.Do(f.Req(tc.method, tc.path));
    ASSERT_THAT(res, IsOk());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->headers.GetOr("X-Tarnwick-HTTPS-URL"), std::string("https://") + kName);
    if (tc.status == 426) {
      EXPECT_EQ(res->body, "Tarnwick Remote access moved to HTTPS\n");
    } else {
      EXPECT_EQ(res->headers.GetOr("Location"), tc.location);
    }
  }
  // The boundary still guards port 80.
  auto wrong_host = f.Req("GET", "/");
  wrong_host.host = "127.0.0.1:" + std::to_string(p80);
  EXPECT_EQ(plain.Do(wrong_host)->status, 403);

  http::testing::Client tls("127.0.0.1", p443, http::testing::ClientTLS{f.node.certificate_pem(), kName});
  auto res = tls.Do(f.Req("GET", "/settings"));
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "remote /settings\n");
  EXPECT_THAT(tls.last_peer_subject(), ::testing::HasSubstr(kName));
  f.server->Close();
  EXPECT_FALSE(plain.Do(f.Req("GET", "/")).ok());
}

// A port no one listens on now (the stand-in of the program takes fixed ports).
int FreePort() {
  // Port 0 lets the system choose a free port; 0 comes back if listening failed.
  auto l = http::ListenTCP("127.0.0.1:0");
  return l.ok() ? l->port() : 0;
}

// The program's stand-in lies on this machine: it is shown at the loopback addresses and ports a
// browser here opens as they are, and those addresses are accepted as the endpoint's hosts.
TEST(TailnetServer, AStandInOnThisMachineIsShownAtAddressesThatOpenAsTheyAre) {
  int p80 = FreePort(), p443 = FreePort();
  tailscale::StandInOptions o;
  o.local_addresses = true;
  o.ports = {{80, p80}, {443, p443}};
  Fixture f(o);
  f.Start();
  const std::string https = fmt::format("https://127.0.0.1:{}", p443), http = fmt::format("http://127.0.0.1:{}", p80);
  ASSERT_TRUE(f.reports.WaitLatest(Triple{https, http, ""}));

  http::testing::Client plain("127.0.0.1", p80);
  auto moved = f.Req("GET", "/settings");
  // With local addresses on, the loopback host and port are accepted, unlike in the test above.
  moved.host = fmt::format("127.0.0.1:{}", p80);
  auto res = plain.Do(moved);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 308);
  EXPECT_EQ(res->headers.GetOr("Location"), https + "/settings");
  http::testing::Client tls("127.0.0.1", p443, http::testing::ClientTLS{f.node.certificate_pem(), kName});
  auto page = f.Req("GET", "/settings");
  page.host = fmt::format("127.0.0.1:{}", p443);
  res = tls.Do(page);
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "remote /settings\n");
  f.server->Close();
}

TEST(TailnetServer, StatusChangeCancelsCertificateAndStartsOver) {
  Fixture f;
  f.node.HoldCertificate(true);
  f.Start();
  ASSERT_TRUE(f.reports.WaitLatest(kHTTPOnly));
  // The first pass has already called disconnect_all once, so the test compares with this count
  // rather than with 0.
  int before = f.reports.disconnects.load();
  auto st = f.node.CurrentStatus();
  // Any difference in the status makes the watcher start over; the new number is enough.
  st.generation++;
  f.node.SetStatus(st);
  // The held request was cancelled; the new status requests again and serves HTTP meanwhile.
  for (int i = 0; i < 2500 && f.node.certificate_requests() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(f.node.certificate_requests(), 2);
  EXPECT_GT(f.reports.disconnects.load(), before);
  f.node.HoldCertificate(false);
  ASSERT_TRUE(f.reports.WaitLatest(kHTTPS));
}

TEST(TailnetServer, NoHTTPSWhenNodeOffersNone) {
  tailscale::StandInOptions o;
  o.https = false;
  Fixture f(o);
  f.Start();
  ASSERT_TRUE(f.reports.WaitLatest(Triple{std::string("http://") + kName, "http://127.0.0.1", ""}));
  http::testing::Client plain("127.0.0.1", f.node.BoundPort(80));
  auto res = plain.Do(f.Req("GET", "/x"));
  ASSERT_THAT(res, IsOk());
  EXPECT_EQ(res->body, "remote /x\n");
  // Without an HTTPS offer no request is made, so port 80 keeps serving the remote handler and the
  // problem stays empty.
  EXPECT_EQ(f.node.certificate_requests(), 0);
}

TEST(TailnetServer, CertificateFailureRetriesAfterTenSeconds) {
  Fixture f;
  f.node.FailCertificate(base::Error::New("acme: rate limited"));
  f.Start();
  const Triple failed{std::string("http://") + kName, "http://127.0.0.1", std::string(kProblemHTTPSNotPrepared)};
  ASSERT_TRUE(f.reports.WaitLatest(failed));
  EXPECT_EQ(f.node.certificate_requests(), 1);
  // An empty error lifts the failure, so the retry succeeds.
  f.node.FailCertificate(base::Error());
  f.WaitTimer();
  f.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(f.reports.WaitLatest(kHTTPS));
  EXPECT_EQ(f.node.certificate_requests(), 2);
}

TEST(TailnetServer, Port80FailureReportedOnceRetriedAndCloseEndsAtOnce) {
  Fixture f;
  f.node.FailListen(80, base::Error::New("listen tcp :80: address already in use"));
  f.Start();
  const Triple failed{"", "", "listen tcp :80: address already in use"};
  ASSERT_TRUE(f.reports.WaitLatest(failed));
  f.WaitTimer();
  f.clock.Advance(std::chrono::seconds(10));
  // A new timer shows that the second attempt has failed too and its report has been suppressed,
  // so the count below covers both attempts.
  f.WaitTimer();
  EXPECT_EQ(f.reports.Count(failed), 1u);
  // The retry timer is still pending and the clock stands still, so Close has to return without
  // it.
  f.server->Close();
}

TEST(TailnetServer, NodeNotRunningReportsEmpty) {
  Fixture f;
  auto st = f.node.CurrentStatus();
  st.state = "Stopped";
  // Set before Start, so the watcher's first pass already sees the stopped node.
  f.node.SetStatus(st);
  f.Start();
  ASSERT_TRUE(f.reports.WaitLatest(Triple{"", "", ""}));
  EXPECT_EQ(f.node.BoundPort(80), 0);
}

}  // namespace
}  // namespace platform::webapp::tailnet
