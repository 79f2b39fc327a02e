// From the first screen to a first reply, in the real window (on a private Xvfb when no display
// is set), over the real Providers owner, desktop lifecycle, setup, dashboard and chat services
// and the real Claude adapter: a computer without Claude Code turns it on at the first screen and
// goes on; Claude Code then appears on the login shell's search path (installed by hand, say),
// Refresh on the Dashboard finds it, and the first message gets its reply without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/agents.h"
#include "app/dashboard/dashboard.h"
#include "app/providers.h"
#include "app/tests/testing/chat_world.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/dashboard/ui/binding.h"
#include "domain/desktoplifecycle/ui/binding.h"
#include "domain/providers/ui/binding.h"
#include "domain/storage/ui/binding.h"
#include "platform/claude/invoker.h"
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
using testing::TurnScript;

// Builds the services behind the window in one process, all over one temporary home. Members are
// initialised in the order written, so the directory and the environment variables are in place
// before the constructor body opens anything, and they are destroyed in reverse, so whatever
// borrows a pointer or reference is declared after what it borrows. The test hands Options() to
// the window, then calls InstallClaude() halfway through, while the services are running.
struct FirstReplyWorld {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  ScopedEnv home_env{"TARNWICK_HOME", home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  // The login shell's search path: Claude Code is not on it at first.
  std::string bin = tmp.Join("bin");
  // Lives in its own directory outside `bin`, so it exists from the start yet is not on the search
  // path until InstallClaude() writes a launcher for it.
  testing::FakeClaude fake{tmp.Join("fake")};
  std::unique_ptr<providers::Owner> owner;
  std::unique_ptr<ProvidersLaunch> launch;
  std::unique_ptr<domain::desktoplifecycle::Owner> lifecycle;
  // One dispatcher serves the services' emitters and, through Options(), the host, so events the
  // services emit reach the page. It has to outlive both.
  webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<domain::desktoplifecycle::ui::Service> lifecycle_service;
  std::unique_ptr<providers::ui::SetupService> setup;
  std::unique_ptr<ProviderAgentSource> agent_providers;
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<domain::conversation::ui::ChatService> chat;
  std::unique_ptr<dashboard::DashboardComposition> dash;

  FirstReplyWorld() {
    std::filesystem::create_directories(bin);
    // The reply text appears in both the text line and the result line, and the test waits for
    // exactly this string in the chat.
    fake.SetDefault(TurnScript()
                        .Emit(testing::InitLine("sess-1"))
                        .Emit(testing::TextLine("Hello from Claude."))
                        .Emit(testing::ResultLine("sess-1", "Hello from Claude.")));
    platform::claude::Options o;
    // `bin` comes first, so a claude placed there wins over one in /usr/bin. The lambda keeps
    // `this`, which is sound because the world cannot be copied or moved: it has unique_ptr
    // members and a declared destructor.
    o.user_env = [this] { return std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "LANG=C.UTF-8"}; };
    auto registry = std::make_shared<platform::invokers::Registry>();
    registry->Register(std::make_shared<platform::claude::Invoker>(o));
    providers::OwnerConfig config;
    config.invokers = registry;
    config.npm_registry_url = "http://127.0.0.1:1";  // latest versions stay unknown
    // There is nothing to reload: the environment above gives the same PATH each time, and only
    // the contents of `bin` change.
    config.refresh_user_env = [] {};
    auto [opened, open_err] = providers::Owner::Open(home + "/state", std::move(config));
    EXPECT_THAT(open_err, IsOk());
    owner = std::move(opened);
    launch = std::make_unique<ProvidersLaunch>(*owner);
    // The lifecycle borrows `launch`, which the world goes on owning.
    lifecycle =
        std::make_unique<domain::desktoplifecycle::Owner>(launch.get(), [] { return base::Result<bool>(true); });
    lifecycle_service = std::make_unique<domain::desktoplifecycle::ui::Service>(*lifecycle, dispatcher.Emitter());
    setup = std::make_unique<providers::ui::SetupService>(*owner, dispatcher.Emitter(),
                                                          providers::ui::SetupService::Options{});
    agent_providers = std::make_unique<ProviderAgentSource>(*owner);
    base::testing::WriteFileOrDie(home + "/USER.md", "");  // Profile content: main is made
    profiles = MUST(domain::profiles::Owner::Open(home, AgentScaffolder()));
    sessions = MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
    // The set gets raw pointers to the profiles, lifecycle, agent providers and sessions, so all
    // four must be built before it and outlive it.
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = lifecycle.get(),
                                       .agent_providers = agent_providers.get(),
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get()}));
    chat = std::make_unique<domain::conversation::ui::ChatService>(*set, dispatcher.Emitter());
    // The same set is passed twice, by reference and by pointer, because it fills two of the
    // dashboard's parameters.
    dash = dashboard::ComposeDashboard(*set, owner.get(), set.get());
  }
  // Order matters: the chat service refers to the set, so it goes first, and the set is closed
  // while the lifecycle it was given has not yet been stopped. The remaining members are then
  // destroyed in reverse order of declaration.
  ~FirstReplyWorld() {
    chat.reset();
    set->Close();
    lifecycle->Stop();
  }

  // Claude Code 2.1.347, signed in, appears on the search path; its turns are the fake's.
  void InstallClaude() {
    std::string path = bin + "/claude";
    // The script answers two probes itself and passes everything else on. `claude --version`
    // prints the version and exits 0, and `claude auth status` matches on its first word and
    // reports a login. Any other call falls past `esac` to `exec`, which replaces the shell with
    // the fake, so the fake takes over the process and its pipes, and "$@" keeps each argument
    // whole.
    base::testing::WriteFileOrDie(path,
                                  "#!/bin/sh\n"
                                  "case \"$1\" in\n"
                                  "  --version) echo '2.1.347 (Claude Code)'; exit 0 ;;\n"
                                  "  auth) echo '{\"loggedIn\":true}'; exit 0 ;;\n"
                                  "esac\n"
                                  "exec '" +
                                      fake.path() + "' \"$@\"\n");
    // The launcher needs the execute bit to be run from the search path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The bindings refer to services the world owns, and the dispatcher is passed by address, so the
  // world must outlive the window run with these options.
  webapp::host::HostOptions Options() {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(domain::desktoplifecycle::ui::LifecycleBinding().For(*lifecycle_service));
    options.services.push_back(providers::ui::SetupBinding().For(*setup));
    options.services.push_back(domain::dashboard::ui::DashboardBinding().For(*dash->service));
    options.services.push_back(domain::storage::ui::StorageBinding().For(*dash->storage));
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat));
    options.dispatcher = &dispatcher;
    return options;
  }
};

