// The update planner over tiny packages and local trees written to a temporary folder: the
// classification and sentence of every unit, the writes of the published side, the stranding
// holds, and what the user's conflict choices turn into.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/update.h"
#include "platform/digest/digest.h"
#include "platform/formerrors/form_errors.h"
#include "platform/rootedfs/rootedfs.h"

// Kept in a namespace of its own: unity builds put several test files in one translation unit.
namespace domain::profiles::update_plan_test {
namespace {

using base::testing::IsOk;
using package::AgentManifest;
using package::DirectoryItem;
using package::GroupManifest;
using package::SkillManifest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The group key is left out when the argument is empty, so AgentJSON("helper", "Helper") holds
// just id and name. Arguments go in unescaped and must not contain quotes or backslashes. Base,
// target and local records come from the same helper, so an unchanged Agent is byte for byte the
// same on each side.
std::string AgentJSON(std::string_view id, std::string_view name, std::string_view group = "") {
  std::string out = "{\n  \"id\": \"" + std::string(id) + "\",\n  \"name\": \"" + std::string(name) + "\"";
  if (!group.empty()) out += ",\n  \"group\": \"" + std::string(group) + "\"";
  return out + "\n}\n";
}
// Unlike AgentJSON, this writes its last key even when it is empty: a Group at the top level
// carries "parent":"". A case that changes a Group has to set the GroupManifest as well, since
// Build doesn't parse this text.
std::string GroupJSON(std::string_view id, std::string_view name, std::string_view parent = "") {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) + "\",\"parent\":\"" +
         std::string(parent) + "\"}\n";
}
// Builds the content of groups/order.json. One item {"agent", "main"} gives
// {"version":1,"items":[{"kind":"agent","id":"main"}]} and a newline. The version argument lets a
// case write a file with the right items under another version number.
std::string OrderJSON(const std::vector<DirectoryItem>& items, int version = 1) {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma goes in front of each item but the first, so an empty list still gives valid JSON.
    // The std::string around the literal is needed because the conditional yields a plain char
    // pointer, and two of those can't be added.
    out += (i ? "," : "") + std::string("{\"kind\":\"") + items[i].kind + "\",\"id\":\"" + items[i].id + "\"}";
  }
  return out + "]}\n";
}

// One published version, as the test writes it.
struct Side {
  // Path to content. The map keeps paths sorted, so Build lists files in path order whatever order
  // a case added them in.
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  // Cases reach into this list by position, so its order matters: World puts helper at 0 and main
  // at 1. The agent.json text in files is separate data, and a case that adds, moves or removes an
  // Agent changes both.
  std::vector<AgentManifest> agents;
  std::vector<GroupManifest> groups;
  std::vector<DirectoryItem> directory;
  // Holds each Skill's ID, folder and access; the Skill's files are in the files map. Moving a
  // Skill therefore takes two edits, one to the entry here and one to the paths there.
  std::vector<SkillManifest> skills;
  std::vector<std::string> skill_group_order;
  std::map<std::string, std::string> skill_group_names;
  // Name of the file used as the presentation's picture. Setting it doesn't add the file, so a
  // case puts the bytes into files under the same name.
  std::string image;

