// Capturing a Profile's Agents for publishing: what travels (and what never does), the
// refusals with their texts, a round trip through the real package codec and install, and
// which Agents a window may select.

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/format.h"
#include "domain/agents/distribution.h"
#include "domain/agents/test_owner.h"
#include "domain/profiles/public/package/capture.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/package.h"

namespace domain::agents {
namespace {

namespace package = profiles::package;
using base::testing::ErrorHasSubstr;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keyed by path, so capture order is lost; Paths keeps it for the order checks. Content and
// permission bits sit together, so comparing two of these maps compares both. If a path came
// twice, the later file would replace the earlier one.
std::map<std::string, std::pair<std::string, uint32_t>> ByPath(const std::vector<package::DefinitionFile>& files) {
  std::map<std::string, std::pair<std::string, uint32_t>> out;
  for (const package::DefinitionFile& f : files) out[f.path] = {f.content, f.mode};
  return out;
}

std::vector<std::string> Paths(const std::vector<package::DefinitionFile>& files) {
  std::vector<std::string> out;
  for (const package::DefinitionFile& f : files) out.push_back(f.path);
  return out;
}

// One Profile with its Agents Owner, on a fresh folder.
struct World {
  // The Owner keeps working against the runtime passed here by address, so both live in the same
  // World. A new Owner has no Agents yet: each test makes its own, beginning with main.
  World() {
    profiles::Profile profile;
    profile.id = "work";
    scope = profiles::Scope(profile, dir.path(), std::make_shared<profiles::OperationGate>());
    owner =
        Owner::NewProfileOwner(scope, nullptr, &runtime, NewProfileRegistry(scope).value(), nullptr, nullptr).value();
  }
  // An empty name falls back to the id and an empty group means none. A refused creation is
  // reported with the id, but the test goes on, so later checks may fail as a consequence.
  void Make(std::string id, std::string name = "", std::string group = "") {
    CreateAgentRequest req;
    req.agent_id = id;
    req.name = name.empty() ? id : name;
    req.group = std::move(group);
    EXPECT_THAT(owner->CreateAgent(req), IsOk()) << id;
  }
  // The path is relative to the Profile's folder and missing parent folders are made. The mode is
  // set by a separate chmod after writing, because the umask, or the mode of a file that already
  // exists, would otherwise decide it.
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::string path = dir.path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    base::testing::WriteFileOrDie(path, content);
    ::chmod(path.c_str(), mode);
  }
  std::string Agents() const { return dir.path() + "/agents"; }
  // Success gives an empty string, so a test that expects some refusal text also fails when the
  // capture unexpectedly works.
  std::string CaptureError() const {
    base::Result<package::AgentDefinitions> got = CaptureAgentDefinitions(*owner);
    return got.ok() ? "" : got.error().Message();
  }

