// The chat page in the real window (on a private Xvfb when no display is set) and in Debian's
// chromium through the tailnet stand-in, over the real chat service, Profile runtime set and
// Claude adapter running a fake `claude` that waits between its chunks until the test lets it
// go: chunks show as they come, the tool row, the clean reply without its backstage block; a
// second message sent meanwhile queues and is taken back; Stop keeps the partial reply.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "app/dashboard/dashboard.h"
#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "domain/dashboard/ui/binding.h"
#include "domain/memory/ui/binding.h"
#include "domain/memory/ui/service.h"
#include "domain/storage/ui/binding.h"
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
using base::testing::IsOk;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TurnScript;

// The first Turn streams a sentence, waits for "go1", runs a tool, streams a sentence whose
// backstage marker is split across two chunks (waiting for "go2" in between) and ends; the
// second streams a partial reply and waits until it is stopped.
void ScriptTurns(testing::FakeClaude& fake) {
  fake.SetTurn(
      1, TurnScript()
             .Emit(testing::InitLine("sess-1"))
             .Emit(testing::MessageStartLine())
             .Emit(testing::TextLine("Let me look. "))
             .Await("go1")
             .Emit(testing::ToolUseLine("tu1", "mcp__tarnwick__get_topic", R"({"topic":"weather"})"))
             .Emit(testing::ToolResultLine("tu1", "sunny"))
             .Emit(testing::TextLine("It is sunny.<tarn"))
             .Await("go2")
             .Emit(testing::TextLine("wick:note>kept back</tarnwick:note>"))
             .Emit(testing::ResultLine("sess-1", "Let me look. It is sunny.<tarnwick:note>kept back</tarnwick:note>")));
  fake.SetTurn(
      2, TurnScript().Emit(testing::InitLine("sess-1")).Emit(testing::TextLine("A partial answer")).Await("never"));
}

struct PageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};

  PageWorld() { ScriptTurns(chat.fake); }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }
  // What both runs leave behind: the transcript and the saved session.
  void ExpectStored() {
    std::string transcript = chat.Transcript();
    EXPECT_THAT(transcript, HasSubstr("What is the weather?"));
    EXPECT_THAT(transcript, HasSubstr("It is sunny."));
    EXPECT_THAT(transcript, Not(HasSubstr("kept back")));
    EXPECT_THAT(transcript, Not(HasSubstr("Second thoughts")));  // taken back, never sent
    auto saved = chat.sessions->Get("main", "in-app-default", "claude");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->session_id, "sess-1");
  }
};

std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

TEST(ChatPageTest, RealWindowStreamsQueuesTakesBackAndStops) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PageWorld world;
  EXPECT_THAT(pages::RunWindow(
                  world.Options(),
                  [&](host::Host& h, gui::Window& window) {
                    gui::Application& app = h.app();
                    auto wait = [&](const std::string& script, const std::string& want) {
                      EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
                    };
                    auto run = [&](const std::string& script) {
                      ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk());
                    };
                    auto type = [&](const std::string& text) {
                      run("document.querySelector('#chat-body').value = " + base::json::Marshal(text).value_or("''"));
                    };
                    const std::string agent_text = Text(".chat-message.agent:last-of-type .chat-text");
                    wait("!!document.querySelector('#nav-chat')", "true");
                    run("document.querySelector('#nav-chat').click()");
                    wait("!!document.querySelector('#chat-body')", "true");
                    wait("document.querySelector('#chat-agent').value", "\"main\"");

                    // Enter sends; the first chunk shows while the CLI still works.
                    type("What is the weather?");
                    run("document.querySelector('#chat-body').dispatchEvent(new KeyboardEvent('keydown', {key: "
                        "'Enter', bubbles: "
                        "true}))");
                    wait(Text(".chat-message.user .chat-text"), "\"What is the weather?\"");
                    wait(agent_text, "\"Let me look. \"");
                    wait("!!document.querySelector('#chat-stop')", "true");
                    wait("document.querySelector('#chat-body').value", "\"\"");

                    // A second message waits behind the running Turn and can be taken back.
                    type("Second thoughts");
                    run("document.querySelector('#chat-send').click()");
                    wait(Text("#chat-queued-body"), "\"Second thoughts\"");
                    run("document.querySelector('#chat-take-back').click()");
                    wait("!!document.querySelector('#chat-queued')", "false");
                    wait("document.querySelector('#chat-body').value", "\"Second thoughts\"");
                    type("");

                    // The tool row, then the text up to a possible marker; the rest is held back.
                    world.chat.fake.Go("go1");
                    wait(Text(".chat-tool-name"), "\"get_topic\"");
                    wait("document.querySelector('.chat-tool-input').textContent.includes('weather')", "true");
                    wait("/^\\d+ ms$/.test(document.querySelector('.chat-tool-ms').textContent)", "true");
                    wait(agent_text, "\"Let me look. It is sunny.\"");
                    world.chat.fake.Go("go2");
                    wait("document.querySelector('.chat-message.agent').dataset.state", "\"completed\"");
                    wait(agent_text, "\"Let me look. It is sunny.\"");
                    // The reply just finished shows its figures without leaving the chat.
                    wait(
                        "(document.querySelector('.chat-message.agent .chat-meta')?.textContent ?? '')"
                        ".includes('7 in \u00b7 5 out')",
                        "true");
                    wait("!!document.querySelector('#chat-stop')", "false");
                    EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-completed"), IsOk());

                    // Stop keeps what came of the reply.
                    type("Tell me more");
                    run("document.querySelector('#chat-send').click()");
                    wait(agent_text, "\"A partial answer\"");
                    run("document.querySelector('#chat-stop').click()");
                    wait("document.querySelector('.chat-message.agent:last-of-type').dataset.state", "\"canceled\"");
                    wait(agent_text, "\"A partial answer\"");
                    wait(Text(".chat-message.agent:last-of-type .chat-stopped"), "\"Stopped.\"");
                    // Visiting the page again leaves one subscription per event.
                    run("document.querySelector('#nav-dashboard').click()");
                    run("document.querySelector('#nav-chat').click()");
                    wait("window._tarnwick.listenerCount('chat:reply-chunk')", "1");
                  }),
              IsOk());
  world.ExpectStored();
}

