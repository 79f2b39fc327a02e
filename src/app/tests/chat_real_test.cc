// The chat page with the real Claude Code CLI (tools/npm) against a scripted Messages API server
// on 127.0.0.1, inside a loopback-only network namespace, over the real event log, tool host,
// memory Store and sessions file on a temporary home: in the real window (on a private Xvfb
// when no display is set) and in Debian's chromium through the tailnet stand-in.
//
// One conversation with `main`: the reply streams, pauses, calls get_topic on the tool host
// and, once the server has seen the tool's result, ends with a backstage block; the next
// message resumes the CLI's session while another waits queued behind it; a reply links a PNG
// and a text file the Agent wrote; Stop keeps a partial reply. The window test then closes
// everything and opens a new world on the same home: the next message still resumes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/tests/testing/chat_world.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/testing/matchers.h"
#include "domain/referencedfiles/ui/binding.h"
#include "domain/referencedfiles/ui/service.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/imageasset/test_images.h"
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
using base::testing::IsOk;
using base::testing::ScopedEnv;
using gui::testing::Eval;
using gui::testing::WaitForValue;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits (at most 60 s) until the file `name` exists in `dir`: the page drivers let a paused
// reply go on by writing it.
void AwaitGate(const std::string& dir, const std::string& name) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir + "/" + name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The model's side of the conversation, by the request's last user message.
class Script {
 public:
  Script(std::string gates, std::string agent_dir) : gates_(std::move(gates)), agent_dir_(std::move(agent_dir)) {
    std::filesystem::create_directories(gates_);
  }

  Reply operator()(const ReceivedRequest& r) {
    auto pause = [this](std::string gate) { return [this, gate] { AwaitGate(gates_, gate); }; };
    std::vector<platform::claude::testing::ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const auto& result = results.back();
      if (result.tool_use_id == "toolu_topic") {
        {
          std::lock_guard lock(mu_);
          topic_result_ = result.content;
        }
        // The reply depends on what the tool host answered.
        bool came = !result.is_error && result.content.find("\"name\":\"chat\"") != std::string::npos;
        return Reply().Text({came ? "The topic came through." : "The topic did not come.", "<tarn",
                             "wick:note>kept back</tarnwick:note>"});
      }
      if (result.tool_use_id == "toolu_write") {
        return Reply().Text("Here they are: [chart](file://" + agent_dir_ + "/chart.png) and [notes](file://" +
                            agent_dir_ + "/notes.txt).");
      }
    }
    std::string text = r.LastUserText();
    if (text.find("What is the weather?") != std::string::npos) {
      // Holds after the first text delta, before the tool use.
      return Reply()
          .Text("Let me look. ")
          .ToolUse("toolu_topic", "mcp__tarnwick__get_topic", R"({"name":"chat"})")
          .PauseAfter(3, pause("go1"));
    }
    if (text.find("And tomorrow?") != std::string::npos) {
      return Reply().Text({"Still sunny ", "tomorrow."}).PauseAfter(3, pause("go2"));
    }
    if (text.find("One more thing") != std::string::npos) return Reply().Text("Noted.");
    if (text.find("Make me a chart") != std::string::npos) {
      std::string input = R"({"file_path":)" + base::json::Marshal(agent_dir_ + "/notes.txt").value_or("\"\"") +
                          R"(,"content":"hello notes\n"})";
      return Reply().ToolUse("toolu_write", "Write", input);
    }
    if (text.find("Tell me more") != std::string::npos) return Reply().Text("A partial answer").HangAfter(3);
    if (text.find("Are you back?") != std::string::npos) return Reply().Text("Back again.");
    return Reply().Text("ok");  // the CLI's own side requests
  }

  std::string TopicResult() {
    std::lock_guard lock(mu_);
    return topic_result_;
  }

 private:
  std::string gates_;
  std::string agent_dir_;
  std::mutex mu_;
  std::string topic_result_;
};

