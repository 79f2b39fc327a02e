// The Agents page and the Agent page as users meet them: in the real window (on a private Xvfb
// when no display is set) and in Debian's chromium as a remote browser through the tailnet
// stand-in, both over the real Agents UI service, the Profile runtime set and the Agent image
// route on a temporary home. Each creates an Agent with an uploaded PNG, drags it into a
// Group, meets a SOUL.md edit made elsewhere, changes a model and deletes the Agent after
// reading what goes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "app/agents_owners.h"
#include "app/profile_runtimes.h"
#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/httpassets/middleware.h"
#include "domain/agents/ui/binding.h"
#include "domain/agents/ui/service.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/ui/binding.h"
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
using ::testing::HasSubstr;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;

constexpr char kSonnet[] = "claude/anthropic/claude-sonnet-4-5";
constexpr char kOpus[] = "claude/anthropic/claude-opus-5";

// Two Claude models to choose from; a stage resolves to the one it names (Sonnet when it names
// none), always on the fake CLI.
class TwoModels final : public agents::ProviderSource {
 public:
  explicit TwoModels(const testing::FakeClaude& fake) {
    platform::claude::Options o;
    o.bin = fake.path();
    o.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; };
    invoker_ = std::make_shared<platform::claude::Invoker>(o);
    installation_ = fake.path();
  }
  agents::TargetResult ResolveTarget(std::string_view, std::string_view key, std::string_view) const override {
    agents::TargetResult r;
    agents::InvocationTarget& t = r.resolution.target;
    t.selection = domain::providers::catalog::Parse(key.empty() ? std::string_view(kSonnet) : key);
    t.installation.path = installation_;
    t.installation.resolved_path = installation_;
    t.invoker = invoker_;
    return r;
  }
  bool AvailabilityKnown() const override { return true; }
  std::vector<domain::providers::catalog::Model> Models() const override {
    domain::providers::catalog::Model sonnet{.id = "claude-sonnet-4-5",
                                             .label = "Sonnet 4.5",
                                             .provider = "anthropic",
                                             .vendor = "Anthropic",
                                             .invoker = "claude"};
    domain::providers::catalog::Model opus = sonnet;
    opus.id = "claude-opus-5";
    opus.label = "Opus 5";
    return {sonnet, opus};
  }

 private:
  std::shared_ptr<platform::invokers::Invoker> invoker_;
  std::string installation_;
};

// A home whose default Profile holds main, the real runtime set and both UI services.
struct World {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  base::testing::ScopedEnv home_env{"TARNWICK_HOME", home.c_str()};
  base::testing::ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  base::testing::ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  testing::FakeClaude fake{tmp.Join("fake")};
  TwoModels providers{fake};
  testing::SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<AgentsUIOwners> owners;
  webapp::events::HostEventDispatcher dispatcher;
  platform::imageasset::UploadManager profile_uploads;
  std::unique_ptr<domain::profiles::ui::ProfilesService> profiles_service;
  std::unique_ptr<agents::ui::AgentsService> agents_service;
  std::mutex opened_mu;
  std::vector<std::string> opened;  // what "Open folder" asked the desktop to open

