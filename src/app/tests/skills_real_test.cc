// Skills as the real Claude Code CLI (tools/npm) sees them, against a scripted Messages API
// server on 127.0.0.1 inside a loopback-only network namespace, over the composition below the
// window: the default Profile's Skills Manager starts with its runtime and links the library
// into main's folder; the CLI, run in that folder, offers main exactly the usable Skills it
// may use (through .claude/skills -> ../.agents/skills -> the library), a Task run of main is
// offered the same set, and after an assignment change the next Turn and the next Task run no
// longer offer the one taken away. Then Halvor, through his
// Skill tools, makes a Skill Group and a Skill in it for main, which main's next Turn offers;
// Agent ann makes a Skill of her own that only her CLI offers; and a Skill given to ann on the
// Skills page in the window is offered at her next Turn and not at main's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/tests/testing/chat_world.h"
#include "app/tests/testing/real_chat_world.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/wait.h"
#include "domain/profiles/ui/binding.h"
#include "domain/skills/mcp/adapter.h"
#include "domain/skills/ui/binding.h"
#include "domain/skills/ui/service.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/codex/app_server.h"
#include "platform/codex/home.h"
#include "platform/codex/testing/real_codex.h"
#include "platform/imageasset/uploads.h"
#include "platform/pi/invoker.h"
#include "platform/pi/pi_test_support.h"
#include "platform/pi/testing/real_pi.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace pages = platform::webapp::testing;
namespace webapp = platform::webapp;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::ReceivedRequest;
using platform::claude::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// The Skills listing the CLI put into the request of the Turn that sent `text`.
std::string ListingOf(const std::vector<ReceivedRequest>& all, const std::string& text) {
  for (const ReceivedRequest& r : all) {
    if (!r.ToolResults().empty() || r.LastUserText().find(text) == std::string::npos) continue;
    size_t at = r.body.rfind("The following skills are available");
    if (at == std::string::npos) return "";
    return r.body.substr(at, r.body.find("</system-reminder>", at) - at);
  }
  return "";
}

// Assigns the Skill to nobody, as an assignment change does: saved, then reconciled.
void Unassign(domain::skills::Manager& m, const std::string& id) {
  EXPECT_THAT(m.WithChange("",
                           [&]() NO_THREAD_SAFETY_ANALYSIS -> base::Error {
                             domain::skills::AssignmentState state = TRY(m.LoadAssignmentsLocked());
                             state.skills[id] = domain::skills::Assignment{false, {}, {}};
                             TRY(m.SaveAssignmentsLocked(state.format_version, state.skills));
                             return m.ReconcileLocked(base::Context::Background()).error();
                           }),
              IsOk());
}

// A Profile folder with the test library (an Ungrouped Skill as Skill creation writes it, a
// grouped one, one assigned to another Agent only, a broken one), Agent ann, and a started
// Skills Manager that linked ann's folder.
struct LinkedProfile {
  explicit LinkedProfile(const std::string& root) {
    base::testing::WriteFileOrDie(root + "/agents/ann/agent.json", R"({"id":"ann","name":"Ann"})");
    base::testing::WriteFileOrDie(root + "/agents/other/agent.json", R"({"id":"other","name":"Other"})");
    base::testing::WriteFileOrDie(root + "/skills/release-notes/SKILL.md",
                                  "---\ndescription: \"Formats release notes as bullet lists\"\n---\n\nUse bullets.\n");
    base::testing::WriteFileOrDie(root + "/skills/tools/fmt/SKILL.md",
                                  "---\ndescription: Formats source files with the house style\n---\n\nRun fmt.\n");
    base::testing::WriteFileOrDie(root + "/skills/private/SKILL.md",
                                  "---\ndescription: Handles the other Agent's secrets\n---\n\nSecret.\n");
    base::testing::WriteFileOrDie(root + "/skills/broken/SKILL.md", "no front matter at all\n");
    base::testing::WriteFileOrDie(
        root + "/state/skill-assignments.json",
        R"({"formatVersion":1,"skills":{"tarvo-private":{"global":false,"agentIds":["other"]}}})");
    auto registry = MUST(domain::agents::NewProfileRegistry(root, false));
    domain::profiles::Profile p;
    p.id = "work";
    domain::profiles::Scope scope(p, root, std::make_shared<domain::profiles::OperationGate>());
    skills = MUST(domain::skills::Manager::NewProfileManager(registry, scope));
    EXPECT_THAT(skills->Start(base::Context::Background()), IsOk());
  }
  ~LinkedProfile() { skills->Stop(); }
  std::unique_ptr<domain::skills::Manager> skills;
};

