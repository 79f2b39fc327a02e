// Installing pulled packages on a real temporary home, with definition owners that write
// through the package's file writer as the Agents and Skills domains do.

#include "domain/profiles/public/install.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/test_package.h"
#include "domain/profiles/test_support.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pkgt = package::testing;

// The prefix followed by 32 hex digits passes the Published Profile ID check in these installs,
// while the failure table's "published_profile_x" is refused.
constexpr char kPublished[] = "published_profile_0123456789abcdef0123456789abcdef";

// Copies the package's agent definition files into the stage and reports the agent IDs. Those IDs
// reach the Skills owner as `installed_agents`, so the two stubs together show the order in which
// the install calls the owners.
struct Agents : AgentDefinitionInstaller {
  std::function<base::Error(const AgentInstall&)> hook;
  std::string stage_seen;
  base::Result<package::InstalledAgents> InstallProfileDefinition(const base::Context&,
                                                                  const AgentInstall& in) override {
    stage_seen = in.stage.root;
    // The hook runs while the stage exists but before this owner has written to it. A test can
    // therefore plant a clashing file, return an error that ends the call, or kill the process at
    // that point.
    if (hook) TRY(hook(in));
    package::InstalledAgents out;
    for (const package::DefinitionFile& f : in.definitions.files) {
      // Files go under the stage root, not the Profile's final folder, so a failed install can be
      // thrown away whole.
      TRY(package::InstallPackageFile(in.stage.root, f.path, f.content, f.mode));
    }
    for (const package::AgentDefinition& a : in.definitions.agents) out.ids.push_back(a.id);
    return out;
  }
};

// Writes the skill files into the stage and keeps what it was told for later checks. `final_root`
// differs from the stage root: it is where the Profile will stand once the stage is renamed, here
// profiles/field.
struct Skills : SkillDefinitionInstaller {
  std::vector<std::string> installed_agents;
  std::string final_root;
  base::Error InstallProfileDefinition(const base::Context&, const SkillDefinitionInstall& in) override {
    installed_agents = in.installed_agents.ids;
    final_root = in.final_root;
    for (const package::SkillDefinition& s : in.definitions.skills) {
      for (const package::DefinitionFile& f : s.files) {
        TRY(package::InstallPackageFile(in.stage.root, f.path, f.content, f.mode));
      }
    }
    return {};
  }
};

// Counts the Store calls and can run code in the middle of an install. The hook runs before `fail`
// is returned, so one test can use both; a default `fail` means success.
struct Cache : PulledVersionCache {
  std::function<void()> hook;
  int stored = 0;
  base::Error fail;
  base::Error Store(const ID&, const PulledVersion&) override {
    ++stored;
    if (hook) hook();
    return fail;
  }
};

// Joins a temporary home to the three stubs. The owner receives pointers to them, so they live in
// the same object as the home, and a test may change a hook or `fail` after construction and still
// affect the next install.
struct Fixture {
  testing::Home h;
  Agents agents;
  Skills skills;
  Cache cache;
  Fixture() {
    // A constructor can't use the ASSERT macros, which return from the function, so a home that
    // won't open ends the process.
    if (h.Open()) std::abort();
    h.owner->ConfigureDefinitionInstall(&agents, &skills);
    h.owner->ConfigureVersionCache(&cache);
  }
  // The ID and version equal those in Request, so an unchanged pair installs and a failing case
  // needs to alter only one side.
  PulledVersion Download(package::Package pkg = pkgt::SmallPackage()) {
    return PulledVersion{kPublished, 3, std::move(pkg), ""};
  }
  // Image choice "none" lets a package without a picture install; the image test switches it to
  // "published".
  PullRequest Request(std::string id = "field") {
    PullRequest r;
    r.published_profile_id = kPublished;
    r.version = 3;
    r.id = std::move(id);
    r.name = "Field Notes";
    r.color = "#336699";
    r.image_choice = "none";
    return r;
  }
  // Uses a context that can't be cancelled. The failure table calls InstallPackage itself because
  // it needs its own context.
  base::Result<Scope> Install(const PulledVersion& d, const PullRequest& r) {
    return h.owner->InstallPackage(base::Context::Background(), d, r);
  }
  // Nothing but real Profiles under profiles/: no stage left behind.
  std::vector<std::string> Entries() { return testing::Names(h.Path("profiles")); }
};

