// What a new user reads and types in the chat, in the real window (on a private Xvfb when no
// display is set) and in Debian's chromium through the tailnet stand-in, over the real chat
// service on a fake `claude`: a reply renders as Markdown while it streams (heading, list, code
// block with its language and Copy, table, quote, links), whatever script the reply carries never
// runs and its links never move the application's view; Copy puts the code and the reply's
// Markdown on the clipboard; a message typed and sent while the history still loads arrives; and
// after many replies the newest one and the composer are on screen at 1100 x 740.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
using base::testing::IsOk;
using testing::TurnScript;

// `text` as the inside of a JSON string (the fake's lines are JSON written around it).
std::string JsonInner(const std::string& text) {
  std::string quoted = base::json::Marshal(text).value_or("\"\"");
  return quoted.substr(1, quoted.size() - 2);
}

// The reply streams in two halves; the first stops inside the fenced block. It carries a link
// that must open outside, a "javascript:" link, an image with an error handler and a script:
// none of the last three may run. The HTML block is coloured code, never markup.
const std::string kFirstHalf = "## A heading\n\nSome *words* first.\n\n- one\n- two\n\n```python\nprint(\"hi\")\n";
const std::string kSecondHalf =
    "```\n\n```html\n<img src=x onerror=\"window.__pwned=4\">\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> "
    "quoted\n\nSee [the docs](https://example.org/docs) or "
    "[this](javascript:window.__pwned=1). <img src=\"x\" onerror=\"window.__pwned=2\">"
    "<script>window.__pwned=3</script>\n";

struct ReadingWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment environment{page_dir.Join("xdg")};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  std::mutex mu;
  std::vector<std::string> opened;  // guarded by mu

  explicit ReadingWorld(int replies = 0) {
    chat.fake.SetTurn(1, TurnScript()
                             .Emit(testing::InitLine("sess-1"))
                             .Emit(testing::MessageStartLine())
                             .Emit(testing::TextLine(JsonInner(kFirstHalf)))
                             .Await("go")
                             .Emit(testing::TextLine(JsonInner(kSecondHalf)))
                             .Emit(testing::ResultLine("sess-1", JsonInner(kFirstHalf + kSecondHalf))));
    for (int n = 2; n <= replies + 1; ++n) {
      std::string text = "Reply " + std::to_string(n) + ".\\n\\nA second paragraph so that each reply takes room.";
      chat.fake.SetTurn(n, TurnScript().Emit(testing::InitLine("sess-1")).Emit(testing::ResultLine("sess-1", text)));
    }
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    options.open_external = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu);
      opened.push_back(url);
      return base::Error();
    };
    return options;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu);
    return opened;
  }
};

// Holds every OpenChat answer until `window.releaseHistory()`: the first history load of a
// slow start, as a fresh install meets it. `window.historyAnswered` is set once a held one came.
const char kHoldHistory[] =
    "(() => { const rt = window._tarnwick; const call = rt.call.bind(rt); window.held = [];"
    "  window.releaseHistory = () => { const h = window.held; window.held = null; h.forEach((f) => f()); };"
    "  rt.call = (name, ...args) => name !== 'conversation.ChatService.OpenChat' || !window.held"
    "    ? call(name, ...args)"
    "    : new Promise((ok, fail) => window.held.push(() => call(name, ...args).then("
    "        (r) => { window.historyAnswered = true; ok(r); }, fail)));"
    "})()";

// A clipboard that records what is written to it.
const char kRecordClipboard[] =
    "Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {writeText: (t) => {"
    " window.copied = t; return Promise.resolve(); }}})";

const std::string kReply = ".chat-message.agent:last-of-type .markdown";

TEST(ChatReadingPageTest, RepliesRenderAsMarkdownWhileTheyStreamAndNothingInThemRuns) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  ReadingWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            page.Open("chat", "#chat-body");
            page.Run(kRecordClipboard);
            page.Run("window.startedAt = location.href");
            // The user's own message stays plain text.
            page.Fill("#chat-body", "Show me **everything**");
            page.Click("#chat-send");
            page.Wait("document.querySelector('.chat-message.user .chat-text').innerHTML",
                      "\"Show me **everything**\"");

            // Half a reply already reads as Markdown, the open block as code.
            page.Wait("document.querySelector('" + kReply + " h2')?.textContent ?? null", "\"A heading\"");
            page.Wait("document.querySelectorAll('" + kReply + " ul > li').length", "2");
            page.Wait("document.querySelector('" + kReply + " .md-code-lang')?.textContent ?? null", "\"python\"");
            world.chat.fake.Go("go");

            page.Wait("document.querySelector('.chat-message.agent:last-of-type').dataset.state", "\"completed\"");
            page.Wait("document.querySelector('" + kReply + " pre code')?.textContent ?? null",
                      "\"print(\\\"hi\\\")\\n\"");
            page.Wait("document.querySelector('" + kReply + " em')?.textContent ?? null", "\"words\"");
            // Code in a known language is coloured; markup inside a code block stays text.
            page.Wait("document.querySelector('" + kReply + " pre code.hljs .hljs-string')?.textContent ?? null",
                      "\"\\\"hi\\\"\"");
            page.Wait("document.querySelectorAll('" + kReply + " pre code.hljs .hljs-tag').length", "1");
            page.Wait("document.querySelectorAll('" + kReply + " table th').length", "2");
            page.Wait("document.querySelector('" + kReply + " blockquote')?.textContent.trim() ?? null", "\"quoted\"");
            page.Wait("document.querySelector('" + kReply + " a')?.getAttribute('href') ?? null",
                      "\"https://example.org/docs\"");
            // Neither the link, nor the image's handler, nor the script ran or remains.
            page.Wait("document.querySelectorAll('" + kReply + " a').length", "1");
            page.Wait("document.querySelectorAll('" + kReply + " script, " + kReply + " [onerror], " + kReply +
                          " img').length",
                      "0");
            page.Wait("typeof window.__pwned", "\"undefined\"");
            page.Screenshot("chat-markdown-reply");

            // Copy: the code block's text, then the reply's Markdown.
            page.Click(kReply + " .md-copy");
            page.Wait("window.copied ?? null", "\"print(\\\"hi\\\")\"");
            page.Click(".chat-message.agent:last-of-type .chat-copy");
            page.Wait("window.copied.startsWith('## A heading') && window.copied.includes('<script>')", "true");

            // The link goes to the user's browser; the view stays where it was.
            page.Click(kReply + " a");
            page.Wait("location.href === window.startedAt", "true");
            for (int i = 0; i < 200 && world.Opened().empty(); ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }),
      IsOk());
  EXPECT_THAT(world.Opened(), ::testing::ElementsAre("https://example.org/docs"));
}

