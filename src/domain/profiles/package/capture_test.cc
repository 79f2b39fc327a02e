/*
 * Runs the capture functions against a real temporary folder and the pure functions against
 * definitions built in memory. CaptureTest lays out one Profile tree with an entry for each walk
 * rule, and its tests read that tree from different roots or with different owned files. Sources
 * supplies a small valid set of definitions, which the BuildPackage and preview tests alter one
 * point at a time. Many expectations compare whole messages, so a change of wording in the code
 * under test shows up here.
 */
#include "domain/profiles/public/package/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/public/package/test_package.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles::package {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// InvalidPackage puts this in front of its message, so the expected texts below hold only the part
// after it. Errors from CheckPackageLimits do not carry it.
constexpr std::string_view kPrefix = "profiles: invalid Published Profile package: ";

// Keeps the order of the files, so an ElementsAre on the result checks the walk order too.
std::vector<std::string> Paths(const std::vector<DefinitionFile>& files) {
  std::vector<std::string> out;
  for (const DefinitionFile& f : files) out.push_back(f.path);
  return out;
}

// The target comes first, as with `ln -s`. It is stored as plain text and need not exist, which is
// how the dangling and circular links below are made.
void Link(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::create_symlink(target, path);
}

// A Profile folder with everything the walk has a rule for.
class CaptureTest : public ::testing::Test {
 protected:
  // The tree is shared, so a new entry here changes the exact lists expected in the tests below.
  void SetUp() override {
    // Must come first, because Write and the links build their paths from `root_`.
    root_ = dir_.path();
    Write("notes/readme.md", "Read me first.\n");
    Write("notes/.DS_Store", "finder");
    Write(".DS_Store", "finder");
    // Differs from the skipped name only in case and is expected among the captured files.
    Write("notes/.DS_STORE", "other case");
    // Hidden folders are not skipped as such: this file is expected in the capture.
    Write(".git/HEAD", "ref: refs/heads/main\n");
    Write("USER.md", "me");
    // Neither spelling of this name is expected in the results, so the protection is not tied to
    // one case.
    Write("user.MD", "me too");
    Write("state/profile-navigation.json", "{}");
    Write("tasks/t1/task.json", "{}");
    Write("agents/README.md", "about the Agents\n");
    Write("agents/main/agent.json", "{}");
    Write("agents/main/MEMORY.md", "remembered");
    Write("agents/main/USER.md", "private");
    Write("agents/main/memory/2025-01-01.md", "transcript");
    Write("agents/main/.index.sqlite-wal", "index");
    // Nothing under this folder appears in the Profile capture, and the link to it further down is
    // refused.
    Write("agents/assistant/SOUL.md", "Halvor");
    Write("agents/assistant/MEMORY.md", "Halvor remembers");
    Write("groups/g1/notes.txt", "group extra");
    Write("empty-dir/.keep", "");
    // Writing a file and removing it again leaves the empty folder that "to-empty" needs as its
    // target.
    fs::remove(root_ + "/empty-dir/.keep");
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    // One pipe on each level: the Profile walk notes both, while the walk of agents/main meets
    // this one and leaves no note.
    ASSERT_EQ(::mkfifo((root_ + "/agents/main/pipe").c_str(), 0644), 0);
    Link("notes", root_ + "/docs");                                  // a folder with files: kept
    Link("../elsewhere", root_ + "/outside");                        // leaves the Profile
    Link("../state/profile-navigation.json", root_ + "/notes/nav");  // into a protected path
    Link("empty-dir", root_ + "/to-empty");                          // a folder without published content
    Link("b", root_ + "/chain/a");                                   // a -> b -> missing: both go
    Link("missing", root_ + "/chain/b");
    Link("self", root_ + "/self");  // kept here; validation refuses the cycle
    Link("../agents/assistant", root_ + "/notes/halvor");
  }

  void Write(const std::string& path, std::string_view content) { WriteFileOrDie(root_ + "/" + path, content); }

  TempDir dir_;
  std::string root_;
};

