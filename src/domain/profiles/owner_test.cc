// Opening the registry on a real temporary home, discovery, resolution, navigation and
// onboarding.

#include "domain/profiles/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/test_support.h"

namespace domain::profiles {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::Home;
using testing::ProfileJSON;

// Stands in for the Agent scaffolder: it succeeds without writing anything and notes each root it
// was given. The length of roots is thus the number of times Open asked for a main Agent.
struct FakeScaffolder : AgentScaffolder {
  base::Error ScaffoldMain(const std::string& root) override {
    roots.push_back(root);
    return {};
  }
  std::vector<std::string> roots;
};

// Agents that a window may select, per Profile.
struct FakeAgents : AgentNavigation {
  // A busy Profile is reported before the Agent is looked at, so even the assistant gets
  // kErrProfileBusy. Otherwise the assistant is selectable in every Profile, and other IDs only
  // when listed for that Profile. The subscript adds an empty set for a Profile not seen before,
  // which makes the answer false rather than an error.
  base::Result<bool> AgentSelectable(const ID& profile, const std::string& agent) override {
    if (busy.contains(profile)) return kErrProfileBusy;
    return agent == kAssistantAgentID || agents[profile].contains(agent);
  }
  std::map<std::string, std::set<std::string>> agents;
  std::set<std::string> busy;
};

// Builds the exact text expected of a stored navigation file, with its key order, two-space
// indentation and final newline, because the tests compare whole files. agents_json goes in
// verbatim, so a caller that expects written output must supply the inner indentation itself.
// Tests that only feed the file in may pass compact JSON.
std::string NavigationJSON(std::string_view selected, std::string_view agents_json) {
  return "{\n  \"formatVersion\": 1,\n  \"selectedAgentIdsByProfile\": " + std::string(agents_json) +
         ",\n  \"selectedProfileId\": \"" + std::string(selected) + "\"\n}\n";
}

// The working directory is an empty temporary folder, so a relative home that was accepted by
// mistake would leave entries exactly where the last check looks for them.
TEST(OpenTest, RefusesARelativeHomeAndCreatesNothing) {
  base::testing::TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (std::string_view home : {"", "home", "./home"}) {
    EXPECT_THAT(Owner::Open(home, nullptr), ErrorText("profiles: home must be an absolute path")) << home;
  }
  EXPECT_TRUE(testing::Names(dir.path()).empty());
}

TEST(OpenTest, FreshHomeGetsTheDefaultProfileShowingTheAssistant) {
  Home h;
  FakeScaffolder agents;
  ASSERT_THAT(h.Open(&agents), IsOk());
  // The whole file is compared, so key order and layout count as well as the values. There are no
  // image or emoji keys for a Profile that has neither.
  EXPECT_EQ(
      h.Read("profile.json"),
      "{\n  \"formatVersion\": 1,\n  \"id\": \"default\",\n  \"name\": \"Default\",\n  \"color\": \"#64748b\"\n}\n");
  EXPECT_EQ(testing::ModeOf(h.Path("profile.json")), "0600");
  EXPECT_EQ(h.Read("state/profile-navigation.json"),
            NavigationJSON("default", "{\n    \"default\": \"assistant\"\n  }"));
  EXPECT_TRUE(std::filesystem::is_directory(h.Path("profiles")));
  // A scaffolder was given, yet it is not called: a home without Profile content starts with the
  // assistant and gets no main Agent.
  EXPECT_TRUE(agents.roots.empty());
  std::vector<Profile> all = MUST(h.owner->List());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].root_backed);
  Scope scope = MUST(h.owner->Resolve("default"));
  EXPECT_EQ(scope.root, h.home);
  EXPECT_TRUE(scope.has_gate());
  // Opening again changes nothing.
  ASSERT_THAT(h.Open(&agents), IsOk());
  // The home now holds profile.json, profiles/ and state/ from the first opening. Finding them
  // must not change the stored selection.
  EXPECT_EQ(h.Read("state/profile-navigation.json"),
            NavigationJSON("default", "{\n    \"default\": \"assistant\"\n  }"));
}

