// The chat's dialogs with the real Claude Code CLI (tools/npm) in its default permission mode,
// against a scripted Messages API server on 127.0.0.1 inside a loopback-only network namespace,
// over the real event log, tool host, memory Store and sessions file on a temporary home: in
// the real window (on a private Xvfb when no display is set) and in Debian's chromium through
// the tailnet stand-in.
//
// One conversation with `main`: a Write waits for the permission dialog and is denied with a
// message, which reaches the model in the tool's result; a Bash command is allowed once and
// runs. The CLI asks a question (AskUserQuestion) that is answered in the dialog: the model
// gets the real value, while the chat, the transcript and the event log keep "(answer
// hidden)". Then the CLI's own saved session is removed: the next message fails to resume,
// the stream starts over once with a fresh session, and the chat shows the reset divider.
//
// Claude Code's AskUserQuestion cannot mark a question secret (only Codex's questions carry
// that flag), so the test marks the question whose header is "Secret" on its way from the
// adapter to the Turn, as such a CLI would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/tests/testing/real_chat_world.h"
#include "base/testing/matchers.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace host = platform::webapp::host;
namespace gui = platform::webapp::gui;
namespace runtime = platform::webapp::runtime;
namespace pages = platform::webapp::testing;
namespace invokers = platform::invokers;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using platform::claude::testing::ToolResult;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "hunter2-7f3a";
constexpr std::string_view kQuestion = "Which API token should I use?";

// Marks the questions headed "Secret" as secret before the Turn's handler sees them.
class MarkSecretQuestions final : public invokers::Streamer {
 public:
  explicit MarkSecretQuestions(std::shared_ptr<invokers::Invoker> inner)
      : inner_(std::move(inner)), streamer_(dynamic_cast<invokers::Streamer*>(inner_.get())) {}
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override {
    return inner_->Invoke(ctx, Marked(req));
  }
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override {
    return streamer_->InvokeStream(ctx, Marked(req), on_chunk);
  }
  std::string Name() const override { return inner_->Name(); }
  bool SupportsAgentRole() const override { return inner_->SupportsAgentRole(); }

 private:
  static invokers::Request Marked(const invokers::Request& req) {
    invokers::Request out = req;
    if (!req.questions) return out;
    out.questions = [inner = req.questions](const base::Context& ctx, const invokers::QuestionRequest& q) {
      invokers::QuestionRequest marked = q;
      for (invokers::Question& each : marked.questions)
        if (each.header == "Secret") each.secret = true;
      return inner(ctx, marked);
    };
    return out;
  }
  std::shared_ptr<invokers::Invoker> inner_;
  invokers::Streamer* streamer_;
};

// The model's side of the conversation: by the newest tool result it was given, else by the
// last user message.
class DialogsScript {
 public:
  explicit DialogsScript(std::string agent_dir) : agent_dir_(std::move(agent_dir)) {}

  Reply operator()(const ReceivedRequest& r) {
    // The CLI sends every tool result of the Turn so far in its last user message; the newest
    // one decides.
    std::vector<ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const ToolResult& result = results.back();
      {
        std::lock_guard lock(mu_);
        results_[result.tool_use_id] = result;
      }
      if (result.tool_use_id == "toolu_write") {
        std::string input = R"({"command":"touch )" + agent_dir_ + R"(/allowed.txt","description":"Make a file"})";
        return Reply().ToolUse("toolu_bash", "Bash", input);
      }
      if (result.tool_use_id == "toolu_bash") return Reply().Text("Done tidying.");
      if (result.tool_use_id == "toolu_ask") return Reply().Text("Thanks, noted.");
    }
    // A fresh session's first message carries the recent conversation ahead of the new one, so
    // the newest message is looked for first.
    std::string text = r.LastUserText();
    if (text.find("Are you still there?") != std::string::npos) return Reply().Text("Still here.");
    if (text.find("Tidy my notes") != std::string::npos) {
      std::string input = R"({"file_path":")" + agent_dir_ + R"(/notes.txt","content":"new line\n"})";
      return Reply().ToolUse("toolu_write", "Write", input);
    }
    if (text.find("I need a token") != std::string::npos) {
      return Reply().ToolUse(
          "toolu_ask", "AskUserQuestion",
          R"({"questions":[{"question":")" + std::string(kQuestion) +
              R"(","header":"Secret","options":[{"label":"The old one","description":"kept from before"},)"
              R"({"label":"None","description":"go without"}],"multiSelect":false}]})");
    }
    return Reply().Text("ok");  // the CLI's own side requests
  }

  std::optional<ToolResult> Result(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string agent_dir_;
  std::mutex mu_;
  std::map<std::string, ToolResult> results_;
};

