/*
 * Runs the service against a real owner, first over fake nodes and then over the program's own
 * node factory. Rig writes a preferences file, opens the owner on it and records emitted events,
 * while Native and Browser build the two caller origins that the access checks tell apart. Status
 * changes arrive from other threads, so the tests poll with Eventually before they assert on a
 * state.
 */
#include "domain/tailscale/ui/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/tailscale/node.h"
#include "platform/tailscale/testing/fake_node.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::tailscale::ui {
namespace {

namespace runtime = platform::webapp::runtime;
namespace ts = platform::tailscale;
using base::testing::ErrorIs;
using base::testing::IsOk;

// A context that carries a window counts as the native caller, which may administer.
base::Context Native() { return runtime::WithWindow(base::Context::Background(), {1, "main"}); }
// A context that carries a browser session may read the status but is refused every change.
base::Context Browser() { return platform::callorigin::WithBrowser(base::Context::Background(), "bs_x"); }

// Member order matters here: members are destroyed in reverse, so the service goes before the
// owner it points to, and the owner before the nodes and the directory it was opened on.
struct Rig {
  explicit Rig(ts::ConnectionStatus node_status = ts::testing::Running(), bool enabled = true) {
    // The file has to exist before Owner::Open, which is given this directory. With `enabled` true
    // the owner connects once started; with false it stays idle until Connect.
    base::testing::WriteFileOrDie(
        dir.Join("tailscale.json"),
        std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"hostname":"tarnwick","signedIn":false})");
    // Prepared before the owner gets the factory, so a node made later already reports the wanted
    // status.
    nodes.Prepare([node_status](ts::testing::FakeNode& n) { n.SetStatus(node_status); });
    owner = Owner::Open(dir.path(), nodes.Factory()).value;
    // The emitter runs on the watcher thread, hence the lock around `events`.
    service = std::make_unique<TailscaleService>(owner.get(), runtime::Emitter([this](runtime::Event e) {
                                                   base::MutexLock lk(mu);
                                                   events.push_back(e.name + " " + e.data);
                                                 }));
  }
  // Joins the watcher while `mu` and `events` still exist, since the emitter writes to both. A
  // test that has already shut the service down makes this a second shutdown, which therefore has
  // to be harmless.
  ~Rig() { (void)service->ServiceShutdown(); }
  size_t Events() {
    base::MutexLock lk(mu);
    return events.size();
  }
  base::testing::TempDir dir;
  ts::testing::FakeNodes nodes;
  std::unique_ptr<Owner> owner;
  base::Mutex mu;
  std::vector<std::string> events GUARDED_BY(mu);
  std::unique_ptr<TailscaleService> service;
};

// Everybody reads; remote browsers without the sign-in address, health and problems, and only
// the window changes anything.
TEST(TailscaleService, RemoteBrowsersReadWithoutSecretsAndChangeNothing) {
  ts::ConnectionStatus login;
  login.state = "NeedsLogin";
  login.auth_url = "https://login.tailnet.test/a/1";
  login.health = "not logged in";
  Rig r(login);
  // Sets a non-empty problem text, so the empty "endpointError" in the browser's answer shows that
  // it was withheld and not merely absent.
  r.owner->SetEndpointStatus("http://tarnwick.tailnet.test", "http://100.64.0.7", "Preparing HTTPS.");
  ASSERT_THAT(r.service->ServiceStartup(base::Context::Background()), IsOk());
  ASSERT_TRUE(base::testing::Eventually([&] { return r.owner->Status().state == "NeedsLogin"; }));

  // A bare context has neither window nor browser, so even reading fails.
  EXPECT_THAT(r.service->GetStatus(base::Context::Background()), ErrorIs(&platform::callorigin::kErrOriginUnknown));
  auto remote = r.service->GetStatus(Browser());
  ASSERT_THAT(remote, IsOk());
  // Compares the whole JSON text, so a field that is added, renamed or reordered fails here and
  // forces a decision on whether remote browsers may see it. The withheld fields stay present as
  // empty strings.
  EXPECT_EQ(base::json::Marshal(*remote).value(),
            R"({"hostname":"tarnwick","primaryURL":"http://tarnwick.tailnet.test","fallbackURL":"http://100.64.0.7",)"
            R"("endpointError":"","canAdminister":false,"enabled":true,"signedIn":false,"state":"NeedsLogin",)"
            R"("authURL":"","name":"","ipv4":"","dnsName":"","https":false,"standIn":false,"health":"","error":""})");
  auto local = r.service->GetStatus(Native());
  ASSERT_THAT(local, IsOk());
  EXPECT_TRUE(local->can_administer);
  // The same owner status as in the browser's answer, now with the fields kept for administrators.
  EXPECT_EQ(local->auth_url, "https://login.tailnet.test/a/1");
  EXPECT_EQ(local->health, "not logged in");
  EXPECT_EQ(local->endpoint_error, "Preparing HTTPS.");

  // Taken before the refused calls and compared after them, to show that none of the four changed
  // the stored preferences.
  const std::string prefs = base::testing::ReadFileOrDie(r.dir.Join("tailscale.json"));
  for (base::Error err : {r.service->Connect(Browser()), r.service->Disconnect(Browser()),
                          r.service->SignOut(Browser()), r.service->SetHostname(Browser(), "desk")}) {
    EXPECT_EQ(err.Message(), kErrAdministerLocally.text());
  }
  EXPECT_EQ(base::testing::ReadFileOrDie(r.dir.Join("tailscale.json")), prefs);

  // The window's invalid name comes back as the owner's form error.
  EXPECT_EQ(platform::formerrors::Marshal(r.service->SetHostname(Native(), "bad_name")),
            std::optional<std::string>(R"({"errors":[{"field":"name","message":")" +
                                       std::string(kHostnameFieldMessage) + R"("}]})"));
  ASSERT_THAT(r.service->Disconnect(Native()), IsOk());
  ASSERT_TRUE(base::testing::Eventually([&] { return r.owner->Status().state == "Disconnected"; }));

  // After the shutdown the owner is stopping.
  ASSERT_THAT(r.service->ServiceShutdown(), IsOk());
  // The native origin passes the access check, so this error comes from the owner and not from the
  // service.
  EXPECT_THAT(r.service->Connect(Native()), ErrorIs(&kErrStopping));
}

