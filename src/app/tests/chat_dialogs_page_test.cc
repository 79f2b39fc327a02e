// The Agent's permission requests and questions on the chat page, in the real window (on a
// private Xvfb when no display is set) and in Debian's chromium through the tailnet stand-in,
// over the real chat service, Profile runtime set and Claude adapter on a fake `claude`: an
// Edit waits for the permission dialog and is denied with a message; the CLI's questions are
// answered (a refused answer keeps the dialog open; in the window, after a reload while they
// wait, and the saved Turn then shows the message, the answers and the reply); a secret
// question asked through the Owner's broker takes a password field, and only "(answer hidden)"
// shows. A tool call shows its title on the card and its result in its row; one the CLI's
// permission mode refused says so, with a link to the setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/agents_owners.h"
#include "app/tests/testing/chat_world.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "domain/agents/ui/binding.h"
#include "domain/settings/settings.h"
#include "domain/settings/ui/binding.h"
#include "domain/settings/ui/service.h"
#include "platform/imageasset/uploads.h"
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
namespace invokers = platform::invokers;
using base::testing::IsOk;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake asks to edit a file, then two questions, saving each control response it reads.
void ScriptTurn(testing::FakeClaude& fake) {
  std::string edit =
      R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool","tool_name":"Edit",)"
      R"("tool_use_id":"tu1","input":{"file_path":"/notes/todo.txt","old_string":"old line","new_string":"new line"}}})";
  std::string ask =
      R"({"type":"control_request","request_id":"req-2","request":{"subtype":"can_use_tool",)"
      R"("tool_name":"AskUserQuestion","tool_use_id":"tu2","input":{"questions":[)"
      R"({"question":"Which days?","header":"Days","multiSelect":true,"options":[{"label":"Mon","description":"start"},{"label":"Tue","description":"busy"}]},)"
      R"({"question":"Colour?","header":"Colour","multiSelect":false,"options":[{"label":"Red","description":""},{"label":"Blue","description":""}]}]}}})";
  std::string script = "emit '" + testing::InitLine("sess-1") + "'\n" + "emit '" + testing::MessageStartLine() + "'\n" +
                       "emit '" + edit + "'\n" + "read -r r; printf '%s\\n' \"$r\" > \"$d/resp-1\"\n" + "emit '" + ask +
                       "'\n" + "read -r r; printf '%s\\n' \"$r\" > \"$d/resp-2\"\n" + "emit '" +
                       testing::TextLine("Done.") + "'\n" + "emit '" + testing::ResultLine("sess-1", "Done.") + "'\n";
  base::testing::WriteFileOrDie(fake.dir() + "/turn-1.sh", script);
}

struct DialogsPageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.path()};
  platform::webapp::events::HostEventDispatcher dispatcher;
  testing::ChatWorld chat{dispatcher.Emitter()};
  base::Result<domain::conversation::AnsweredQuestions> secret = base::Errorf("not asked");
  std::thread asker;

  DialogsPageWorld() { ScriptTurn(chat.fake); }
  ~DialogsPageWorld() {
    if (asker.joinable()) asker.join();
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.dispatcher = &dispatcher;
    return options;
  }
  // A secret question put to the user through the Owner's broker, as a CLI's would be.
  void AskSecret() {
    asker = std::thread([this] {
      auto owner = chat.set->ResolveConversation("default", "main");
      if (!owner.ok()) {
        secret = owner.error();
        return;
      }
      invokers::QuestionRequest q{.tool_call_id = "tu-secret"};
      q.questions.push_back({.id = "0", .text = "API token?", .allow_other = true, .secret = true});
      auto [ctx, cancel] = base::WithDeadline(
          base::Context::Background(), base::RealClock().SteadyNow() + std::chrono::seconds(60), base::RealClock());
      secret = (*owner)->AwaitQuestions(
          ctx, {.agent_id = "main", .stream = "in-app-default", .turn_id = "trn-secret", .invoker = "claude"}, q);
      cancel();
    });
  }
  void ExpectAnswered() {
    if (asker.joinable()) asker.join();
    std::string deny = base::testing::ReadFileOrDie(chat.fake.dir() + "/resp-1");
    EXPECT_THAT(deny, HasSubstr(R"("behavior":"deny")"));
    EXPECT_THAT(deny, HasSubstr(R"("message":"not that file")"));
    std::string answers = base::testing::ReadFileOrDie(chat.fake.dir() + "/resp-2");
    EXPECT_THAT(answers, HasSubstr(R"("Which days?":"Mon, Tue, Wed")"));
    EXPECT_THAT(answers, HasSubstr(R"("Colour?":"Red")"));
    std::string transcript = chat.Transcript();
    EXPECT_THAT(transcript, HasSubstr("> Which days?\n\nMon, Tue, Wed\n\n> Colour?\n\nRed"));
    ASSERT_THAT(secret.error(), IsOk());
    ASSERT_EQ(secret->reply.answers.size(), 1u);
    EXPECT_EQ(secret->reply.answers[0].other, "hunter2");
    EXPECT_EQ(secret->body, "> API token?\n\n(answer hidden)");
  }
};

