/*
 * Drives an Owner through its public calls against fake nodes and a fake clock, then reads back
 * the status, the preferences file and the fakes' counters. Each test builds a Rig on a folder of
 * its own. The loop does not run until Start, so what a request does on the caller's thread can be
 * checked first; after Start the loop is a real thread, and its results are awaited in real time.
 * The one-second retries come only when a test advances the clock.
 */
#include "domain/tailscale/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "platform/formerrors/form_errors.h"
#include "platform/tailscale/testing/fake_node.h"

namespace domain::tailscale {
namespace {

namespace ts = platform::tailscale;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ts::testing::FakeNode;
using ts::testing::Running;

constexpr std::chrono::seconds kWait{20};

struct Rig {
  explicit Rig(std::optional<std::string> prefs = std::nullopt) {
    if (prefs) base::testing::WriteFileOrDie(dir.Join("tailscale.json"), *prefs);
    // Nodes made later report "Running" under their own name until a test prepares or sets
    // something else.
    nodes.Prepare([](FakeNode& n) { n.SetStatus(Running(n.hostname())); });
    auto [o, err] = Owner::Open(dir.path(), nodes.Factory(), clock);
    owner = std::move(o);
    // Kept, not asserted: Open returns an owner even beside an error, and some cases expect one.
    open_err = err;
  }
  ~Rig() { owner->Close(); }
  void Start() { owner->Start(base::Context::Background()); }
  bool WaitFor(const std::function<bool(const Status&)>& want) {
    return base::testing::Eventually([&] { return want(owner->Status()); }, kWait);
  }
  bool WaitState(const std::string& state) {
    return WaitFor([&](const Status& s) { return s.state == state; });
  }
  // Moves the clock a second at a time until `done`: the loop retries on its 1 s timer.
  bool AdvanceUntil(const std::function<bool()>& done) {
    // At most 200 steps of 50 ms, so it gives up after about ten seconds of real time.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      clock.Advance(std::chrono::seconds(1));
      // The loop may not have set its timer yet when the clock moves, so a step can fire nothing;
      // the short wait lets the loop act and the next step catches the timer.
      if (base::testing::Eventually(done, std::chrono::milliseconds(50))) return true;
    }
    return false;
  }
  bool AdvanceUntilStatus(const std::function<bool(const Status&)>& want) {
    return AdvanceUntil([&] { return want(owner->Status()); });
  }
  std::string Prefs() { return base::testing::ReadFileOrDie(dir.Join("tailscale.json")); }

  // Declared before owner and so destroyed after it; the owner keeps a reference to the clock.
  base::testing::TempDir dir;
  base::FakeClock clock;
  ts::testing::FakeNodes nodes;
  std::unique_ptr<Owner> owner;
  base::Error open_err;
};

TEST(Open, ReadsThePreferencesFileAndLeavesItAsItIs) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    // For open_err, "" means no error, "@" means some error whose wording does not matter, and
    // anything else is the expected text.
    std::string open_err, state, hostname;
    bool enabled = false, signed_in = false;
  } cases[] = {
      {"missing", std::nullopt, "", "Disconnected", "tarnwick"},
      {"enabled", R"({"enabled":true,"hostname":"desk","signedIn":true})", "", "Starting", "desk", true, true},
      {"capitals and blanks", R"({"hostname":"  My-Box\t"})", "", "Disconnected", "my-box"},
      {"empty name", R"({"enabled":false,"hostname":""})", "", "Disconnected", "tarnwick"},
      {"leading hyphen", R"({"enabled":true,"hostname":"-bad","signedIn":true})",
       std::string(kErrInvalidHostname.text()), "Disconnected", "tarnwick"},
      {"broken JSON", R"({"enabled":tru)", "@", "Unavailable", "tarnwick"},
      {"trailing data", R"({"enabled":true} {})", "@", "Unavailable", "tarnwick"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not started, so the status is what Open alone has set.
    Rig r(c.file);
    Status s = r.owner->Status();
    if (c.open_err == "@") {
      ASSERT_TRUE(r.open_err);
      EXPECT_EQ(s.error, r.open_err.Message());
    } else if (c.open_err.empty()) {
      EXPECT_THAT(r.open_err, IsOk());
    } else {
      EXPECT_THAT(r.open_err, ErrorText(c.open_err));
    }
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.hostname, c.hostname);
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.signed_in, c.signed_in);
    EXPECT_EQ(s.generation, 0u);
    if (c.file) {
      // Names are normalized in memory only: "  My-Box\t" reads as "my-box" while the file keeps
      // its text. The \t is a JSON escape for a tab, which is trimmed.
      EXPECT_EQ(r.Prefs(), *c.file);
    } else {
      struct stat st {};
      EXPECT_NE(::stat(r.dir.Join("tailscale.json").c_str(), &st), 0);
    }
    EXPECT_EQ(r.nodes.attempts(), 0);
  }
}

