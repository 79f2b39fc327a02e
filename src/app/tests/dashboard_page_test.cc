// The Dashboard and the storage view of Settings: in the real window (on a private Xvfb when no
// display is set) and in Debian's chromium through the tailnet stand-in. The services are the
// real dashboard and storage services over a temporary home with an index, transcripts, event
// files and a speech model; the Agents, the CLIs and the usage ledger are fixtures. Tokens
// today are counted at a fixed instant, Wednesday 11 March 2026, 12:00 UTC.

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/sync.h"
#include "base/testing/build_paths.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/dashboard/test_sources.h"
#include "domain/dashboard/ui/binding.h"
#include "domain/providers/owner.h"
#include "domain/providers/testing/fake_cli.h"
#include "domain/providers/ui/binding.h"
#include "domain/providers/ui/service.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/storage/ui/binding.h"
#include "domain/usage/ui/binding.h"
#include "domain/usage/ui/service.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/uploads.h"
#include "platform/version/version.h"
#include "platform/webapp/frontend/frontend.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app::dashboard {
namespace {

namespace providers_testing = domain::providers::testing;

namespace dash = domain::dashboard;
namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace runtime = platform::webapp::runtime;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using gui::testing::Eval;
using gui::testing::WaitForValue;

int64_t UTCMs(int y, unsigned m, unsigned d, int h, int min = 0) {
  using namespace std::chrono;
  sys_days date = year(y) / month(m) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h) + minutes(min)).count();
}

int64_t RealNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Write(const std::string& path, size_t size, int64_t mtime_ms = 0) {
  base::testing::WriteFileOrDie(path, std::string(size, 'x'));
  if (mtime_ms > 0) {
    struct timespec ts[2] = {{mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000},
                             {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }
}

// The default Profile's Agents and usage as immutable snapshots: a request takes the current
// one, the test swaps in another.
class Sources final : public dash::ui::ProfileSources {
 public:
  void Set(std::shared_ptr<const dash::AgentSource> agents, std::shared_ptr<const dash::UsageSource> usage)
      EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    agents_ = std::move(agents);
    usage_ = std::move(usage);
  }
  base::Result<std::shared_ptr<const dash::AgentSource>> ResolveAgents(std::string_view id) override EXCLUDES(mu_) {
    if (id != "default") return base::Error::New("desktop: Profile " + std::string(id) + " not found");
    base::MutexLock lock(mu_);
    return agents_;
  }
  base::Result<std::shared_ptr<const dash::UsageSource>> ResolveUsage(std::string_view) override EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return usage_;
  }
  // As the composition root answers: the settings owner's reading of settings.json.
  std::string SettingsProblem() override {
    base::Result<domain::settings::Settings> read = domain::settings::Owner().Read();
    return read.ok() ? std::string() : read.error().Message();
  }

 private:
  base::Mutex mu_;
  std::shared_ptr<const dash::AgentSource> agents_ GUARDED_BY(mu_);
  std::shared_ptr<const dash::UsageSource> usage_ GUARDED_BY(mu_);
};

dash::CLIVersion CLI(std::string name, std::string status, std::string installed, bool ready) {
  dash::CLIVersion v;
  v.cli = std::move(name);
  v.enabled = true;
  v.status = std::move(status);
  v.installed = std::move(installed);
  v.auth_status = ready ? "authenticated" : "not_checked";
  v.process_resolved = ready;
  v.ready = ready;
  return v;
}

