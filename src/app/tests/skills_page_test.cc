// The Skills page as users meet it, in the real window (on a private Xvfb when no display is
// set), against the real Profiles and Skills services, the real Skills Manager and the Agents'
// files on a temporary home: create, edit with a quote and a line break, assign to one Agent,
// bulk move to Ungrouped, a bulk delete that stops part-way, broken removal by typed id, and a
// change made elsewhere arriving through "skills:changed"; then the Group tree: a Skill dragged
// into a Group, a Group renamed after its references are shown, a copy into a second Profile
// and Open folder, in the window and in chromium through the tailnet stand-in (where Open
// folder is refused, a Skill is created, edited and given to one Agent, a Group's Skills are
// bulk-moved and bulk-deleted past a folder that cannot be removed, a broken Skill is removed
// by its typed id, and a second page follows the first's changes).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/full_disk.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/agents/public/registry.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/ui/binding.h"
#include "domain/skills/distribution.h"
#include "domain/skills/test_support.h"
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

// Scripted input has to look like a user's. Assigning value fires no event by itself, so type and
// pick send a bubbling input or change event that listeners further up the page also hear. text
// gives null for an element that is not there, so a wait can poll it, while type, pick and click
// throw on a missing id. The closing 1 gives the whole script a plain result.
constexpr char kSkillsHelpers[] = R"(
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