// Connecting writes the wish, makes one node on state/tailscale with the wanted name, follows it
// to "Running" and records the sign-in; the running node is the Connection. Disconnecting stops
// it; connecting again makes a new one that shows as a change even with equal fields.
TEST(Owner, ConnectRunsTheNodeAndDisconnectStopsIt) {
  Rig r;
  // Called before Start, so the file can be read while signedIn is still false.
  ASSERT_THAT(r.owner->Connect(), IsOk());
  EXPECT_EQ(r.Prefs(), R"({"enabled":true,"hostname":"tarnwick","signedIn":false})");
  struct stat st {};
  ASSERT_EQ(::stat(r.dir.Join("tailscale.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r.Start();
  ASSERT_TRUE(r.WaitState("Running"));
  Status s = r.owner->Status();
  // No wait is needed: Reconcile stores the sign-in before it publishes "Running".
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.identity, (ts::Identity{"100.64.0.7", "tarnwick", "tarnwick.tailnet.test"}));
  EXPECT_EQ(s.node_id, "n-fake");
  EXPECT_TRUE(s.https);
  EXPECT_EQ(r.Prefs(), R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
  std::shared_ptr<FakeNode> first = r.nodes.Last();
  EXPECT_EQ(first->state_dir(), r.dir.Join("tailscale"));
  EXPECT_EQ(first->hostname(), "tarnwick");

  auto [conn, changed] = [&] {
    auto snap = r.owner->connection()->Status();
    return std::pair(snap.status, snap.changed);
  }();
  EXPECT_EQ(conn.state, "Running");
  EXPECT_EQ(conn.identity.fqdn, "tarnwick.tailnet.test");
  EXPECT_EQ(conn.generation, 1u);
  // ConnectionStatus fills in only the state, identity, https and generation; joining the other
  // four checks at once that they are empty.
  EXPECT_EQ(conn.auth_url + conn.node_id + conn.health + conn.login_error, "");
  EXPECT_THAT(r.owner->connection()->Listen("tcp", ":80"), IsOk());
  EXPECT_THAT(r.owner->connection()->TLSConfig(base::Context::Background(), "tarnwick.tailnet.test"), IsOk());

  ASSERT_THAT(r.owner->Disconnect(), IsOk());
  ASSERT_TRUE(r.WaitState("Disconnected"));
  EXPECT_TRUE(changed.Err());
  // Reconcile stops the watch and closes the node before it publishes "Disconnected", so both
  // checks hold without a wait.
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first->watches_running(), 0);
  s = r.owner->Status();
  EXPECT_EQ(s.identity, ts::Identity{});
  EXPECT_EQ(s.generation, 1u);
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(r.Prefs(), R"({"enabled":false,"hostname":"tarnwick","signedIn":true})");
  EXPECT_THAT(r.owner->Listen("tcp", ":80"), ErrorIs(&ts::kErrNotRunning));
  EXPECT_THAT(r.owner->TLSConfig(base::Context::Background(), "tarnwick.tailnet.test"),
              ErrorIs(&ts::kErrHTTPSUnavailable));

  ASSERT_THAT(r.owner->Connect(), IsOk());
  ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Running" && s.generation == 2; }));
  EXPECT_EQ(r.nodes.made(), 2);
  EXPECT_EQ(r.owner->ConnectionStatus().status.generation, 2u);
}

// The node's troubles: a failed start waits for the next request; an ended watch shows as
// interrupted and restarts a second later; a refused name and a failed status read are retried
// every second until they work.
TEST(Owner, FailuresAndTheirRetries) {
  {
    SCOPED_TRACE("failed start");
    Rig r;
    // With enabled still false, a pass that runs before Connect asks for no node, so the prepared
    // failure is left for Connect.
    r.nodes.FailNext(base::Error::New("no node today"));
    r.Start();
    ASSERT_THAT(r.owner->Connect(), IsOk());
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Unavailable" && s.error == "no node today"; }));
    EXPECT_EQ(r.clock.PendingTimers(), 0u);
    r.clock.Advance(std::chrono::seconds(5));
    // Five retry periods pass without a second attempt.
    EXPECT_EQ(r.nodes.attempts(), 1);
    ASSERT_THAT(r.owner->Connect(), IsOk());
    ASSERT_TRUE(r.WaitState("Running"));
    EXPECT_EQ(r.nodes.attempts(), 2);
    EXPECT_EQ(r.owner->Status().error, "");
  }
  {
    SCOPED_TRACE("watch ends");
    Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
    r.Start();
    ASSERT_TRUE(r.WaitState("Running"));
    std::shared_ptr<FakeNode> node = r.nodes.Last();
    node->EndWatch(base::Error::New("bus closed"));
    // The status shows the owner's own text, not "bus closed". The clock stands still, so the
    // retry cannot hide this state before it is seen.
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Unavailable" && s.error == kProblemWatchEnded; }));
    EXPECT_TRUE(base::testing::Eventually([&] { return node->watches_running() == 0; }, kWait));
    ASSERT_TRUE(r.AdvanceUntilStatus([](const Status& s) { return s.state == "Running" && s.error.empty(); }));
    EXPECT_TRUE(base::testing::Eventually([&] { return node->watches_started() == 2; }, kWait));
    // Only the watch started again; the node is the same one.
    EXPECT_EQ(r.nodes.made(), 1);
  }
  {
    SCOPED_TRACE("host name refused");
    Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
    r.Start();
    ASSERT_TRUE(r.WaitState("Running"));
    std::shared_ptr<FakeNode> node = r.nodes.Last();
    node->FailSetHostname(base::Error::New("prefs locked"));
    ASSERT_THAT(r.owner->SetHostname(" Desk "), IsOk());
    // The trimmed, lower-cased name is stored at once, whether or not the node takes it.
    EXPECT_EQ(r.Prefs(), R"({"enabled":true,"hostname":"desk","signedIn":true})");
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.error == kProblemHostname; }));
    EXPECT_EQ(r.owner->Status().hostname, "desk");
    node->FailSetHostname(base::Error());
    // identity.name comes from the node, so it shows that the node itself has the new name; the
    // status's hostname showed only the wish.
    ASSERT_TRUE(r.AdvanceUntilStatus([](const Status& s) { return s.error.empty() && s.identity.name == "desk"; }));
    // Refused at least once, then taken.
    EXPECT_THAT(node->hostnames_set(), ::testing::AllOf(::testing::SizeIs(::testing::Ge(2u)), ::testing::Each("desk")));
  }
  {
    SCOPED_TRACE("status read fails");
    Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
    r.Start();
    ASSERT_TRUE(r.WaitState("Running"));
    std::shared_ptr<FakeNode> node = r.nodes.Last();
    node->FailStatus(base::Error::New("local API gone"));
    // Making status reads fail wakes nobody; the notification leads to the reconcile that meets
    // the failure.
    node->Notify();
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Unavailable" && s.error == "local API gone"; }));
    EXPECT_EQ(r.owner->Status().identity.ipv4, "100.64.0.7");  // the rest keeps its last values
    int calls = node->status_calls();
    ASSERT_TRUE(r.AdvanceUntil([&] { return node->status_calls() > calls + 1; }));
    EXPECT_EQ(r.owner->Status().state, "Unavailable");
    node->FailStatus(base::Error());
    ASSERT_TRUE(r.AdvanceUntilStatus([](const Status& s) { return s.state == "Running"; }));
    // Connecting while unavailable restarts the node.
    node->FailStatus(base::Error::New("local API gone"));
    node->Notify();
    ASSERT_TRUE(r.WaitState("Unavailable"));
    // The clock is not moved from here on, so the recovery must come from Connect and not from the
    // retry timer.
    node->FailStatus(base::Error());
    ASSERT_THAT(r.owner->Connect(), IsOk());
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Running" && s.generation == 2; }));
    EXPECT_TRUE(node->closed());
  }
}

