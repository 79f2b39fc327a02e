// The Memory page in the real window (on a private Xvfb when no display is set), over the
// Profile runtime set on a temporary home: a fixture transcript day shown as text, the token
// figures of the Agent's usage ledger, and a rebuild of an index that was overwritten with junk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/profile_runtimes.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/memory/ui/binding.h"
#include "domain/usage/public/ledger.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace runtime = platform::webapp::runtime;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using gui::testing::Eval;
using gui::testing::WaitForValue;

std::string TodayUTC() {
  auto now = std::chrono::system_clock::now();
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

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

std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

// A Task's reply in the day file, as the Task engine writes it: Markdown with a list and a table.
const std::string kTaskReply =
    "### 09:17 system [kind:task-reply] [ts:3] [stream:in-app-default] [task:task_1] [task_run:run_1] "
    "[status:completed] [task_name:Morning%20digest]\n"
    "Two things today:\n\n- **Docs** are up\n- Tests pass\n\n| Check | Result |\n|---|---|\n| build | ok |\n";

// A temporary home whose default Profile holds "main" with a fixture day, one usage row of
// this morning and a junk index; the real memory service over the Profile runtime set.
struct MemoryWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  base::testing::TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.path().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  const std::string day = TodayUTC();
  const std::string agent = tmp.path() + "/agents/main";
  SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<domain::memory::ui::MemoryService> service;
  platform::webapp::events::HostEventDispatcher dispatcher;

  MemoryWorld() {
    // A home that holds Profile content gets its main Agent when the Profiles open.
    base::testing::WriteFileOrDie(tmp.path() + "/USER.md", "");
    profiles = MUST(domain::profiles::Owner::Open(tmp.path(), AgentScaffolder()));
    base::testing::WriteFileOrDie(agent + "/memory/" + day + ".md",
                                  "## " + day +
                                      " [kind:day]\n\n### 09:15 user [ts:1] [stream:in-app-default]\nIs <b>this</b> "
                                      "bold?\n\n### 09:16 agent [ts:2] [stream:in-app-default]\nNo, it is text.\n\n" +
                                      kTaskReply);
    // Junk where the index should be: opening the Store sets it aside and makes a new one.
    base::testing::WriteFileOrDie(agent + "/.index.sqlite", std::string(4096, 'j'));
    // One main call a minute ago: 30k in, 2k out, 12k read from the cache, in a 200k window.
    domain::usage::Row row;
    row.ts = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() -
                                                                   std::chrono::minutes(1))
                 .count();
    row.profile_id = "default";
    row.stream = "in-app-default";
    row.role = "agent";
    row.invoker = "claude";
    row.provider = "anthropic";
    row.model = "claude-opus-4-6";
    row.in = 30'000;
    row.out = 2'000;
    row.cache_read = 12'000;
    row.ctx = 200'000;
    row.cost_usd = 0.25;
    row.cost_source = "provider";
    EXPECT_THAT(domain::usage::AppendRow(agent + "/usage", "", row), IsOk());
    sessions = MUST(domain::conversation::sessions::Manager::Open(tmp.path() + "/state/sessions.json"));
    EXPECT_THAT(life.Start(base::Context::Background()), IsOk());
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = &life,
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get()}));
    service = std::make_unique<domain::memory::ui::MemoryService>(set.get());
  }
  ~MemoryWorld() {
    service.reset();
    set->Close();
    life.Stop();
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::memory::ui::MemoryBinding().For(*service));
    options.dispatcher = &dispatcher;
    return options;
  }
};

TEST(MemoryPageTest, RealWindowShowsADayAndRebuildsTheIndex) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  MemoryWorld world;
  host::HostOptions options = world.Options();
  EXPECT_THAT(
      pages::RunWindow(std::move(options),
                       [&](host::Host& h, gui::Window& window) {
                         gui::Application& app = h.app();
                         auto wait = [&](const std::string& script, const std::string& want) {
                           EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
                         };
                         auto run = [&](const std::string& script) {
                           ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk());
                         };
                         wait("!!document.querySelector('#nav-memory')", "true");
                         run("document.querySelector('#nav-memory').click()");
                         wait(
                             "[...document.querySelectorAll('#memory-transcript "
                             ".memory-entry:not([data-kind])')].map(e => "
                             "e.querySelector('.memory-speaker').textContent + ' ' + "
                             "e.querySelector('.memory-time').textContent + ' ' + "
                             "e.querySelector('.memory-body').textContent).join(' | ')",
                             "\"You 09:15 Is <b>this</b> bold? | main 09:16 No, it is text.\"");
                         // The transcript's markup stays text.
                         wait("document.querySelectorAll('#memory-transcript b').length", "0");
                         // A Task's reply names its Task and reads as Markdown, as the Agent's do, without
                         // the gaps that kept line breaks would leave between its rendered blocks.
                         const std::string task = "#memory-transcript .memory-entry[data-kind=task-reply]";
                         wait(Text(task + " .memory-speaker"), "\"Task \u201cMorning digest\u201d\"");
                         wait("[document.querySelectorAll('" + task + " li').length, document.querySelectorAll('" +
                                  task + " table td').length, document.querySelector('" + task +
                                  " strong')?.textContent ?? null]",
                              "[2,2,\"Docs\"]");
                         wait(
                             "[...document.querySelectorAll('#memory-transcript .memory-body')]"
                             ".map(b => b.tagName + ' ' + getComputedStyle(b).whiteSpace).join(' | ')",
                             "\"PRE pre-wrap | DIV normal | DIV normal\"");
                         // Whose Memory it is can be seen and chosen.
                         wait("document.querySelector('#memory-agent')?.value ?? null", "\"main\"");
                         // The page's own reads (the day's transcript, the token figures) are admitted work
                         // while they run; once they have ended nothing is, and the status says so.
                         wait(Text("#memory-status"), "\"Idle\"");
                         // The Profile's usage Owner gives the figures: the last main call filled 42k of its
                         // 200k window; this session and today each hold its 32k tokens.
                         wait(Text("#memory-gauge span"), "\"Context 42k of 200k (21%)\"");
                         wait(
                             "[...document.querySelectorAll('#memory-stats .memory-tokens-label')].map(e => "
                             "e.textContent).join(' | ')",
                             "\"Session: 32k tokens | Today: 32k tokens\"");
                         EXPECT_THAT(gui::testing::Screenshot(app, window, "memory-day"), IsOk());
                         // Another day without a file.
                         run("const d = document.querySelector('#memory-day'); d.value = '2020-01-02';"
                             "d.dispatchEvent(new Event('input', {bubbles: true}))");
                         wait(Text("#memory-transcript"), "\"No transcript on 2020-01-02.\"");
                         EXPECT_THAT(gui::testing::Screenshot(app, window, "memory-empty-day"), IsOk());
                         run("document.querySelector('#memory-rebuild').click()");
                         wait(Text("#memory-rebuild-outcome"), "\"The memory index was checked and is up to date.\"");
                       }),
      IsOk());
  EXPECT_TRUE(std::filesystem::exists(world.agent + "/.index.sqlite.damaged"));
}

// A remote browser: the same page through the tailnet stand-in and a stand-in login.
TEST(MemoryPageTest, ChromiumShowsADayAndRebuildsTheIndex) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  MemoryWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/app/tests/testdata/memory_page.js",
                           {pages::OutputPath("memory-chromium.png"), world.day}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  EXPECT_TRUE(std::filesystem::exists(world.agent + "/.index.sqlite.damaged"));
}

}  // namespace
}  // namespace app
