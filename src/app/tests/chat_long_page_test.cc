// A chat kept for a long time, in the real window (on a private Xvfb when no display is set) and
// in Debian's chromium through the tailnet stand-in, over the real chat service and Profile
// runtime set on a fake `claude`: a saved transcript of 300 Turns. The page keeps only the rows
// near the view in the document whatever the user has scrolled through, scrolling back to the
// top reaches the chat's first message, and back at the end a new Turn still streams in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/testing/chat_page_world.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "domain/memory/public/transcript.h"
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
namespace memory = domain::memory;
using base::testing::IsOk;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using testing::TurnScript;

constexpr int64_t kLongT0 = 1736496000000;  // 2025-01-10 08:00 UTC
constexpr int kTurns = 300;

// 300 Turns, each a question and a reply of a few lines, the replies as Markdown with a list.
void WriteLongHistory(const std::string& home) {
  std::string day = "## 2025-01-10 [kind:day]\n\n";
  int64_t ts = kLongT0;
  for (int i = 0; i < kTurns; ++i) {
    std::string n = std::to_string(i);
    for (bool agent : {false, true}) {
      memory::TranscriptTurn t{.ts = ts,
                               .speaker = agent ? "agent" : "user",
                               .stream = "in-app-default",
                               .body = agent ? "**Reply " + n + "** in two points:\n\n- one\n- two\n" : "Question " + n,
                               .turn_id = "trn-" + n};
      day += testing::TranscriptEntry(t);
      ts += 1000;
    }
  }
  base::testing::WriteFileOrDie(home + "/agents/main/memory/2025-01-10.md", day);
}

struct LongWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};

  LongWorld() {
    WriteLongHistory(chat.home);
    // The new Turn streams its first words, then waits for "goL" before it ends.
    chat.fake.SetTurn(1, TurnScript()
                             .Emit(testing::InitLine("sess-long"))
                             .Emit(testing::TextLine("Still here"))
                             .Await("goL")
                             .Emit(testing::ResultLine("sess-long", "Still here after all")));
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// The rows in the document, saved and of this visit: far fewer than the 600 saved ones.
const char* kRows = "document.querySelectorAll('.chat-bubble, .chat-message').length";
constexpr int kFewRows = 200;
// Scrolls the list to its top (which fetches the next older page) and answers whether the
// chat's first message is shown there with nothing older left to fetch.
const char* kToTop =
    "(() => { const el = document.querySelector('#chat-messages'); el.scrollTop = 0;"
    "el.dispatchEvent(new Event('scroll'));"
    "const first = document.querySelector('#chat-history .chat-bubble .chat-text');"
    "return !document.querySelector('#chat-older') && first?.textContent === 'Question 0'; })()";
std::string Shown(const std::string& text) {
  return "[...document.querySelectorAll('.chat-text')].some((e) => e.textContent.includes('" + text + "'))";
}
// Scrolls to the middle of the chat (far into what was a spacer); answers whether saved rows
// stand in the view there.
const char* kMiddleInView =
    "(() => { const el = document.querySelector('#chat-messages');"
    "if (!window.__middle) { window.__middle = true; el.scrollTop = el.scrollHeight / 2;"
    "el.dispatchEvent(new Event('scroll')); }"
    "const view = el.getBoundingClientRect();"
    "return [...document.querySelectorAll('#chat-history .chat-bubble')].some((b) => {"
    "const r = b.getBoundingClientRect(); return r.bottom > view.top && r.top < view.bottom; }) &&"
    "!document.querySelector('#chat-history .chat-bubble .chat-text')?.textContent.includes('Question 0'); })()";
const char* kLastReply = "document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent ?? null";

TEST(ChatLongPageTest, RealWindowKeepsRowsNearTheViewAndScrollsBackToTheFirstMessage) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  LongWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
              EXPECT_EQ(WaitForValue(app, window, script, want, timeout).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); };
            auto rows = [&] { return std::stoi(Eval(app, window, kRows).value_or("-1")); };
            wait("!!document.querySelector('#nav-chat')", "true");
            run("document.querySelector('#nav-chat').click()");
            wait("!!document.querySelector('#chat-older')", "true");
            wait(Shown("Reply 299"), "true");
            // Up through all 600 saved messages, a page at a time, to the very first one.
            wait(kToTop, "true", std::chrono::seconds(60));
            EXPECT_GT(rows(), 0);
            EXPECT_LT(rows(), kFewRows);
            EXPECT_EQ(Eval(app, window, Shown("Reply 299")).value_or("?"), "false");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-long-top"), IsOk());
            // Dragged to the middle, the view shows rows there, not an empty spacer.
            wait(kMiddleInView, "true");
            // Back to the newest: the last reply is there again, and a new Turn streams in.
            run("document.querySelector('#chat-jump').click()");
            wait(Shown("Reply 299"), "true");
            run("document.querySelector('#chat-body').value = 'Are you there?'");
            run("document.querySelector('#chat-send').click()");
            wait(kLastReply, "\"Still here\"");
            world.chat.fake.Go("goL");
            wait(kLastReply, "\"Still here after all\"");
            EXPECT_LT(rows(), kFewRows);
          }),
      IsOk());
}

TEST(ChatLongPageTest, ChromiumKeepsRowsNearTheViewAndScrollsBackToTheFirstMessage) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  LongWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/app/tests/testdata/chat_long_page.js",
                           {pages::OutputPath("chat-long-chromium.png"), world.chat.fake.dir(), std::to_string(kFewRows)});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
}

}  // namespace
}  // namespace app