TEST_F(CaptureTest, ProfileWalkTakesWhatNoOwnerClaimed) {
  // The Agents owner claimed main's identity files.
  std::vector<DefinitionFile> owned = {{"agents/main/agent.json", "{}", 0644}, {"agents/main/MEMORY.md", "", 0644}};
  // Both owned paths exist on disk but must be missing from the result; the other files of
  // agents/main are missing because they are protected.
  ProfileCapture got = CaptureProfileFiles(base::Context::Background(), owned, root_).value();
  // '.' sorts before letters, so ".git" leads, and upper case sorts before lower case, so
  // "notes/.DS_STORE" precedes "notes/readme.md". That puts the readme at index 4, which the next
  // checks rely on.
  EXPECT_THAT(Paths(got.files), ElementsAre(".git/HEAD", "agents/README.md", "groups/g1/notes.txt", "notes/.DS_STORE",
                                            "notes/readme.md"));
  EXPECT_EQ(got.files[4].content, "Read me first.\n");
  EXPECT_EQ(got.files[4].mode, 0644u);
  // "docs" holds because files exist below "notes/". "self" holds because its own path is in the
  // set of known paths.
  EXPECT_THAT(got.links, ElementsAre(DefinitionLink{"docs", "notes"}, DefinitionLink{"self", "self"}));
  // Compared without order, since the list has two sources: notes made during the walk, then those
  // that RetainResolvableLinks appends pass by pass.
  EXPECT_THAT(
      got.skipped,
      UnorderedElementsAre(
          SkippedPackageEntry{"agents/main/pipe", "Only regular files and directories are published."},
          SkippedPackageEntry{"pipe", "Only regular files and directories are published."},
          SkippedPackageEntry{"outside",
                              "This symbolic link points outside the publishable Profile. Target: \"../elsewhere\"."},
          SkippedPackageEntry{"notes/nav",
                              "This symbolic link points outside the publishable Profile. Target: "
                              "\"../state/profile-navigation.json\"."},
          SkippedPackageEntry{"notes/halvor",
                              "This symbolic link points outside the publishable Profile. Target: "
                              "\"../agents/assistant\"."},
          SkippedPackageEntry{"to-empty",
                              "This symbolic link has no published target: \"empty-dir\" (resolved to "
                              "\"empty-dir\")."},
          SkippedPackageEntry{
              "chain/b", "This symbolic link has no published target: \"missing\" (resolved to \"chain/missing\")."},
          SkippedPackageEntry{"chain/a",
                              "This symbolic link has no published target: \"b\" (resolved to \"chain/b\")."}));
}

TEST_F(CaptureTest, ReadsStopOneBytePastTheFileLimit) {
  // One file just over the limit and one far over it: both come back as limit + 1 bytes,
  // which every later size rule refuses.
  Write("big/over", std::string(kMaxFileBytes + 1, 'o'));
  {
    // A file made by fopen gets mode 0666 less the umask, so the 0644 in the message expected
    // below assumes a umask of 022.
    std::FILE* f = std::fopen((root_ + "/big/huge").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Sets the length without writing data, so the file takes up almost no disk space. The shift
    // is done in 64 bits because 3 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(::fileno(f), int64_t{3} << 30), 0);  // 3 GiB, sparse
    std::fclose(f);
  }
  ProfileCapture got = CaptureProfileFiles(base::Context::Background(), {}, root_).value();
  // For both files the cap is min(size, 8388608) + 1 = 8388609, so they come back equally long
  // although one is 3 GiB on disk.
  for (const DefinitionFile& f : got.files) {
    if (f.path.starts_with("big/")) {
      EXPECT_EQ(f.content.size(), static_cast<size_t>(kMaxFileBytes + 1)) << f.path;
    }
  }
  std::vector<DefinitionFile> big;
  for (DefinitionFile& f : got.files) {
    if (f.path == "big/huge") big.push_back(std::move(f));
  }
  // Also proves that the file was captured at all; the loop above would pass without finding it.
  ASSERT_EQ(big.size(), 1u);
  // Empty sources are enough: the Collector refuses the file on its size before definitions or
  // validation matter.
  BuiltPackage built = BuildPackage(big, {}, PackageSources{});
  EXPECT_THAT(built.error, ErrorText(std::string(kPrefix) +
                                     "invalid detached file metadata for \"big/huge\": 8388609 bytes (limit 8388608), "
                                     "mode 0644"));
}

TEST_F(CaptureTest, DefinitionWalkTakesRegularFilesOnly) {
  // The root is the Agent folder itself, so the prefix has to supply "agents/main" for the
  // protected paths to be recognised.
  platform::rootedfs::Root root = platform::rootedfs::Root::Open(root_ + "/agents/main").value();
  std::vector<DefinitionFile> files = CaptureDefinitionFiles(root, ".", "agents/main").value();
  // Protected entries of the Agent folder are pruned; the pipe is passed over without a word.
  EXPECT_THAT(Paths(files), ElementsAre("agents/main/MEMORY.md", "agents/main/agent.json"));
  // The capture only borrows the root, so closing it is left to the caller.
  EXPECT_THAT(root.Close(), IsOk());
}

TEST_F(CaptureTest, CancelledAndMissingRoots) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is checked before the root is opened, so the cancellation comes back unwrapped.
  EXPECT_THAT(CaptureProfileFiles(ctx, {}, root_), ErrorIs(&base::kErrCanceled));
  EXPECT_THAT(CaptureProfileFiles(base::Context::Background(), {}, root_ + "/nothing"), ::testing::Not(IsOk()));
}

