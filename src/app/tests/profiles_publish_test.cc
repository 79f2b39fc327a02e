// Publishing and pulling Profiles over the real Profile runtime set (the real Agents' and Skills'
// Distributions capture and install the content) against the scripted account server on
// loopback: a pull of a published version holds the package's Agents, Groups and Skills; and
// the pages, in the real window and in chromium, review a Profile, preview a file's diff,
// include a sensitive file, publish, and pull from the catalog; and the update page plans an
// update of a pulled copy, shows a conflict in three versions and says when the plan goes stale.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/agents.h"
#include "app/composition.h"
#include "app/profile_runtimes.h"
#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/owner.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/ui/binding.h"
#include "domain/profiles/update_plans.h"
#include "domain/skills/manager.h"
#include "platform/accountapi/testing/account_server.h"
#include "platform/imageasset/uploads.h"
#include "platform/version/version.h"
#include "platform/webapp/gui/application.h"
#include "platform/webapp/gui/testing/display.h"
#include "platform/webapp/host/host.h"
#include "platform/webapp/testing/page_harness.h"

namespace app {
namespace {

namespace webapp = platform::webapp;
namespace pages = platform::webapp::testing;
namespace profiles = domain::profiles;
namespace scripted = platform::accountapi::testing;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using ::testing::Contains;
using ::testing::Field;
using webapp::gui::testing::Eval;
using webapp::gui::testing::WaitForValue;

const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A home whose default Profile "Field Notes" holds main and Ada (in the Group Research), the
// Skill Group Writing with Draft for Ada, and the Skill Notes for every Agent; the account
// service is the scripted one.
struct PublishWorld {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  ScopedEnv home_env{"TARNWICK_HOME", home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  pages::PageEnvironment page_env{tmp.path()};
  scripted::AccountServer server;
  testing::SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<profiles::Owner> owner;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<ProfileRuntimeSet> set;
  std::unique_ptr<profiles::RemoteClient> remote;
  std::unique_ptr<profiles::VersionCache> cache;
  webapp::events::HostEventDispatcher dispatcher;
  platform::imageasset::UploadManager uploads;
  profiles::AssistantApprovals approvals;
  std::unique_ptr<profiles::ui::ProfilesService> service;
  std::string research;  // the Agent Group's ID