std::string DialogsText(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

// The chat page in the window, driven by scripts.
struct WindowPage {
  gui::Application& app;
  gui::Window& window;

  void Wait(const std::string& script, const std::string& want) {
    EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
  }
  void Run(const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); }
  void Click(const std::string& sel) { Run("document.querySelector('" + sel + "').click()"); }
  void Fill(const std::string& sel, const std::string& text) {
    Run("document.querySelector('" + sel + "').value = " + base::json::Marshal(text).value_or("''"));
  }
  // Opens the chat and sends `body` to the Agent.
  void Send(const std::string& body) {
    Wait("!!document.querySelector('#nav-chat')", "true");
    Click("#nav-chat");
    Wait("!!document.querySelector('#chat-body')", "true");
    Fill("#chat-body", body);
    Click("#chat-send");
  }
};

TEST(ChatDialogsPageTest, RealWindowAnswersPermissionsAndQuestions) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  DialogsPageWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            WindowPage page{app, window};
            page.Send("Tidy my notes");

            // The permission dialog: the file, its diff, no Always allow; denied with a message.
            page.Wait(DialogsText("#chat-permission-title"), "\"The Agent wants to change a file\"");
            page.Wait(DialogsText("#chat-permission dd[data-field=file]"), "\"/notes/todo.txt\"");
            page.Wait("document.querySelector('#chat-permission-diff .add').textContent", "\"+ new line\"");
            page.Wait("!!document.querySelector('#chat-permission-always')", "false");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-permission"), IsOk());
            page.Fill("#chat-permission-message", "  not that file  ");
            page.Click("#chat-permission-deny");

            // Reopened while the questions wait: the dialog comes back from the stream's state.
            page.Wait(DialogsText("#chat-question-0 legend"), "\"Days\"");
            page.Run("window.__reloading = true; location.reload()");
            page.Wait("window.__reloading === undefined && document.readyState === 'complete'", "true");
            page.Wait("!!document.querySelector('#nav-chat')", "true");
            page.Click("#nav-chat");

            // The questions: an incomplete answer is refused and the dialog stays.
            page.Wait(DialogsText("#chat-question-0 legend"), "\"Days\"");
            page.Wait("document.querySelector('#chat-question-0-option-0').type", "\"checkbox\"");
            page.Wait("document.querySelector('#chat-question-1-option-0').type", "\"radio\"");
            page.Wait("!!document.querySelector('#chat-permission')", "false");
            page.Click("#chat-question-0-option-0");
            page.Click("#chat-question-0-option-1");
            page.Fill("#chat-question-other-0", " Wed ");
            page.Click("#chat-question-answer");
            page.Wait("document.querySelector('#chat-question-error').textContent === 'Answer \\u201cColour?\\u201d.'",
                      "true");
            page.Click("#chat-question-1-option-0");
            page.Click("#chat-question-answer");
            page.Wait("!!document.querySelector('#chat-question')", "false");
            // Once the Turn is over, its saved form holds the message sent before the reload, the
            // answers given after it and the reply, each once.
            page.Wait(
                "[...document.querySelectorAll('#chat-history .chat-bubble')].map(b => b.dataset.role + ': ' + "
                "b.querySelector('.chat-text')?.textContent).join(' | ') + ' + ' + "
                "document.querySelectorAll('.chat-message').length",
                "\"user: Tidy my notes | user: > Which days?\\n\\nMon, Tue, Wed\\n\\n> Colour?\\n\\nRed | "
                "agent: Done. + 0\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-questions-recovered"), IsOk());

            // A secret question: a password field; the chat shows only that it was answered.
            world.AskSecret();
            page.Wait("document.querySelector('#chat-question-other-0')?.type ?? null", "\"password\"");
            page.Fill("#chat-question-other-0", "hunter2");
            page.Click("#chat-question-answer");
            page.Wait("!!document.querySelector('#chat-question')", "false");
            page.Wait(
                "document.querySelector('.chat-message.user:last-of-type .chat-text')?.textContent === "
                "'> API token?\\n\\n(answer hidden)'",
                "true");
            page.Wait("document.body.textContent.includes('hunter2')", "false");
          }),
      IsOk());
  world.ExpectAnswered();
}