  // The order of these members matters. The runtime is built from dir, so dir must come first, and
  // destruction runs backwards: the Owner goes while the runtime, the scope and the folder it uses
  // still exist.
  testing::ProfileDir dir;
  profiles::Scope scope;
  testing::AdmissionRuntime runtime{dir.root()};
  std::unique_ptr<Owner> owner;
};

TEST(CaptureTest, AgentsGroupsOrderAndTheirFilesTravelAndNothingPrivate) {
  World w;
  // main has to come first: the form check refuses any other id while the Profile has no Agent of
  // its own. The Group must likewise exist before helper is created in it.
  w.Make("main", "Main");
  GroupSummary team = w.owner->CreateGroup({.name = "Team", .emoji = "T"}).value();
  w.Make("helper", "Helper", team.id);
  // Private state of an Agent never travels; other files keep their permission bits.
  for (std::string rel : {"memory/2026-12-01.md", "signals/s.json", "usage/u.jsonl", "activity/a.jsonl", "facts/f.json",
                          ".agents/x", ".claude/settings.json", "USER.md", ".index.sqlite-wal", ".DS_Store"}) {
    w.Write("agents/main/" + rel, "private");
  }
  // 0640 differs from the 0644 that Write uses by default, so the later check shows that the bits
  // come from this very file.
  w.Write("agents/main/notes/plan.md", "plan\n", 0640);
  // The group files on disk are re-encoded; extra files beside them travel as they are.
  const std::string on_disk = R"({"name":"Team","id":")" + team.id + R"(","emoji":"T","extra":1})";
  // The name stands before the id and there is an additional key, so a byte copy could not pass
  // the group.json check below. That check also expects mode 0600, although this file is written
  // with 0644.
  w.Write("groups/" + team.id + "/group.json", on_disk);
  w.Write("groups/" + team.id + "/logo.txt", "logo\n");
  w.Write("groups/README.md", "about groups\n");
  w.Write("groups/.DS_Store", "x");

  base::Result<package::AgentDefinitions> got = CaptureAgentDefinitions(*w.owner);
  ASSERT_THAT(got, IsOk());
  const package::AgentDefinitions& defs = *got;
  // Asserted, not just expected, since the lines below index into the vector.
  ASSERT_EQ(defs.agents.size(), 2u);
  // The list is sorted by id, so helper precedes main although main was created first. The
  // directory checked further down follows the visual order instead, where main leads.
  EXPECT_EQ(defs.agents[0].id, "helper");
  EXPECT_EQ(defs.agents[0].group_id, team.id);
  EXPECT_EQ(defs.agents[1].id, "main");
  EXPECT_EQ(defs.agents[1].name, "Main");
  ASSERT_EQ(defs.groups.size(), 1u);
  EXPECT_EQ(defs.groups[0], (package::GroupDefinition{team.id, "Team", "T", ""}));
  // Pre-order: a Group's item before its members.
  std::vector<std::string> items;
  for (const package::DirectoryItem& d : defs.directory) items.push_back(d.kind + ":" + d.id);
  EXPECT_THAT(items, ElementsAre("agent:main", "group:" + team.id, "agent:helper"));
  EXPECT_THAT(defs.skipped, IsEmpty());

  auto files = ByPath(defs.files);
  // The folder names are matched with a trailing slash and only below main, so a file such as
  // MEMORY.md is not mistaken for the memory folder. The index and .DS_Store names are searched in
  // the whole path, which also covers the -wal file and the one under groups.
  for (const auto& [path, _] : files) {
    bool private_state = false;
    for (std::string_view p : {"memory", "signals", "usage", "activity", "facts", ".agents", ".claude"}) {
      if (path.starts_with("agents/main/" + std::string(p) + "/")) private_state = true;
    }
    EXPECT_FALSE(private_state || path == "agents/main/USER.md" || path.find(".index.sqlite") != std::string::npos ||
                 path.find(".DS_Store") != std::string::npos)
        << path;
  }
  // Needed before the lookup: operator[] on a missing key would add an empty entry instead of
  // failing clearly.
  ASSERT_TRUE(files.contains("agents/main/notes/plan.md"));
  EXPECT_EQ(files["agents/main/notes/plan.md"], std::make_pair(std::string("plan\n"), 0640u));
  // The test never wrote these files; creating helper did.
  for (std::string name : {"agent.json", "AGENTS.md", "SOUL.md", "MEMORY.md"}) {
    EXPECT_TRUE(files.contains("agents/helper/" + name)) << name;
  }
  EXPECT_EQ(files["groups/" + team.id + "/group.json"],
            std::make_pair("{\n  \"id\": \"" + team.id + "\",\n  \"name\": \"Team\",\n  \"emoji\": \"T\"\n}\n", 0600u));
  EXPECT_EQ(files["groups/" + team.id + "/logo.txt"].first, "logo\n");
  EXPECT_EQ(files["groups/README.md"].first, "about groups\n");
  ASSERT_TRUE(files.contains("groups/order.json"));
  EXPECT_NE(files["groups/order.json"].first.find("\"version\": 1"), std::string::npos);
  // Agent files first (by id), then group.json files, the order file, then the extras.
  std::vector<std::string> paths = Paths(defs.files);
  // Gives the index in capture order. A path that is absent gets paths.size(), which is past each
  // real index, so a missing left-hand path always fails EXPECT_LT.
  auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(at("agents/helper/agent.json"), at("agents/main/agent.json"));
  EXPECT_LT(at("agents/main/notes/plan.md"), at("groups/" + team.id + "/group.json"));
  EXPECT_LT(at("groups/" + team.id + "/group.json"), at("groups/order.json"));
  EXPECT_LT(at("groups/order.json"), at("groups/README.md"));
  // Capture only reads.
  EXPECT_EQ(base::testing::ReadFileOrDie(w.dir.path() + "/groups/" + team.id + "/group.json"), on_disk);
}

TEST(CaptureTest, WithoutGroupsFolderTheOrderFileStillTravels) {
  World w;
  w.Make("main");
  // Removed after main was created, so capture meets an existing Agent without any stored visual
  // order and still has to produce both the directory and an order file.
  std::filesystem::remove_all(w.dir.path() + "/groups");
  base::Result<package::AgentDefinitions> got = CaptureAgentDefinitions(*w.owner);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->groups, IsEmpty());
  ASSERT_EQ(got->directory.size(), 1u);
  EXPECT_EQ(got->directory[0].id, "main");
  EXPECT_TRUE(ByPath(got->files).contains("groups/order.json"));
}