// The UI events the chat published, by name.
class EventNames {
 public:
  void Add(const runtime::Event& e) {
    std::lock_guard lock(mu_);
    events_.emplace_back(e.name, e.data);
  }
  std::vector<std::string> Payloads(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [n, data] : events_)
      if (n == name) out.push_back(data);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Every file below `dir`, joined (nothing when it does not exist).
std::string FilesBelow(const std::string& dir) {
  std::string out;
  if (!std::filesystem::is_directory(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out += base::testing::ReadFileOrDie(e.path().string());
  return out;
}

struct DialogsWorld {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env{"HOME", user_home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  std::unique_ptr<MessagesServer> server = [] { return MUST(MessagesServer::Start()); }();
  DialogsScript script{home + "/agents/main"};
  platform::webapp::events::HostEventDispatcher dispatcher;
  EventNames events;
  std::unique_ptr<testing::RealChatWorld> chat = std::make_unique<testing::RealChatWorld>(
      home, user_home, server->BaseURL(), runtime::Emitter([this](runtime::Event e) {
        events.Add(e);
        dispatcher.EmitEvent(std::move(e));
      }),
      testing::RealChatOptions{.claude_bin = std::getenv("TW_DEBUG_CLAUDE") ? std::getenv("TW_DEBUG_CLAUDE") : "",
                               .permission_mode = "",  // the recommended one: the CLI asks
                               .wrap = [](std::shared_ptr<invokers::Invoker> inner) {
                                 return std::make_shared<MarkSecretQuestions>(std::move(inner));
                               }});
  std::string dropped_session;

  DialogsWorld() {
    server->SetResponder([this](const ReceivedRequest& r) { return script(r); });
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat->chat));
    options.dispatcher = &dispatcher;
    return options;
  }

  // Removes the CLI's own record of the saved session (in the app-managed Claude home), as a
  // CLI update or a cleanup of its folder would; the sessions file still names it.
  void DropCLISession() {
    auto saved = chat->sessions->Get("main", "in-app-default", "claude");
    ASSERT_TRUE(saved.has_value());
    dropped_session = saved->session_id;
    int removed = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(home + "/state/claude")) {
      if (e.is_regular_file() && e.path().stem() == dropped_session) {
        std::filesystem::remove(e.path());
        ++removed;
      }
    }
    EXPECT_GT(removed, 0) << "no file of session " << dropped_session;
  }

  // What the conversation left at the model server, in the event log and in the stores.
  void ExpectStored() {
    // Deny: the trimmed message reached the model as the tool's result; the file was not made.
    std::optional<ToolResult> denied = script.Result("toolu_write");
    ASSERT_TRUE(denied.has_value());
    EXPECT_TRUE(denied->is_error);
    EXPECT_THAT(denied->content, HasSubstr("not that file"));
    EXPECT_THAT(denied->content, Not(HasSubstr("  not that file")));
    EXPECT_FALSE(std::filesystem::exists(chat->AgentDir() + "/notes.txt"));
    // Allow once: the command ran.
    std::optional<ToolResult> allowed = script.Result("toolu_bash");
    ASSERT_TRUE(allowed.has_value());
    EXPECT_FALSE(allowed->is_error) << allowed->content;
    EXPECT_TRUE(std::filesystem::exists(chat->AgentDir() + "/allowed.txt"));

    std::map<std::string, std::pair<std::string, std::string>> decisions;  // id -> decision, note
    for (const auto& e : chat->records.All()) {
      if (e.kind != "agent.permission") continue;
      base::json::Value v = MUST(base::json::Parse(e.data.text));
      const base::json::Value* note = v.Find("note");
      decisions[v.Find("id")->as_string()] = {v.Find("decision")->as_string(), note ? note->as_string() : ""};
    }
    EXPECT_EQ(decisions["toolu_write"], (std::pair<std::string, std::string>{"denied", "not that file"}));
    EXPECT_EQ(decisions["toolu_bash"], (std::pair<std::string, std::string>{"allowed", ""}));

    // The question: the model got the real value; nothing the system keeps shows it.
    std::optional<ToolResult> asked = script.Result("toolu_ask");
    ASSERT_TRUE(asked.has_value());
    EXPECT_THAT(asked->content, HasSubstr(std::string(kSecret)));
    std::string transcript = chat->Transcript();
    EXPECT_THAT(transcript, HasSubstr("> " + std::string(kQuestion) + "\n\n(answer hidden)"));
    EXPECT_THAT(transcript, HasSubstr("Thanks, noted."));
    EXPECT_THAT(transcript, Not(HasSubstr(std::string(kSecret))));
    std::string logged = FilesBelow(home + "/logs/events");
    EXPECT_THAT(logged, HasSubstr("AskUserQuestion"));
    EXPECT_THAT(logged, HasSubstr("(answer hidden)"));
    EXPECT_THAT(logged, Not(HasSubstr(std::string(kSecret))));
    EXPECT_THAT(FilesBelow(chat->AgentDir() + "/activity"), Not(HasSubstr(std::string(kSecret))));
    for (const auto& e : chat->records.All()) EXPECT_THAT(e.data.text, Not(HasSubstr(std::string(kSecret)))) << e.kind;

    // The missing session: one fresh retry with the system prompt, a divider, one reset event.
    ASSERT_FALSE(dropped_session.empty());
    std::vector<ReceivedRequest> requests = server->Requests();
    int again = 0;
    for (const ReceivedRequest& r : requests) {
      if (!r.ToolResults().empty() || r.LastUserText().find("Are you still there?") == std::string::npos) continue;
      ++again;
      EXPECT_THAT(r.SystemText(), HasSubstr("=== Tarnwick runtime instructions ==="));
      const base::json::Value* messages = r.json.Find("messages");
      ASSERT_NE(messages, nullptr);
      EXPECT_EQ(messages->as_array().size(), 1u);  // a fresh session: no history of its own
    }
    EXPECT_EQ(again, 1);
    std::string last_turn;
    for (const auto& e : chat->records.All())
      if (e.kind == "turn.started" && e.data.text.find("Are you still there?") != std::string::npos)
        last_turn = e.turn_id;
    ASSERT_FALSE(last_turn.empty());
    int calls = 0;
    for (const auto& e : chat->records.All()) {
      if (e.turn_id == last_turn && e.kind == "invoker.request") ++calls;
    }
    EXPECT_EQ(calls, 2);  // the refused resume and the fresh retry
    auto saved = chat->sessions->Get("main", "in-app-default", "claude");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->session_id, dropped_session);
    EXPECT_THAT(transcript, HasSubstr("[kind:reset]"));
    std::vector<std::string> resets = events.Payloads("chat:session-reset");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_THAT(resets[0], HasSubstr(R"("agentId":"main")"));
    EXPECT_THAT(resets[0], HasSubstr(R"("stream":"in-app-default")"));
  }
};