  PublishWorld() {
    server.SetDescriber(profiles::testing::DescribePackage);
    base::testing::WriteFileOrDie(home + "/USER.md", "");
    owner = MUST(profiles::Owner::Open(home, AgentScaffolder()));
    sessions = MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
    EXPECT_THAT(life.Start(Ctx()), IsOk());
    set = MUST(ProfileRuntimeSet::New({.profiles = owner.get(),
                                       .lifecycle = &life,
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get()}));
    remote = MUST(profiles::NewAccountRemote(server.ClientSettings()));
    owner->ConfigureDistribution(remote.get(), nullptr);
    cache = std::make_unique<profiles::VersionCache>(home);
    owner->ConfigureVersionCache(cache.get());
    service = std::make_unique<profiles::ui::ProfilesService>(*owner, uploads, dispatcher.Emitter(), &approvals);

    EXPECT_THAT(owner->Update("default", {"", "Field Notes", "", "\U0001F4D3", "#336699"}), IsOk());
    std::shared_ptr<domain::agents::Owner> agents = MUST(set->ResolveAgents("default"));
    research = MUST(agents->CreateGroup({.profile_id = "default", .name = "Research", .emoji = "\U0001F52C"})).id;
    EXPECT_THAT(agents->CreateAgent(
                    {.profile_id = "default", .agent_id = "ada", .name = "Ada", .role = "Writer", .group = research}),
                IsOk());
    std::shared_ptr<domain::skills::Manager> skills = MUST(set->ResolveSkills("default"));
    std::string writing = MUST(skills->CreateGroup("Writing")).folder;
    EXPECT_THAT(skills->CreateFromForm(Ctx(), {.name = "draft",
                                               .folder = writing,
                                               .description = "Drafts the weekly post.",
                                               .instructions = "Draft it.",
                                               .assignment = domain::skills::Assignment{false, {"ada"}, {}}}),
                IsOk());
    EXPECT_THAT(
        skills->CreateFromForm(Ctx(), {.name = "notes", .description = "Keeps notes.", .instructions = "Note."}),
        IsOk());
    base::testing::WriteFileOrDie(home + "/notes/readme.md", "# Field notes\n\nOne.\nTwo.\n");
  }
  ~PublishWorld() {
    service.reset();
    set->Close();
    life.Stop();
  }
  webapp::host::HostOptions Options() {
    webapp::host::HostOptions options = pages::PageOptions();
    options.services.push_back(pages::OrdinaryLifecycle());
    options.services.push_back(profiles::ui::ProfilesBinding().For(*service));
    options.dispatcher = &dispatcher;
    return options;
  }
  // A pull of `version` as the new Profile `id`, without an image.
  static profiles::PullInput PullAs(std::string published, int64_t version, std::string id, std::string name) {
    profiles::PullInput pull;
    pull.published_profile_id = std::move(published);
    pull.version = version;
    pull.id = std::move(id);
    pull.name = std::move(name);
    pull.color = "#884422";
    pull.image_choice = "none";
    return pull;
  }
  base::Result<platform::accountapi::PublishReceipt> Publish(const std::string& changelog) {
    profiles::PushPreview page = TRY(owner->PreparePushWithSelection(Ctx(), "default", {}));
    return owner->Push(Ctx(), {"default", page.current_version, "", page.review_token, {}, changelog});
  }
};

// What a pull installs comes from the package through the Agents' and the Skills' own install.
TEST(ProfilesPublishTest, APulledProfileHoldsThePackagesAgentsGroupsAndSkills) {
  PublishWorld world;
  profiles::PushPreview page = MUST(world.owner->PreparePushWithSelection(Ctx(), "default", {}));
  EXPECT_THAT(page.agent_changes, Contains(Field(&profiles::DefinitionChange::detail,
                                                 "Added to this version \u00b7 Context: personal \u00b7 Role: Writer "
                                                 "\u00b7 Group: " +
                                                     world.research)));
  EXPECT_THAT(page.skill_changes, Contains(Field(&profiles::DefinitionChange::assignment_summary, "Assigned to Ada")));
  auto receipt = world.Publish("First version");
  ASSERT_THAT(receipt.error(), IsOk());

  platform::accountapi::PublishedCatalogPage catalog = MUST(world.owner->PublishedCatalog(Ctx(), ""));
  ASSERT_EQ(catalog.profiles.size(), 1u);
  EXPECT_EQ(catalog.profiles[0].presentation.name, "Field Notes");
  profiles::Scope copy =
      MUST(world.owner->Pull(Ctx(), PublishWorld::PullAs(catalog.profiles[0].id, 1, "field-copy", "Field copy")));
  EXPECT_EQ(copy.profile.published_profile_id, receipt->published_profile_id);
  EXPECT_EQ(copy.profile.base_version, 1);
  // The copy is linked: it reviews against version 1. Its owners are first built by this review,
  // before its snapshot is taken (built under it, their start would wait for the snapshot).
  profiles::PushPreview again = MUST(world.owner->PreparePushWithSelection(Ctx(), "field-copy", {}));
  EXPECT_EQ(again.current_version, 1);
  EXPECT_EQ(again.change_review.skills.change_count, 0) << base::json::Marshal(again.skill_changes).value();

  std::shared_ptr<domain::agents::Owner> agents = MUST(world.set->ResolveAgents("field-copy"));
  std::vector<domain::agents::AgentSummary> listed = MUST(agents->ListAgents());
  auto ada = std::find_if(listed.begin(), listed.end(), [](const auto& a) { return a.id == "ada"; });
  ASSERT_NE(ada, listed.end());
  EXPECT_EQ(ada->name, "Ada");
  EXPECT_EQ(ada->role, "Writer");
  EXPECT_EQ(ada->group, world.research);
  EXPECT_THAT(listed, Contains(Field(&domain::agents::AgentSummary::id, "main")));
  domain::agents::AgentDirectory directory = MUST(agents->GetAgentDirectory());
  EXPECT_THAT(base::json::Marshal(directory).value(), ::testing::HasSubstr("\"Research\""));

  std::shared_ptr<domain::skills::Manager> skills = MUST(world.set->ResolveSkills("field-copy"));
  std::vector<domain::skills::CheckedSkill> checked = MUST(skills->ListChecked());
  std::vector<std::string> ids;
  for (const auto& s : checked) ids.push_back(s.skill.id + " " + s.skill.folder + " " + s.skill.description);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("tarvo-writing-draft writing Drafts the weekly post.",
                                                   "tarvo-notes  Keeps notes."));
  EXPECT_THAT(MUST(skills->ListGroups()), Contains(Field(&domain::skills::SkillGroupChoice::name, "Writing")));
  domain::skills::Assignments assignments = MUST(skills->AssignmentsCopy());
  EXPECT_EQ(assignments["tarvo-writing-draft"], (domain::skills::Assignment{false, {"ada"}, {}}));
  EXPECT_EQ(base::testing::ReadFileOrDie(copy.root + "/notes/readme.md"), "# Field notes\n\nOne.\nTwo.\n");
}

// The program's own account-service wiring: the core owners composed with the scripted service's
// origin build the client (with this build's version) and the verified version cache and hand
// them to the Profiles owner, through which a publish, the catalog and a pull then go.
TEST(ProfilesPublishTest, TheComposedProfilesOwnerPublishesListsAndPullsThroughItsOwnClient) {
  ScopedEnv binary_dir{"TW_TEST_BINARY_DIR", base::testing::BinaryDir().c_str()};
  base::testing::TempDir tmp;
  const std::string home = tmp.Join("home");
  ScopedEnv home_env{"TARNWICK_HOME", home.c_str()};
  ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  ScopedEnv appimage{"APPIMAGE", nullptr};
  ScopedEnv invoker_env{"TARNWICK_AGENT_INVOKER", nullptr};
  ScopedEnv model_env{"TARNWICK_AGENT_MODEL", nullptr};
  scripted::AccountServer server;
  server.SetDescriber(profiles::testing::DescribePackage);
  base::testing::WriteFileOrDie(home + "/USER.md", "");
  CompositionOptions options;
  options.account_service_url = server.Origin();
  CoreDependencies core = MUST(ComposeCoreDependencies(options));
  ASSERT_NE(core.account_service, nullptr);
  testing::SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  ASSERT_THAT(life.Start(Ctx()), IsOk());
  std::unique_ptr<ProfileRuntimeSet> set = MUST(ProfileRuntimeSet::New({.profiles = core.profiles.get(),
                                                                        .lifecycle = &life,
                                                                        .agent_registry = domain::agents::NewRegistry(),
                                                                        .sessions = core.sessions.get()}));
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    set->Close();
    life.Stop();
    core.lifecycle->Stop();
    core.close_invokers();
  }};
  profiles::Owner& owner = *core.profiles;
  ASSERT_THAT(owner.Update("default", {"", "Field Notes", "", "\U0001F4D3", "#336699"}), IsOk());
  std::shared_ptr<domain::skills::Manager> skills = MUST(set->ResolveSkills("default"));
  ASSERT_THAT(skills->CreateFromForm(Ctx(), {.name = "notes", .description = "Keeps notes.", .instructions = "Note."}),
              IsOk());

