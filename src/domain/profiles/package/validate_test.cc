/*
 * Checks that package validation accepts well-formed packages and refuses damaged ones with a
 * fixed message and error kind. A builder extends the small test package into a richer one, and a
 * table of changes then spoils or extends a fresh copy for each row. After a change the package is
 * normally sealed again, so that stale digests do not hide the check under test; rows about the
 * inventory or the digests leave it unsealed. Separate tests cover the newer-format error, the
 * combined limit on files and links, managed pictures, and the digest and Skill ID rules.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/matchers.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/public/package/test_package.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::package {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::AgentJSON;
using testing::OrderJSON;
using testing::PutFile;
using testing::RemoveFile;
using testing::Seal;

// Starts the text of every refusal of kind kErrInvalidPackage expected below. The newer-format
// error has its own text without it.
constexpr std::string_view kPrefix = "profiles: invalid Published Profile package: ";

// Agent main, Agent scout in Group team (with the sub-Group field), a Skill in the Skill
// Group tools assigned to scout, and a note.
Package RichPackage() {
  // The small package already brings Agent main and notes/readme.md. With the files added below
  // the total comes to 13, a number that the "payload missing" message repeats, so adding a file
  // here changes that expected text.
  Package pkg = testing::SmallPackage();
  pkg.manifest.agents.push_back(AgentManifest{"scout", "Scout", "business", "", "team"});
  // Groups are listed by ID, so field stands before team although team is its parent. The
  // directory below follows the other rule: a parent comes before its sub-Group, and a Group
  // before its Agents.
  pkg.manifest.groups = {GroupManifest{"field", "Field", "", "team"}, GroupManifest{"team", "Team", "🧭"}};
  pkg.manifest.directory = {DirectoryItem{"agent", "main"}, DirectoryItem{"group", "team"},
                            DirectoryItem{"group", "field"}, DirectoryItem{"agent", "scout"}};
  // The ID is built from the path: skills/tools/lint gives tarvo-tools-lint. The Skill is not
  // global, which is what allows it to name scout as an assigned Agent.
  pkg.manifest.skills = {
      SkillManifest{"tarvo-tools-lint", "skills/tools/lint", false, std::vector<std::string>{"scout"}, {}}};
  // The identity file has to repeat the ID, name, context and Group of the manifest entry. The key
  // "extra" has no counterpart there, and the package still passes, so unknown keys are tolerated.
  PutFile(pkg, "agents/scout/agent.json",
          R"({"id":"scout","name":"Scout","context":"business","group":"team","extra":1})");
  PutFile(pkg, "agents/scout/AGENTS.md", "a");
  PutFile(pkg, "agents/scout/SOUL.md", "s");
  PutFile(pkg, "agents/scout/MEMORY.md", "m");
  PutFile(pkg, "groups/team/group.json", R"({"id":"team","name":"Team","emoji":"🧭"})", 0600);
  PutFile(pkg, "groups/field/group.json", R"({"id":"field","name":"Field","parent":"team"})", 0600);
  // Built from the directory itself, because validation compares this file with the directory. It
  // must come after the directory has its final value.
  PutFile(pkg, "groups/order.json", OrderJSON(pkg.manifest.directory), 0600);
  PutFile(pkg, "skills/tools/lint/SKILL.md", "---\nname: lint\n---\n");
  // Sealing comes last: the recorded digest covers the inventory and the presentation, so a later
  // change to either needs another Seal before the package passes.
  Seal(pkg);
  return pkg;
}

// Returns a reference into the manifest's vector so that a case can edit the entry in place.
// Adding or removing files may invalidate it, so use it at once.
FileManifest& ManifestOf(Package& pkg, std::string_view path) {
  for (FileManifest& f : pkg.manifest.files) {
    if (f.path == path) return f;
  }
  // There is no entry to return a reference to, so a mistyped path in a case stops the test
  // program instead of letting the case run without its change.
  std::abort();
}
// The counterpart of ManifestOf for the payloads. Editing through it leaves the declared size and
// SHA-256 as they were, which is how cases make the content and the manifest disagree.
PackageFile& PayloadOf(Package& pkg, std::string_view path) {
  for (PackageFile& f : pkg.files) {
    if (f.path == path) return f;
  }
  std::abort();
}

// Appends without sorting, so callers add links in path order unless the wrong order is the point.
// The target is kept as written and is read relative to the folder that holds the link.
void AddLink(Package& pkg, std::string path, std::string target) {
  pkg.manifest.links.push_back(LinkManifest{std::move(path), std::move(target)});
}

// The baseline for the table below: if the rich package did not pass unchanged, a refusal there
// would say nothing about the change that was made.
TEST(ValidatePackage, SmallAndRichPackagesPass) {
  EXPECT_THAT(ValidatePackage(testing::SmallPackage()), IsOk());
  EXPECT_THAT(ValidatePackage(RichPackage()), IsOk());
}

// Format 3 lies above the supported range of 1 through 2. The empty name and the null links would
// each be refused as invalid, yet the result must be the other error kind, so the format has to be
// judged first. Format 0 is different: the table expects it to be an invalid package.
TEST(ValidatePackage, NewerFormatWinsOverEveryOtherFault) {
  Package pkg = RichPackage();
  pkg.format_version = 3;
  pkg.presentation.name = "";
  pkg.manifest.absent.links = true;
  base::Error err = ValidatePackage(pkg);
  EXPECT_THAT(err, ErrorIs(&kErrPackageNeedsUpdate));
  EXPECT_THAT(err, ErrorText("profiles: newer Published Profile package requires an app update"));
  EXPECT_FALSE(base::Is(err, kErrInvalidPackage));
}

// Each case changes the rich package and names the one message validation must give.
TEST(ValidatePackage, EachCheckRefusesWithItsMessage) {
  // One row of the table. The flag stands last and has a default, so only rows that must stay
  // unsealed spell it out.
  struct Case {
    const char* name;
    std::function<void(Package&)> change;
    std::string want;    // without the prefix; empty: the package passes
    bool reseal = true;  // false: the change breaks the file manifest or the digest on purpose
  };
  // Exactly the largest size a single file may have, 8388608 bytes. Some changes capture it by
  // reference, so it has to be declared before the table and outlive it.
  const std::string big(kMaxFileBytes, 'x');
  // The rich package has format 1. Rows about format 2 fields therefore raise format_version
  // first; without that, the message asking for format 2 would come instead of the one they want.
  const Case cases[] = {
      {"format 0", [](Package& p) { p.format_version = 0; },
       "unsupported package format 0; supported formats are 1 through 2"},
      {"name with trailing blank",
       [](Package& p) {
         p.presentation.name = "Field ";
         Seal(p);
       },
       "invalid presentation: check the Profile name, color, and image reference (embedded image data is not "
       "publishable)"},
      {"embedded image",
       [](Package& p) {
         p.presentation.image = "data:image/png;base64,AAAA";
         Seal(p);
       },
       "invalid presentation: check the Profile name, color, and image reference (embedded image data is not "
       "publishable)"},
      {"links null", [](Package& p) { p.manifest.absent.links = true; },
       "manifest collections must be explicit: agents, groups, directory, skills, files, and links must be present, "
       "even when empty"},
      {"no files",
       [](Package& p) {
         // Both lists are emptied, so the counts agree at 0 and 0 and the refusal comes from the
         // rule that at least one file is required.
         p.files.clear();
         p.manifest.files.clear();
       },
       "file inventory is invalid: 0 declared files, 0 file payloads, and 0 symbolic links; at least one file is "
       "required and the combined limit is 2048"},
      {"payload missing", [](Package& p) { p.files.pop_back(); },
       "file inventory is invalid: 13 declared files, 12 file payloads, and 0 symbolic links; at least one file is "
       "required and the combined limit is 2048",
       false},
      // Identities.
      {"bad Agent ID",
       [](Package& p) {
         p.manifest.agents[1].id = "Scout";
         Seal(p);
       },
       "Agent identities are invalid for Agent \"Scout\": check its ID, name \"Scout\", context \"business\", Group "
       "\"team\", and duplicate or out-of-order IDs"},
      {"Agents out of order", [](Package& p) { std::swap(p.manifest.agents[0], p.manifest.agents[1]); },
       "Agent identities are invalid for Agent \"main\": check its ID, name \"Main\", context \"personal\", Group "
       "\"\", and duplicate or out-of-order IDs"},
      {"no main Agent",
       [](Package& p) {
         // Main leaves the directory as well, so the directory does not go on naming an Agent that
         // no longer exists.
         p.manifest.agents.erase(p.manifest.agents.begin());
         p.manifest.directory.erase(p.manifest.directory.begin());
       },
       "main Agent is required"},
      {"Group name with blank", [](Package& p) { p.manifest.groups[1].name = " Team"; },
       "Group identities are invalid for Group \"team\": check its name \" Team\", parent \"\", and duplicate or "
       "out-of-order IDs"},
      {"directory duplicate",
       [](Package& p) {
         // The directory rows leave groups/order.json as it was. They still get their own
         // messages, so the directory is checked in itself before it is compared with that file.
         p.manifest.directory.push_back(DirectoryItem{"agent", "main"});
       },
       "Group directory contains duplicate items: \"agent:main\" in groups/order.json"},
      {"directory unknown Agent", [](Package& p) { p.manifest.directory[0].id = "ghost"; },
       "Group directory names unknown Agent \"ghost\" in groups/order.json"},
      {"directory unknown Group", [](Package& p) { p.manifest.directory[1].id = "ghost"; },
       "Group directory names unknown Group \"ghost\" in groups/order.json"},
      {"directory bad kind", [](Package& p) { p.manifest.directory[1].kind = "folder"; },
       "Group directory item kind is invalid: \"team\" has kind \"folder\" in groups/order.json; expected agent or "
       "group"},
      {"directory incomplete", [](Package& p) { p.manifest.directory.pop_back(); },
       "Group directory is incomplete in groups/order.json: contains 1 of 2 Agents and 2 of 2 Groups"},
      {"sub-Group of a sub-Group",
       [](Package& p) {
         // Putting deep in front keeps the Groups sorted: deep, field, team. It also gets a
         // directory item after its parent, which leaves the nesting as the thing refused: field
         // already has the parent team.
         p.manifest.groups.insert(p.manifest.groups.begin(), GroupManifest{"deep", "Deep", "", "field"});
         p.manifest.directory.push_back(DirectoryItem{"group", "deep"});
       },
       "Group nesting is invalid: Group \"deep\" names parent \"field\"; the parent must exist, differ from the "
       "Group, and have no parent itself"},
      {"Agent before its Group",
       [](Package& p) {
         // All four items are still there, so the directory is complete; only the order is wrong,
         // with scout standing before its Group team.
         p.manifest.directory = {DirectoryItem{"agent", "main"}, DirectoryItem{"agent", "scout"},
                                 DirectoryItem{"group", "team"}, DirectoryItem{"group", "field"}};
       },
       "Agent appears before its Group in canonical order: Agent \"scout\", Group \"team\" in groups/order.json"},
      {"Group before its parent",
       [](Package& p) {
         p.manifest.directory = {DirectoryItem{"agent", "main"}, DirectoryItem{"group", "field"},
                                 DirectoryItem{"group", "team"}, DirectoryItem{"agent", "scout"}};
       },
       "Group appears before its parent in canonical order: Group \"field\", parent \"team\" in groups/order.json"},
      {"Agent Group assignment in format 1", [](Package& p) { p.manifest.skills[0].agent_group_ids = {"team"}; },
       "Skill assignments to Agent Groups are invalid for \"tarvo-tools-lint\": [team]; require format 2, "
       "non-global assignment, and unique sorted Group IDs"},
      {"unknown Agent Group",
       [](Package& p) {
         // Format 2 permits Agent Groups on a Skill, so validation gets as far as looking up
         // "ghost" among the declared Groups.
         p.format_version = 2;
         p.manifest.skills[0].agent_group_ids = {"ghost"};
       },
       "Skill assignment names unknown Agent Group: Skill \"tarvo-tools-lint\" names Group \"ghost\""},
      {"global Skill with Agents", [](Package& p) { p.manifest.skills[0].global = true; },
       "Skill identities or assignments are invalid for \"tarvo-tools-lint\" at \"skills/tools/lint\": check the "
       "Skill ID, duplicate or out-of-order IDs, and Agent assignments [scout] (global=true)"},
      {"Skill ID of another root", [](Package& p) { p.manifest.skills[0].id = "tarvo-lint"; },
       "Skill identities or assignments are invalid for \"tarvo-lint\" at \"skills/tools/lint\": check the Skill "
       "ID, duplicate or out-of-order IDs, and Agent assignments [scout] (global=false)"},
      {"unknown assigned Agent", [](Package& p) { p.manifest.skills[0].agent_ids = std::vector<std::string>{"zed"}; },
       "Skill assignment names unknown Agent: Skill \"tarvo-tools-lint\" names Agent \"zed\""},
      // Identity files.
      {"managed Profile image missing",
       [](Package& p) { p.presentation.image = "image-" + std::string(64, 'a') + ".png"; },
       "Profile image is missing or invalid: \"image-" + std::string(64, 'a') + ".png\""},
      {"Agent file missing", [](Package& p) { RemoveFile(p, "agents/scout/SOUL.md"); },
       "Agent is incomplete: required file \"agents/scout/SOUL.md\" is missing"},
      {"agent.json of another Agent",
       [](Package& p) { PutFile(p, "agents/scout/agent.json", AgentJSON("main", "Scout")); },
       "Agent identity does not match: \"agents/scout/agent.json\" must contain valid JSON with the matching Agent "
       "ID, user type, name, and context"},
      {"agent.json not JSON", [](Package& p) { PutFile(p, "agents/scout/agent.json", "{"); },
       "Agent identity does not match: \"agents/scout/agent.json\" must contain valid JSON with the matching Agent "
       "ID, user type, name, and context"},
      {"empty context against business",
       [](Package& p) { PutFile(p, "agents/scout/agent.json", R"({"id":"scout","name":"Scout","group":"team"})"); },
       "Agent manifest does not match identity file \"agents/scout/agent.json\"; prepare a fresh review of the Agent"},
      {"empty context against personal",
       [](Package& p) { PutFile(p, "agents/main/agent.json", R"({"id":"main","name":"Main"})"); }, ""},
      {"managed avatar missing",
       [](Package& p) {
         // The avatar name goes into both the manifest and agent.json, so the two agree and the
         // identity check passes. What remains is that no picture is stored under that name in the
         // Agent's folder.
         std::string avatar = "avatar-" + std::string(64, 'b') + ".jpg";
         p.manifest.agents[0].avatar = avatar;
         PutFile(p, "agents/main/agent.json", R"({"id":"main","name":"Main","display":{"avatar":")" + avatar + "\"}}");
       },
       "Agent image is missing or invalid: \"agents/main/avatar-" + std::string(64, 'b') + ".jpg\""},
      {"group.json with another parent",
       [](Package& p) { PutFile(p, "groups/field/group.json", R"({"id":"field","name":"Field"})"); },
       "Group identity does not match: \"groups/field/group.json\" must contain valid JSON matching the Group ID, "
       "name, emoji, and parent \"team\""},
      {"SKILL.md missing", [](Package& p) { RemoveFile(p, "skills/tools/lint/SKILL.md"); },
       "Skill lacks SKILL.md: required file \"skills/tools/lint/SKILL.md\" is missing"},
      {"order.json differs", [](Package& p) { PutFile(p, "groups/order.json", R"({"version":1,"items":[]})", 0600); },
       "canonical Group order does not match: groups/order.json must contain version 1 and the reviewed Agent and "
       "Group order"},
      // Skill Group order and names.
      {"Skill Group order in format 1", [](Package& p) { p.manifest.skill_group_order = {"tools"}; },
       "Skill Group order requires format 2"},
      {"Skill Group order too long",
       [](Package& p) {
         // The only Skill lies in tools, so one Group is populated. Two names against one Group is
         // refused as a whole, before the unknown name "other" is reported.
         p.format_version = 2;
         p.manifest.skill_group_order = {"tools", "other"};
       },
       "Skill Group order must cover populated Groups exactly once: order [tools other], populated Groups "
       "map[tools:true]"},
      {"Skill Group order names an empty Group",
       [](Package& p) {
         // One name against one populated Group has the right length, so this row reaches the
         // check of the name itself.
         p.format_version = 2;
         p.manifest.skill_group_order = {"other"};
       },
       "Skill Group order names an empty, unknown, or duplicate Group: \"other\""},
      {"Skill Group names in format 1",
       [](Package& p) {
         p.manifest.skill_group_names = {{"tools", "Tools"}};
       },
       "Skill Group names require format 2"},
      {"Skill Group name with a tab",
       [](Package& p) {
         p.format_version = 2;
         p.manifest.skill_group_names = {{"tools", "To\tols"}};
       },
       "Skill Group names must name populated Groups with nonempty display names: Group \"tools\", name "
       "\"To\\tols\""},
      // Files.
      {"files out of order",
       [](Package& p) {
         // Manifest entries and payloads are swapped together, so each payload still stands beside
         // its own entry and only the sort order is broken. Sorting is by byte, which puts
         // AGENTS.md before MEMORY.md.
         std::swap(p.manifest.files[0], p.manifest.files[1]);
         std::swap(p.files[0], p.files[1]);
       },
       "file paths are not uniquely sorted: \"agents/main/AGENTS.md\" follows \"agents/main/MEMORY.md\"", false},
      {"unsafe path", [](Package& p) { PutFile(p, "a//b", ""); },
       "unsafe path \"a//b\"; package paths must be relative, normalized, and contain no backslashes or parent "
       "traversal"},
      {"case collision",
       [](Package& p) {
         // The two paths differ only by case. In byte order "Notes/A.md" comes first, so the
         // collision is found at "notes/a.md", which the message names first.
         PutFile(p, "notes/a.md", "1");
         PutFile(p, "Notes/A.md", "2");
       },
       "file paths collide on supported filesystems: \"notes/a.md\" and \"Notes/A.md\"; rename one so neither "
       "differs only by case nor contains the other"},
      {"file and folder collide",
       [](Package& p) {
         // The name docs would have to be a file and a folder at once, which a filesystem cannot
         // hold.
         PutFile(p, "docs", "1");
         PutFile(p, "docs/readme.md", "2");
       },
       "file paths collide on supported filesystems: \"docs/readme.md\" and \"docs\"; rename one so neither differs "
       "only by case nor contains the other"},
      {"no collision across folders",
       [](Package& p) {
         // Near misses that must pass: a folder that differs from agents only by case but holds no
         // clashing path, two dots inside a name that is not a parent step, and a name with a
         // leading dot.
         PutFile(p, "Agents/x", "1");
         PutFile(p, "a..b", "2");
         PutFile(p, ".hidden", "3");
       },
       ""},
      {"file of exactly 8 MiB", [&big](Package& p) { PutFile(p, "big.bin", big); }, ""},
      {"mode 0", [](Package& p) { ManifestOf(p, "notes/readme.md").mode = 0; },
       "invalid file metadata for \"notes/readme.md\": size 15 bytes (limit 8388608), mode 0 (must be nonzero "
       "permissions within 0777), SHA-256 must be 64 lowercase hex characters",
       false},
      {"mode with the sticky bit", [](Package& p) { ManifestOf(p, "notes/readme.md").mode = 01644; },
       "invalid file metadata for \"notes/readme.md\": size 15 bytes (limit 8388608), mode 01644 (must be nonzero "
       "permissions within 0777), SHA-256 must be 64 lowercase hex characters",
       false},
      {"uppercase digest",
       [](Package& p) {
         // The value is the same digest in capitals, so the refusal concerns its spelling and not
         // the content. The cast to unsigned char is needed because std::toupper is undefined for
         // negative values other than EOF.
         std::string& sha = ManifestOf(p, "notes/readme.md").sha256;
         for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid file metadata for \"notes/readme.md\": size 15 bytes (limit 8388608), mode 0644 (must be nonzero "
       "permissions within 0777), SHA-256 must be 64 lowercase hex characters",
       false},
      {"payload of another length", [](Package& p) { PayloadOf(p, "notes/readme.md").content += "!"; },
       "file payload does not match manifest for \"notes/readme.md\": received \"notes/readme.md\" with 16 bytes, "
       "expected 15 bytes",
       false},
      // A changed file fails its own digest before the content digest is compared.
      {"payload changed in place", [](Package& p) { PayloadOf(p, "notes/readme.md").content[0] = 'r'; },
       "file digest does not match for \"notes/readme.md\"; its contents differ from the reviewed package", false},
      {"content over 64 MiB",
       [&big](Package& p) {
         // Eight files of 8388608 bytes make 67108864, exactly the limit, and each is allowed by
         // itself. The files under agents/ sort ahead of them and add 173 bytes, so the running
         // total passes the limit at "big/7" with 67109037.
         for (int i = 0; i < 8; ++i) PutFile(p, "big/" + std::to_string(i), big);
       },
       "package content is too large: at least 67109037 bytes after \"big/7\"; limit 67108864 bytes"},
      // Links.
      {"links out of order",
       [](Package& p) {
         // The targets are an existing folder, so only the order z, y is wrong. The row stays
         // unsealed to keep that order.
         AddLink(p, "z", "notes");
         AddLink(p, "y", "notes");
       },
       "link paths are not uniquely sorted: \"y\" follows \"z\"", false},
      {"link collides with a file", [](Package& p) { AddLink(p, "NOTES", "agents"); },
       "package paths collide on supported filesystems: \"NOTES\" and \"notes/readme.md\"; rename one so neither "
       "differs only by case nor contains the other"},
      {"link leaves the Profile", [](Package& p) { AddLink(p, "notes/out", "../../elsewhere"); },
       "symbolic link target is unsafe: \"notes/out\" points to \"../../elsewhere\"; use a relative target inside "
       "the Profile"},
      {"link target not normalised", [](Package& p) { AddLink(p, "notes/l", "./readme.md"); },
       "symbolic link target is unsafe: \"notes/l\" points to \"./readme.md\"; use a relative target inside the "
       "Profile"},
      {"link into a protected path", [](Package& p) { AddLink(p, "notes/l", "../agents/main/memory"); },
       "symbolic link crosses a protected or recursive path: \"notes/l\" points to \"../agents/main/memory\" "
       "(resolved to \"agents/main/memory\"); point it to publishable content outside its own parent chain"},
      {"link into the assistant's folder", [](Package& p) { AddLink(p, "notes/l", "../agents/Assistant/SOUL.md"); },
       "symbolic link crosses a protected or recursive path: \"notes/l\" points to \"../agents/Assistant/SOUL.md\" "
       "(resolved to \"agents/Assistant/SOUL.md\"); point it to publishable content outside its own parent chain"},
      {"link to its own parent chain",
       [](Package& p) {
         // From x/y the target ".." resolves to x, the folder that contains the link, so following
         // it would lead round in a circle.
         PutFile(p, "x/y/file", "f");
         AddLink(p, "x/y/l", "..");
       },
       "symbolic link crosses a protected or recursive path: \"x/y/l\" points to \"..\" (resolved to \"x\"); point "
       "it to publishable content outside its own parent chain"},
      {"link target absent", [](Package& p) { AddLink(p, "notes/l", "missing.md"); },
       "symbolic link target is absent: \"notes/l\" points to \"notes/missing.md\", which is not included in this "
       "package"},
      {"link cycle",
       [](Package& p) {
         // Each target exists as the path of the other link, so neither counts as absent; only
         // following the chain shows that it never ends at a file or folder.
         AddLink(p, "a", "b");
         AddLink(p, "b", "a");
       },
       "symbolic link cycle: \"a\" points to \"b\" and eventually back to itself; remove or redirect the link"},
      {"links to a folder and through a chain",
       [](Package& p) {
         // A folder has no entry of its own: notes counts as present because notes/readme.md lies
         // in it. The chain from first through second ends at a file, so it is no cycle.
         AddLink(p, "docs", "notes");
         AddLink(p, "first", "second");
         AddLink(p, "second", "notes/readme.md");
       },
       ""},
      // Digest, protected files.
      {"colour changed after capture", [](Package& p) { p.presentation.color = "#000000"; },
       "content digest does not match: the package inventory or presentation differs from its recorded checksum; "
       "prepare a fresh review",
       false},
      {"protected file", [](Package& p) { PutFile(p, "state/secret.json", "{}"); },
       "protected local path \"state/secret.json\" must not be included in a Published Profile"},
      {"the assistant's files", [](Package& p) { PutFile(p, "agents/assistant/SOUL.md", "Halvor"); },
       "protected local path \"agents/assistant/SOUL.md\" must not be included in a Published Profile"},
  };
  for (const Case& c : cases) {
    // Built anew for every row, so no change carries over into the next one.
    Package pkg = RichPackage();
    c.change(pkg);
    // Runs after the change and brings the digests back in line with it, so the refusal comes from
    // the rule that the row names.
    if (c.reseal) Seal(pkg);
    base::Error err = ValidatePackage(pkg);
    if (c.want.empty()) {
      EXPECT_THAT(err, IsOk()) << c.name;
    } else {
      // The prefix becomes a std::string first because a string_view cannot be joined to a string
      // with +.
      EXPECT_THAT(err, ErrorText(std::string(kPrefix) + c.want)) << c.name;
      // The kind is checked as well as the text, since it is what separates a broken package from
      // one that needs an app update.
      EXPECT_THAT(err, ErrorIs(&kErrInvalidPackage)) << c.name;
    }
  }
}

// Files and links share one limit of 2048: 2000 files with 48 links reach it exactly and pass, and
// a 49th link makes 2049 and is refused.
TEST(ValidatePackage, InventoryLimitCountsFilesAndLinks) {
  auto build = [](int files, int links) {
    Package pkg = testing::SmallPackage();
    // The loop runs until the package holds the wanted total, so the files of the small package
    // count towards it and i serves only to make new names.
    for (int i = 0; static_cast<int>(pkg.files.size()) < files; ++i) PutFile(pkg, "f/" + std::to_string(i), "");
    for (int i = 0; i < links; ++i) {
      // Links are appended by number, so l/10 comes after l/9, which is not path order; the
      // function relies on Seal to leave them sorted.
      pkg.manifest.links.push_back(LinkManifest{"l/" + std::to_string(i), "../notes/readme.md"});
    }
    Seal(pkg);
    return pkg;
  };
  EXPECT_THAT(ValidatePackage(build(2000, 48)), IsOk());
  EXPECT_THAT(ValidatePackage(build(2000, 49)),
              ErrorText(std::string(kPrefix) +
                        "file inventory is invalid: 2000 declared files, 2000 file payloads, and 49 symbolic links; "
                        "at least one file is required and the combined limit is 2048"));
}

TEST(ValidatePackage, ManagedImagesMustBeStoredPictures) {
  // A real stored picture passes; the same name over other bytes does not.
  std::string png = platform::imageasset::PrepareBytes(testing::TinyPNG()).value().bytes();
  // The name carries the SHA-256 of the stored bytes, so it fits this content and no other.
  std::string name = "image-" + platform::digest::Sha256Hex(png) + ".png";
  Package pkg = testing::SmallPackage();
  pkg.presentation.image = name;
  PutFile(pkg, name, png);
  Seal(pkg);
  EXPECT_THAT(ValidatePackage(pkg), IsOk());
  // Replaces the content under the same name. Sealing again makes the inventory agree with the
  // longer bytes, so the refusal comes from the picture check and not from a digest mismatch in
  // the manifest.
  PutFile(pkg, name, png + "x");
  Seal(pkg);
  EXPECT_THAT(ValidatePackage(pkg),
              ErrorText(std::string(kPrefix) + "Profile image is missing or invalid: \"" + name + "\""));
}

// A digest is exactly 64 characters from 0-9 and a-f. A Skill ID is "tarvo-" followed by the path
// parts below skills/, joined by hyphens: one part, or a Group and a Skill. Three parts, another
// root folder or a capital letter are refused, even where the ID repeats the path.
TEST(ValidatePackage, HexDigestsAndSkillIDs) {
  EXPECT_TRUE(ValidHexDigest(std::string(64, 'f')));
  EXPECT_FALSE(ValidHexDigest(std::string(64, 'F')));
  EXPECT_FALSE(ValidHexDigest(std::string(63, 'a')));
  EXPECT_FALSE(ValidHexDigest(std::string(64, 'g')));
  EXPECT_TRUE(ValidSkillID("tarvo-lint", "skills/lint"));
  EXPECT_TRUE(ValidSkillID("tarvo-tools-lint", "skills/tools/lint"));
  EXPECT_FALSE(ValidSkillID("tarvo-lint", "skills/tools/lint"));
  EXPECT_FALSE(ValidSkillID("tarvo-a-b-c", "skills/a/b/c"));
  EXPECT_FALSE(ValidSkillID("tarvo-lint", "other/lint"));
  EXPECT_FALSE(ValidSkillID("tarvo-Lint", "skills/Lint"));
}

}  // namespace
}  // namespace domain::profiles::package
