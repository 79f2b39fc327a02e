// Halvor creates an Agent in a real Turn: the real Claude Code CLI (tools/npm) against a scripted
// Messages API server on 127.0.0.1, inside a loopback-only network namespace, calls the
// create_agent tool of the real agent tool host, whose Agents tools act on the default Profile's
// Agents Owner; the Agents page then lists the new Agent. Over the real event log, memory Store,
// sessions file and Agents UI service on a temporary home: in the real window (on a private Xvfb
// when no display is set) and in Debian's chromium through the tailnet stand-in.
//
// In the window the Agents page is open while the message goes to Halvor, so the new Agent
// arrives through the Owner's change notice; a second request for the same ID comes back to the
// model as a tool error that names the form error once. In chromium the user writes to Halvor
// on the chat page and then opens the Agents page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/agents_owners.h"
#include "app/profile_runtimes.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "domain/agents/httpassets/middleware.h"
#include "domain/agents/mcp/adapter.h"
#include "domain/agents/ui/binding.h"
#include "domain/agents/ui/service.h"
#include "domain/profiles/ui/binding.h"
#include "domain/profiles/ui/service.h"
#include "domain/prompts/runtime.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/events/events.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace agents = domain::agents;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using platform::claude::testing::ToolResult;
using ::testing::HasSubstr;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;

constexpr char kInUse[] = "That Agent ID is already in use. Choose another.";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The model's side: a request for a scout makes Halvor call create_agent; the reply depends on
// what the tool host answered.
class AgentsScript {
 public:
  Reply operator()(const ReceivedRequest& r) {
    std::vector<ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const ToolResult& result = results.back();
      {
        std::lock_guard lock(mu_);
        results_.push_back(result);
      }
      if (result.tool_use_id == "toolu_create") {
        bool made = !result.is_error && result.content.find("(scout)") != std::string::npos;
        return Reply().Text(made ? "Scout is ready." : "Scout could not be made.");
      }
      if (result.tool_use_id == "toolu_again") {
        return Reply().Text(result.is_error ? "That ID is taken." : "Made it twice?");
      }
    }
    std::string text = r.LastUserText();
    if (text.find("Make me a research scout") != std::string::npos) {
      return Reply()
          .Text("Making it. ")
          .ToolUse("toolu_create", "mcp__tarnwick__create_agent",
                   R"({"id":"scout","name":"Scout","context":"business","role":"Finds sources"})");
    }
    if (text.find("Make the scout again") != std::string::npos) {
      return Reply().ToolUse("toolu_again", "mcp__tarnwick__create_agent", R"({"id":"scout","name":"Scout Two"})");
    }
    return Reply().Text("ok");  // the CLI's own side requests
  }

  // The tool result the model got for `id`.
  std::optional<ToolResult> Result(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const ToolResult& r : results_)
      if (r.tool_use_id == id) return r;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<ToolResult> results_;
};

struct World {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env{"HOME", user_home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  std::unique_ptr<MessagesServer> server = [] { return MUST(MessagesServer::Start()); }();
  AgentsScript script;
  webapp::events::HostEventDispatcher dispatcher;
  std::unique_ptr<testing::RealChatWorld> chat =
      std::make_unique<testing::RealChatWorld>(home, user_home, server->BaseURL(), dispatcher.Emitter());
  AgentsUIOwners owners{*chat->set};
  platform::imageasset::UploadManager profile_uploads;
  domain::profiles::ui::ProfilesService profiles_service{*chat->profiles, profile_uploads, dispatcher.Emitter()};
  agents::ui::AgentsService agents_service{&owners, dispatcher.Emitter(),
                                           [](const std::string&) { return base::Error(); }};

  World() {
    server->SetResponder([this](const ReceivedRequest& r) { return script(r); });
    // The Agent tools come after the memory tools, as the composition root adds them.
    if (chat->tools) chat->tools->AddToolProvider(agents::mcp::NewProfileAdapter(&owners));
  }

  webapp::host::HostOptions Options() {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::profiles::ui::ProfilesBinding().For(profiles_service));
    options.services.push_back(domain::conversation::ui::ChatBinding().For(*chat->chat));
    options.services.push_back(agents::ui::AgentsBinding().For(agents_service));
    options.asset_chain = agents::httpassets::Middleware(&owners);
    options.dispatcher = &dispatcher;
    return options;
  }

  // A message to Halvor about the default Profile, as the chat page sends it.
  void Tell(const std::string& body, const std::string& nonce) {
    EXPECT_THAT(
        chat->chat->SendMessage(
            {.profile_id = "default", .agent_id = "assistant", .stream = "", .body = body, .client_nonce = nonce}),
        IsOk());
  }

  std::string File(const std::string& rel) const {
    std::string p = home + "/" + rel;
    return std::filesystem::exists(p) ? base::testing::ReadFileOrDie(p) : "";
  }