// In the first pass "x" still finds "y" in the set and is kept, then "y" fails and is erased; the
// second pass drops "x" and the third changes nothing. "n" resolves through a file below "notes/",
// and "s" through the set of known paths.
TEST(RetainResolvableLinks, DropsChainsPassByPass) {
  std::vector<DefinitionFile> files = {{"notes/a.md", "a", 0644}};
  RetainedLinks got = RetainResolvableLinks(
      files, {"agents/main/SOUL.md"},
      {{"x", "y"}, {"y", "missing"}, {"n", "notes"}, {"s", "agents/main/SOUL.md"}, {"self", "self"}}, {});
  EXPECT_THAT(got.links, ElementsAre(DefinitionLink{"n", "notes"}, DefinitionLink{"s", "agents/main/SOUL.md"},
                                     DefinitionLink{"self", "self"}));
  ASSERT_EQ(got.skipped.size(), 2u);
  EXPECT_EQ(got.skipped[0].path, "y");  // the first pass drops y, the second x
  EXPECT_EQ(got.skipped[1].path, "x");
}

TEST(CheckPackageLimits, SentencesAndGuidance) {
  // Default-built files with empty paths will do, because this check only counts entries and adds
  // up sizes.
  std::vector<DefinitionFile> many(2049);
  EXPECT_THAT(CheckPackageLimits(many, {}),
              ErrorText("This Profile contains 2049 files and symbolic links; the publish limit is 2048 (1 over). Move "
                        "optional files outside this Profile, then select Review again."));
  EXPECT_THAT(CheckPackageLimits(many, {}), ErrorIs(&kErrInvalidPackage));
  // The error can be had both ways: as the general invalid-package error and as its own type.
  EXPECT_NE(base::As<PackageLimitError>(CheckPackageLimits(many, {})), nullptr);
  // 70 << 20 is 73400320 bytes in a single file. That is also over the limit for one file, but
  // this function looks only at the total.
  std::vector<DefinitionFile> heavy = {{"a", std::string(70 << 20, 'a'), 0644}};
  EXPECT_THAT(CheckPackageLimits(heavy, {}),
              ErrorText("Publishable files total 70.00 MiB (73400320 bytes); the publish limit is 64 MiB (67108864 "
                        "bytes). Reduce file sizes or move optional files outside this Profile, then select Review "
                        "again."));
  // Now both limits are broken: both sentences appear, and the advice is the one for too many
  // entries.
  many[0].content = std::move(heavy[0].content);
  EXPECT_THAT(CheckPackageLimits(many, {}),
              ErrorText("This Profile contains 2049 files and symbolic links; the publish limit is 2048 (1 over). "
                        "Publishable files total 70.00 MiB (73400320 bytes); the publish limit is 64 MiB (67108864 "
                        "bytes). Move optional files outside this Profile, then select Review again."));
  EXPECT_THAT(CheckPackageLimits({{"a", "x", 0644}}, {{"l", "a"}}), IsOk());
}