TEST(SkillsRealClaudeTest, TheCLIOffersExactlyTheAgentsUsableSkills) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  ScopedEnv claude_skills("TARNWICK_CLAUDE_SKILLS_DIR", tmp.Join("user-skills/claude").c_str());
  ScopedEnv agents_skills("TARNWICK_AGENTS_SKILLS_DIR", tmp.Join("user-skills/agents").c_str());
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  server->SetResponder([](const ReceivedRequest&) { return Reply().Text("ok"); });

  // The library: an Ungrouped Skill written as Skill creation writes it, a grouped one, one
  // assigned to another Agent only, and a broken one.
  base::testing::WriteFileOrDie(home + "/skills/release-notes/SKILL.md",
                                "---\ndescription: \"Formats release notes as bullet lists\"\n---\n\nUse bullets.\n");
  base::testing::WriteFileOrDie(home + "/skills/tools/fmt/SKILL.md",
                                "---\ndescription: Formats source files with the house style\n---\n\nRun fmt.\n");
  base::testing::WriteFileOrDie(home + "/skills/private/SKILL.md",
                                "---\ndescription: Handles the other Agent's secrets\n---\n\nSecret.\n");
  base::testing::WriteFileOrDie(home + "/skills/broken/SKILL.md", "no front matter at all\n");
  base::testing::WriteFileOrDie(home + "/agents/other/agent.json", R"({"id":"other","name":"Other"})");
  base::testing::WriteFileOrDie(
      home + "/state/skill-assignments.json",
      R"({"formatVersion":1,"skills":{"tarvo-private":{"global":false,"agentIds":["other"]}}})");

  testing::EventRecorder events;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), events.Emitter());
  ASSERT_TRUE(std::filesystem::is_symlink(world.AgentDir() + "/.agents/skills/tarvo-release-notes"));
  platform::webapp::runtime::Service bound = domain::conversation::ui::ChatBinding().For(*world.chat);
  ASSERT_THAT(world.chat->ServiceStartup(base::Context::Background()), IsOk());
  auto send = [&](const std::string& stream, const std::string& body, const std::string& nonce) {
    base::json::Value args = MUST(base::json::Parse(R"([{"profileId":"default","agentId":"main","stream":")" + stream +
                                                    R"(","body":")" + body + R"(","clientNonce":")" + nonce + "\"}]"));
    for (auto& [name, fn] : bound.methods)
      if (name == "SendMessage") return fn(base::Context::Background(), args);
    return base::Result<base::json::Value>(base::Error::New("no method"));
  };

  ASSERT_THAT(send("", "Which skills do you have?", "n-1"), IsOk());
  ASSERT_EQ(events.WaitFor("chat:turn-completed").size(), 1u) << ::testing::PrintToString(events.Names());
  std::string first = ListingOf(server->Requests(), "Which skills do you have?");
  ASSERT_FALSE(first.empty());
  EXPECT_THAT(first, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(first, HasSubstr("Formats release notes as bullet lists"));
  EXPECT_THAT(first, HasSubstr("tarvo-tools-fmt"));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-private")));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-broken")));

  // A Task run of main starts the same CLI in the same folder: it sees the same set.
  std::shared_ptr<domain::tasks::Owner> tasks = MUST(world.set->ResolveTaskOwner("default"));
  domain::tasks::Draft draft;
  draft.name = "Skill check";
  draft.agent_id = "main";
  draft.prompt = "List the skills this Task may use.";
  domain::tasks::Task task = MUST(tasks->Create(draft));
  auto run_task = [&]() -> std::string {
    domain::tasks::RunStart started = MUST(tasks->StartOnDemand(base::Context::Background(), task.id));
    std::string status;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          base::Result<domain::tasks::RunRecord> r = tasks->GetRun(task.id, started.record.id);
          status = r.ok() ? r->status : r.error().Message();
          return status == domain::tasks::kRunSucceeded || status == domain::tasks::kRunFailed;
        },
        std::chrono::seconds(90)))
        << status;
    EXPECT_EQ(status, domain::tasks::kRunSucceeded) << MUST(tasks->GetRun(task.id, started.record.id)).error;
    std::vector<ReceivedRequest> all = server->Requests();
    // The latest request of the run: the Task's prompt reaches the CLI once per run.
    std::reverse(all.begin(), all.end());
    return ListingOf(all, draft.prompt);
  };
  std::string task_first = run_task();
  ASSERT_FALSE(task_first.empty());
  EXPECT_THAT(task_first, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(task_first, HasSubstr("tarvo-tools-fmt"));
  EXPECT_THAT(task_first, Not(HasSubstr("tarvo-private")));
  EXPECT_THAT(task_first, Not(HasSubstr("tarvo-broken")));

  // Unassigned, the next Turn offers it no more.
  std::shared_ptr<domain::skills::Manager> skills = MUST(world.set->ResolveSkills("default"));
  Unassign(*skills, "tarvo-tools-fmt");
  // A new stream: a fresh CLI session, which lists the Skills again.
  ASSERT_THAT(send("second", "And now?", "n-2"), IsOk());
  ASSERT_EQ(events.WaitFor("chat:turn-completed", 2).size(), 2u);
  std::string second = ListingOf(server->Requests(), "And now?");
  ASSERT_FALSE(second.empty());
  EXPECT_THAT(second, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(second, Not(HasSubstr("tarvo-tools-fmt")));
  // And so does the next Task run.
  std::string task_second = run_task();
  ASSERT_FALSE(task_second.empty());
  EXPECT_THAT(task_second, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(task_second, Not(HasSubstr("tarvo-tools-fmt")));
}

TEST(SkillsRealClaudeTest, HalvorAndAnAgentMakeSkillsThroughTheirTools) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  ScopedEnv claude_skills("TARNWICK_CLAUDE_SKILLS_DIR", tmp.Join("user-skills/claude").c_str());
  ScopedEnv agents_skills("TARNWICK_AGENTS_SKILLS_DIR", tmp.Join("user-skills/agents").c_str());
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  std::mutex mu;
  std::vector<platform::claude::testing::ToolResult> results;
  server->SetResponder([&](const ReceivedRequest& r) {
    std::vector<platform::claude::testing::ToolResult> got = r.ToolResults();
    if (!got.empty()) {
      {
        std::lock_guard lock(mu);
        results.push_back(got.back());
      }
      if (got.back().tool_use_id == "toolu_group")
        return Reply().ToolUse("toolu_skill", "mcp__tarnwick__create_skill",
                               R"({"name":"Changelog","folder":"release-notes","description":"Writes the changelog",)"
                               R"("assignment":{"global":false,"agent_ids":["main"]}})");
      return Reply().Text("Done.");
    }
    std::string text = r.LastUserText();
    if (text.find("Make a release notes Skill") != std::string::npos)
      return Reply().ToolUse("toolu_group", "mcp__tarnwick__create_skill_group", R"({"name":"Release Notes"})");
    if (text.find("Make yourself a notes Skill") != std::string::npos)
      return Reply().ToolUse("toolu_own", "mcp__tarnwick__create_skill",
                             R"({"name":"Ann Notes","description":"Notes Ann keeps"})");
    return Reply().Text("ok");
  });
  testing::EventRecorder events;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), events.Emitter());
  ASSERT_NE(world.tools, nullptr);
  ASSERT_THAT(MUST(world.set->ResolveAgents("default"))
                  ->CreateAgent({.profile_id = "default", .agent_id = "ann", .name = "Ann"}),
              IsOk());
  // The Skill tools, as the composition root adds them.
  world.tools->AddToolProvider(
      domain::skills::mcp::NewProfileAdapter(world.set.get(), &world.set->skill_distribution()));
  ASSERT_THAT(world.chat->ServiceStartup(base::Context::Background()), IsOk());
  size_t turns = 0;
  auto send = [&](const std::string& agent, const std::string& stream, const std::string& body) {
    EXPECT_THAT(world.chat->SendMessage({.profile_id = "default",
                                         .agent_id = agent,
                                         .stream = stream,
                                         .body = body,
                                         .client_nonce = "n-" + std::to_string(turns) + stream}),
                IsOk());
    ++turns;
    ASSERT_EQ(events.WaitFor("chat:turn-completed", turns).size(), turns)
        << ::testing::PrintToString(events.WaitFor("chat:turn-failed", 0));
  };

  // Halvor makes the Group, then the Skill in it, for main.
  send("assistant", "", "Make a release notes Skill for main");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].is_error) << results[0].content;
    EXPECT_THAT(results[0].content, HasSubstr("Release Notes"));
    EXPECT_THAT(results[0].content, HasSubstr("in folder release-notes."));
    EXPECT_FALSE(results[1].is_error) << results[1].content;
    EXPECT_THAT(results[1].content, HasSubstr("tarvo-release-notes-changelog"));
  }
  // What the Skills page shows: the Group by its name, the Skill in it.
  domain::skills::ui::SkillsService page(world.set.get(), &world.set->skill_distribution());
  domain::skills::ManagementPage shown = MUST(page.QuerySkills({"default", {}}));
  EXPECT_THAT(shown.groups, ::testing::Contains(domain::skills::SkillGroupChoice{"release-notes", "Release Notes", 1}));
  ASSERT_EQ(shown.skills.size(), 1u);
  EXPECT_EQ(shown.skills[0].skill.id, "tarvo-release-notes-changelog");
  EXPECT_EQ(shown.skills[0].group_name, "Release Notes");

  // main's next Turn offers it.
  send("main", "", "Which skills do you have?");
  std::string main_first = ListingOf(server->Requests(), "Which skills do you have?");
  EXPECT_THAT(main_first, HasSubstr("tarvo-release-notes-changelog"));
  EXPECT_THAT(main_first, HasSubstr("Writes the changelog"));

  // Ann makes one of her own: only her CLI offers it.
  send("ann", "", "Make yourself a notes Skill");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[2].is_error) << results[2].content;
    EXPECT_THAT(results[2].content, HasSubstr("tarvo-ann-notes"));
  }
  send("ann", "fresh", "What do you have now, Ann?");
  std::string ann = ListingOf(server->Requests(), "What do you have now, Ann?");
  EXPECT_THAT(ann, HasSubstr("tarvo-ann-notes"));
  EXPECT_THAT(ann, Not(HasSubstr("tarvo-release-notes-changelog")));
  send("main", "fresh", "And you, main?");
  std::string main_second = ListingOf(server->Requests(), "And you, main?");
  EXPECT_THAT(main_second, HasSubstr("tarvo-release-notes-changelog"));
  EXPECT_THAT(main_second, Not(HasSubstr("tarvo-ann-notes")));
}