TEST(FirstReplyPageTest, ACLIInstalledAfterTheFirstScreenRepliesAfterARefresh) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  FirstReplyWorld world;
  ASSERT_NE(world.owner, nullptr);
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](webapp::host::Host& h, webapp::gui::Window& window) {
            pages::WindowPage page(h, window);
            // Expected values are written as JSON, so strings carry quotes and booleans do not. An
            // element not yet drawn gives null, which keeps the wait going.
            page.Wait("document.querySelector('[data-cli=\"claude\"]')?.dataset.status ?? null", "\"missing\"");
            page.Click("#launch-enable-claude");
            // A click on a disabled button does nothing, so the test waits for it to be enabled.
            page.Wait("document.getElementById('launch-continue').disabled", "false");
            page.Click("#launch-continue");
            // Gives null while the gate is still in the document, so the page name counts only
            // once the first screen is gone.
            page.Wait("(!document.getElementById('gate-launch') && document.body.dataset.page) || null",
                      "\"dashboard\"");

            // The Dashboard's link opens Settings on its AI tools section.
            page.Wait("!!document.querySelector('button[id^=\"dashboard-setup\"]')", "true");
            page.Run("document.querySelector('button[id^=\"dashboard-setup\"]').click()");
            page.Wait("document.body.dataset.page", "\"settings\"");
            // The section's top must lie within the first 120 pixels of the viewport: 0 passes, -1
            // has scrolled past and 120 is too low.
            page.Wait("(t => t >= 0 && t < 120)(document.getElementById('ai-tools').getBoundingClientRect().top)",
                      "true");
            // A section above that fills in late (its call answered after the scroll, as on a busy
            // machine) leaves the AI tools where the link put them.
            page.Run(
                "const late = document.createElement('div'); late.style.height = '900px';"
                "document.getElementById('tailscale-section').appendChild(late)");
            // If the page did not make up for the added 900 pixels, a top of 40 would become 940
            // and fail this check.
            page.Wait("(t => t >= 0 && t < 120)(document.getElementById('ai-tools').getBoundingClientRect().top)",
                      "true");
            page.Wait("!!document.getElementById('ai-tools-pi-hint')", "true");
            page.Screenshot("first-reply-settings-ai-tools");
            page.Click("#nav-dashboard");

            // Only the disk changes here; the running services are not told, so finding the
            // launcher is left to the Refresh click.
            world.InstallClaude();
            page.Wait("!!document.getElementById('dashboard-cli-refresh')", "true");
            page.Click("#dashboard-cli-refresh");
            // The version and the sign-in state come from the launcher's answers to the two
            // probes.
            page.Wait("document.body.innerText.includes('2.1.347')", "true");
            page.Wait("document.body.innerText.includes('Not signed in')", "false");
            page.Screenshot("first-reply-dashboard");

            page.Click("#nav-chat");
            page.Wait("!!document.querySelector('#chat-body')", "true");
            // Setting `value` from script fires no input event, so sending relies on the field's
            // content at the time of the click.
            page.Run("document.querySelector('#chat-body').value = 'Hello?'");
            page.Click("#chat-send");
            // Waiting for the completed state first means the text compared next is the finished
            // reply, not a part of it.
            page.Wait("document.querySelector('.chat-message.agent:last-of-type')?.dataset.state ?? null",
                      "\"completed\"");
            page.Wait("document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent ?? null",
                      "\"Hello from Claude.\"");
            page.Wait("document.body.innerText.includes('not set up') || document.body.innerText.includes('chat:')",
                      "false");
            page.Screenshot("first-reply-chat");
          }),
      IsOk());
  // The installation found is the one chosen, and it stays chosen for the next start.
  std::string saved = base::testing::ReadFileOrDie(world.home + "/state/provider-launch.json");
  // The path must match the one InstallClaude() wrote: with `bin` at /tmp/x/bin, the saved entry
  // reads "selected_path": "/tmp/x/bin/claude". The match includes the space after the colon, so
  // it also depends on how the file is formatted.
  EXPECT_THAT(saved, ::testing::HasSubstr("\"selected_path\": \"" + world.bin + "/claude\""));
}

}  // namespace
}  // namespace app
