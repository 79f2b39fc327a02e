/*
 * Runs the UI service against a real Manager on a temporary state directory and checks who may
 * change what, what a status shows and when the changed event goes out. Contexts made to look like
 * the native window or a signed-in browser stand for the callers, and the events sent are
 * collected as text for comparison.
 */
#include "domain/remoteaccess/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::remoteaccess::ui {
namespace {

namespace runtime = platform::webapp::runtime;

struct Rig {
  Rig() {
    auto [m, err] = Manager::Open(dir.path());
    manager = std::move(m);
  }
  // The emitter captures this Rig, so the service returned must not be used after the Rig is gone.
  RemoteAccessService Service() {
    return RemoteAccessService(manager.get(),
                               runtime::Emitter([this](runtime::Event e) { events.push_back(e.name + " " + e.data); }));
  }
  // Declared before manager, so it is destroyed after it and outlives the Manager opened on its
  // path.
  base::testing::TempDir dir;
  std::unique_ptr<Manager> manager;
  std::vector<std::string> events;
};

base::Context Native() { return runtime::WithWindow(base::Context::Background(), {1, "main"}); }
base::Context Browser() { return platform::callorigin::WithBrowser(base::Context::Background(), "bs_x"); }

TEST(RemoteAccessService, OnlyTheWindowAdministers) {
  Rig r;
  RemoteAccessService svc = r.Service();
  // A bare context names no origin, so even the status read fails.
  EXPECT_FALSE(svc.GetStatus(base::Context::Background()).ok());

  // A remote browser changes nothing and learns no session count.
  for (base::Error err :
       {svc.SetPassword(Browser(), "correct horse battery staple"), svc.SignOutAllBrowserSessions(Browser())}) {
    EXPECT_THAT(err, base::testing::ErrorIs(&kErrAdministerLocally));
    EXPECT_EQ(err.Message(), kErrAdministerLocally.text());
  }
  EXPECT_FALSE(r.manager->State().password_set);
  EXPECT_TRUE(r.events.empty());

  ASSERT_FALSE(svc.SetPassword(Native(), "correct horse battery staple"));
  // Made after the password is set, since setting one signs out every session. They go straight to
  // the Manager, which sends no event.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.manager->CreateBrowserSession(base::RealClock().Now(), "", "").ok());
  auto remote = svc.GetStatus(Browser());
  ASSERT_TRUE(remote.ok());
  EXPECT_TRUE(remote->password_set);
  EXPECT_FALSE(remote->can_administer);
  EXPECT_EQ(remote->browser_sessions, 0);
  auto local = svc.GetStatus(Native());
  ASSERT_TRUE(local.ok());
  EXPECT_TRUE(local->can_administer);
  EXPECT_EQ(local->browser_sessions, 5);

  ASSERT_FALSE(svc.SignOutAllBrowserSessions(Native()));
  EXPECT_EQ(svc.GetStatus(Native())->browser_sessions, 0);
  // One event for the password and one for the sign-out; the refused browser calls added none.
  EXPECT_EQ(r.events, (std::vector<std::string>{"remoteaccess:changed {}", "remoteaccess:changed {}"}));
}

TEST(RemoteAccessService, RefusedPasswordGivesAFieldErrorAndNoEvent) {
  Rig r;
  RemoteAccessService svc = r.Service();
  // 14 code points, one below the minimum of 15.
  base::Error err = svc.SetPassword(Native(), std::string(14, 'x'));
  EXPECT_EQ(platform::formerrors::Marshal(err),
            std::optional<std::string>(
                R"({"errors":[{"field":"password","message":"Use at least 15 characters for the password."}]})"));
  EXPECT_TRUE(r.events.empty());
}

TEST(RemoteAccessService, UnsupportedStateShowsNoPassword) {
  base::testing::TempDir dir;
  // Written before Open, which reads the state from this directory.
  base::testing::WriteFileOrDie(dir.Join("remote-access.json"),
                                R"({"formatVersion":2,"password":{"salt":"AAAAAAAAAAAAAAAAAAAAAA","hash":"x"}})");
  auto [m, err] = Manager::Open(dir.path());
  RemoteAccessService svc(m.get(), {});
  auto s = svc.GetStatus(Native());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->password_set);
}

}  // namespace
}  // namespace domain::remoteaccess::ui