// A CLI that stops with exit status 1 after part of its reply: the part stays, one sentence says
// what failed, and the error itself waits behind Details; all three come back after a restart.
TEST(ChatPageTest, AFailedReplyKeepsWhatCameAndSaysWhatFailedAlsoAfterARestart) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PageWorld world;
  world.chat.fake.SetTurn(1, TurnScript()
                                 .Emit(testing::InitLine("sess-1"))
                                 .Emit(testing::MessageStartLine())
                                 .Emit(testing::TextLine("I registered the **Docs preview** Service."))
                                 .Exit(1, "the model endpoint went away"));
  const std::string sentence = "\"Claude Code stopped with exit status 1.\"";
  auto expect_failure = [&](pages::WindowPage& page, const std::string& reply) {
    page.Wait("document.querySelector('" + reply + " .chat-text')?.textContent ?? null",
              "\"I registered the Docs preview Service.\"");
    page.Wait("document.querySelector('" + reply + " .chat-failed')?.textContent ?? null", sentence);
    page.Wait("document.querySelector('" + reply + " .chat-failure-detail summary')?.textContent ?? null",
              "\"Details\"");
    page.Wait("document.querySelector('" + reply + " .chat-failure-detail').open", "false");
    page.Wait("document.querySelector('" + reply + " .chat-failure-detail pre').textContent.includes('exit status 1')",
              "true");
  };
  EXPECT_THAT(pages::RunWindow(world.Options(),
                               [&](host::Host& h, gui::Window& window) {
                                 pages::WindowPage page(h, window);
                                 page.Open("chat", "#chat-body");
                                 page.Run("document.querySelector('#chat-body').value = 'Register the docs'");
                                 page.Click("#chat-send");
                                 page.Wait("document.querySelector('.chat-message.agent')?.dataset.state ?? null",
                                           "\"failed\"");
                                 expect_failure(page, ".chat-message.agent");
                                 page.Screenshot("chat-failed-reply");
                                 page.Run("document.querySelector('.chat-failure-detail').open = true");
                                 page.Screenshot("chat-failed-reply-details");
                               }),
              IsOk());
  ASSERT_TRUE(world.chat.WaitIdle());
  world.chat.Restart();
  EXPECT_THAT(pages::RunWindow(world.Options(),
                               [&](host::Host& h, gui::Window& window) {
                                 pages::WindowPage page(h, window);
                                 page.Open("chat", "#chat-body");
                                 expect_failure(page, ".chat-bubble.failed[data-role=\"agent\"]");
                                 page.Screenshot("chat-failed-reply-after-restart");
                               }),
              IsOk());
}

