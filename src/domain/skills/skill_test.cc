/*
 * Runs the Skill parsers on literal text and the disk readers on real folders, comparing exact
 * statuses, reasons and error texts. Text cases sit in tables, and a label or the input is
 * streamed into a failed expectation so that the row can be found. The disk cases build a tree
 * under a skills folder and read it back through the listing, lookup and loading calls. Fixtures
 * are local to a test, so no test depends on what another left behind.
 */
#include "domain/skills/skill.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/skills/test_support.h"

namespace domain::skills {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::WriteFileOrDie;
using ::testing::ElementsAre;
using testing::SkillMD;

TEST(ClassifySkillContent, FrontMatterEdges) {
  struct Case {
    std::string name, text, status, description;
    std::vector<std::string> reasons;
  };
  // The classifier accepts a closing line of four hyphens and needs at least one line before the
  // closing one, so "---\n---\n" counts as unterminated. SplitSkillMarkdown is pinned below to the
  // opposite answer on both points, so the two cannot share one scanner unchanged.
  std::vector<Case> cases = {
      {"plain", "---\ndescription: Writes notes\n---\nbody\n", "healthy", "Writes notes", {}},
      {"crlf", "---\r\nname: x\r\ndescription: Writes notes\r\n---\r\nbody\r\n", "healthy", "Writes notes", {}},
      {"json string", "---\ndescription: \"say \\\"hi\\\"\"\n---\n", "healthy", "say \"hi\"", {}},
      {"single quotes kept", "---\ndescription: 'quoted'\n---\n", "healthy", "'quoted'", {}},
      {"bare number", "---\ndescription: 42\n---\n", "healthy", "42", {}},
      {"null", "---\ndescription: null\n---\n", "healthy", "", {}},
      {"empty value", "---\ndescription:\n---\n", "healthy", "", {}},
      {"later wins", "---\ndescription: a\ndescription: b\n---\n", "healthy", "b", {}},
      {"four hyphens close", "---\ndescription: a\n----\n", "healthy", "a", {}},
      {"yaml list",
       "---\ndescription: a\ntags:\n  - one\n  - two\n---\n",
       "degraded",
       "a",
       {"skipped malformed frontmatter line \"  - one\"", "skipped malformed frontmatter line \"  - two\""}},
      {"no front matter", "description: a\n", "broken", "", {"SKILL.md has no frontmatter block"}},
      {"empty file", "", "broken", "", {"SKILL.md has no frontmatter block"}},
      {"unclosed", "---\ndescription: a\n", "broken", "", {"SKILL.md frontmatter is unterminated"}},
      {"closing on second line", "---\n---\n", "broken", "", {"SKILL.md frontmatter is unterminated"}},
      {"no description",
       "---\nname: x\nbad line\n---\n",
       "broken",
       "",
       {"SKILL.md frontmatter is missing the description key"}},
      {"key is case-sensitive",
       "---\nDescription: x\n---\n",
       "broken",
       "",
       {"SKILL.md frontmatter is missing the description key"}},
      {"long line",
       "---\ndescription: " + std::string(1 << 20, 'x') + "\n---\n",
       "healthy",
       std::string(1 << 20, 'x'),
       {}},
  };
  for (const Case& c : cases) {
    Classified got = ClassifySkillContent(c.text);
    EXPECT_EQ(got.report.status, c.status) << c.name;
    EXPECT_EQ(got.description, c.description) << c.name;
    EXPECT_EQ(got.report.reasons, c.reasons) << c.name;
  }
}

TEST(DiscoverAt, LayoutAndSkippedEntries) {
  testing::ProfileFixture p;
  EXPECT_THAT(ListCheckedAt(p.Skills()).value(), ::testing::IsEmpty());  // no skills folder
  EXPECT_THAT(FindAt(p.Skills(), "tarvo-x"), ErrorText("skills: unknown skill id: \"tarvo-x\""));
  p.Skill("notes");
  p.Skill("tools/fmt");
  p.Skill("tools/fmt/inner");  // content of fmt, never a Skill
  ASSERT_EQ(::mkdir((p.Skills() + "/empty-group").c_str(), 0755), 0);
  // Group a with b-c and Group a-b with c both give the id tarvo-a-b-c, because folder and name
  // are joined with the same hyphen that they may contain. The listing must keep both.
  p.Skill("a/b-c");
  p.Skill("a-b/c");
  // A SKILL.md that is a link, a folder or a FIFO makes no Skill: the folder is a Group.
  p.Write("outside.md", SkillMD("x"));
  ASSERT_EQ(::mkdir((p.Skills() + "/linked").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((p.path() + "/outside.md").c_str(), (p.Skills() + "/linked/SKILL.md").c_str()), 0);
  ASSERT_EQ(::mkdir((p.Skills() + "/dirmd").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((p.Skills() + "/dirmd/SKILL.md").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((p.Skills() + "/fifo").c_str(), 0755), 0);
  // Opening a FIFO for reading waits for a writer by default, so a check that opened SKILL.md
  // before looking at its type could hang here.
  ASSERT_EQ(::mkfifo((p.Skills() + "/fifo/SKILL.md").c_str(), 0644), 0);
  // Links and files directly in the tree are ignored.
  ASSERT_EQ(::symlink((p.Skills() + "/notes").c_str(), (p.Skills() + "/alias").c_str()), 0);
  WriteFileOrDie(p.Skills() + "/README", "x");

  std::vector<CheckedSkill> all = ListCheckedAt(p.Skills()).value();
  std::vector<std::string> ids, paths;
  for (const auto& c : all) {
    ids.push_back(c.skill.id);
    paths.push_back(c.skill.source_path.substr(p.Skills().size()));
  }
  EXPECT_THAT(ids, ElementsAre("tarvo-a-b-c", "tarvo-a-b-c", "tarvo-notes", "tarvo-tools-fmt"));
  // The two equal ids come out with Group a before Group a-b, and the lookup below returns the one
  // that comes first here.
  EXPECT_THAT(paths, ElementsAre("/a/b-c", "/a-b/c", "/notes", "/tools/fmt"));
  EXPECT_EQ(all[3].skill.name, "fmt");
  EXPECT_EQ(all[3].skill.folder, "tools");
  EXPECT_EQ(FindAt(p.Skills(), "tarvo-a-b-c").value().source_path, p.Skills() + "/a/b-c");
}

TEST(DiscoverAt, UnreadableGroupFailsTheListing) {
  // Permission bits do not stop root, so the folder below would open and no error would come.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testing::ProfileFixture p;
  p.Skill("ok");
  // Mode 0000 lets the folder be seen in its parent but not opened. The readable Skill ok must not
  // come back as a partial list.
  ASSERT_EQ(::mkdir((p.Skills() + "/locked").c_str(), 0000), 0);
  EXPECT_THAT(ListCheckedAt(p.Skills()), ErrorText("skills: read folder " + p.Skills() + "/locked: open " + p.Skills() +
                                                   "/locked: permission denied"));
}

// Folders removed while the library is listed: a Skill whose SKILL.md went after discovery is
// no Skill by then, never a broken one (which would keep its assignment entry until a later
// reconcile).
TEST(ListCheckedAt, ASkillGoingWhileListedIsNeitherListedNorBroken) {
  // The race is between reads and removals, not with a disk: in memory the thousands of
  // folders are made and removed without a wait on the device's journal.
  base::testing::TempDir dir{base::testing::InMemory{}};
  const std::string S = dir.Join("skills");
  constexpr int kSkills = 2000;
  for (int i = 0; i < kSkills; ++i) WriteFileOrDie(S + "/s" + std::to_string(i) + "/SKILL.md", SkillMD("x"));
  std::atomic<bool> done{false};
  std::thread remover([&] {
    for (int i = 0; i < kSkills; ++i) {
      // SKILL.md has to go first, since rmdir refuses a folder that is not empty. Between the two
      // calls the folder looks like a Group without Skills, and that is a state a listing may
      // meet.
      std::string d = S + "/s" + std::to_string(i);
      ::unlink((d + "/SKILL.md").c_str());
      ::rmdir(d.c_str());
    }
    done = true;
  });
  int listings = 0;
  // The second condition forces at least one listing even when the remover finishes before the
  // loop is first tested.
  while (!done || listings == 0) {
    base::Result<std::vector<CheckedSkill>> listed = ListCheckedAt(S);
    ++listings;
    if (!listed.ok()) continue;  // a Group folder removed while read fails the listing
    // The reason is read only when the assertion fails, so the list of a healthy Skill, which may
    // be empty, is not indexed.
    for (const CheckedSkill& c : *listed) ASSERT_FALSE(c.report.IsBroken()) << c.skill.id << " " << c.report.reasons[0];
  }
  remover.join();
}

TEST(LoadCheckedSkill, DisplayNameFile) {
  testing::ProfileFixture p;
  struct Case {
    std::string name, file, status, display;
    std::vector<std::string> reasons;
  };
  const std::string unsupported = "Skill display-name metadata is unreadable or unsupported";
  // A bad display-name file lowers the Skill to degraded and leaves the display name empty. It
  // does not break the Skill, because SKILL.md itself is fine in each row.
  std::vector<Case> cases = {
      {"valid", R"({"version":1,"name":"Daily Report"})", "healthy", "Daily Report", {}},
      {"mixed-case keys", R"({"Version":1,"NAME":"Daily"})", "healthy", "Daily", {}},
      {"version 2", R"({"version":2,"name":"Daily"})", "degraded", "", {unsupported}},
      {"control character", "{\"version\":1,\"name\":\"a\\u0007b\"}", "degraded", "", {unsupported}},
      {"surrounding blank", R"({"version":1,"name":" a"})", "degraded", "", {unsupported}},
      {"not json", "{", "degraded", "", {unsupported}},
  };
  for (const Case& c : cases) {
    p.Skill("s");
    WriteFileOrDie(p.Skills() + "/s/.tarnwick-skill.json", c.file);
    CheckedSkill got = LoadCheckedSkill("", "s", p.Skills() + "/s");
    EXPECT_EQ(got.report.status, c.status) << c.name;
    EXPECT_EQ(got.skill.display_name, c.display) << c.name;
    EXPECT_EQ(got.report.reasons, c.reasons) << c.name;
  }
  // A hard link is not the Skill's own file.
  WriteFileOrDie(p.path() + "/elsewhere.json", R"({"version":1,"name":"Daily"})");
  // link() fails when the new name already exists, so the file of the last row has to go first.
  ASSERT_EQ(::unlink((p.Skills() + "/s/.tarnwick-skill.json").c_str()), 0);
  ASSERT_EQ(::link((p.path() + "/elsewhere.json").c_str(), (p.Skills() + "/s/.tarnwick-skill.json").c_str()), 0);
  EXPECT_THAT(ReadSkillDisplayName(p.Skills() + "/s"),
              ErrorText("Skill display-name metadata must be an independent regular file"));
  // A broken Skill keeps its own reasons.
  p.Skill("s", "no front matter");
  // The hard-linked display-name file is still in place, yet its problem is not added: a Skill
  // broken by SKILL.md reports that reason alone.
  CheckedSkill broken = LoadCheckedSkill("", "s", p.Skills() + "/s");
  EXPECT_THAT(broken.report.reasons, ElementsAre("SKILL.md has no frontmatter block"));
  EXPECT_EQ(broken.skill.id, "tarvo-s");
  // The broken Skill still has an id, but the calls for usable Skills hide it, so a lookup by that
  // id gives the unknown-id error.
  EXPECT_EQ(ListAt(p.Skills()).value().size(), 0u);
  EXPECT_THAT(FindAt(p.Skills(), "tarvo-s"), ErrorIs(&kErrUnknownSkillID));
}

TEST(SplitSkillMarkdown, SplitAndReplace) {
  EXPECT_EQ(SplitSkillMarkdown("---\n---\nbody").value().body, "body");  // empty front matter
  // The one blank line after the closing line belongs to neither part: the front matter ends with
  // the closing line's own line end, and the body starts at the text.
  EXPECT_EQ(SplitSkillMarkdown("---\r\na: b\r\n---\r\n\r\nbody").value().frontmatter, "---\r\na: b\r\n---\r\n");
  EXPECT_EQ(SplitSkillMarkdown("---\r\na: b\r\n---\r\n\r\nbody").value().body, "body");
  EXPECT_THAT(SplitSkillMarkdown("---"), ErrorText("skills: SKILL.md has no frontmatter"));
  EXPECT_THAT(SplitSkillMarkdown("x\n---\n"), ErrorText("skills: SKILL.md has no frontmatter"));
  EXPECT_THAT(SplitSkillMarkdown("---\na: b\n----\n"), ErrorText("skills: SKILL.md's frontmatter is never closed"));

  // New text loses its trailing blanks and takes the line ends of the file: "new  \n" becomes
  // "new\r\n" after one blank line. Empty instructions leave just that blank line.
  EXPECT_EQ(ReplaceInstructions("---\r\ndescription: x\r\n---\r\nold\r\n", "new  \n").value(),
            "---\r\ndescription: x\r\n---\r\n\r\nnew\r\n");
  EXPECT_EQ(ReplaceInstructions("---\ndescription: x\n---\nold\n", "").value(), "---\ndescription: x\n---\n\n");
}

TEST(SkillNameSlug, Examples) {
  struct Case {
    std::string in, want;
  };
  // The ï is two bytes in UTF-8 but one run, so it gives the single hyphen in n-code-ok, while the
  // leading Ü gives none. In the last row the cut to 32 bytes ends on the hyphen before "more",
  // which is dropped too, leaving 31.
  for (const Case& c : std::vector<Case>{
           {"Daily Report", "daily-report"},
           {"Ünïcode ok", "n-code-ok"},
           {"---", "skill"},
           {"!!!", "skill"},
           {"tarvo-tarvo-x", "x"},
           {std::string(40, 'a'), std::string(32, 'a')},
           {std::string(31, 'b') + " more", std::string(31, 'b')},
       }) {
    EXPECT_EQ(SkillNameSlug(c.in).value(), c.want) << c.in;
  }
  EXPECT_EQ(DisplayNameSlug("", "group"), "group");
  EXPECT_THAT(SkillNameSlug("a\tb"), ErrorIs(&kErrInvalidName));
  EXPECT_THAT(SkillNameSlug("a\tb"), ErrorText("skills: invalid name: enter a Skill name without control characters"));
  EXPECT_THAT(SkillNameSlug("a\tb"), ErrorIs(&skillidentity::kErrInvalidName));
}

TEST(ReadContents, ListsOnlyTheSkillsOwnRegularFiles) {
  testing::ProfileFixture p;
  p.Skill("s", "---\ndescription: x\n---\n\nThe steps.\n");
  WriteFileOrDie(p.Skills() + "/s/.tarnwick-skill.json", R"({"version":1,"name":"S"})");
  WriteFileOrDie(p.Skills() + "/s/scripts/run.sh", "echo hi\n");
  // The Skill's own SKILL.md and display-name file are left out of the file list, while a SKILL.md
  // deeper down is ordinary content and stays in it.
  WriteFileOrDie(p.Skills() + "/s/scripts/SKILL.md", "nested, listed");
  ASSERT_EQ(::symlink("/etc/passwd", (p.Skills() + "/s/data").c_str()), 0);
  SkillContents c = ReadContents(p.Skills() + "/s").value();
  EXPECT_EQ(c.instructions, "The steps.\n");
  // Order is by byte, so the capital S comes before the small r. The sizes are the bytes written:
  // 14 for "nested, listed" and 8 for "echo hi" with its line end.
  EXPECT_THAT(c.files, ElementsAre(SkillFile{"scripts/SKILL.md", 14}, SkillFile{"scripts/run.sh", 8}));
  p.Skill("bare");
  // A Skill with no other files must give [] and not null or a missing key.
  EXPECT_EQ(base::json::Marshal(ReadContents(p.Skills() + "/bare").value()).value(),
            R"({"instructions":"Do it.\n","files":[]})");
}

}  // namespace
}  // namespace domain::skills
