// The Usage page over recorded rows: in the real window (on a private Xvfb when no display is
// set) and in Debian's chromium through the tailnet stand-in. The rows come from
// "invoker.response" events of a real event log through the recorder; the views are each
// Profile's usage Owner in the Profile runtime set, at a fixed instant, Wednesday 11 March
// 2026, 12:00 UTC. The default Profile holds Main, Scout and Idle Hands (no usage yet); the
// Profile "work" has no usage at all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/profile_runtimes.h"
#include "app/tests/testing/model_names.h"
#include "app/usage/usage.h"
#include "base/testing/build_paths.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/profiles/owner.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/usage/ui/binding.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app::usage {
namespace {

namespace inv = platform::invokers;
namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace runtime = platform::webapp::runtime;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using gui::testing::Eval;
using gui::testing::WaitForValue;

int64_t UTCMs(int y, unsigned m, unsigned d, int h) {
  using namespace std::chrono;
  sys_days date = year(y) / month(m) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h)).count();
}

class Canned : public inv::Invoker {
 public:
  Canned(std::string name, inv::Outcome outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  inv::Outcome Invoke(const base::Context&, const inv::Request&) override { return outcome_; }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return true; }

 private:
  std::string name_;
  inv::Outcome outcome_;
};

class SealedLaunch final : public domain::desktoplifecycle::LaunchProvider {
 public:
  domain::desktoplifecycle::LaunchState GetLaunchState() override { return {"sealed", "test"}; }
  base::Partial<domain::desktoplifecycle::LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {{"sealed", "test"}, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const domain::desktoplifecycle::LaunchState&)>) override {
    return base::Registration();
  }
};