// Fixes what counts as Profile content in a home when it is opened. Content has two effects that
// must agree: the scaffolder is called once for the main Agent, and the navigation state selects
// main instead of the assistant.
TEST(OpenTest, HomeContentDecidesMainAgentOrAssistant) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> make;
    bool content;
  };
  const std::vector<Case> cases = {
      {"only the assistant", [](const Home& h) { std::filesystem::create_directories(h.Path("agents/assistant")); },
       false},
      {"empty content folders",
       [](const Home& h) {
         // The folders alone do not count as content, whichever of them exist. The later cases
         // show what does: an entry inside groups/, or a plain file where the output folder would
         // be.
         for (const char* d : {"groups", "skills", "tasks", "task-groups", "service-groups", "output", "agents"}) {
           std::filesystem::create_directories(h.Path(d));
         }
       },
       false},
      {"empty USER.md", [](const Home& h) { h.Write("USER.md", ""); }, true},
      {"a group", [](const Home& h) { std::filesystem::create_directories(h.Path("groups/team")); }, true},
      {"output as a file", [](const Home& h) { h.Write("output", "x"); }, true},
      {"an Agent", [](const Home& h) { std::filesystem::create_directories(h.Path("agents/main")); }, true},
  };
  for (const Case& c : cases) {
    Home h;
    std::filesystem::create_directories(h.home);
    c.make(h);
    FakeScaffolder agents;
    ASSERT_THAT(h.Open(&agents), IsOk()) << c.name;
    // Checks for exactly one call, not merely some call. For example, an empty USER.md gives one
    // recorded root and a stored "main", while agents/assistant alone gives no root and
    // "assistant".
    EXPECT_EQ(agents.roots.size(), c.content ? 1u : 0u) << c.name;
    std::string agent = c.content ? "main" : "assistant";
    EXPECT_EQ(h.Read("state/profile-navigation.json"),
              NavigationJSON("default", "{\n    \"default\": \"" + agent + "\"\n  }"))
        << c.name;
  }
}

// The same stored text is opened on two homes that differ only in USER.md, which shows that the
// home's content, not the stored state, decides whether a remembered main Agent is kept.
TEST(OpenTest, StoredMainAgentOfAFreshHomeBecomesTheAssistant) {
  const std::string stored = NavigationJSON("default", "{\n    \"default\": \"main\",\n    \"x\": \"y\"\n  }");
  Home fresh;
  fresh.Write("state/profile-navigation.json", stored);
  ASSERT_THAT(fresh.Open(), IsOk());
  // Only the default Profile's entry is rewritten. The entry for "x" survives although no such
  // Profile exists, so opening must not drop entries it does not know.
  EXPECT_EQ(fresh.Read("state/profile-navigation.json"),
            NavigationJSON("default", "{\n    \"default\": \"assistant\",\n    \"x\": \"y\"\n  }"));

  Home used;
  used.Write("state/profile-navigation.json", stored);
  used.Write("USER.md", "me");
  ASSERT_THAT(used.Open(), IsOk());
  EXPECT_EQ(used.Read("state/profile-navigation.json"), stored);
}

// A stage is recognised by its name prefix and by being a folder. The stage folder goes together
// with what it holds, while a plain file with the same prefix is left alone.
TEST(OpenTest, RemovesInterruptedStagesOnly) {
  Home h;
  std::filesystem::create_directories(h.Path("profiles/.profile-stage-abc/agents"));
  h.Write("profiles/.profile-stage-file", "x");
  ASSERT_THAT(h.Open(), IsOk());
  EXPECT_THAT(testing::Names(h.Path("profiles")), ElementsAre(".profile-stage-file"));
}

// The profiles folder itself may be a symbolic link, and creating, resolving and removing all work
// through it. This differs from a link inside profiles/, which discovery leaves out.
TEST(OpenTest, ProfilesFolderPlacedElsewhereThroughALinkIsUsed) {
  Home h;
  std::filesystem::create_directories(h.home);
  std::filesystem::create_directories(h.dir.Join("elsewhere"));
  std::filesystem::create_directory_symlink(h.dir.Join("elsewhere"), h.Path("profiles"));
  ASSERT_THAT(h.Open(), IsOk());
  Scope work = h.Create("work", "Work");
  EXPECT_TRUE(testing::Exists(h.dir.Join("elsewhere/work/profile.json")));
  EXPECT_EQ(MUST(h.owner->Resolve("work")).profile.name, "Work");
  // The second value is the name typed as confirmation, which here matches the Profile's display
  // name "Work" and not its ID.
  ASSERT_THAT(h.owner->Remove({"work", "Work"}), IsOk());
  // Removal does not delete the Profile's folder: the output and profile.json stay behind, and the
  // other entries are gone.
  EXPECT_THAT(testing::Names(h.dir.Join("elsewhere/work")), ElementsAre("output", "profile.json"));
}