// The first model request whose last user message contains `text`.
const ReceivedRequest* RequestWith(const std::vector<ReceivedRequest>& all, const std::string& text, size_t* index) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].ToolResults().empty() && all[i].LastUserText().find(text) != std::string::npos) {
      if (index != nullptr) *index = i;
      return &all[i];
    }
  }
  return nullptr;
}

struct RealPageWorld {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env{"HOME", user_home.c_str()};  // WebKit's downloads, never the user's
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  std::unique_ptr<MessagesServer> server = [] { return MUST(MessagesServer::Start()); }();
  Script script{tmp.Join("gates"), home + "/agents/main"};
  platform::webapp::events::HostEventDispatcher dispatcher;
  // Where a world opened after a restart sends its events. It is made before `chat` so that it
  // outlives every world: a world's workers still emit (the stream going idle, say) after the
  // Turn a test waited for has completed.
  testing::EventRecorder restart_events;
  std::unique_ptr<testing::RealChatWorld> chat =
      std::make_unique<testing::RealChatWorld>(home, user_home, server->BaseURL(), dispatcher.Emitter(),
                                               std::getenv("TW_DEBUG_CLAUDE") ? std::getenv("TW_DEBUG_CLAUDE") : "");
  domain::referencedfiles::ui::ReferencedFilesService files{
      chat->referenced_files.get(), [](const std::string&, std::string_view) { return base::Error(); }};

  RealPageWorld() {
    server->SetResponder([this](const ReceivedRequest& r) { return script(r); });
    namespace img = platform::imageasset::testing;
    base::testing::WriteFileOrDie(chat->AgentDir() + "/chart.png", img::PNG(img::Gradient(64, 48)));
  }

  host::HostOptions Options() {
    host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat->chat));
    options.services.push_back(domain::referencedfiles::ui::ReferencedFilesBinding().For(files));
    options.dispatcher = &dispatcher;
    options.asset_chain = [routes = chat->referenced_files->AssetMiddleware()](platform::http::Handler next) {
      return routes(std::move(next));
    };
    return options;
  }

  // What the conversation left in the stores, the event log and at the model server.
  void ExpectStored() {
    std::vector<ReceivedRequest> requests = server->Requests();
    // get_topic ran on the tool host and its answer reached the model.
    EXPECT_THAT(script.TopicResult(), HasSubstr("\"name\":\"chat\""));

    // The first message started a fresh session with the Agent's own system prompt; the next
    // resumed it: the history came along and no system prompt of ours.
    size_t first_i = 0, second_i = 0, queued_i = 0;
    const ReceivedRequest* first = RequestWith(requests, "What is the weather?", &first_i);
    const ReceivedRequest* second = RequestWith(requests, "And tomorrow?", &second_i);
    const ReceivedRequest* queued = RequestWith(requests, "One more thing", &queued_i);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(queued, nullptr);
    ExpectFreshThenResumed(*first, *second, "And tomorrow?");
    EXPECT_GT(queued_i, second_i);  // the queued message ran after the Turn it waited behind

    std::string transcript = chat->Transcript();
    for (const char* said : {"What is the weather?", "The topic came through.", "And tomorrow?",
                             "Still sunny tomorrow.", "One more thing", "Noted.", "Make me a chart"}) {
      EXPECT_THAT(transcript, HasSubstr(said));
    }
    EXPECT_THAT(transcript, Not(HasSubstr("kept back")));

    auto saved = chat->sessions->Get("main", "in-app-default", "claude");
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->session_id.empty());
    EXPECT_THAT(chat->SessionsFile(), HasSubstr(saved->session_id));

    // The tool call is recorded under the first Turn, between its provider call's records.
    std::vector<domain::eventlog::Event> records = chat->records.All();
    std::string first_turn;
    std::vector<std::string> kinds;
    for (const auto& e : records) {
      if (e.kind == "invoker.request" && first_turn.empty()) first_turn = e.turn_id;
      if (!first_turn.empty() && e.turn_id == first_turn) kinds.push_back(e.kind);
    }
    EXPECT_THAT(first_turn, ::testing::StartsWith("trn-"));
    EXPECT_THAT(kinds, ::testing::IsSupersetOf(
                           {"invoker.request", "mcp.tool_request", "mcp.tool_response", "invoker.response"}));
    bool tool_recorded = false;
    for (const auto& e : records) {
      if (e.kind != "mcp.tool_request") continue;
      EXPECT_EQ(e.turn_id, first_turn);
      EXPECT_EQ(e.agent_id, "main");
      if (e.data.text.find("get_topic") != std::string::npos) tool_recorded = true;
    }
    EXPECT_TRUE(tool_recorded);
    auto at = [&](std::string_view kind) { return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin(); };
    EXPECT_LT(at("invoker.request"), at("mcp.tool_request"));
    EXPECT_LT(at("mcp.tool_request"), at("invoker.response"));
  }

  // A resumed Turn passes the CLI no system prompt and sends only the message: the CLI replays
  // the session (its stored system prompt included) and adds the new message without the
  // preload sections the fresh session's first message carried.
  static void ExpectFreshThenResumed(const ReceivedRequest& fresh, const ReceivedRequest& resumed,
                                     const std::string& message) {
    const base::json::Value* messages = resumed.json.Find("messages");
    ASSERT_NE(messages, nullptr);
    EXPECT_GT(messages->as_array().size(), 1u);
    EXPECT_THAT(resumed.body, HasSubstr("What is the weather?"));
    EXPECT_THAT(fresh.SystemText(), HasSubstr("=== Tarnwick runtime instructions ==="));
    EXPECT_EQ(resumed.SystemText(), fresh.SystemText());
    std::string first = fresh.LastUserText();
    size_t at = first.find("What is the weather?");
    ASSERT_NE(at, std::string::npos);
    std::string preload = first.substr(0, at);
    EXPECT_THAT(preload, HasSubstr("MEMORY.md")) << first;
    std::string next = resumed.LastUserText();
    EXPECT_THAT(next, HasSubstr(message));
    EXPECT_THAT(next, Not(HasSubstr("MEMORY.md"))) << next;
  }
};

