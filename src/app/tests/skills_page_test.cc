// The Skills page as users meet it, in the real window (on a private Xvfb when no display is
// set), against the real Profiles and Skills services, the real Skills Manager and the Agents'
// files on a temporary home: create, edit with a quote and a line break, assign to one Agent,
// bulk move to Ungrouped, a bulk delete that stops part-way, broken removal by typed id, and a
// change made elsewhere arriving through "skills:changed".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/registry.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/ui/binding.h"
#include "domain/skills/ui/binding.h"
#include "platform/imageasset/uploads.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace profiles = domain::profiles;
namespace skills = domain::skills;
using base::testing::IsOk;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;

constexpr char kHelpers[] = R"(
window.__pt = {
  el(id) { return document.getElementById(id); },
  row(id) { return document.querySelector(`[data-id="${id}"]`); },
  type(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('input', {bubbles: true})); return 1; },
  pick(id, v) { const e = this.el(id); e.value = v; e.dispatchEvent(new Event('change', {bubbles: true})); return 1; },
  click(id) { this.el(id).click(); return 1; },
  select(id) { this.row(id).querySelector('input[type=checkbox]').click(); return 1; },
  rowButton(id) { this.row(id).querySelector('button').click(); return 1; },
  text(id) { const e = this.el(id); return e ? e.textContent : null; },
};
1)";

class FixedDirectory final : public skills::AgentDirectorySource {
 public:
  base::Result<domain::agents::AgentDirectory> GetAgentDirectory() override {
    domain::agents::AgentDirectory d;
    for (const char* id : {"ann", "bob"}) {
      domain::agents::AgentDirectoryNode n;
      n.kind = "agent";
      n.id = id;
      n.agent.id = id;
      n.agent.name = id;
      d.roots.push_back(n);
    }
    return d;
  }
};

class OneProfile final : public skills::ui::ProfileResolver {
 public:
  explicit OneProfile(std::shared_ptr<skills::Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<skills::Manager>> ResolveSkills(const std::string& id) override {
    if (id != "default") return base::Errorf("unknown Profile {}", id);
    return m_;
  }

 private:
  std::shared_ptr<skills::Manager> m_;
};

TEST(SkillsPageTest, CreateEditAssignBulkChangeAndRemoveInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  base::testing::ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  base::testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  base::testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());
  std::unique_ptr<profiles::Owner> owner = MUST(profiles::Owner::Open(dir.Join("home"), nullptr));
  profiles::Scope scope = MUST(owner->Resolve("default"));
  for (const char* id : {"ann", "bob"})
    base::testing::WriteFileOrDie(scope.root + "/agents/" + id + "/agent.json",
                                  std::string("{\"id\":\"") + id + "\",\"name\":\"" + id + "\"}");
  const std::string S = scope.root + "/skills";
  for (const char* n : {"one", "two", "three"})
    base::testing::WriteFileOrDie(S + "/team/" + n + "/SKILL.md", "---\ndescription: about\n---\n\nDo it.\n");
  base::testing::WriteFileOrDie(S + "/bad/SKILL.md", "no front matter\n");

  webapp::events::HostEventDispatcher dispatcher;
  platform::imageasset::UploadManager uploads;
  profiles::ui::ProfilesService profiles_service(*owner, uploads, dispatcher.Emitter());
  auto registry =
      std::make_shared<domain::agents::FilesystemRegistry>(MUST(platform::paths::NewProfileRoot(scope.root)));
  std::shared_ptr<skills::Manager> manager = MUST(skills::Manager::NewProfileManager(registry, scope));
  FixedDirectory directory;
  manager->SetAgentDirectorySource(&directory);
  manager->SetChangedHandler(
      [emit = dispatcher.Emitter()] { emit(skills::ui::kEventSkillsChanged, skills::ui::SkillsChanged{"default"}); });
  ASSERT_THAT(manager->Reconcile(base::Context::Background()), IsOk());
  OneProfile resolver(manager);
  skills::ui::SkillsService service(&resolver);

  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(profiles::ui::ProfilesBinding().For(profiles_service));
  options.services.push_back(skills::ui::SkillsBinding().For(service));
  options.dispatcher = &dispatcher;
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            webapp::gui::Application& app = host.app();
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            ASSERT_EQ(wait("!!document.querySelector('#dashboard')", "true"), "true");
            run(kHelpers);
            run("__pt.click('nav-skills')");
            ASSERT_EQ(wait("__pt.text('skills-counts')", "\"4 Skills\""), "\"4 Skills\"");
            EXPECT_EQ(wait("__pt.row('tarvo-bad').classList.contains('broken')", "true"), "true");

            // The form's errors stand under their fields.
            run("__pt.click('skills-create')");
            ASSERT_EQ(wait("!!__pt.el('skill-form-name')", "true"), "true");
            run("__pt.click('skill-form-save')");
            EXPECT_EQ(wait("__pt.text('skill-form-name-error')", "\"Give the Skill a name.\""),
                      "\"Give the Skill a name.\"");
            // Each input renders before the next click, as a user's typing does.
            run("__pt.type('skill-form-name', 'Daily Report'); __pt.type('skill-form-description', 'Reports')");
            run("__pt.click('skill-form-save')");
            ASSERT_EQ(wait("!!__pt.row('tarvo-daily-report')", "true"), "true")
                << Eval(app, window, "document.getElementById('content').innerText").value_or("?");
            EXPECT_EQ(wait("__pt.text('skills-status')", "\"Created Daily Report.\""), "\"Created Daily Report.\"");