// A missing default profile.json is created on opening, but one that exists and is unusable fails
// the opening. The second text is valid JSON and is still refused, because the default Profile may
// not carry the deleted mark.
TEST(OpenTest, DamagedDefaultMetadataFailsOpen) {
  Home h;
  h.Write("profile.json", "{");
  EXPECT_THAT(h.Open(), ErrorText("profiles: decode " + h.Path("profile.json") + ": unexpected end of JSON input"));
  h.Write("profile.json", ProfileJSON("default", "Default", ", \"deleted\": true"));
  EXPECT_THAT(h.Open(), ErrorText("profiles: root-backed Profile cannot be marked deleted"));
}

TEST(DiscoveryTest, ListsHealthyThenBrokenEntriesAndHidesTheRest) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  // Two Profiles share the name "Alpha" and are written in the order b, a, so their place in the
  // list can only come from the tie-break by ID.
  h.Write("profiles/b/profile.json", ProfileJSON("b", "Alpha"));
  h.Write("profiles/a/profile.json", ProfileJSON("a", "Alpha"));
  h.Write("profiles/c/profile.json", ProfileJSON("c", "Zed"));
  h.Write("profiles/gone/profile.json", ProfileJSON("gone", "Gone", ", \"deleted\": true"));
  h.Write("profiles/other/profile.json", ProfileJSON("someone", "Other"));
  // The ID "default" belongs to the home itself, so a folder of that name under profiles/ is
  // listed as broken even though its metadata is well formed and matches the folder.
  h.Write("profiles/default/profile.json", ProfileJSON("default", "Default"));
  h.Write("profiles/Work/profile.json", ProfileJSON("Work", "Work"));
  h.Write("profiles/plain", "x");
  std::filesystem::create_directories(h.Path("profiles/empty"));
  std::filesystem::create_directories(h.dir.Join("outside"));
  base::testing::WriteFileOrDie(h.dir.Join("outside/profile.json"), ProfileJSON("linked", "Linked"));
  // The metadata behind the link is valid and its ID equals the link's name, so only the fact that
  // the entry is a link can keep it out of the list.
  std::filesystem::create_directory_symlink(h.dir.Join("outside"), h.Path("profiles/linked"));
  // A FIFO in place of the file must not hold the listing.
  std::filesystem::create_directories(h.Path("profiles/fifo"));
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // listing that opened the path like a regular file would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(h.Path("profiles/fifo/profile.json").c_str(), 0600), 0);

  std::vector<Profile> all = MUST(h.owner->List());
  std::vector<std::string> ids;
  // Marks broken entries with "!", so one comparison covers order and health. It also tells the
  // healthy home Profile "default" from the broken folder "default!".
  for (const Profile& p : all) ids.push_back(p.id + (p.broken ? "!" : ""));
  EXPECT_THAT(ids, ElementsAre("default", "a", "b", "c", "default!", "empty!", "fifo!", "other!"));
  const std::string unreadable = "Profile metadata could not be read. Repair profile.json to use this Profile.";
  EXPECT_EQ(all[4].problem, unreadable);
  EXPECT_EQ(all[5].problem, unreadable);
  EXPECT_EQ(all[7].problem, "Profile metadata ID does not match its directory.");
  // A broken entry takes nothing from the file it could not accept: its name is the folder name
  // "other", not the stored "Other", and its color is the default one.
  Profile broken;
  broken.id = broken.name = "other";
  broken.color = "#64748b";
  broken.broken = true;
  broken.problem = all[7].problem;
  EXPECT_EQ(all[7], broken);

  EXPECT_EQ(MUST(h.owner->Resolve("c")).root, h.Path("profiles/c"));
  // Deleted, mismatched, linked, wrongly named and absent Profiles all give the same error, so a
  // caller cannot tell them apart. Both the text with the ID and the sentinel are checked, since
  // wrapping must keep the sentinel recognisable.
  for (std::string_view id : {"gone", "other", "linked", "Work", "nope"}) {
    EXPECT_THAT(h.owner->Resolve(std::string(id)), ErrorText("profiles: Profile not found: " + std::string(id))) << id;
    EXPECT_THAT(h.owner->Resolve(std::string(id)), ErrorIs(&kErrProfileNotFound));
  }
  EXPECT_THAT(h.owner->ResolveRemovable("default"), ErrorIs(&kErrRootBackedNotRemovable));
  // Scopes of one Profile share its gate.
  EXPECT_EQ(MUST(h.owner->Resolve("a")).gate(), MUST(h.owner->Resolve("a")).gate());
}

