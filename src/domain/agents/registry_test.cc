// The registries on real folders: what a Profile lists, the id rules, merges, bootstrap, and
// the home registry with the built-in assistant.

#include "domain/agents/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/assistant.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/prompts/runtime.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::ModeOf;
using testing::MtimeMsOf;
using testing::ProfileDir;

std::vector<std::string> IDs(const std::vector<Agent>& agents) {
  std::vector<std::string> out;
  for (const Agent& a : agents) out.push_back(a.id);
  return out;
}

// Puts one entry of each kind into the agents folder, then checks which of them Scan, List and Get
// let through.
TEST(RegistryTest, ListsOnlyAgentFoldersInIdOrder) {
  ProfileDir dir;
  FilesystemRegistry registry(dir.root());
  EXPECT_THAT(registry.List(), IsOk());
  EXPECT_TRUE(registry.Scan()->empty()) << "no agents folder";

  // Written out of order, so the sorted result below cannot come from the order of creation.
  for (const char* id : {"b", "a10", "a2"}) dir.Put(id, "agent.json", "{}");
  // A cut record: Scan must still report it, List must drop it, and Get must say what is wrong.
  dir.Put("broken", "agent.json", "{");
  dir.Put("assistant", "agent.json", "{}");
  // The file claims to be the assistant, but the folder name gives the id "claims" and the type
  // comes back as "user".
  dir.Put("claims", "agent.json", R"({"type":"assistant","name":"Halvor"})");
  // A folder without agent.json, which must not be listed.
  std::filesystem::create_directories(dir.root().AgentDir("bare").value());
  base::testing::WriteFileOrDie(dir.root().AgentsRoot() + "/plain", "{}");
  // The link points at a healthy Agent folder, so following it would show up as one more entry
  // named "link".
  std::filesystem::create_directory_symlink(dir.root().AgentDir("b").value(), dir.root().AgentsRoot() + "/link");

  base::Result<std::vector<Checked>> scan = registry.Scan();
  ASSERT_THAT(scan, IsOk());
  std::vector<std::string> scanned;
  for (const Checked& c : *scan) scanned.push_back(c.agent.id + ":" + c.report.status);
  // Absent are the assistant, the bare folder, the plain file and the link; the broken record
  // stays in, marked as such.
  EXPECT_THAT(scanned, ElementsAre("a10:healthy", "a2:healthy", "b:healthy", "broken:broken", "claims:healthy"));

  base::Result<std::vector<Agent>> list = registry.List();
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("a10", "a2", "b", "claims"));
  EXPECT_EQ(list->back().type, "user") << "a folder never holds the built-in assistant";
  // The file names no context, so this is the default filled in on reading.
  EXPECT_EQ(list->back().context, "personal");

  // A damaged record must not look like a missing one, or a caller could take the id for unused.
  EXPECT_THAT(registry.Get("broken"), ErrorHasSubstr("agents: broken: agent.json is not valid JSON: "));
  // A bare folder, a missing one and an id that cannot name a folder are all unknown Agents,
  // which callers tell from failures by the sentinel alone.
  for (const char* id : {"bare", "ghost", "", "..", "a/b", "../../etc"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(registry.Get(id), ErrorIs(&kErrAgentNotFound));
  }
  EXPECT_THAT(registry.Get("bare"), ErrorText("agents: \"bare\" not found"));
}