// Sign-out needs a node: while disconnected one is made only to log it out and then closed.
TEST(Owner, SignOutLogsTheDeviceOutConnectedOrNot) {
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    Rig r(connected ? R"({"enabled":true,"hostname":"tarnwick","signedIn":true})"
                    : R"({"enabled":false,"hostname":"tarnwick","signedIn":true})");
    r.Start();
    ASSERT_TRUE(r.WaitState(connected ? "Running" : "Disconnected"));
    ASSERT_THAT(r.owner->SignOut(), IsOk());
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Disconnected" && !s.signed_in; }));
    // Logging out stores signed_in = false before the node is closed. When the state was
    // "Disconnected" all along, the wait above can end in between, so the close is awaited
    // separately.
    ASSERT_TRUE(base::testing::Eventually([&] { return r.nodes.made() == 1 && r.nodes.Last()->closed(); }, kWait));
    std::shared_ptr<FakeNode> node = r.nodes.Last();
    EXPECT_EQ(node->logouts(), 1);
    // Signing out also clears "enabled", or the next pass would connect again.
    EXPECT_EQ(r.Prefs(), R"({"enabled":false,"hostname":"tarnwick","signedIn":false})");
    EXPECT_EQ(r.owner->Status().error, "");
  }
  // A refused logout is shown and the device stays signed in.
  Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
  r.Start();
  ASSERT_TRUE(r.WaitState("Running"));
  r.nodes.Last()->FailLogout(base::Error::New("control server unreachable"));
  ASSERT_THAT(r.owner->SignOut(), IsOk());
  // The node is closed although the logout failed, because "enabled" is off already; only the
  // sign-in flag keeps its value.
  ASSERT_TRUE(
      r.WaitFor([](const Status& s) { return s.state == "Disconnected" && s.error == "control server unreachable"; }));
  EXPECT_TRUE(r.owner->Status().signed_in);
}