// Serves a constant tree whose ids match the agent.json files the first test writes for ann and
// bob, so the Agent picker does not depend on how a registry reads those files.
class FixedDirectory final : public skills::AgentDirectorySource {
 public:
  base::Result<domain::agents::AgentDirectory> GetAgentDirectory() override {
    domain::agents::AgentDirectory d;
    // Two nodes at the top level with no Group above them. The id stands on the node and again on
    // its agent, and doubles as the display name, which is why the page later reads "Assigned to
    // ann".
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

// Resolves "default" to the one Manager under test. Another id gets an error rather than a null
// Manager, so a page asking for the wrong Profile shows up as a failure.
class SkillsOneProfile final : public skills::ui::ProfileResolver {
 public:
  // Shares ownership with the test, which goes on calling the same Manager directly to set faults,
  // read assignments and create a Skill behind the page's back.
  explicit SkillsOneProfile(std::shared_ptr<skills::Manager> m) : m_(std::move(m)) {}
  base::Result<std::shared_ptr<skills::Manager>> ResolveSkills(const std::string& id) override {
    if (id != "default") return base::Errorf("unknown Profile {}", id);
    return m_;
  }

 private:
  std::shared_ptr<skills::Manager> m_;
};

// The steps share one window and one Skills folder, so their order matters: the edit needs the
// created Skill, and the bulk delete uses the ids that the bulk move produces. An ASSERT inside
// the window callback ends that callback, not the whole test function.
TEST(SkillsPageTest, CreateEditAssignBulkChangeAndRemoveInTheWindow) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  // The three XDG folders are redirected into the temporary folder before anything is opened, so
  // code that looks them up lands there and not in the developer's home.
  base::testing::ScopedEnv data_home("XDG_DATA_HOME", dir.Join("data").c_str());
  base::testing::ScopedEnv cache_home("XDG_CACHE_HOME", dir.Join("cache").c_str());
  base::testing::ScopedEnv config_home("XDG_CONFIG_HOME", dir.Join("config").c_str());
  std::unique_ptr<profiles::Owner> owner = MUST(profiles::Owner::Open(dir.Join("home"), nullptr));
  profiles::Scope scope = MUST(owner->Resolve("default"));
  // The Agents' files are in place before the registry is made from the same root further down.
  for (const char* id : {"ann", "bob"})
    base::testing::WriteFileOrDie(scope.root + "/agents/" + id + "/agent.json",
                                  std::string("{\"id\":\"") + id + "\",\"name\":\"" + id + "\"}");
  const std::string S = scope.root + "/skills";
  // The folder path makes the id: skills/team/one is addressed below as tarvo-team-one, and loses
  // the "team" part once it leaves the Group.
  for (const char* n : {"one", "two", "three"})
    base::testing::WriteFileOrDie(S + "/team/" + n + "/SKILL.md", "---\ndescription: about\n---\n\nDo it.\n");
  // Without front matter the Skill is listed as broken, yet it still counts: three in team and
  // this one make the "4 Skills" the page must show.
  base::testing::WriteFileOrDie(S + "/bad/SKILL.md", "no front matter\n");

  // Handed to the host by address and used by the emitters below, so it is declared ahead of them
  // and stays alive for the whole window run.
  webapp::events::HostEventDispatcher dispatcher;
  platform::imageasset::UploadManager uploads;
  profiles::ui::ProfilesService profiles_service(*owner, uploads, dispatcher.Emitter());
  auto registry = MUST(domain::agents::NewProfileRegistry(scope.root, false));
  std::shared_ptr<skills::Manager> manager = MUST(skills::Manager::NewProfileManager(registry, scope));
  FixedDirectory directory;
  manager->SetAgentDirectorySource(&directory);
  // The path by which a change reaches the page: the Manager calls this handler, the dispatcher
  // carries the event, and the payload names the Profile it concerns. Without it the Skill created
  // directly at the end would have no event to announce it.
  manager->SetChangedHandler(
      [emit = dispatcher.Emitter()] { emit(skills::ui::kEventSkillsChanged, skills::ui::SkillsChanged{"default"}); });
  // Brings the Manager in line with the files written above before the window opens, so that the
  // first count the page shows can already be 4.
  ASSERT_THAT(manager->Reconcile(base::Context::Background()), IsOk());
  SkillsOneProfile resolver(manager);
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
            // Polls until the expression yields the wanted value and returns what it last got, or
            // "?" on an error. Values are compared as JSON text, so a string is expected with its
            // quotes, as in "\"4 Skills\"", and a boolean as plain true.
            auto wait = [&](const std::string& expr, const std::string& want) {
              return WaitForValue(app, window, expr, want).value_or("?");
            };
            // The ASSERT here leaves just this lambda. After a failed script the callback carries
            // on, and the next ASSERT on a wait is what stops it.
            auto run = [&](const std::string& script) { ASSERT_THAT(Eval(app, window, script), IsOk()) << script; };
            // The dashboard shows that the page has rendered. The helpers are attached to its
            // window object after that, and the navigation button is there to click.
            ASSERT_EQ(wait("!!document.querySelector('#dashboard')", "true"), "true");
            run(kSkillsHelpers);
            run("__pt.click('nav-skills')");
            ASSERT_EQ(wait("__pt.text('skills-counts')", "\"4 Skills\""), "\"4 Skills\"");
            EXPECT_EQ(wait("__pt.row('tarvo-bad').classList.contains('broken')", "true"), "true");
            // Where Skill folders live, and that one put there is picked up, beside the import road.
            EXPECT_EQ(wait("__pt.el('skills-where')?.querySelector('code')?.textContent ?? null",
                           base::json::Marshal(S).value_or("")),
                      base::json::Marshal(S).value_or(""));
            EXPECT_EQ(wait("__pt.text('skills-where').includes('shows up here by itself')", "true"), "true");

            // The form's errors stand under their fields.
            run("__pt.click('skills-create')");
            ASSERT_EQ(wait("!!__pt.el('skill-form-name')", "true"), "true");
            // Saved with the name still empty, to bring up the field's own error. The form stays
            // open and the next step fills it in.
            run("__pt.click('skill-form-save')");
            EXPECT_EQ(wait("__pt.text('skill-form-name-error')", "\"Give the Skill a name.\""),
                      "\"Give the Skill a name.\"");
            // Each input renders before the next click, as a user's typing does.
            run("__pt.type('skill-form-name', 'Daily Report'); __pt.type('skill-form-description', 'Reports')");
            run("__pt.click('skill-form-save')");
            // The id comes from the name: "Daily Report" becomes the folder daily-report and the
            // id tarvo-daily-report, with no Group part because none was chosen. On failure the
            // page's text is printed to show what it displayed instead.
            ASSERT_EQ(wait("!!__pt.row('tarvo-daily-report')", "true"), "true")
                << Eval(app, window, "document.getElementById('content').innerText").value_or("?");
            EXPECT_EQ(wait("__pt.text('skills-status')", "\"Created Daily Report.\""), "\"Created Daily Report.\"");

            // Edit: a quote and a line break, and access for ann alone through the picker.
            run("__pt.rowButton('tarvo-daily-report')");
            ASSERT_EQ(wait("__pt.el('skill-form-name')?.value ?? null", "\"Daily Report\""), "\"Daily Report\"");
            // Two layers of escaping: C++ turns \\n into \n, and the JavaScript string literal
            // turns that into a real line break. The field therefore holds Says "hi", a line
            // break, then the word then.
            run("__pt.type('skill-form-description', 'Says \"hi\"\\nthen')");
            // A new Skill starts out open to all Agents. That box has to be cleared before a
            // single Agent can be picked.
            ASSERT_EQ(wait("__pt.el('skill-form-pick-all').checked", "true"), "true");
            run("__pt.click('skill-form-pick-all')");
            // Clearing the box leaves the picker busy for a while. Ann's box is clicked once the
            // busy mark is gone, so the click meets the settled list and not one about to be
            // redrawn.
            ASSERT_EQ(
                wait("!__pt.el('skill-form-pick-all').checked && !__pt.el('skill-form-picker').dataset.busy", "true"),
                "true");
            run("__pt.click('skill-form-pick-agent-ann')");
            ASSERT_EQ(wait("__pt.el('skill-form-pick-agent-ann').checked", "true"), "true")
                << Eval(app, window, "__pt.el('skill-form-picker').innerText").value_or("?");
            run("__pt.click('skill-form-save')");
            ASSERT_EQ(wait("__pt.text('skills-status')", "\"Saved Daily Report.\""), "\"Saved Daily Report.\"");
            // The description must stay on one line of front matter, so it is written as a quoted
            // string with the quotes and the line break escaped. The bytes on disk are a backslash
            // and an n, not a line break, which would split the value.
            EXPECT_EQ(base::testing::ReadFileOrDie(S + "/daily-report/SKILL.md"),
                      "---\ndescription: \"Says \\\"hi\\\"\\nthen\"\n---\n\n");
            // The leading false is the cleared box for all Agents, and ann is the one name in the
            // list. This checks what the Manager holds, apart from what the page shows.
            EXPECT_EQ(MUST(manager->AssignmentsCopy()).at("tarvo-daily-report"),
                      (skills::Assignment{false, {"ann"}, {}}));
            EXPECT_EQ(wait("__pt.row('tarvo-daily-report').querySelector('.skills-access').textContent",
                           "\"Assigned to ann\""),
                      "\"Assigned to ann\"");
            struct stat st {};
            // lstat looks at the entry itself and does not follow a link, so this asks whether
            // something was placed in ann's folder, and the next line that nothing was placed in
            // bob's.
            EXPECT_EQ(::lstat((scope.root + "/agents/ann/.agents/skills/tarvo-daily-report").c_str(), &st), 0);
            EXPECT_NE(::lstat((scope.root + "/agents/bob/.agents/skills/tarvo-daily-report").c_str(), &st), 0);

            // On a full disk an edit reads as a sentence; the error chain waits behind Details.
            run("__pt.rowButton('tarvo-daily-report')");
            ASSERT_EQ(wait("__pt.el('skill-form-name')?.value ?? null", "\"Daily Report\""), "\"Daily Report\"");
            run("__pt.type('skill-form-description', 'Not kept')");
            {
              // The limit holds for this block alone. The wait for the error sits inside it,
              // because the click returns before the save has finished and the save must still
              // meet the limit.
              base::testing::FilesCannotGrow full;
              run("__pt.click('skill-form-save')");
              EXPECT_EQ(wait("__pt.text('skill-form-error')", "\"The disk is full: the change was not saved.\""),
                        "\"The disk is full: the change was not saved.\"");
            }
            // The sentence shown to the user and the cause differ on purpose: the cause, "file too
            // large", is the system's wording for a file that may not grow, and belongs in the
            // detail.
            EXPECT_EQ(wait("__pt.text('skill-form-error-detail').includes('file too large')", "true"), "true");
            run("document.querySelector('#skill-form-error-detail summary').click()");
            EXPECT_THAT(webapp::gui::testing::Screenshot(app, window, "skills-page-disk-full"), IsOk());
            run("__pt.click('skill-form-cancel')");
            // The same bytes as after the good save: the failed write neither cut the file short
            // nor left "Not kept" in it.
            EXPECT_EQ(base::testing::ReadFileOrDie(S + "/daily-report/SKILL.md"),
                      "---\ndescription: \"Says \\\"hi\\\"\\nthen\"\n---\n\n");

            // Bulk move of the three Group Skills to Ungrouped.
            run("__pt.select('tarvo-team-one'); __pt.select('tarvo-team-two'); __pt.select('tarvo-team-three')");
            ASSERT_EQ(wait("__pt.text('skills-bulk-count')", "\"3 Skills selected\""), "\"3 Skills selected\"");
            // The empty value stands for Ungrouped in the folder list.
            run("__pt.pick('skills-bulk-folder', '')");
            run("__pt.click('skills-bulk-move')");
            ASSERT_EQ(wait("__pt.text('skills-status')", "\"Moved 3 Skills.\""), "\"Moved 3 Skills.\"");
            // Leaving the Group changes the id, so tarvo-team-two is now tarvo-two. The delete
            // below must wait for the new rows, since it selects by the new ids.
            ASSERT_EQ(wait("!!__pt.row('tarvo-two')", "true"), "true");

            // A bulk delete that cannot remove the third folder.
            manager->SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
              if (step == "remove" && path == S + "/three") return base::Errno("remove", path, EACCES);
              return {};
            });
            run("__pt.select('tarvo-one'); __pt.select('tarvo-two'); __pt.select('tarvo-three')");
            ASSERT_EQ(wait("__pt.text('skills-bulk-count')", "\"3 Skills selected\""), "\"3 Skills selected\"");
            run("__pt.click('skills-bulk-delete')");
            // One and two are gone before three is refused, hence 2 of 3. The count tells the user
            // that the earlier deletions stand and are not rolled back.
            EXPECT_EQ(wait("__pt.text('skills-status').includes('stopped after applying changes to 2 of 3')", "true"),
                      "true");
            // The list must follow a change that stopped part-way: three is still there and one is
            // gone, although the request as a whole failed.
            EXPECT_EQ(wait("!!__pt.row('tarvo-three') && !__pt.row('tarvo-one')", "true"), "true");
            // Removes the fault before the next removal, so that what follows runs against the
            // ordinary Manager.
            manager->SetFaultHookForTest({});

            // Broken removal by the typed id.
            run("__pt.rowButton('tarvo-bad')");
            ASSERT_EQ(wait("!!__pt.el('skill-remove-confirmation')", "true"), "true");
            // The right letters in the wrong case, to show that the comparison is exact. The
            // refusal leaves the form open for the second try.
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