// The owners' definitions of a small Profile: main, Scout in Group team, one Skill.
PackageSources Sources() {
  // Agents and the Skill's `agent_ids` are listed with "scout" before "main" on purpose, so that
  // the sorting in BuildPackage has something to do. The result must remain a valid package, since
  // several tests start from it.
  PackageSources s;
  s.presentation = PackagePresentation{"Field Notes", "", "", "#336699"};
  s.agents.agents = {AgentDefinition{"scout", "Scout", "personal", "", "team"},
                     AgentDefinition{"main", "Main", "personal"}};
  s.agents.groups = {GroupDefinition{"team", "Team"}};
  s.agents.directory = {DirectoryItem{"agent", "main"}, DirectoryItem{"group", "team"},
                        DirectoryItem{"agent", "scout"}};
  // Four files for each Agent make eight; the Group file and the order file bring the total to
  // ten, which the limit case in CollectorRules depends on.
  for (std::string id : {"main", "scout"}) {
    std::string name = id == "main" ? "Main" : "Scout";
    std::string group = id == "main" ? "" : ",\"group\":\"team\"";
    s.agents.files.push_back(
        {"agents/" + id + "/agent.json", "{\"id\":\"" + id + "\",\"name\":\"" + name + "\"" + group + "}", 0644});
    for (std::string f : {"AGENTS.md", "SOUL.md", "MEMORY.md"})
      s.agents.files.push_back({"agents/" + id + "/" + f, f, 0644});
  }
  s.agents.files.push_back({"groups/team/group.json", R"({"id":"team","name":"Team"})", 0600});
  // Made from the same directory list that goes into the manifest, so file and manifest agree.
  s.agents.files.push_back(PackageDirectoryFile(s.agents.directory).value());
  s.skills.skills = {SkillDefinition{"tarvo-lint",
                                     "skills/lint",
                                     "lint",
                                     "Lints.",
                                     false,
                                     {"scout", "main"},
                                     {},
                                     {{"skills/lint/SKILL.md", "---\nname: lint\n---\n", 0644}}}};
  return s;
}

TEST(BuildPackage, AssemblesASortedValidPackage) {
  PackageSources sources = Sources();
  BuiltPackage built = BuildPackage({{"notes/readme.md", "hi", 0644}}, {{"docs", "notes"}}, sources);
  ASSERT_THAT(built.error, IsOk());
  const Package& pkg = built.package;
  // No Skill group order, names or assignments are set, so FormatVersionFor stays at 1.
  EXPECT_EQ(pkg.format_version, 1);
  EXPECT_EQ(pkg.manifest.agents[0].id, "main");
  EXPECT_EQ(pkg.manifest.skills[0].agent_ids, (std::vector<std::string>{"main", "scout"}));
  // Upper case sorts before lower case in byte order, so AGENTS.md comes ahead of agent.json.
  EXPECT_EQ(pkg.manifest.files.front().path, "agents/main/AGENTS.md");
  EXPECT_EQ(pkg.manifest.links, (std::vector<LinkManifest>{{"docs", "notes"}}));
  // `content_digest` is filled in by now, yet the value matches, because the digest input does not
  // include that field.
  EXPECT_EQ(pkg.manifest.content_digest, ManifestDigest(pkg.presentation, pkg.manifest).value());

  // An Agent Group assignment makes it format 2; a Skill without Agents writes null.
  sources.skills.skills[0].agent_group_ids = {"team"};
  sources.skills.skills[0].agent_ids = {};
  built = BuildPackage({{"notes/readme.md", "hi", 0644}}, {}, sources);
  ASSERT_THAT(built.error, IsOk());
  EXPECT_EQ(built.package.format_version, 2);
  EXPECT_FALSE(built.package.manifest.skills[0].agent_ids.has_value());

  // A validation failure still returns the package as assembled.
  sources.presentation.name = "";
  // Only validation objects to the empty name, after everything has been assembled, which is why
  // the files are still there.
  built = BuildPackage({{"notes/readme.md", "hi", 0644}}, {}, sources);
  EXPECT_THAT(built.error, ErrorIs(&kErrInvalidPackage));
  EXPECT_FALSE(built.package.files.empty());
}