  package::Package Build() const {
    package::Package p;
    p.format_version = 2;
    p.presentation.name = "Field Notes";
    p.presentation.image = image;
    p.manifest.agents = agents;
    p.manifest.groups = groups;
    p.manifest.directory = directory;
    p.manifest.skills = skills;
    p.manifest.skill_group_order = skill_group_order;
    p.manifest.skill_group_names = skill_group_names;
    // One loop fills the manifest list and the content list, so both have the same files in the
    // same order, and size and hash are taken from the very bytes that are packed. A case can
    // change content without touching any digest.
    for (const auto& [path, content] : files) {
      p.manifest.files.push_back(package::FileManifest{path, static_cast<int64_t>(content.size()), 0644,
                                                       platform::digest::Sha256Hex(content)});
      p.files.push_back(package::PackageFile{path, content});
    }
    for (const auto& [path, target] : links) p.manifest.links.push_back(package::LinkManifest{path, target});
    // A marker, not a real digest. UserPermissionModesSurviveUpdates looks for it in the finished
    // plan, so a planner that recomputed the target's digest after adjusting a record would be
    // noticed.
    p.manifest.content_digest = "as-received";
    return p;
  }
  // Compares plain text, so callers end the prefix with a slash: "skills/outline" alone would also
  // match "skills/outline-2/x". Only files are dropped. The manifest entries and links stay until
  // the case removes them itself.
  void Drop(std::string_view prefix) {
    std::erase_if(files, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
};

// The Profile on disk, written out just before planning.
struct LocalTree {
  enum class Type { kFile, kDir, kFifo, kLink };
  // What content means depends on the type: the bytes of a file, or the target text of a link. For
  // a folder or a pipe it stays empty.
  struct Node {
    Type type = Type::kFile;
    std::string content;
  };
  // One node per path, so writing a path again replaces what was there. A case can turn the file
  // notes/a.md that World copied into a link with a single call.
  std::map<std::string, Node> nodes;
  package::ProfileStructure structure;
  package::SkillState skills;

  void File(const std::string& path, std::string content) { nodes[path] = Node{Type::kFile, std::move(content)}; }
  void Dir(const std::string& path) { nodes[path] = Node{Type::kDir, ""}; }
  void Fifo(const std::string& path) { nodes[path] = Node{Type::kFifo, ""}; }
  void Link(const std::string& path, std::string target) { nodes[path] = Node{Type::kLink, std::move(target)}; }
  // Takes the entry itself and what lies below it, with the slash as boundary, so "groups/team"
  // doesn't match "groups/teams". The structure and skills members don't follow: a case that
  // deletes a Group also clears it from group_parents and from the Agents that sat in it.
  void Remove(std::string_view prefix) {
    std::erase_if(
        nodes, [&](const auto& kv) { return kv.first == prefix || kv.first.starts_with(std::string(prefix) + "/"); });
  }

  // Sorted paths put a folder before its contents. A link may be written before its target exists:
  // "linked" comes before "real", which symlink accepts. The assertions return from this function
  // alone, so the caller carries on after a failure, with the test already marked as failed.
  void Materialize(const std::string& root) const {
    for (const auto& [path, node] : nodes) {
      std::string full = root + "/" + path;
      std::string dir = full.substr(0, full.rfind('/'));
      // The parent is created for any type of node, since cases name deep paths such as
      // notes/deep/x.md without listing their folders. The slash searched for above is always
      // found, because the root and the path were just joined with one.
      std::filesystem::create_directories(dir);
      switch (node.type) {
        case Type::kFile:
          base::testing::WriteFileOrDie(full, node.content);
          // Set explicitly because the process umask could otherwise remove bits. Build records
          // 0644 for each file, and the mode is part of a file's manifest, so the local copy has
          // to agree with it.
          ASSERT_EQ(::chmod(full.c_str(), 0644), 0);
          break;
        case Type::kDir:
          std::filesystem::create_directories(full);
          break;
        case Type::kFifo:
          ASSERT_EQ(::mkfifo(full.c_str(), 0644), 0);
          break;
        case Type::kLink:
          ASSERT_EQ(::symlink(node.content.c_str(), full.c_str()), 0);
          break;
      }
    }
  }
};

// Stands in for the owner of Agent definitions. ReadProfileStructure hands out what the test put
// in structure; the other methods answer with empty values or plain success.
struct FakeAgents : AgentDefinitionOwner {
  package::ProfileStructure structure;
  base::Result<package::AgentDefinitions> CaptureProfileDefinition(const ID&) const override {
    return package::AgentDefinitions{};
  }
  // Ignores the Scope and the files on disk. Editing groups/team/group.json or an agent.json in
  // LocalTree therefore doesn't change where Agents and Groups sit; a case has to set the
  // structure too.
  base::Result<package::ProfileStructure> ReadProfileStructure(const Scope&) const override { return structure; }
  base::Error PrepareUpdatedAgents(const Scope&, const std::vector<std::string>&) const override { return {}; }
  base::Result<package::InstalledAgents> InstallProfileDefinition(const base::Context&, const AgentInstall&) override {
    return package::InstalledAgents{};
  }
};

// The Skill counterpart of FakeAgents: a test fills state and gets it back from
// ReadProfileSkillState. ReadingFailsAsAWhole derives from it and overrides that one method to
// make the read fail.
struct FakeSkills : SkillDefinitionOwner {
  package::SkillState state;
  base::Result<package::SkillDefinitions> CaptureProfileDefinition(const std::string&,
                                                                   const std::vector<std::string>&) override {
    return package::SkillDefinitions{};
  }
  base::Result<std::string> DescribeProfileSkill(std::string_view) override { return std::string(); }
  base::Result<std::vector<package::DefinitionFile>> EncodeProfileSkillState(const package::SkillState&,
                                                                             const Scope&) override {
    return std::vector<package::DefinitionFile>{};
  }
  base::Result<package::SkillState> ReadProfileSkillState(const Scope&) override { return state; }
  base::Error InstallProfileDefinition(const base::Context&, const SkillDefinitionInstall&) override { return {}; }
};

// Base: Agents Main (in Group Team) and Helper, a grouped Skill with access for Main, an
// ungrouped global Skill, a note and the order file. Target and local start as copies.
struct World {
  Side base;
  Side target;
  LocalTree local;

  // Builds base completely, then copies it to target, then derives local from it. A constructed
  // World has three matching sides, so a unit in a plan comes from what the case changed
  // afterwards.
  World() {
    base.agents = {AgentManifest{"helper", "Helper", "personal"}, AgentManifest{"main", "Main", "personal"}};
    // Index 1 is main. The same membership is written in three more places: the group in main's
    // agent.json, the directory list and local.structure. Cases that move main have to keep these
    // in step.
    base.agents[1].group_id = "team";
    base.groups = {GroupManifest{"team", "Team", "", ""}};
    base.directory = {{"group", "team"}, {"agent", "main"}, {"agent", "helper"}};
    base.files = {
        {"agents/helper/SOUL.md", "Helpful.\n"},
        {"agents/helper/agent.json", AgentJSON("helper", "Helper")},
        {"agents/main/SOUL.md", "Calm.\n"},
        {"agents/main/agent.json", AgentJSON("main", "Main", "team")},
        {"groups/order.json", OrderJSON(base.directory)},
        {"groups/team/group.json", GroupJSON("team", "Team")},
        {"notes/a.md", "alpha\n"},
        {"skills/outline/SKILL.md", "# Outline\n"},
        {"skills/outline/steps.md", "1. think\n"},
        {"skills/writing/style/SKILL.md", "# Style\n"},
    };
    // The two Skills cover both forms of access: tarvo-outline is global with no Agent list, and
    // tarvo-writing-style is limited to main. Index 0 and index 1 are used directly by the cases.
    base.skills = {
        SkillManifest{"tarvo-outline", "skills/outline", true, std::nullopt, {}},
        SkillManifest{"tarvo-writing-style", "skills/writing/style", false, std::vector<std::string>{"main"}, {}}};
    base.skill_group_names = {{"writing", "Writing"}};
    // A copy, not a link between the two. A case that adds to base later has to assign target =
    // base again; otherwise the addition is missing from target and looks like something the
    // publisher removed.
    target = base;
    for (const auto& [path, content] : base.files) local.File(path, content);
    // An empty string means no Group, so helper sits at the top level and main sits in team. In
    // group_parents the empty string likewise marks a Group without a parent.
    local.structure.agent_groups = {{"helper", ""}, {"main", "team"}};
    local.structure.group_parents = {{"team", ""}};
    local.skills.skills = {{"tarvo-outline", "skills/outline"}, {"tarvo-writing-style", "skills/writing/style"}};
    // tarvo-outline has no entry on purpose: a Skill without one counts as global, which matches
    // its manifest. Adding an entry for it is how a case says that the user narrowed its access.
    local.skills.assignments = {{"tarvo-writing-style", package::SkillAssignment{false, {"main"}, {}}}};
    local.skills.group_names = {{"writing", "Writing"}};
    local.skills.format_version = 2;
  }

  // Runs the real path from disk to plan: write the local tree, read the state for the paths the
  // two packages concern, then compare base, target and state. Each call uses a new temporary
  // folder and new fakes, so planning twice also shows that the folder's location doesn't reach
  // the result.
  UpdateWork Plan() const {
    base::testing::TempDir dir;
    // Has to come before the read below, which looks at the folder as it is at that moment. The
    // World itself isn't changed, so the same one can be planned again.
    local.Materialize(dir.path());
    FakeAgents agents;
    agents.structure = local.structure;
    FakeSkills skills;
    skills.state = local.skills;
    Scope scope(Profile{}, dir.path(), nullptr);
    const package::Package b = base.Build();
    const package::Package t = target.Build();
    base::Result<LocalUpdateState> state = ReadLocalUpdateState(IncomingPaths(b, t), agents, skills, scope);
    EXPECT_THAT(state, IsOk());
    // ASSERT can't be used in a function that returns a value. The expectation above has already
    // failed the test; returning an empty plan just avoids reading a state that isn't there.
    if (!state.ok()) return {};
    return PlanProfileUpdate(b, t, *state);
  }
};

// One line per unit: key, classification, a bar, the sentence and the choices, as in
// "file:notes/a.md conflict | ... [local,published]". The first choice is printed as it is, a
// longer list adds the fixed word published, and no choices means no brackets.
// PathsAndClassification checks the exact pair.
std::string Rendered(const UpdateUnit& u) {
  std::string out = Key(u) + " " + u.change.classification + " | " + u.change.detail;
  if (!u.change.choices.empty())
    out += " [" + u.change.choices[0] + (u.change.choices.size() > 1 ? ",published]" : "]");
  return out;
}
std::vector<std::string> Rendered(const UpdateWork& work) {
  std::vector<std::string> out;
  for (const UpdateUnit& u : work.units) out.push_back(Rendered(u));
  return out;
}
// Every write as "+path" (puts an entry) or "-path" (removes it).
std::vector<std::string> Writes(const UpdateUnit& u) {
  std::vector<std::string> out;
  // A write whose entry has no kind is a removal, just as a LocalEntry without a kind means
  // nothing is there. The order of the writes is kept, so the expected lists check it too.
  for (const UpdateWrite& w : u.writes) out.push_back((w.entry.kind.empty() ? "-" : "+") + w.path);
  return out;
}
// Everything a unit holds, so that two plans compare whole.
std::string Whole(const UpdateWork& work) {
  // Nothing is sorted here: two plans with the same units in another order give different text.
  // Each part sits on a line of its own, so a failing comparison points at the unit and field that
  // differ.
  std::string out;
  for (const UpdateUnit& u : work.units) {
    out += Rendered(u) + " name=" + u.change.name + " label=" + u.change.classification_label +
           " orig=" + u.original_id + "\n";
    for (const std::string& p : u.paths) out += "  path " + p + "\n";
    // Content goes in as a hash, which keeps long or multi-line files from breaking up the text.
    // It is printed beside the hash in the entry, so both the recorded digest and the actual bytes
    // are compared.
    for (const UpdateWrite& w : u.writes) {
      out += "  write " + w.path + " " + w.entry.kind + " " + w.entry.file.sha256 + " " + w.entry.link.target + " " +
             platform::digest::Sha256Hex(w.content) + "\n";
    }
    if (u.assignment) {
      out += "  access " + u.assignment->id + (u.assignment->value.global ? " global" : "");
      for (const auto& a : u.assignment->value.agent_ids) out += " a:" + a;
      for (const auto& g : u.assignment->value.agent_group_ids) out += " g:" + g;
      out += "\n";
    }
    if (u.group_name) out += "  name " + u.group_name->folder + "=" + u.group_name->name + "\n";
    for (const std::string& f : u.group_order) out += "  order " + f + "\n";
  }
  return out;
}

// Returns a pointer into work, valid as long as that plan lives and its units aren't changed. Keep
// the plan in a variable and don't pass a temporary. A missing key gives nullptr, which callers
// assert on before use.
const UpdateUnit* Find(const UpdateWork& work, std::string_view key) {
  for (const UpdateUnit& u : work.units) {
    if (Key(u) == key) return &u;
  }
  return nullptr;
}

// A case edits a fresh World and lists the full plan it expects. The last two members are left out
// by cases that don't check writes; writes_of is then empty and GoldenPlans skips that part.
struct PlanCase {
  std::string name;
  std::function<void(World&)> change;
  // Compared as a whole, so a missing, extra or reordered unit fails the case. An empty list says
  // that nothing must be planned.
  std::vector<std::string> units;
  // Optional: the writes of one unit, "key" then its "+path"/"-path" list.
  std::string writes_of;
  std::vector<std::string> writes;
};

// Ending shared by the sentences that hold a published placement, nesting or access because it
// names a Group that wouldn't be in the Profile.
const std::string kTeamHeld = "Keep your version, unless you also use the published version of that Agent Group.";

std::vector<PlanCase> PlanCases() {
  return {
      {"nothing published changed; a new picture alone plans nothing",
       [](World& w) {
         // Both sides name the same picture while its bytes differ. The empty result shows that
         // the presentation's picture is left out of the file units, although it is listed among
         // the package's files like any other.
         w.base.image = w.target.image = "image-1.png";
         w.base.files["image-1.png"] = "old picture";
         w.target.files["image-1.png"] = "new picture";
       },
       {}},
      {"a publisher's file change inside an Agent's folder",
       [](World& w) { w.target.files["agents/main/SOUL.md"] = "Calmer.\n"; },
       {"file:agents/main/SOUL.md upstream-only | Agent Main: Changed by the publisher."}},
      {"added and removed plain files, and a link",
       [](World& w) {
         // The three basic outcomes of a publisher's change: present only in target, present only
         // in base, and a link, which gets a unit kind of its own. The local tree still equals
         // base, so none of them needs a choice.
         w.target.files["notes/b.md"] = "beta\n";
         w.target.files.erase("notes/a.md");
         w.target.links["notes/latest"] = "b.md";
       },
       {"file:notes/a.md upstream-only | Removed by the publisher.",
        "file:notes/b.md upstream-only | Added by the publisher.",
        "link:notes/latest upstream-only | Added by the publisher."}},
      {"the user removed what the publisher changed",
       [](World& w) {
         w.target.files["notes/a.md"] = "alpha 2\n";
         w.local.Remove("notes/a.md");
       },
       {"file:notes/a.md conflict | You removed this, but the publisher changed it. [local,published]"}},
      {"both changed, both added, and the publisher removed a changed file",
       [](World& w) {
         // notes/a.md exists in base, so differing edits count as both changed. notes/c.md is
         // missing from base, so there it is both added. Helper stays in the target's agents while
         // its SOUL.md goes, which gives a file unit with the Agent's name in front instead of the
         // removal of an Agent.
         w.target.files["notes/a.md"] = "alpha 2\n";
         w.local.File("notes/a.md", "alpha mine\n");
         w.target.files["notes/c.md"] = "theirs\n";
         w.local.File("notes/c.md", "mine\n");
         w.target.files.erase("agents/helper/SOUL.md");
         w.local.File("agents/helper/SOUL.md", "Helpful, mine.\n");
       },
       {"file:agents/helper/SOUL.md conflict | Agent Helper: The publisher removed this, but you changed it. "
        "[local,published]",
        "file:notes/a.md conflict | You and the publisher both changed this. [local,published]",
        "file:notes/c.md conflict | You and the publisher both added this path with different content. "
        "[local,published]"}},
      {"local already matches the published version",
       [](World& w) {
         // Base still holds "alpha", so both sides did change the file. Equality between local and
         // target wins over that: the unit is identical and offers nothing to choose.
         w.target.files["notes/a.md"] = "alpha 2\n";
         w.local.File("notes/a.md", "alpha 2\n");
       },
       {"file:notes/a.md identical | Already matches the published version."}},
      {"a folder, a pipe, a file and a linked folder where the published version goes",
       [](World& w) {
         // None of these can be replaced, so the single choice is local. The sentence names what
         // stands in the way: the entry itself for dir.md and pipe.md, but the folder above it for
         // notes/deep/x.md, where notes/deep is a file.
         w.target.files["notes/dir.md"] = "x\n";
         w.local.Dir("notes/dir.md");
         w.target.files["notes/pipe.md"] = "x\n";
         w.local.Fifo("notes/pipe.md");
         w.target.files["notes/deep/x.md"] = "x\n";
         w.local.File("notes/deep", "a file\n");
         w.target.files["linked/x.md"] = "x\n";
         w.local.Dir("real");
         // The link leads to a real folder, so following it would make linked/x.md look free. The
         // expected block shows that a linked folder doesn't count as a folder of the Profile.
         w.local.Link("linked", "real");
       },
       {"file:linked/x.md conflict | linked is not a folder in this Profile, so the published version can't be "
        "placed inside it. [local]",
        "file:notes/deep/x.md conflict | notes/deep is not a folder in this Profile, so the published version can't "
        "be placed inside it. [local]",
        "file:notes/dir.md conflict | A folder in this Profile has the same name, so the published version can't "
        "replace it. [local]",
        "file:notes/pipe.md conflict | A special file in this Profile has the same name, so the published version "
        "can't replace it. [local]"}},
      {"a link where the publisher changed a file is an entry of its own, never followed",
       [](World& w) {
         w.target.files["notes/a.md"] = "alpha 2\n";
         // The link's target holds exactly the published content. A planner that followed the link
         // would report identical; the expected conflict shows that the link itself is compared
         // with the file.
         w.local.File("notes/elsewhere.md", "alpha 2\n");
         w.local.Link("notes/a.md", "elsewhere.md");
       },
       {"file:notes/a.md conflict | You and the publisher both changed this. [local,published]"}},
      {"a new Agent whose folder is free",
       [](World& w) {
         // An Agent the base doesn't know turns the files of its folder into one unit,
         // agent:scout, instead of a file unit each. The directory list isn't extended here, so no
         // placement unit appears beside it.
         w.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
         w.target.files["agents/scout/agent.json"] = AgentJSON("scout", "Scout");
         w.target.files["agents/scout/SOUL.md"] = "Curious.\n";
       },
       {"agent:scout upstream-only | New Agent from the publisher."},
       "agent:scout",
       {"+agents/scout/SOUL.md", "+agents/scout/agent.json"}},
      {"a new Agent where the user already has a different agent.json",
       [](World& w) {
         w.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
         w.target.files["agents/scout/agent.json"] = AgentJSON("scout", "Scout");
         // The user's agent.json differs only in the name. That is enough to make the whole Agent
         // one conflict, with no separate unit for the file.
         w.local.File("agents/scout/agent.json", AgentJSON("scout", "My scout"));
       },
       {"agent:scout conflict | This Profile already has different files where the publisher's new Agent goes. Using "
        "the published version replaces them. [local,published]"}},
      {"a removed Agent still present locally removes only unchanged files",
       [](World& w) {
         // The first Agent is helper, and the last directory item is helper's as well, so erase
         // and pop_back remove the same Agent from both lists.
         w.target.agents.erase(w.target.agents.begin());
         w.target.directory.pop_back();
         w.target.Drop("agents/helper/");
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         // Differs from base, so the removal has to leave it alone. That is why the expected
         // writes hold agent.json but not SOUL.md.
         w.local.File("agents/helper/SOUL.md", "Mine now.\n");
       },
       {"agent:helper conflict | The publisher removed this Agent. Using the published version removes its published "
        "files you haven't changed; its memory and your own files stay. [local,published]",
        "structure:directory upstream-only | Agent or Group placement changed by the publisher."},
       "agent:helper",
       {"-agents/helper/agent.json"}},
      {"a removed Agent the user removed too",
       [](World& w) {
         // The directory still lists helper, so placement is the same on both sides and no
         // structure unit appears. With the folder gone locally too, the removal has nothing left
         // to do.
         w.target.agents.erase(w.target.agents.begin());
         w.target.Drop("agents/helper/");
         w.local.Remove("agents/helper");
       },
       {"agent:helper identical | Already removed from this Profile."}},
      {"a Skill moved under a new ID, unchanged locally",
       [](World& w) {
         w.target.skills[0] = SkillManifest{"tarvo-plan", "skills/plan", true, std::nullopt, {}};
         std::sort(w.target.skills.begin(), w.target.skills.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
         // The copies have to come before Drop. Reading a dropped path with operator[] would
         // insert it again with empty content, and the new folder would then no longer match the
         // old one. The finished target has the same two files under skills/plan and a new ID,
         // which the plan reports as a move.
         w.target.files["skills/plan/SKILL.md"] = w.target.files["skills/outline/SKILL.md"];
         w.target.files["skills/plan/steps.md"] = w.target.files["skills/outline/steps.md"];
         w.target.Drop("skills/outline/");
       },
       {"skill:tarvo-plan upstream-only | Moved by the publisher from skills/outline to skills/plan."},
       "skill:tarvo-plan",
       {"-skills/outline/SKILL.md", "-skills/outline/steps.md", "+skills/plan/SKILL.md", "+skills/plan/steps.md"}},
      {"a moved Skill whose access the user changed",
       [](World& w) {
         w.target.skills[0] = SkillManifest{"tarvo-plan", "skills/plan", true, std::nullopt, {}};
         w.target.files["skills/plan/SKILL.md"] = w.target.files["skills/outline/SKILL.md"];
         w.target.files["skills/plan/steps.md"] = w.target.files["skills/outline/steps.md"];
         w.target.Drop("skills/outline/");
         // The files are untouched, but base has this Skill as global and the user now allows just
         // helper. The difference in access alone turns the move into a conflict.
         w.local.skills.assignments["tarvo-outline"] = package::SkillAssignment{false, {"helper"}, {}};
       },
       {"skill:tarvo-plan conflict | You changed which Agents can use this Skill, and the publisher moved it to "
        "skills/plan. Using the published version moves it with the publisher's access. [local,published]"}},
      {"a moved Skill the user edited, and one the user removed",
       [](World& w) {
         w.target.skills[0] = SkillManifest{"tarvo-plan", "skills/plan", true, std::nullopt, {}};
         w.target.skills[1] =
             SkillManifest{"tarvo-writing-tone", "skills/writing/tone", false, std::vector<std::string>{"main"}, {}};
         w.target.files["skills/plan/SKILL.md"] = w.target.files["skills/outline/SKILL.md"];
         w.target.files["skills/plan/steps.md"] = w.target.files["skills/outline/steps.md"];
         w.target.files["skills/writing/tone/SKILL.md"] = w.target.files["skills/writing/style/SKILL.md"];
         w.target.Drop("skills/outline/");
         w.target.Drop("skills/writing/style/");
         // An edited file is never removed by the move: the expected writes take away SKILL.md
         // from the old folder and leave out steps.md. For the second Skill the local Skill state
         // still lists the old folder, so its sentence comes from the files that are gone.
         w.local.File("skills/outline/steps.md", "1. think harder\n");
         w.local.Remove("skills/writing/style");
       },
       {"skill:tarvo-plan conflict | You changed this Skill, and the publisher moved it to skills/plan. Using the "
        "published version moves it and leaves the files you changed where they are. [local,published]",
        "skill:tarvo-writing-tone conflict | You moved or removed this Skill, and the publisher moved it to "
        "skills/writing/tone. Using the published version adds it there. [local,published]"},
       "skill:tarvo-plan",
       {"-skills/outline/SKILL.md", "+skills/plan/SKILL.md", "+skills/plan/steps.md"}},
      {"Skill access changed by the publisher, by both, and already matching",
       [](World& w) {
         w.target.skills[0].global = false;
         w.target.skills[0].agent_ids = std::vector<std::string>{"main"};
         // Access is compared after normalising, where spaces, repeats and order don't count: this
         // list becomes helper and main. Base has main and the user has helper, so all three sides
         // differ and the unit is a conflict.
         w.target.skills[1].agent_ids = std::vector<std::string>{" main", "helper", "main"};
         w.local.skills.assignments["tarvo-writing-style"] = package::SkillAssignment{false, {"helper"}, {}};
       },
       {"skill:tarvo-outline upstream-only | Access changed by the publisher.",
        "skill:tarvo-writing-style conflict | You and the publisher both changed which Agents can use this Skill. "
        "[local,published]"}},
      {"Skill Group names: set, cleared, and renamed on both sides",
       [](World& w) {
         // research is new in target, so it is the publisher's change alone. tools has three
         // different names in base, target and local, which makes it a conflict. Clearing the name
         // of writing gives no unit.
         w.target.skill_group_names = {{"research", "Research"}, {"tools", "Tools"}};  // writing cleared
         w.base.skill_group_names["tools"] = "Tooling";
         w.local.skills.group_names["tools"] = "My tools";
       },
       {"skill-group:research upstream-only | Renamed by the publisher.",
        "skill-group:tools conflict | You and the publisher both renamed this Skill Group. [local,published]"}},
      {"a Skill Group order the publisher kept, however the user's differs",
       [](World& w) {
         w.base.skills.push_back(SkillManifest{"tarvo-zeta-x", "skills/zeta/x", true, std::nullopt, {}});
         w.base.files["skills/zeta/x/SKILL.md"] = "# X\n";
         w.base.skill_group_order = {"writing", "zeta"};
         // Copied again because base was extended above. Without this, tarvo-zeta-x would look
         // like a Skill the publisher removed.
         w.target = w.base;
         // No Skill lives in gone, so it falls out of the order and writing, zeta remains, the
         // same as base. The publisher changed nothing, and the user's reversed order is left
         // alone without a unit.
         w.target.skill_group_order = {"writing", "zeta", "gone"};  // normalises alike
         w.local.skills.group_order = std::vector<std::string>{"zeta", "writing"};
       },
       {}},
      {"a Skill Group order both reordered, combined and in conflict",
       [](World& w) {
         for (std::string g : {"b", "c", "x"}) {
           w.base.skills.push_back(SkillManifest{"tarvo-" + g + "-s", "skills/" + g + "/s", true, std::nullopt, {}});
           w.base.files["skills/" + g + "/s/SKILL.md"] = "# S\n";
           // The local state has to list these Skills as well. An order keeps just the folders
           // that a listed Skill uses, as ViewAndSkillHelpers shows, so c and x would otherwise
           // have no place in the user's order.
           w.local.skills.skills["tarvo-" + g + "-s"] = "skills/" + g + "/s";
         }
         std::sort(w.base.skills.begin(), w.base.skills.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
         w.base.skill_group_order = {"writing", "b", "c", "x"};
         w.target = w.base;
         // The publisher swaps the first two and the user swaps the last two. The swaps don't
         // overlap, yet the shared folders now stand in different orders on the two sides, so
         // there is no single merged order and the user has to choose.
         w.target.skill_group_order = {"b", "writing", "c", "x"};
         w.local.skills.group_order = std::vector<std::string>{"writing", "b", "x", "c"};
       },
       {"structure:skill-group-order conflict | You and the publisher both reordered Skill Groups. "
        "[local,published]"}},
      {"Agent order: the user's and the publisher's additions combine",
       [](World& w) {
         w.target.directory.push_back({"agent", "scout"});
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         auto mine = w.base.directory;
         // The user adds at the front and the publisher at the end, while the shared items keep
         // their order. Such changes merge, so no choice is needed; the unit carries the sentence
         // about combining instead of a conflict.
         mine.insert(mine.begin(), DirectoryItem{"agent", "mine"});
         w.local.File("groups/order.json", OrderJSON(mine));
       },
       {"structure:directory upstream-only | Your placement changes and the publisher's are combined."}},
      {"Agent order: version 2, trailing text and a link are not read",
       [](World& w) {
         w.target.directory.push_back({"agent", "scout"});
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         // The items equal base, and under version 1 the publisher's change would stand alone. A
         // version that isn't read leaves nothing to merge with, so the file counts as changed by
         // the user.
         w.local.File("groups/order.json", OrderJSON(w.base.directory, 2));
       },
       {"structure:directory conflict | You and the publisher both changed where Agents and Groups are placed. "
        "[local,published]"}},
      {"Agent order with trailing text",
       [](World& w) {
         w.target.directory.push_back({"agent", "scout"});
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         // Starts with a complete, valid order. The extra characters make the whole file
         // unreadable for the merge; the valid first part isn't used.
         w.local.File("groups/order.json", OrderJSON(w.base.directory) + "{}");
       },
       {"structure:directory conflict | You and the publisher both changed where Agents and Groups are placed. "
        "[local,published]"}},
      {"Agent order as a link",
       [](World& w) {
         w.target.directory.push_back({"agent", "scout"});
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         w.local.File("groups/real.json", OrderJSON(w.base.directory));
         // The linked file is a byte for byte copy of base's order. Since links aren't followed,
         // the content isn't seen and the placement becomes a conflict.
         w.local.Link("groups/order.json", "real.json");
       },
       {"structure:directory conflict | You and the publisher both changed where Agents and Groups are placed. "
        "[local,published]"}},
      {"a removed Group an Agent of the user's still sits in is held",
       [](World& w) {
         w.target.groups.clear();
         w.target.agents[1].group_id = "";
         w.target.files["agents/main/agent.json"] = AgentJSON("main", "Main");
         w.target.files.erase("groups/team/group.json");
         // This Agent is the user's own and exists in neither package. Removing team would leave
         // it in a Group that is gone, so what would be an upstream-only removal turns into a
         // conflict.
         w.local.structure.agent_groups["mine"] = "team";
       },
       {"file:agents/main/agent.json upstream-only | Agent Main: Changed by the publisher.",
        "file:groups/team/group.json conflict | Agent mine still uses this Agent Group. Keep it, unless you also use "
        "the published version of what uses it. [local,published]"}},
      {"an Agent moved into a Group the user deleted is held",
       [](World& w) {
         w.target.groups[0].name = "Team 2";
         w.target.files["groups/team/group.json"] = GroupJSON("team", "Team 2");
         w.target.agents[0].group_id = "team";
         w.target.files["agents/helper/agent.json"] = AgentJSON("helper", "Helper", "team");
         // Renamed by the publisher and deleted by the user, so the Group is a conflict in its own
         // right. While that is open the Group can't be counted on, and helper's move into it is
         // held too, although the user never touched helper.
         w.local.Remove("groups/team");
         w.local.structure.group_parents.clear();
         w.local.structure.agent_groups["main"] = "";
       },
       {"file:agents/helper/agent.json conflict | The published version places this Agent in Agent Group Team 2, "
        "which isn't in this Profile. " +
            kTeamHeld + " [local,published]",
        "file:groups/team/group.json conflict | Agent Group Team 2: You removed this, but the publisher changed it. "
        "[local,published]"}},
      {"holding a Group strands the Group nested in it, in a second pass",
       [](World& w) {
         // A chain: inner sits in outer, and outer sits in team, which the user deleted. The
         // missing team holds outer, and a held outer isn't in the Profile either, which then
         // holds inner. Since inner sorts before outer, one walk in unit order would pass it too
         // early; the check has to repeat until nothing new is held.
         w.target.groups = {GroupManifest{"inner", "Inner", "", "outer"}, GroupManifest{"outer", "Outer", "", "team"},
                            GroupManifest{"team", "Team 2", "", ""}};
         w.target.files["groups/team/group.json"] = GroupJSON("team", "Team 2");
         w.target.files["groups/outer/group.json"] = GroupJSON("outer", "Outer", "team");
         w.target.files["groups/inner/group.json"] = GroupJSON("inner", "Inner", "outer");
         w.local.Remove("groups/team");
         w.local.structure.group_parents.clear();
         w.local.structure.agent_groups["main"] = "";
       },
       {"file:groups/inner/group.json conflict | The published version nests this Agent Group in Agent Group Outer, "
        "which isn't in this Profile. " +
            kTeamHeld + " [local,published]",
        "file:groups/outer/group.json conflict | The published version nests this Agent Group in Agent Group Team 2, "
        "which isn't in this Profile. " +
            kTeamHeld + " [local,published]",
        "file:groups/team/group.json conflict | Agent Group Team 2: You removed this, but the publisher changed it. "
        "[local,published]"}},
      {"a Skill access naming a removed Group holds the removal (local access) or the access (published)",
       [](World& w) {
         // Added to base and local but not to target, so zzz counts as a Group the publisher
         // removed. Its name in the sentences comes from base, as target has no entry for it.
         w.base.groups.push_back(GroupManifest{"zzz", "Zeds", "", ""});
         w.base.files["groups/zzz/group.json"] = GroupJSON("zzz", "Zeds");
         w.local.File("groups/zzz/group.json", GroupJSON("zzz", "Zeds"));
         w.local.structure.group_parents["zzz"] = "";
         w.target.files.erase("groups/team/group.json");
         w.target.groups = {};
         w.target.agents[1].group_id = "";
         w.target.files["agents/main/agent.json"] = AgentJSON("main", "Main");
         // The user's access names team, so removing team would strand that access: the removal is
         // held. The published access below names zzz the other way round. There the access is
         // held, and the removal of zzz goes ahead as upstream-only.
         w.local.skills.assignments["tarvo-outline"] = package::SkillAssignment{false, {}, {"team"}};
         w.target.skills[1].agent_group_ids = {"zzz"};
         w.target.files.erase("groups/zzz/group.json");
       },
       {"file:agents/main/agent.json upstream-only | Agent Main: Changed by the publisher.",
        "file:groups/team/group.json conflict | Skill outline still uses this Agent Group. Keep it, unless you also "
        "use the published version of what uses it. [local,published]",
        "file:groups/zzz/group.json upstream-only | Agent Group Zeds: Removed by the publisher.",
        "skill:tarvo-writing-style conflict | The published access gives this Skill to Agent Group Zeds, which isn't "
        "in this Profile. " +
            kTeamHeld + " [local,published]"}},
      {"a reference that already dangled before the update holds nothing",
       [](World& w) {
         // ghost exists on no side, before or after the update, so the update isn't what breaks
         // these references. They hold nothing, and removing team remains upstream-only because
         // nobody else uses it.
         w.local.structure.agent_groups["stray"] = "ghost";
         w.local.skills.assignments["tarvo-outline"] = package::SkillAssignment{false, {}, {"ghost"}};
         w.target.files.erase("groups/team/group.json");
         w.target.groups.clear();
         w.target.agents[1].group_id = "";
         w.target.files["agents/main/agent.json"] = AgentJSON("main", "Main");
       },
       {"file:agents/main/agent.json upstream-only | Agent Main: Changed by the publisher.",
        "file:groups/team/group.json upstream-only | Agent Group Team: Removed by the publisher."}},
      {"units come out sorted by kind, then ID",
       [](World& w) {
         // One change of nearly every kind, added in mixed order. Kind comes before ID:
         // link:a-link stands after file:notes/a.md. The placement of scout and the order of Skill
         // Groups are units of their own, apart from the Agent and the Skill that caused them.
         w.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
         w.target.files["agents/scout/agent.json"] = AgentJSON("scout", "Scout");
         w.target.links["a-link"] = "notes/a.md";
         w.target.files["notes/a.md"] = "alpha 2\n";
         w.target.skills[0].global = false;
         w.target.skills[0].agent_ids = std::vector<std::string>{"main"};
         w.target.skill_group_names["writing"] = "Writing 2";
         w.target.directory.push_back({"agent", "scout"});
         w.target.files["groups/order.json"] = OrderJSON(w.target.directory);
         w.target.skills.push_back(SkillManifest{"tarvo-b-s", "skills/b/s", true, std::nullopt, {}});
         w.target.files["skills/b/s/SKILL.md"] = "# S\n";
         w.target.skill_group_order = {"b", "writing"};
       },
       {"agent:scout upstream-only | New Agent from the publisher.",
        "file:notes/a.md upstream-only | Changed by the publisher.",
        "link:a-link upstream-only | Added by the publisher.",
        "skill:tarvo-b-s upstream-only | New Skill from the publisher.",
        "skill:tarvo-outline upstream-only | Access changed by the publisher.",
        "skill-group:writing upstream-only | Renamed by the publisher.",
        "structure:directory upstream-only | Agent or Group placement changed by the publisher.",
        "structure:skill-group-order upstream-only | Skill Group order changed by the publisher."}},
  };
}

// Each case gets its own World, so no case sees another's edits. The trace puts the case's name in
// any failure. A missing unit in the writes check ends the whole test, as the pointer is used
// right after it.
TEST(UpdatePlanTest, GoldenPlans) {
  for (const PlanCase& c : PlanCases()) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    UpdateWork first = w.Plan();
    EXPECT_EQ(Rendered(first), c.units);
    if (!c.writes_of.empty()) {
      const UpdateUnit* u = Find(first, c.writes_of);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(Writes(*u), c.writes);
    }
    // Stored plans are re-checked by planning again: the same inputs give the same units.
    EXPECT_EQ(Whole(w.Plan()), Whole(first));
  }
}

TEST(UpdatePlanTest, UserPermissionModesSurviveUpdates) {
  // The publisher's file is compact; the user's is the app's own indented form with modes.
  auto record = [](std::string_view name) {
    // Gives {"id":"main","name":"Main","knobs":{"fast_mode":true}} and a newline for "Main". The
    // record has no modes of its own; the test adds them where it needs them.
    return R"({"id":"main","name":")" + std::string(name) + R"(","knobs":{"fast_mode":true}})" + "\n";
  };
  const std::string mine = R"({"claude":"default","codex":"read-only"})";
  World w;
  w.base.files["agents/main/agent.json"] = record("Main");
  // The published record brings modes of its own, and the user's file below differs from base just
  // by other modes. If modes took part in the comparison this would be a conflict; the expected
  // unit is upstream-only.
  w.target.files["agents/main/agent.json"] =
      WithAgentPermissionModes(record("Main 2"), R"({"claude":"bypassPermissions"})");
  w.local.File("agents/main/agent.json", WithAgentPermissionModes(record("Main"), mine));
  UpdateWork work = w.Plan();
  ASSERT_THAT(Rendered(work),
              ElementsAre("file:agents/main/agent.json upstream-only | Agent Main: Changed by the publisher."));
  const UpdateWrite& write = work.units[0].writes.at(0);
  // The write combines two sources: the name comes from the publisher and the modes from the user.
  // The modes are compared as text, so they have to come back exactly as they were put in.
  EXPECT_EQ(WithoutAgentPermissionModes(write.content).permission_modes, mine);
  EXPECT_NE(write.content.find("Main 2"), std::string::npos);
  EXPECT_EQ(write.content.find("bypassPermissions"), std::string::npos);
  // Size and hash have to describe the content after the user's modes were put back. With the
  // publisher's original values the entry wouldn't match the bytes that get written.
  EXPECT_EQ(write.entry.file, FileManifestFor(write.path, write.content, 0644));
  EXPECT_EQ(work.target.manifest.content_digest, "as-received");

  // Applied, the record the update wrote is the base of the next update, which again is
  // the publisher's alone.
  World next;
  // Base still contains the publisher's modes while the local file has the user's. An
  // upstream-only result therefore shows that modes are ignored on the base side as well as on the
  // local one.
  next.base.files["agents/main/agent.json"] = w.target.files["agents/main/agent.json"];
  next.target.files["agents/main/agent.json"] = record("Main 3");
  next.local.File("agents/main/agent.json", write.content);
  UpdateWork again = next.Plan();
  ASSERT_THAT(Rendered(again),
              ElementsAre("file:agents/main/agent.json upstream-only | Agent Main: Changed by the publisher."));
  EXPECT_EQ(WithoutAgentPermissionModes(again.units[0].writes.at(0).content).permission_modes, mine);

  // A new Agent gets no modes from the publisher at all.
  World fresh;
  fresh.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
  fresh.target.files["agents/scout/agent.json"] =
      WithAgentPermissionModes(AgentJSON("scout", "Scout"), R"({"claude":"bypassPermissions"})");
  UpdateWork added = fresh.Plan();
  const UpdateUnit* scout = Find(added, "agent:scout");
  ASSERT_NE(scout, nullptr);
  EXPECT_EQ(scout->change.classification, "upstream-only");
  // The key itself has to be absent, not merely empty. There is no local record to take modes
  // from, and the publisher's are dropped.
  EXPECT_EQ(scout->writes.at(0).content.find("permission_modes"), std::string::npos);
}

// ---- Local entries ----

TEST(UpdateLocalTest, ReadLocalEntryNeverFollowsLinks) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string kind;
    std::string blocked;
  };
  // 100 bytes over the limit, so the size on disk and the amount kept in memory have to differ.
  const std::string big(kMaxLocalContentBytes + 100, 'x');
  auto write = [](const std::string& root, const std::string& rel, std::string_view content) {
    base::testing::WriteFileOrDie(root + "/" + rel, content);
    // Not the 0644 used elsewhere, so the mode checked below can only have come from the file
    // itself.
    ASSERT_EQ(::chmod((root + "/" + rel).c_str(), 0640), 0);
  };
  std::vector<Case> cases = {
      {"nothing at all", [](const std::string&) {}, "", ""},
      {"a file at a", [&](const std::string& r) { write(r, "a", "x"); }, "blocked",
       "a is not a folder in this Profile, so the published version can't be placed inside it."},
      {"a link at a/b",
       [&](const std::string& r) {
         // Following a/b would lead to a regular file at c. The entry has to be blocked instead,
         // with a sentence that names the link and not the path asked for.
         write(r, "a/real/c", "x");
         ASSERT_EQ(::symlink("real", (r + "/a/b").c_str()), 0);
       },
       "blocked", "a/b is not a folder in this Profile, so the published version can't be placed inside it."},
      {"a folder at a/b/c",
       [](const std::string& r) { ASSERT_TRUE(std::filesystem::create_directories(r + "/a/b/c")); }, "directory",
       "A folder in this Profile has the same name, so the published version can't replace it."},
      {"a pipe at a/b/c",
       [](const std::string& r) {
         ASSERT_TRUE(std::filesystem::create_directories(r + "/a/b"));
         ASSERT_EQ(::mkfifo((r + "/a/b/c").c_str(), 0644), 0);
       },
       "special", "A special file in this Profile has the same name, so the published version can't replace it."},
      {"a link at a/b/c to a file",
       [&](const std::string& r) {
         write(r, "x", "outside the folder");
         ASSERT_TRUE(std::filesystem::create_directories(r + "/a/b"));
         // Relative to a/b, the target is x in the root folder, a file that exists. The entry
         // still has kind link and its own target text, and it isn't blocked: unlike a folder or a
         // pipe, a link can be replaced.
         ASSERT_EQ(::symlink("../../x", (r + "/a/b/c").c_str()), 0);
       },
       "link", ""},
      {"a large regular file", [&](const std::string& r) { write(r, "a/b/c", big); }, "file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    c.make(dir.path());
    base::Result<platform::rootedfs::Root> root = platform::rootedfs::Root::Open(dir.path());
    ASSERT_THAT(root, IsOk());
    base::Result<LocalEntry> e = ReadLocalEntry(*root, "a/b/c");
    // An obstacle is no error: each case reads successfully and reports what it found through kind
    // and blocked. Errors remain for reads that really fail.
    ASSERT_THAT(e, IsOk());
    EXPECT_EQ(e->entry.kind, c.kind);
    EXPECT_EQ(e->blocked, c.blocked);
    // Present means that something is in the way, not that a/b/c exists. With a file at a it is
    // true, because the kind is "blocked"; it is false just for an empty kind.
    EXPECT_EQ(Present(*e), !c.kind.empty());
    if (c.kind == "link") {
      EXPECT_EQ(e->entry.link.target, "../../x");
    }
    if (c.kind == "file") {
      // The whole file is measured and hashed; only the bytes a preview could show are kept.
      EXPECT_EQ(e->entry.file.size, static_cast<int64_t>(big.size()));
      EXPECT_EQ(e->entry.file.mode, 0640u);
      EXPECT_EQ(e->entry.file.sha256, platform::digest::Sha256Hex(big));
      EXPECT_EQ(e->content.size(), static_cast<size_t>(kMaxLocalContentBytes));
      EXPECT_FALSE(ContentComplete(*e));
    }
    EXPECT_THAT(root->Close(), IsOk());
  }
}

// Targets are reported as text and not resolved. "./../x" loses its needless leading dot and
// becomes "../x", while the absolute target and the one that leaves the folder come back as
// stored, without an error.
TEST(UpdateLocalTest, LinkTargetsKeepTheirPortableForm) {
  base::testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.path() + "/d"));
  ASSERT_EQ(::symlink("./../x", (dir.path() + "/d/in").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (dir.path() + "/d/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../out", (dir.path() + "/d/out").c_str()), 0);
  base::Result<platform::rootedfs::Root> root = platform::rootedfs::Root::Open(dir.path());
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(ReadLocalEntry(*root, "d/in")->entry.link.target, "../x");
  EXPECT_EQ(ReadLocalEntry(*root, "d/abs")->entry.link.target, "/etc/passwd");
  EXPECT_EQ(ReadLocalEntry(*root, "d/out")->entry.link.target, "../../out");
  EXPECT_THAT(root->Close(), IsOk());
}

TEST(UpdateLocalTest, ReadingFailsAsAWhole) {
  FakeAgents agents;
  FakeSkills skills;
  base::testing::TempDir dir;
  base::Result<LocalUpdateState> missing =
      ReadLocalUpdateState({"a.md"}, agents, skills, Scope(Profile{}, dir.Join("gone"), nullptr));
  ASSERT_FALSE(missing.ok());
  // Only the prefix is checked, because the rest comes from opening the folder and can differ
  // between systems.
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("profiles: open Profile for the update: "));