// The Profiles "default" (Agents ann and bob) and "work" (Agent wes), each with its Skills
// Manager, and the Distribution between them.
class TwoProfiles final : public skills::ui::ProfileResolver {
 public:
  // The Profile "work" has to exist before the loop resolves it. Each pass then builds a registry,
  // a Manager and a directory for one Profile and files them under its id.
  TwoProfiles(profiles::Owner& owner, webapp::runtime::Emitter emit) {
    (void)MUST(owner.Create({"work", "Work", "", "", ""}));
    for (const char* id : {"default", "work"}) {
      profiles::Scope scope = MUST(owner.Resolve(id));
      auto registry = MUST(domain::agents::NewProfileRegistry(scope.root, false));
      std::shared_ptr<skills::Manager> m = MUST(skills::Manager::NewProfileManager(registry, scope));
      // The Manager is given a bare pointer, so the directory lives on the heap and is owned by
      // the map, where its address stays the same as entries are added.
      directories_[id] = std::make_unique<skills::testing::RegistryDirectory>(registry);
      m->SetAgentDirectorySource(directories_[id].get());
      // The id is copied into the handler as a string, so each Manager's event names its own
      // Profile and a page can tell a change in "work" from one in "default".
      m->SetChangedHandler(
          [emit, id = std::string(id)] { emit(skills::ui::kEventSkillsChanged, skills::ui::SkillsChanged{id}); });
      roots[id] = scope.root;
      managers[id] = std::move(m);
    }
  }
  // Looks up with find, as indexing would add a null Manager under an unknown id and return it as
  // a success.
  base::Result<std::shared_ptr<skills::Manager>> ResolveSkills(const std::string& id) override {
    auto it = managers.find(id);
    if (it == managers.end()) return base::Errorf("unknown Profile {}", id);
    return it->second;
  }
  std::map<std::string, std::string> roots;
  std::map<std::string, std::shared_ptr<skills::Manager>> managers;