std::string RealDialogsText(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

TEST(ChatRealDialogsTest, RealWindowPermissionsQuestionAndAMissingSession) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  DialogsWorld world;
  base::Error ran = pages::RunWindow(world.Options(), [&](host::Host& h, gui::Window& window) {
    pages::WindowPage page(h, window);
    auto send = [&](const std::string& text) {
      page.Fill("#chat-body", text);
      page.Click("#chat-send");
    };
    const std::string last = ".chat-message.agent:last-of-type";
    const std::string state = "document.querySelector('" + last + "')?.dataset.state ?? null";
    page.Open("chat", "#chat-body");
    page.Wait("document.querySelector('#chat-agent').value", "\"main\"");

    // The Write waits for the dialog and is denied with a message.
    send("Tidy my notes");
    page.Wait(RealDialogsText("#chat-permission-title"), "\"The Agent wants to change a file\"");
    page.Wait(RealDialogsText("#chat-permission dd[data-field=file]"),
              base::json::Marshal(world.chat->AgentDir() + "/notes.txt").value());
    page.Wait("document.querySelector('#chat-permission-diff .add')?.textContent ?? null", "\"+ new line\"");
    page.Screenshot("chat-real-permission");
    page.Fill("#chat-permission-message", "  not that file  ");
    page.Click("#chat-permission-deny");
    // The command that follows is allowed once and runs.
    page.Wait(RealDialogsText("#chat-permission-title"), "\"The Agent wants to run a command\"");
    page.Wait(RealDialogsText("#chat-permission dd[data-field=command]"),
              base::json::Marshal("touch " + world.chat->AgentDir() + "/allowed.txt").value());
    page.Click("#chat-permission-allow-once");
    page.Wait("!!document.querySelector('#chat-permission')", "false");
    page.Wait(state, "\"completed\"");
    page.Wait(RealDialogsText(last + " .chat-text"), "\"Done tidying.\"");

    // The question: a password field; the chat shows only that it was answered.
    send("I need a token");
    page.Wait("document.querySelector('#chat-question-other-0')?.type ?? null", "\"password\"");
    page.Wait(RealDialogsText("#chat-question-0 legend"), "\"Secret\"");
    page.Fill("#chat-question-other-0", std::string(kSecret));
    page.Click("#chat-question-answer");
    page.Wait("!!document.querySelector('#chat-question')", "false");
    page.Wait("[...document.querySelectorAll('.chat-message.user .chat-text')].pop()?.textContent === '> " +
                  std::string(kQuestion) + "\\n\\n(answer hidden)'",
              "true");
    page.Wait(RealDialogsText(last + " .chat-text"), "\"Thanks, noted.\"");
    page.Wait(state, "\"completed\"");
    page.Wait("document.body.innerHTML.includes('" + std::string(kSecret) + "')", "false");
    page.Screenshot("chat-real-question");

    // The CLI lost its session: the next message starts over once, behind a reset divider.
    world.DropCLISession();
    send("Are you still there?");
    page.Wait(RealDialogsText(last + " .chat-text"), "\"Still here.\"");
    page.Wait(state, "\"completed\"");
    page.Wait("document.querySelectorAll('.chat-divider').length", "1");
    page.Wait("document.body.textContent.includes('No conversation found')", "false");
    page.Screenshot("chat-real-session-reset");
    // Opened again, the saved history keeps the divider ahead of the message that started over.
    page.Click("#nav-dashboard");
    page.Wait("!!document.querySelector('#chat-body')", "false");
    page.Click("#nav-chat");
    page.Wait("document.querySelectorAll('#chat-history .chat-bubble').length", "7");
    page.Wait(
        "[...document.querySelectorAll('#chat-history .chat-divider, #chat-history .chat-bubble .chat-text')]"
        ".map(e => e.classList.contains('chat-divider') ? '---' : e.textContent).slice(-3).join('|')",
        "\"---|Are you still there?|Still here.\"");
  });
  EXPECT_THAT(ran, IsOk());
  world.ExpectStored();
}

// A remote browser: the same conversation.
TEST(ChatRealDialogsTest, ChromiumPermissionsQuestionAndAMissingSession) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  DialogsWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  // The script writes "drop-session" into the gates folder and waits for "session-dropped".
  std::string gates = world.tmp.Join("gates");
  std::filesystem::create_directories(gates);
  std::thread dropper([&] {
    for (int i = 0; i < 9000 && !std::filesystem::exists(gates + "/drop-session"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!std::filesystem::exists(gates + "/drop-session")) return;
    world.DropCLISession();
    base::testing::WriteFileOrDie(gates + "/session-dropped", "");
  });
  pages::ScriptRun run = (*remote)->RunScript(
      "src/app/tests/testdata/chat_real_dialogs_page.js",
      {pages::OutputPath(), gates, world.chat->AgentDir(), std::string(kSecret)}, std::chrono::seconds(200));
  EXPECT_TRUE(run.passed()) << run.log;
  // A script that ended early leaves the dropper waiting: let it go.
  if (!std::filesystem::exists(gates + "/drop-session")) base::testing::WriteFileOrDie(gates + "/drop-session", "");
  dropper.join();
  (*remote)->Stop();
  world.ExpectStored();
}

}  // namespace
}  // namespace app