// A reply that comes back while the Agent's memory folder takes no writes is kept: the chat says
// so, a chat opened again shows it with that sentence, and once the folder can be written the
// reply is saved on its own and the sentence goes, without another message or a reload.
TEST(ChatPageTest, AKeptReplyIsShownAsNotSavedUntilItIsSaved) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PageWorld world;
  world.chat.fake.SetTurn(1, TurnScript()
                                 .Emit(testing::InitLine("sess-1"))
                                 .Emit(testing::MessageStartLine())
                                 .Emit(testing::TextLine("The answer is 42."))
                                 .Await("go")
                                 .Emit(testing::ResultLine("sess-1", "The answer is 42.")));
  // A folder where a transcript append writes its intent fails every append.
  const std::string blocker = world.chat.home + "/agents/main/memory/.transcript-append";
  const std::string sentence = base::json::Marshal(std::string(domain::conversation::kReplyNotSavedText)).value();
  const std::string bubble = ".chat-bubble[data-role=\"agent\"]";
  EXPECT_THAT(pages::RunWindow(world.Options(),
                               [&](host::Host& h, gui::Window& window) {
                                 pages::WindowPage page(h, window);
                                 page.Open("chat", "#chat-body");
                                 page.Run("document.querySelector('#chat-body').value = 'What is the answer?'");
                                 page.Click("#chat-send");
                                 page.Wait("document.querySelector('.chat-message.agent')?.dataset.state ?? null",
                                           "\"streaming\"");
                                 std::filesystem::create_directories(blocker);
                                 world.chat.fake.Go("go");
                                 page.Wait("document.querySelector('.chat-message.agent .chat-failed')?.textContent ?? null",
                                           sentence);
                                 // Opened again: the kept reply with its sentence.
                                 page.Click("#nav-settings");
                                 page.Click("#nav-chat");
                                 page.Wait("document.querySelector('" + bubble + " .chat-failed')?.textContent ?? null",
                                           sentence);
                                 page.Wait("document.querySelector('" + bubble + " .chat-text')?.textContent ?? null",
                                           "\"The answer is 42.\"");
                                 page.Screenshot("chat-kept-reply");
                                 std::filesystem::remove(blocker);
                                 page.Wait("!!document.querySelector('" + bubble + ".failed')", "false");
                                 page.Wait("document.querySelector('" + bubble + " .chat-text')?.textContent ?? null",
                                           "\"The answer is 42.\"");
                                 page.Wait("document.querySelectorAll('.chat-bubble, .chat-message').length", "2");
                                 page.Screenshot("chat-kept-reply-saved");
                               }),
              IsOk());
  EXPECT_THAT(world.chat.Transcript(), HasSubstr("The answer is 42."));
}