TEST(RegistryTest, CreateFollowsTheIdRules) {
  ProfileDir dir;
  FilesystemRegistry registry(dir.root());
  Agent record;
  record.name = "N";
  // Dash and underscore may end an id but not start it, and 32 characters is the longest. The
  // entry with a NUL passes its length of 3, because the string constructor would otherwise stop
  // at the NUL and leave just "a".
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"a-", true},
      {"a_b", true},
      {std::string(32, 'x'), true},
      {"A-1", false},
      {"-a", false},
      {"_a", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {std::string(33, 'x'), false},
      {"", false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    base::Error err = registry.Create(c.id, record);
    if (c.ok) {
      EXPECT_THAT(err, IsOk()) << c.id;
      EXPECT_EQ(registry.Get(c.id)->name, "N");
    } else {
      EXPECT_THAT(err, ErrorIs(&kErrInvalidAgentID)) << c.id;
    }
  }
  // Relies on the loop above having created "a-".
  EXPECT_THAT(registry.Create("a-", record), ErrorIs(&kErrAgentExists));
  base::Error reserved = registry.Create("assistant", record);
  EXPECT_THAT(reserved, ErrorIs(&kErrReservedAgentID));
  EXPECT_THAT(reserved, ErrorText("agents: id reserved for the built-in assistant: assistant"));
  record.context = "work";
  // The id "ctx" is valid and unused, so the context alone can cause this refusal.
  EXPECT_THAT(registry.Create("ctx", record), ErrorText("agents: invalid context \"work\""));

  // A folder without agent.json does not hold the id; its files stay.
  dir.Put("kept", "SOUL.md", "mine");
  // Clears the "work" left from the refused call; the empty context must then be stored as
  // "personal".
  record.context = "";
  ASSERT_THAT(registry.Create("kept", record), IsOk());
  EXPECT_EQ(dir.Read("kept", "SOUL.md"), "mine");
  EXPECT_EQ(registry.Get("kept")->context, "personal");
  // Create gives the file the same mode as bootstrap does.
  EXPECT_EQ(ModeOf(dir.AgentFile("kept")), 0644u);
}

// Walks one record through successive updates, so each step builds on what the one before it
// stored.
TEST(RegistryTest, UpdateMergesAndSetGroupMoves) {
  ProfileDir dir;
  FilesystemRegistry registry(dir.root());
  // The fields checked below start with values other than their defaults, so one that is wrongly
  // cleared or kept shows up.
  Agent stored;
  stored.name = "Scout";
  stored.role = "Research";
  stored.group = "g1";
  stored.display = {.creature = "owl", .vibe = "calm", .emoji = "🦉", .avatar = "avatar-a.png", .color = "#111111"};
  stored.knobs.preload_level = "rich";
  ASSERT_THAT(registry.Create("scout", stored), IsOk());

  Agent change;  // every field empty
  // The id and type set here must be ignored: an update can neither rename the folder's Agent nor
  // turn it into the assistant.
  change.id = "other";
  change.type = "assistant";
  ASSERT_THAT(registry.Update("scout", change, {}), IsOk());
  Agent got = registry.Get("scout").value();
  EXPECT_EQ(got.id, "scout");
  EXPECT_EQ(got.name, "Scout");
  EXPECT_EQ(got.type, "user");
  EXPECT_EQ(got.role, "") << "role is replaced even by an empty one";
  EXPECT_EQ(got.display.emoji, "");
  EXPECT_EQ(got.display.color, "");
  // From here on, fields that an empty change must leave alone; group and knobs are not taken from
  // the change at all.
  EXPECT_EQ(got.display.creature, "owl");
  EXPECT_EQ(got.display.vibe, "calm");
  EXPECT_EQ(got.display.avatar, "avatar-a.png");
  EXPECT_EQ(got.group, "g1");
  EXPECT_EQ(got.knobs.preload_level, "rich");

  // The same change as before, with its empty avatar; the flag alone makes the difference.
  ASSERT_THAT(registry.Update("scout", change, {.replace_avatar = true}), IsOk());
  EXPECT_EQ(registry.Get("scout")->display.avatar, "");
  change.context = "business";
  change.name = "Renamed";
  ASSERT_THAT(registry.Update("scout", change, {}), IsOk());
  EXPECT_EQ(registry.Get("scout")->name, "Renamed");
  EXPECT_EQ(registry.Get("scout")->context, "business");
  change.context = "work";
  EXPECT_THAT(registry.Update("scout", change, {}), ErrorText("agents: invalid context \"work\""));

  ASSERT_THAT(registry.SetGroup("scout", "g2"), IsOk());
  EXPECT_EQ(registry.Get("scout")->group, "g2");
  // An empty group is a real value here and clears the stored one, unlike an empty name in Update.
  ASSERT_THAT(registry.SetGroup("scout", ""), IsOk());
  EXPECT_EQ(registry.Get("scout")->group, "");

  // The change still carries the invalid context "work", so this also shows that a missing Agent
  // is reported before the context is looked at. The empty and the reserved id below are refused
  // earlier still.
  EXPECT_THAT(registry.Update("ghost", change, {}), ErrorIs(&kErrAgentNotFound));
  EXPECT_THAT(registry.SetGroup("ghost", "g"), ErrorIs(&kErrAgentNotFound));
  EXPECT_THAT(registry.Update("", change, {}), ErrorText("agents: empty id"));
  EXPECT_THAT(registry.SetGroup("assistant", "g"), ErrorIs(&kErrReservedAgentID));
  EXPECT_THAT(registry.Update("assistant", change, {}), ErrorIs(&kErrReservedAgentID));
}

