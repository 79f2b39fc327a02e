// The Skill changes over a fixture Profile with the real gate, Agents and files: creation,
// the edit goldens, the rename, move and delete matrix, bulk changes with a failing step,
// broken removal, and a killed install.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/test_support.h"
#include "platform/formerrors/form_errors.h"

namespace domain::skills {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::FormFields;
using testing::Repeat;
using testing::Tree;

// Both Agents exist before the Manager is built, so a Skill open to all Agents gets a link for ann
// and one for bob. p_ is declared before m_, so the Manager is destroyed before the fixture whose
// registry and scope it was built from. Keep that order.
class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Agent("ann");
    p_.Agent("bob");
    m_ = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    m_->SetChangedHandler([this] { ++notices_; });
  }
  // Only joins the path and never looks at the disk, so it also serves for folders that are
  // expected to be gone. S("team/one") is the folder "one" in the Group "team" below the fixture's
  // Skills folder.
  std::string S(std::string_view rel) const { return p_.Skills() + "/" + std::string(rel); }
  // Goes through Create rather than CreateFromForm, so a Group that does not exist yet is made
  // along the way: MustCreate("Fmt", "tools") works in an empty Profile. No assignment is set
  // here.
  Skill MustCreate(std::string name, std::string folder = "", std::string description = "d") {
    ScaffoldInput in;
    in.name = std::move(name);
    in.folder = std::move(folder);
    in.description = std::move(description);
    return m_->Create(ctx_, in).value;
  }

  testing::ProfileFixture p_;
  std::unique_ptr<Manager> m_;
  base::Context ctx_ = base::Context::Background();
  int notices_ = 0;
};

