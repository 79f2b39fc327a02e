// Long replies in the real window (on a private Xvfb when no display is set), over the real chat
// service on a fake `claude`: saved replies of the shapes that used to freeze the page (short
// lines with a lone "*", one long word, short lines without "*", one long code block) at 0.25, 1
// and 20 MB open after a restart, and a 1 MB reply streams in, while a timer in the page measures
// the longest time the page's main thread did not answer. No shape may cost much more than plain
// lines of its size opened beside it, and a streamed reply may not hold the page for a second.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/tests/testing/chat_page_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace long_reply {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
using base::testing::IsOk;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using testing::PageSteps;
using testing::TurnScript;

constexpr int64_t kT0 = 1736496000000;  // 2025-01-10 08:00 UTC
// What a shape may cost beyond twice the plain lines' hold. The longest gap of one opening moves
// by several hundred milliseconds on a shared machine (a plain 20 MB opening held 0.2 s in one
// run and 0.9 s in the next beside other tests); the shapes that froze the page held it for tens
// of seconds to minutes, which this still fails by far.
constexpr double kSlackMs = 1000;
// The longest hold while a reply streams in.
constexpr double kMaxBlockedMs = 1000;

struct Shape {
  const char* name;
  const char* mark;  // how the shown reply begins
  std::string (*make)(size_t);
};

std::string Lines(const std::string& line, size_t size) {
  std::string s;
  s.reserve(size + line.size());
  while (s.size() < size) s += line;
  return s;
}

const Shape kShapes[] = {
    {"star", "return x * 2", [](size_t n) { return Lines("return x * 2\n", n); }},
    {"word", "RRRRRRRRRRRR", [](size_t n) { return std::string(n, 'R'); }},
    {"plain", "return x + 2", [](size_t n) { return Lines("return x + 2\n", n); }},
    {"code", "def f(x):\n  ",
     [](size_t n) { return "```python\n" + Lines("def f(x):\n    return x * 2\n", n) + "```\n"; }},
};

// A timer every 20 ms keeps the longest gap between its runs: what the page's main thread was
// held for by anything else.
const char* kStartWatch =
    "window.__gap = 0; window.__last = performance.now(); window.__seen = new Set();"
    "clearInterval(window.__watch); window.__watch = setInterval(() => { const now = performance.now();"
    "window.__gap = Math.max(window.__gap, now - window.__last); window.__last = now; }, 20)";
const char* kGap = "Math.round(Math.max(window.__gap, performance.now() - window.__last))";
// The marks of the replies shown so far (their first rendered block's start).
const char* kSeen =
    "(() => { for (const e of document.querySelectorAll('.markdown.chat-text')) {"
    "const t = (e.querySelector('p, pre')?.textContent ?? '').slice(0, 12); if (t) window.__seen.add(t); }"
    "return [...window.__seen].sort().join('|'); })()";

const char* kMore = "(document.querySelector('.md-more')?.textContent ?? null)";

std::string SortedMarks(const std::vector<const Shape*>& shapes) {
  std::vector<std::string> marks;
  for (const Shape* s : shapes) marks.push_back(s->mark);
  std::sort(marks.begin(), marks.end());
  std::string out;
  for (const std::string& m : marks) out += (out.empty() ? "" : "|") + m;
  return base::json::Marshal(out).value_or("");
}

struct ReplyWorld : testing::ChatPageWorld {
  // A saved chat of one Turn per shape, each reply `size` characters long.
  void Save(const std::vector<const Shape*>& shapes, size_t size) {
    std::string day = "## 2025-01-10 [kind:day]\n\n";
    int64_t ts = kT0;
    for (size_t i = 0; i < shapes.size(); ++i) {
      for (bool agent : {false, true}) {
        day +=
            testing::TranscriptEntry({.ts = ts,
                                      .speaker = agent ? "agent" : "user",
                                      .stream = "in-app-default",
                                      .body = agent ? shapes[i]->make(size) : std::string("Show me ") + shapes[i]->name,
                                      .turn_id = "trn-" + std::to_string(i)});
        ts += 1000;
      }
    }
    base::testing::WriteFileOrDie(chat.home + "/agents/main/memory/2025-01-10.md", day);
  }
};

