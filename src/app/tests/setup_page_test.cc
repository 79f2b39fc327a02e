// The launch screen and the AI tools section of Settings, against the real Providers owner,
// desktop lifecycle and setup UI service on a fresh home with fake CLIs: in the real window (on
// a private Xvfb when no display is set) and in Debian's chromium through the tailnet stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/providers.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/desktoplifecycle/ui/binding.h"
#include "domain/providers/testing/fake_cli.h"
#include "domain/providers/ui/binding.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace providers = domain::providers;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;
using namespace domain::providers::testing;

// A fresh home with Codex 0.40.0 installed and Claude Code missing. Claude Code's install step
// waits for the file `go` before it puts its executable on the search path, so a test sees the
// job running for as long as it likes.
struct SetupWorld {
  // Members are initialised in the order they are declared, so this directory must come first: the
  // environment values, `go` and the owner's state path are all built from it. It is also
  // destroyed last, after everything that was given a path inside it.
  base::testing::TempDir dir;
  ScopedEnv appimage{"APPIMAGE", nullptr};
  ScopedEnv data_home{"XDG_DATA_HOME", dir.Join("data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", dir.Join("cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", dir.Join("config").c_str()};
  FakeBin bin;
  // Only the path is set here. The install step's loop ends once a file exists there, and a test
  // decides when to create it.
  std::string go = dir.Join("go");
  // Kept as members so that a test can still swap a callback after construction, as the sign-in
  // test does with Codex's `probe`.
  std::shared_ptr<FakeCLI> codex;
  std::shared_ptr<FakeCLI> pi;
  // The sign-in flows: Codex shows a device code and waits until the attempt ends; Pi asks for
  // an OpenRouter key and takes "sk-or-good".
  std::atomic<bool> codex_canceled{false};
  // Written by Pi's `authenticate` and read by its `provider_probe`, so the answer given in the
  // dialog decides what the next probe reports.
  std::atomic<bool> pi_signed_in{false};
  std::mutex mu;
  std::vector<std::string> pi_answers;  // guarded by mu
  // The objects from here down are built from one another: the launch and setup service from the
  // owner, the lifecycle from the launch, its service from the lifecycle. Destruction runs in
  // reverse order of declaration, so each one goes before what it was built from. Keep that order
  // when adding a member.
  std::unique_ptr<providers::Owner> owner;
  std::unique_ptr<ProvidersLaunch> launch;
  std::unique_ptr<domain::desktoplifecycle::Owner> lifecycle;
  webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<domain::desktoplifecycle::ui::Service> lifecycle_service;
  std::unique_ptr<providers::ui::SetupService> setup;

  // `nothing_installed`: Codex and Pi are not on the search path either, as on a computer that
  // has never seen any of the CLIs.
  explicit SetupWorld(bool nothing_installed = false) {
    bin.AddCLI("codex", "codex-cli 0.40.0", nothing_installed ? "staged" : "");
    bin.AddCLI("pi", "1.6.0", nothing_installed ? "staged" : "");
    // The returned path is the executable that waits off the search path. Claude Code's install
    // step copies it into the bin directory, which is how version 2.1.0 comes to be found later.
    std::string staged = bin.AddCLI("claude", "2.1.0 (Claude Code)", "staged");
    codex = bin.CLI("codex");
    codex->display_name = "Codex";
    // Shows the page address and the code, then blocks until the attempt's context ends. The flag
    // is set only after that wait, so a true value proves that the context ended. Returning the
    // context's error means that this attempt never ends as a sign-in.
    codex->authenticate = [this](const base::Context& ctx, const std::string&, const std::string&,
                                 const platform::invokers::SignInInteraction& io) {
      io.notify({"Enter the code on the sign-in page", "https://example.test/device", "ABCD-1234", ""});
      ctx.done().Wait();
      codex_canceled = true;
      return ctx.Err();
    };
    pi = bin.CLI("pi");
    pi->display_name = "Pi";
    // The provider's name turns up again in the tests, as the row's `data-provider` and as the
    // prefix of each recorded answer.
    pi->providers = {{"openrouter", ""}};
    // Reads the flag at each call, so the same row can go from "Not signed in" to "Signed in"
    // while the window stays open.
    pi->provider_probe = [this](const base::Context&, const std::string&, const std::string&) {
      return base::Result<bool>(pi_signed_in.load());
    };
    pi->authenticate = [this](const base::Context& ctx, const std::string&, const std::string& provider,
                              const platform::invokers::SignInInteraction& io) -> base::Error {
      // The page turns this "secret" prompt into a password field labelled with the second string.
      // If the prompt ends without an answer, its error is returned before anything is recorded or
      // the flag is touched.
      auto answer = io.prompt(ctx, {"secret", "OpenRouter API key", "sk-or-…"});
      if (!answer.ok()) return answer.error();
      {
        // The lock covers the vector alone. The flag below is atomic and needs no lock.
        std::lock_guard<std::mutex> lock(mu);
        // With the key used in the test this records "openrouter:sk-or-good", so provider and
        // answer are checked together.
        pi_answers.push_back(provider + ":" + *answer);
      }
      // Another key would set the flag to false and the function would still return an empty
      // error; only the probe tells the two outcomes apart.
      pi_signed_in = *answer == "sk-or-good";
      return base::Error();
    };
    auto claude = bin.CLI("claude");
    claude->display_name = "Claude Code";
    // A shell loop that looks for `go` every 0.05 seconds and then copies the staged executable to
    // the name `claude`. The single quotes keep a path with spaces in one piece. Once started, the
    // step does not finish by itself until `go` exists.
    std::string install =
        "while [ ! -e '" + go + "' ]; do sleep 0.05; done; cp '" + staged + "' '" + bin.dir() + "/claude'";
    // Gives the same single step whatever operation is asked for. `install` is captured by value
    // because it is local to this constructor, while the callback is called long after the
    // constructor has returned.
    claude->plan = [install](const platform::invokers::SetupOperation&, const platform::invokers::Installation&) {
      return std::optional<std::vector<platform::invokers::SetupStep>>(
          std::vector<platform::invokers::SetupStep>{{"install claude", install, false}});
    };
    auto registry = std::make_shared<platform::invokers::Registry>();
    // The template arguments list what each fake supports, and they match the callbacks set above:
    // Claude Code has no sign-in callback and no `Authenticates`, Codex has both, and Pi is probed
    // and signed in for each provider instead of as a whole.
    registry->Register(MakeFake<Describes, Installs, Versions, Pins, Probes, Plans, Streams>(claude));
    registry->Register(MakeFake<Describes, Installs, Versions, Pins, Probes, Plans, Authenticates, Streams>(codex));
    registry->Register(
        MakeFake<Describes, Installs, Versions, Pins, ProviderProbes, Plans, Authenticates, SignsInProviders, Streams>(
            pi));
    providers::OwnerConfig config;
    config.invokers = registry;
    config.npm_registry_url = "http://127.0.0.1:1";  // latest versions stay unknown
    // An empty hook, so it changes nothing in the environment that the members above have set up.
    config.refresh_user_env = [] {};
    // The tests rely on Pi being listed: one counts three rows on the launch screen, another ticks
    // Pi's box.
    config.experimental_pi = true;
    auto [opened, open_err] = providers::Owner::Open(dir.Join("home/state"), std::move(config));
    // A constructor can only record this failure, not end the test. That is why each test checks
    // `owner` again before it opens a window or a host.
    EXPECT_THAT(open_err, IsOk());
    owner = std::move(opened);
    launch = std::make_unique<ProvidersLaunch>(*owner);
    lifecycle =
        std::make_unique<domain::desktoplifecycle::Owner>(launch.get(), [] { return base::Result<bool>(true); });
    lifecycle_service = std::make_unique<domain::desktoplifecycle::ui::Service>(*lifecycle, dispatcher.Emitter());
    setup = std::make_unique<providers::ui::SetupService>(*owner, dispatcher.Emitter(),
                                                          providers::ui::SetupService::Options{});
  }
  ~SetupWorld() {
    // The destructor's body runs before any member is destroyed, so the lifecycle stops while the
    // launch, the owner and the dispatcher still exist.
    if (lifecycle) lifecycle->Stop();
  }

  // The bindings refer to this world's services, and `dispatcher` is handed over as a plain
  // pointer, so the world must outlive the host that runs with these options. It has to be the
  // dispatcher whose emitters the services were given, or their events would not reach the page.
  webapp::host::HostOptions Options() {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(domain::desktoplifecycle::ui::LifecycleBinding().For(*lifecycle_service));
    options.services.push_back(providers::ui::SetupBinding().For(*setup));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// Takes one window from the launch screen through Continue to an install in Settings, then checks
// the lifecycle and the owner directly, so that the page's word is not the only evidence.
TEST(SetupPageTest, AFreshHomeChoosesItsCLIContinuesAndInstallsAnother) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  SetupWorld world;
  ASSERT_NE(world.owner, nullptr);
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](webapp::host::Host& h, webapp::gui::Window& window) {
            webapp::gui::Application& app = h.app();
            // Values are compared as JSON text: a string carries its quotes, as in "\"0.40.0\"",
            // while true and false stand bare. A failed wait gives "?", which matches no expected
            // value, so the failure shows up in the comparison at the call.
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            // `ASSERT_THAT` returns only from this lambda. A script that fails is recorded, but
            // the steps after the call still run.
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            // The selector ends up between single quotes, so selectors passed in must use double
            // quotes. A missing element gives null instead of a script error, which lets a wait go
            // on until the element appears.
            auto text = [](const std::string& sel) {
              return "document.querySelector('" + sel + "')?.textContent ?? null";
            };
            // Nothing below makes sense without the rows, so this one ends the window callback.
            // The page's text is added to the message to show what was on screen instead.
            ASSERT_EQ(wait("!!document.querySelector('[data-cli=\"codex\"]')", "true"), "true")
                << Eval(app, window, "document.body.innerText").value_or("?");
            EXPECT_EQ(wait(text("[data-cli=\"codex\"] .launch-version"), "\"0.40.0\""), "\"0.40.0\"");
            EXPECT_EQ(wait(text("[data-cli=\"claude\"] .launch-status"), "\"Not installed\""), "\"Not installed\"");
            // Nothing is turned on yet. Checking this first gives meaning to the later check that
            // Continue becomes available after one tick.
            EXPECT_EQ(wait("document.getElementById('launch-continue').disabled", "true"), "true");
            run("document.getElementById('launch-enable-codex').click()");
            EXPECT_EQ(wait("document.getElementById('launch-continue').disabled", "false"), "false");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "launch-screen"), IsOk());
            run("document.getElementById('launch-continue').click()");
            // Both halves are needed: the navigation has to be there and the launch gate has to be
            // gone.
            ASSERT_EQ(wait("!!document.querySelector('nav.nav') && !document.getElementById('gate-launch')", "true"),
                      "true")
                << Eval(app, window, "document.body.innerText").value_or("?");

            // Settings lists both CLIs with their versions; Claude Code offers its install.
            run("document.getElementById('nav-settings').click()");
            ASSERT_EQ(wait(text("[data-ai-cli=\"codex\"] .ai-version"), "\"0.40.0\""), "\"0.40.0\"")
                << Eval(app, window, "document.body.innerText").value_or("?");
            EXPECT_EQ(wait(text("[data-ai-cli=\"codex\"] .ai-auth"), "\"Signed in\""), "\"Signed in\"");
            EXPECT_EQ(wait("document.getElementById('ai-enable-codex').checked", "true"), "true");
            EXPECT_EQ(wait(text("#ai-action-claude"), "\"Install\""), "\"Install\"");

            // The job shows its progress while the step runs and, once verified, its result sentence.
            run("document.getElementById('ai-action-claude').click()");
            // `go` does not exist yet, so the step is still in its loop and the job cannot finish
            // under these checks, however slow the machine is.
            EXPECT_EQ(wait(text("#ai-job-claude .ai-job-text"), "\"Installing…\""), "\"Installing…\"");
            EXPECT_EQ(wait("!!document.querySelector('#ai-job-claude progress')", "true"), "true");
            EXPECT_EQ(wait("document.getElementById('ai-action-claude').disabled", "true"), "true");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "settings-ai-tools-job"), IsOk());
            // The temporary stream closes at the end of this statement. The loop only asks whether
            // the file exists, so what is written does not matter.
            std::ofstream(world.go) << "go\n";
            // The fake reports "2.1.0 (Claude Code)"; the sentence and the version column show
            // just 2.1.0.
            EXPECT_EQ(wait(text("#ai-job-claude .ai-job-text"), "\"Claude Code 2.1.0 is installed.\""),
                      "\"Claude Code 2.1.0 is installed.\"")
                << Eval(app, window, "document.getElementById('ai-tools').innerText").value_or("?");
            EXPECT_EQ(wait("!!document.querySelector('#ai-job-claude progress')", "false"), "false");
            EXPECT_EQ(wait(text("[data-ai-cli=\"claude\"] .ai-version"), "\"2.1.0\""), "\"2.1.0\"");
            // The test never ticked this box: installing a tool also turns it on.
            EXPECT_EQ(wait("document.getElementById('ai-enable-claude').checked", "true"), "true");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "settings-ai-tools"), IsOk());
          }),
      IsOk());
  EXPECT_EQ(world.lifecycle->GetState().phase, "ordinary");
  EXPECT_EQ(world.owner->CurrentLaunchState().phase, "sealed");
}