// The Skills page in the window over the composition below it: a Skill made there, its
// description edited with a quote and a line break and given to ann alone, is what ann's real
// Claude Code offers at her next Turn, and main's does not.
TEST(SkillsRealClaudeTest, ASkillGivenToOneAgentOnThePageIsOfferedAtThatAgentsNextTurnOnly) {
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  std::string user_home = tmp.Join("user");
  ScopedEnv user_home_env("HOME", user_home.c_str());
  ScopedEnv tmpdir_env("TMPDIR", tmp.path().c_str());
  ScopedEnv appimage("APPIMAGE", nullptr);
  ScopedEnv claude_skills("TARNWICK_CLAUDE_SKILLS_DIR", tmp.Join("user-skills/claude").c_str());
  ScopedEnv agents_skills("TARNWICK_AGENTS_SKILLS_DIR", tmp.Join("user-skills/agents").c_str());
  pages::PageEnvironment page_env(tmp.path());
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  server->SetResponder([](const ReceivedRequest&) { return Reply().Text("ok"); });
  webapp::events::HostEventDispatcher dispatcher;
  testing::RealChatWorld world(home, user_home, server->BaseURL(), dispatcher.Emitter());
  ASSERT_THAT(MUST(world.set->ResolveAgents("default"))
                  ->CreateAgent({.profile_id = "default", .agent_id = "ann", .name = "Ann"}),
              IsOk());
  ASSERT_THAT(world.chat->ServiceStartup(base::Context::Background()), IsOk());
  domain::skills::ui::SkillsService service(world.set.get(), &world.set->skill_distribution());
  platform::imageasset::UploadManager uploads;
  domain::profiles::ui::ProfilesService profiles_service(*world.profiles, uploads, dispatcher.Emitter());
  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(domain::profiles::ui::ProfilesBinding().For(profiles_service));
  options.services.push_back(domain::skills::ui::SkillsBinding().For(service));
  options.dispatcher = &dispatcher;
  EXPECT_THAT(pages::RunWindow(
                  std::move(options),
                  [&](webapp::host::Host& host, webapp::gui::Window& window) {
                    pages::WindowPage page(host, window);
                    page.Open("skills", "#skills-create");
                    page.Wait("document.getElementById('skills-counts')?.textContent ?? null", "\"0 Skills\"");
                    // Typing as the page sees it: the value, then its input event.
                    auto type = [&](const std::string& id, const std::string& text) {
                      page.Run("(e => { e.value = " + MUST(base::json::Marshal(text)) +
                               "; e.dispatchEvent(new Event('input', {bubbles: true})); })"
                               "(document.getElementById('" +
                               id + "'))");
                    };
                    page.Click("#skills-create");
                    page.Wait("!!document.getElementById('skill-form-name')", "true");
                    type("skill-form-name", "Daily Report");
                    type("skill-form-description", "Reports");
                    page.Click("#skill-form-save");
                    page.Wait("document.getElementById('skills-status')?.textContent", "\"Created Daily Report.\"");
                    page.Wait("!!document.querySelector(\"[data-id='tarvo-daily-report'] button\")", "true");
                    page.Click("[data-id='tarvo-daily-report'] button");
                    page.Wait("document.getElementById('skill-form-name')?.value ?? null", "\"Daily Report\"");
                    type("skill-form-description", "Says \"hi\"\nthen");
                    page.Wait("document.getElementById('skill-form-pick-all').checked", "true");
                    page.Click("#skill-form-pick-all");
                    page.Wait(
                        "!document.getElementById('skill-form-pick-all').checked && "
                        "!document.getElementById('skill-form-picker').dataset.busy",
                        "true");
                    page.Click("#skill-form-pick-agent-ann");
                    page.Wait("document.getElementById('skill-form-pick-agent-ann').checked", "true");
                    page.Click("#skill-form-save");
                    page.Wait("document.getElementById('skills-status')?.textContent", "\"Saved Daily Report.\"");
                  }),
              IsOk());

  size_t turns = 0;
  auto listing = [&](const std::string& agent, const std::string& body) {
    EXPECT_THAT(world.chat->SendMessage({.profile_id = "default",
                                         .agent_id = agent,
                                         .stream = "",
                                         .body = body,
                                         .client_nonce = "n-" + std::to_string(turns)}),
                IsOk());
    ++turns;
    EXPECT_EQ(world.records.WaitFor("turn.completed", turns).size(), turns);
    return ListingOf(server->Requests(), body);
  };
  std::string ann = listing("ann", "Which skills do you have, Ann?");
  // The description as the CLI lists it (the listing is the request body's JSON text): the
  // quote kept, the line break a space.
  EXPECT_THAT(ann, HasSubstr(R"(tarvo-daily-report: Says \"hi\" then)"));
  std::string main_listing = listing("main", "Which skills do you have, main?");
  ASSERT_FALSE(main_listing.empty());
  EXPECT_THAT(main_listing, Not(HasSubstr("tarvo-daily-report")));
}