  // Replaces just the Skill read, so the folder and the Agents answer normally. The message has to
  // arrive without an added prefix, and there is no partial state to use.
  struct FailingSkills : FakeSkills {
    base::Result<package::SkillState> ReadProfileSkillState(const Scope&) override {
      return base::Error::New("skills: broken state");
    }
  } failing;
  base::Result<LocalUpdateState> broken =
      ReadLocalUpdateState({"a.md"}, agents, failing, Scope(Profile{}, dir.path(), nullptr));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(), "skills: broken state");

  base::Result<LocalUpdateState> empty =
      ReadLocalUpdateState({"a.md", "x/y"}, agents, skills, Scope(Profile{}, dir.path(), nullptr));
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->entries.size(), 2u);  // every path asked for, also where nothing is
}

TEST(UpdateLocalTest, DigestFollowsWhatAPlanDependsOn) {
  LocalUpdateState s;
  s.entries["a.md"].entry = package::PackageInventoryEntry{"file", FileManifestFor("a.md", "alpha", 0644), {}};
  // operator[] creates an entry without a kind: a path that was looked at and where nothing was
  // found.
  s.entries["missing.md"];
  s.structure.agent_groups = {{"main", "team"}, {"helper", ""}};
  s.structure.group_parents = {{"team", ""}};
  s.skills.skills = {{"tarvo-x", "skills/x"}};
  s.skills.assignments = {{"tarvo-x", package::SkillAssignment{false, {"b", "a"}, {}}}};
  const std::string d = Digest(s);
  // Length of 32 bytes written in hex. The value itself isn't pinned, so the checks below rest on
  // differences alone.
  EXPECT_EQ(d.size(), 64u);

  // Each change is applied to its own copy of s and has to give another digest. Two are easy to
  // miss: an order that is set but empty differs from one that isn't set, and a further path with
  // nothing there counts as well.
  std::vector<std::pair<std::string, std::function<void(LocalUpdateState&)>>> changes = {
      {"one byte of a planned file",
       [](LocalUpdateState& x) { x.entries["a.md"].entry.file = FileManifestFor("a.md", "alphA", 0644); }},
      {"permission bits", [](LocalUpdateState& x) { x.entries["a.md"].entry.file.mode = 0600; }},
      {"an Agent moved", [](LocalUpdateState& x) { x.structure.agent_groups["helper"] = "team"; }},
      {"a Skill's access", [](LocalUpdateState& x) { x.skills.assignments["tarvo-x"].agent_group_ids = {"team"}; }},
      {"an empty Skill Group order", [](LocalUpdateState& x) { x.skills.group_order = std::vector<std::string>{}; }},
      {"another empty entry", [](LocalUpdateState& x) { x.entries["other.md"]; }},
  };
  for (const auto& [name, change] : changes) {
    LocalUpdateState x = s;
    change(x);
    EXPECT_NE(Digest(x), d) << name;
  }
  // The counterpart: differences that can't alter a plan keep the digest. Access is normalised
  // first, the state's format version is left out, and content is covered by the file's recorded
  // hash already.
  LocalUpdateState same = s;
  same.skills.assignments["tarvo-x"].agent_ids = {"a", " b", "a"};  // normalises alike
  same.skills.format_version = 7;
  same.entries["a.md"].content = "not hashed again";
  EXPECT_EQ(Digest(same), d);
}