TEST(CaptureTest, WhatCannotTravelFaithfullyRefusesTheWholeProfile) {
  // Each arrange step spoils one thing in an otherwise fresh Profile. Only part of the message is
  // compared, because the rest can hold a parser's wording or the path of a temporary folder.
  struct Case {
    std::string name;
    std::function<void(World&)> arrange;
    std::string err;  // a part of the message
  } cases[] = {
      {"only the assistant",
       [](World& w) { w.Write("agents/assistant/agent.json", R"({"id":"assistant","name":"Halvor"})"); },
       "agents: publishable Profile requires main Agent"},
      {"broken Agent",
       [](World& w) {
         // With main in place the missing-main refusal cannot apply, so the spoiled helper alone
         // must cause the error. The same holds for the cases below.
         w.Make("main");
         w.Make("helper");
         w.Write("agents/helper/agent.json", "{not json");
       },
       "agents: cannot publish broken Agent \"helper\" (agents/helper/agent.json): "},
      {"linked SOUL.md",
       [](World& w) {
         w.Make("main");
         // The real file has to go first, as create_symlink fails on an existing path.
         std::filesystem::remove(w.Agents() + "/main/SOUL.md");
         std::filesystem::create_symlink("/etc/hostname", w.Agents() + "/main/SOUL.md");
       },
       "agents: Agent \"main\" cannot be published because SOUL.md is a symbolic link"},
      {"deleted MEMORY.md",
       [](World& w) {
         w.Make("main");
         std::filesystem::remove(w.Agents() + "/main/MEMORY.md");
       },
       "agents: Agent \"main\" cannot be published because MEMORY.md is not a regular file"},
      {"agent.json a FIFO",
       [](World& w) {
         w.Make("main");
         std::filesystem::create_directories(w.Agents() + "/odd");
         // The FIFO has mode 0600, yet the expected text shows only the type letter and dashes. A
         // plain blocking open for reading would wait for a writer, so the type has to be known
         // before the file is opened. A failed ASSERT here leaves just the lambda, not the test.
         ASSERT_EQ(::mkfifo((w.Agents() + "/odd/agent.json").c_str(), 0600), 0);
       },
       "must be a regular file (found p---------)"},
      {"linked order.json",
       [](World& w) {
         w.Make("main");
         std::string order = w.dir.path() + "/groups/order.json";
         std::filesystem::create_directories(w.dir.path() + "/groups");
         // Whether order.json exists at this point does not matter: remove returns false for a
         // missing file instead of throwing.
         std::filesystem::remove(order);
         std::filesystem::create_symlink("/etc/hostname", order);
       },
       "is a symbolic link; replace it with a regular file"},
      {"broken Group",
       [](World& w) {
         w.Make("main");
         // The JSON is well formed; what breaks the Group is that its id "other" differs from its
         // folder name "team".
         w.Write("groups/team/group.json", R"({"id":"other","name":"Team"})");
       },
       "agents: Group \"team\" (groups/team/group.json) cannot be published: "},
  };
  for (const Case& c : cases) {
    // A new World per case, so no damage carries over from one to the next.
    World w;
    c.arrange(w);
    EXPECT_THAT(w.CaptureError(), HasSubstr(c.err)) << c.name;
  }
}

TEST(CaptureTest, ALinkedAgentsFolderIsRefusedWithItsType) {
  World w;
  testing::ProfileDir real;
  // The link leads to a real, readable directory, so being a link is the only reason left for the
  // refusal. The whole message is compared here, including the type letter L.
  std::filesystem::create_directories(real.path() + "/agents");
  std::filesystem::remove_all(w.Agents());
  std::filesystem::create_symlink(real.path() + "/agents", w.Agents());
  EXPECT_EQ(w.CaptureError(), "agents: inspect portable Agent root: " + base::Quote(w.Agents()) +
                                  " must be a directory, not a symbolic link or special file (found L---------)");
}