  profiles::PushPreview page = MUST(owner.PreparePushWithSelection(Ctx(), "default", {}));
  platform::accountapi::PublishReceipt receipt =
      MUST(owner.Push(Ctx(), {"default", page.current_version, "", page.review_token, {}, "First version"}));
  std::vector<scripted::Received> received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers["x-tarnwick-app-version"], platform::version::Version());

  platform::accountapi::PublishedCatalogPage catalog = MUST(owner.PublishedCatalog(Ctx(), ""));
  ASSERT_EQ(catalog.profiles.size(), 1u);
  EXPECT_EQ(catalog.profiles[0].id, receipt.published_profile_id);
  EXPECT_EQ(catalog.profiles[0].presentation.name, "Field Notes");
  profiles::Scope copy =
      MUST(owner.Pull(Ctx(), PublishWorld::PullAs(receipt.published_profile_id, 1, "field-copy", "Field copy")));
  EXPECT_EQ(copy.profile.published_profile_id, receipt.published_profile_id);
  EXPECT_EQ(copy.profile.base_version, 1);
  std::vector<domain::skills::CheckedSkill> pulled = MUST(MUST(set->ResolveSkills("field-copy"))->ListChecked());
  ASSERT_EQ(pulled.size(), 1u);
  EXPECT_EQ(pulled[0].skill.description, "Keeps notes.");
  // The pulled version went through the cache the composition made, in the home's cache folder.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/cache/profile-versions")) << home;
}