TEST(ChatReadingPageTest, AMessageSentWhileTheHistoryLoadsArrivesAndManyRepliesFitTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  constexpr int kReplies = 40;
  ReadingWorld world(kReplies);
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            pages::WindowPage page(h, window);
            page.Wait("!!document.querySelector('#nav-chat')", "true");
            page.Run(kHoldHistory);
            page.Click("#nav-chat");
            page.Wait("!!document.querySelector('#chat-body') && window.held.length", "1");
            // The cursor is in the composer at once; typing and Enter send while the history
            // is still on its way.
            page.Wait("document.activeElement?.id ?? null", "\"chat-body\"");
            page.Run(
                "const b = document.querySelector('#chat-body'); b.value = 'First words';"
                "b.dispatchEvent(new InputEvent('input', {bubbles: true}));"
                "b.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))");
            page.Wait(
                "document.querySelector('.chat-message.user .chat-text')?.textContent ?? "
                "document.body.innerText",
                "\"First words\"");
            // The history is read while the Turn still runs (a Turn over by then is in it, and
            // the page shows it there instead), and the Turn is over after it.
            page.Run("window.releaseHistory()");
            page.Wait("window.historyAnswered === true", "true");
            world.chat.fake.Go("go");
            page.Wait("document.querySelector('.chat-message.agent:last-of-type')?.dataset.state ?? null",
                      "\"completed\"");
            page.Wait("document.querySelector('.chat-message.user .chat-text')?.textContent ?? null",
                      "\"First words\"");
            ASSERT_TRUE(world.chat.WaitIdle());

            // Forty more replies; the newest stays in view with the composer below it.
            for (int n = 2; n <= kReplies + 1; ++n) {
              page.Fill("#chat-body", "Message " + std::to_string(n));
              page.Click("#chat-send");
              page.Wait(
                  "document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent"
                  ".startsWith('Reply " +
                      std::to_string(n) + ".') ?? null",
                  "true");
              ASSERT_TRUE(world.chat.WaitIdle());
            }
            // The window is 1100 x 740; its page is that less the title bar.
            page.Wait("innerWidth === 1100 && innerHeight > 680 && innerHeight <= 740", "true");
            const std::string fits =
                "(() => { const last = "
                "document.querySelector('.chat-message.agent:last-of-type').getBoundingClientRect();"
                " const list = document.querySelector('#chat-messages').getBoundingClientRect();"
                " const box = document.querySelector('.chat-composer').getBoundingClientRect();"
                " const nav = document.querySelector('#updates-open').getBoundingClientRect();"
                " return last.top >= list.top - 1 && last.bottom <= list.bottom + 1 && box.bottom <= innerHeight"
                "   && nav.bottom <= innerHeight && document.scrollingElement.scrollHeight <= innerHeight; })()";
            page.Wait(fits, "true");
            // The composer leaves the replies most of the window: the message and one row.
            page.Wait("(h => h <= 140 ? 'fits' : h)(Math.round(document.querySelector('.chat-composer')"
                      ".getBoundingClientRect().height))",
                      "\"fits\"");
            page.Screenshot("chat-many-replies");

            // Scrolled up, the list stays put and offers the way back.
            page.Run("document.querySelector('#chat-messages').scrollTop = 0");
            page.Wait("!!document.querySelector('#chat-jump')", "true");
            page.Click("#chat-jump");
            page.Wait(fits, "true");
            page.Wait("!!document.querySelector('#chat-jump')", "false");
          }),
      IsOk());
  EXPECT_THAT(world.chat.Transcript(), ::testing::HasSubstr("First words"));
}

// A remote browser: the rendered reply, no script, Copy through the recorder, and the link
// opening a new tab of the browser instead of moving the application's page.
TEST(ChatReadingPageTest, ChromiumRendersRepliesAndKeepsItsPage) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  ReadingWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/chat_reading_page.js",
                                              {pages::OutputPath("chat-markdown-chromium.png"), world.chat.fake.dir()});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  EXPECT_TRUE(world.Opened().empty()) << "a browser opens links itself";
}

}  // namespace
}  // namespace app