// The Usage card's figures: this week's tiles and one day of Main's tokens.
class FixedSeries final : public domain::usage::SeriesSource {
 public:
  base::Result<std::vector<domain::usage::Period>> UsagePeriods(std::string_view, bool) const override {
    return std::vector<domain::usage::Period>{{"week", "This week", 150'500, 1.25, false, "last week", 100'000},
                                              {"month", "March", 300'000, 2.5, false, "February", 0},
                                              {"year", "2026", 300'000, 2.5, false, "2025", 0}};
  }
  base::Result<domain::usage::Series> UsageSeries(std::string_view,
                                                  const domain::usage::SeriesRequest& r) const override {
    domain::usage::Series s;
    s.view = r.view;
    s.group_by = r.group_by;
    s.title = "Mar 9 – Mar 15, 2026";
    s.agents = {{"main", "Main"}, {"assistant", "Halvor"}};
    for (const char* day : {"Mon 9", "Tue 10", "Wed 11", "Thu 12", "Fri 13", "Sat 14", "Sun 15"}) {
      s.buckets.push_back({day, UTCMs(2026, 3, 9, 0) + 86'400'000 * static_cast<int64_t>(s.buckets.size())});
    }
    s.buckets[2].total = s.total = 150'500;
    s.buckets[2].segments = {{"Main", "#e15759", 150'500, 150'000, 500}};
    return s;
  }
};

// The CLIs behind Settings' AI tools and the dashboard's Refresh: Claude Code, whose sign-in
// probe counts how often it was asked.
struct SetupProviders {
  explicit SetupProviders(const std::string& state) {
    bin.AddCLI("claude", "2.1.347 (Claude Code)");
    std::shared_ptr<providers_testing::FakeCLI> claude = bin.CLI("claude");
    claude->display_name = "Claude Code";
    claude->probe = [this](const base::Context&, const std::string&) {
      ++probes;
      return base::Result<bool>(true);
    };
    auto registry = std::make_shared<platform::invokers::Registry>();
    registry->Register(providers_testing::MakeFake<providers_testing::Describes, providers_testing::Installs,
                                                   providers_testing::Versions, providers_testing::Pins,
                                                   providers_testing::Probes, providers_testing::Streams>(claude));
    domain::providers::OwnerConfig config;
    config.invokers = registry;
    config.npm_registry_url = "http://127.0.0.1:1";  // latest versions stay unknown
    config.refresh_user_env = [] {};
    auto [opened, err] = domain::providers::Owner::Open(state, std::move(config));
    EXPECT_THAT(err, IsOk());
    owner = std::move(opened);
  }
  providers_testing::FakeBin bin;
  std::atomic<int> probes{0};
  std::unique_ptr<domain::providers::Owner> owner;
};

// Three Agents (one working, one that never had a turn), the assistant, a broken Agent; two
// CLIs, one of them missing; a home whose four storage parts hold known sizes.
struct DashboardWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.path().c_str()};
  ScopedEnv events_dir{"TARNWICK_EVENTS_DIR", nullptr};
  ScopedEnv tz{"TZ", "UTC"};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  base::FakeClock clock{base::FromUnixMilli(UTCMs(2026, 3, 11, 12))};
  const int64_t now = RealNowMs();  // the pages tell the time since a Turn by the real clock
  Sources sources;
  dash::testing::FakeProviders providers;
  std::unique_ptr<dash::ui::DashboardService> service;
  domain::storage::ui::StorageService storage;
  domain::settings::Owner settings;
  platform::imageasset::UploadManager uploads;
  platform::webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<domain::settings::ui::SettingsService> settings_service;
  FixedSeries series;
  std::unique_ptr<domain::usage::ui::UsageService> usage_service = domain::usage::ui::NewProfileUsageService(series);
  SetupProviders setup_providers{tmp.Join("state")};
  std::unique_ptr<domain::providers::ui::SetupService> setup_service =
      std::make_unique<domain::providers::ui::SetupService>(*setup_providers.owner, dispatcher.Emitter(),
                                                            domain::providers::ui::SetupService::Options{});

  DashboardWorld() {
    Write(tmp.Join("agents/main/.index.sqlite"), 40'000);
    Write(tmp.Join("agents/main/memory/2026-03-11.md"), 12'000);
    Write(tmp.Join("agents/scout/memory/2026-03-10.md"), 8'000);
    Write(tmp.Join("logs/events/2026-03-11.jsonl"), 30'000, UTCMs(2026, 3, 11, 9, 30));
    Write(tmp.Join("state/models/voice/whisper/model.bin"), 110'000);

    providers.last = {CLI("claude", "installed", "2.1.347", true), CLI("codex", "missing", "", false)};
    providers.last[0].path = std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.local/bin/claude";
    // Offline: the check for a newer version could not reach the registry, which is no fault of
    // the installed CLI.
    providers.last[0].status = "fresh_unknown";
    providers.last[0].error =
        "setup/npm: fetch https://registry.npmjs.org/@anthropic-ai%2fclaude-code/latest: Could not resolve host: "
        "registry.npmjs.org";
    dash::CLIVersion pi = CLI("pi", "installed", "1.6.0", false);
    pi.enabled = false;
    providers.last.push_back(pi);

    auto agents = std::make_shared<dash::testing::FakeAgents>();
    agents->list = {
        {"main", "Main", "user", {"🦊", "", "#e15759"}, "healthy"},
        {"scout", "  ", "user", {"", "", "#4e79a7"}, "healthy"},
        {"quiet", "Research Assistant", "user", {}, "healthy"},
        {"assistant", "Halvor", "assistant", {}, "healthy"},
        {"wreck", "Wreck", "user", {}, "broken"},
    };
    agents->stats["main"] = {.turns = 42, .signals = 3, .last_turn_ts = now - 330'000};
    agents->stats["scout"] = {.turns = 7, .signals = 1, .last_turn_ts = now - 2 * 3'600'000 - 60'000};
    agents->in_flight["scout"] = 1;
    auto usage = std::make_shared<dash::testing::FakeUsage>();
    usage->rows = {{"main", UTCMs(2026, 3, 11, 0, 10), 120'000},
                   {"main", UTCMs(2026, 3, 10, 23, 50), 999'999},  // yesterday, UTC
                   {"scout", UTCMs(2026, 3, 11, 11), 30'500},
                   {"assistant", UTCMs(2026, 3, 11, 8), 1'000}};
    sources.Set(agents, usage);
    service = dash::ui::NewProfileDashboardService(dash::ui::NewProfileOwnerResolver(sources, &providers, &clock));
    settings_service = std::make_unique<domain::settings::ui::SettingsService>(settings, uploads, dispatcher.Emitter());
  }

  // The same Agents whose listing now fails.
  void BreakAgents() {
    auto agents = std::make_shared<dash::testing::FakeAgents>();
    agents->list_error = base::Error::New("agents: registry unreadable");
    sources.Set(agents, std::make_shared<dash::testing::FakeUsage>());
  }

  host::HostOptions Options() {
    host::HostOptions options;
    options.frontend = MUST(platform::webapp::frontend::Files());
    options.icon = std::string(platform::webapp::frontend::Icon());
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::settings::ui::SettingsBinding().For(*settings_service));
    options.services.push_back(domain::storage::ui::StorageBinding().For(storage));
    options.services.push_back(dash::ui::DashboardBinding().For(*service));
    options.services.push_back(domain::usage::ui::UsageBinding().For(*usage_service));
    options.services.push_back(domain::providers::ui::SetupBinding().For(*setup_service));
    options.dispatcher = &dispatcher;
    options.error_marshaller = [](const base::Error& err) { return platform::formerrors::Marshal(err); };
    return options;
  }
};

std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

constexpr const char* kCards =
    "[...document.querySelectorAll('#dashboard-agents .agent-card')].map(c => c.dataset.agent + ':' + "
    "c.querySelector('.agent-name').textContent + ':' + c.querySelector('.agent-state').textContent).join(' ')";
constexpr const char* kParts =
    "[...document.querySelectorAll('#dashboard-storage-bar .storage-part')].map(p => p.dataset.part + '=' + "
    "p.dataset.bytes).join(' ')";

TEST(DashboardPageTest, RealWindowOpensOnTheDashboard) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  DashboardWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); };

            // The window opens on the dashboard, no click needed.
            wait("document.body.dataset.page", "\"dashboard\"");
            wait(Text("#dashboard-status"), "\"Agents can run\"");
            // Main worked today (and yesterday, which does not count), scout is working now, quiet
            // never had a turn; the assistant's tokens count in the total, its card is not shown.
            wait(Text("#dashboard-agents-total"), "\"Agents32 active today\"");
            wait(Text("#dashboard-tokens"), "\"Tokens today151.5kUTC day\"");
            wait(Text("#dashboard-signals"), "\"Signals4\"");
            wait(kCards, "\"main:Main:Ready scout:scout:Working quiet:Research Assistant:Ready\"");
            // A name of two words shows whole on its card, beside its avatar.
            wait("[...document.querySelectorAll('#dashboard-agents .agent-name')].filter(n => n.scrollWidth > "
                 "n.clientWidth).map(n => n.textContent).join(', ')",
                 "\"\"");
            wait(Text("#dashboard-agent-main .agent-last"), "\"Last turn 5 min ago\"");
            wait(Text("#dashboard-agent-scout .agent-last"), "\"Last turn 2 h ago\"");
            wait(Text("#dashboard-agent-quiet .agent-last"), "\"No turns yet\"");
            wait(Text("#dashboard-agent-main .agent-avatar"), Quoted("🦊"));
            // An Agent with no colour of its own: its white initial on a dark mark.
            wait("(m => m.textContent + ' on ' + getComputedStyle(m).backgroundColor)("
                 "document.querySelector('#dashboard-agent-quiet .agent-avatar'))",
                 "\"R on rgb(100, 116, 139)\"");
            // A card opens the Agent's chat.
            wait("document.querySelector('#dashboard-agent-main').disabled", "false");
            wait("document.querySelector('#dashboard-agent-main').title", "\"Chat with Main\"");

            // The enabled CLIs: one ready, one that needs Setup.
            wait(
                "[...document.querySelectorAll('#dashboard-clis .cli-row')].map(r => r.dataset.cli + ':' + "
                "r.querySelector('.cli-version').textContent + ':' + r.querySelector('.cli-note').textContent).join(' "
                "')",
                "\"claude:v2.1.347:ReadyCould not check for updates codex:—:Not installed\"");
            // The failed update check is a quiet note on a calm row, its detail one click away.
            wait("document.querySelector('#dashboard-cli-claude').className", "\"cli-row\"");
            wait(Text("#dashboard-update-check-claude .update-check-detail"), "null");
            run("document.querySelector('#dashboard-update-check-claude button').click()");
            wait(
                "document.querySelector('#dashboard-update-check-claude .update-check-detail')?.textContent.includes("
                "'Could not resolve host') ?? null",
                "true");
            wait(Text("#dashboard-cli-claude .cli-path"), "\"~/.local/bin/claude\"");
            wait("!!document.querySelector('#dashboard-setup-codex')", "true");
            wait("!!document.querySelector('#dashboard-setup-claude')", "false");

            // Refresh checks the CLIs again, as Settings' AI tools does: the sign-in is probed.
            EXPECT_EQ(world.setup_providers.probes.load(), 0);
            run("document.querySelector('#dashboard-cli-refresh').click()");
            for (int i = 0; i < 500 && world.setup_providers.probes.load() == 0; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_GE(world.setup_providers.probes.load(), 1);
            wait("document.querySelector('#dashboard-cli-refresh').disabled", "false");
            wait(Text("#dashboard-cli-error"), "\"\"");
            bool checked = false;
            for (const domain::providers::VersionInfo& v : world.setup_providers.owner->LastVersions()) {
              checked = checked || (v.cli == "claude" && v.installed == "2.1.347" && v.auth_status == "authenticated");
            }
            EXPECT_TRUE(checked);

            // The Usage card: the period tiles and the chart of the week.
            wait(Text("#usage-tile-week"), "\"This week150.5k$1.25+51% on last week\"");
            wait(
                "[...document.querySelectorAll('#usage-chart .usage-segment')].map(r => r.dataset.key + '=' + "
                "r.getAttribute('fill')).join(',')",
                "\"Main=#e15759\"");
            wait(Text("#usage-unused"), "null");
            run("const g = document.querySelector('#usage-group'); g.value = 'agent';"
                "g.dispatchEvent(new Event('change', {bubbles: true}))");
            wait(Text("#usage-unused"), "\"Agents without usage: Halvor\"");

            // Storage as one bar of the four parts, as measured on disk.
            wait(kParts, "\"index=40000 events=30000 transcripts=20000 voice=110000\"");
            wait(Text("#dashboard-storage-total"), "\"200 kB in all\"");
            wait(
                "Math.round(document.querySelector('#dashboard-storage-bar "
                "[data-part=voice]').getBoundingClientRect().width / "
                "document.querySelector('#dashboard-storage-bar').getBoundingClientRect().width * 100)",
                "55");
            wait(Text("#dashboard-version"), Quoted("Tarnwick " + platform::version::Version()));
            EXPECT_THAT(gui::testing::Screenshot(app, window, "dashboard"), IsOk());

            // A finished Turn asks again: more storage, more tokens.
            Write(world.tmp.Join("logs/events/2026-03-11.jsonl"), 50'000, UTCMs(2026, 3, 11, 11, 45));
            h.bus().Emit("chat:turn-completed", "{}");
            wait(Text("#dashboard-storage-events"), "\"Event log50 kB\"");

            // A speech model came or went: the voice service says so, and the figures are read
            // again without a Turn or a refresh.
            Write(world.tmp.Join("state/models/voice/whisper/model.bin"), 60'000);
            h.bus().Emit("voice:storage-changed", "{}");
            wait(Text("#dashboard-storage-voice"), "\"Voice models60 kB\"");
            wait(Text("#dashboard-storage-total"), "\"170 kB in all\"");

            // A CLI that needs Setup leads to the AI tools of Settings.
            run("document.querySelector('#dashboard-setup-codex').click()");
            wait("document.body.dataset.page", "\"settings\"");
            run("document.querySelector('#nav-dashboard').click()");
            wait("document.body.dataset.page", "\"dashboard\"");

            // The storage view of Settings: the same figures and the newest event's time.
            wait("!!document.querySelector('#dashboard-storage-details')", "true");
            run("document.querySelector('#dashboard-storage-details').click()");
            wait("document.body.dataset.page", "\"settings\"");
            wait(
                "[...document.querySelectorAll('#settings-storage-bar .storage-part')].map(p => p.dataset.part + '=' + "
                "p.dataset.bytes).join(' ')",
                "\"index=40000 events=50000 transcripts=20000 voice=60000\"");
            wait("new Date(" + std::to_string(UTCMs(2026, 3, 11, 11, 45)) + ").toLocaleString() === " + "(" +
                     Text("#settings-storage-last-event") + ").replace('Newest event: ', '')",
                 "true");
            // The storage view listens too.
            Write(world.tmp.Join("state/models/voice/whisper/model.bin"), 30'000);
            h.bus().Emit("voice:storage-changed", "{}");
            wait(Text("#settings-storage-voice"), "\"Voice models30 kB\"");
            Write(world.tmp.Join("state/models/voice/whisper/model.bin"), 0);
            run("document.querySelector('#settings-storage-refresh').click()");
            wait(Text("#settings-storage-voice"), "\"Voice models0 B\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "settings-storage"), IsOk());

            // A settings.json cut short blocks nothing; the Dashboard and Settings name it and say
            // what saving does.
            const std::string damaged =
                "settings.json could not be read (unexpected end of JSON input). Open Settings and save to "
                "replace it; the damaged file is kept.";
            base::testing::WriteFileOrDie(world.tmp.Join("settings.json"), "{\"app_name\": \"Tarn");
            run("document.querySelector('#nav-dashboard').click()");
            wait(Text("#dashboard-settings-problem"), Quoted(damaged));
            wait(Text("#dashboard-agents-heading"), "\"Agents\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "dashboard-settings-damaged"), IsOk());
            run("document.querySelector('#nav-settings').click()");
            wait(Text("#settings-problem"), Quoted(damaged));
            std::filesystem::remove(world.tmp.Join("settings.json"));
            run("document.querySelector('#nav-dashboard').click()");
            // The Dashboard itself, not the Settings page still on screen, shows no problem.
            wait(Text("#dashboard-agents-heading"), "\"Agents\"");
            wait("!!document.querySelector('#dashboard-settings-problem')", "false");

            // A dashboard that cannot be composed says why and still shows the storage figures.
            // It is opened anew from another page: a click on the page already shown reloads
            // nothing.
            run("document.querySelector('#nav-settings').click()");
            wait("!!document.querySelector('#settings-save')", "true");
            world.BreakAgents();
            run("document.querySelector('#nav-dashboard').click()");
            wait(Text("#dashboard-error p"), "\"The dashboard could not be shown: agents: registry unreadable\"");
            wait("!!document.querySelector('#dashboard-agents')", "false");
            wait(Text("#dashboard-storage-total"), "\"110 kB in all\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "dashboard-error"), IsOk());

            // Leaving the page ends its subscriptions.
            wait("window._tarnwick.listenerCount('chat:turn-completed')", "1");
            run("document.querySelector('#nav-settings').click()");
            wait("window._tarnwick.listenerCount('chat:turn-completed')", "0");
          }),
      IsOk());
}

// A remote browser: the same dashboard through the tailnet stand-in and the login.
TEST(DashboardPageTest, ChromiumShowsTheDashboard) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  DashboardWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/dashboard_page.js",
                                              {pages::OutputPath("dashboard-chromium.png")}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  for (int i = 0; i < 500 && world.setup_providers.probes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(world.setup_providers.probes.load(), 1);
}

}  // namespace
}  // namespace app::dashboard
