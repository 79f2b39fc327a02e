// The Service tools as the real Claude Code CLI (tools/npm) calls them, against a scripted
// Messages API server on 127.0.0.1 inside a loopback-only network namespace, through the real
// agent tool host and event log: in one Turn main registers a static site Service, starts it
// (the Turn gets its chat card), reads it, stops and removes it. Each result reaches the model
// with the Service's camelCase view, and each step acts on the real Services Owner with real
// supervised processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/tests/testing/chat_world.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/json.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "domain/services/mcp/adapter.h"
#include "domain/services/services.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"

namespace app {
namespace {

using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using platform::claude::testing::ToolResult;
using ::testing::HasSubstr;

// The model's side: each answered tool call leads to the next one, by the id the first result
// named.
class ServicesScript {
 public:
  explicit ServicesScript(std::string site) : site_(std::move(site)) {}
  Reply operator()(const ReceivedRequest& r) {
    std::vector<ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const ToolResult& last = results.back();
      std::lock_guard lock(mu_);
      results_.push_back(last);
      if (last.is_error) return Reply().Text("A tool failed.");
      if (last.tool_use_id == "toolu_register") {
        auto result = base::json::Parse(last.content.substr(0, last.content.find('\n')));
        const base::json::Value* service = result.ok() ? result->Find("service") : nullptr;
        if (service != nullptr && service->Find("id") != nullptr) id_ = service->Find("id")->as_string();
        return Reply().ToolUse("toolu_start", "mcp__tarnwick__start_service", Id());
      }
      if (last.tool_use_id == "toolu_start") return Reply().ToolUse("toolu_get", "mcp__tarnwick__get_service", Id());
      if (last.tool_use_id == "toolu_get") return Reply().ToolUse("toolu_stop", "mcp__tarnwick__stop_service", Id());
      if (last.tool_use_id == "toolu_stop")
        return Reply().ToolUse("toolu_remove", "mcp__tarnwick__remove_service", Id());
      if (last.tool_use_id == "toolu_remove") return Reply().Text("The preview ran and is gone again.");
    }
    if (r.LastUserText().find("Preview the docs") != std::string::npos) {
      return Reply()
          .Text("Registering it. ")
          .ToolUse("toolu_register", "mcp__tarnwick__register_service",
                   R"({"name":"Docs preview","static_path":)" + base::json::Marshal(site_).value_or("\"\"") +
                       R"(,"directory":)" + base::json::Marshal(site_).value_or("\"\"") + R"(,"group":"Web"})");
    }
    return Reply().Text("ok");  // the CLI's own side requests
  }
  // The result of the call `id` as the model received it.
  std::optional<ToolResult> Result(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const ToolResult& r : results_)
      if (r.tool_use_id == id) return r;
    return std::nullopt;
  }

 private:
  std::string Id() { return R"({"id":")" + id_ + R"("})"; }
  std::string site_;
  std::mutex mu_;
  std::vector<ToolResult> results_;
  std::string id_;
};