TEST(NavigationTest, WindowSelectionFallsBackToWhatExists) {
  Home h;
  h.Write("USER.md", "me");
  ASSERT_THAT(h.Open(), IsOk());
  h.Write("profiles/work/profile.json", ProfileJSON("work", "Work"));
  h.Write("profiles/club/profile.json", ProfileJSON("club", "Club"));
  h.Write("profiles/bad/profile.json", "{");
  // Written after Open, so the opening cannot adjust it. The Owner reads the state again on each
  // request and needs no second opening to see it.
  h.Write("state/profile-navigation.json",
          NavigationJSON("work", R"({"default": "main", "work": "writer", "club": "ghost"})"));
  FakeAgents agents;
  agents.agents["work"] = {"writer", "main"};
  agents.agents["default"] = {"main"};
  h.owner->ConfigureNavigation(&agents);

  struct Case {
    // An empty profile stands for the stored selection, and an empty agent for the one remembered
    // for that Profile.
    std::string profile, agent;
    std::string want_profile, want_agent;
  };
  const std::vector<Case> cases = {
      {"", "", "work", "writer"},             // the stored selection
      {"work", "", "work", "writer"},         // the remembered Agent
      {"work", "main", "work", "main"},       // the window's own
      {"work", "ghost", "work", "main"},      // deleted: main
      {"club", "", "club", "assistant"},      // deleted, no main: the assistant
      {"nope", "writer", "default", "main"},  // unknown Profile: default, Agent dropped
      {"bad", "writer", "default", "main"},   // broken likewise
  };
  // The fallback can take several steps. For "club" with no Agent, the remembered "ghost" is not
  // selectable, "main" is not listed for that Profile either, and the assistant remains.
  for (const Case& c : cases) {
    Navigation nav = MUST(h.owner->NavigationFor(c.profile, c.agent));
    EXPECT_EQ(nav.selected_profile.profile.id, c.want_profile) << c.profile << "/" << c.agent;
    EXPECT_EQ(nav.selected_agent_id, c.want_agent) << c.profile << "/" << c.agent;
  }
  // While its runtime is down for an update the window's Agent is taken unchecked.
  agents.busy.insert("work");
  // The same request gave "main" in the table above. A busy error does not say that the Agent is
  // gone, so the window keeps its choice instead of being moved to another Agent.
  EXPECT_EQ(MUST(h.owner->NavigationFor("work", "ghost")).selected_agent_id, "ghost");
  agents.busy.clear();

  // Select validates and stores nothing.
  std::string before = h.Read("state/profile-navigation.json");
  EXPECT_EQ(MUST(h.owner->Select("club")).profile.id, "club");
  EXPECT_THAT(h.owner->Select("nope"), ErrorIs(&kErrProfileNotFound));
  EXPECT_EQ(MUST(h.owner->SelectAgent("club", "assistant")).selected_agent_id, "assistant");
  // Unlike NavigationFor, an explicit choice has no fallback: "writer" exists only in "work", so
  // choosing it in "club" is an error.
  EXPECT_THAT(h.owner->SelectAgent("club", "writer"),
              ErrorText("profiles: Agent is not selectable in Profile: writer"));
  EXPECT_EQ(h.Read("state/profile-navigation.json"), before);
  h.owner->ConfigureNavigation(nullptr);
  // Choosing an Agent needs the collaborator to check it and fails without one, while reading the
  // navigation still works.
  EXPECT_THAT(h.owner->SelectAgent("club", "assistant"), ErrorIs(&kErrNavigationUnavailable));
  // Without the Agents the remembered Agent is taken unchecked.
  EXPECT_EQ(MUST(h.owner->NavigationFor("club", "")).selected_agent_id, "ghost");
}

