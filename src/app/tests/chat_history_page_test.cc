// The chat page's history in the real window (on a private Xvfb when no display is set) and in
// Debian's chromium through the tailnet stand-in, over the real chat service and Profile runtime
// set on a fake `claude`: a saved transcript of 67 entries opens on its newest 50 with the reset
// divider, the two failed-reply texts and a reply's numbers from the usage ledger; scrolling to
// the top brings the older ones; "Start fresh" removes the saved session and adds a divider; a
// reload while a Turn runs keeps the stream running and shows its reply when it ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/tests/testing/chat_world.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "domain/memory/public/transcript.h"
#include "domain/usage/public/ledger.h"
#include "platform/webapp/events/events.h"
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
namespace memory = domain::memory;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using ::testing::HasSubstr;
using testing::TurnScript;

constexpr int64_t kT0 = 1736496000000;  // 2025-01-10 08:00 UTC

std::string Entry(const memory::TranscriptTurn& t) {
  memory::FormattedTurn f = memory::FormatTranscriptTurn(t);
  return f.header + "\n" + f.body + "\n\n";
}

// 60 messages, a reset divider, three failed replies (the last one cut short by the
// application's end) and one reply the usage ledger prices.
void WriteHistory(const std::string& home) {
  std::string day = "## 2025-01-10 [kind:day]\n\n";
  int64_t ts = kT0;
  auto say = [&](std::string speaker, std::string body, std::string turn, std::string failed = "") {
    memory::TranscriptTurn t{.ts = ts, .speaker = speaker, .stream = "in-app-default", .body = body, .turn_id = turn};
    if (!failed.empty()) t.agent = memory::AgentTurnMeta{.failed = failed};
    day += Entry(t);
    ts += 60'000;
  };
  for (int i = 0; i < 60; ++i)
    say(i % 2 ? "agent" : "user", "old message " + std::to_string(i), "trn-old" + std::to_string(i / 2));
  day += "### 09:00 system [kind:reset] [ts:" + std::to_string(ts) + "] [stream:in-app-default]\n\n";
  ts += 60'000;
  say("user", "Are you there?", "trn-auth");
  say("agent", "_(failed before a reply)_", "trn-auth", "auth");
  say("user", "And now?", "trn-err");
  say("agent", "_(failed before a reply)_", "trn-err", "error");
  say("user", "Still there?", "trn-closed");
  say("agent", "_(failed before a reply)_", "trn-closed", "closed");
  say("user", "What does it cost?", "trn-meta");
  int64_t reply_ts = ts;
  say("agent", "The saved answer", "trn-meta");
  base::testing::WriteFileOrDie(home + "/agents/main/memory/2025-01-10.md", day);
  domain::usage::Row row;
  row.ts = reply_ts - 500;
  row.turn_id = "trn-meta";
  row.role = "agent";
  row.model = "claude-meta-model";
  row.in = 1200;
  row.out = 80;
  row.latency_ms = 2500;
  row.cost_usd = 0.0123;
  row.cost_source = "provider";
  ASSERT_THAT(domain::usage::AppendRow(home + "/agents/main/usage", "", row), IsOk());
}

struct HistoryPageWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  ScopedEnv data_home{"XDG_DATA_HOME", chat.tmp.Join("xdg/data").c_str()};
  ScopedEnv cache_home{"XDG_CACHE_HOME", chat.tmp.Join("xdg/cache").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", chat.tmp.Join("xdg/config").c_str()};

  HistoryPageWorld() {
    WriteHistory(chat.home);
    // A saved provider session for "Start fresh" to remove.
    EXPECT_THAT(chat.sessions->Set(
                    {.agent_id = "main", .stream = "in-app-default", .invoker = "claude", .session_id = "sess-old"}),
                IsOk());
    // The Turn that runs across a reload: it waits for "goR" before it ends.
    chat.fake.SetTurn(1, TurnScript()
                             .Emit(testing::InitLine("sess-new"))
                             .Emit(testing::TextLine("Working on it"))
                             .Await("goR")
                             .Emit(testing::ResultLine("sess-new", "Recovered reply")));
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }
  void ExpectStored() {
    EXPECT_THAT(chat.Transcript(), HasSubstr("Recovered reply"));
    EXPECT_THAT(chat.Transcript(), HasSubstr("[kind:reset]"));
    auto saved = chat.sessions->Get("main", "in-app-default", "claude");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->session_id, "sess-new");
  }
};