  World() {
    base::testing::WriteFileOrDie(home + "/USER.md", "");
    profiles = MUST(domain::profiles::Owner::Open(home, AgentScaffolder()));
    sessions = MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
    EXPECT_THAT(life.Start(base::Context::Background()), IsOk());
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = &life,
                                       .agent_providers = &providers,
                                       .agent_registry = agents::NewRegistry(),
                                       .sessions = sessions.get()}));
    owners = std::make_unique<AgentsUIOwners>(*set);
    profiles_service =
        std::make_unique<domain::profiles::ui::ProfilesService>(*profiles, profile_uploads, dispatcher.Emitter());
    agents_service =
        std::make_unique<agents::ui::AgentsService>(owners.get(), dispatcher.Emitter(), [this](const std::string& url) {
          std::lock_guard lock(opened_mu);
          opened.push_back(url);
          return base::Error();
        });
    // An Agent whose record cannot be read: listed with its reason and removable.
    base::testing::WriteFileOrDie(home + "/agents/wreck/agent.json", "{not json");
  }
  ~World() {
    agents_service.reset();
    set->Close();
    life.Stop();
  }
  webapp::host::HostOptions Options() {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(domain::profiles::ui::ProfilesBinding().For(*profiles_service));
    options.services.push_back(agents::ui::AgentsBinding().For(*agents_service));
    options.asset_chain = agents::httpassets::Middleware(owners.get());
    options.dispatcher = &dispatcher;
    return options;
  }
  std::string File(const std::string& rel) const {
    std::string p = home + "/" + rel;
    return std::filesystem::exists(p) ? base::testing::ReadFileOrDie(p) : "";
  }
  // SOUL.md written as another window would: through the service, without a time check.
  void WriteSoulElsewhere(const std::string& agent, const std::string& body) {
    auto wrote = agents_service->WriteAgentFile(
        {.profile_id = "default", .agent_id = agent, .name = "SOUL.md", .body = body, .expected_mtime = 0});
    EXPECT_THAT(wrote, IsOk());
  }
  base::json::Value Record(const std::string& agent) const {
    return MUST(base::json::Parse(File("agents/" + agent + "/agent.json")));
  }
};

// Small page helpers: type as a user does (an input event), pick, click, choose a file, drag.
constexpr char kAgentsHelpers[] = R"(
window.__pt = {
  el(id) { return document.getElementById(id); },
  type(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('input', {bubbles: true})); return 1; },
  pick(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('change', {bubbles: true})); return 1; },
  click(id) { this.el(id).click(); return 1; },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
  file(id, b64) {
    const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'picture.png', {type: 'image/png'}));
    const e = this.el(id); e.files = dt.files; e.dispatchEvent(new Event('change', {bubbles: true})); return 1;
  },
  drag(from, to) {
    const dt = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer: dt}));
    const src = this.el(from), dst = this.el(to);
    fire(src, 'dragstart'); fire(dst, 'dragenter'); fire(dst, 'dragover'); fire(dst, 'drop'); fire(src, 'dragend');
    return 1;
  },
};
1)";

std::string Js(std::string_view s) { return base::json::QuoteString(s, false); }