            // Edit: a quote and a line break, and access for ann alone through the picker.
            run("__pt.rowButton('tarvo-daily-report')");
            ASSERT_EQ(wait("__pt.el('skill-form-name')?.value ?? null", "\"Daily Report\""), "\"Daily Report\"");
            run("__pt.type('skill-form-description', 'Says \"hi\"\\nthen')");
            ASSERT_EQ(wait("__pt.el('skill-form-pick-all').checked", "true"), "true");
            run("__pt.click('skill-form-pick-all')");
            ASSERT_EQ(
                wait("!__pt.el('skill-form-pick-all').checked && !__pt.el('skill-form-picker').dataset.busy", "true"),
                "true");
            run("__pt.click('skill-form-pick-agent-ann')");
            ASSERT_EQ(wait("__pt.el('skill-form-pick-agent-ann').checked", "true"), "true")
                << Eval(app, window, "__pt.el('skill-form-picker').innerText").value_or("?");
            run("__pt.click('skill-form-save')");
            ASSERT_EQ(wait("__pt.text('skills-status')", "\"Saved Daily Report.\""), "\"Saved Daily Report.\"");
            EXPECT_EQ(base::testing::ReadFileOrDie(S + "/daily-report/SKILL.md"),
                      "---\ndescription: \"Says \\\"hi\\\"\\nthen\"\n---\n\n");
            EXPECT_EQ(MUST(manager->AssignmentsCopy()).at("tarvo-daily-report"),
                      (skills::Assignment{false, {"ann"}, {}}));
            EXPECT_EQ(wait("__pt.row('tarvo-daily-report').querySelector('.skills-access').textContent",
                           "\"Assigned to ann\""),
                      "\"Assigned to ann\"");
            struct stat st {};
            EXPECT_EQ(::lstat((scope.root + "/agents/ann/.agents/skills/tarvo-daily-report").c_str(), &st), 0);
            EXPECT_NE(::lstat((scope.root + "/agents/bob/.agents/skills/tarvo-daily-report").c_str(), &st), 0);

            // Bulk move of the three Group Skills to Ungrouped.
            run("__pt.select('tarvo-team-one'); __pt.select('tarvo-team-two'); __pt.select('tarvo-team-three')");
            ASSERT_EQ(wait("__pt.text('skills-bulk-count')", "\"3 Skills selected\""), "\"3 Skills selected\"");
            run("__pt.pick('skills-bulk-folder', '')");
            run("__pt.click('skills-bulk-move')");
            ASSERT_EQ(wait("__pt.text('skills-status')", "\"Moved 3 Skills.\""), "\"Moved 3 Skills.\"");
            ASSERT_EQ(wait("!!__pt.row('tarvo-two')", "true"), "true");

            // A bulk delete that cannot remove the third folder.
            manager->SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
              if (step == "remove" && path == S + "/three") return base::Errno("remove", path, EACCES);
              return {};
            });
            run("__pt.select('tarvo-one'); __pt.select('tarvo-two'); __pt.select('tarvo-three')");
            ASSERT_EQ(wait("__pt.text('skills-bulk-count')", "\"3 Skills selected\""), "\"3 Skills selected\"");
            run("__pt.click('skills-bulk-delete')");
            EXPECT_EQ(wait("__pt.text('skills-status').includes('stopped after applying changes to 2 of 3')", "true"),
                      "true");
            EXPECT_EQ(wait("!!__pt.row('tarvo-three') && !__pt.row('tarvo-one')", "true"), "true");
            manager->SetFaultHookForTest({});

            // Broken removal by the typed id.
            run("__pt.rowButton('tarvo-bad')");
            ASSERT_EQ(wait("!!__pt.el('skill-remove-confirmation')", "true"), "true");
            run("__pt.type('skill-remove-confirmation', 'TARVO-BAD')");
            run("__pt.click('skill-remove-submit')");
            EXPECT_EQ(wait("__pt.text('skill-remove-confirmation-error')",
                           "\"Enter the Skill ID exactly to confirm removal.\""),
                      "\"Enter the Skill ID exactly to confirm removal.\"");
            run("__pt.type('skill-remove-confirmation', 'tarvo-bad')");
            run("__pt.click('skill-remove-submit')");
            ASSERT_EQ(wait("__pt.text('skills-status')", "\"Removed tarvo-bad.\""), "\"Removed tarvo-bad.\"");
            EXPECT_EQ(wait("!!__pt.row('tarvo-bad')", "false"), "false");

            // A change made elsewhere (another window, an Agent's tool) reaches the page.
            ASSERT_THAT(manager->Create(base::Context::Background(), {"From Elsewhere", "", "d", "", {}}), IsOk());
            EXPECT_EQ(wait("!!__pt.row('tarvo-from-elsewhere')", "true"), "true");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "skills-page"), IsOk());
          }),
      IsOk());
}

}  // namespace
}  // namespace app
