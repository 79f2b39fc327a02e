// The activity under each reply and the Service cards on the chat page, in the real window (on
// a private Xvfb when no display is set) and in Debian's chromium through the tailnet stand-in,
// over the real chat service and Profile runtime set on a fake `claude`: a saved reply shows
// its activity tree folded to its count, with the thinking, the tool (its escaped input shown
// as typed) and the messages when opened; a Turn that saved a Service card but no reply shows
// the card on a bubble of its own with the Service's link; a card recorded while a Turn runs
// appears on the streaming reply and is still there, from the saved activity, after a reload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tests/testing/chat_page_world.h"
#include "base/testing/matchers.h"
#include "domain/eventlog/public/flow.h"
#include "domain/memory/public/transcript.h"
#include "platform/activityfiles/activity.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace pages = platform::webapp::testing;
namespace memory = domain::memory;
using base::testing::IsOk;
using domain::eventlog::FlowStep;
using domain::eventlog::ServiceActivity;
using testing::TurnScript;
using Record = platform::activityfiles::ActivityRecord<FlowStep>;

constexpr int64_t kActivityT0 = 1736496000000;  // 2025-01-10 08:00 UTC

FlowStep Card(std::string id, std::string name, std::vector<std::string> actions) {
  return FlowStep{.service = ServiceActivity{std::move(id), "default", "main", name, std::move(actions)},
                  .kind = "service",
                  .label = name};
}