TEST(BuildPackage, CollectorRules) {
  PackageSources sources = Sources();
  // `want` is the message without kPrefix, and `name` is printed when a case fails.
  struct Case {
    const char* name;
    std::vector<DefinitionFile> files;
    std::vector<DefinitionLink> links;
    std::string want;
  };
  std::vector<DefinitionFile> many;
  // Gives 2040 files, so the Agents owner's first eight fill the limit of 2048 and the ninth
  // breaks it. The 2040 are empty, so the 148 bytes in the message come from those nine: 27 + 25
  // for main, 44 + 25 for scout and 27 for the Group file.
  for (int i = 0; i < 2049 - 9; ++i) many.push_back({"f/" + std::to_string(i), "", 0644});
  // Profile files are added first, then the Agents owner's files, then links. So the clash over
  // SOUL.md is found when the owner's copy arrives, and a link on that path is the one reported,
  // with the wording of AddLink.
  const Case cases[] = {
      {"unsafe path",
       {{"a/../b", "", 0644}},
       {},
       "unsafe path \"a/../b\"; package paths must be relative, normalized, and contain no backslashes or parent "
       "traversal"},
      {"duplicate file",
       {{"agents/main/SOUL.md", "", 0644}},
       {},
       "duplicate normalized file path \"agents/main/SOUL.md\""},
      {"link over a file",
       {},
       {{"agents/main/SOUL.md", "x"}},
       "duplicate normalized package path \"agents/main/SOUL.md\""},
      {"mode 0", {{"a", "x", 0}}, {}, "invalid detached file metadata for \"a\": 1 bytes (limit 8388608), mode 0"},
      {"8 MiB + 1",
       {{"a", std::string(kMaxFileBytes + 1, 'x'), 0644}},
       {},
       "invalid detached file metadata for \"a\": 8388609 bytes (limit 8388608), mode 0644"},
      // The Agents owner's ten files come after the 2040 Profile-level ones: its ninth is the 2049th.
      {"2049th file",
       many,
       {},
       "package exceeds configured limits after \"groups/team/group.json\": at least 2049 files and 148 bytes; limits "
       "are 2048 files and 67108864 bytes"},
  };
  for (const Case& c : cases) {
    BuiltPackage built = BuildPackage(c.files, c.links, sources);
    EXPECT_THAT(built.error, ErrorText(std::string(kPrefix) + c.want)) << c.name;
    // A refused add returns a default Package, not a partly filled one.
    EXPECT_EQ(built.package, Package{}) << c.name;
  }
  // 8 MiB exactly passes the collector.
  EXPECT_THAT(BuildPackage({{"a", std::string(kMaxFileBytes, 'x'), 0644}}, {}, sources).error, IsOk());
}

TEST(PreviewFromDefinitions, RowsFollowTheDirectory) {
  PackageSources sources = Sources();
  sources.agents.directory = {DirectoryItem{"agent", "scout"}, DirectoryItem{"group", "team"},
                              DirectoryItem{"agent", "main"}};
  // Built from fresh sources, so only the preview sees the changed directory: "scout" at position
  // 0, the Group at 1 and "main" at 2.
  BuiltPackage built = BuildPackage({}, {}, Sources());
  ASSERT_THAT(built.error, IsOk());
  PackagePreview preview = PreviewFromDefinitions("work", built.package, sources.agents, sources.skills);
  ASSERT_EQ(preview.agents.size(), 2u);
  EXPECT_EQ(preview.agents[0].id, "scout");
  EXPECT_EQ(preview.agents[1].id, "main");
  EXPECT_EQ(preview.presentation_image_label, "None");
  EXPECT_EQ(preview.summary.agent_count, 2);
  // Every collected file has one manifest entry, so the two counts must agree.
  EXPECT_EQ(preview.summary.file_count, static_cast<int64_t>(built.package.files.size()));
  // Empty fields such as role and emoji are left out of the row's JSON.
  EXPECT_EQ(base::json::Marshal(preview.agents[0]).value(),
            R"({"id":"scout","name":"Scout","context":"personal","groupId":"team"})");
  // The ids keep the owner's order, scout first, although the manifest holds them sorted, and an
  // empty Group list is written as [] rather than left out.
  EXPECT_EQ(
      base::json::Marshal(preview.skills[0]).value(),
      R"({"id":"tarvo-lint","name":"lint","description":"Lints.","global":false,"agentIds":["scout","main"],"agentGroupIds":[]})");
}

TEST(PackageDirectoryFile, MatchesTheStoredOrderFile) {
  DefinitionFile f = PackageDirectoryFile({DirectoryItem{"agent", "main"}}).value();
  EXPECT_EQ(f.path, "groups/order.json");
  EXPECT_EQ(f.mode, 0600u);
  // The whole text is compared, because indentation and the final newline are part of the content
  // that is hashed and sized.
  EXPECT_EQ(f.content,
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"kind\": \"agent\",\n      \"id\": \"main\"\n    }\n  "
            "]\n}\n");
}

}  // namespace
}  // namespace domain::profiles::package
