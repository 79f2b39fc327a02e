// The launch screen in the real window (on a private Xvfb when no display is set), against the
// real Providers owner, desktop lifecycle and setup UI service on a fresh home with a fake CLI:
// the screen lists it, turning it on and pressing Continue reaches the application.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/providers.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/desktoplifecycle/ui/binding.h"
#include "domain/providers/testing/fake_cli.h"
#include "domain/providers/ui/binding.h"
#include "platform/formerrors/form_errors.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace providers = domain::providers;
using base::testing::IsOk;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;
using namespace domain::providers::testing;

// Runs the window on the test's own thread while a second thread clicks through the page, then
// checks the final phases of both owners once the window has closed.
TEST(SetupPageTest, AFreshHomeChoosesItsCLIAndContinues) {
  if (!webapp::gui::testing::EnsureDisplay()) GTEST_SKIP() << "no X display";
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  // The XDG folders point into the temporary directory, so code that follows them stays away from
  // the real user's files.
  base::testing::ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  base::testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  base::testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());

  FakeBin bin;
  // The fake reports "codex-cli 0.40.0", while the page is expected to show just "0.40.0".
  std::string codex_path = bin.AddCLI("codex", "codex-cli 0.40.0");
  auto codex = bin.CLI("codex");
  codex->display_name = "Codex";
  auto registry = std::make_shared<platform::invokers::Registry>();
  registry->Register(MakeFake<Describes, Installs, Versions, Pins, Probes, Plans, Streams>(codex));
  providers::OwnerConfig config;
  config.invokers = registry;
  config.npm_registry_url = "http://127.0.0.1:1";  // latest versions stay unknown
  config.refresh_user_env = [] {};
  auto [owner, open_err] = providers::Owner::Open(dir.Join("home/state"), std::move(config));
  ASSERT_THAT(open_err, IsOk());
  // Declared before the lifecycle, and so destroyed after it, because the lifecycle keeps a
  // pointer to it.
  ProvidersLaunch launch(*owner);
  domain::desktoplifecycle::Owner lifecycle(&launch, [] { return base::Result<bool>(true); });

  webapp::events::HostEventDispatcher dispatcher;
  domain::desktoplifecycle::ui::Service lifecycle_service(lifecycle, dispatcher.Emitter());
  providers::ui::SetupService setup(*owner, dispatcher.Emitter(), {});

  webapp::host::HostOptions options;
  options.frontend = MUST(webapp::frontend::Files());
  options.icon = std::string(webapp::frontend::Icon());
  options.version = "0.5.1";
  options.services.push_back(domain::desktoplifecycle::ui::LifecycleBinding().For(lifecycle_service));
  options.services.push_back(providers::ui::SetupBinding().For(setup));
  options.dispatcher = &dispatcher;
  options.error_marshaller = [](const base::Error& err) { return platform::formerrors::Marshal(err); };
  auto made = webapp::host::Host::New(std::move(options));
  // Stopping here is harmless because the driver thread does not exist yet.
  ASSERT_THAT(made, IsOk());
  webapp::gui::Application& app = (*made)->app();

  // Run below occupies this thread until the application quits, so the page has to be driven from
  // another one.
  std::thread driver([&] {
    // A failed ASSERT returns from the lambda early. Quitting in a destructor covers that path
    // too; otherwise Run would keep going and the join would never be reached.
    struct QuitOnExit {
      webapp::gui::Application& app;
      ~QuitOnExit() { app.Quit(); }
    } quit{app};
    webapp::gui::Window* window = nullptr;
    // The window may not exist yet when this thread starts. The lookup goes through Invoke and is
    // retried up to 1000 times with 10 ms pauses, about ten seconds of sleeping in total.
    for (int i = 0; i < 1000 && window == nullptr; ++i) {
      (void)app.Invoke([&] { window = app.FindWindow("main"); });
      if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(window, nullptr);
    auto wait = [&](const std::string& expr, const std::string& want) {
      // Results are compared as JSON text: a boolean reads true, while a string keeps its quotes,
      // as in "0.40.0" below. A failed wait gives "?", which matches none of the expected values.
      return WaitForValue(app, *window, expr, want).value_or("?");
    };
    // The ASSERT leaves only this helper, so after a failed script the driver still carries on
    // with its next step.
    auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, *window, script), IsOk()) << script; };
    // Later steps need this row, so its absence ends the driver, with the page's text in the
    // failure message.
    ASSERT_EQ(wait("!!document.querySelector('[data-cli=\"codex\"]')", "true"), "true")
        << Eval(app, *window, "document.body.innerText").value_or("?");
    EXPECT_EQ(wait("document.querySelector('[data-cli=\"codex\"] .launch-version')?.textContent ?? null",
                   "\"0.40.0\""),
              "\"0.40.0\"");
    // Continue must start out disabled; otherwise the check after the click could pass without the
    // click having done anything.
    EXPECT_EQ(wait("document.getElementById('launch-continue').disabled", "true"), "true");
    run("document.getElementById('launch-enable-codex').click()");
    EXPECT_EQ(wait("document.getElementById('launch-continue').disabled", "false"), "false");
    EXPECT_THAT(webapp::gui::testing::Screenshot(app, *window, "launch-screen"), IsOk());
    run("document.getElementById('launch-continue').click()");
    // Both halves are needed: the navigation has to be present and the launch gate gone.
    EXPECT_EQ(wait("!!document.querySelector('nav.nav') && !document.getElementById('gate-launch')", "true"), "true")
        << Eval(app, *window, "document.body.innerText").value_or("?");
  });
  base::Error err = (*made)->Run();
  // Join before any assertion that could return, since destroying a joinable std::thread
  // terminates the process. It also means the driver is finished when the phases are read.
  driver.join();
  EXPECT_THAT(err, IsOk());
  EXPECT_EQ(lifecycle.GetState().phase, "ordinary");
  EXPECT_EQ(owner->CurrentLaunchState().phase, "sealed");
  lifecycle.Stop();
}

}  // namespace
}  // namespace app