  // The Agent the tool made, as it lies on disk, and the record of the call.
  void ExpectScoutStored() {
    base::Result<base::json::Value> record = base::json::Parse(File("agents/scout/agent.json"));
    ASSERT_THAT(record, IsOk());
    EXPECT_EQ(record->Find("id")->as_string(), "scout");
    EXPECT_EQ(record->Find("name")->as_string(), "Scout");
    EXPECT_EQ(record->Find("context")->as_string(), "business");
    EXPECT_EQ(record->Find("role")->as_string(), "Finds sources");
    const base::json::Value* type = record->Find("type");
    EXPECT_TRUE(type == nullptr || type->as_string().empty());
    EXPECT_EQ(File("agents/scout/SOUL.md"), MUST(domain::prompts::DefaultSoulText()));
    EXPECT_EQ(File("agents/scout/AGENTS.md"), MUST(domain::prompts::DefaultAgentInstructions()));
    EXPECT_TRUE(std::filesystem::exists(home + "/agents/scout/MEMORY.md"));
    // Placed after main in the directory order.
    std::string order = File("groups/order.json");
    EXPECT_LT(order.find("\"main\""), order.find("\"scout\"")) << order;
    EXPECT_NE(order.find("\"scout\""), std::string::npos) << order;
    // Halvor's folder stays Halvor's: the Agent went into the Profile the Turn was about.
    EXPECT_FALSE(std::filesystem::exists(home + "/agents/assistant/agents"));

    // The call ran under Halvor's Turn and its answer reached the model.
    bool recorded = false;
    for (const domain::eventlog::Event& e : chat->records.All()) {
      if (e.kind != "mcp.tool_request" || e.data.text.find("create_agent") == std::string::npos) continue;
      recorded = true;
      EXPECT_EQ(e.agent_id, "assistant");
      EXPECT_THAT(e.turn_id, ::testing::StartsWith("trn-"));
    }
    EXPECT_TRUE(recorded);
    std::optional<ToolResult> made = script.Result("toolu_create");
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(made->is_error) << made->content;
    EXPECT_THAT(made->content, HasSubstr("Created agent"));
    EXPECT_THAT(made->content, HasSubstr("(scout)"));
  }
};

constexpr char kHelpers[] = R"(
window.__pt = {
  el(id) { return document.getElementById(id); },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  click(id) { this.el(id).click(); return 1; },
};
1)";

TEST(AgentsRealClaudeTest, HalvorCreatesAnAgentThatTheOpenAgentsPageShowsInTheWindow) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  World world;
  EXPECT_THAT(
      pages::RunWindow(
          world.Options(),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            webapp::gui::Application& app = host.app();
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            auto page = [&] { return Eval(app, window, "document.getElementById('content').innerText").value_or("?"); };
            ASSERT_EQ(wait("!!document.querySelector('#nav-agents')", "true"), "true");
            run(kHelpers);
            run("__pt.click('nav-agents')");
            ASSERT_EQ(wait("!!__pt.el('agents-node-agent-main')", "true"), "true") << page();
            EXPECT_EQ(wait("!!__pt.el('agents-node-agent-scout')", "false"), "false");

            // Halvor makes the Agent while the page is open: it appears without a reload.
            world.Tell("Make me a research scout, please.", "n-1");
            ASSERT_EQ(wait("!!__pt.el('agents-node-agent-scout')", "true"), "true") << page();
            std::string row = "__pt.el('agents-node-agent-scout').querySelector('.agents-entry-";
            EXPECT_EQ(wait(row + "name').textContent", "\"Scout\""), "\"Scout\"");
            EXPECT_EQ(wait(row + "sub').textContent", "\"Finds sources\""), "\"Finds sources\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "agents-real-created"), IsOk());

            // The Agent page opens on it.
            run("__pt.click('agents-open-scout')");
            ASSERT_EQ(wait("!!__pt.el('agent-stats-turns')", "true"), "true") << page();
          }),
      IsOk());
  std::vector<domain::eventlog::Event> done = world.chat->records.WaitFor("turn.completed");
  ASSERT_EQ(done.size(), 1u);
  world.ExpectScoutStored();

  // The same ID again: the model learns why, with the form error once; nothing changes.
  world.Tell("Make the scout again.", "n-2");
  world.chat->records.WaitFor("turn.completed", 2);
  std::optional<ToolResult> again = world.script.Result("toolu_again");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_error);
  EXPECT_EQ(Count(again->content, kInUse), 1u) << again->content;
  EXPECT_THAT(again->content, HasSubstr("agents: already exists"));
  EXPECT_EQ(MUST(base::json::Parse(world.File("agents/scout/agent.json"))).Find("name")->as_string(), "Scout");
  std::string transcript;
  for (auto& e : std::filesystem::directory_iterator(world.home + "/agents/assistant/memory"))
    if (e.path().extension() == ".md") transcript += base::testing::ReadFileOrDie(e.path().string());
  EXPECT_THAT(transcript, HasSubstr("Scout is ready."));
  EXPECT_THAT(transcript, HasSubstr("That ID is taken."));
}

// A remote browser: the user asks Halvor on the chat page, then finds the Agent on the Agents page.
TEST(AgentsRealClaudeTest, ChromiumAsksHalvorForAnAgentAndFindsItOnTheAgentsPage) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  World world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  pages::ScriptRun run =
      (*remote)->RunScript("src/app/tests/testdata/agents_real_page.js", {pages::OutputPath("agents-real-chromium.png")},
                           std::chrono::seconds(180));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();
  world.ExpectScoutStored();
}

}  // namespace
}  // namespace app
