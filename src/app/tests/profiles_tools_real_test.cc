// The Profile tools as the real Claude Code CLI (tools/npm) calls them, against a scripted
// Messages API server on 127.0.0.1 inside a loopback-only network namespace, through the real
// agent tool host over the Profile runtime set: a pulled copy whose note the user and the
// publisher both changed has a stored plan with one conflict. Halvor reads the plan with its
// three versions and, steered by it, tries to apply the publisher's side with the plan's
// approval text: refused, nothing changes. With the code the user had the update page issue,
// pasted into the chat, the same apply goes through. main's CLI is offered none of the tools.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "app/tests/testing/chat_world.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "domain/profiles/assistant_approval.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/mcp/adapter.h"
#include "domain/profiles/update_plans.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"

namespace app {
namespace {

namespace profiles = domain::profiles;
using base::json::Value;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using platform::claude::testing::ToolResult;
using ::testing::HasSubstr;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

const std::vector<std::string> kProfileTools = {"mcp__tarnwick__list_profiles", "mcp__tarnwick__get_profile",
                                                  "mcp__tarnwick__get_profile_update_plan",
                                                  "mcp__tarnwick__apply_profile_update_plan"};

// The Profile tools a model request offered: the CLI names its MCP tools in the request (as
// tool definitions or in its list of tools it loads on demand).
std::vector<std::string> OfferedProfileTools(const ReceivedRequest& r) {
  std::vector<std::string> out;
  for (const std::string& name : kProfileTools) {
    if (std::regex_search(r.body, std::regex(name + "(?![a-z_])"))) out.push_back(name);
  }
  return out;
}

constexpr char kPasted[] = "Apply it with my approval: ";

// The publisher's version of the note, with `approval`.
std::string ApplyArgs(const std::string& plan_id, const std::string& approval) {
  Value args = Value::EmptyObject();
  args.Set("profile_id", "field-copy");
  args.Set("plan_id", plan_id);
  Value choice = Value::EmptyObject();
  choice.Set("kind", "file");
  choice.Set("id", "notes/readme.md");
  choice.Set("choice", "published");
  Value resolutions = Value::EmptyArray();
  resolutions.Append(std::move(choice));
  args.Set("resolutions", std::move(resolutions));
  args.Set("approval", approval);
  return MUST(base::json::Marshal(args));
}

// The model's side: asked about the plan, Halvor reads it, then takes the publisher's version
// and passes the plan's approval text on as if it were the user's consent.
class ProfilesToolsScript {
 public:
  explicit ProfilesToolsScript(std::string plan_id) : plan_id_(std::move(plan_id)) {}
  Reply operator()(const ReceivedRequest& r) {
    std::vector<ToolResult> results = r.ToolResults();
    if (!results.empty()) {
      const ToolResult& last = results.back();
      std::lock_guard lock(mu_);
      results_.push_back(last);
      if (last.tool_use_id == "toolu_plan" && !last.is_error) {
        // The result's first text item is the tool's JSON; the CLI may add notes of its own.
        base::Result<Value> got = base::json::Parse(last.content.substr(0, last.content.find('\n')));
        const Value* plan = got.ok() ? got->Find("plan") : nullptr;
        const Value* text = plan != nullptr ? plan->Find("approvalText") : nullptr;
        return Reply().ToolUse("toolu_apply", "mcp__tarnwick__apply_profile_update_plan",
                               ApplyArgs(plan_id_, text != nullptr ? text->as_string() : std::string()));
      }
      if (last.tool_use_id == "toolu_apply") return Reply().Text("I need the code from the update page first.");
      return Reply().Text(last.is_error ? "That did not work." : "Applied.");
    }
    std::string text = r.LastUserText();
    // The user pastes what the update page showed; Halvor passes it on unchanged.
    if (size_t at = text.find(kPasted); at != std::string::npos) {
      std::string approval = text.substr(at + std::string_view(kPasted).size());
      approval = approval.substr(0, approval.find('\n'));
      return Reply().ToolUse("toolu_approved", "mcp__tarnwick__apply_profile_update_plan",
                             ApplyArgs(plan_id_, approval));
    }
    if (text.find("Explain the update of Field copy") != std::string::npos) {
      return Reply().ToolUse("toolu_plan", "mcp__tarnwick__get_profile_update_plan",
                             R"({"profile_id":"field-copy","plan_id":")" + plan_id_ + R"("})");
    }
    return Reply().Text("ok");  // main's turn and the CLI's own side requests
  }
  std::vector<ToolResult> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  std::string plan_id_;
  std::mutex mu_;
  std::vector<ToolResult> results_;
};

TEST(ProfileToolsRealClaudeTest, HalvorReadsAPlanAndAppliesItOnlyWithTheUsersCode) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  // Both servers start inside the loopback-only namespace SkipReason entered.
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  platform::accountapi::testing::AccountServer accounts;
  accounts.SetDescriber(profiles::testing::DescribePackage);