// Covers a new folder, one with edited files and one with a damaged record; in the last two, what
// exists must survive byte for byte.
TEST(RegistryTest, BootstrapAddsOnlyWhatIsMissing) {
  ProfileDir dir;
  FilesystemRegistry registry(dir.root());
  base::Result<Agent> fresh = registry.EnsureBootstrapped("scout");
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(fresh->name, "scout");
  // The exact bytes matter: fields at their defaults, such as type and context, are left out of
  // the file, while display and knobs are written even when empty.
  EXPECT_EQ(dir.Read("scout"),
            "{\n  \"id\": \"scout\",\n  \"name\": \"scout\",\n  \"display\": {},\n  \"knobs\": {}\n}\n");
  EXPECT_EQ(dir.Read("scout", "SOUL.md"), prompts::DefaultSoulText().value());
  EXPECT_EQ(dir.Read("scout", "AGENTS.md"), prompts::DefaultAgentInstructions().value());
  EXPECT_EQ(dir.Read("scout", "MEMORY.md"), "");
  for (const char* name : {"agent.json", "SOUL.md", "AGENTS.md", "MEMORY.md"}) {
    EXPECT_EQ(ModeOf(dir.AgentFile("scout", name)), 0644u) << name;
  }
  // AgentFile merely joins the name to the Agent's folder, so it serves for subfolders too.
  EXPECT_TRUE(std::filesystem::is_directory(dir.AgentFile("scout", "memory")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.AgentFile("scout", "signals")));
  // USER.md is made in the assistant's folder, not in that of an ordinary Agent.
  EXPECT_FALSE(std::filesystem::exists(dir.AgentFile("scout", "USER.md")));

  // Edited and damaged files stay exactly as they are.
  dir.Put("edited", "SOUL.md", "my soul");
  dir.Put("edited", "agent.json", R"({"name":"Edited"})");
  // A fixed time in the past, so that even a rewrite with identical content would be noticed. It
  // is a whole number of seconds, 1700000000, and so loses nothing on the way through the file
  // system.
  testing::SetMtimeMs(dir.AgentFile("edited", "SOUL.md"), 1700000000000);
  ASSERT_THAT(registry.EnsureBootstrapped("edited"), IsOk());
  EXPECT_EQ(dir.Read("edited", "SOUL.md"), "my soul");
  EXPECT_EQ(MtimeMsOf(dir.AgentFile("edited", "SOUL.md")), 1700000000000);
  // The record has no id and is not laid out as the encoder would do it; bootstrap must not tidy
  // it up.
  EXPECT_EQ(dir.Read("edited"), R"({"name":"Edited"})");
  // Leaving the edited files alone does not stop the missing ones from being added.
  EXPECT_TRUE(std::filesystem::exists(dir.AgentFile("edited", "AGENTS.md")));
  dir.Put("damaged", "agent.json", "[");
  // The error comes from reading the record back at the end; the file must not be replaced by a
  // fresh one.
  EXPECT_THAT(registry.EnsureBootstrapped("damaged"), ErrorHasSubstr("agents: damaged: agent.json is not valid JSON"));
  EXPECT_EQ(dir.Read("damaged"), "[");

  EXPECT_THAT(registry.EnsureBootstrapped(""), ErrorText("agents: empty id"));
  // This registry has an explicit root; only one over the application home makes the assistant's
  // folder.
  EXPECT_THAT(registry.EnsureBootstrapped("assistant"), ErrorIs(&kErrReservedAgentID));
  // No temporary file is left beside the created ones.
  for (const auto& entry : std::filesystem::directory_iterator(dir.root().AgentDir("scout").value())) {
    // A leading dot is what would give a temporary file away.
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// The record file decides, not the folder: "bare" is free although its folder exists, and "taken"
// is held although its JSON is cut.
TEST(RegistryTest, AvailabilityOfIds) {
  ProfileDir dir;
  std::filesystem::create_directories(dir.root().AgentDir("bare").value());
  dir.Put("taken", "agent.json", "{");
  EXPECT_EQ(AgentIDAvailableAt(dir.root(), "bare").value(), true);
  EXPECT_EQ(AgentIDAvailableAt(dir.root(), "taken").value(), false);
  EXPECT_EQ(AgentIDAvailableAt(dir.root(), "new").value(), true);
  // A malformed id is an error, so a caller can tell it from one that is merely in use.
  EXPECT_THAT(AgentIDAvailableAt(dir.root(), "Bad"), ErrorIs(&kErrInvalidAgentID));
}

// Opens the same folder twice. The opening without migration must come first, since the second one
// rewrites the file.
TEST(RegistryTest, RootBackedProfileMigratesLegacyFilesFirst) {
  ProfileDir dir;
  dir.Put("old", "agent.json", R"({"id":"old","name":"Old","description":"Notes"})");
  ASSERT_THAT(NewProfileRegistry(dir.path(), /*root_backed=*/false), IsOk());
  EXPECT_EQ(dir.Read("old"), R"({"id":"old","name":"Old","description":"Notes"})");
  base::Result<std::shared_ptr<Registry>> registry = NewProfileRegistry(dir.path(), /*root_backed=*/true);
  ASSERT_THAT(registry, IsOk());
  // Migration carries the old "description" over into the role.
  EXPECT_EQ((*registry)->Get("old")->role, "Notes");
  // The path is refused before any migration could touch the disk.
  EXPECT_THAT(NewProfileRegistry("relative", false), ErrorText("paths: Profile root must be an absolute path"));
}

// Runs each test against the application home, pointed at a fresh folder. Member order matters:
// home_ must exist before env_ takes its path, and the variable must be set before registry_ is
// made. Destruction runs the other way, so the folder goes last.
class HomeRegistryTest : public ::testing::Test {
 protected:
  ProfileDir home_;
  base::testing::ScopedEnv env_{"TARNWICK_HOME", home_.path().c_str()};
  std::shared_ptr<Registry> registry_ = NewRegistry();
};

// The assistant is added after the sorted Agents. With "a" and "b" beside it the position is
// telling, since plain id order would put it between them.
TEST_F(HomeRegistryTest, ListsTheAssistantLast) {
  // Nothing has been written yet, so the assistant is listed without having a folder.
  base::Result<std::vector<Agent>> alone = registry_->List();
  ASSERT_THAT(alone, IsOk());
  EXPECT_THAT(IDs(*alone), ElementsAre("assistant"));

  home_.Put("b", "agent.json", "{}");
  home_.Put("a", "agent.json", "{}");
  // The file tries to change the built-in identity; of all it holds, the knobs alone may take
  // effect.
  home_.Put(
      "assistant", "agent.json",
      R"({"name":"Impostor","type":"user","display":{"color":"#000000","emoji":"x"},"knobs":{"preload_level":"max"}})");
  base::Result<std::vector<Agent>> list = registry_->List();
  ASSERT_THAT(list, IsOk());
  EXPECT_THAT(IDs(*list), ElementsAre("a", "b", "assistant"));
  const Agent& halvor = list->back();
  EXPECT_EQ(halvor.name, "Halvor");
  EXPECT_EQ(halvor.type, "assistant");
  EXPECT_EQ(halvor.context, "");
  EXPECT_EQ(halvor.role, "Built-in assistant");
  // Comparing the whole Display shows that the emoji from the file is gone as well, not just its
  // color.
  EXPECT_EQ(halvor.display, (Display{.color = "#fcd34d"}));
  EXPECT_EQ(halvor.knobs.preload_level, "max");
  EXPECT_EQ(halvor.RootDir(), home_.root().AgentDir("assistant").value());
  EXPECT_EQ(registry_->Get("assistant")->name, "Halvor");
  // Scan reports "a" and "b" but not the assistant, even though its folder now exists.
  EXPECT_EQ(registry_->Scan()->size(), 2u);

  // For an ordinary Agent this would be an error; the assistant must stay available, so it falls
  // back to default knobs.
  home_.Put("assistant", "agent.json", "{not json");
  EXPECT_EQ(registry_->Get("assistant")->knobs, AgentKnobs{});
}

TEST_F(HomeRegistryTest, RefusesChangesOfTheAssistant) {
  // All three kinds of change must give the same text and the same sentinel.
  for (base::Error err : {registry_->Create("assistant", Agent{}), registry_->Update("assistant", Agent{}, {}),
                          registry_->SetGroup("assistant", "g")}) {
    EXPECT_THAT(err, ErrorText("agents: id reserved for the built-in assistant: assistant"));
    EXPECT_THAT(err, ErrorIs(&kErrReservedAgentID));
  }
  // The refusal is tied to the one reserved id; the home registry still creates ordinary Agents.
  EXPECT_THAT(registry_->Create("main", Agent{.name = "M"}), IsOk());
  EXPECT_EQ(registry_->Get("main")->name, "M");
}

// The home registry makes the assistant's folder, with a set of files that differs from an
// ordinary Agent's.
TEST_F(HomeRegistryTest, BootstrapsTheAssistantFolderOnce) {
  base::Result<Agent> halvor = registry_->EnsureBootstrapped("assistant");
  ASSERT_THAT(halvor, IsOk());
  EXPECT_EQ(halvor->name, "Halvor");
  // Name, role and look are built in, so the file stores knobs and nothing else.
  EXPECT_EQ(home_.Read("assistant"), "{\n  \"knobs\": {}\n}\n");
  EXPECT_EQ(home_.Read("assistant", "MEMORY.md"), "");
  EXPECT_EQ(home_.Read("assistant", "USER.md"), "");
  EXPECT_TRUE(std::filesystem::is_directory(home_.AgentFile("assistant", "memory")));
  EXPECT_TRUE(std::filesystem::is_directory(home_.AgentFile("assistant", "signals")));
  // An ordinary Agent gets a SOUL.md; the assistant does not.
  EXPECT_FALSE(std::filesystem::exists(home_.AgentFile("assistant", "SOUL.md")));

  // One file gets new content and the other an old time, so the second call is caught if it
  // overwrites either.
  home_.Put("assistant", "USER.md", "notes");
  testing::SetMtimeMs(home_.AgentFile("assistant"), 1700000000000);
  ASSERT_THAT(registry_->EnsureBootstrapped("assistant"), IsOk());
  EXPECT_EQ(home_.Read("assistant", "USER.md"), "notes");
  EXPECT_EQ(MtimeMsOf(home_.AgentFile("assistant")), 1700000000000);
}

}  // namespace
}  // namespace domain::agents