TEST(UpdateLocalTest, ViewAndSkillHelpers) {
  // Four kinds of entry go in, and just the file and the link come out in the package. A folder
  // and an absent path have no form in a manifest.
  LocalUpdateState s;
  s.entries["b.md"].entry = package::PackageInventoryEntry{"file", FileManifestFor("b.md", "bee", 0644), {}};
  s.entries["b.md"].content = "bee";
  s.entries["a-link"].entry = package::PackageInventoryEntry{"link", {}, package::LinkManifest{"a-link", "b.md"}};
  s.entries["dir"].entry.kind = "directory";
  s.entries["none"];
  s.skills.skills = {{"tarvo-b-y", "skills/b/y"}, {"tarvo-a-x", "skills/a/x"}, {"tarvo-c-z", "skills/c/z"}};
  // No Skill lives in x, so it is dropped, and c isn't named, so it goes to the end: b, x, a
  // becomes b, a, c.
  s.skills.group_order = std::vector<std::string>{"b", "x", "a"};
  package::Package target;
  target.format_version = 2;
  target.manifest.agents = {AgentManifest{"main", "Main", "personal"}};
  package::Package v = View(s, target);
  ASSERT_EQ(v.manifest.files.size(), 1u);
  EXPECT_EQ(v.files.at(0).content, "bee");
  ASSERT_EQ(v.manifest.links.size(), 1u);
  // The Agents in the view come from the target package, since the local state holds no manifests
  // for them.
  EXPECT_EQ(v.manifest.agents, target.manifest.agents);
  ASSERT_EQ(v.manifest.skills.size(), 3u);
  EXPECT_TRUE(v.manifest.skills[0].global);  // no access entry: Global
  EXPECT_THAT(v.manifest.skill_group_order, ElementsAre("b", "a", "c"));

  package::SkillAssignment n = NormalizedSkillAssignment(false, {" b", "a\u00a0", "b", ""}, {});
  // " b" and "b" fall together after trimming, the no-break space is trimmed from "a" too, the
  // empty ID is dropped, and the rest is sorted.
  EXPECT_THAT(n.agent_ids, ElementsAre("a", "b"));
  // Global access makes the lists meaningless, so they are emptied. Otherwise two global Skills
  // with leftover lists would compare as different.
  EXPECT_EQ(NormalizedSkillAssignment(true, {"a"}, {"g"}), (package::SkillAssignment{true, {}, {}}));
  EXPECT_TRUE(EqualSkillAssignment(package::SkillAssignment{false, {"b", "a"}, {}},
                                   package::SkillAssignment{false, {"a", "b", "a"}, {}}));
}