// Opens the chat of `world` and scrolls up through its saved replies; answers the longest time
// the page was held.
double OpenAndRead(ReplyWorld& world, const std::vector<const Shape*>& shapes, const std::string& shot) {
  double blocked = -1;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            PageSteps page(app, window, std::chrono::seconds(120));
            page.Wait("!!document.querySelector('#nav-chat')", "true");
            ASSERT_THAT(Eval(app, window, std::string(kStartWatch) + "; 1"), IsOk());
            ASSERT_THAT(Eval(app, window, "document.querySelector('#nav-chat').click(); 1"), IsOk());
            // Up through the replies: the list is scrolled to its top at every look.
            page.Wait(std::string("(() => { const el = document.querySelector('#chat-messages');"
                                  "if (el) { el.scrollTop = Math.max(0, el.scrollTop - el.clientHeight);"
                                  "el.dispatchEvent(new Event('scroll')); } return ") +
                          kSeen + "; })()",
                      SortedMarks(shapes));
            // A reply past what one render shows offers the rest a part at a time.
            std::string more = Eval(app, window, kMore).value_or("?");
            if (more != "null") {
              ASSERT_THAT(Eval(app, window, "document.querySelector('.md-more').click(); 1"), IsOk());
              EXPECT_NE(WaitForValue(app, window, std::string(kMore) + " !== " + more, "true", std::chrono::seconds(20))
                            .value_or("?"),
                        "?");
            }
            blocked = std::stod(Eval(app, window, kGap).value_or("-1"));
            (void)Eval(app, window, "document.querySelector('.md-more')?.scrollIntoView({ block: 'center' }); 1");
            EXPECT_THAT(gui::testing::Screenshot(app, window, shot), IsOk());
          }),
      IsOk());
  return blocked;
}

TEST(ChatLongReplyPageTest, SavedRepliesOfEveryShapeOpenWithoutHoldingTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  std::vector<const Shape*> all;
  for (const Shape& s : kShapes) all.push_back(&s);
  struct Case {
    size_t size;
    std::vector<const Shape*> shapes;
  };
  // At 20 MB the two shapes that were worst: the lone "*" and the long word.
  const Case cases[] = {{256 * 1024, all}, {1024 * 1024, all}, {20 * 1024 * 1024, {&kShapes[0], &kShapes[1]}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The same number of replies of plain lines, the shape that never froze the page, opened on
    // this machine at this moment: what a reply of that size costs here. Every other shape must
    // cost about as much (they froze the page for minutes where plain lines took seconds), and
    // on an idle machine nothing holds the page for a second.
    std::vector<const Shape*> plain(c.shapes.size(), &kShapes[2]);
    ReplyWorld reference;
    reference.Save(plain, c.size);
    double usual = OpenAndRead(reference, {&kShapes[2]}, "chat-long-reply-plain-" + std::to_string(c.size));
    ReplyWorld world;
    world.Save(c.shapes, c.size);
    double blocked = OpenAndRead(world, c.shapes, "chat-long-reply-" + std::to_string(c.size));
    std::printf("saved replies of %zu bytes: the page was held for at most %.0f ms (plain lines: %.0f ms)\n", c.size,
                blocked, usual);
    ASSERT_GE(usual, 0);
    EXPECT_GE(blocked, 0);
    EXPECT_LT(blocked, 2 * usual + kSlackMs);
  }
}

TEST(ChatLongReplyPageTest, AOneMegabyteReplyStreamsInWithoutHoldingTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  ReplyWorld world;
  // 1 MB of lines with a lone "*" in deltas of 4 KB, and the same text as the result.
  const std::string delta = Lines("return x * 2\n", 4096);
  constexpr int kDeltas = 256;
  TurnScript script;
  script.Emit(testing::InitLine("sess-big")).Emit(testing::MessageStartLine());
  std::string inner = base::json::Marshal(delta).value_or("\"\"");
  inner = inner.substr(1, inner.size() - 2);
  std::string all;
  for (int i = 0; i < kDeltas; ++i) {
    script.Emit(testing::TextLine(inner));
    all += inner;
  }
  script.Emit(testing::ResultLine("sess-big", all));
  world.chat.fake.SetTurn(1, script);
  double blocked = -1;
  const std::string length = std::to_string(delta.size() * kDeltas);
  EXPECT_THAT(
      pages::RunWindow(world.Options(),
                       [&](host::Host& h, gui::Window& window) {
                         gui::Application& app = h.app();
                         PageSteps page(app, window, std::chrono::seconds(120));
                         page.Wait("!!document.querySelector('#nav-chat')", "true");
                         page.Run("document.querySelector('#nav-chat').click()");
                         page.Wait("!!document.querySelector('#chat-body')", "true");
                         page.Run(kStartWatch);
                         page.Run("document.querySelector('#chat-body').value = 'A long one, please'");
                         page.Run("document.querySelector('#chat-send').click()");
                         // The whole reply is in the page once the Turn has ended: every line of it.
                         page.Wait(
                             "(() => { const m = document.querySelector('.chat-message.agent:last-of-type .chat-text');"
                             "return !!m && !document.querySelector('.md-more') &&"
                             "m.textContent.length >= " +
                                 length + " * 0.99; })()",
                             "true");
                         blocked = std::stod(Eval(app, window, kGap).value_or("-1"));
                       }),
      IsOk());
  std::printf("a reply of %s bytes streamed: the page was held for at most %.0f ms\n", length.c_str(), blocked);
  EXPECT_GE(blocked, 0);
  EXPECT_LT(blocked, kMaxBlockedMs);
}

}  // namespace
}  // namespace long_reply
}  // namespace app
