// Review rows, counts, metadata rows and file previews over small packages built here, and the
// publish review page as JSON goldens (TW_UPDATE_GOLDENS=1 writes them again): a first publish,
// version 7 with one of each change, moved Skills, mode-only changes and namesakes. Every diff
// a golden page can show is fed to `patch`.

#include "domain/profiles/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/test_package.h"
#include "domain/profiles/review_test_support.h"

namespace domain::profiles {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::ExpectPatchApplies;
using ::testing::Field;
namespace pkgt = package::testing;
using package::FileManifest;
using package::LinkManifest;

// --- a Profile package in a few lines ---

package::SkillManifest SkillAt(std::string id, std::string root, std::vector<std::string> agents = {},
                               bool global = false, std::vector<std::string> groups = {}) {
  package::SkillManifest s{std::move(id), std::move(root), global, std::nullopt, std::move(groups)};
  // An empty list stays nullopt instead of an empty vector, so a Skill that names no Agent keeps
  // `agent_ids` unset, while group IDs are an ordinary list that may be empty.
  if (!agents.empty()) s.agent_ids = std::move(agents);
  return s;
}

// Field Notes at version 7: Agents main and ada (in research), Groups research and ops, an
// ungrouped Skill for main and a global one in the Skill Group "writing", some notes and a link.
package::Package FieldNotes() {
  package::Package pkg = pkgt::SmallPackage();
  package::PackageManifest& m = pkg.manifest;
  m.agents.push_back(package::AgentManifest{"ada", "Ada", "business", "Writer", "research", "\u270d"});
  // Tests below edit Agents by position: once sorted, `agents[0]` is ada and `agents[1]` is main.
  // Adding an Agent here whose ID sorts before these shifts those edits onto the wrong Agent.
  std::sort(m.agents.begin(), m.agents.end(), [](auto& a, auto& b) { return a.id < b.id; });
  // Listed in ID order, so `groups[0]` is ops and `groups[1]` is research wherever a test edits
  // them by index.
  m.groups = {package::GroupManifest{"ops", "Ops"}, package::GroupManifest{"research", "Research", "\U0001F52C"}};
  // Unlike the other lists this one is not sorted: its sequence is the order the Profile shows,
  // and "order changed" rows come from moving entries in it.
  m.directory = {{"agent", "main"}, {"group", "research"}, {"agent", "ada"}, {"group", "ops"}};
  // `skills[0]` is the ungrouped Skill and `skills[1]` the global one. The folder in the root
  // decides the group: "skills/writing/draft" belongs to "writing", "skills/notes" to none.
  m.skills = {SkillAt("tarvo-notes", "skills/notes", {"main"}),
              SkillAt("tarvo-writing-draft", "skills/writing/draft", {}, true)};
  m.skill_group_order = {"writing"};
  m.skill_group_names = {{"writing", "Writing"}};
  for (const char* id : {"ada"}) {
    std::string dir = std::string("agents/") + id + "/";
    pkgt::PutFile(pkg, dir + "agent.json", pkgt::AgentJSON(id, "Ada", "business"));
    pkgt::PutFile(pkg, dir + "AGENTS.md", "# Ada\nWrites the weekly notes.\n");
    pkgt::PutFile(pkg, dir + "SOUL.md", "Warm.\n");
    pkgt::PutFile(pkg, dir + "MEMORY.md", "");
  }
  pkgt::PutFile(pkg, "groups/ops/group.json", "{\"id\":\"ops\",\"name\":\"Ops\"}\n");
  pkgt::PutFile(pkg, "groups/research/group.json", "{\"id\":\"research\",\"name\":\"Research\"}\n");
  // The order file is generated from `m.directory`, so the directory must be filled in before this
  // line or the file and the manifest disagree.
  pkgt::PutFile(pkg, "groups/order.json", pkgt::OrderJSON(m.directory), 0600);
  pkgt::PutFile(pkg, "skills/notes/SKILL.md", "---\nname: notes\ndescription: Keep notes.\n---\nKeep notes.\n");
  pkgt::PutFile(pkg, "skills/writing/draft/SKILL.md", "---\nname: draft\ndescription: Draft posts.\n---\nDraft.\n");
  // Mode 0755 is the starting point of the mode-only cases, which put the same text back with
  // 0644.
  pkgt::PutFile(pkg, "skills/writing/draft/run.sh", "#!/bin/sh\necho draft\n", 0755);
  pkgt::PutFile(pkg, "README.md", "Field Notes\n");
  std::string readme;
  for (int i = 1; i <= 12; ++i) readme += "Note " + std::to_string(i) + "\n";
  pkgt::PutFile(pkg, "notes/readme.md", readme);
  // The target is relative to the link's own folder, so this one points at notes/readme.md.
  m.links = {LinkManifest{"notes/latest", "readme.md"}};
  pkgt::Seal(pkg);
  return pkg;
}

package::Package Changed(package::Package pkg, const std::function<void(package::Package&)>& edit) {
  // The package arrives by value, so the edit works on a private copy and the version it was made
  // from can still serve as the other side of a comparison. Sealing again afterwards covers
  // whatever the edit put in or took out.
  edit(pkg);
  pkgt::Seal(pkg);
  return pkg;
}

// The page of `next` as a capture would build it, its Skills described as `descriptions` says.
PushPreview PageOf(const package::Package& next, const std::map<std::string, std::string>& descriptions) {
  package::PackageDefinitions defs = package::DefinitionsFromPackage(next);
  // Only Skills named in `descriptions` are overridden; the others keep whatever the definitions
  // taken from the package say.
  for (package::SkillDefinition& s : defs.skills.skills) {
    if (auto d = descriptions.find(s.id); d != descriptions.end()) s.description = d->second;
  }
  return profiles::PreviewFromDefinitions("field-notes", next, defs.agents, defs.skills);
}

// The result refers into `rows`. Calling this on a temporary list works only while the field is
// read in the same expression; keeping the reference beyond that would dangle.
const DefinitionChange& Row(const std::vector<DefinitionChange>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const DefinitionChange& r) { return r.id == id; });
  if (it == rows.end()) {
    // A missing row is a non-fatal failure, so the static empty row is returned to let the
    // remaining expectations run. It is static because the function returns a reference.
    ADD_FAILURE() << "no row " << id;
    static const DefinitionChange none;
    return none;
  }
  return *it;
}

// One line per row, streamed into a failed expectation so that the whole list can be read at once.
std::string Details(const std::vector<DefinitionChange>& rows) {
  std::string out;
  for (const DefinitionChange& r : rows) out += r.id + ": " + r.detail + "\n";
  return out;
}