TEST_F(ChangesTest, CreateFromTheForm) {
  ScaffoldInput in;
  // The outer spaces must be trimmed before the name is used. "Daily Report" then gives the folder
  // "daily-report" by lower-casing and turning the space into a hyphen, and the id puts "tarvo-"
  // in front of that.
  in.name = "  Daily Report  ";
  // Quotes, a line break and <, > and & are the characters that the quoted front matter value has
  // to escape. The raw text must come back from Find exactly as typed, so escaping and reading are
  // tested as a pair.
  in.description = "Writes the \"daily\"\nreport <now> & then";
  Skill s = m_->CreateFromForm(ctx_, in).value();
  EXPECT_EQ(s, (Skill{"tarvo-daily-report", "daily-report", "Daily Report", "", in.description, S("daily-report")}));
  EXPECT_EQ(base::testing::ReadFileOrDie(S("daily-report/SKILL.md")),
            "---\ndescription: \"Writes the \\\"daily\\\"\\nreport \\u003cnow\\u003e \\u0026 then\"\n---\n\n");
  // The shown name needs its own file because "Daily Report" cannot be derived from the folder
  // name "daily-report". A Skill whose name equals its folder name gets no such file, which the
  // bulk test checks for "two".
  EXPECT_EQ(base::testing::ReadFileOrDie(S("daily-report/.tarnwick-skill.json")),
            "{\n  \"version\": 1,\n  \"name\": \"Daily Report\"\n}\n");
  EXPECT_EQ(m_->Find("tarvo-daily-report")->description, in.description);  // read back unchanged
  // The form set no assignment, and ann is linked all the same.
  EXPECT_TRUE(testing::IsLink(p_.Link("ann", "tarvo-daily-report")));
  // One creation is one notice, however many files and links it writes.
  EXPECT_EQ(notices_, 1);
  struct stat st {};
  ASSERT_EQ(::stat(S("daily-report").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(S("daily-report/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing of the stage is left.
  for (const auto& e : std::filesystem::directory_iterator(p_.path() + "/state"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".skill")) << e.path();

  // A plain folder without a SKILL.md is enough to count as a Group. The row that creates "Team"
  // depends on it: the name becomes "team", which this folder already takes.
  std::filesystem::create_directories(S("team"));
  struct Case {
    std::string name;
    ScaffoldInput in;
    // Each entry reads "field: message". An entry that starts with the colon has an empty field
    // name, so the message belongs to the form as a whole.
    std::vector<std::string> fields;
  };
  // The form reports its refusals together and in a fixed order: name, folder, description. In the
  // row with 32 and 30 bytes the Group does not exist, so the folder message is the answer and the
  // length of the id is not what gets reported.
  for (const Case& c : std::vector<Case>{
           {"empty",
            {"", "", "", "", {}},
            {"name: Give the Skill a name.", "description: Say what the Skill does and when Agents should use it."}},
           {"empty, not a Group",
            {" ", "nope", " ", "", {}},
            {"name: Give the Skill a name.", "folder: That Group no longer exists. Choose another, or Ungrouped.",
             "description: Say what the Skill does and when Agents should use it."}},
           {"control character", {"a\x01", "", "d", "", {}}, {"name: Use a name without control characters."}},
           // Counted in characters, not bytes, after the trim.
           {"name too long", {Repeat("é", 81), "", "d", "", {}}, {"name: Use at most 80 characters."}},
           {"same folder name",
            {"daily report", "", "d", "", {}},
            {"name: Another Skill in this Group already has this name. Choose another."}},
           {"the folder of a Group",
            {"Team", "", "d", "", {}},
            {"name: Another Skill in this Group already has this name. Choose another."}},
           {"id too long",
            {std::string(32, 'n'), std::string(30, 'g'), "d", "", {}},
            {"folder: That Group no longer exists. Choose another, or Ungrouped."}},
           {"a deleted Agent",
            {"Fresh", "", "d", "", Assignment{false, {"gone"}, {}}},
            {": Some chosen Agents or Groups no longer exist. Choose again."}},
           {"a broken Agent Group",
            {"Fresh", "", "d", "", Assignment{false, {}, {"nope"}}},
            {": Some chosen Agents or Groups no longer exist. Choose again."}},
       }) {
    // The snapshot covers the whole Profile and not just the Skills folder, so a refused form that
    // left a stage or touched the assignment state would show up as a difference.
    std::map<std::string, std::string> before = Tree(p_.path());
    base::Result<Skill> r = m_->CreateFromForm(ctx_, c.in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(FormFields(r.error()), c.fields) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Tree(p_.path()), before) << c.name;
  }

  // A name at the bound is kept whole.
  ScaffoldInput at_bound;
  // After the trim this is one "q" and 79 two-byte letters: 80 characters but 159 bytes. A limit
  // counted in bytes would refuse it, and a limit applied before the trim would see 82 characters.
  at_bound.name = " q" + Repeat("é", 79) + " ";
  at_bound.description = "d";
  EXPECT_EQ(m_->CreateFromForm(ctx_, at_bound).value().display_name, "q" + Repeat("é", 79));

  // The tool's form: no checks of the Group, which it makes.
  Skill tool = MustCreate("!!!", "new-group", "");
  // "!!!" holds nothing usable for a folder name, so "skill" stands in for it and the id becomes
  // "tarvo-" plus "new-group" plus "-skill". The empty description is accepted on this path, while
  // the form refuses it.
  EXPECT_EQ(tool.id, "tarvo-new-group-skill");
  EXPECT_TRUE(testing::Exists(S("new-group/skill/SKILL.md")));
  EXPECT_FALSE(testing::Exists(S("new-group/skill/.tarnwick-skill.json")) && tool.display_name == tool.name);
  // A Group name is not converted the way a Skill name is. It must already be a valid folder name,
  // so upper case, a path that climbs out and 33 bytes are refused, whereas the overlong Skill
  // name below is shortened.
  EXPECT_THAT(m_->Create(ctx_, {"x", "Tools", "", "", {}}), ErrorIs(&kErrInvalidName));
  EXPECT_THAT(m_->Create(ctx_, {"x", "../x", "", "", {}}), ErrorIs(&kErrInvalidName));
  EXPECT_THAT(m_->Create(ctx_, {"x", std::string(33, 'g'), "", "", {}}), ErrorIs(&kErrInvalidName));
  EXPECT_THAT(m_->Create(ctx_, {std::string(40, 'a'), "", "", "", {}}), IsOk());  // cut to 32 bytes
  EXPECT_TRUE(testing::Exists(S(std::string(32, 'a'))));
  // Letters outside ASCII act as separators. "Ü" at the start leaves nothing, "ï" becomes a hyphen
  // between "n" and "code", and the space becomes the next one.
  EXPECT_EQ(MustCreate("Ünïcode ok").id, "tarvo-n-code-ok");
  // Prefixes already typed into the name are all stripped before the single "tarvo-" is added, so
  // they do not pile up in the id.
  EXPECT_EQ(MustCreate("tarvo-tarvo-x").id, "tarvo-x");
  // An Ungrouped Skill's folder is no Group to create into.
  EXPECT_THAT(m_->Create(ctx_, {"y", "daily-report", "", "", {}}), ErrorIs(&kErrDestinationExists));
}

TEST_F(ChangesTest, PrepareCreation) {
  p_.Write("agents/research/agent.json", R"({"id":"research","name":"Research"})");
  p_.Write("agents/blank/agent.json", R"({"id":"blank","name":"  "})");
  p_.Write("groups/writers/group.json", R"({"id":"writers","name":"Writers"})");
  // An empty brief is accepted here because the second argument is true: the request then asks to
  // import the Skill from the attached files. With false, a blank brief is refused further down.
  EXPECT_EQ(m_->PrepareCreation("", true, {true, {}, {}}).value(),
            "Propose a new Skill for me to approve, following the Skill request workflow:\n\nImport the existing Skill "
            "in the attached files.\n\nAgent access: all Agents\n");
  // The brief is trimmed, and each choice is written as its display name followed by its id.
  // Groups carry the "group:" mark, so a Group and an Agent with the same id stay distinguishable
  // in the text.
  EXPECT_EQ(m_->PrepareCreation("  Sum up the week  ", false, {false, {"research"}, {"writers"}}).value(),
            "Propose a new Skill for me to approve, following the Skill request workflow:\n\nSum up the week\n\nAgent "
            "access: Research (research), Writers (group: writers)\n");
  EXPECT_THAT(m_->PrepareCreation("x", false, {false, {}, {}}).value(),
              ::testing::EndsWith("Agent access: no Agents\n"));
  // Both the brief and the Agent are bad here, yet the brief alone is reported. The next request
  // has a good brief, and only then does the deleted Agent come up.
  EXPECT_THAT(FormFields(m_->PrepareCreation(" ", false, {false, {"gone"}, {}}).error()),
              ElementsAre("brief: Say what the Skill should do."));
  base::Error gone = m_->PrepareCreation("x", false, {false, {"gone"}, {}}).error();
  EXPECT_THAT(FormFields(gone), ElementsAre("assignment: Some chosen Agents or Groups no longer exist. Choose again."));
  // The same error has two readers: the form takes its field message, and callers can still match
  // the underlying kind.
  EXPECT_THAT(gone, ErrorIs(&kErrUnknownUserAgent));
}

TEST(EditDescription, Goldens) {
  struct Case {
    // Exactly one of want and error is filled in each row. An empty error means the edit must
    // succeed and give want.
    std::string name, content, description, want, error;
  };
  // Closes the front matter and adds a body, so each row that uses it also proves that the text
  // after the description is kept byte for byte. Rows about a missing or unclosed front matter
  // leave it out.
  const std::string tail = "---\n\nBody\n";
  // A block value is replaced up to its last indented line: the blank line inside it goes, and the
  // one after "two" stays. An indented comment after a plain value is kept, but indented text
  // there is refused, because it could be part of the old value. Text that looks like a key inside
  // another key's block does not count as a second description.
  for (const Case& c : std::vector<Case>{
           {"plain", "---\nname: x\ndescription: old\nother: 1\n" + tail, "new",
            "---\nname: x\ndescription: \"new\"\nother: 1\n" + tail, ""},
           {"escapes", "---\ndescription: old\n" + tail, "a \"q\"\nb <>& \u2028",
            "---\ndescription: \"a \\\"q\\\"\\nb \\u003c\\u003e\\u0026 \\u2028\"\n" + tail, ""},
           {"CRLF", "---\r\ndescription: old\r\nk: v\r\n---\r\n\r\nBody\r\n", "new",
            "---\r\ndescription: \"new\"\r\nk: v\r\n---\r\n\r\nBody\r\n", ""},
           {"block with inner blank line", "---\ndescription: |\n  one\n\n  two\n\nk: v\n" + tail, "new",
            "---\ndescription: \"new\"\n\nk: v\n" + tail, ""},
           {"folded", "---\ndescription: >\n  one\n  two\n" + tail, "new", "---\ndescription: \"new\"\n" + tail, ""},
           {"comment continuation", "---\ndescription: old\n  # note\nk: v\n" + tail, "new",
            "---\ndescription: \"new\"\n  # note\nk: v\n" + tail, ""},
           {"indented key is not a key", "---\nmeta: |\n  description: inner\ndescription: old\n" + tail, "new",
            "---\nmeta: |\n  description: inner\ndescription: \"new\"\n" + tail, ""},
           {"ambiguous continuation", "---\ndescription: old\n  more\n" + tail, "new", "",
            "skills: description has ambiguous continuation lines; repair its frontmatter before changing the "
            "description"},
           {"two descriptions", "---\ndescription: a\ndescription: b\n" + tail, "new", "",
            "skills: SKILL.md has multiple descriptions; repair it before editing"},
           {"unclosed", "---\ndescription: old\nk: v\n", "new", "",
            "skills: SKILL.md has no unambiguous editable description"},
           {"no description", "---\nk: v\n" + tail, "new", "",
            "skills: SKILL.md has no unambiguous editable description"},
           {"no front matter", "text\nmore\nlines\n", "new", "", "skills: SKILL.md has no editable frontmatter"},
           {"too short", "---\n---\n", "new", "", "skills: SKILL.md has no editable frontmatter"},
           {"control character", "---\ndescription: old\n" + tail, "bell\a", "",
            "skills: description contains unsupported control characters"},
           {"C1 control", "---\ndescription: old\n" + tail, "x\u0085", "",
            "skills: description contains unsupported control characters"},
       }) {
    base::Result<std::string> got = EditDescription(c.content, c.description);
    if (c.error.empty()) {
      EXPECT_EQ(got.value(), c.want) << c.name;
    } else {
      EXPECT_THAT(got, ErrorText(c.error)) << c.name;
    }
  }
}

TEST_F(ChangesTest, Edit) {
  Skill s = MustCreate("Daily Report", "", "old");
  std::filesystem::create_directories(S("team"));
  // With ann alone chosen, bob's missing link after the move proves that the restriction went
  // along with the Skill to its new id.
  ASSERT_THAT(m_->SetAssignment(ctx_, s.id, false, {"ann"}, {}), IsOk());
  // EditInput is filled by position: id, shown name, description, Group, assignment, instructions.
  // std::nullopt for the instructions leaves the body of SKILL.md as it is.
  auto edit = [&](EditInput in) {
    Skill partial;
    base::Result<Skill> r = m_->Edit(ctx_, in, &partial);
    return std::make_pair(std::move(r), partial);
  };
  Assignment ann{false, {"ann"}, {}};
  // Nothing changed: only the assignment state is rewritten, and the change is announced.
  std::string md = base::testing::ReadFileOrDie(S("daily-report/SKILL.md"));
  // The state file is removed first because an edit without changes would otherwise look the same
  // as an edit that did nothing. Its return is the evidence that the assignment was written again.
  std::filesystem::remove(p_.path() + "/state/skill-assignments.json");
  int before = notices_;
  EXPECT_THAT(edit({s.id, "Daily Report", "old", "", ann, std::nullopt}).first, IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(S("daily-report/SKILL.md")), md);
  EXPECT_TRUE(testing::Exists(p_.path() + "/state/skill-assignments.json"));
  EXPECT_EQ(notices_, before + 1);
  // Only the letter case: the display name changes, the folder and id stay.
  Skill cased = edit({s.id, "daily report", "old", "", ann, std::nullopt}).first.value();
  // "Daily Report" and "daily report" both lead to the folder "daily-report", so no rename is
  // needed and the id can stay.
  EXPECT_EQ(cased.id, s.id);
  EXPECT_EQ(cased.display_name, "daily report");
  // Description, instructions and Group at once: the folder moves with its assignment.
  Skill moved = edit({s.id, "daily report", "Line one\nline \"two\"", "team", ann, "  Steps\n\n"}).first.value();
  // The id contains the Group, so moving a Skill changes its id even when its name stays. Callers
  // must go on with the returned Skill and not with the id they passed in.
  EXPECT_EQ(moved.id, "tarvo-team-daily-report");
  // The instructions keep their leading spaces, and the two line breaks at their end are reduced
  // to one.
  EXPECT_EQ(base::testing::ReadFileOrDie(S("team/daily-report/SKILL.md")),
            "---\ndescription: \"Line one\\nline \\\"two\\\"\"\n---\n\n  Steps\n");
  EXPECT_EQ(m_->AssignmentsCopy()->at(moved.id), ann);
  EXPECT_TRUE(testing::IsLink(p_.Link("ann", moved.id)));
  EXPECT_FALSE(testing::Exists(p_.Link("bob", moved.id)));

  // Refusals leave the disk as it was.
  p_.Skill("other", testing::SkillMD("x"));
  p_.Skill("broken", "nothing\n");
  p_.Skill("crlf", "---\r\ndescription: a\r\n---\r\n");
  struct Case {
    std::string name;
    EditInput in;
    std::string error;
  };
  // Where a message has two lines, the first is meant for the form and the second names the cause.
  // "CRLF" collides although no Skill shows that name, because it leads to the folder "crlf".
  // Unlike Move, Edit does not make a missing Group.
  std::vector<Case> cases = {
      {"unknown", {"tarvo-nope", "n", "", "", {true, {}, {}}, std::nullopt}, "skills: unknown skill id: tarvo-nope"},
      {"broken",
       {"tarvo-broken", "broken", "", "", {true, {}, {}}, std::nullopt},
       "skills: repair this broken Skill before editing"},
      {"a deleted Agent",
       {"tarvo-other", "other", "x", "", {false, {"gone"}, {}}, std::nullopt},
       "Some chosen Agents or Groups no longer exist. Choose again.\nskills: assignment names unknown user Agent: "
       "gone"},
      {"label of another Skill",
       {"tarvo-other", "CRLF", "x", "", {true, {}, {}}, std::nullopt},
       "name: Another Skill in this Group already has this name. Choose another.\nskills: destination Skill already "
       "exists: "
       "\"CRLF\" conflicts with another Skill; rename or move the conflicting Skill first"},
      {"not a Group",
       {"tarvo-other", "other", "x", "nope", {true, {}, {}}, std::nullopt},
       "folder: That Group no longer exists. Choose another, or Ungrouped."},
      {"bad description",
       {"tarvo-other", "other", "a\x02", "", {true, {}, {}}, std::nullopt},
       "skills: description contains unsupported control characters"},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, so a difference is pinned to the edit that caused it.
    std::map<std::string, std::string> tree = Tree(p_.path());
    auto [r, partial] = edit(c.in);
    EXPECT_THAT(r, ErrorText(c.error)) << c.name;
    EXPECT_EQ(Tree(p_.path()), tree) << c.name;
  }
  // CRLF front matter keeps its line ends.
  EXPECT_THAT(edit({"tarvo-crlf", "crlf", "b", "", {true, {}, {}}, std::nullopt}).first, IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(S("crlf/SKILL.md")), "---\r\ndescription: \"b\"\r\n---\r\n");
  // A hard-linked or linked SKILL.md, and a linked Group folder, are refused.
  ASSERT_EQ(::link(S("other/SKILL.md").c_str(), (p_.path() + "/hard").c_str()), 0);
  // The second name made above raises the link count of SKILL.md, so the file is no longer
  // independent: its content could also be reached from outside the Skill.
  EXPECT_THAT(edit({"tarvo-other", "other", "y", "", {true, {}, {}}, std::nullopt}).first,
              ErrorText("skills: SKILL.md must be an independent regular file"));
  // Without this the next edit could be refused for the hard link and would say nothing about the
  // linked Group.
  std::filesystem::remove(p_.path() + "/hard");
  std::filesystem::create_directories(p_.path() + "/elsewhere/fmt");
  base::testing::WriteFileOrDie(p_.path() + "/elsewhere/fmt/SKILL.md", testing::SkillMD("f"));
  // The target holds a readable Skill, so the refusal is due to the symbolic link itself and not
  // to what lies behind it.
  ASSERT_EQ(::symlink((p_.path() + "/elsewhere").c_str(), S("linked").c_str()), 0);
  EXPECT_THAT(edit({"tarvo-other", "other", "y", "linked", {true, {}, {}}, std::nullopt}).first,
              ErrorHasSubstr("That Group no longer exists"));
}

TEST_F(ChangesTest, RenameMoveAndDelete) {
  Skill fmt = MustCreate("Fmt", "tools");
  Skill lint = MustCreate("Lint");
  // The order is written by hand with Lint in front, so that after the rename the first entry must
  // carry the new id. A stale "tarvo-lint" there would show that the order file was not updated.
  ASSERT_THAT(platform::grouptree::WriteOrder(OrderPath(p_.path()),
                                              {{"skill", lint.id}, {"group", "tools"}, {"skill", fmt.id}}),
              IsOk());
  // A rename that changes the slug moves the folder and follows in the order file.
  Skill renamed = m_->Rename(ctx_, {lint.id, "Lint Check"}).value();
  EXPECT_EQ(renamed.id, "tarvo-lint-check");
  EXPECT_TRUE(testing::Exists(S("lint-check/SKILL.md")));
  EXPECT_FALSE(testing::Exists(S("lint")));
  EXPECT_EQ(LoadOrder(p_.path()).front().id, "tarvo-lint-check");
  EXPECT_TRUE(testing::IsLink(p_.Link("ann", "tarvo-lint-check")));
  EXPECT_FALSE(testing::Exists(p_.Link("ann", lint.id)));
  // Case only: same folder and id.
  EXPECT_EQ(m_->Rename(ctx_, {renamed.id, "LINT check"})->id, renamed.id);
  // "tools" is still a Group folder, as Fmt lives in it. Skills without a Group and Groups share
  // one folder level, so neither can take the other's name.
  EXPECT_THAT(m_->Rename(ctx_, {renamed.id, "tools"}), ErrorIs(&kErrDestinationExists));
  // Moves: into a Group that does not exist yet, back to Ungrouped, and onto itself.
  int before = notices_;
  Skill moved = m_->Move(ctx_, {fmt.id, "fresh"}).value();
  EXPECT_EQ(moved.id, "tarvo-fresh-fmt");
  EXPECT_TRUE(testing::Exists(S("fresh/fmt/SKILL.md")));
  EXPECT_EQ(m_->Move(ctx_, {moved.id, "fresh"})->id, moved.id);
  // Moving a Skill to where it already is changes no folder but still counts as a change, so both
  // moves give a notice.
  EXPECT_EQ(notices_, before + 2);
  EXPECT_THAT(m_->Move(ctx_, {moved.id, "lint-check"}),
              ErrorText("skills: destination Skill already exists: destination Group is an Ungrouped Skill"));
  EXPECT_THAT(m_->Move(ctx_, {moved.id, "Bad"}), ErrorIs(&kErrInvalidName));
  // The id has now gone from "tarvo-tools-fmt" through "tarvo-fresh-fmt" to "tarvo-fmt": an empty
  // Group leaves its part out.
  EXPECT_EQ(m_->Move(ctx_, {moved.id, ""})->id, "tarvo-fmt");
  // Delete, twice.
  ASSERT_THAT(m_->Delete(ctx_, "tarvo-fmt"), IsOk());
  EXPECT_FALSE(testing::Exists(S("fmt")));
  // The assignment must go with the folder; a later Skill of the same id would otherwise inherit
  // it.
  EXPECT_EQ(m_->AssignmentsCopy()->count("tarvo-fmt"), 0u);
  EXPECT_THAT(m_->Delete(ctx_, "tarvo-fmt"), ErrorText("skills: delete: unknown id \"tarvo-fmt\""));
  EXPECT_THAT(m_->Delete(ctx_, ""), ErrorText("skills: empty id"));
}

TEST_F(ChangesTest, DeleteAnnouncesEvenWithoutLinkChanges) {
  testing::ProfileFixture lone;  // no Agents: no link ever changes
  auto m = Manager::NewProfileManager(lone.registry(), lone.scope()).value();
  int notices = 0;
  m->SetChangedHandler([&] { ++notices; });
  lone.Skill("solo");
  ASSERT_THAT(m->Reconcile(ctx_), IsOk());
  // Reconcile may give notices of its own, so the count starts again right before the deletion
  // that is measured.
  notices = 0;
  ASSERT_THAT(m->Delete(ctx_, "tarvo-solo"), IsOk());
  EXPECT_EQ(notices, 1);
  lone.Skill("a");
  lone.Skill("b");
  ASSERT_THAT(m->Reconcile(ctx_), IsOk());
  notices = 0;
  BulkResult r;
  ASSERT_THAT(m->BulkDelete(ctx_, {"tarvo-a", "tarvo-b"}, r), IsOk());
  // Two Skills are deleted, but the whole bulk call gives one notice.
  EXPECT_EQ(notices, 1);
}

TEST_F(ChangesTest, ASharedIDIsNeverDeleted) {
  // Group "a" with Skill "b-c", and Group "a-b" with Skill "c": both are tarvo-a-b-c.
  p_.Skill("a/b-c");
  p_.Skill("a-b/c");
  p_.Skill("plain");
  std::map<std::string, std::string> tree = Tree(p_.Skills());
  const std::string ambiguous = "skills: Skill identity is ambiguous; repair its conflicting name first";
  EXPECT_THAT(m_->Delete(ctx_, "tarvo-a-b-c"), ErrorText(ambiguous));
  BulkResult r;
  // "tarvo-plain" comes first and could be deleted, yet nothing is applied: the whole selection is
  // checked before the first removal.
  EXPECT_THAT(m_->BulkDelete(ctx_, {"tarvo-plain", "tarvo-a-b-c"}, r), ErrorText(ambiguous));
  EXPECT_THAT(r.applied, IsEmpty());
  EXPECT_EQ(Tree(p_.Skills()), tree);
  // The name and Group given here would point to one of the two folders, but the id decides, and
  // it stays ambiguous.
  EXPECT_THAT(m_->Edit(ctx_, {"tarvo-a-b-c", "c", "", "a-b", {true, {}, {}}, std::nullopt}), ErrorText(ambiguous));
}

TEST_F(ChangesTest, BulkChanges) {
  // These names equal their folder names, so no name file is written. The check after the move
  // relies on that.
  for (const char* n : {"one", "two", "three"}) MustCreate(n, "", std::string("about ") + n);
  std::filesystem::create_directories(S("team"));
  struct Refusal {
    std::string name;
    BulkEditInput in;
    std::string error;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"empty", {{}, std::string("team"), {}}, "skills: select at least one Skill"},
           {"repeated",
            {{"tarvo-one", "tarvo-one"}, std::string("team"), {}},
            "skills: the selection contains an empty or repeated Skill; select again"},
           {"empty id",
            {{""}, std::string("team"), {}},
            "skills: the selection contains an empty or repeated Skill; select again"},
           {"nothing asked", {{"tarvo-one"}, {}, {}}, "skills: choose a Group or Agent access change"},
           {"gone",
            {{"tarvo-one", "tarvo-gone"}, std::string("team"), {}},
            "Some selected Skills no longer exist. Select them again.\nskills: unknown skill id: tarvo-gone; refresh "
            "the "
            "selection"},
           {"deleted Agent",
            {{"tarvo-one"}, {}, Assignment{false, {"gone"}, {}}},
            "Some chosen Agents or Groups no longer exist. Choose again.\nskills: assignment names unknown user Agent: "
            "gone"},
       }) {
    std::map<std::string, std::string> tree = Tree(p_.path());
    BulkResult r;
    EXPECT_THAT(m_->BulkEdit(ctx_, c.in, r), ErrorText(c.error)) << c.name;
    EXPECT_THAT(r.applied, IsEmpty()) << c.name;
    EXPECT_EQ(Tree(p_.path()), tree) << c.name;
  }
  // The third move fails: two applied, and the text says so.
  m_->SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    // The hook gets the step and the path it is about to work on, here the source folder of the
    // third Skill. An empty Error lets the step go ahead.
    if (step == "rename" && path == S("three")) return base::Errno("rename", path, EACCES);
    return {};
  });
  BulkResult r;
  base::Error err = m_->BulkEdit(
      ctx_, {{"tarvo-one", "tarvo-two", "tarvo-three"}, std::string("team"), Assignment{false, {"bob"}, {}}}, r);
  EXPECT_THAT(err, ErrorHasSubstr("skills: bulk edit stopped after applying changes to 2 of 3 Skills; review the "
                                  "refreshed Skills: "));
  // A change that stopped halfway is no form refusal, so no field may be blamed for it.
  EXPECT_TRUE(FormFields(err).empty());
  // Must stop the test on a mismatch, since the entries are read by index below.
  ASSERT_EQ(r.applied.size(), 2u);
  EXPECT_EQ(r.applied[0].source_id, "tarvo-one");
  EXPECT_EQ(r.applied[0].skill.id, "tarvo-team-one");
  EXPECT_EQ(r.applied[1].skill.ShownName(), "two");  // names never change
  EXPECT_FALSE(testing::Exists(S("team/two/.tarnwick-skill.json")));
  EXPECT_TRUE(testing::IsLink(p_.Link("bob", "tarvo-team-two")));
  // The new access applies together with the move: under the new id there is a link for bob and
  // none for ann.
  EXPECT_FALSE(testing::Exists(p_.Link("ann", "tarvo-team-two")));
  EXPECT_TRUE(testing::Exists(S("three/SKILL.md")));
  // Labels that differ only in case collide within one Group, before anything moves.
  m_->SetFaultHookForTest({});
  // The move freed the top-level folder "two", so this creation succeeds and takes the id
  // "tarvo-two" again. Moving it to "team" would put "TWO" beside "two".
  MustCreate("TWO");
  BulkResult clash;
  EXPECT_THAT(FormFields(m_->BulkEdit(ctx_, {{"tarvo-two"}, std::string("team"), {}}, clash)),
              ElementsAre(": Some selected Skills would end up with the same name as each other, or as a Skill already "
                          "there. Rename them first."));

  // Bulk delete stopped at the second Skill.
  m_->SetFaultHookForTest([&](std::string_view step, const std::string& path) -> base::Error {
    if (step == "remove" && path == S("two")) return base::Errno("remove", path, EACCES);
    return {};
  });
  BulkResult d;
  // The selection is worked through in the given order. "three" is removed, "two" fails, and
  // "team/one" is not reached, hence 1 of 3.
  EXPECT_THAT(m_->BulkDelete(ctx_, {"tarvo-three", "tarvo-two", "tarvo-team-one"}, d),
              ErrorText("skills: bulk delete stopped after applying changes to 1 of 3 Skills; review the refreshed "
                        "Skills: remove " +
                        S("two") + ": permission denied"));
  ASSERT_EQ(d.applied.size(), 1u);
  EXPECT_FALSE(testing::Exists(S("three")));
  EXPECT_TRUE(testing::Exists(S("team/one")));
}