// What capture gives, a package made of it, the archive bytes decoded again and installed in
// a fresh stage: capturing the installed Profile gives the same files.
TEST(CaptureTest, CaptureEncodeDecodeInstallCaptureGivesTheSameFiles) {
  World w;
  w.Make("main", "Main");
  GroupSummary team = w.owner->CreateGroup({.name = "Team"}).value();
  w.Make("helper", "Helper", team.id);
  // Mode 0600 makes the file differ from Write's default, so the round trip also has to carry
  // permission bits through the archive.
  w.Write("agents/helper/notes/a.md", "a\n", 0600);
  w.Write("groups/README.md", "about\n");
  package::AgentDefinitions first = CaptureAgentDefinitions(*w.owner).value();

  package::BuiltPackage built =
      package::BuildPackage({}, {}, {.presentation = {"Field Notes", "", "", "#336699"}, .agents = first});
  ASSERT_THAT(built.error, IsOk());
  std::string archive = package::EncodePackageArchive(built.package).value();
  package::Package pulled = package::DecodePackageArchive(archive).value();
  package::PackageDefinitions defs = package::DefinitionsFromPackage(pulled);

  // The second World starts without Agents, and its Owner exists before the install, so it must
  // pick up definitions that arrive later.
  World stage;
  ASSERT_THAT(Distribution().InstallProfileDefinition(base::Context::Background(), {stage.scope, defs.agents}), IsOk());
  base::Result<package::AgentDefinitions> second = CaptureAgentDefinitions(*stage.owner);
  ASSERT_THAT(second, IsOk());
  // Paths contain the Group's id, so equal maps also mean the id survived the install. The maps
  // ignore file order; the three lists below are compared with their order.
  EXPECT_EQ(ByPath(second->files), ByPath(first.files));
  EXPECT_EQ(second->agents, first.agents);
  EXPECT_EQ(second->groups, first.groups);
  EXPECT_EQ(second->directory, first.directory);
}

// Knows the single Profile "work" and refuses any other id, which lets the test tell a failed
// lookup from an Agent that is merely absent.
class FixedResolver final : public ProfileDefinitionResolver {
 public:
  explicit FixedResolver(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  base::Result<std::shared_ptr<Owner>> ResolveAgents(const std::string& id) override {
    if (id != "work") return base::Error::New("profiles: Profile not found");
    return owner_;
  }

 private:
  std::shared_ptr<Owner> owner_;
};

TEST(DistributionNavigationTest, SelectableAgents) {
  World w;
  w.Make("main");
  w.Make("helper");
  // The deleter does nothing because World's unique_ptr already owns the Owner; a normal one would
  // delete it twice. The resolver is declared after w and so is destroyed before it.
  FixedResolver resolver(std::shared_ptr<Owner>(w.owner.get(), [](Owner*) {}));
  Distribution dist(&resolver);
  EXPECT_EQ(dist.AgentSelectable("work", "helper").value(), true);
  // Ids are compared with case, and an unknown id is a plain false, not an error.
  EXPECT_EQ(dist.AgentSelectable("work", "Helper").value(), false);
  EXPECT_EQ(dist.AgentSelectable("work", "gone").value(), false);
  // The resolver would refuse "any", so the assistant must be answered before a Profile is looked
  // up. The Distribution without a resolver below shows the same.
  EXPECT_EQ(dist.AgentSelectable("any", "assistant").value(), true);
  EXPECT_THAT(dist.AgentSelectable("other", "main"), ErrorHasSubstr("profiles: Profile not found"));
  EXPECT_THAT(dist.CaptureProfileDefinition("work"), IsOk());

  Distribution none;
  EXPECT_EQ(none.AgentSelectable("work", "assistant").value(), true);
  EXPECT_THAT(none.AgentSelectable("work", "main"), ErrorHasSubstr("agents: Profile resolver is unavailable"));
  EXPECT_THAT(none.CaptureProfileDefinition("work"), ErrorHasSubstr("agents: Profile resolver is unavailable"));
}

}  // namespace
}  // namespace domain::agents