// The real Pi (tools/npm) through its adapter, in an Agent folder the Skills Manager prepared:
// Pi reads the folder's .agents/skills only when the adapter trusts the project, and lists the
// usable Skills the Agent may use in its prompt's <available_skills>.
TEST(SkillsRealPiTest, PiOffersTheAgentsUsableSkillsFromItsFolder) {
  // The loopback-only namespace of the Claude tests serves Pi as well.
  if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  if (platform::pi::testing::RealPiScript().empty() || platform::pi::testing::Node22Binary().empty())
    GTEST_SKIP() << base::testing::MissingTool("the pinned pi or Node 22 is missing from tools/npm (run npm ci there)");
  platform::pi::testing::ScopedHome pi_home;
  base::testing::TempDir user_home, bin, profile;
  auto model = MUST(platform::pi::testing::ScriptedChatModel::Start());
  platform::pi::testing::UseScriptedModel(pi_home.pi_home(), model->port());
  std::shared_ptr<platform::pi::Invoker> pi = platform::pi::New(nullptr);
  pi->bin = platform::pi::testing::WriteRealPiWrapper(bin.path(), user_home.path());

  LinkedProfile linked(profile.path());
  const std::string& root = profile.path();
  domain::skills::Manager* skills = linked.skills.get();

  auto turn = [&](const std::string& prompt) -> std::string {
    platform::invokers::Request req;
    req.provider = "openrouter";
    req.model = "fake-model";
    req.role = std::string(platform::invokers::kRoleAgent);
    req.prompt = prompt;
    req.system_prompt = "You are a test agent.";
    req.working_dir = root + "/agents/ann";
    req.raw_stdout_limit = 1 << 20;
    req.timeout = std::chrono::seconds(60);
    platform::invokers::Outcome out = pi->InvokeStream(base::Context::Background(), req, nullptr);
    EXPECT_THAT(out.error, IsOk()) << out.response.raw_stderr;
    for (const auto& seen : model->requests()) {
      if (seen.body.find(prompt) == std::string::npos) continue;
      size_t at = seen.body.find("<available_skills>");
      if (at == std::string::npos) return "";
      return seen.body.substr(at, seen.body.find("</available_skills>", at) - at);
    }
    return "";
  };
  std::string first = turn("Which skills do you have?");
  EXPECT_THAT(first, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(first, HasSubstr("tarvo-tools-fmt"));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-private")));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-broken")));

  Unassign(*skills, "tarvo-tools-fmt");
  std::string second = turn("And now?");
  EXPECT_THAT(second, HasSubstr("tarvo-release-notes"));
  EXPECT_THAT(second, Not(HasSubstr("tarvo-tools-fmt")));
}