// The node's sign-in states: the sign-in address is passed on, a failed login without one is
// shown as unavailable, and the stored sign-in flag follows.
TEST(Owner, SignInStates) {
  // node is what the fake reports; the fields after it are what the owner should show and store.
  struct Case {
    const char* name;
    ts::ConnectionStatus node;
    std::string state, auth_url, error;
    // The stored flag starts as false: "NeedsMachineAuth" turns it on, while "Stopped" says
    // nothing and leaves it.
    bool signed_in;
  } cases[] = {
      {"needs login",
       {.state = "NeedsLogin", .auth_url = "https://login.example/a/1"},
       "NeedsLogin",
       "https://login.example/a/1",
       "",
       false},
      {"login failed",
       {.state = "NeedsLogin", .login_error = "invalid key: expired"},
       "Unavailable",
       "",
       "invalid key: expired",
       false},
      {"machine approval", {.state = "NeedsMachineAuth"}, "NeedsMachineAuth", "", "", true},
      {"another state", {.state = "Stopped"}, "Stopped", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":false})");
    r.nodes.Prepare([&](FakeNode& n) { n.SetStatus(c.node); });
    r.Start();
    ASSERT_TRUE(r.WaitFor([&](const Status& s) { return s.state == c.state && s.error == c.error; }))
        << r.owner->Status().state << " " << r.owner->Status().error;
    EXPECT_EQ(r.owner->Status().auth_url, c.auth_url);
    EXPECT_EQ(r.owner->Status().signed_in, c.signed_in);
    EXPECT_EQ(r.Prefs(),
              std::string(R"({"enabled":true,"hostname":"tarnwick","signedIn":)") + (c.signed_in ? "true}" : "false}"));
    // The user finishes the sign-in.
    r.nodes.Last()->SetStatus(Running());
    // No request and no clock step: the watch still runs, even after the failed login, and its
    // notification brings the change in.
    ASSERT_TRUE(r.WaitFor([](const Status& s) { return s.state == "Running" && s.signed_in && s.auth_url.empty(); }));
  }
}