// A computer with none of the CLIs: the first screen lets Claude Code be turned on although it
// is not installed, Continue opens the application, and Settings offers the install.
TEST(SetupPageTest, AFirstLaunchWithoutAnyCLIReachesTheApplication) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  SetupWorld world(/*nothing_installed=*/true);
  ASSERT_NE(world.owner, nullptr);
  EXPECT_THAT(
      pages::RunWindow(world.Options(),
                       [&](webapp::host::Host& h, webapp::gui::Window& window) {
                         pages::WindowPage page(h, window);
                         // Codex, Pi and Claude Code: with `nothing_installed` all three are
                         // staged off the search path.
                         page.Wait("document.querySelectorAll('.launch-row[data-status=\"missing\"]').length", "3");
                         page.Wait("document.getElementById('launch-continue').disabled", "true");
                         page.Wait("document.getElementById('launch-why')?.textContent ?? null",
                                   "\"Turn on at least one AI tool to continue.\"");
                         // The box keeps its place when ticked: the rows are laid out in columns.
                         page.Run(
                             "window.boxAt = document.getElementById('launch-enable-claude')"
                             ".getBoundingClientRect().left");
                         page.Click("#launch-enable-claude");
                         page.Wait("document.getElementById('launch-enable-claude').checked", "true");
                         // The position was stored on `window` before the click and is compared
                         // for exact equality, so even a small shift fails.
                         page.Wait(
                             "document.getElementById('launch-enable-claude').getBoundingClientRect().left"
                             " === window.boxAt",
                             "true");
                         page.Wait("document.querySelector('[data-cli=\"claude\"] .launch-action')?.textContent",
                                   "\"Continue, then install it from Settings › AI tools.\"");
                         page.Wait("document.getElementById('launch-continue').disabled", "false");
                         page.Screenshot("launch-screen-nothing-installed");
                         page.Click("#launch-continue");
                         // The `&&` chain yields its last operand once the others hold, so the
                         // value goes from false to "dashboard". One wait thus covers the
                         // navigation, the closed gate and the page that was opened.
                         page.Wait(
                             "!!document.querySelector('nav.nav') && !document.getElementById('gate-launch')"
                             " && document.body.dataset.page",
                             "\"dashboard\"");
                         page.Click("#nav-settings");
                         // The choice made on the launch screen has survived Continue, although
                         // nothing has been installed for it.
                         page.Wait("document.getElementById('ai-enable-claude')?.checked ?? null", "true");
                         page.Wait("document.getElementById('ai-action-claude')?.textContent ?? null", "\"Install\"");
                       }),
      IsOk());
  EXPECT_EQ(world.owner->CurrentLaunchState().phase, "sealed");
}