TEST(AgentsPageTest, CreateGroupDragEditFilesModelsAndDeleteInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  World world;
  const std::string png = domain::profiles::testing::Base64(domain::profiles::testing::PNGBytes(40, 30, 120));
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
            run(kAgentsHelpers);
            // Agents comes right after Chat in the navigation.
            EXPECT_EQ(wait("document.querySelector('#nav-chat').nextElementSibling?.id ?? null", "\"nav-agents\""),
                      "\"nav-agents\"");
            run("__pt.click('nav-agents')");
            ASSERT_EQ(wait("!!__pt.el('agents-node-agent-main')", "true"), "true") << page();
            EXPECT_EQ(wait("!!__pt.el('agents-node-agent-assistant')", "true"), "true");
            // The unreadable Agent stands in the list with its reason and can only be removed.
            EXPECT_EQ(wait("(__pt.text('agents-problem-wreck') ?? '').length > 0", "true"), "true") << page();
            EXPECT_EQ(wait("!!__pt.el('agents-open-wreck')", "false"), "false");

            // A Group.
            run("__pt.click('agents-new-group')");
            ASSERT_EQ(wait("!!__pt.el('agents-group-form-name')", "true"), "true");
            run("__pt.type('agents-group-form-name', 'Research'); __pt.type('agents-group-form-emoji', '\U0001F52C');"
                "__pt.click('agents-group-form-save')");
            ASSERT_EQ(wait("!!__pt.el('agents-group-research')", "true"), "true") << page();

            // Create: the ID follows the name and is checked while typing; the picture goes up in chunks.
            run("__pt.click('agents-new')");
            ASSERT_EQ(wait("!!__pt.el('agents-form-name')", "true"), "true");
            // A name longer than the bound (pasted past the field's own limit) is refused under it.
            EXPECT_EQ(wait("__pt.el('agents-form-name').maxLength", "80"), "80");
            run("__pt.type('agents-form-name', '\u03A9'.repeat(81))");
            EXPECT_EQ(wait("__pt.el('agents-form-agentId').value", "\"agent\""), "\"agent\"");
            run("__pt.click('agents-form-save')");
            EXPECT_EQ(wait("__pt.text('agents-form-name-error')", "\"Use at most 80 characters.\""),
                      "\"Use at most 80 characters.\"")
                << page();
            EXPECT_EQ(wait("__pt.text('agents-form-agentId-error')", "\"\""), "\"\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "agents-form-name-too-long"), IsOk());
            run("__pt.type('agents-form-name', 'Data Analyst')");
            EXPECT_EQ(wait("__pt.el('agents-form-agentId').value", "\"data-analyst\""), "\"data-analyst\"");
            run("__pt.type('agents-form-agentId', 'main')");
            EXPECT_EQ(
                wait("__pt.text('agents-form-agentId-error')", "\"That Agent ID is already in use. Choose another.\""),
                "\"That Agent ID is already in use. Choose another.\"");
            run("__pt.type('agents-form-agentId', 'analyst')");
            EXPECT_EQ(wait("__pt.text('agents-form-agentId-error')", "\"\""), "\"\"");
            run("__pt.file('agents-form-picture', " + Js(png) + ")");
            EXPECT_EQ(wait("__pt.el('agents-form-picture-status').dataset.uploadId.length > 0", "true"), "true")
                << page();
            run("__pt.type('agents-form-emoji', '\U0001F4CA'); __pt.type('agents-form-role', 'Numbers');"
                "__pt.click('agents-form-save')");
            ASSERT_EQ(wait("!!__pt.el('agents-node-agent-analyst')", "true"), "true") << page();
            // The picture comes through the image route and decodes.
            EXPECT_EQ(wait("__pt.el('agents-node-agent-analyst').querySelector('img')?.naturalWidth ?? 0", "40"), "40");

            // Drag it into the Group.
            run("__pt.drag('agents-node-agent-analyst', 'agents-group-research')");
            EXPECT_EQ(wait("__pt.el('agents-node-agent-analyst')?.dataset.parent ?? null", "\"research\""),
                      "\"research\"")
                << page();
            EXPECT_EQ(world.Record("analyst").Find("group")->as_string(), "research");
            // Named, not named and numbered: the row says what the Agent is, not its id again.
            EXPECT_EQ(wait("__pt.el('agents-node-agent-analyst').querySelector('.agents-entry-sub')?.textContent ?? null",
                           "\"Numbers\""),
                      "\"Numbers\"");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "agents-directory"), IsOk());

            // The Agent page: statistics, readiness, the folder.
            run("__pt.click('agents-open-analyst')");
            ASSERT_EQ(wait("!!__pt.el('agent-stats-turns')", "true"), "true") << page();
            EXPECT_EQ(wait("__pt.el('agent-readiness').dataset.ready", "\"true\""), "\"true\"") << page();
            run("__pt.click('agent-open-folder')");
            EXPECT_EQ(wait("__pt.text('agent-folder-status')", "\"The folder opened on the desktop.\""),
                      "\"The folder opened on the desktop.\"");
            {
              std::lock_guard lock(world.opened_mu);
              EXPECT_THAT(world.opened, ::testing::ElementsAre("file://" + world.home + "/agents/analyst"));
            }

            // SOUL.md changes elsewhere while the user edits it: the user's text stays, the newer one
            // is offered, nothing is overwritten.
            ASSERT_EQ(wait("__pt.el('agent-file-soul').dataset.loaded", "\"true\""), "\"true\"");
            run("__pt.type('agent-file-soul-body', 'Mine')");
            world.WriteSoulElsewhere("analyst", "Theirs");
            ASSERT_EQ(wait("!!__pt.el('agent-file-soul-conflict')", "true"), "true") << page();
            EXPECT_EQ(wait("__pt.text('agent-file-soul-newer')", "\"Theirs\""), "\"Theirs\"");
            EXPECT_EQ(wait("__pt.el('agent-file-soul-body').value", "\"Mine\""), "\"Mine\"");
            EXPECT_EQ(world.File("agents/analyst/SOUL.md"), "Theirs");
            run("__pt.click('agent-file-soul-take-newer')");
            EXPECT_EQ(wait("__pt.el('agent-file-soul-body').value", "\"Theirs\""), "\"Theirs\"");
            run("__pt.type('agent-file-soul-body', 'Theirs, and mine'); __pt.click('agent-file-soul-save')");
            EXPECT_EQ(wait("__pt.text('agent-file-soul-status')", "\"Saved.\""), "\"Saved.\"") << page();
            EXPECT_EQ(world.File("agents/analyst/SOUL.md"), "Theirs, and mine");

            // A model change.
            ASSERT_EQ(wait("!!__pt.el('agent-model-agent')", "true"), "true") << page();
            run(std::string("__pt.pick('agent-model-agent', '") + kOpus + "'); __pt.click('agent-pipeline-save')");
            EXPECT_EQ(wait("__pt.text('agent-pipeline-status')", "\"Saved.\""), "\"Saved.\"") << page();
            EXPECT_EQ(wait("__pt.text('agent-stage-agent-effective').includes('Opus 5')", "true"), "true") << page();
            base::json::Value knobs = *world.Record("analyst").Find("knobs");
            EXPECT_EQ(knobs.Find("models")->Find("agent")->as_string(), kOpus);
            EXPECT_EQ(knobs.Find("pipeline_mode")->as_string(), "custom");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "agents-agent-page"), IsOk());

            // Deletion: first what goes, then the exact name.
            run("__pt.click('agent-delete-open')");
            ASSERT_EQ(wait("!!__pt.el('agent-delete-impact')", "true"), "true") << page();
            EXPECT_EQ(wait("__pt.el('agent-delete-submit').disabled", "true"), "true");
            run("__pt.type('agent-delete-confirm', 'data analyst')");
            EXPECT_EQ(wait("__pt.el('agent-delete-submit').disabled", "true"), "true");
            run("__pt.type('agent-delete-confirm', 'Data Analyst')");
            EXPECT_EQ(wait("__pt.el('agent-delete-submit').disabled", "false"), "false");
            run("__pt.click('agent-delete-submit')");
            ASSERT_EQ(wait("!!__pt.el('agents-tree')", "true"), "true") << page();
            EXPECT_EQ(wait("!!__pt.el('agents-node-agent-analyst')", "false"), "false");
            EXPECT_FALSE(std::filesystem::exists(world.home + "/agents/analyst"));

            // The broken Agent goes after its ID is typed.
            run("__pt.click('agents-remove-broken-wreck')");
            ASSERT_EQ(wait("!!__pt.el('agents-remove-broken-confirm')", "true"), "true");
            run("__pt.type('agents-remove-broken-confirm', 'wreck')");
            EXPECT_EQ(wait("__pt.el('agents-remove-broken-submit').disabled", "false"), "false");
            run("__pt.click('agents-remove-broken-submit')");
            ASSERT_EQ(wait("!!__pt.el('agents-tree')", "true"), "true") << page();
            EXPECT_EQ(wait("!!__pt.el('agents-node-agent-wreck')", "false"), "false") << page();
            EXPECT_FALSE(std::filesystem::exists(world.home + "/agents/wreck"));

            // A page visited ten times holds one subscription.
            for (int i = 0; i < 10; ++i) {
              run("__pt.click('nav-dashboard')");
              ASSERT_EQ(wait("!!document.querySelector('#dashboard')", "true"), "true");
              run("__pt.click('nav-agents')");
              ASSERT_EQ(wait("!!__pt.el('agents-tree')", "true"), "true");
            }
            EXPECT_EQ(wait("window._tarnwick.listenerCount('agents:list-changed')", "1"), "1");
          }),
      IsOk());
}