// The CLI's own lines about a model server that fails, in the shapes Claude Code writes: a line
// per retry while it waits, then either the error result whose sentence is the server's, or
// nothing more than its exit status. The Turn shows each retry as it comes with Stop, the
// Memory page says the Agent is working meanwhile, and the failure leads with the best sentence
// there is, the chain once behind Details.
TEST(ChatPageTest, TheCLIsRetriesShowAsTheyComeAndItsFailureSaysWhatFailed) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PageWorld world;
  domain::memory::ui::MemoryService memory{world.chat.set.get()};
  auto retry = [](int attempt) {
    return R"({"type":"system","subtype":"api_retry","attempt":)" + std::to_string(attempt) +
           R"(,"max_retries":10,"retry_delay_ms":616,"error_status":500,"error":"server_error","session_id":"sess-1"})";
  };
  const std::string said =
      "API Error: 500 Internal server error. This is a server-side issue, usually temporary — try again in a "
      "moment.";
  const std::string error_result =
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":500,"result":")" + said +
      R"(","session_id":"sess-1","total_cost_usd":0})";
  world.chat.fake.SetTurn(1, TurnScript()
                                 .Emit(testing::InitLine("sess-1"))
                                 .Emit(retry(1))
                                 .Emit(retry(2))
                                 .Emit(retry(3))
                                 .Await("go1")
                                 .Emit(error_result)
                                 .Exit(1));
  world.chat.fake.SetTurn(2, TurnScript().Emit(testing::InitLine("sess-1")).Emit(retry(1)).Await("go2").Exit(1));
  world.chat.fake.SetTurn(3, TurnScript().Emit(testing::InitLine("sess-1")).Await("never"));
  std::unique_ptr<app::dashboard::DashboardComposition> dash =
      app::dashboard::ComposeDashboard(*world.chat.set, nullptr, world.chat.set.get());
  host::HostOptions options = world.Options();
  options.services.push_back(domain::memory::ui::MemoryBinding().For(memory));
  options.services.push_back(domain::dashboard::ui::DashboardBinding().For(*dash->service));
  options.services.push_back(domain::storage::ui::StorageBinding().For(*dash->storage));
  EXPECT_THAT(pages::RunWindow(
                  options,
                  [&](host::Host& h, gui::Window& window) {
                    pages::WindowPage page(h, window);
                    page.Open("chat", "#chat-body");
                    page.Run("document.querySelector('#chat-body').value = 'Hello'");
                    page.Click("#chat-send");
                    page.Wait(Text(".chat-message.agent .chat-retry"),
                              "\"The model's server answered 500. Claude Code is trying again (attempt 3 of 10).\"");
                    page.Wait("!!document.querySelector('#chat-stop')", "true");
                    page.Screenshot("chat-retrying");
                    world.chat.fake.Go("go1");
                    page.Wait("document.querySelector('.chat-message.agent')?.dataset.state ?? null", "\"failed\"");
                    page.Wait(Text(".chat-message.agent .chat-failed"), base::json::QuoteString(said, false));
                    page.Wait("!!document.querySelector('.chat-message.agent .chat-retry')", "false");
                    page.Wait(
                        "(t => t.split('API Error: 500').length - 1)(document.querySelector('.chat-message.agent "
                        ".chat-failure-detail pre').textContent)",
                        "1");
                    page.Run("document.querySelector('.chat-failure-detail').open = true");
                    page.Screenshot("chat-failed-server-sentence");

                    // Another page says the Agent works while the CLI retries, and then that it is idle.
                    ASSERT_TRUE(world.chat.WaitIdle());
                    page.Run("document.querySelector('#chat-body').value = 'Again'");
                    page.Click("#chat-send");
                    page.Wait(Text(".chat-message.agent:last-of-type .chat-retry"),
                              "\"The model's server answered 500. Claude Code is trying again (attempt 1 of 10).\"");
                    page.Click("#nav-memory");
                    page.Wait(Text("#memory-status"), "\"Working: replying in the chat\"");
                    page.Screenshot("memory-working");
                    page.Click("#nav-dashboard");
                    page.Wait(Text(".agent-card .agent-state"), "\"Working\"");
                    page.Screenshot("dashboard-working");
                    // Back in the chat, the Turn still says what the CLI is doing.
                    page.Click("#nav-chat");
                    page.Wait(Text(".chat-message.agent:last-of-type .chat-retry"),
                              "\"The model's server answered 500. Claude Code is trying again (attempt 1 of 10).\"");
                    page.Wait("!!document.querySelector('#chat-stop')", "true");
                    page.Click("#nav-memory");
                    world.chat.fake.Go("go2");
                    page.Wait(Text("#memory-status"), "\"Idle\"");
                    page.Click("#nav-dashboard");
                    page.Wait("document.querySelector('.agent-card')?.classList.contains('working') ?? null", "false");
                    page.Click("#nav-chat");
                    page.Wait(
                        "(b => b[b.length - 1]?.querySelector('.chat-failed')?.textContent ?? null)("
                        "document.querySelectorAll('[data-role=agent]'))",
                        "\"The model's server answered 500, and Claude Code stopped trying.\"");

                    // Stopped before anything came: it says so once, with nothing to copy.
                    ASSERT_TRUE(world.chat.WaitIdle());
                    page.Run("document.querySelector('#chat-body').value = 'Wait for it'");
                    page.Click("#chat-send");
                    page.Wait("!!document.querySelector('#chat-stop')", "true");
                    page.Click("#chat-stop");
                    const std::string last = ".chat-message.agent:last-of-type";
                    page.Wait("document.querySelector('" + last + "')?.dataset.state ?? null", "\"canceled\"");
                    page.Wait(Text(last + " .chat-stopped"), "\"Stopped before a reply.\"");
                    page.Wait("[!!document.querySelector('" + last + " .chat-text'), !!document.querySelector('" +
                                  last + " .chat-actions')]",
                              "[false,false]");
                    page.Screenshot("chat-stopped-before-reply");
                  }),
              IsOk());
}

// A remote browser: the same conversation through the tailnet stand-in and a stand-in login.
TEST(ChatPageTest, ChromiumStreamsQueuesTakesBackAndStops) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  PageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/chat_page.js",
                                              {pages::OutputPath("chat-chromium.png"), world.chat.fake.dir()});
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  world.ExpectStored();
}

}  // namespace
}  // namespace app