// One event at start-up, and one more after each change.
TEST(TailscaleService, ChangesBecomeEvents) {
  // Starts disabled, so no connection comes up by itself to add events to the exact counts below.
  Rig r(ts::testing::Running(), /*enabled=*/false);
  ASSERT_THAT(r.service->ServiceStartup(base::Context::Background()), IsOk());
  // Waiting for the start-up event before making a change keeps the two apart; made earlier, the
  // change could fold into that first event and the count would never reach 2.
  ASSERT_TRUE(base::testing::Eventually([&] { return r.Events() == 1; }));
  r.owner->SetEndpointStatus("http://tarnwick.tailnet.test", "http://100.64.0.7", "");
  ASSERT_TRUE(base::testing::Eventually([&] { return r.Events() == 2; }));
  ASSERT_THAT(r.service->Connect(Native()), IsOk());
  ASSERT_TRUE(base::testing::Eventually([&] { return r.owner->Status().state == "Running"; }));
  // At least 3 and not exactly 3: connecting can pass through several states, and how many of them
  // fold together depends on timing.
  ASSERT_TRUE(base::testing::Eventually([&] { return r.Events() >= 3; }));
  // Declared after `r`, so the lock is released before Rig's destructor joins a watcher that may
  // be waiting for it to record an event.
  base::MutexLock lk(r.mu);
  for (const auto& e : r.events) EXPECT_EQ(e, "tailscale:changed {}");
}

// The program's own node factory: with the loopback stand-in the card says what serves, and a
// Connect after "Sign out of Tailscale" signs the stand-in in again; without the variable a
// Connect ends "Unavailable" as before.
TEST(TailscaleService, TheStandInSaysWhatItIsAndComesBackAfterASignOut) {
  base::testing::ScopedEnv http("TARNWICK_TAILNET_STANDIN_HTTP_PORT", "0");
  base::testing::ScopedEnv https("TARNWICK_TAILNET_STANDIN_HTTPS_PORT", "0");
  for (bool stand_in : {true, false}) {
    SCOPED_TRACE(stand_in);
    // Lives for one pass of the loop and is set before the owner opens, so each pass gets its own
    // mode.
    base::testing::ScopedEnv mode("TARNWICK_TAILNET_STANDIN", stand_in ? "loopback" : nullptr);
    base::testing::TempDir dir;
    std::unique_ptr<Owner> owner = Owner::Open(dir.path(), ts::Open).value;
    // An empty emitter is allowed; this test polls the owner and needs no events.
    TailscaleService service(owner.get(), runtime::Emitter());
    ASSERT_THAT(service.ServiceStartup(base::Context::Background()), IsOk());
    const auto shown = [&](const std::string& state) {
      return base::testing::Eventually([&] { return owner->Status().state == state; });
    };
    ASSERT_THAT(service.Connect(Native()), IsOk());
    if (!stand_in) {
      ASSERT_TRUE(shown("Unavailable"));
      EXPECT_EQ(owner->Status().error, "the embedded tailnet node is not part of this build");
      EXPECT_FALSE(MUST(service.GetStatus(Native())).stand_in);
      // Each branch shuts down by itself, because without Rig only the service's destructor would
      // run, and that stops the watcher but does not close the owner.
      ASSERT_THAT(service.ServiceShutdown(), IsOk());
      continue;
    }
    ASSERT_TRUE(shown("Running"));
    EXPECT_TRUE(MUST(service.GetStatus(Native())).stand_in);
    EXPECT_TRUE(MUST(service.GetStatus(Browser())).stand_in);
    ASSERT_THAT(service.SignOut(Native()), IsOk());
    ASSERT_TRUE(shown("Disconnected"));
    EXPECT_FALSE(owner->Status().signed_in);
    EXPECT_FALSE(MUST(service.GetStatus(Native())).stand_in);
    ASSERT_THAT(service.Connect(Native()), IsOk());
    ASSERT_TRUE(shown("Running")) << owner->Status().state << " " << owner->Status().auth_url;
    EXPECT_EQ(owner->Status().auth_url, "");
    // Polled separately, as the sign-in may show up later than the "Running" state.
    EXPECT_TRUE(base::testing::Eventually([&] { return owner->Status().signed_in; }));
    ASSERT_THAT(service.ServiceShutdown(), IsOk());
  }
}

}  // namespace
}  // namespace domain::tailscale::ui