std::string Js(std::string_view s) { return base::json::QuoteString(s, false); }
std::string Text(const std::string& selector) {
  return "document.querySelector(" + Js(selector) + ")?.textContent ?? null";
}
std::string Present(const std::string& selector) { return "!!document.querySelector(" + Js(selector) + ")"; }

// The pages as a user meets them. In the window: review the never-published Profile, open a
// file beside its diff, include a sensitive file, publish version 1; change a note and review
// version 2, which another publish overtakes, so the page asks for a review again; then pull
// the Published Profile from the catalog. In chromium: the catalog a page at a time and a pull,
// then the pulled Profile's review with a diff, a sensitive file ticked and a publish.
// Last, the Published Profile vanishes and the review offers the reset of the link.
TEST(ProfilesPublishPageTest, ReviewPreviewPublishAndPullInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PublishWorld world;
  base::testing::WriteFileOrDie(world.home + "/.env", "TOKEN=abc\n");
  pages::TailnetStandIn node;
  webapp::host::HostOptions options = world.Options();
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("profiles", "#profiles-push-default");
            page.Click("#profiles-push-default");
            page.Wait(Present("#profiles-publish-form"), "true");
            page.Wait(Text("#profiles-publish-current"), "\"Not yet published\"");
            page.Wait(Text("#profiles-publish-next"), "\"Profile version 1\"");
            page.Wait(Text("#profiles-publish-submit"), "\"Publish version 1\"");
            page.Wait(Present("#profiles-publish-agents-ada[data-status=added]"), "true");
            // The sensitive file stays out until it is ticked; the review is then made again.
            const std::string env_box = "#profiles-publish-sensitive label[data-path='.env'] input";
            page.Wait("document.querySelector(" + Js(env_box) + ")?.checked ?? null", "false");
            page.Wait(Present("li[data-path='.env']"), "false");
            page.Click(env_box);
            page.Wait("document.querySelector(" + Js(env_box) + ")?.checked ?? null", "true");
            page.Wait(Present("#profiles-publish-form:not(.stale) li[data-path='.env']"), "true");
            // A file beside its diff.
            page.Click("button[data-preview='notes/readme.md']");
            page.Wait("document.querySelector('#profiles-publish-preview-diff')?.textContent.includes('+Two.') ?? null",
                      "true");
            page.Screenshot("profiles-publish-first");
            // Publishing asks for the changelog and the confirmation.
            page.Click("#profiles-publish-confirm");
            page.Click("#profiles-publish-submit");
            page.Wait(Text("#profiles-publish-changelog-error"), "\"Say what changed in this version.\"");
            page.Fill("#profiles-publish-changelog", "The first version.");
            page.Click("#profiles-publish-submit");
            page.Wait(Text("#profiles-publish-done"), "\"Published Profile version 1.\"");
            ASSERT_EQ(world.server.profiles().size(), 1u);
            const std::string published = world.server.profiles()[0];
            EXPECT_EQ(world.server.version_count(published), 1);
            EXPECT_THAT(world.server.received()[0].command_json, ::testing::HasSubstr("The first version."));
            page.Click("#profiles-publish-close");

            // Version 2 is reviewed; another publish gets there first.
            base::testing::WriteFileOrDie(world.home + "/notes/readme.md", "# Field notes\n\nOne.\nThree.\n");
            page.Wait(Present("#profiles-push-default"), "true");
            page.Click("#profiles-push-default");
            page.Wait(Text("#profiles-publish-current"), "\"Profile version 1\"");
            page.Click(env_box);
            page.Wait("document.querySelector(" + Js(env_box) + ")?.checked ?? null", "true");
            page.Wait(Present("#profiles-publish-form:not(.stale)"), "true");
            page.Click("button[data-preview='notes/readme.md']");
            page.Wait(
                "document.querySelector('#profiles-publish-preview-diff')?.textContent.includes('-Two.\\n+Three.') "
                "?? null",
                "true");
            page.Wait(Text("li[data-path='notes/readme.md'] .publish-row-sub"), "\"25 B \u2192 27 B\"");
            page.Run("document.getElementById('profiles-publish-preview').scrollIntoView()");
            page.Screenshot("profiles-publish-diff");
            {
              profiles::PushPreview elsewhere = MUST(world.owner->PreparePushWithSelection(
                  Ctx(), "default",
                  {world.owner->PreparePushWithSelection(Ctx(), "default", {})->sensitive_entries[0].selection_id}));
              ASSERT_THAT(world.owner
                              ->Push(Ctx(), {"default",
                                             1,
                                             "",
                                             elsewhere.review_token,
                                             {elsewhere.sensitive_entries[0].selection_id},
                                             "From elsewhere"})
                              .error(),
                          IsOk());
            }
            page.Fill("#profiles-publish-changelog", "Three, not two.");
            page.Click("#profiles-publish-confirm");
            page.Click("#profiles-publish-submit");
            page.Wait(Present("#profiles-publish-review-again"), "true");
            page.Click("#profiles-publish-review-again");
            page.Wait(Text("#profiles-publish-current"), "\"Profile version 2\"");
            page.Wait(Text("#profiles-publish-submit"), "\"Publish version 3\"");
            page.Click("#profiles-publish-cancel");

            // The catalog offers it; the pull suggests an ID from its name.
            page.Wait(Present("#profiles-catalog-open"), "true");
            page.Click("#profiles-catalog-open");
            page.Wait(Present("#profiles-catalog-pull-" + published), "true");
            page.Screenshot("profiles-catalog");
            page.Click("#profiles-catalog-pull-" + published);
            page.Wait("document.getElementById('profiles-pull-id')?.value ?? null", "\"field-notes\"");
            page.Wait("document.getElementById('profiles-pull-image-none')?.checked ?? null", "true");
            page.Screenshot("profiles-pull");
            page.Click("#profiles-pull-submit");
            page.Wait(Present("#profiles-row-field-notes"), "true");
            profiles::Scope pulled = MUST(world.owner->Resolve("field-notes"));
            EXPECT_EQ(pulled.profile.published_profile_id, published);
            EXPECT_EQ(pulled.profile.base_version, 2);
            EXPECT_TRUE(std::filesystem::exists(pulled.root + "/agents/ada/agent.json"));
            EXPECT_EQ(base::testing::ReadFileOrDie(pulled.root + "/.env"), "TOKEN=abc\n");

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
            } else {
              // A second Published Profile, pulled here as "second" with a note changed since; the
              // catalog shows one entry a page.
              profiles::PackageSnapshot snap = MUST(world.owner->BuildPackageSnapshot(Ctx(), "field-notes", {}));
              snap.package.presentation.name = "Second Notes";
              domain::profiles::package::testing::Seal(snap.package);
              const std::string second = world.server.Seed(
                  MUST(domain::profiles::package::EncodePackageArchive(snap.package)), "Another start");
              profiles::Scope copy =
                  MUST(world.owner->Pull(Ctx(), PublishWorld::PullAs(second, 1, "second", "Second Notes")));
              base::testing::WriteFileOrDie(copy.root + "/notes/readme.md", "# Field notes\n\nOne.\nThree.\nFour.\n");
              base::testing::WriteFileOrDie(copy.root + "/.env", "TOKEN=def\n");
              world.server.SetPageSize(1);
              ASSERT_NE(node.WaitForPort(), 0);
              pages::ScriptRun chromium =
                  node.RunScript("src/app/tests/testdata/profiles_publish_page.js",
                                 {published, pages::OutputPath("profiles-publish-chromium.png")});
              EXPECT_TRUE(chromium.passed()) << chromium.log;
              EXPECT_TRUE(world.owner->Resolve("again").ok());
              EXPECT_EQ(world.server.version_count(second), 2);
              EXPECT_EQ(MUST(world.owner->Resolve("second")).profile.base_version, 2);
            }

            // The Published Profile goes away: the review offers the reset, then reviews anew.
            world.server.Remove(published);
            page.Click("#nav-dashboard");
            page.Open("profiles", "#profiles-push-default");
            page.Click("#profiles-push-default");
            page.Wait(Present("#profiles-reset"), "true");
            page.Wait("document.getElementById('profiles-reset-submit').disabled", "true");
            page.Screenshot("profiles-reset");
            page.Click("#profiles-reset-confirm");
            page.Click("#profiles-reset-submit");
            page.Wait(Text("#profiles-publish-current"), "\"Not yet published\"");
            EXPECT_EQ(MUST(world.owner->Resolve("default")).profile.published_profile_id, "");
          }),
      IsOk());
}