TEST(Owner, RequestsThatChangeNothingOrAreRefused) {
  // Not started, so everything happens on this thread and no wait is needed.
  Rig r;
  auto [before, changed] = r.owner->Observe();
  // The current name writes nothing and fires nothing.
  ASSERT_THAT(r.owner->SetHostname("Tarnwick"), IsOk());
  EXPECT_FALSE(changed.Err());
  struct stat st {};
  EXPECT_NE(::stat(r.dir.Join("tailscale.json").c_str(), &st), 0);
  // An invalid name: the field's message for the form and the plain error beside it.
  base::Error bad = r.owner->SetHostname("-bad");
  EXPECT_THAT(bad, ErrorIs(&kErrInvalidHostname));
  EXPECT_EQ(platform::formerrors::Marshal(bad),
            std::optional<std::string>(R"({"errors":[{"field":"name","message":")" +
                                       std::string(kHostnameFieldMessage) + R"("}]})"));
  // 64 is one over the limit and 63 just within it.
  EXPECT_THAT(r.owner->SetHostname(std::string(64, 'a')), ErrorIs(&kErrInvalidHostname));
  EXPECT_THAT(r.owner->SetHostname(std::string(63, 'a')), IsOk());
  // The context taken at the top outlived the refused calls and ends with this first real change.
  EXPECT_TRUE(changed.Err());

  // The endpoint fires once per change.
  auto [s1, c1] = r.owner->Observe();
  r.owner->SetEndpointStatus("http://a", "http://b", "");
  EXPECT_TRUE(c1.Err());
  auto [s2, c2] = r.owner->Observe();
  r.owner->SetEndpointStatus("http://a", "http://b", "");
  EXPECT_FALSE(c2.Err());
  EXPECT_EQ(r.owner->EndpointStatus(), (EndpointStatus{"http://a", "http://b", ""}));

  // An unwritable preferences file changes nothing.
  Rig w;
  // A folder in the file's place makes the write fail; it is made after Open, which therefore saw
  // no file.
  ASSERT_EQ(::mkdir(w.dir.Join("tailscale.json").c_str(), 0700), 0);
  // An Error tests true when it holds an error.
  EXPECT_TRUE(w.owner->Connect());
  EXPECT_FALSE(w.owner->Status().enabled);
  EXPECT_TRUE(w.owner->SetHostname("desk"));
  EXPECT_EQ(w.owner->Status().hostname, "tarnwick");

  // Not enabled: the Connection says disconnected whatever was last published.
  Rig e(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
  // With no loop running, nothing publishes, so the state stays at the "Starting" that Open set.
  ASSERT_THAT(e.owner->Disconnect(), IsOk());
  EXPECT_EQ(e.owner->Status().state, "Starting");
  EXPECT_EQ(e.owner->ConnectionStatus().status.state, "Disconnected");

  // After Close everything is refused and nothing runs.
  e.owner->Close();
  // "x1" is a valid name, so its refusal comes from closed_ and not from the name check, which
  // runs first.
  for (base::Error err : {e.owner->Connect(), e.owner->Disconnect(), e.owner->SignOut(), e.owner->SetHostname("x1")})
    EXPECT_THAT(err, ErrorIs(&kErrStopping));
  e.Start();
  e.owner->Close();
  EXPECT_EQ(e.nodes.attempts(), 0);
}

// Certificate requests hold their node while reconnects close and drop it: each one ends with a
// certificate or the node's closed error, never touching a freed node (run under
// AddressSanitizer by scripts/asan-tailscale.sh).
TEST(Owner, TLSConfigRacingReconnects) {
  Rig r(R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
  // The fakes hold no reference of their own, so a node is freed when the owner and the askers let
  // go of it.
  r.nodes.Retain(false);
  r.Start();
  ASSERT_TRUE(r.WaitState("Running"));
  std::atomic<bool> stop{false};
  std::atomic<int> issued{0}, refused{0}, wrong{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop) {
        auto tls = r.owner->TLSConfig(base::Context::Background(), "tarnwick.tailnet.test");
        if (tls.ok()) {
          ++issued;
        } else if (base::Is(tls.error(), ts::kErrNodeClosed) || base::Is(tls.error(), ts::kErrHTTPSUnavailable)) {
          // Both are expected: the first when the node closes during the request, the second when
          // there is no node to ask.
          ++refused;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (int round = 1; round <= 30; ++round) {
    ASSERT_THAT(r.owner->Disconnect(), IsOk());
    // Waiting here forces a new node each round; otherwise the loop might see only the later
    // Connect and keep the old one.
    ASSERT_TRUE(r.WaitState("Disconnected"));
    ASSERT_THAT(r.owner->Connect(), IsOk());
    // The first node was number 1, so round 1 waits for 2 and round 30 for 31.
    ASSERT_TRUE(r.WaitFor([&](const Status& s) { return s.state == "Running" && s.generation == 1u + round; }));
  }
  stop = true;
  for (auto& t : askers) t.join();
  // Some certificates must have been issued, or the askers would have met nothing but refusals.
  EXPECT_GT(issued, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace domain::tailscale