// The real Codex (tools/npm) through its app-server adapter, in the same kind of folder: it
// names each Skill by the path of its SKILL.md under a root, the folder's .agents/skills.
TEST(SkillsRealCodexTest, CodexOffersTheAgentsUsableSkillsFromItsFolder) {
  std::string codex = platform::codex::testing::RealCodexPath();
  if (codex.empty())
    GTEST_SKIP() << base::testing::MissingTool("the pinned codex CLI is not installed (npm ci in tools/npm)");
  base::testing::TempDir tmp, profile;
  for (const char* d : {"tmp", "user"}) std::filesystem::create_directories(tmp.Join(d));
  ScopedEnv home_env("TARNWICK_HOME", tmp.Join("home").c_str());
  LinkedProfile linked(profile.path());
  auto turn = [&](const std::string& prompt) -> std::string {
    std::string body;
    std::optional<std::string> why = platform::codex::testing::InLoopbackNamespace([&] {
      platform::codex::testing::ScriptedModelServer model("ok");
      base::testing::WriteFileOrDie(MUST(platform::codex::EnsureCodexHome()) + "/config.toml",
                                    platform::codex::testing::OfflineConfig(model.port()));
      platform::codex::ServerConfig cfg;
      cfg.binary = codex;
      cfg.env = [env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp.Join("user"),
                                                "TMPDIR=" + tmp.Join("tmp"), "FAKE_API_KEY=test-key",
                                                "CODEX_HOME=" + tmp.Join("users-own-codex")}](bool inherit) {
        return platform::codex::CodexEnvFrom(env, inherit);
      };
      platform::codex::AppServer server(cfg);
      platform::invokers::Request req;
      req.role = std::string(platform::invokers::kRoleAgent);
      req.model = "fake-model";
      req.system_prompt = "Be brief.";
      req.prompt = prompt;
      req.working_dir = profile.path() + "/agents/ann";
      req.permission_mode = "ask";
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60), base::RealClock());
      platform::invokers::Outcome out = server.Invoke(ctx, nullptr, req);
      EXPECT_THAT(out.error, IsOk());
      EXPECT_THAT(server.Close(), IsOk());
      cancel();
      for (const std::string& r : model.Requests())
        if (r.find(prompt) != std::string::npos) body = r;
    });
    if (why) ADD_FAILURE() << "no loopback-only network namespace here (" << *why << ")";
    return body;
  };
  std::string first = turn("Which skills do you have?");
  EXPECT_THAT(first, HasSubstr(profile.path() + "/agents/ann/.agents/skills`"));
  EXPECT_THAT(first, HasSubstr("/tarvo-release-notes/SKILL.md"));
  EXPECT_THAT(first, HasSubstr("/tarvo-tools-fmt/SKILL.md"));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-private")));
  EXPECT_THAT(first, Not(HasSubstr("tarvo-broken")));
  Unassign(*linked.skills, "tarvo-tools-fmt");
  std::string second = turn("And now?");
  EXPECT_THAT(second, HasSubstr("/tarvo-release-notes/SKILL.md"));
  EXPECT_THAT(second, Not(HasSubstr("tarvo-tools-fmt")));
}

}  // namespace
}  // namespace app
