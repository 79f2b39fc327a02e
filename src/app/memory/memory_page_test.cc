// The Memory page in the real window (on a private Xvfb when no display is set), over a real
// Agent runtime on a temporary home: a fixture transcript day shown as text, and a rebuild of
// an index that was overwritten with junk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/agent_runtime.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/registry.h"
#include "domain/memory/ui/binding.h"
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

class OneRuntime final : public domain::memory::ui::MemoryOwners {
 public:
  explicit OneRuntime(domain::agents::runtime::Runtime& rt) : rt_(rt) {}
  base::Result<domain::memory::ui::MemoryScope> ResolveMemory(const std::string&, const std::string&) override {
    return MemoryScopeOf(rt_, nullptr);
  }

 private:
  domain::agents::runtime::Runtime& rt_;
};

std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

// A temporary home with the Agent "main", a fixture day and a junk index; the real memory
// service over a real Agent runtime.
struct MemoryWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR",
                       std::getenv("TW_TEST_BINARY_DIR") ? std::getenv("TW_TEST_BINARY_DIR") : TW_BINARY_DIR};
  base::testing::TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.path().c_str()};
  ScopedEnv data_home{"XDG_DATA_HOME", tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", tmp.Join("xdg/config").c_str()};
  const std::string day = TodayUTC();
  const std::string agent = tmp.path() + "/agents/main";
  std::unique_ptr<domain::agents::runtime::Runtime> rt;
  std::unique_ptr<OneRuntime> owners;
  std::unique_ptr<domain::memory::ui::MemoryService> service;
  platform::webapp::events::HostEventDispatcher dispatcher;

  MemoryWorld() {
    std::shared_ptr<domain::agents::Registry> registry = MUST(domain::agents::NewProfileRegistry(tmp.path(), true));
    EXPECT_THAT(registry->EnsureBootstrapped("main"), IsOk());
    base::testing::WriteFileOrDie(agent + "/memory/" + day + ".md",
                                  "## " + day +
                                      " [kind:day]\n\n### 09:15 user [ts:1] [stream:in-app-default]\nIs <b>this</b> "
                                      "bold?\n\n### 09:16 agent [ts:2] [stream:in-app-default]\nNo, it is text.\n");
    // Junk where the index should be: opening the Store sets it aside and makes a new one.
    base::testing::WriteFileOrDie(agent + "/.index.sqlite", std::string(4096, 'j'));
    domain::profiles::Profile profile;
    profile.id = "default";
    rt = MUST(domain::agents::runtime::Runtime::NewProfile(domain::profiles::Scope(profile, tmp.path(), nullptr),
                                                           AgentRuntimeConfig(nullptr, nullptr, registry)));
    owners = std::make_unique<OneRuntime>(*rt);
    service = std::make_unique<domain::memory::ui::MemoryService>(owners.get());
  }
  ~MemoryWorld() { EXPECT_THAT(rt->Close(), IsOk()); }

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
  EXPECT_THAT(pages::RunWindow(
                  std::move(options),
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
                        "[...document.querySelectorAll('#memory-transcript .memory-entry')].map(e => "
                        "e.querySelector('.memory-speaker').textContent + ' ' + "
                        "e.querySelector('.memory-time').textContent + ' ' + "
                        "e.querySelector('.memory-body').textContent).join(' | ')",
                        "\"user 09:15 Is <b>this</b> bold? | agent 09:16 No, it is text.\"");
                    // The transcript's markup stays text.
                    wait("document.querySelectorAll('#memory-transcript b').length", "0");
                    // The status is read beside the day's transcript, which is admitted work itself: 0 or 1.
                    wait("/^Idle; [01] admitted$/.test(document.querySelector('#memory-status').textContent)", "true");
                    // No usage owner serves the Profile: the figures say so.
                    wait(Text("#memory-stats"), "\"Token figures unavailable: memory: runtime not configured\"");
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
      (*remote)->RunScript("src/app/memory/testdata/memory_page.js",
                           {pages::OutputPath("memory-chromium.png"), world.day}, std::chrono::seconds(90));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  EXPECT_TRUE(std::filesystem::exists(world.agent + "/.index.sqlite.damaged"));
}

}  // namespace
}  // namespace app