// --- rows ---

TEST(ReviewRowsTest, InventoryRowsStatusesAndTexts) {
  // The baseline of the cases: each variant differs from it in chosen fields only, the digest in
  // one, the mode in the next. `bigger` differs in size, mode and digest together.
  const FileManifest twelve{"f", 12, 0644, std::string(64, 'a')};
  FileManifest other_digest = twelve;
  other_digest.sha256 = std::string(64, 'b');
  FileManifest executable = twelve;
  executable.mode = 0755;
  FileManifest bigger{"f", 14, 0755, std::string(64, 'c')};
  FileManifest four{"f", 4, 0644, std::string(64, 'd')};
  struct Case {
    std::string name;
    std::vector<FileManifest> before_files, after_files;
    std::vector<LinkManifest> before_links, after_links;
    std::string status, size_label, kind;
    bool previewable;
  };
  // The label names the most telling difference. A size change wins over the mode and digest, so
  // "size and mode" reads only "12 B → 14 B"; with equal sizes, the text says whether the
  // permission or the contents changed. Switching between file and link counts as one changed row,
  // not a removal plus an addition, and it takes the kind of the new side.
  const std::vector<Case> cases = {
      {"added file", {}, {twelve}, {}, {}, "added", "12 B added", "file", true},
      {"removed file", {twelve}, {}, {}, {}, "removed", "12 B removed", "file", true},
      {"unchanged", {twelve}, {twelve}, {}, {}, "unchanged", "12 B", "file", true},
      {"mode only",
       {twelve},
       {executable},
       {},
       {},
       "changed",
       "12 B \u00b7 executable permission changed",
       "file",
       true},
      {"same size new digest",
       {twelve},
       {other_digest},
       {},
       {},
       "changed",
       "12 B \u00b7 contents changed",
       "file",
       true},
      {"size and mode", {twelve}, {bigger}, {}, {}, "changed", "12 B \u2192 14 B", "file", true},
      {"file to link", {twelve}, {}, {}, {{"f", "target"}}, "changed", "File \u2192 Link \u2192 target", "link", true},
      {"link to file", {}, {four}, {{"f", "target"}}, {}, "changed", "Link \u2192 File \u00b7 4 B", "file", true},
      {"link retargeted", {}, {}, {{"f", "a"}}, {{"f", "b"}}, "changed", "Link \u2192 a \u2192 b", "link", false},
      {"link added", {}, {}, {}, {{"f", "../shared"}}, "added", "Link \u2192 ../shared added", "link", false},
  };
  for (const Case& c : cases) {
    // Every case uses the single path "f", so exactly one row must come back even when one side
    // holds a file and the other a link.
    InventoryComparison got = InventoryChanges(c.before_files, c.after_files, c.before_links, c.after_links);
    // This has to be fatal: the checks below index `rows[0]`, which does not exist in an empty
    // list.
    ASSERT_EQ(got.rows.size(), 1u) << c.name;
    EXPECT_EQ(got.rows[0].status, c.status) << c.name;
    EXPECT_EQ(got.rows[0].size_label, c.size_label) << c.name;
    EXPECT_EQ(got.rows[0].entry_kind, c.kind) << c.name;
    EXPECT_EQ(got.rows[0].previewable, c.previewable) << c.name;
  }

  // Byte order of paths, folders and names, and the four counts.
  auto at = [](std::string path) { return FileManifest{std::move(path), 1, 0644, std::string(64, 'e')}; };
  // The next files are deliberately out of order, since the rows get their order from the
  // path-keyed map. Bytes decide: "README.md" precedes the lowercase names, and "a/b" precedes
  // "a0" because '/' is 0x2F and '0' is 0x30.
  InventoryComparison got = InventoryChanges(
      {at("a0"), at("gone")}, {at("agents/main/AGENTS.md"), at("a/b"), at("a0"), at("README.md"), at("x//y")}, {}, {});
  EXPECT_THAT(got.rows,
              ElementsAre(Field(&InventoryChange::path, "README.md"), Field(&InventoryChange::path, "a/b"),
                          Field(&InventoryChange::path, "a0"), Field(&InventoryChange::path, "agents/main/AGENTS.md"),
                          Field(&InventoryChange::path, "gone"), Field(&InventoryChange::path, "x//y")));
  EXPECT_TRUE(got.rows[0].folder_path.empty());
  EXPECT_EQ(got.rows[0].name, "README.md");
  EXPECT_THAT(got.rows[3].folder_path, ElementsAre("agents", "main"));
  EXPECT_EQ(got.rows[3].name, "AGENTS.md");
  // Empty segments survive the split: "x//y" lies in folder "x" and then in a folder with an empty
  // name.
  EXPECT_THAT(got.rows[5].folder_path, ElementsAre("x", ""));
  // The fields read added, changed, removed, unchanged. "a0" is on both sides, "gone" only on the
  // old one, and the other four paths are new.
  EXPECT_EQ(got.counts, (ChangeSummary{4, 0, 1, 1}));
  // A file at the root has no folders, so `folderPath` is left out of the JSON, whereas status,
  // labels and `previewable` are written in any case.
  EXPECT_EQ(base::json::Marshal(got.rows[0]).value(),
            R"({"path":"README.md","name":"README.md","entryKind":"file","previewable":true,"status":"added",)"
            R"("statusLabel":"Added","sizeLabel":"1 B added"})");

  InventoryComparison none = InventoryChanges({}, {}, {}, {});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.counts, ChangeSummary{});

  // Values around each switch of unit or precision. One decimal is shown below ten and none from
  // ten on, so 10240 is "10 KB". The unit is picked before rounding: 1048575 bytes are just under
  // 1024 KB and print as "1024 KB", not "1.0 MB". GB is the last unit, so 20 TB in binary units
  // become 20480 GB.
  const std::vector<std::pair<int64_t, std::string>> sizes = {
      {0, "0 B"},           {1023, "1023 B"},    {1024, "1.0 KB"},      {10240, "10 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {5LL << 30, "5.0 GB"}, {20LL << 40, "20480 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(FormatPackageBytes(bytes), text) << bytes;
}

TEST(ReviewRowsTest, FieldTextsAssignmentsAndNamesakes) {
  // Five calls leave three entries, because equal values, two empty ones included, append nothing.
  // Values are quoted with escapes: a newline becomes \n, a control byte \x01 and a quote \",
  // while the accented letter stays as it is.
  std::vector<std::string> changes;
  ChangedField(changes, "name", "Ada", "Ava");
  ChangedField(changes, "role", "", "Editor");
  ChangedField(changes, "vibe", "", "");
  ChangedField(changes, "emoji", "x", "x");
  ChangedField(changes, "context", "line\nbreak \"q\"", "caf\u00e9\x01");
  EXPECT_THAT(changes, ElementsAre("name: \"Ada\" \u2192 \"Ava\"", "role: None \u2192 \"Editor\"",
                                   "context: \"line\\nbreak \\\"q\\\"\" \u2192 \"caf\u00e9\\x01\""));

  // Facts follow the label of an added item only. A removed item ignores both the changes and the
  // facts, and an item on both sides is "changed" exactly when the list of changes is not empty.
  EXPECT_EQ(NewDefinitionChange("a", "A", false, true, {}, {"Context: personal", "Role: Writer"}).detail,
            "Added to this version \u00b7 Context: personal \u00b7 Role: Writer");
  EXPECT_EQ(NewDefinitionChange("a", "A", true, false, {"x"}, {"y"}).detail, "Removed from this version");
  DefinitionChange same = NewDefinitionChange("a", "A", true, true, {}, {"y"});
  EXPECT_EQ(same.status_label, "Unchanged");
  EXPECT_EQ(same.detail, "No semantic changes");
  EXPECT_EQ(NewDefinitionChange("a", "A", true, true, {"p", "q"}, {}).detail, "Changed: p, q");

  // "noname" maps to an empty name and "ghost" is in neither map; both fall back to the ID in the
  // assignment text. The comma in "Smith, Jo" forces quotes, since otherwise one Agent would read
  // as two.
  NameMap agents = {{"ada", "Ada"}, {"bo", "Bo"}, {"comma", "Smith, Jo"}, {"noname", ""}};
  NameMap groups = {{"ops", "Ops"}};
  struct Case {
    package::SkillManifest skill;
    std::string want;
  };
  // The global flag outranks the lists: the first Skill names ada and still reads "all Agents".
  // Otherwise Agents come first in the order of the manifest, then the groups.
  const std::vector<Case> cases = {
      {SkillAt("s", "skills/s", {"ada"}, true), "all Agents"},
      {SkillAt("s", "skills/s"), "no Agents"},
      {SkillAt("s", "skills/s", {"ada", "bo"}, false, {"ops"}), "Ada, Bo, Agent Group Ops"},
      {SkillAt("s", "skills/s", {"comma", "noname", "ghost"}, false, {"gone"}),
       "\"Smith, Jo\", noname, ghost, Agent Group gone"},
  };
  for (const Case& c : cases) EXPECT_EQ(SkillAssignmentNames(agents, groups, c.skill), c.want);

  // One name for two IDs anywhere in the maps, and the assignment texts' own words, get IDs.
  NameMap before = {{"ada", "Ada"}, {"x", "all Agents"}, {"y", "Agent Group Z"}, {"bo", "Bo"}};
  NameMap after = {{"ada", "Ada"}, {"ada-2", "Ada"}, {"bo", "Bob"}, {"z", "Not present"}, {"w", "no Agents"}};
  // Both maps are judged together. "Ada" is ambiguous only in `after`, yet ada gets its ID in
  // `before` as well, so the same Agent reads the same on both sides and no false rename shows. Bo
  // becoming Bob is one ID with two names, which is not a clash, so neither is altered.
  DisambiguateReviewNames({&before, &after});
  EXPECT_EQ(before, (NameMap{{"ada", "Ada (ada)"}, {"bo", "Bo"}, {"x", "all Agents (x)"}, {"y", "Agent Group Z (y)"}}));
  EXPECT_EQ(after, (NameMap{{"ada", "Ada (ada)"},
                            {"ada-2", "Ada (ada-2)"},
                            {"bo", "Bob"},
                            {"w", "no Agents (w)"},
                            {"z", "Not present (z)"}}));
}

TEST(ReviewRowsTest, CountsByListAndFolder) {
  auto row = [](std::string status) {
    DefinitionChange r;
    r.status = std::move(status);
    return r;
  };
  auto file = [](std::vector<std::string> folders, std::string status) {
    InventoryChange r;
    r.folder_path = std::move(folders);
    r.status = std::move(status);
    return r;
  };
  const std::vector<DefinitionChange> agents = {row("added"), row("unchanged")};
  const std::vector<DefinitionChange> groups = {row("removed"), row("odd")};
  const std::vector<DefinitionChange> skills = {row("changed")};
  const std::vector<InventoryChange> files = {file({"agents", "main"}, "changed"), file({"agents"}, "unchanged"),
                                              file({}, "added")};

  // With `include_unchanged` false, unchanged rows are dropped from `all` as well, so `all` and
  // `change_count` agree in each of these counts.
  ProfileChangeReview update = NewProfileChangeReview(agents, groups, skills, files, false);
  // The initialiser reads all, change_count, added, changed, removed. Agents and groups are summed
  // into one count: added, removed and the odd row make three, and the unchanged Agent is left
  // out.
  EXPECT_EQ(update.agents, (ChangeCounts{3, 3, 1, 0, 1}));  // the odd status counts, as nothing in particular
  EXPECT_EQ(update.skills, (ChangeCounts{1, 1, 0, 1, 0}));
  EXPECT_EQ(update.files, (ChangeCounts{2, 2, 1, 1, 0}));
  ASSERT_TRUE(update.file_folders);
  // A row counts in every folder above it: the changed file in agents/main adds one to "agents"
  // and one to "agents/main". The added root file has no folder and appears in the total for files
  // only.
  EXPECT_THAT(*update.file_folders, ElementsAre(InventoryFolderSummary{"agents", {1, 1, 0, 1, 0}},
                                                InventoryFolderSummary{"agents/main", {1, 1, 0, 1, 0}}));

  ProfileChangeReview push = NewProfileChangeReview(agents, groups, skills, files, true);
  // The unchanged Agent now raises `all` to 4, while `change_count` stays at 3.
  EXPECT_EQ(push.agents, (ChangeCounts{4, 3, 1, 0, 1}));
  EXPECT_EQ(push.files, (ChangeCounts{3, 2, 1, 1, 0}));
  // The folder "agents" holds the changed file below it and the unchanged file directly in it: two
  // rows, one change.
  EXPECT_EQ((*push.file_folders)[0], (InventoryFolderSummary{"agents", {2, 1, 0, 1, 0}}));

  // Only unchanged rows: nothing counted in an update check, and no folders at all.
  ProfileChangeReview quiet = NewProfileChangeReview({row("unchanged")}, {}, {}, {file({"a"}, "unchanged")}, false);
  EXPECT_EQ(quiet.files, ChangeCounts{});
  // The only file row lies in folder "a" but is not counted, so no folder entry is created and the
  // field is null instead of an empty list.
  EXPECT_EQ(base::json::Marshal(quiet).value(),
            R"({"agents":{"all":0,"changeCount":0,"added":0,"changed":0,"removed":0},)"
            R"("skills":{"all":0,"changeCount":0,"added":0,"changed":0,"removed":0},)"
            R"("files":{"all":0,"changeCount":0,"added":0,"changed":0,"removed":0},"fileFolders":null})");
  ProfileChangeReview counted = NewProfileChangeReview({row("unchanged")}, {}, {}, {file({"a"}, "unchanged")}, true);
  EXPECT_EQ(counted.agents, (ChangeCounts{1, 0, 0, 0, 0}));
}

// --- previews ---

TEST(FilePreviewTest, SidesStatusesAndDiffs) {
  // Exactly the largest text that may still be previewed, 524288 bytes. "exact.txt" has this size
  // and is shown; "over.txt" has one byte more and is withheld.
  const std::string limit(kPreviewLimitBytes, 'a');
  package::Package base = Changed(package::Package{}, [&](package::Package& p) {
    pkgt::PutFile(p, "both.md", "one\ntwo\n");
    pkgt::PutFile(p, "exact.txt", limit);
    pkgt::PutFile(p, "over.txt", limit + "a");
    // The explicit length of 3 is needed, because building the string from the literal alone would
    // stop at the NUL and store just "a".
    pkgt::PutFile(p, "nul.bin", std::string("a\0b", 3));
    // 0xE9 begins a multi-byte sequence in UTF-8 and nothing follows it, so the text is invalid
    // UTF-8 and counts as binary although it has no NUL.
    pkgt::PutFile(p, "latin.bin", "caf\xe9");
    pkgt::PutFile(p, "empty.md", "");
    pkgt::PutFile(p, "gone.md", "bye\n");
    pkgt::PutFile(p, "same.md", "same\n");
    pkgt::PutFile(p, "run.sh", "echo\n", 0644);
    pkgt::PutFile(p, "eol.md", "end");
    p.manifest.links = {{"link", "both.md"}};
  });
  package::Package next = Changed(base, [&](package::Package& p) {
    pkgt::PutFile(p, "both.md", "one\n2\n");
    // One byte is dropped and another appended, so the new text differs but still sits exactly on
    // the limit and both sides stay available.
    pkgt::PutFile(p, "exact.txt", limit.substr(1) + "b");
    pkgt::RemoveFile(p, "gone.md");
    pkgt::RemoveFile(p, "empty.md");
    pkgt::PutFile(p, "new.md", "hello\n");
    // Only the mode differs, so the preview has both sides and an empty diff; the permission
    // change shows up in the inventory row and the metadata rows.
    pkgt::PutFile(p, "run.sh", "echo\n", 0755);
    pkgt::PutFile(p, "eol.md", "end\n");
  });
  struct Case {
    std::string path, status;
    bool base_present, new_present, available;
    std::string reason;  // of the withheld side
    bool diff;
  };
  // The status depends only on which side holds a file. It is "changed" when both or neither do,
  // even for "same.md" with equal texts and for "link" and "nowhere" with no file at all. So
  // "changed" here does not prove a difference; the inventory rows tell that.
  const std::vector<Case> cases = {
      {"both.md", "changed", true, true, true, "", true},
      {"exact.txt", "changed", true, true, true, "", true},
      {"over.txt", "changed", true, true, false, "This file is larger than the 512 KB preview limit.", false},
      {"nul.bin", "changed", true, true, false, "Binary files cannot be previewed as text.", false},
      {"latin.bin", "changed", true, true, false, "Binary files cannot be previewed as text.", false},
      {"empty.md", "removed", true, false, true, "", false},  // empty and absent cut into the same line
      {"gone.md", "removed", true, false, true, "", true},
      {"new.md", "added", false, true, true, "", true},
      {"same.md", "changed", true, true, true, "", false},
      {"run.sh", "changed", true, true, true, "", false},
      {"eol.md", "changed", true, true, true, "", true},
      {"link", "changed", false, false, true, "", false},
      {"nowhere", "changed", false, false, true, "", false},
  };
  for (const Case& c : cases) {
    auto got = NewProfileFilePreview(c.path, base, next, nullptr);
    ASSERT_THAT(got.error(), IsOk()) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->base.label, "Current version");
    EXPECT_EQ(got->local.label, "New version");
    // A two-version preview leaves this side fully zero, its label included, which is how it
    // differs from a published side that merely lacks the file.
    EXPECT_EQ(got->published, ProfileFileVersion{}) << c.path;
    EXPECT_EQ(got->base.present, c.base_present) << c.path;
    EXPECT_EQ(got->local.present, c.new_present) << c.path;
    EXPECT_EQ(got->preview_available, c.available) << c.path;
    // The reason is read from the current version's side; the withheld files in the table are the
    // same in both packages, so that side shows it.
    EXPECT_EQ(got->base.unavailable_reason, c.reason) << c.path;
    EXPECT_EQ(!got->local_diff.empty(), c.diff) << c.path << "\n" << got->local_diff;
    EXPECT_TRUE(got->published_diff.empty());
    // Holds for withheld files too: "over.txt" and "nul.bin" show no content but still carry the
    // digest from the manifest.
    if (got->base.present) {
      EXPECT_EQ(got->base.sha256, PackageFileManifest(c.path, base)->sha256) << c.path;
    }
    // An absent side is handed to the check as empty text, so added and removed files must also
    // produce a diff that applies.
    if (c.diff) {
      const std::string* from = PackageFileContent(c.path, base);
      const std::string* to = PackageFileContent(c.path, next);
      ExpectPatchApplies(from ? *from : "", to ? *to : "", got->local_diff, c.path);
    }
  }
  // Text is cut at each newline and the piece after the last one counts as a line, even when
  // empty. "end" is one line and "end\n" is two, "end" and "", so a newline added at the end
  // appears as an added empty line and the header reads "-1 +1,2".
  EXPECT_EQ(NewProfileFilePreview("eol.md", base, next, nullptr)->local_diff,
            "--- Current version\n+++ New version\n@@ -1 +1,2 @@\n end\n+\n");
  // An empty file is present, with its digest and no content key.
  EXPECT_EQ(base::json::Marshal(UpdatePreviewVersion("Current version", "empty.md", base)).value(),
            R"({"label":"Current version","present":true,"sha256":")" + PackageFileManifest("empty.md", base)->sha256 +
                R"("})");

  // Three versions: the status compares base with published; each side's own diff.
  package::Package published = Changed(base, [](package::Package& p) {
    // Removed only in the published version: `next` still holds its own edit of this file, so the
    // local diff and the published diff go different ways.
    pkgt::RemoveFile(p, "both.md");
    pkgt::PutFile(p, "same.md", "same\nmore\n");
  });
  auto removed_upstream = NewProfileFilePreview("both.md", base, next, &published);
  ASSERT_THAT(removed_upstream.error(), IsOk());
  // The local side still has the file, yet the status is "removed", because with three versions
  // only base and published decide it.
  EXPECT_EQ(removed_upstream->status, "removed");
  EXPECT_EQ(removed_upstream->base.label, "Base");
  EXPECT_EQ(removed_upstream->local.label, "Local");
  EXPECT_EQ(removed_upstream->published.label, "Published");
  EXPECT_FALSE(removed_upstream->published.present);
  EXPECT_FALSE(removed_upstream->local_diff.empty());
  EXPECT_FALSE(removed_upstream->published_diff.empty());
  auto upstream_only = NewProfileFilePreview("same.md", base, next, &published);
  // `next` never touched "same.md", so base to local is empty even though the published version
  // changed it.
  EXPECT_EQ(upstream_only->local_diff, "");
  // By the same cutting rule "same\n" has two lines and "same\nmore\n" three, which gives "-1,2
  // +1,3" and the blank context line at the end.
  EXPECT_EQ(upstream_only->published_diff, "--- Base\n+++ Published\n@@ -1,2 +1,3 @@\n same\n+more\n \n");
  // A withheld side anywhere withholds every diff.
  auto withheld = NewProfileFilePreview("over.txt", base, base, &next);
  EXPECT_FALSE(withheld->preview_available);
  EXPECT_EQ(withheld->local_diff, "");
}