const char* kCount = "document.querySelectorAll('#chat-history .chat-bubble, #chat-history .chat-divider').length";
const char* kDividers = "document.querySelectorAll('#chat-history .chat-divider').length";
const char* kFailed =
    "[...document.querySelectorAll('#chat-history .chat-bubble.failed :is(.chat-text, .chat-failed)')].map(e => "
    "e.textContent).join('|')";
const char* kMeta =
    "document.querySelector('#chat-history .chat-bubble[data-turn=\"trn-meta\"][data-role=\"agent\"] "
    ".chat-meta')?.textContent ?? null";
const char* kScrollTop =
    "(() => { const el = document.querySelector('#chat-messages'); el.scrollTop = 0; el.dispatchEvent(new "
    "Event('scroll')); })()";

TEST(ChatHistoryPageTest, RealWindowPagesBackStartsFreshAndRecoversAfterAReload) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  HistoryPageWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); };
            auto open_chat = [&] {
              wait("!!document.querySelector('#nav-chat')", "true");
              run("document.querySelector('#nav-chat').click()");
              wait("!!document.querySelector('#chat-body')", "true");
            };
            // A reload is over once the old page's mark is gone.
            auto reload = [&] {
              run("window.__reloading = true; location.reload()");
              wait("window.__reloading === undefined && document.readyState === 'complete'", "true");
            };
            open_chat();
            // The newest 50 entries: the divider, the failed replies, the priced reply.
            wait(kCount, "50");
            wait("!!document.querySelector('#chat-older')", "true");
            wait(kDividers, "1");
            wait(kFailed,
                 "\"Couldn't reply because sign-in needs attention.|Couldn't reply because of an error.|"
                 "Not answered: Tarnwick closed before the reply.\"");
            wait("(" + std::string(kMeta) + " ?? '').includes('claude-meta-model')", "true");
            wait("(" + std::string(kMeta) + " ?? '').includes('$0.0123')", "true");
            wait("(" + std::string(kMeta) + " ?? '').includes('2.5s')", "true");
            wait(
                "!!document.querySelector('#chat-empty') && "
                "getComputedStyle(document.querySelector('#chat-empty')).display",
                "\"none\"");
            // Scrolling to the top brings the rest.
            run(kScrollTop);
            wait(kCount, "69");
            wait("!!document.querySelector('#chat-older')", "false");
            wait("document.querySelector('#chat-history .chat-bubble .chat-text').textContent", "\"old message 0\"");
            // Start fresh: the saved session goes, a divider comes.
            run("document.querySelector('#chat-start-fresh').click()");
            wait(kDividers, "2");
            EXPECT_FALSE(world.chat.sessions->Get("main", "in-app-default", "claude").has_value());
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-history"), IsOk());

            // A reload while the reply streams: the stream is still running, and its reply shows.
            run("document.querySelector('#chat-body').value = 'Keep going'");
            run("document.querySelector('#chat-send').click()");
            wait("document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent ?? null",
                 "\"Working on it\"");
            reload();
            open_chat();
            wait("!!document.querySelector('#chat-stop')", "true");
            world.chat.fake.Go("goR");
            wait("document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent ?? null",
                 "\"Recovered reply\"");
            wait("!!document.querySelector('#chat-stop')", "false");
            // Opened again, the reply is part of the history.
            reload();
            open_chat();
            wait(
                "[...document.querySelectorAll('#chat-history .chat-bubble .chat-text')].some(e => e.textContent === "
                "'Recovered reply')",
                "true");
          }),
      IsOk());
  world.ExpectStored();
}

TEST(ChatHistoryPageTest, ChromiumPagesBackStartsFreshAndRecoversAfterAReload) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  HistoryPageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/chat_history_page.js",
                                              {pages::OutputPath("chat-history-chromium.png"), world.chat.fake.dir()});
  EXPECT_TRUE(run.passed()) << run.log;
  EXPECT_FALSE(world.chat.sessions->Get("main", "in-app-default", "claude").has_value() &&
               world.chat.sessions->Get("main", "in-app-default", "claude")->session_id == "sess-old");
  (*remote)->Stop();
  world.ExpectStored();
}

}  // namespace
}  // namespace app