TEST_F(ChangesTest, RemoveBroken) {
  p_.Skill("bad", "no front matter\n");
  p_.Skill("fine");
  struct Case {
    // error is checked only when it is filled in; fields is compared for each row, so an empty
    // list asserts that no form field was named.
    std::string id, confirmation, error;
    std::vector<std::string> fields;
  };
  // The confirmation is compared with its letter case, so "TARVO-BAD" does not confirm
  // "tarvo-bad". An exact confirmation is still not enough: the Skill must exist and be broken at
  // that moment.
  for (const Case& c : std::vector<Case>{
           {"", "", "skills: empty id", {}},
           {"tarvo-bad", "TARVO-BAD", "", {"confirmationId: Enter the Skill ID exactly to confirm removal."}},
           {"tarvo-gone",
            "tarvo-gone",
            "",
            {": This Skill no longer exists. Close this form and refresh the Skill list."}},
           {"tarvo-fine",
            "tarvo-fine",
            "",
            {": This Skill is readable again. Close this form and refresh the Skill list."}},
       }) {
    base::Error err = m_->RemoveBroken(ctx_, c.id, c.confirmation);
    if (!c.error.empty()) {
      EXPECT_THAT(err, ErrorText(c.error)) << c.id;
    }
    EXPECT_EQ(FormFields(err), c.fields) << c.id;
  }
  EXPECT_TRUE(testing::Exists(S("fine/SKILL.md")));
  BulkResult r;
  // Normal deletion does not know a broken Skill, singly or in bulk. RemoveBroken with its typed
  // confirmation is the way that works.
  EXPECT_THAT(m_->BulkDelete(ctx_, {"tarvo-bad"}, r), ErrorIs(&kErrUnknownSkillID));
  EXPECT_THAT(m_->Delete(ctx_, "tarvo-bad"), ErrorText("skills: delete: unknown id \"tarvo-bad\""));
  int before = notices_;
  ASSERT_THAT(m_->RemoveBroken(ctx_, "tarvo-bad", "tarvo-bad"), IsOk());
  EXPECT_FALSE(testing::Exists(S("bad")));
  EXPECT_EQ(notices_, before + 1);
}