TEST(FilePreviewTest, MetadataRows) {
  // An empty package plays a version in which the item does not exist, which is what makes cells
  // read "Not present".
  const package::Package none;
  package::Package base = FieldNotes();
  package::Package next = Changed(base, [](package::Package& p) {
    // Each edit feeds one kind of row: the mode the Executable row, the link its target, the group
    // name the Skill Group row, and the Agent list together with ada's new name the Assignment
    // row.
    pkgt::PutFile(p, "skills/writing/draft/run.sh", "#!/bin/sh\necho draft\n", 0644);
    p.manifest.links = {{"notes/latest", "../README.md"}};
    p.manifest.agents[0].name = "Ava";  // ada
    p.manifest.skill_group_names["writing"] = "Writing Room";
    p.manifest.skills[0].agent_ids = std::vector<std::string>{"main", "ada"};
  });
  auto file_rows = ProfileChangeMetadata("file", {"skills/writing/draft/run.sh", "notes/latest", "README.md"},
                                         {{&base, ""}, {&next, ""}});
  // Rows follow the order in which the paths were passed, not path order, so run.sh comes before
  // notes/latest. README.md is the same in both versions and yields no row. The last column is
  // empty because there are two versions.
  EXPECT_THAT(
      file_rows,
      ElementsAre(ProfileMetadataComparison{"skills/writing/draft/run.sh \u00b7 Executable", "Yes", "No", ""},
                  ProfileMetadataComparison{"notes/latest \u00b7 Link target", "readme.md", "../README.md", ""}));
  // A link preview: no content on either side, so the rows are what it shows.
  auto link = NewProfileFilePreview("notes/latest", base, next, nullptr);
  EXPECT_EQ(link->status, "changed");
  EXPECT_FALSE(link->base.present || link->local.present);
  auto link_rows = ProfileChangeMetadata("link", {"notes/latest", "gone"}, {{&base, ""}, {&none, ""}});
  // "gone" is in neither version, so it adds no row. The link is missing from the second one only:
  // its entry type reads "Not present" and its target a dash.
  EXPECT_THAT(link_rows,
              ElementsAre(ProfileMetadataComparison{"notes/latest \u00b7 Entry type", "Link", "Not present", ""},
                          ProfileMetadataComparison{"notes/latest \u00b7 Link target", "readme.md", "\u2014", ""}));

  // A Skill: assignment (names of both versions), group and location; then its own paths.
  auto skill_rows =
      ProfileChangeMetadata("skill", {}, {{&base, "tarvo-notes"}, {&next, "tarvo-notes"}, {&none, "tarvo-notes"}});
  // A row shows when any later version differs from the first. Location is equal in the first two
  // and still appears, with all three values, because the third version lacks the Skill. Each cell
  // uses its own version's names, hence "Main, Ava" and not "Main, Ada".
  EXPECT_THAT(skill_rows,
              ElementsAre(ProfileMetadataComparison{"Assignment", "Main", "Main, Ava", "Not present"},
                          ProfileMetadataComparison{"Skill Group", "Ungrouped", "Ungrouped", "Not present"},
                          ProfileMetadataComparison{"Location", "skills/notes", "skills/notes", "Not present"}));
  // The same assignment shows when only a name in it changed, and not when nothing did.
  package::Package renamed = Changed(base, [](package::Package& p) { p.manifest.agents[1].name = "Chief"; });  // main
  // The Agent IDs are the same in both versions. The row appears because the displayed names are
  // what gets compared, and main is now called "Chief".
  EXPECT_THAT(ProfileChangeMetadata("skill", {}, {{&base, "tarvo-notes"}, {&renamed, "tarvo-notes"}}),
              ElementsAre(ProfileMetadataComparison{"Assignment", "Main", "Chief", ""}));
  EXPECT_TRUE(ProfileChangeMetadata("skill", {}, {{&base, "tarvo-notes"}, {&base, "tarvo-notes"}}).empty());
  EXPECT_THAT(ProfileChangeMetadata("skill-group", {}, {{&base, "writing"}, {&next, "writing"}, {&base, "gone"}}),
              ElementsAre(ProfileMetadataComparison{"Skill Group name", "Writing", "Writing Room", "Not present"}));
  package::Package two_groups = Changed(base, [](package::Package& p) {
    // The new group gets a place in the order but no entry in `skill_group_names`, so its folder
    // name "tools" is what the row displays.
    p.manifest.skills.push_back(SkillAt("tarvo-tools-grep", "skills/tools/grep"));
    p.manifest.skill_group_order = {"tools", "writing"};
  });
  // The structure name is taken from the first version; the second one passes an empty ID and its
  // order is compared all the same.
  EXPECT_THAT(ProfileChangeMetadata("structure", {}, {{&base, "skill-group-order"}, {&two_groups, ""}}),
              ElementsAre(ProfileMetadataComparison{"Skill Group order", "Writing", "tools \u2192 Writing", ""}));
  EXPECT_TRUE(ProfileChangeMetadata("structure", {}, {{&base, "other"}, {&two_groups, ""}}).empty());
}