// A reply with saved activity, and a Turn that saved a Service card but no reply.
void WriteActivityHistory(const std::string& home) {
  std::string day = "## 2025-01-10 [kind:day]\n\n";
  auto say = [&](int64_t ts, std::string speaker, std::string body, std::string turn) {
    memory::TranscriptTurn t{.ts = ts, .speaker = speaker, .stream = "in-app-default", .body = body, .turn_id = turn};
    if (speaker == "agent") t.agent = memory::AgentTurnMeta{};
    std::string entry = testing::TranscriptEntry(t);
    // The plain reply took 4.2 s, as its saved header says.
    if (turn == "trn-plain" && speaker == "agent") entry.insert(entry.find('\n'), " [latency:4.2s]");
    day += entry;
  };
  say(kActivityT0, "user", "Show me the file", "trn-tree");
  say(kActivityT0 + 60'000, "agent", "Here it is", "trn-tree");
  say(kActivityT0 + 90'000, "user", "Just say hi", "trn-plain");
  say(kActivityT0 + 100'000, "agent", "Hi", "trn-plain");
  say(kActivityT0 + 120'000, "user", "Start the blog", "trn-card");
  base::testing::WriteFileOrDie(home + "/agents/main/memory/2025-01-10.md", day);

  std::string folder = home + "/agents/main/activity";
  Record tree{
      .ts = kActivityT0 + 30'000, .turn_id = "trn-tree", .stream = "in-app-default", .elapsed_ms = 4200, .activity_count = 3};
  tree.flow = {FlowStep{.kind = "thinking", .label = "Thinking", .text = "Let me look"},
               FlowStep{.kind = "tool", .depth = 1, .label = "Read", .summary = "\\u003cnotes.txt\\u003e"},
               FlowStep{.kind = "message", .label = "Message", .text = "Looking"},
               FlowStep{.kind = "message", .label = "Message", .text = "Here it is"}};
  ASSERT_THAT(platform::activityfiles::AppendActivity(folder, tree), IsOk());
  // A plain reply: its one message row is the reply itself, nothing to fold away.
  Record plain{.ts = kActivityT0 + 95'000,
               .turn_id = "trn-plain",
               .stream = "in-app-default",
               .elapsed_ms = 4200,
               .activity_count = 0};
  plain.flow = {FlowStep{.kind = "message", .label = "Message", .text = "Hi"}};
  ASSERT_THAT(platform::activityfiles::AppendActivity(folder, plain), IsOk());
  Record card{.ts = kActivityT0 + 120'000, .turn_id = "trn-card", .stream = "in-app-default"};
  card.flow = {Card("blog", "Blog", {"start", "running at http://127.0.0.1:4000/"})};
  ASSERT_THAT(platform::activityfiles::AppendActivity(folder, card), IsOk());
}

struct ActivityPageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};

  ActivityPageWorld() {
    WriteActivityHistory(chat.home);
    // The live Turn waits for "goS" while the test records its Service card.
    chat.fake.SetTurn(1, TurnScript()
                             .Emit(testing::InitLine("sess-new"))
                             .Emit(testing::TextLine("Starting the shop"))
                             .Await("goS")
                             .Emit(testing::ResultLine("sess-new", "The shop runs")));
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }

  // What a Service tool does during the running Turn: record the shop's card on it.
  void RecordShopCard() {
    domain::conversation::Owner& owner = MUST(chat.set->Ensure("default"))->conversation();
    std::string turn;
    for (int i = 0; i < 500 && turn.empty(); ++i) {
      turn = owner.GetChatStreamState("main", "in-app-default").in_flight_turn_id;
      if (turn.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(turn.empty());
    FlowStep card = Card("shop", "Shop", {"start", "running at https://shop.example.test/"});
    int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_THAT(owner.RecordServiceActivity("main", "in-app-default", turn, now, *card.service), IsOk());
  }
};

const char* kTree = "#chat-history .chat-bubble[data-turn=\"trn-tree\"]";
const char* kCardBubble = "#chat-history .chat-bubble[data-turn=\"trn-card\"]";

TEST(ChatActivityPageTest, RealWindowShowsActivityTreesAndServiceCards) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  ActivityPageWorld world;
  base::Error ran = pages::RunWindow(world.Options(), [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    auto q = [](const std::string& sel) { return "document.querySelector('" + sel + "')"; };
    page.Open("chat", "#chat-body");
    // The saved tree, folded to its count; opened, its rows.
    std::string tree = kTree;
    page.Wait(q(tree + " .chat-activity-summary") + "?.textContent ?? null", "\"3 activities\"");
    // A plain reply shows no tree: "0 activities" would open onto the reply again.
    page.Wait(q("#chat-history .chat-bubble[data-turn=\"trn-plain\"] .chat-text") + "?.textContent ?? null", "\"Hi\"");
    page.Wait("!!" + q("#chat-history .chat-bubble[data-turn=\"trn-plain\"] .chat-activity-summary"), "false");
    // Its time once: the whole Turn took no longer than the reply.
    page.Wait(q("#chat-history .chat-bubble[data-turn=\"trn-plain\"] .chat-meta") + "?.textContent ?? null",
              "\"4.2s\"");
    page.Wait(q(tree + " details") + ".open", "false");
    page.Run(q(tree + " .chat-activity-summary") + ".click()");
    page.Wait(q(tree + " details") + ".open", "true");
    page.Wait("[..." + std::string("document.querySelectorAll('") + tree +
                  " .chat-step')].map(e => e.dataset.kind).join(',')",
              "\"thinking,tool,message,message\"");
    page.Wait(q(tree + " .chat-step.tool .chat-step-detail") + ".textContent", "\" <notes.txt>\"");
    page.Wait(q(tree + " .chat-meta") + "?.textContent.includes('4.2s total') ?? null", "true");
    // The card of the Turn without a reply, on a bubble of its own, with its link.
    std::string card = kCardBubble;
    page.Wait(q(card + " .chat-service-name") + "?.textContent ?? null", "\"Blog\"");
    page.Wait(q(card + " a.chat-service-url") + ".getAttribute('href')", "\"http://127.0.0.1:4000/\"");
    page.Screenshot("chat-activity");

    // A card recorded while the Turn runs shows on the streaming reply.
    page.Fill("#chat-body", "Start the shop");
    page.Click("#chat-send");
    page.Wait("document.querySelector('.chat-message.agent:last-of-type .chat-text')?.textContent ?? null",
              "\"Starting the shop\"");
    world.RecordShopCard();
    page.Wait(q(".chat-message.agent:last-of-type .chat-service-name") + "?.textContent ?? null", "\"Shop\"");
    page.Wait(q(".chat-message.agent:last-of-type .chat-activity") + ".dataset.running", "\"true\"");
    world.chat.fake.Go("goS");
    page.Wait(q(".chat-message.agent:last-of-type .chat-text") + "?.textContent ?? null", "\"The shop runs\"");
    page.Wait(q(".chat-message.agent:last-of-type .chat-activity") + "?.dataset.running ?? null", "\"false\"");
    page.Wait(q(".chat-message.agent:last-of-type a.chat-service-url") + "?.getAttribute('href') ?? null",
              "\"https://shop.example.test/\"");
    // After a reload the reply carries the card from its saved activity.
    page.Run("window.__reloading = true; location.reload()");
    page.Wait("window.__reloading === undefined && document.readyState === 'complete'", "true");
    page.Open("chat", "#chat-body");
    page.Wait(
        "[...document.querySelectorAll('#chat-history .chat-bubble')].some(b => "
        "b.textContent.includes('The shop runs') && "
        "b.querySelector('.chat-service-name')?.textContent === 'Shop')",
        "true");
  });
  EXPECT_THAT(ran, IsOk());
}

TEST(ChatActivityPageTest, ChromiumShowsActivityTreesAndServiceCards) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  ActivityPageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  // The script asks for the shop's card by creating "record-card" in the fake's folder.
  std::atomic<bool> done{false};
  std::thread recorder([&] {
    std::string ask = world.chat.fake.dir() + "/record-card";
    while (!done.load() && !std::filesystem::exists(ask)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done.load()) world.RecordShopCard();
  });
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/chat_activity_page.js",
                                              {pages::OutputPath("chat-activity-chromium.png"), world.chat.fake.dir()});
  done.store(true);
  recorder.join();
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
}

}  // namespace
}  // namespace app