// A home with four recorded turns, the real settings and usage services over it.
struct UsageWorld {
  // Screenshots go to the build's test-output folder.
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.path().c_str()};
  ScopedEnv tz{"TZ", "UTC"};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  // WebKit keeps local storage under the XDG folders; a fresh set keeps runs independent.
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  base::FakeClock clock{base::FromUnixMilli(UTCMs(2026, 3, 11, 12))};
  int64_t stamp = 0;
  std::unique_ptr<domain::eventlog::Log> log;
  SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<UsageComposition> usage;
  domain::settings::Owner settings;
  platform::imageasset::UploadManager uploads;
  platform::webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<domain::settings::ui::SettingsService> settings_service;

  UsageWorld() {
    log = MUST(
        domain::eventlog::Log::Open(tmp.Join("logs/events"), {domain::eventlog::WithClock([this] { return stamp; })}));
    profiles = MUST(domain::profiles::Owner::Open(tmp.path(), AgentScaffolder()));
    (void)MUST(profiles->Create({"work", "Work", "", "", ""}));
    sessions = MUST(domain::conversation::sessions::Manager::Open(tmp.Join("state/sessions.json")));
    EXPECT_THAT(life.Start(base::Context::Background()), IsOk());
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = &life,
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get(),
                                       .usage_clock = &clock}));
    std::shared_ptr<domain::agents::Owner> agents = MUST(set->ResolveAgents("default"));
    for (const auto& [id, name, color] : std::vector<std::array<std::string, 3>>{
             {"main", "Main", "#e15759"}, {"scout", "Scout", "#59a14f"}, {"idle", "Idle Hands", "#b07aa1"}}) {
      EXPECT_THAT(
          agents->CreateAgent({.profile_id = "default", .agent_id = id, .name = name, .display = {.color = color}}),
          IsOk())
          << id;
    }
    usage = ComposeUsage(log.get(), tmp.path(), &clock, profiles.get(), set.get());
    settings_service = std::make_unique<domain::settings::ui::SettingsService>(settings, uploads, dispatcher.Emitter());
    Turn(UTCMs(2026, 3, 3, 9), "default", "main", "claude", "anthropic", "claude-opus-4-6", 100'000, 0, 0.5);
    Turn(UTCMs(2026, 3, 9, 10), "", "assistant", "claude", "anthropic", "claude-sonnet-4-6", 50'000, 5'000, 0.2);
    Turn(UTCMs(2026, 3, 10, 9), "default", "main", "claude", "anthropic", "claude-opus-4-6", 120'000, 30'000, 1.5);
    Turn(UTCMs(2026, 3, 11, 8), "default", "scout", "codex", "openai", "gpt-5.5", 200'000, 10'000, 0);
  }
  ~UsageWorld() {
    usage->StopRecording();
    set->Close();
    life.Stop();
  }

  // One provider call through the event log's recording wrapper; a cost of 0 is not reported.
  void Turn(int64_t ts, std::string profile, std::string agent, std::string cli, std::string provider,
            std::string model, int64_t in, int64_t out, double cost) {
    inv::Outcome o;
    o.response.usage = {.input_tokens = in, .output_tokens = out, .context_window = 200'000};
    if (cost > 0) {
      o.response.cost_usd = cost;
      o.response.cost_reported = true;
      o.response.reported_cost_usd = cost;
    }
    Canned invoker(cli, o);
    inv::Request req;
    req.provider = std::move(provider);
    req.model = std::move(model);
    req.role = agent == "assistant" ? "assistant" : "agent";
    stamp = ts;
    domain::eventlog::Context ctx{.profile_id = profile, .agent_id = agent, .stream = "in-app-default"};
    (void)domain::eventlog::Logged(base::Context::Background(), log.get(), invoker, ctx, req);
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::settings::ui::SettingsBinding().For(*settings_service));
    options.services.push_back(domain::usage::ui::UsageBinding().For(*usage->service));
    options.services.push_back(testing::ModelList(domain::providers::catalog::BuiltIn().All()));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// The text of the element `selector`, as a JSON string.
std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

TEST(UsagePageTest, RealWindowShowsRecordedUsage) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  UsageWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); };
            wait("!!document.querySelector('#nav-usage')", "true");
            run("document.querySelector('#nav-usage').click()");

            // The tiles: this week against the same point of last week, the month, the year.
            wait(Text("#usage-tile-week"), "\"This week415k~$3.00+315% on last week\"");
            wait(Text("#usage-tile-month"), "\"March515k~$3.50None in February\"");
            wait(Text("#usage-tile-year"), "\"2026515k~$3.50None in 2025\"");
            wait(Text("#usage-title"), "\"Mar 9 – Mar 15, 2026\"");
            wait(
                "[...document.querySelectorAll('#usage-chart .usage-column')].map(g => g.dataset.label + '=' + "
                "g.dataset.total).join(' ')",
                "\"Mon 9=55000 Tue 10=150000 Wed 11=210000 Thu 12=0 Fri 13=0 Sat 14=0 Sun 15=0\"");
            wait(Text("#usage-totals"), "\"370k in45k out0 cached\"");
            wait("[...document.querySelectorAll('#usage-keys .usage-key')].map(b => b.dataset.key).join(',')",
                 "\"gpt-5.5,claude-opus-4-6,claude-sonnet-4-6\"");
            // By the catalog's names; a model the catalog does not hold keeps its id.
            wait("[...document.querySelectorAll('#usage-keys .usage-key-name')].map(e => e.textContent).join(',')",
                 "\"gpt-5.5,claude-opus-4-6,Claude Sonnet 4.6\"");
            wait(
                "document.querySelector('#usage-chart .usage-segment[data-key=\"claude-sonnet-4-6\"] "
                "title').textContent.startsWith('Claude Sonnet 4.6 · ')",
                "true");
            // Columns are scaled to the largest bucket, 160 pixels at most.
            wait(
                "Math.round([...document.querySelectorAll('#usage-chart .usage-column[data-label=\"Wed 11\"] rect')]"
                ".reduce((h, r) => h + Number(r.getAttribute('height')), 0))",
                "160");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "usage-week"), IsOk());

            // By Agent; one Agent alone narrows the totals and the chart.
            run("const g = document.querySelector('#usage-group'); g.value = 'agent';"
                "g.dispatchEvent(new Event('change', {bubbles: true}))");
            // The Agents by their names, in their own colours; Halvor's usage counts in the default
            // Profile; an Agent that used nothing is named too.
            wait(
                "[...document.querySelectorAll('#usage-keys .usage-key')].map(b => b.dataset.key + '=' + "
                "b.querySelector('.swatch').style.background).join(',')",
                "\"Scout=rgb(89, 161, 79),Main=rgb(225, 87, 89),Halvor=rgb(252, 211, 77)\"");
            wait(
                "[...new Set([...document.querySelectorAll('#usage-chart .usage-segment')].map(r => r.dataset.key + "
                "'=' + r.getAttribute('fill')))].sort().join(',')",
                "\"Halvor=#fcd34d,Main=#e15759,Scout=#59a14f\"");
            wait(Text("#usage-unused"), "\"Agents without usage: Idle Hands\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "usage-week-agents"), IsOk());
            run("document.querySelector('#usage-keys .usage-key[data-key=\"Main\"]').click()");
            wait(Text("#usage-totals"), "\"120k in30k out0 cached\"");
            wait("document.querySelectorAll('#usage-chart rect').length", "1");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "usage-week-main"), IsOk());

            // Back in time: last week holds one row; the week before nothing.
            run("document.querySelector('#usage-prev').click()");
            wait(Text("#usage-title"), "\"Mar 2 – Mar 8, 2026\"");
            wait("document.querySelector('#usage-next').disabled", "false");
            run("document.querySelector('#usage-prev').click()");
            wait(Text("#usage-empty"), "\"No usage in this period.\"");
            // Choosing a tile sets its view and returns to the present.
            run("document.querySelector('#usage-tile-month').click()");
            wait(Text("#usage-title"), "\"March 2026\"");
            wait("document.querySelector('#usage-next').disabled", "true");
            wait("document.querySelectorAll('#usage-chart .usage-column').length", "5");

            // A finished Turn reloads the page.
            world.Turn(UTCMs(2026, 3, 11, 11), "default", "main", "claude", "anthropic", "claude-opus-4-6", 1'000, 0,
                       0.01);
            h.bus().Emit("chat:turn-completed", "{}");
            wait(Text("#usage-tile-week"), "\"This week416k~$3.01+316% on last week\"");

            // The scope is kept in the settings.
            run("const s = document.querySelector('#usage-scope'); s.value = 'all';"
                "s.dispatchEvent(new Event('change', {bubbles: true}))");
            for (int i = 0; i < 500; ++i) {
              auto saved = world.settings.Read();
              if (saved.ok() && saved->dashboard_usage_all_profiles) break;
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            auto saved = world.settings.Read();
            ASSERT_THAT(saved, IsOk());
            EXPECT_TRUE(saved->dashboard_usage_all_profiles);
            wait(Text("#usage-tile-week"), "\"This week416k~$3.01+316% on last week\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "usage-month-all"), IsOk());

            // Leaving the page ends its subscriptions.
            wait("window._tarnwick.listenerCount('chat:turn-completed')", "1");
            run("document.querySelector('#nav-settings').click()");
            wait("window._tarnwick.listenerCount('chat:turn-completed')", "0");
            run("document.querySelector('#nav-usage').click()");
            wait("document.querySelector('#usage-scope')?.value ?? null", "\"all\"");

            // A window on the second Profile: none of the default Profile's figures, and by Agent
            // its Agents and Halvor, none of them with usage.
            run("window.beforeReload = true; sessionStorage.setItem('tarnwick.profile-selection', "
                "JSON.stringify({profileId: 'work', agentId: ''})); location.reload()");
            wait("!window.beforeReload && !!document.querySelector('#nav-usage')", "true");
            run("document.querySelector('#nav-usage').click()");
            wait("document.querySelector('#usage-scope')?.value ?? null", "\"all\"");
            run("{ const s = document.querySelector('#usage-scope'); s.value = 'profile';"
                "s.dispatchEvent(new Event('change', {bubbles: true})) }");
            wait(Text("#usage-tile-week"), "\"This week0$0.00No use yet\"");
            run("{ const g = document.querySelector('#usage-group'); g.value = 'agent';"
                "g.dispatchEvent(new Event('change', {bubbles: true})) }");
            wait(Text("#usage-unused"), "\"Agents without usage: Halvor\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "usage-work"), IsOk());
          }),
      IsOk());
}

// A remote browser: the same page through the tailnet stand-in and the login.
TEST(UsagePageTest, ChromiumShowsRecordedUsage) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  UsageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/usage_page.js",
                                              {pages::OutputPath("usage-chromium.png")}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
}

}  // namespace
}  // namespace app::usage