// --- the publish review page ---

TEST(PushReviewTest, VersionTextsAgentAndGroupRows) {
  package::Package v7 = FieldNotes();
  // Without `AddPushChanges` the page already reads as a first publish, so these expectations pin
  // down what `PreviewFromDefinitions` fills in by itself.
  PushPreview first = PageOf(v7, {});
  EXPECT_EQ(first.current_version, 0);
  EXPECT_EQ(first.current_version_label, "Not yet published");
  EXPECT_EQ(first.next_version_label, "Profile version 1");
  EXPECT_EQ(first.publish_button_label, "Publish version 1");
  EXPECT_EQ(first.version_warning,
            "Publishing creates immutable Profile version 1. Memory and Skill scripts may contain sensitive or "
            "executable material.");
  for (const auto* rows : {&first.agent_changes, &first.group_changes, &first.skill_changes}) {
    for (const DefinitionChange& r : *rows) EXPECT_EQ(r.status, "added") << r.id;
  }
  // The sentence names the group by its ID, while the group's display name and emoji travel in
  // fields of their own.
  EXPECT_EQ(Row(first.agent_changes, "ada").detail,
            "Added to this version \u00b7 Context: business \u00b7 Role: Writer \u00b7 Group: research");
  EXPECT_EQ(Row(first.agent_changes, "ada").agent_group_name, "Research");
  EXPECT_EQ(Row(first.agent_changes, "ada").agent_group_emoji, "\U0001F52C");
  EXPECT_EQ(Row(first.group_changes, "ops").detail, "Added to this version \u00b7 Top-level group");

  package::Package next = Changed(v7, [](package::Package& p) {
    pkgt::PutFile(p, "agents/main/MEMORY.md", "Likes tea.\n");
    p.manifest.agents[0].name = "Ava";  // ada
    // main and ada swap places and both groups keep theirs, so the two Agents report a changed
    // order while research reports no change at all.
    p.manifest.directory = {{"agent", "ada"}, {"group", "research"}, {"agent", "main"}, {"group", "ops"}};
    p.manifest.groups[0].parent_id = "research";  // ops
  });
  PushPreview page = PageOf(next, {});
  // The page is first built as if never published; this call then replaces its texts and rows with
  // the comparison against version 7. The next number is the published one plus one.
  AddPushChanges({}, page, 7, v7.manifest);
  EXPECT_EQ(page.current_version_label, "Profile version 7");
  EXPECT_EQ(page.next_version_label, "Profile version 8");
  EXPECT_EQ(page.version_label, "Profile version 8");
  EXPECT_EQ(page.changelog_label, "Changelog for Profile version 8");
  EXPECT_EQ(page.confirmation_label, "I reviewed the changes and exact package inventory for Profile version 8.");
  EXPECT_EQ(page.version_warning,
            "Publishing creates immutable Profile version 8 from the authoritative Profile version 7. Memory and "
            "Skill scripts may contain sensitive or executable material.");
  // Parts of the sentence have a fixed order, with the order change before the memory change and,
  // for ada, the name before the order.
  EXPECT_EQ(Row(page.agent_changes, "main").detail, "Changed: order changed, memory changed")
      << Details(page.agent_changes);
  EXPECT_EQ(Row(page.agent_changes, "ada").detail, "Changed: name: \"Ada\" \u2192 \"Ava\", order changed");
  EXPECT_EQ(Row(page.agent_changes, "ada").description, "Writer");
  // The parent is shown by its quoted ID, and a group without one reads "None" on that side.
  EXPECT_EQ(Row(page.group_changes, "ops").detail, "Changed: parent group: None \u2192 \"research\"");
  EXPECT_EQ(Row(page.group_changes, "research").detail, "No semantic changes");

  // A Profile without a directory: null, not an empty list.
  package::Package bare = Changed(v7, [](package::Package& p) { p.manifest.directory.clear(); });
  EXPECT_THAT(base::json::Marshal(PageOf(bare, {})).value(), ::testing::HasSubstr(R"("directory":null,)"));
}