TEST(ServicesRealClaudeTest, MainRegistersStartsReadsStopsAndRemovesAService) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  std::string site = tmp.Join("site");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  base::testing::WriteFileOrDie(site + "/index.html", "<h1>docs</h1>");
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  ServicesScript script(site);
  server->SetResponder([&](const ReceivedRequest& r) { return script(r); });

  testing::EventRecorder events;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), events.Emitter());
  domain::services::Options o;
  o.path = home + "/state/services.json";
  o.launcher = {base::testing::BuildPath("src/app/tarnwick"), {"--tarnwick-service-supervisor"}};
  o.profile_root = [&](const std::string& id) -> base::Result<std::string> {
    return TRY(world.profiles->Resolve(id)).root;
  };
  std::unique_ptr<domain::services::Owner> owner = domain::services::Owner::Open(std::move(o));
  ASSERT_NE(world.tools, nullptr);
  world.tools->AddToolProvider(domain::services::mcp::NewAdapter(owner.get()));
  ASSERT_THAT(world.chat->ServiceStartup(base::Context::Background()), IsOk());

  ASSERT_THAT(world.chat->SendMessage({.profile_id = "default",
                                       .agent_id = "main",
                                       .stream = "",
                                       .body = "Preview the docs folder for me",
                                       .client_nonce = "n-1"}),
              IsOk());
  ASSERT_EQ(events.WaitFor("chat:turn-completed").size(), 1u) << ::testing::PrintToString(events.Names());

  auto result = [&](const std::string& id) {
    std::optional<ToolResult> r = script.Result(id);
    EXPECT_TRUE(r.has_value()) << id;
    if (!r) return base::json::Value();
    EXPECT_FALSE(r->is_error) << id << ": " << r->content;
    // The result's first text item is the tool's JSON; the CLI may add notes of its own after it.
    base::Result<base::json::Value> parsed = base::json::Parse(r->content.substr(0, r->content.find('\n')));
    EXPECT_THAT(parsed, IsOk()) << r->content;
    return parsed.ok() ? *parsed : base::json::Value();
  };
  // Each result carries the Service's view in camelCase under "service"; the register and the
  // start also saved their chat cards.
  auto service = [](const base::json::Value& r) {
    const base::json::Value* v = r.is_object() ? r.Find("service") : nullptr;
    return v != nullptr ? *v : base::json::Value();
  };
  base::json::Value registered = result("toolu_register");
  base::json::Value view = service(registered);
  ASSERT_TRUE(view.is_object()) << script.Result("toolu_register").value_or(ToolResult{}).content;
  const std::string id = view.Find("id")->as_string();
  EXPECT_EQ(view.Find("agentId")->as_string(), "main");
  EXPECT_EQ(view.Find("profileId")->as_string(), "default");
  EXPECT_GT(view.Find("browserPort")->as_int().value_or(0), 0);
  EXPECT_EQ(view.Find("definition")->Find("staticPath")->as_string(), site);
  ASSERT_NE(registered.Find("chatCardSaved"), nullptr);
  EXPECT_TRUE(registered.Find("chatCardSaved")->as_bool());
  // Filed under the group it named, made for it.
  std::vector<domain::services::Group> groups = MUST(owner->Groups("default"));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "Web");
  EXPECT_EQ(view.Find("group")->as_string(), groups[0].id);
  base::json::Value started = result("toolu_start");
  EXPECT_EQ(service(started).Find("state")->as_string(), "running");
  ASSERT_NE(started.Find("chatCardSaved"), nullptr) << "the start's chat card";
  EXPECT_TRUE(started.Find("chatCardSaved")->as_bool());
  base::json::Value got = result("toolu_get");
  EXPECT_EQ(got.Find("id") != nullptr ? got.Find("id")->as_string() : service(got).Find("id")->as_string(), id);
  base::json::Value stopped = result("toolu_stop");
  EXPECT_NE(service(stopped).Find("state")->as_string(), "running");
  (void)result("toolu_remove");

  // The Turn showed the Service's card, and the registry is empty again.
  std::vector<std::string> cards = events.WaitFor("chat:service-activity");
  ASSERT_FALSE(cards.empty());
  EXPECT_THAT(cards.front(), HasSubstr("Docs preview"));
  EXPECT_TRUE(owner->List({"", "", true}).empty());
  EXPECT_THAT(base::testing::ReadFileOrDie(home + "/state/services.json"), ::testing::Not(HasSubstr(id)));
  // Each call was recorded under main's Turn.
  size_t calls = 0;
  for (const domain::eventlog::Event& e : world.records.All()) {
    if (e.kind != "mcp.tool_request" || e.data.text.find("_service") == std::string::npos) continue;
    ++calls;
    EXPECT_EQ(e.agent_id, "main");
  }
  EXPECT_EQ(calls, 5u);
  (void)owner->Close();
}

}  // namespace
}  // namespace app