// ---- Helpers and the order merge ----

TEST(UpdateHelpersTest, PathsAndClassification) {
  // Matches exactly three parts: the folder, one ID and the file name. A deeper agent.json is an
  // ordinary file, and one directly in agents has no ID.
  EXPECT_EQ(IsDefinitionPath("agents/a1/agent.json", "agents", "agent.json"), "a1");
  EXPECT_EQ(IsDefinitionPath("agents/a1/notes/agent.json", "agents", "agent.json"), std::nullopt);
  EXPECT_EQ(IsDefinitionPath("agents/agent.json", "agents", "agent.json"), std::nullopt);
  EXPECT_TRUE(UnderPath("skills/a/SKILL.md", "skills/a"));
  // The folder itself isn't under itself, and the boundary is a slash, so skills/ab isn't taken
  // for a part of skills/a.
  EXPECT_FALSE(UnderPath("skills/a", "skills/a"));
  EXPECT_FALSE(UnderPath("skills/ab/x", "skills/a"));
  EXPECT_EQ(FileManifestFor("x", "", 0600).sha256, platform::digest::Sha256Hex(""));

  UpdateUnit u;
  ClassifyUnit(u, kConflict, "d");
  EXPECT_EQ(u.change.classification_label, "Needs review");
  EXPECT_THAT(u.change.choices, ElementsAre("local", "published"));
  // The same unit is classified a second time. Its choices from the conflict have to be cleared,
  // or an upstream-only unit would still offer them.
  ClassifyUnit(u, kUpstreamOnly, "d");
  EXPECT_EQ(u.change.classification_label, "From update");
  EXPECT_THAT(u.change.choices, IsEmpty());
  // An empty list of choices is left out of the JSON, while empty strings such as kind stay in.
  EXPECT_EQ(
      base::json::Marshal(u.change).value(),
      R"({"kind":"","id":"","name":"","classification":"upstream-only","classificationLabel":"From update","detail":"d"})");
}