// One Turn of three tool calls of Tarnwick's own: the first asks through the permission prompt
// and runs once allowed; the second is refused because auto mode cannot run in this session,
// in the words Claude Code writes then (an error result, noted as a rejection by the
// configuration); the third is refused by the mode in the classic way, announced on a line of
// its own. The reply still comes whole, and the CLI then ends with status 1.
void ScriptRefusal(testing::FakeClaude& fake) {
  std::string ask =
      R"({"type":"control_request","request_id":"req-1","request":{"subtype":"can_use_tool",)"
      R"("tool_name":"mcp__tarnwick__register_service","display_name":"Register Service","tool_use_id":"tu1",)"
      R"("input":{"name":"Docs preview","port":8080}}})";
  std::string unavailable =
      "Auto mode is unavailable: its safety check does not run for this session, so "
      "mcp__tarnwick__start_service was not run";
  std::string refused =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" + unavailable +
      R"(","is_error":true,"tool_use_id":"tu2"}]},)"
      R"("parent_tool_use_id":null,"tool_use_result":"Error: )" +
      unavailable +
      R"(",)"
      R"("tool_result_meta":[{"id":"tu2","non_execution_kind":"permission-rule","permission_decision":{"decision":"reject","source":"config"}}]})";
  std::string announced =
      R"({"type":"system","subtype":"permission_denied","tool_name":"mcp__tarnwick__list_agents","tool_use_id":"tu3",)"
      R"("decision_reason_type":"asyncAgent","decision_reason":"no approval surface in this session","message":"Permission for this tool use was denied."})";
  std::string denied =
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"Permission for this tool use was denied.","is_error":true,"tool_use_id":"tu3"}]}})";
  std::string script =
      "emit '" + testing::InitLine("sess-1") + "'\n" + "emit '" + testing::MessageStartLine() + "'\n" + "emit '" +
      testing::ToolUseLine("tu1", "mcp__tarnwick__register_service", R"({"name":"Docs preview","port":8080})") + "'\n" +
      "emit '" + ask + "'\n" + "read -r r; printf '%s\\n' \"$r\" > \"$d/resp-1\"\n" + "emit '" +
      testing::ToolResultLine("tu1", "Registered Docs preview on port 8080.") + "'\n" + "emit '" +
      testing::ToolUseLine("tu2", "mcp__tarnwick__start_service", R"({"id":"svc-1"})") + "'\n" + "emit '" + refused +
      "'\n" + "emit '" + testing::ToolUseLine("tu3", "mcp__tarnwick__list_agents", "{}") + "'\n" + "emit '" +
      announced + "'\n" + "emit '" + denied + "'\n" + "emit '" + testing::TextLine("I could not start it.") + "'\n" +
      "emit '" + testing::ResultLine("sess-1", "I could not start it.") + "'\nexit 1\n";
  base::testing::WriteFileOrDie(fake.dir() + "/turn-1.sh", script);
}