// The Agent a user picks on the chat page goes to the Profiles service, which checks it against
// the Profile: a pick it accepts stays, and one it refuses (an Agent removed since the page
// listed it) gives way to the Agent the Profile offers.
TEST(AgentsPageTest, TheChatPagesAgentPickIsCheckedByTheProfile) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  World world;
  base::testing::WriteFileOrDie(world.home + "/agents/analyst/agent.json", R"({"id":"analyst","name":"Data Analyst"})");
  webapp::host::HostOptions options = world.Options();
  // What reached the service's SelectAgent: each call's arguments.
  std::mutex picks_mu;
  std::vector<std::string> picks;
  auto record = [&](const base::json::Value& args) {
    std::lock_guard lock(picks_mu);
    picks.push_back(base::json::Marshal(args).value_or("?"));
  };
  for (webapp::runtime::Service& svc : options.services) {
    for (auto& [name, method] : svc.methods) {
      if (name != "SelectAgent") continue;
      method = [&record, inner = method](const base::Context& ctx, const base::json::Value& args) {
        record(args);
        return inner(ctx, args);
      };
    }
    for (auto& [name, method] : svc.encoded_methods) {
      if (name != "SelectAgent") continue;
      method = [&record, inner = method](const base::Context& ctx, const base::json::Value& args) {
        record(args);
        return inner(ctx, args);
      };
    }
  }
  const std::string chosen = "document.querySelector('#chat-agent').value";
  auto pick = [](const std::string& agent) {
    return "{ const e = document.querySelector('#chat-agent'); e.value = '" + agent +
           "'; e.dispatchEvent(new Event('change', {bubbles: true})); }";
  };
  EXPECT_THAT(pages::RunWindow(options,
                               [&](webapp::host::Host& host, webapp::gui::Window& window) {
                                 pages::WindowPage page(host, window);
                                 page.Open("chat", "#chat-agent");
                                 page.Wait("!!document.querySelector('#chat-agent option[value=\"analyst\"]')", "true");
                                 page.Wait(chosen, "\"main\"");
                                 page.Run(pick("analyst"));
                                 page.Wait(chosen, "\"analyst\"");
                                 // The Profile takes it: the pick stays once the service has answered.
                                 EXPECT_TRUE(base::testing::Eventually([&] {
                                   std::lock_guard lock(picks_mu);
                                   return picks.size() == 1;
                                 }));
                                 page.Wait("document.querySelector('#chat-body').placeholder",
                                           "\"Message Data Analyst\"");
                                 page.Wait(chosen, "\"analyst\"");
                                 page.Run(pick("main"));
                                 page.Wait(chosen, "\"main\"");
                                 std::filesystem::remove_all(world.home + "/agents/analyst");
                                 page.Run(pick("analyst"));
                                 page.Wait(chosen, "\"main\"");
                               }),
              IsOk());
  std::lock_guard lock(picks_mu);
  EXPECT_THAT(picks, ::testing::ElementsAre(R"([{"profileId":"default","agentId":"analyst"}])",
                                            R"([{"profileId":"default","agentId":"main"}])",
                                            R"([{"profileId":"default","agentId":"analyst"}])"));
}