TEST(UpdateHelpersTest, MergeUpdateOrder) {
  // One Agent per letter, so "acb" stands for three items in that order and the cases below stay
  // readable.
  auto items = [](std::string_view ids) {
    std::vector<DirectoryItem> out;
    for (char c : ids) out.push_back(DirectoryItem{"agent", std::string(1, c)});
    return out;
  };
  struct Case {
    std::string base, local, target;
    std::optional<std::string> merged;
  };
  // The publisher's order leads and the user's own additions join it: from ab, abx and acb give
  // acbx. A removal by one side holds if the other left the item alone. An item both added appears
  // once. With ba against abc the shared a and b stand in opposite order, so there is no result.
  std::vector<Case> cases = {
      {"ab", "abx", "acb", "acbx"}, {"ab", "ba", "abc", std::nullopt}, {"ab", "ab", "b", "b"},
      {"ab", "a", "ab", "a"},       {"a", "ax", "ax", "ax"},           {"a", "axy", "ay", "ayx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.local + " " + c.target);
    auto got = MergeUpdateOrder(items(c.base), items(c.local), items(c.target));
    ASSERT_EQ(got.has_value(), c.merged.has_value());
    if (got) {
      EXPECT_EQ(*got, items(*c.merged));
    }
  }
}

// ---- Outcome ----

// A plan with one of each: an upstream-only file, a both-changed file, a blocked file, an
// identical file, a new Agent and a new Skill.
World OutcomeWorld() {
  // The directory and the Skill Group order stay untouched, so no structure unit is added and the
  // plan has exactly six units. notes/dir.md is a folder locally, which makes it the conflict that
  // can be settled with local alone.
  World w;
  w.target.files["notes/up.md"] = "up\n";
  w.target.files["notes/a.md"] = "alpha 2\n";
  w.local.File("notes/a.md", "mine\n");
  w.target.files["notes/dir.md"] = "x\n";
  w.local.Dir("notes/dir.md");
  w.target.files["notes/same.md"] = "same\n";
  w.local.File("notes/same.md", "same\n");
  w.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
  w.target.files["agents/scout/agent.json"] = AgentJSON("scout", "Scout");
  // Names scout, an Agent that arrives with the same update, and lists it before main. The outcome
  // has to accept the one and sort the other.
  w.target.skills.push_back(
      SkillManifest{"tarvo-new", "skills/new", false, std::vector<std::string>{"scout", "main"}, {}});
  w.target.files["skills/new/SKILL.md"] = "# New\n";
  return w;
}

TEST(UpdateOutcomeTest, ChoicesAreCheckedAsAWhole) {
  UpdateWork work = OutcomeWorld().Plan();
  ASSERT_EQ(Rendered(work).size(), 6u);
  struct Case {
    std::string name;
    std::vector<UpdateResolution> resolutions;
    // An error that belongs to no conflict on the form has an empty field and so starts with a
    // colon.
    std::vector<std::string> errors;  // "field: message"
  };
  // Errors are collected, not reported one at a time. Each conflict needs exactly one of its
  // offered choices. The last case answers both real conflicts correctly, so what remains are the
  // two keys that aren't conflicts in this plan.
  std::vector<Case> cases = {
      {"no choices",
       {},
       {"resolutions.file:notes/a.md: Choose which version to keep.",
        "resolutions.file:notes/dir.md: Choose which version to keep."}},
      {"a duplicate, and published where only local is offered",
       {{"file", "notes/a.md", "published"}, {"file", "notes/a.md", "local"}, {"file", "notes/dir.md", "published"}},
       {"resolutions.file:notes/a.md: Choose one version for this conflict.",
        "resolutions.file:notes/dir.md: That version can't be used here. Choose another."}},
      {"choices for units that are no conflict, sorted",
       {{"file", "notes/up.md", "local"},
        {"file", "notes/a.md", "local"},
        {"file", "notes/dir.md", "local"},
        {"file", "nowhere", "published"}},
       {": file:notes/up.md isn't a conflict in this update. Close this window and check for the update again.",
        ": file:nowhere isn't a conflict in this update. Close this window and check for the update again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<AcceptedUnits> got = Published(work, c.resolutions);
    ASSERT_FALSE(got.ok());
    // The error answers to two questions: its identity says that the choices were wrong, and the
    // list inside says which fields. Callers may rely on either.
    EXPECT_TRUE(base::Is(got.error(), kErrInvalidUpdateChoices));
    const auto* list = base::As<platform::formerrors::ListError>(got.error());
    ASSERT_NE(list, nullptr);
    std::vector<std::string> errors;
    for (const auto& e : list->list().errors) errors.push_back(e.field + ": " + e.message);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(UpdateOutcomeTest, TakenUnitsGiveTheirWritesAndSkillState) {
  UpdateWork work = OutcomeWorld().Plan();
  // Both steps on the same plan, with just the choice for notes/a.md left open. notes/dir.md has
  // to be answered too, and local is its only option; without it Published would refuse.
  auto outcome = [&](std::string a_choice) {
    base::Result<AcceptedUnits> taken =
        Published(work, {{"file", "notes/a.md", a_choice}, {"file", "notes/dir.md", "local"}});
    EXPECT_THAT(taken, IsOk());
    base::Result<UpdateOutcome> out = Outcome(work, *taken);
    EXPECT_THAT(out, IsOk());
    return *out;
  };
  UpdateOutcome local = outcome("local");
  std::vector<std::string> paths;
  for (const UpdateWrite& w : local.writes) paths.push_back(w.path);
  // Units without a conflict are taken without asking. The identical notes/same.md needs no write,
  // and the two conflicts kept as local give none either.
  EXPECT_THAT(paths, ElementsAre("agents/scout/agent.json", "notes/up.md", "skills/new/SKILL.md"));
  EXPECT_THAT(local.new_agent_ids, ElementsAre("scout"));
  ASSERT_TRUE(local.skill_state.has_value());
  // This is the complete new Skill state, not a list of changes: the new Skill's access is added
  // in sorted form, and the existing entry for tarvo-writing-style is still there.
  EXPECT_EQ(local.skill_state->assignments.at("tarvo-new"), (package::SkillAssignment{false, {"main", "scout"}, {}}));
  EXPECT_EQ(local.skill_state->assignments.at("tarvo-writing-style"), (package::SkillAssignment{false, {"main"}, {}}));
  // Neither side set an order, so it stays unset. An empty order in its place would be a different
  // state.
  EXPECT_FALSE(local.skill_state->group_order.has_value());

  UpdateOutcome published = outcome("published");
  paths.clear();
  for (const UpdateWrite& w : published.writes) paths.push_back(w.path);
  EXPECT_THAT(paths, ElementsAre("agents/scout/agent.json", "notes/a.md", "notes/up.md", "skills/new/SKILL.md"));

  // An Agent whose agent.json is already there is no new Agent, whichever version is kept.
  World existing;
  existing.target.agents.push_back(AgentManifest{"scout", "Scout", "personal"});
  existing.target.files["agents/scout/agent.json"] = AgentJSON("scout", "Scout");
  existing.local.File("agents/scout/agent.json", AgentJSON("scout", "My scout"));
  UpdateWork replaced = existing.Plan();
  base::Result<AcceptedUnits> replace = Published(replaced, {{"agent", "scout", "published"}});
  ASSERT_THAT(replace, IsOk());
  base::Result<UpdateOutcome> replacing = Outcome(replaced, *replace);
  ASSERT_THAT(replacing, IsOk());
  // The user's agent.json is overwritten, so there is a write, but the Agent was there before. It
  // is therefore not listed among the new IDs.
  EXPECT_EQ(replacing->writes.size(), 1u);
  EXPECT_THAT(replacing->new_agent_ids, IsEmpty());

  // Only plain files taken: no Skill state to write.
  World plain;
  plain.target.files["notes/up.md"] = "up\n";
  UpdateWork files = plain.Plan();
  // With no conflicts in the plan, an empty list of choices is complete.
  UpdateOutcome none = *Outcome(files, *Published(files, {}));
  EXPECT_EQ(none.writes.size(), 1u);
  EXPECT_FALSE(none.skill_state.has_value());
  EXPECT_THAT(none.new_agent_ids, IsEmpty());
}

// Published checks each choice by itself and accepts this one, since the plan offers it. Outcome
// then looks at the combined result, finds that the user's Agent mine would sit in a Group that is
// gone, and refuses. Both steps are needed before anything is written.
TEST(UpdateOutcomeTest, StrandingRefusesTheChoices) {
  World w;
  w.target.groups.clear();
  w.target.files.erase("groups/team/group.json");
  w.local.structure.agent_groups["mine"] = "team";
  w.target.agents[1].group_id = "";
  w.target.files["agents/main/agent.json"] = AgentJSON("main", "Main");
  UpdateWork work = w.Plan();
  base::Result<AcceptedUnits> taken = Published(work, {{"file", "groups/team/group.json", "published"}});
  ASSERT_THAT(taken, IsOk());
  base::Result<UpdateOutcome> out = Outcome(work, *taken);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(base::Is(out.error(), kErrInvalidUpdateChoices));
  const auto* list = base::As<platform::formerrors::ListError>(out.error());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->list().errors.size(), 1u);
  // The error is tied to the removal of the Group, the conflict the user can answer differently.
  // mine is in no package and has no unit of its own to point at.
  EXPECT_EQ(list->list().errors[0].field, "resolutions.file:groups/team/group.json");
}

}  // namespace
}  // namespace domain::profiles::update_plan_test