TEST(PushReviewTest, SkillRows) {
  package::Package v7 = FieldNotes();
  // The published text is padded with spaces and the other Skill has no entry at all, yet no case
  // below reports a change of description.
  const std::map<std::string, std::string> published = {{"tarvo-notes", " Keep notes. "}};
  struct Case {
    std::string name;
    std::function<void(package::Package&)> edit;
    std::string id, detail;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](package::Package&) {}, "tarvo-notes", "No semantic changes"},
      {"mode only",
       [](package::Package& p) { pkgt::PutFile(p, "skills/writing/draft/run.sh", "#!/bin/sh\necho draft\n", 0644); },
       "tarvo-writing-draft", "Changed: content, links, or executable mode changed"},
      {"link added",
       [](package::Package& p) {
         // The link belongs to tarvo-notes because its path lies under the Skill's root
         // "skills/notes"; no file of that Skill changes.
         p.manifest.links.push_back({"skills/notes/latest", "SKILL.md"});
       },
       "tarvo-notes", "Changed: content, links, or executable mode changed"},
      {"Agents reordered",
       [](package::Package& p) {
         // ada joins main in the list, and the text shows the names on both sides rather than the
         // IDs.
         p.manifest.skills[0].agent_ids = std::vector<std::string>{"main", "ada"};
       },
       "tarvo-notes", "Changed: assignment: Main \u2192 Main, Ada"},
      {"group moved in the order",
       [](package::Package& p) {
         // The Skill under test is not touched. Putting "tools" first moves its group "writing"
         // from first place to second, and that alone makes its row "changed".
         p.manifest.skills.push_back(SkillAt("tarvo-tools-grep", "skills/tools/grep"));
         p.manifest.skill_group_order = {"tools", "writing"};
       },
       "tarvo-writing-draft", "Changed: Skill Group order changed"},
      {"same ID moved into a group", [](package::Package& p) { p.manifest.skills[0].root = "skills/writing/notes"; },
       "tarvo-notes",
       "Changed: location: \"skills/notes\" \u2192 \"skills/writing/notes\", Skill Group name: \"Ungrouped\" \u2192 "
       "\"Writing\", Skill Group order changed"},
  };
  // The last case keeps the ID and moves the root, so one row tells the whole move: the new
  // location, the group from "Ungrouped" to "Writing", and a new position, because ungrouped
  // Skills rank after every group.
  for (const Case& c : cases) {
    package::Package next = Changed(v7, c.edit);
    std::vector<DefinitionChange> rows =
        SkillDefinitionChanges(PageOf(next, {}).skills, published, v7.manifest, next.manifest);
    EXPECT_EQ(Row(rows, c.id).detail, c.detail) << c.name;
  }

  // Who may use it, where it sorts, and what a removed Skill keeps.
  package::Package next = Changed(v7, [](package::Package& p) {
    // The whole list is replaced: tarvo-aa is new, tarvo-notes disappears and the draft stays.
    p.manifest.skills = {SkillAt("tarvo-aa", "skills/aa"),
                         SkillAt("tarvo-writing-draft", "skills/writing/draft", {}, true)};
  });
  std::vector<DefinitionChange> rows =
      SkillDefinitionChanges(PageOf(next, {{"tarvo-aa", "  New. "}}).skills, published, v7.manifest, next.manifest);
  // Sorting by ID alone would put tarvo-aa first. The group comes before the ID, so the grouped
  // draft leads, and the added and the removed ungrouped Skill follow in ID order.
  EXPECT_THAT(rows, ElementsAre(Field(&DefinitionChange::id, "tarvo-writing-draft"),
                                Field(&DefinitionChange::id, "tarvo-aa"), Field(&DefinitionChange::id, "tarvo-notes")));
  EXPECT_EQ(rows[0].assignment_summary, "Assigned to all Agents");
  EXPECT_EQ(rows[0].skill_group_name, "Writing");
  // The sentence quotes the description with its spaces as given, while the `description` field
  // checked next has them trimmed.
  EXPECT_EQ(rows[1].detail, "Added to this version \u00b7 Description:   New.  \u00b7 Assigned to no Agents");
  EXPECT_EQ(rows[1].description, "New.");
  EXPECT_EQ(rows[1].skill_group_name, "Ungrouped");
  EXPECT_EQ(rows[2].status, "removed");
  EXPECT_EQ(rows[2].description, " Keep notes. ");  // as the published package describes it
  // A Skill that is gone is described by the previous manifest, its assignment included.
  EXPECT_EQ(rows[2].assignment_summary, "Assigned to Main");

  // A removed grouped Skill takes its group's name from the version that still has the group.
  package::Package regrouped = Changed(v7, [](package::Package& p) {
    // Another Skill keeps the group "writing" alive in the next version under its new name, so the
    // removed draft is listed under "Writing Room".
    p.manifest.skills = {SkillAt("tarvo-writing-other", "skills/writing/other")};
    p.manifest.skill_group_names["writing"] = "Writing Room";
  });
  package::Package emptied = Changed(v7, [](package::Package& p) {
    // With no Skills and no names left in the next version, the name has to come from the previous
    // one.
    p.manifest.skills = {};
    p.manifest.skill_group_names = {};
  });
  // An empty review list is enough here, because the row of a removed Skill is built from the
  // manifests and not from a review.
  EXPECT_EQ(
      Row(SkillDefinitionChanges({}, {}, v7.manifest, regrouped.manifest), "tarvo-writing-draft").skill_group_name,
      "Writing Room");
  EXPECT_EQ(Row(SkillDefinitionChanges({}, {}, v7.manifest, emptied.manifest), "tarvo-writing-draft").skill_group_name,
            "Writing");
}

