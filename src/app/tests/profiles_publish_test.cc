// Publishing and pulling Profiles over the real Profile runtime set (the real Agents' and Skills'
// Distributions capture and install the content) against the scripted account server on
// loopback: a pull of a published version holds the package's Agents, Groups and Skills; and
// the pages, in the real window and in chromium, review a Profile, preview a file's diff,
// include a sensitive file, publish, and pull from the catalog.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/agents.h"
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
#include "domain/skills/manager.h"
#include "platform/accountapi/testing/account_server.h"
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
    service = std::make_unique<profiles::ui::ProfilesService>(*owner, uploads, dispatcher.Emitter());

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
    EXPECT_THAT(skills->CreateFromForm(Ctx(), {.name = "notes", .description = "Keeps notes.", .instructions = "Note."}),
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
  profiles::PullInput pull;
  pull.published_profile_id = catalog.profiles[0].id;
  pull.version = 1;
  pull.id = "field-copy";
  pull.name = "Field copy";
  pull.color = "#884422";
  pull.image_choice = "none";
  profiles::Scope copy = MUST(world.owner->Pull(Ctx(), pull));
  EXPECT_EQ(copy.profile.published_profile_id, receipt->published_profile_id);
  EXPECT_EQ(copy.profile.base_version, 1);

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

  // The copy is linked: it reviews against version 1 and publishes version 2 of the same one.
  profiles::PushPreview again = MUST(world.owner->PreparePushWithSelection(Ctx(), "field-copy", {}));
  EXPECT_EQ(again.current_version, 1);
  EXPECT_EQ(again.change_review.skills.change_count, 0) << base::json::Marshal(again.skill_changes).value();
}

}  // namespace
}  // namespace app