TEST(InstallPackageTest, MakesAnUnselectedProfileWithEveryPart) {
  Fixture f;
  package::Package pkg = pkgt::SmallPackage();
  // The link target is relative to the link's own folder: notes/deep plus ../readme.md gives
  // notes/readme.md, whose text is expected when the link is read below.
  pkg.manifest.links.push_back(package::LinkManifest{"notes/deep/latest.md", "../readme.md"});
  // Sealing follows the last manifest edit. The validation after it shows that the package is
  // good, so a failure further down belongs to the install.
  pkgt::Seal(pkg);
  ASSERT_THAT(package::ValidatePackage(pkg), IsOk());
  // Taken before the install, so the later comparison shows that installing did not switch the
  // selection.
  Scope before = MUST(f.h.owner->Selected());

  // The blanks around the ID are deliberate: the Profile and its folder must both come out as
  // plain "field".
  Scope got = MUST(f.Install(f.Download(pkg), f.Request("  field  ")));
  EXPECT_EQ(got.profile.id, "field");
  EXPECT_EQ(got.root, f.h.Path("profiles/field"));
  EXPECT_EQ(got.profile.published_profile_id, kPublished);
  EXPECT_EQ(got.profile.base_version, 3);
  EXPECT_THAT(f.Entries(), ElementsAre("field"));
  EXPECT_EQ(f.h.Read("profiles/field/agents/main/SOUL.md"), "Calm and exact.\n");
  EXPECT_EQ(f.h.Read("profiles/field/notes/readme.md"), "Read me first.\n");
  EXPECT_EQ(f.h.Read("profiles/field/notes/deep/latest.md"), "Read me first.\n");  // through the link
  EXPECT_EQ(testing::ModeOf(f.h.Path("profiles/field/groups/order.json")), "0600");
  EXPECT_EQ(testing::ModeOf(f.h.Path("profiles/field/USER.md")), "0600");
  for (const char* dir : {"tasks", "output", "state"}) EXPECT_TRUE(testing::Exists(f.h.Path("profiles/field/") + dir));
  // The list can be filled only from the Agents owner's result, so "main" here shows that agents
  // were installed before skills.
  EXPECT_THAT(f.skills.installed_agents, ElementsAre("main"));
  EXPECT_EQ(f.skills.final_root, f.h.Path("profiles/field"));
  EXPECT_EQ(f.cache.stored, 1);

  // Reads profile.json back from disk, because the returned Scope alone would not show that the
  // version and origin were stored.
  Profile stored = MUST(ReadMetadata(f.h.Path("profiles/field/profile.json"), false));
  EXPECT_EQ(stored.base_version, 3);
  EXPECT_EQ(stored.published_profile_id, kPublished);
  EXPECT_EQ(MUST(f.h.owner->Selected()).profile.id, before.profile.id);
  // The new Profile's remembered Agent is stored even though the Profile is not selected.
  EXPECT_THAT(f.h.Read("state/profile-navigation.json"), HasSubstr("\"field\": \"main\""));
  // The returned Scope shares the gate every later resolution gives.
  EXPECT_EQ(MUST(f.h.owner->Resolve("field")).gate(), got.gate());
}

TEST(InstallPackageTest, PublishedImageIsStoredOrItsAbsenceRefused) {
  Fixture f;
  package::Package pkg = pkgt::SmallPackage();
  std::string png = pkgt::TinyPNG();
  // The file name is built from the SHA-256 of the picture's bytes, so name and content have to
  // agree.
  std::string name = "image-" + platform::digest::Sha256Hex(png) + ".png";
  pkg.presentation.image = name;
  pkgt::Seal(pkg);
  PullRequest r = f.Request();
  r.image_choice = "published";
  // The package names its image but lacks the file: refused before anything is made.
  EXPECT_THAT(f.Install(f.Download(pkg), r).error(), ErrorIs(&package::kErrInvalidPackage));
  // An empty listing shows that neither a Profile nor a stage remains. The same ID then installs
  // below, so the refusal did not keep it reserved.
  EXPECT_THAT(f.Entries(), ElementsAre());

  pkgt::PutFile(pkg, name, png);
  pkgt::Seal(pkg);
  ASSERT_THAT(package::ValidatePackage(pkg), IsOk());
  Scope got = MUST(f.Install(f.Download(pkg), r));
  // Only the prefix is checked, not equality with the package's file name; the next line checks
  // that the stored reference points to a real file.
  EXPECT_TRUE(got.profile.image.starts_with("image-")) << got.profile.image;
  EXPECT_TRUE(testing::Exists(got.root + "/" + got.profile.image));
}