// The update page as a user meets it: the pulled copy "field-copy" is at version 1, the
// publisher is at 3 and the user rewrote a note the publisher changed too. In the window: the
// check with its changelog and rows, the plan for version 3 sorted into its groups, the
// conflict in three versions with both diffs and its choices; then the note is edited in
// another window, and coming back the page says the plan is stale and checks again. In
// chromium the same conflict and the same staleness, from a second plan.
TEST(ProfilesUpdatePageTest, PlanConflictPreviewAndStalenessInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PublishWorld world;
  ASSERT_THAT(world.Publish("First version").error(), IsOk());
  const std::string published = world.server.profiles()[0];
  profiles::Scope copy = MUST(world.owner->Pull(Ctx(), PublishWorld::PullAs(published, 1, "field-copy", "Field copy")));
  base::testing::WriteFileOrDie(world.home + "/notes/readme.md", "# Field notes\n\nOne.\nTwo.\nThree.\n");
  ASSERT_THAT(world.Publish("Three notes").error(), IsOk());
  base::testing::WriteFileOrDie(world.home + "/notes/extra.md", "# Extra\n");
  ASSERT_THAT(world.Publish("An **extra** note.").error(), IsOk());
  const std::string note = copy.root + "/notes/readme.md";
  base::testing::WriteFileOrDie(note, "# Field notes\n\nOne.\nMine.\n");
  const std::string stale =
      "\"This Profile changed after the update was prepared. Close this window and check for the update again.\"";

  pages::TailnetStandIn node;
  webapp::host::HostOptions options = world.Options();
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("profiles", "#profiles-update-open-field-copy");
            page.Click("#profiles-update-open-field-copy");
            page.Wait(Text("#profiles-update-available"), "\"Profile version 3 is available\"");
            page.Wait(Text("#profiles-update-changelog strong"), "\"extra\"");
            page.Wait(Present("#profiles-update-files li[data-path='notes/extra.md'][data-status=added]"), "true");
            page.Wait(Present("#profiles-update-files li[data-path='notes/readme.md'][data-status=changed]"), "true");
            page.Screenshot("profiles-update-check");

            page.Click("#profiles-update-prepare");
            page.Wait(Text("#profiles-update-needs-review .profile-update-count"), "\"1\"");
            page.Wait(Text("#profiles-update-from-update .profile-update-count"), "\"1\"");
            const std::string conflict = "li[data-key='file:notes/readme.md']";
            page.Wait(Text(conflict + " .publish-row-detail"), "\"You and the publisher both changed this.\"");
            page.Wait("document.querySelectorAll(" + Js(conflict + " input[type=radio]") + ").length", "2");
            page.Wait(Text("#profiles-update-apply"), "\"Apply version 3\"");
            page.Wait(Text("#profiles-update-approval"),
                      "\"Apply Profile version 3 to Field copy with the conflict choices I approved\"");
            page.Click("button[data-compare='file:notes/readme.md']");
            page.Wait(Text("#profiles-update-preview [data-side=base] strong"), "\"Base\"");
            page.Wait(Text("#profiles-update-preview [data-side=local] strong"), "\"Local\"");
            page.Wait(Text("#profiles-update-preview [data-side=published] strong"), "\"Published\"");
            page.Wait(
                "document.getElementById('profiles-update-preview-local-diff')?.textContent.includes('-Two.\\n+Mine.')"
                " ?? null",
                "true");
            page.Wait(
                "document.getElementById('profiles-update-preview-published-diff')?.textContent.includes('+Three.')"
                " ?? null",
                "true");
            page.Click(conflict + " input[data-choice=published]");
            page.Wait("document.getElementById('profiles-update-approve').disabled", "false");
            page.Run("document.getElementById('profiles-update-preview').scrollIntoView()");
            page.Screenshot("profiles-update-conflict");

            // Halvor's approval for these choices: the approval text, " · " and a code that the
            // assistant's tools accept once for exactly these choices.
            page.Click("#profiles-update-ask-halvor");
            page.Wait(Present("#profiles-update-assistant-approval"), "true");
            const std::string approval = MUST(
                Eval(page.app(), window, "document.getElementById('profiles-update-assistant-approval').textContent"));
            const std::string approval_text =
                "Apply Profile version 3 to Field copy with the conflict choices I approved \u00b7 ";
            EXPECT_THAT(approval, ::testing::MatchesRegex("\"" + approval_text + "[A-Z2-9]{8}\""));
            page.Run("document.getElementById('profiles-update-assistant').scrollIntoView()");
            page.Screenshot("profiles-update-assistant");
            {
              const profiles::UpdatePlan plan = MUST(profiles::ReadUpdatePlan(world.home, "field-copy")).plan;
              const std::string pasted = MUST(base::json::Parse(approval)).as_string();
              EXPECT_TRUE(world.approvals.Redeem("field-copy", plan.id, {{"file", "notes/readme.md", "published"}},
                                                 plan.approval_text, pasted));
            }
            // Another choice clears the shown code: it held for the earlier one only.
            page.Click(conflict + " input[data-choice=local]");
            page.Wait(Present("#profiles-update-assistant-approval"), "false");

            // Edited in another window; back here, the page says the plan no longer fits.
            base::testing::WriteFileOrDie(note, "# Field notes\n\nOne.\nMine, edited elsewhere.\n");
            page.Run("window.dispatchEvent(new Event('focus'))");
            page.Wait(Text("#profiles-update-stale-text"), stale);
            page.Wait("document.querySelector(\"button[data-compare='file:notes/extra.md']\").disabled", "true");
            page.Run("document.getElementById('profiles-update-stale').scrollIntoView()");
            page.Screenshot("profiles-update-stale");
            page.Click("#profiles-update-check-again");
            page.Wait(Text("#profiles-update-available"), "\"Profile version 3 is available\"");

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
              return;
            }
            ASSERT_NE(node.WaitForPort(), 0);
            pages::ScriptRun chromium = node.RunScript("src/app/tests/testdata/profiles_update_page.js",
                                                       {note, pages::OutputPath("profiles-update-chromium.png")});
            EXPECT_TRUE(chromium.passed()) << chromium.log;
          }),
      IsOk());
}