// A remote browser: the same steps in chromium, the SOUL.md edit coming from a second page.
TEST(AgentsPageTest, ChromiumCreatesDragsEditsAndDeletes) {
  if (auto why = pages::ChromiumSkipReason()) GTEST_SKIP() << *why;
  World world;
  auto remote = pages::RemoteHost::Start(world.Options());
  ASSERT_THAT(remote, IsOk());
  std::string png_path = world.tmp.Join("picture.png");
  base::testing::WriteFileOrDie(png_path, domain::profiles::testing::PNGBytes(24, 24, 60));
  pages::ScriptRun run =
      (*remote)->RunScript("src/app/tests/testdata/agents_page.js", {png_path, pages::OutputPath("agents-chromium.png")},
                           std::chrono::seconds(150));
  EXPECT_TRUE(run.passed()) << run.log;
  (*remote)->Stop();

  // What the browser left: the Group, main with the model it chose, no "scout", no folder opened.
  EXPECT_TRUE(std::filesystem::exists(world.home + "/groups/crew/group.json"));
  EXPECT_FALSE(std::filesystem::exists(world.home + "/agents/scout"));
  EXPECT_EQ(world.Record("main").Find("knobs")->Find("models")->Find("agent")->as_string(), kOpus);
  EXPECT_EQ(world.File("agents/main/SOUL.md"), "From the second page");
  std::lock_guard lock(world.opened_mu);
  EXPECT_TRUE(world.opened.empty());
}

}  // namespace
}  // namespace app