 private:
  std::map<std::string, std::unique_ptr<skills::testing::RegistryDirectory>> directories_;
};

// The window part runs first and leaves a state the browser script builds on: the Group is called
// crew by then, and the batch and wreck folders are still untouched. Later checks read the disk as
// both parts together left it.
TEST(SkillsPageTest, GroupsDragCopyAndOpenFolderInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  base::testing::TempDir dir;
  base::testing::ScopedEnv appimage("APPIMAGE", nullptr);
  pages::PageEnvironment environment(dir.path());
  std::unique_ptr<profiles::Owner> owner = MUST(profiles::Owner::Open(dir.Join("home"), nullptr));
  webapp::events::HostEventDispatcher dispatcher;
  TwoProfiles world(*owner, dispatcher.Emitter());
  const std::string S = world.roots["default"] + "/skills";
  const std::string W = world.roots["work"];
  // These files come after the registries were made in world, so the copy form that later lists
  // wes also shows that Agents added afterwards are found.
  for (const char* id : {"ann", "bob"})
    base::testing::WriteFileOrDie(world.roots["default"] + "/agents/" + id + "/agent.json",
                                  std::string("{\"id\":\"") + id + "\",\"name\":\"" + id + "\"}");
  base::testing::WriteFileOrDie(W + "/agents/wes/agent.json", "{\"id\":\"wes\",\"name\":\"Wes\"}");
  base::testing::WriteFileOrDie(S + "/team/one/SKILL.md", "---\ndescription: first\n---\n\nDo it.\n");
  base::testing::WriteFileOrDie(S + "/team/two/SKILL.md", "---\ndescription: second\n---\n\nDo it.\n");
  base::testing::WriteFileOrDie(S + "/solo/SKILL.md", "---\ndescription: alone\n---\n\nStart with tarvo-team-one.\n");
  // For the browser's part: a Group to empty in one move, and a broken Skill.
  for (const char* n : {"red", "green", "blue"})
    base::testing::WriteFileOrDie(S + "/batch/" + n + "/SKILL.md", "---\ndescription: a colour\n---\n\nPaint.\n");
  base::testing::WriteFileOrDie(S + "/wreck/SKILL.md", "no front matter\n");
  std::shared_ptr<skills::Manager> manager = world.managers["default"];
  // The browser's bulk delete meets a folder it may not remove.
  auto blue_stays = [&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "remove" && path == S + "/blue") return base::Errno("remove", path, EACCES);
    return {};
  };
  // What the browser's create, edit, bulk changes and broken removal left on disk.
  auto expect_browser_changes = [&] {
    const std::string& D = world.roots["default"];
    EXPECT_EQ(base::testing::ReadFileOrDie(S + "/from-chromium/SKILL.md"),
              "---\ndescription: \"Says \\\"hi\\\"\\nthen\"\n---\n\n");
    EXPECT_EQ(MUST(manager->AssignmentsCopy()).at("tarvo-from-chromium"), (skills::Assignment{false, {"ann"}, {}}));
    EXPECT_TRUE(skills::testing::IsLink(D + "/agents/ann/.agents/skills/tarvo-from-chromium"));
    EXPECT_FALSE(skills::testing::Exists(D + "/agents/bob/.agents/skills/tarvo-from-chromium"));
    EXPECT_FALSE(skills::testing::Exists(S + "/red"));
    EXPECT_FALSE(skills::testing::Exists(S + "/green"));
    // Blue is the one whose removal is refused. Its SKILL.md is checked, not just the folder, so a
    // delete that emptied the folder before failing would be noticed.
    EXPECT_TRUE(skills::testing::Exists(S + "/blue/SKILL.md"));
    EXPECT_FALSE(skills::testing::Exists(S + "/wreck"));
  };
  // Gives the Group a display name that differs from its folder only in case. The folder and the
  // data-group key stay "team", while the later message says "Renamed the Group Team to Crew."
  ASSERT_THAT(manager->RenameGroup(base::Context::Background(), {"team", "Team"}), IsOk());

  platform::imageasset::UploadManager uploads;
  profiles::ui::ProfilesService profiles_service(*owner, uploads, dispatcher.Emitter());
  // Gets the same resolver as the service, so a copy finds the source and the target Manager by
  // their Profile ids.
  skills::Distribution distribution(&world);
  std::vector<std::string> opened;
  base::Mutex opened_mu;
  // Stands in for opening a file manager: the folder is recorded and success reported. The service
  // may call this from a thread other than the one running the checks, so the list is touched
  // under the lock.
  skills::ui::SkillsService service(&world, &distribution, [&](const base::Context&, const std::string& folder) {
    base::MutexLock lock(opened_mu);
    opened.push_back(folder);
    return base::Error();
  });
  pages::TailnetStandIn node;
  webapp::host::HostOptions options = pages::PageOptions();
  options.services.push_back(pages::OrdinaryLifecycle());
  options.services.push_back(profiles::ui::ProfilesBinding().For(profiles_service));
  options.services.push_back(skills::ui::SkillsBinding().For(service));
  options.dispatcher = &dispatcher;
  // Has to come before RunWindow, which takes the options by move. The browser and the window
  // share the same services and dispatcher, so changes in one can reach the other.
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(std::move(options),
                       [&](webapp::host::Host& host, webapp::gui::Window& window) {
                         pages::WindowPage page(host, window);
                         page.Open("skills", "[data-group='team']");
                         page.Run(kSkillsHelpers);
                         // Sends the four events in the order a real drag would, within one
                         // script. A DragEvent made this way carries no dataTransfer, so the page
                         // has to remember the dragged row itself. dragover is cancelable because
                         // a drop target accepts by cancelling it.
                         page.Run(R"(window.__drag = (from, to) => {
              const ev = (type, el) => el.dispatchEvent(new DragEvent(type, {bubbles: true, cancelable: true}));
              const a = document.querySelector(from), b = document.querySelector(to);
              ev('dragstart', a); ev('dragover', b); ev('drop', b); ev('dragend', a); return 1;
            }; 1)");
                         // A Skill dragged into a Group; a Group may not be dropped into one.
                         page.Run("__drag(\"[data-id='tarvo-solo']\", \"[data-group='team'] .skills-group-header\")");
                         // Dropping on the header is a move on disk as well: the id goes from
                         // tarvo-solo to tarvo-team-solo, and the folder from skills/solo to
                         // skills/team/solo.
                         page.Wait("!!__pt.row('tarvo-team-solo')", "true");
                         EXPECT_TRUE(skills::testing::Exists(S + "/team/solo/SKILL.md"));

                         // The Group's references come before its new name.
                         page.Click("#skills-group-rename-team");
                         page.Wait(
                             "__pt.text('skill-group-references').includes('solo, line 5: Start with tarvo-team-one.')",
                             "true");
                         page.Run("__pt.type('skill-group-name', 'Crew')");
                         page.Click("#skill-group-save");
                         page.Wait("__pt.text('skills-status')", "\"Renamed the Group Team to Crew.\"");
                         // Unlike the earlier change from "team" to "Team", this rename alters the
                         // ids: tarvo-team-one is now tarvo-crew-one, and the later steps use the
                         // new form.
                         page.Wait("!!__pt.row('tarvo-crew-one')", "true");

                         // A copy into the second Profile, its access chosen there.
                         page.Run("__pt.row('tarvo-crew-one').querySelector('.skills-copy').click()");
                         page.Wait("!!__pt.el('skill-copy-pick-agent-wes')", "true");  // the Agents there
                         // Checked after wes has appeared. Asked earlier, it would be false simply
                         // because the picker was still empty.
                         page.Wait("!!__pt.el('skill-copy-pick-agent-ann')", "false");
                         // The form offers the source's Group as the target folder, although
                         // "work" has no such Group yet. Saving creates it there.
                         page.Wait("__pt.el('skill-copy-folder').value", "\"crew\"");
                         page.Run("__pt.type('skill-copy-name', 'First Copy')");
                         page.Click("#skill-copy-save");
                         page.Wait("__pt.text('skills-status')", "\"Copied one to Work as First Copy.\"");
                         EXPECT_TRUE(skills::testing::Exists(W + "/skills/crew/first-copy/SKILL.md"));
                         // Nothing was changed in the picker, so the copy keeps the form's initial
                         // access, and that reaches wes. The id is built from the target's Group
                         // and the new name.
                         EXPECT_TRUE(skills::testing::IsLink(W + "/agents/wes/.agents/skills/tarvo-crew-first-copy"));

                         // Open folder, from the window.
                         page.Run("__pt.row('tarvo-crew-one').querySelector('.skills-open').click()");
                         // The click returns before the service has called the opener, so the list
                         // is polled. Comparing the whole list also catches a second call or a
                         // wrong folder.
                         EXPECT_TRUE(base::testing::Eventually([&] {
                           base::MutexLock lock(opened_mu);
                           return opened == std::vector<std::string>{S + "/crew/one"};
                         }));
                         page.Screenshot("skills-page-groups");

                         // Returns from the window callback and not from the test, so the window's
                         // checks above still count on a machine without chromium.
                         if (auto why = pages::ChromiumSkipReason()) {
                           std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
                           return;
                         }
                         ASSERT_NE(node.WaitForPort(), 0);
                         // The fault is set just for the script's run and cleared before its
                         // result is checked, so a failing script does not leave it in place for
                         // the steps after it.
                         manager->SetFaultHookForTest(blue_stays);
                         pages::ScriptRun chromium = node.RunScript("src/app/tests/testdata/skills_page.js",
                                                                    {pages::OutputPath("skills-page-chromium.png")});
                         manager->SetFaultHookForTest({});
                         EXPECT_TRUE(chromium.passed()) << chromium.log;
                         expect_browser_changes();
                         // The script renamed the Group again, from crew to gang, so the Skill
                         // that began as team/one now lies in gang/one.
                         EXPECT_TRUE(skills::testing::Exists(S + "/gang/one/SKILL.md"));
                         // Two has left its Group and lies at the top level, and a copy of it lies
                         // at the top level of "work" as well.
                         EXPECT_TRUE(skills::testing::Exists(S + "/two/SKILL.md"));
                         EXPECT_TRUE(skills::testing::Exists(S + "/from-chromium/SKILL.md"));
                         EXPECT_TRUE(skills::testing::Exists(W + "/skills/two/SKILL.md"));
                         {
                           base::MutexLock lock(opened_mu);
                           // Still the single entry from the window's own click. The lock is taken
                           // again, since the services have been answering the browser in the
                           // meantime.
                           EXPECT_EQ(opened.size(), 1u);  // the browser opened nothing
                         }
                         // The browser's change reached this window too.
                         page.Wait("!!document.querySelector(\"[data-group='gang']\")", "true");
                       }),
      IsOk());
}

}  // namespace
}  // namespace app