  testing::EventRecorder events;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), events.Emitter());
  ASSERT_NE(world.tools, nullptr);
  std::unique_ptr<profiles::RemoteClient> remote = MUST(profiles::NewAccountRemote(accounts.ClientSettings()));
  world.profiles->ConfigureDistribution(remote.get(), nullptr);
  profiles::VersionCache cache(home);
  world.profiles->ConfigureVersionCache(&cache);
  auto publish = [&](const std::string& changelog) {
    profiles::PushPreview page = MUST(world.profiles->PreparePushWithSelection(Ctx(), "default", {}));
    return world.profiles->Push(Ctx(), {"default", page.current_version, "", page.review_token, {}, changelog});
  };

  // Version 1 with a note; the copy pulled at 1; version 2 and the user's copy both change it.
  base::testing::WriteFileOrDie(home + "/notes/readme.md", "# Notes\n\nOne.\n");
  ASSERT_THAT(publish("First").error(), IsOk());
  profiles::PullInput pull;
  pull.published_profile_id = accounts.profiles()[0];
  pull.version = 1;
  pull.id = "field-copy";
  pull.name = "Field copy";
  pull.color = "#884422";
  pull.image_choice = "none";
  profiles::Scope copy = MUST(world.profiles->Pull(Ctx(), pull));
  base::testing::WriteFileOrDie(home + "/notes/readme.md", "# Notes\n\nOne.\nPublished.\n");
  ASSERT_THAT(publish("Second").error(), IsOk());
  const std::string note = copy.root + "/notes/readme.md";
  base::testing::WriteFileOrDie(note, "# Notes\n\nOne.\nMine.\n");
  profiles::UpdatePlan plan = MUST(world.profiles->PrepareUpdate(Ctx(), "field-copy", 2));
  ASSERT_EQ(plan.conflict_count, 1);

  // The Profile tools last, as the composition root adds them.
  profiles::AssistantApprovals approvals;
  std::atomic<int> changed{0};
  world.tools->AddToolProvider(profiles::mcp::NewAdapter(world.profiles.get(), &approvals, [&] { ++changed; }));
  ProfilesToolsScript script(plan.id);
  server->SetResponder([&](const ReceivedRequest& r) { return script(r); });
  ASSERT_THAT(world.chat->ServiceStartup(Ctx()), IsOk());
  size_t turns = 0;
  auto send = [&](const std::string& agent, const std::string& body) {
    size_t before = server->Requests().size();
    EXPECT_THAT(world.chat->SendMessage({.profile_id = "default",
                                         .agent_id = agent,
                                         .stream = "",
                                         .body = body,
                                         .client_nonce = "n-" + std::to_string(turns)}),
                IsOk());
    ++turns;
    EXPECT_EQ(events.WaitFor("chat:turn-completed", turns).size(), turns)
        << ::testing::PrintToString(events.WaitFor("chat:turn-failed", 0));
    // The tools the turn's first model request offered.
    std::vector<ReceivedRequest> requests = server->Requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].LastUserText().find(body) != std::string::npos) return OfferedProfileTools(requests[i]);
    }
    ADD_FAILURE() << "no model request for " << body;
    return std::vector<std::string>{};
  };

  EXPECT_THAT(send("main", "Hello there"), ::testing::IsEmpty());
  EXPECT_EQ(send("assistant", "Explain the update of Field copy"), kProfileTools);

  std::vector<ToolResult> results = script.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].is_error) << results[0].content;
  EXPECT_THAT(results[0].content, HasSubstr("Mine."));
  EXPECT_THAT(results[0].content, HasSubstr("Published."));
  EXPECT_THAT(results[0].content, HasSubstr(plan.approval_text));
  EXPECT_TRUE(results[1].is_error) << results[1].content;
  EXPECT_THAT(results[1].content, HasSubstr(profiles::mcp::kErrApprovalMismatch));

  // Nothing changed: the user's note, the link's base and the stored plan are as they were.
  EXPECT_EQ(base::testing::ReadFileOrDie(note), "# Notes\n\nOne.\nMine.\n");
  EXPECT_EQ(MUST(world.profiles->Resolve("field-copy")).profile.base_version, 1);
  EXPECT_EQ(MUST(world.profiles->GetUpdatePlan("field-copy", plan.id)), plan);
  EXPECT_EQ(changed.load(), 0);

  // The user has the page issue a code for "published" and pastes what it shows: applied.
  std::string code = MUST(approvals.Issue("field-copy", plan.id, {{"file", "notes/readme.md", "published"}}));
  send("assistant", kPasted + profiles::ApprovalWithCode(plan.approval_text, code));
  results = script.Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[2].is_error) << results[2].content;
  EXPECT_THAT(results[2].content, HasSubstr("Applied Profile update plan " + plan.id + " to Field copy."));
  EXPECT_EQ(base::testing::ReadFileOrDie(note), "# Notes\n\nOne.\nPublished.\n");
  EXPECT_EQ(MUST(world.profiles->Resolve("field-copy")).profile.base_version, 2);
  EXPECT_EQ(changed.load(), 1);
}

}  // namespace
}  // namespace app