struct RefusalPageWorld {
  // Before the chat world: its threads read the environment from their start, and a variable
  // added while one of them reads can move the environment under it.
  base::testing::TempDir page_dir;
  pages::PageEnvironment page_env{page_dir.Join("xdg")};
  platform::webapp::events::HostEventDispatcher dispatcher;
  domain::settings::Owner settings;
  testing::ChatWorld chat{dispatcher.Emitter(), &settings};
  platform::imageasset::UploadManager uploads;
  domain::settings::ui::SettingsService settings_service{settings, uploads, dispatcher.Emitter()};
  AgentsUIOwners agent_owners{*chat.set};
  domain::agents::ui::AgentsService agents_service{&agent_owners, dispatcher.Emitter(),
                                                   [](const std::string&) { return base::Error(); }};

  RefusalPageWorld() { ScriptRefusal(chat.fake); }
  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat.chat));
    options.services.push_back(domain::settings::ui::SettingsBinding().For(settings_service));
    options.services.push_back(domain::agents::ui::AgentsBinding().For(agents_service));
    // Claude Code on, Codex off, as the AI tools service tells the page.
    runtime::Service setup;
    setup.name = "providers.SetupService";
    setup.methods.emplace_back("LastVersions", [](const base::Context&, const base::json::Value&) {
      return base::json::Parse(R"([{"cli":"claude","enabled":true},{"cli":"codex","enabled":false}])");
    });
    options.services.push_back(std::move(setup));
    options.dispatcher = &dispatcher;
    return options;
  }
};

// Whether the element's box lies wholly inside the window.
std::string InView(const std::string& selector) {
  return "(r => r.top >= 0 && r.bottom <= innerHeight)(document.querySelector('" + selector +
         "').getBoundingClientRect())";
}