// Each case breaks one thing through `set_up`, runs the install and lets `check` judge the error.
// The loop then applies the shared rules: no stage folder remains, and the ID is free unless
// another Profile really holds it.
TEST(InstallPackageTest, FailuresLeaveNoStageAndGiveTheIDBack) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, PulledVersion&, PullRequest&)> set_up;
    std::function<void(const base::Error&)> check;
  } cases[] = {
      {"invalid package", [](Fixture&, PulledVersion& d, PullRequest&) { d.package.manifest.agents.clear(); },
       [](const base::Error& e) { EXPECT_THAT(e, ErrorIs(&package::kErrInvalidPackage)); }},
      {"bad Published Profile version", [](Fixture&, PulledVersion&, PullRequest& r) { r.version = 0; },
       [](const base::Error& e) {
         EXPECT_THAT(e, ErrorText("profiles: invalid Published Profile package: "
                                  "Published Profile version must be positive"));
         EXPECT_THAT(e, ErrorIs(&package::kErrInvalidPackage));
       }},
      {"bad Published Profile ID",
       [](Fixture&, PulledVersion&, PullRequest& r) { r.published_profile_id = "published_profile_x"; },
       [](const base::Error& e) {
         EXPECT_THAT(e, ErrorText("profiles: invalid Published Profile package: Published Profile ID is invalid"));
       }},
      {"ID of an existing Profile", [](Fixture& f, PulledVersion&, PullRequest&) { f.h.Create("field", "Other"); },
       [](const base::Error& e) { EXPECT_THAT(e, ErrorIs(&kErrIDUnavailable)); }},
      {"no definition owners",
       [](Fixture& f, PulledVersion&, PullRequest&) { f.h.owner->ConfigureDefinitionInstall(nullptr, nullptr); },
       [](const base::Error& e) {
         // Both owners were set by the Fixture and are cleared by this case, so the install must
         // report their absence as an error.
         EXPECT_THAT(e, ErrorText("profiles: portable definition installation is unavailable"));
       }},
      {"Agents owner fails",
       [](Fixture& f, PulledVersion&, PullRequest&) {
         f.agents.hook = [](const AgentInstall&) { return base::Error::New("agents: disk on fire"); };
       },
       [](const base::Error& e) { EXPECT_THAT(e, ErrorText("agents: disk on fire")); }},
      {"a definition owner already wrote a Profile-level path",
       [](Fixture& f, PulledVersion&, PullRequest&) {
         // The hook puts notes/readme.md into the stage before the install copies its own file of
         // that path. The install must fail and name the path, not overwrite what is there.
         f.agents.hook = [](const AgentInstall& in) {
           return package::InstallPackageFile(in.stage.root, "notes/readme.md", "mine", 0644);
         };
       },
       [](const base::Error& e) {
         EXPECT_THAT(e.Message(), HasSubstr("profiles: install pulled file \"notes/readme.md\""));
       }},
      {"cancelled", [](Fixture&, PulledVersion&, PullRequest&) {},
       [](const base::Error& e) { EXPECT_THAT(e, ErrorIs(&base::kErrCanceled)); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps a reservation or Profile from one case out of the next.
    Fixture f;
    PulledVersion d = f.Download();
    PullRequest r = f.Request();
    c.set_up(f, d, r);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // `set_up` has no access to the context, so this case is picked by name. The context is
    // already cancelled when the install begins.
    if (c.name == "cancelled") cancel();
    base::Result<Scope> got = f.h.owner->InstallPackage(ctx, d, r);
    ASSERT_FALSE(got.ok());
    c.check(got.error());
    // Looks for the stage prefix, not an empty folder, because the existing-Profile case rightly
    // leaves "field" there.
    for (const std::string& e : f.Entries()) EXPECT_FALSE(e.starts_with(".profile-stage-")) << e;
    if (c.name != "ID of an existing Profile") {
      // The reservation went with the failure: the ID can be taken again.
      EXPECT_TRUE(MUST(f.h.owner->ValidateID("field")).available);
    }
  }
}

TEST(InstallPackageTest, ADiscoveryDuringTheInstallLeavesOneGate) {
  Fixture f;
  // The cache runs after the rename: a resolution then finds the new folder and makes its gate,
  // which its holder keeps using.
  Scope early;
  f.cache.hook = [&] { early = MUST(f.h.owner->Resolve("field")); };
  f.cache.fail = base::Error::New("cache: full");  // logged, never fails the install
  Scope got = MUST(f.Install(f.Download(), f.Request()));
  // Stops the test if the hook did not run or found no Profile; otherwise the comparisons below
  // would look at an empty Scope.
  ASSERT_TRUE(early.has_gate());
  EXPECT_EQ(early.gate(), got.gate());
  EXPECT_EQ(MUST(f.h.owner->Resolve("field")).gate(), got.gate());
}

TEST(InstallPackageTest, KilledDuringInstallLeavesNoHalfProfile) {
  Fixture f;
  // The child gets a copy of the Fixture's memory but works on the same folders on disk, so the
  // parent can examine what the killed install left. The hook is set only in the child.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    f.agents.hook = [](const AgentInstall& in) -> base::Error {
      (void)package::InstallPackageFile(in.stage.root, "agents/main/agent.json", "{\"id\":", 0644);
      ::raise(SIGKILL);
      return {};
    };
    (void)f.Install(f.Download(), f.Request());
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An install that returned would end the child through `_exit(3)`, which is not a signal, so
  // this shows that the process really died inside the hook. SIGKILL can't be caught, so no
  // cleanup code ran.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(f.Entries().size(), 1u);  // the stage
  // Opening the home again plays the part of a restart, and this is the step that removes the
  // abandoned stage.
  ASSERT_THAT(f.h.Open(), IsOk());
  EXPECT_THAT(f.Entries(), ElementsAre());
  std::vector<Profile> all = MUST(f.h.owner->List());
  // The single Profile listed does not live under profiles/, which was just seen to be empty.
  EXPECT_EQ(all.size(), 1u);
}

}  // namespace
}  // namespace domain::profiles