// A process killed at each step of a new Skill's install: after a restart the Skill is
// absent or whole, no assignment outlives a missing folder, and the stage is never a Skill.
// A Skill in place whose link reconcile failed comes back with the error, both whole.
TEST(CreateTest, ASkillWhoseLinksFailedComesBackWithTheError) {
  testing::ProfileFixture p;
  p.Agent("ann");
  // Wraps the real registry, so ann is still found once the injected failure is healed.
  auto registry = std::make_shared<testing::FlakyRegistry>(p.registry());
  auto m = Manager::NewProfileManager(registry, p.scope()).value();
  registry->FailListAfter(0);  // the reconcile is the first to read the Agents
  base::Partial<Skill> made = m->Create(base::Context::Background(), {"Notes", "", "d", "", std::nullopt});
  EXPECT_EQ(made.value.id, "tarvo-notes");
  EXPECT_EQ(made.value.source_path, p.Skills() + "/notes");
  // The operation and the id can be had only through this type. The message text stays that of the
  // cause, as the check below shows.
  const auto* late = base::As<ReconcileAfterMutationError>(made.error);
  ASSERT_NE(late, nullptr) << made.error.Message();
  EXPECT_EQ(late->operation(), "create");
  EXPECT_EQ(late->id(), "tarvo-notes");
  EXPECT_THAT(made.error, ErrorText("agents: list failed"));
  EXPECT_TRUE(testing::Exists(p.Skills() + "/notes/SKILL.md"));
  // Refused before anything was written: no Skill comes back.
  registry->Heal();
  // The first Skill stayed in place despite its error, so the same name is now taken. A caller can
  // tell the two failures apart by the value: filled in when the Skill exists, equal to an empty
  // Skill when nothing was made.
  base::Partial<Skill> refused = m->Create(base::Context::Background(), {"Notes", "", "d", "", std::nullopt});
  EXPECT_THAT(refused, ErrorIs(&kErrDestinationExists));
  EXPECT_EQ(refused.value, Skill{});
}