// The review pages as the UI receives them: lists are lists, the directory and the folder
// counts null when there are none, Agent IDs of a Skill null when it names none.
std::string GoldenPath(const std::string& name) {
  // Goldens live in the source tree rather than the build folder, so a rewritten page shows up as
  // a change to a tracked path.
  return base::testing::SourceDir() + "/src/domain/profiles/testdata/review/" + name;
}

void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = GoldenPath(name);
  // In this mode the page is written and nothing is compared, so a second run without the variable
  // is what actually checks it.
  if (std::getenv("TW_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // A fatal check inside a helper leaves only the helper; the calling test goes on to its diffs
  // and the remaining pages.
  ASSERT_TRUE(in) << "missing golden " << path << " (TW_UPDATE_GOLDENS=1 writes it)";
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << "golden " << name << " (TW_UPDATE_GOLDENS=1 rewrites it)";
}

TEST(PushReviewTest, PagesAsTheUIReceivesThemAndTheirDiffs) {
  const package::Package v7 = FieldNotes();
  // The same texts describe the next version's Skills and the published ones, so the goldens show
  // no change of description for these two.
  const std::map<std::string, std::string> descriptions = {{"tarvo-notes", "Keep notes."},
                                                           {"tarvo-writing-draft", "Draft posts."}};
  struct Case {
    std::string golden;
    package::Package previous;  // empty: never published
    int64_t version;
    package::Package next;
  };
  std::vector<Case> cases;
  cases.push_back({"never-published.json", package::Package{}, 0, v7});
  cases.push_back({"version-7.json", v7, 7, Changed(v7, [](package::Package& p) {
                     package::PackageManifest& m = p.manifest;
                     // Still ada: the fixture is sorted by ID. "scout" can be appended below
                     // without sorting, since it follows "main".
                     m.agents[0].name = "Ava";  // ada
                     m.agents.push_back(package::AgentManifest{"scout", "Scout", "business", "Finds sources", "ops"});
                     m.groups.push_back(package::GroupManifest{"lab", "Lab", "\U0001F9EA"});
                     // Sorting must come before the next line: with "lab" in front, ops moves from
                     // index 0 to index 1.
                     std::sort(m.groups.begin(), m.groups.end(), [](auto& a, auto& b) { return a.id < b.id; });
                     m.groups[1].parent_id = "research";  // ops
                     m.directory = {{"agent", "ada"}, {"agent", "main"},  {"group", "research"},
                                    {"group", "ops"}, {"agent", "scout"}, {"group", "lab"}};
                     pkgt::PutFile(p, "agents/main/MEMORY.md", "Likes tea.\nWrites at dawn.\n");
                     pkgt::PutFile(p, "agents/scout/agent.json", pkgt::AgentJSON("scout", "Scout", "business"));
                     pkgt::PutFile(p, "agents/scout/AGENTS.md", "# Scout\n");
                     pkgt::PutFile(p, "agents/scout/SOUL.md", "Curious.\n");
                     pkgt::PutFile(p, "agents/scout/MEMORY.md", "");
                     pkgt::PutFile(p, "groups/lab/group.json", "{\"id\":\"lab\",\"name\":\"Lab\"}\n");
                     // The file is written again from the new directory, so its contents change
                     // along with the manifest's order.
                     pkgt::PutFile(p, "groups/order.json", pkgt::OrderJSON(m.directory), 0600);
                     std::string readme;
                     for (int i = 1; i <= 12; ++i)
                       readme += i == 6 ? "Note six, rewritten\n" : "Note " + std::to_string(i) + "\n";
                     pkgt::PutFile(p, "notes/readme.md", readme + "Note 13\n");
                     pkgt::PutFile(p, "docs/guide.md", "# Guide\n");
                     pkgt::RemoveFile(p, "README.md");
                     // README.md goes from file to link, so its row stays previewable: the old
                     // side shows the text and the new side is absent. The links are listed in
                     // byte order of their paths, the uppercase one first.
                     m.links = {{"README.md", "docs/guide.md"}, {"notes/latest", "../docs/guide.md"}};
                   })});
  cases.push_back({"moved-skills.json", v7, 3, Changed(v7, [](package::Package& p) {
                     package::PackageManifest& m = p.manifest;
                     // Moving a Skill renames it: the old ID goes, a new one comes.
                     m.skills = {SkillAt("tarvo-tools-grep", "skills/tools/grep", {"ada"}),
                                 SkillAt("tarvo-writing-draft", "skills/writing/draft", {}, true),
                                 SkillAt("tarvo-writing-notes", "skills/writing/notes", {"main"})};
                     // The draft keeps its ID and root, but its group moves from first to second
                     // place and is renamed below, so its row changes too.
                     m.skill_group_order = {"tools", "writing"};
                     m.skill_group_names = {{"tools", "Tools"}, {"writing", "Writing Room"}};
                     // The text is copied into a string of its own, because the pointer refers to
                     // content held by the package and the next line removes that file.
                     std::string notes = *PackageFileContent("skills/notes/SKILL.md", p);
                     pkgt::RemoveFile(p, "skills/notes/SKILL.md");
                     pkgt::PutFile(p, "skills/writing/notes/SKILL.md", notes);
                     pkgt::PutFile(p, "skills/tools/grep/SKILL.md", "---\nname: grep\ndescription: Search.\n---\n");
                   })});
  cases.push_back({"mode-only.json", v7, 2, Changed(v7, [](package::Package& p) {
                     // Both files keep their text and change only the mode, in opposite
                     // directions, so their rows are "changed" while their diffs are empty.
                     pkgt::PutFile(p, "skills/writing/draft/run.sh", "#!/bin/sh\necho draft\n", 0644);
                     pkgt::PutFile(p, "notes/readme.md", *PackageFileContent("notes/readme.md", p), 0755);
                   })});
  cases.push_back({"namesakes.json", v7, 1, Changed(v7, [](package::Package& p) {
                     package::PackageManifest& m = p.manifest;
                     // The three additions cover the three ways a name can mislead: one shared
                     // with another ID, one that reads like "all Agents", and one with a comma.
                     m.agents.push_back(package::AgentManifest{"ada-2", "Ada", "personal"});
                     m.agents.push_back(package::AgentManifest{"all", "all Agents", "personal"});
                     m.agents.push_back(package::AgentManifest{"jo", "Smith, Jo", "personal"});
                     std::sort(m.agents.begin(), m.agents.end(), [](auto& a, auto& b) { return a.id < b.id; });
                     m.groups[0].name = "Agent Group Ops";  // ops
                     // A single assignment holds every troublesome name, and the group called
                     // "Agent Group Ops" adds a name that looks like the prefix put before groups.
                     m.skills[0].agent_ids = std::vector<std::string>{"ada", "ada-2", "all", "jo"};
                     m.skills[0].agent_group_ids = {"ops"};
                     for (const char* id : {"ada-2", "all", "jo"}) {
                       std::string dir = std::string("agents/") + id + "/";
                       pkgt::PutFile(p, dir + "agent.json", pkgt::AgentJSON(id, "Namesake"));
                       for (const char* f : {"AGENTS.md", "SOUL.md", "MEMORY.md"}) pkgt::PutFile(p, dir + f, "");
                     }
                   })});

  for (const Case& c : cases) {
    PushPreview page = PageOf(c.next, descriptions);
    if (c.version == 0) {  // as the snapshot lists what it left out
      // Set before `AddPushChanges`, which leaves fields that are not about the comparison alone,
      // so these entries must reach the golden unchanged.
      page.skipped_entries = {{"notes/big.bin", "This file is larger than the 8 MiB per-file publish limit."}};
      page.sensitive_entries = {
          {".env", "This environment file commonly contains credentials.", std::string(64, 'f'), false, false}};
    }
    AddPushChanges(descriptions, page, c.version, c.previous.manifest);
    std::string json = base::json::MarshalIndent(page).value() + "\n";
    ExpectGolden(c.golden, json);
    // Every row a user can open shows a diff that patch applies exactly.
    for (const InventoryChange& row : page.inventory_changes) {
      // Rows with links on both sides, or a link on its only side, have no text to compare; their
      // differences show as metadata rows.
      if (!row.previewable) continue;
      auto preview = NewProfileFilePreview(row.path, c.previous, c.next, nullptr);
      ASSERT_THAT(preview.error(), IsOk()) << c.golden << " " << row.path;
      EXPECT_TRUE(preview->preview_available) << row.path;
      const std::string* from = PackageFileContent(row.path, c.previous);
      const std::string* to = PackageFileContent(row.path, c.next);
      const std::string old_text = from ? *from : "", new_text = to ? *to : "";
      // The diff must be empty exactly when the texts are equal, with an absent file counting as
      // empty text. Unchanged files, mode-only changes and the new empty MEMORY.md of scout
      // therefore all show none.
      EXPECT_EQ(preview->local_diff.empty(), old_text == new_text) << c.golden << " " << row.path;
      if (old_text != new_text) ExpectPatchApplies(old_text, new_text, preview->local_diff, c.golden + " " + row.path);
    }
  }
}

}  // namespace
}  // namespace domain::profiles