// The sign-in dialogs in the window: Codex's device code is followed until the dialog closes,
// which cancels the attempt; Pi asks for its key in a password field and signs in with it.
TEST(SetupPageTest, SignInDialogsFollowTheAttemptAndCancelOnClose) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  SetupWorld world;
  ASSERT_NE(world.owner, nullptr);
  // Without this Codex counts as signed in, as the first test shows, and this test needs its
  // sign-in button. It is set before the window opens.
  world.codex->probe = [](const base::Context&, const std::string&) { return base::Result<bool>(false); };
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](webapp::host::Host& h, webapp::gui::Window& window) {
            webapp::gui::Application& app = h.app();
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            auto text = [](const std::string& sel) {
              return "document.querySelector('" + sel + "')?.textContent ?? null";
            };
            // Pi's box is waited for because both tools are turned on here, each with a sign-in
            // flow of its own.
            ASSERT_EQ(wait("!!document.getElementById('launch-enable-pi')", "true"), "true");
            run("document.getElementById('launch-enable-codex').click()");
            EXPECT_EQ(wait("document.getElementById('launch-enable-codex').checked", "true"), "true");
            // Every box stays disabled while a choice is being saved.
            EXPECT_EQ(wait("document.getElementById('launch-enable-pi').disabled", "false"), "false");
            run("document.getElementById('launch-enable-pi').click()");
            EXPECT_EQ(wait("document.getElementById('launch-enable-pi').checked", "true"), "true");
            // Continue stays disabled while the last choice is being saved.
            EXPECT_EQ(wait("document.getElementById('launch-continue').disabled", "false"), "false");
            run("document.getElementById('launch-continue').click()");
            ASSERT_EQ(wait("!!document.querySelector('nav.nav') && !document.getElementById('gate-launch')", "true"),
                      "true");
            run("document.getElementById('nav-settings').click()");

            // Codex: the device code appears through the polled state; closing the dialog cancels.
            ASSERT_EQ(wait("!!document.getElementById('ai-signin-codex')", "true"), "true")
                << Eval(app, window, "document.getElementById('ai-tools')?.innerText ?? null").value_or("?");
            run("document.getElementById('ai-signin-codex').click()");
            EXPECT_EQ(wait(text("#signin-code"), "\"ABCD-1234\""), "\"ABCD-1234\"")
                << Eval(app, window, "document.getElementById('signin-dialog')?.innerText ?? null").value_or("?");
            EXPECT_EQ(wait("document.getElementById('signin-url')?.href ?? null", "\"https://example.test/device\""),
                      "\"https://example.test/device\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "settings-codex-signin"), IsOk());
            run("document.getElementById('signin-close').click()");
            EXPECT_EQ(wait("!!document.getElementById('signin-dialog')", "false"), "false");
            // The dialog can vanish before the callback has woken from its wait, so the flag is
            // polled: up to 2000 times 5 ms, about 10 seconds, and no longer than needed when the
            // cancel arrives sooner.
            for (int i = 0; i < 2000 && !world.codex_canceled; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(world.codex_canceled) << "closing the dialog did not cancel the attempt";

            // Pi: the key is asked in a password field of bounded length; the answer signs it in.
            const std::string pi_row = "[data-ai-cli=\"pi\"] [data-provider=\"openrouter\"]";
            // Pi's status belongs to a provider's row, not to the tool as a whole. It starts as
            // "Not signed in" because `pi_signed_in` is false until an answer is given.
            EXPECT_EQ(wait(text(pi_row + " .ai-auth"), "\"Not signed in\""), "\"Not signed in\"")
                << Eval(app, window, "document.getElementById('ai-tools')?.innerText ?? null").value_or("?");
            EXPECT_EQ(wait("!!document.querySelector('" + pi_row + " .ai-signin-command code')", "true"), "true");
            run("document.querySelector('" + pi_row + " button').click()");
            EXPECT_EQ(wait("document.getElementById('signin-answer')?.type ?? null", "\"password\""), "\"password\"");
            EXPECT_EQ(wait("document.getElementById('signin-answer').maxLength", "16384"), "16384");
            EXPECT_EQ(wait(text("#signin-reply label"), "\"OpenRouter API key\""), "\"OpenRouter API key\"");
            // `requestSubmit` raises the form's submit event, as a click on its button would;
            // plain `submit()` would bypass the page's handler.
            run("document.getElementById('signin-answer').value = 'sk-or-good';"
                "document.getElementById('signin-reply').requestSubmit()");
            EXPECT_EQ(wait("document.getElementById('signin-dialog')?.dataset.status ?? null", "\"succeeded\""),
                      "\"succeeded\"")
                << Eval(app, window, "document.getElementById('signin-dialog')?.innerText ?? null").value_or("?");
            // `innerText` leaves out what is typed into a field, so this checks that the key is
            // not repeated anywhere as visible text.
            EXPECT_EQ(wait("document.body.innerText.includes('sk-or-good')", "false"), "false");
            run("document.getElementById('signin-close').click()");
            // The row has changed because the probe now finds the flag that the accepted key set.
            EXPECT_EQ(wait(text(pi_row + " .ai-auth"), "\"Signed in\""), "\"Signed in\"");
          }),
      IsOk());
  // The callback that fills the vector takes the same lock. `ElementsAre` wants exactly this one
  // entry, so a second prompt or another provider would fail the test.
  std::lock_guard<std::mutex> lock(world.mu);
  EXPECT_THAT(world.pi_answers, ::testing::ElementsAre("openrouter:sk-or-good"));
}

// A remote browser: the launch screen, Continue, and the AI tools section, through the tailnet
// stand-in with the test's login stand-in; the native-only operations refuse it.
TEST(SetupPageTest, ChromiumShowsTheLaunchScreenAndAITools) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  SetupWorld world;
  ASSERT_NE(world.owner, nullptr);
  // The host works with the world's own services, so the world is declared first and outlives it.
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  // The script gets the path for its screenshot as its argument and has 90 seconds to finish.
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/setup_page.js",
                                              {pages::OutputPath("setup-chromium.png")}, std::chrono::seconds(90));
  // An `EXPECT`, so that the host is still stopped after a failed script; the script's log becomes
  // the message.
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  // Continue pressed in a remote browser has to bring the lifecycle to the same phase as in the
  // native window.
  EXPECT_EQ(world.lifecycle->GetState().phase, "ordinary");
}

}  // namespace
}  // namespace app