std::string Text(const std::string& selector) {
  return "document.querySelector('" + selector + "')?.textContent ?? null";
}

TEST(ChatRealClaudeTest, RealWindowChatsResumesQueuesLinksFilesStopsAndResumesAfterARestart) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  RealPageWorld world;
  std::string gates = world.tmp.Join("gates");
  auto go = [&](const std::string& name) { base::testing::WriteFileOrDie(gates + "/" + name, ""); };
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](host::Host& h, gui::Window& window) {
            gui::Application& app = h.app();
            auto wait = [&](const std::string& script, const std::string& want) {
              EXPECT_EQ(WaitForValue(app, window, script, want).value_or("?"), want) << script;
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script + "; 1"), IsOk()); };
            auto send = [&](const std::string& text) {
              run("document.querySelector('#chat-body').value = " + base::json::Marshal(text).value_or("''"));
              run("document.querySelector('#chat-send').click()");
            };
            const std::string last = ".chat-message.agent:last-of-type";
            const std::string agent_text = Text(last + " .chat-text");
            const std::string state = "document.querySelector('" + last + "')?.dataset.state ?? null";
            wait("!!document.querySelector('#nav-chat')", "true");
            run("document.querySelector('#nav-chat').click()");
            wait("!!document.querySelector('#chat-body')", "true");
            wait("document.querySelector('#chat-agent').value", "\"main\"");

            // The first chunk shows while the model still holds its reply; no tool yet.
            send("What is the weather?");
            wait(Text(".chat-message.user .chat-text"), "\"What is the weather?\"");
            wait(agent_text, "\"Let me look. \"");
            wait("!!document.querySelector('.chat-tool-name')", "false");
            go("go1");
            // The tool row, then the clean reply.
            wait(Text(".chat-tool-name"), "\"get_topic\"");
            wait("document.querySelector('.chat-tool-input').textContent.includes('chat')", "true");
            wait("/^\\d+ ms$/.test(document.querySelector('.chat-tool-ms').textContent)", "true");
            wait(state, "\"completed\"");
            // The finished reply is the Owner's clean reply: the last model message without its block.
            wait(agent_text, "\"The topic came through.\"");
            wait("document.body.textContent.includes('kept back') || document.body.textContent.includes('<tarnwick')",
                 "false");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-real-tool"), IsOk());

            // The next message resumes; one sent meanwhile waits queued and runs next.
            send("And tomorrow?");
            wait(agent_text, "\"Still sunny \"");
            send("One more thing");
            wait(Text("#chat-queued-body"), "\"One more thing\"");
            go("go2");
            wait("!!document.querySelector('#chat-queued')", "false");
            wait("[...document.querySelectorAll('.chat-message.user .chat-text')].pop()?.textContent ?? null",
                 "\"One more thing\"");
            wait(agent_text, "\"Noted.\"");
            wait(state, "\"completed\"");

            // A reply that links a PNG and a text file the Agent wrote: thumbnail and preview.
            send("Make me a chart");
            wait(state, "\"completed\"");
            wait("(() => { const i = document.querySelector('" + last +
                     " img.rf-thumbnail'); return !!i && i.complete && i.naturalWidth > 0 && i.alt; })()",
                 "\"chart.png\"");
            wait(Text(last + " .rf-kind-text .rf-text"), "\"hello notes\\n\"");
            EXPECT_THAT(gui::testing::Screenshot(app, window, "chat-real-files"), IsOk());

            // Stop keeps what came of the reply.
            send("Tell me more");
            wait(agent_text, "\"A partial answer\"");
            wait("!!document.querySelector('#chat-stop')", "true");
            run("document.querySelector('#chat-stop').click()");
            wait(state, "\"canceled\"");
            wait(agent_text, "\"A partial answer\"");
            wait("!!document.querySelector('#chat-stop')", "false");
          }),
      IsOk());
  world.ExpectStored();
  if (HasFailure()) return;

  // A restart: everything closes and opens again on the same home.
  std::string session = world.chat->sessions->Get("main", "in-app-default", "claude")->session_id;
  const ReceivedRequest fresh = *RequestWith(world.server->Requests(), "What is the weather?", nullptr);
  world.chat.reset();
  testing::EventRecorder& events = world.restart_events;
  world.chat =
      std::make_unique<testing::RealChatWorld>(world.home, world.user_home, world.server->BaseURL(), events.Emitter());
  runtime::Service bound = domain::conversation::ui::ChatBinding().For(*world.chat->chat);
  ASSERT_THAT(world.chat->chat->ServiceStartup(base::Context::Background()), IsOk());
  base::json::Value args = MUST(base::json::Parse(
      R"([{"profileId":"default","agentId":"main","stream":"","body":"Are you back?","clientNonce":"n-restart"}])"));
  for (auto& [name, fn] : bound.methods) {
    if (name == "SendMessage") {
      EXPECT_THAT(fn(base::Context::Background(), args), IsOk());
    }
  }
  std::vector<std::string> done = events.WaitFor("chat:turn-completed");
  ASSERT_EQ(done.size(), 1u) << ::testing::PrintToString(events.Names());
  EXPECT_EQ(MUST(base::json::Parse(done[0])).Find("agentReplyClean")->as_string(), "Back again.");
  std::vector<ReceivedRequest> requests = world.server->Requests();
  const ReceivedRequest* again = RequestWith(requests, "Are you back?", nullptr);
  ASSERT_NE(again, nullptr);
  RealPageWorld::ExpectFreshThenResumed(fresh, *again, "Are you back?");
  EXPECT_THAT(again->body, HasSubstr("Noted."));
  EXPECT_EQ(world.chat->sessions->Get("main", "in-app-default", "claude")->session_id, session);
}

// A remote browser: the same conversation; downloads of both files and the images' archive.
TEST(ChatRealClaudeTest, ChromiumChatsResumesQueuesDownloadsFilesAndStops) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  RealPageWorld world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/app/tests/testdata/chat_real_page.js", {pages::OutputPath(), world.tmp.Join("gates")},
                           std::chrono::seconds(180));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  world.ExpectStored();
}

}  // namespace
}  // namespace app