TEST(ChatDialogsPageTest, RealWindowNamesToolsAndSaysWhenThePermissionModeRefusedOne) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  RefusalPageWorld world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            WindowPage page{app, window};
            page.Send("Start my docs preview");

            // The card names the tool by its title; the raw name is among the details.
            page.Wait(DialogsText("#chat-permission-title"),
                      "\"The Agent wants to use \u201cRegister a Service\u201d\"");
            page.Wait(DialogsText("#chat-permission dd[data-field=tool]"), "\"mcp__tarnwick__register_service\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-permission-title"), IsOk());
            page.Click("#chat-permission-allow-once");

            // The reply came whole: the CLI's status 1 after the refusals does not fail it.
            const std::string ran = ".chat-tool[data-tool=tu1]";
            const std::string unavailable = ".chat-tool[data-tool=tu2]";
            const std::string refused = ".chat-tool[data-tool=tu3]";
            page.Wait("document.querySelector('.chat-message.agent')?.dataset.state ?? null", "\"completed\"");
            page.Wait(DialogsText(".chat-message.agent .chat-text"), "\"I could not start it.\"");
            page.Wait("!!document.querySelector('.chat-failed, .chat-failure')", "false");
            // The allowed call shows its result, folded.
            page.Wait(DialogsText(ran + " .chat-tool-output pre"), "\"Registered Docs preview on port 8080.\"");
            page.Wait("document.querySelector('" + ran + " .chat-tool-output').open", "false");
            page.Wait("!!document.querySelector('" + ran + " .chat-tool-refused')", "false");
            // Auto mode that cannot run here is said once for the reply, with the way out.
            page.Wait(DialogsText(unavailable + " .chat-tool-ms"), "\"refused\"");
            page.Wait("!!document.querySelector('" + unavailable + " .chat-tool-refused')", "false");
            page.Wait("document.querySelectorAll('.chat-mode-refusal').length", "1");
            page.Wait(DialogsText(".chat-mode-refusal p"),
                      "\"Claude Code's auto mode can't run with this account or endpoint, so it refused every tool "
                      "this Agent tried.\"");
            page.Wait(DialogsText(".chat-mode-ask"), "\"Switch to \u201cAlways ask\u201d\"");
            // The classic refusal says which setting to change.
            page.Wait(DialogsText(refused + " .chat-tool-ms"), "\"refused\"");
            page.Wait("document.querySelector('" + refused +
                          " .chat-tool-refused').textContent.startsWith("
                          "'The permission mode refused \u201cList Agents\u201d, so the Agent could not use it.')",
                      "true");
            page.Wait(DialogsText(refused + " .chat-tool-settings"), "\"Open Settings \u203a Agent defaults\"");
            page.Wait(DialogsText(unavailable + " .chat-tool-output summary"), "\"Error\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-tool-refused"), IsOk());

            // One click sets Claude Code's default to "Always ask", in place, and says where it
            // is changed back.
            page.Click(".chat-mode-ask");
            page.Wait("document.querySelector('.chat-mode-refusal')?.dataset.state ?? null", "\"done\"");
            page.Wait(
                "document.querySelector('.chat-mode-refusal').textContent.includes("
                "'Settings \u203a Agent defaults \u203a Permissions (Claude)')",
                "true");
            base::Result<domain::settings::AgentDefaults> defaults = world.settings.ReadAgentDefaults();
            ASSERT_THAT(defaults, IsOk());
            EXPECT_EQ(defaults->permission_modes["claude"], "manual");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-mode-switched"), IsOk());

            // The link opens Settings on the control itself, focused and showing the new mode.
            page.Click(refused + " .chat-tool-settings");
            page.Wait("!!document.querySelector('#agent-defaults-permission-claude')", "true");
            page.Wait(InView("#agent-defaults-permission-claude") + " && " +
                          InView("label:has(> #agent-defaults-permission-claude)"),
                      "true");
            page.Wait("document.activeElement?.id ?? null", "\"agent-defaults-permission-claude\"");
            page.Wait("document.querySelector('#agent-defaults-permission-claude').value", "\"manual\"");
            // Only the CLIs that are on offer their permission modes.
            page.Wait("!!document.querySelector('#agent-defaults-permission-codex')", "false");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-tool-refused-settings"), IsOk());
            // Settings opened from the menu shows its top, the section still below the fold.
            page.Click("#nav-chat");
            page.Wait("!!document.querySelector('#chat-body')", "true");
            page.Click("#nav-settings");
            page.Wait("!!document.querySelector('#agent-defaults')", "true");
            page.Wait("document.querySelector('#agent-defaults').getBoundingClientRect().top >= innerHeight / 2",
                      "true");
          }),
      IsOk());
  EXPECT_THAT(base::testing::ReadFileOrDie(world.chat.fake.dir() + "/resp-1"), HasSubstr(R"("behavior":"allow")"));
}

TEST(ChatDialogsPageTest, ChromiumAnswersPermissionsAndQuestions) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  DialogsPageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  // The script writes "ask-secret" into the fake's folder when it wants the secret question.
  std::string ask_file = world.chat.fake.dir() + "/ask-secret";
  std::thread asker([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(ask_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::filesystem::exists(ask_file)) world.AskSecret();
  });
  pages::ScriptRun run = (*remote)->RunScript("src/app/tests/testdata/chat_dialogs_page.js",
                                              {pages::OutputPath("chat-dialogs-chromium.png"), world.chat.fake.dir()});
  EXPECT_TRUE(run.passed()) << run.log;
  if (!std::filesystem::exists(ask_file)) base::testing::WriteFileOrDie(ask_file, "");
  asker.join();
  (*remote)->Stop();
  world.ExpectAnswered();
}

}  // namespace
}  // namespace app