// Applying as a user meets it: "field-copy" at version 1 with a rewritten note the publisher
// changed too, the publisher at version 2. In the window: the user keeps the published note and
// applies while an Agent of the Profile is still working, so the update waits; Cancel ends it
// with nothing changed. Applied again, the bar shows the wait, the work ends, and the page
// shows the Profile at its new version. In chromium the same progress on a second copy.
TEST(ProfilesUpdatePageTest, ApplyWithProgressAndCancelInTheWindowAndInChromium) {
  if (auto why = pages::WindowSkipReason()) GTEST_SKIP() << *why;
  PublishWorld world;
  ASSERT_THAT(world.Publish("First version").error(), IsOk());
  const std::string published = world.server.profiles()[0];
  profiles::Scope copy = MUST(world.owner->Pull(Ctx(), PublishWorld::PullAs(published, 1, "field-copy", "Field copy")));
  profiles::Scope second = MUST(world.owner->Pull(Ctx(), PublishWorld::PullAs(published, 1, "field-two", "Field two")));
  base::testing::WriteFileOrDie(world.home + "/notes/readme.md", "# Field notes\n\nOne.\nTwo.\nThree.\n");
  ASSERT_THAT(world.Publish("Three notes").error(), IsOk());
  const std::string note = copy.root + "/notes/readme.md";
  base::testing::WriteFileOrDie(note, "# Field notes\n\nOne.\nMine.\n");
  const std::string waiting = "\"Waiting for current Profile work to finish before preparing the update.\"";

  pages::TailnetStandIn node;
  webapp::host::HostOptions options = world.Options();
  node.Serve(options);
  EXPECT_THAT(
      pages::RunWindow(
          std::move(options),
          [&](webapp::host::Host& host, webapp::gui::Window& window) {
            pages::WindowPage page(host, window);
            page.Open("profiles", "#profiles-update-open-field-copy");
            page.Click("#profiles-update-open-field-copy");
            page.Wait(Text("#profiles-update-available"), "\"Profile version 2 is available\"");
            page.Click("#profiles-update-prepare");
            const std::string conflict = "li[data-key='file:notes/readme.md']";
            page.Wait(Present(conflict), "true");
            page.Wait("document.getElementById('profiles-update-apply').disabled", "true");
            page.Click(conflict + " input[data-choice=published]");
            page.Click("#profiles-update-approve");
            page.Wait("document.getElementById('profiles-update-apply').disabled", "false");

            // An Agent of the Profile is at work: the update waits for it and can be canceled.
            std::optional<profiles::AgentWork> work = MUST(world.owner->Resolve("field-copy")).AcquireAgentWork("main");
            ASSERT_TRUE(work);
            page.Click("#profiles-update-apply");
            page.Wait(Text("#profiles-update-progress-message"), waiting);
            page.Wait("document.getElementById('profiles-update-progress-bar').value", "2");
            page.Wait(Present("#profiles-update-stop"), "true");
            page.Wait("document.getElementById('profiles-update-apply').disabled", "true");
            page.Screenshot("profiles-update-waiting");
            page.Click("#profiles-update-stop");
            page.Wait(Text("#profiles-update-notice"), "\"The update was canceled. Nothing in this Profile changed.\"");
            page.Wait(Present("#profiles-update-progress"), "false");
            EXPECT_EQ(base::testing::ReadFileOrDie(note), "# Field notes\n\nOne.\nMine.\n");
            EXPECT_EQ(MUST(world.owner->Resolve("field-copy")).profile.base_version, 1);
            EXPECT_TRUE(std::filesystem::exists(profiles::UpdatePlanPath(world.home, "field-copy")));

            // Again: the bar shows the wait; once the work ends the update goes in.
            page.Click("#profiles-update-apply");
            page.Wait(Text("#profiles-update-progress-message"), waiting);
            work->Release();
            page.Wait(Text("#profiles-update-done-text"), "\"Field copy is now at Profile version 2.\"");
            page.Screenshot("profiles-update-done");
            EXPECT_EQ(base::testing::ReadFileOrDie(note), "# Field notes\n\nOne.\nTwo.\nThree.\n");
            EXPECT_EQ(MUST(world.owner->Resolve("field-copy")).profile.base_version, 2);
            EXPECT_FALSE(std::filesystem::exists(profiles::UpdatePlanPath(world.home, "field-copy")));
            page.Click("#profiles-update-done-close");
            page.Wait(Present("#profiles-row-field-copy"), "true");

            if (auto why = pages::ChromiumSkipReason()) {
              std::fprintf(stderr, "%s: the browser part is skipped\n", why->c_str());
              return;
            }
            ASSERT_NE(node.WaitForPort(), 0);
            // Planning reads the Profile and waits for its work too, so the script asks for the
            // work once its plan is shown (file "hold", answered by "held") and for its end once
            // it saw the wait ("release").
            const std::string signals = world.tmp.Join("signals");
            std::filesystem::create_directories(signals);
            auto await_file = [](const std::string& path) {
              for (int i = 0; i < 1200 && !std::filesystem::exists(path); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
            };
            std::thread agent([&] {
              await_file(signals + "/hold");
              std::optional<profiles::AgentWork> busy =
                  MUST(world.owner->Resolve("field-two")).AcquireAgentWork("main");
              // The script reads the answer as soon as the file is there: it is renamed into
              // place whole, never seen empty.
              base::testing::WriteFileOrDie(signals + "/held.next", busy ? "yes" : "no");
              std::filesystem::rename(signals + "/held.next", signals + "/held");
              await_file(signals + "/release");
            });
            pages::ScriptRun chromium =
                node.RunScript("src/app/tests/testdata/profiles_update_apply_page.js",
                               {signals, pages::OutputPath("profiles-update-apply-chromium.png")});
            base::testing::WriteFileOrDie(signals + "/hold", "");
            base::testing::WriteFileOrDie(signals + "/release", "");
            agent.join();
            EXPECT_TRUE(chromium.passed()) << chromium.log;
            EXPECT_EQ(MUST(world.owner->Resolve("field-two")).profile.base_version, 2);
            EXPECT_EQ(base::testing::ReadFileOrDie(second.root + "/notes/readme.md"),
                      "# Field notes\n\nOne.\nTwo.\nThree.\n");
          }),
      IsOk());
}

}  // namespace
}  // namespace app