TEST_F(ChangesTest, KilledInstall) {
  // Being killed at "stage" or "assignments" must leave neither Skill nor assignment after the
  // restart; at "placed" both must be there.
  for (const char* step : {"stage", "assignments", "placed"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto m = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
      m->SetFaultHookForTest([step](std::string_view s, const std::string&) -> base::Error {
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and the disk
        // stays just as the step left it.
        if (s == step) ::raise(SIGKILL);
        return {};
      });
      (void)m->Create(base::Context::Background(), {std::string("Killed ") + step, "", "d", "", {}});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the step were never reached, the child would leave through _exit and this would fail, so
    // a renamed step cannot pass unnoticed.
    ASSERT_TRUE(WIFSIGNALED(status)) << step;
    // Each round has its own id, so what an earlier round left behind cannot be mistaken for this
    // one's result.
    std::string id = std::string("tarvo-killed-") + step;
    auto m = Manager::NewProfileManager(p_.registry(), p_.scope()).value();
    // The watcher cannot be made here, and Start must succeed without it. The repair after a kill
    // may therefore not depend on file events.
    m->SetWatcherFactory([]() -> base::Result<std::unique_ptr<FileWatcher>> { return base::Errorf("not here"); });
    ASSERT_THAT(m->Start(ctx_), IsOk());
    m->Stop();
    // Broken Skills are listed too, so a half-written one would be found here instead of being
    // passed over.
    std::vector<CheckedSkill> listed = m->ListChecked().value();
    auto found = std::find_if(listed.begin(), listed.end(), [&](const CheckedSkill& c) { return c.skill.id == id; });
    bool placed = std::string(step) == "placed";
    EXPECT_EQ(found != listed.end(), placed) << step;
    if (found != listed.end()) {
      EXPECT_FALSE(found->report.IsBroken()) << step;
      EXPECT_EQ(found->skill.display_name, std::string("Killed ") + step);
      EXPECT_TRUE(testing::IsLink(p_.Link("ann", id)));
    }
    EXPECT_EQ(m->AssignmentsCopy()->count(id), placed ? 1u : 0u) << step;
    for (const CheckedSkill& c : listed) EXPECT_FALSE(c.skill.name.starts_with(".")) << c.skill.source_path;
  }
}

}  // namespace
}  // namespace domain::skills