TEST(NavigationTest, StaleOrUnusableStoredStateIsRepairedOrReadAsMissing) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  h.Write("profiles/work/profile.json", ProfileJSON("work", "Work"));
  // Replaces the state stored by Open, so the default Profile no longer has a remembered Agent.
  // That is why the repair below arrives at "main" and not at the "assistant" of a fresh home.
  h.Write("state/profile-navigation.json", NavigationJSON("work", R"({"work": "main"})"));
  EXPECT_EQ(MUST(h.owner->Selected()).profile.id, "work");
  // The stored Profile goes away: the next read selects the default one again.
  h.Write("profiles/work/profile.json", ProfileJSON("work", "Work", ", \"deleted\": true"));
  Navigation nav = MUST(h.owner->StoredNavigation());
  EXPECT_EQ(nav.selected_profile.profile.id, "default");
  EXPECT_EQ(nav.selected_agent_id, "main");
  // The repair is written back: the selection moves to the default Profile and its Agent is added.
  // The entry of the deleted Profile stays.
  EXPECT_EQ(h.Read("state/profile-navigation.json"),
            NavigationJSON("default", "{\n    \"default\": \"main\",\n    \"work\": \"main\"\n  }"));

  // An unsupported format, cut-off JSON and a bare null are each treated as if no state were
  // stored, without an error.
  for (std::string_view unusable : {R"({"formatVersion": 2, "selectedProfileId": "default"})", "[", "null"}) {
    h.Write("state/profile-navigation.json", unusable);
    nav = MUST(h.owner->NavigationFor("", ""));
    EXPECT_EQ(nav.selected_profile.profile.id, "default") << unusable;
    EXPECT_EQ(nav.selected_agent_id, "main") << unusable;
    // Reading leaves an unusable file untouched. Only the opening further down replaces it with
    // fresh state.
    EXPECT_EQ(h.Read("state/profile-navigation.json"), unusable);
  }
  ASSERT_THAT(h.Open(), IsOk());
  EXPECT_EQ(h.Read("state/profile-navigation.json"),
            NavigationJSON("default", "{\n    \"default\": \"assistant\"\n  }"));
}

// The greeting is owed only while the onboarding file says pending and the Profile has no
// selectable main Agent. Either one alone can end it.
TEST(OnboardingTest, PendingUntilCompletedOrTheMainAgentExists) {
  Home h;
  ASSERT_THAT(h.Open(), IsOk());
  h.Create("work", "Work");
  std::optional<Onboarding> pending = MUST(h.owner->PendingOnboarding("work"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->profile_id, "work");
  EXPECT_EQ(pending->name, "Work");
  EXPECT_FALSE(MUST(h.owner->PendingOnboarding("default")));

  FakeAgents agents;
  h.owner->ConfigureNavigation(&agents);
  // The file still says pending at this point, so the selectable main Agent is what settles the
  // answer.
  agents.agents["work"] = {"main"};
  EXPECT_FALSE(MUST(h.owner->PendingOnboarding("work")));
  // Takes the Agents away again, so that the later checks depend on the onboarding file alone.
  h.owner->ConfigureNavigation(nullptr);

  ASSERT_THAT(h.owner->CompleteOnboarding("work"), IsOk());
  EXPECT_EQ(h.Read("profiles/work/state/profile-onboarding.json"),
            "{\n  \"formatVersion\": 1,\n  \"pending\": false\n}\n");
  EXPECT_FALSE(MUST(h.owner->PendingOnboarding("work")));
  // No file: nothing owed and nothing written.
  ASSERT_THAT(h.owner->CompleteOnboarding("default"), IsOk());
  EXPECT_FALSE(testing::Exists(h.Path("state/profile-onboarding.json")));

  h.Write("profiles/work/state/profile-onboarding.json", R"({"formatVersion": 3, "pending": true})");
  // An unknown format is an error both when reading and when completing, unlike the navigation
  // state, where it counts as missing.
  EXPECT_THAT(h.owner->PendingOnboarding("work"), ErrorText("profiles: unsupported onboarding format 3"));
  EXPECT_THAT(h.owner->CompleteOnboarding("work"), ErrorText("profiles: unsupported onboarding format 3"));
}

}  // namespace
}  // namespace domain::profiles
