/*
 * Runs a Selector against real files in a temporary directory, with a fake clock so that sessions
 * age only when a test advances it. The fixture builds one small tree, and New makes a Selector
 * whose home is that tree. A test starts a session, keeps the id from the returned View and passes
 * it to later calls on the same Selector. Refusals are compared by code through CodeOf, or by
 * message.
 */
#include "domain/fileselection/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace domain::fileselection {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

// Gives a refusal's code. An error that is no Failure becomes a bracketed text with its message,
// which equals no code, so the failed comparison prints what went wrong.
std::string CodeOf(const base::Error& err) {
  const Failure* f = base::As<Failure>(err);
  return f == nullptr ? "<no failure: " + err.Message() + ">" : f->code();
}

std::vector<std::string> Names(const View& v) {
  std::vector<std::string> out;
  for (const Entry& e : v.entries) out.push_back(e.name);
  return out;
}

class SelectorTest : public ::testing::Test {
 protected:
  SelectorTest() {
    // Links in the temporary path are resolved first because the Selector returns canonical paths,
    // which the tests compare with home_ as text. The last part is appended afterwards, since
    // fs::canonical needs a path that exists.
    home_ = fs::canonical(tmp_.path()).string() + "/home";
    fs::create_directories(home_ + "/docs/beta");
    fs::create_directories(home_ + "/docs/alpha2");
    base::testing::WriteFileOrDie(home_ + "/docs/Alpha", "a");
    base::testing::WriteFileOrDie(home_ + "/docs/Zed", "z");
    base::testing::WriteFileOrDie(home_ + "/docs/.hidden", "h");
    fs::create_symlink(home_ + "/docs/Zed", home_ + "/docs/link-to-zed");
    fs::create_symlink(home_ + "/gone", home_ + "/docs/dangling");
  }
  // Zero leaves the default limit of 32 sessions. The Selector keeps a pointer to clock_, so it
  // must not outlive the fixture.
  Selector New(int max_sessions = 0) {
    return Selector(NewHostFilesystemScope(home_),
                    {.clock = &clock_, .max_sessions = max_sessions, .output_root = home_ + "/out"});
  }
  base::testing::TempDir tmp_;
  std::string home_;
  base::FakeClock clock_;
};

TEST_F(SelectorTest, StartingPoints) {
  Selector s = New();
  struct Case {
    std::string initial, want_path, code, message_start;
  };
  // An empty path and ~ both open home, a file opens the folder it lies in, and doubled or
  // trailing slashes are cleaned away. Only ~ alone or a leading ~/ stands for home, so ~root/x is
  // refused like the relative path docs.
  std::vector<Case> cases = {
      {"", home_, "", ""},
      {"~", home_, "", ""},
      {"~/docs/Alpha", home_ + "/docs", "", ""},
      {home_ + "/docs//beta/", home_ + "/docs/beta", "", ""},
      {"docs", "", "invalid-path", "enter an absolute path or a path beginning with ~/"},
      {"~root/x", "", "invalid-path", "enter an absolute path"},
      {home_ + "/missing", "", "not-found", "resolve path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initial);
    base::Result<View> v = s.StartPurpose("task-input", c.initial);
    if (!c.code.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(CodeOf(v.error()), c.code);
      EXPECT_THAT(v.error().Message(), ::testing::StartsWith(c.message_start));
      continue;
    }
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(v->current_path, c.want_path);
    EXPECT_EQ(v->session_id.size(), 24u);
  }
  EXPECT_EQ(s.StartPurpose("other", "").error().Message(), "unknown file-selection purpose");
  EXPECT_EQ(CodeOf(s.Start({"x", "files", {}, false, ""}).error()), "invalid-request");
  Selector none(nullptr, {});
  EXPECT_EQ(none.StartPurpose("input-source", "/").error().Message(), "file selection is unavailable");
}

TEST_F(SelectorTest, ViewsListSortAndHide) {
  Selector s = New();
  View v = MUST(s.StartPurpose("input-source", "~/docs"));
  EXPECT_EQ(v.title, "Browse this computer for Input sources");
  EXPECT_EQ(v.confirm_label, "Add Input source");
  EXPECT_EQ(v.display_path, "~/docs");
  EXPECT_EQ(v.max_selections, 20);
  ASSERT_EQ(v.quick_locations.size(), 2u);
  EXPECT_EQ(v.quick_locations[1].label, "Output");
  EXPECT_TRUE(fs::is_directory(home_ + "/out"));
  // Folders first, then by lower-cased name; the dangling link is gone; hidden until shown.
  EXPECT_EQ(Names(v), (std::vector<std::string>{"alpha2", "beta", "Alpha", "link-to-zed", "Zed"}));
  // An entry keeps the link's own name but carries the path the link leads to, so link-to-zed and
  // Zed share one path.
  EXPECT_EQ(v.entries[3].path, home_ + "/docs/Zed");
  EXPECT_TRUE(v.entries[3].selectable);
  View shown = MUST(s.SetShowHidden(v.session_id, true));
  // A dot sorts before letters, so .hidden comes first among the files, right after the two
  // folders at 0 and 1.
  EXPECT_EQ(shown.entries[2].name, ".hidden");
  EXPECT_TRUE(shown.entries[2].hidden);

  View task = MUST(s.StartPurpose("task-output", "~/docs"));
  EXPECT_EQ(task.entries.size(), 6u);  // hidden always listed
  EXPECT_EQ(CodeOf(s.SetShowHidden(task.session_id, true).error()), "invalid-request");
  EXPECT_EQ(CodeOf(s.Select(task.session_id, "~/docs/Alpha").error()), "not-selectable");
  EXPECT_EQ(MUST(s.Select(task.session_id, "~/docs/beta")).display_path, "~/docs/beta");

  View root = MUST(s.Browse(v.session_id, "/"));
  EXPECT_EQ(root.parent_path, "");
  ASSERT_EQ(root.breadcrumbs.size(), 1u);
  View deep = MUST(s.Browse(v.session_id, home_ + "/docs"));
  EXPECT_EQ(deep.breadcrumbs.back().label, "docs");
  EXPECT_EQ(deep.breadcrumbs.back().path, home_ + "/docs");
  EXPECT_EQ(deep.breadcrumbs[0].path, "/");
  EXPECT_EQ(deep.parent_path, home_);
  EXPECT_EQ(CodeOf(s.Browse(v.session_id, "~/docs/Alpha").error()), "not-directory");
}

TEST_F(SelectorTest, SelectManyForInputSources) {
  Selector s = New();
  View v = MUST(s.StartPurpose("input-source", "~/docs"));
  // The limit counts the paths as given, so 21 copies of one file are one too many.
  std::vector<std::string> many(21, "~/docs/Alpha");
  EXPECT_EQ(s.SelectMany(v.session_id, {}).error().Message(), "choose between 1 and 20 Input sources");
  EXPECT_EQ(s.SelectMany(v.session_id, many).error().Message(), "choose between 1 and 20 Input sources");
  EXPECT_EQ(CodeOf(s.SelectMany(v.session_id, {"~/docs/Alpha", "~/nothing"}).error()), "not-found");
  std::vector<Selection> got = MUST(s.SelectMany(v.session_id, {"~/docs/Alpha", home_ + "/docs/beta"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "file");
  EXPECT_EQ(got[1].kind, "folder");
  View input = MUST(s.StartPurpose("task-input", ""));
  // Even a single path is refused here: the purpose decides, not the count.
  EXPECT_EQ(s.SelectMany(input.session_id, {"~/docs/Alpha"}).error().Message(),
            "multi-selection is not available for this file-selection purpose");
}

TEST_F(SelectorTest, SessionsExpireAndTheOldestIsEvicted) {
  Selector s = New(3);
  std::string first = MUST(s.StartPurpose("task-input", "")).session_id;
  // The gap makes first the one oldest session, so with room for three the fourth start has to
  // drop it and no other.
  clock_.Advance(std::chrono::seconds(1));
  std::string second = MUST(s.StartPurpose("task-input", "")).session_id;
  std::string third = MUST(s.StartPurpose("task-input", "")).session_id;
  std::string fourth = MUST(s.StartPurpose("task-input", "")).session_id;
  EXPECT_EQ(s.Browse(first, "~").error().Message(), "this file-selection session has ended");
  EXPECT_THAT(s.Browse(second, "~"), IsOk());
  // Used all along, a session still ends 900 s after its start.
  clock_.Advance(std::chrono::seconds(899));
  // The last three sessions started at second 1 and it is now second 900, so fourth is 899 s old.
  // One more second makes it 900, and at exactly that age it has ended.
  EXPECT_THAT(s.Browse(fourth, "~"), IsOk());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(CodeOf(s.Browse(fourth, "~").error()), "session-ended");
  EXPECT_EQ(CodeOf(s.Browse("made-up", "~").error()), "session-ended");
  s.End("made-up");
  s.End(third);
}

// Folder changes in a task-output session act only on folders it created.
TEST_F(SelectorTest, CreateRenameDeleteFolders) {
  Selector s = New();
  View v = MUST(s.StartPurpose("task-output", "~/docs"));
  for (std::string bad : {"", ".", "..", "a/b", "/"})
    EXPECT_EQ(s.CreateFolder(v.session_id, bad).error().Message(), "enter a folder name without path separators")
        << bad;
  EXPECT_EQ(CodeOf(s.CreateFolder(v.session_id, "beta").error()), "conflict");
  View made = MUST(s.CreateFolder(v.session_id, "new"));
  auto created = std::find_if(made.entries.begin(), made.entries.end(), [](const Entry& e) { return e.name == "new"; });
  ASSERT_NE(created, made.entries.end());
  EXPECT_TRUE(created->mutable_);
  // Renaming a folder to the name it already has is no conflict with itself.
  EXPECT_THAT(s.RenameFolder(v.session_id, "~/docs/new", "new"), IsOk());
  EXPECT_EQ(CodeOf(s.RenameFolder(v.session_id, "~/docs/new", "beta").error()), "conflict");
  // The session now stands inside the folder about to be renamed, so its current path has to
  // follow the new name.
  MUST(s.Browse(v.session_id, "~/docs/new"));
  View renamed = MUST(s.RenameFolder(v.session_id, "~/docs/new", "renamed"));
  EXPECT_EQ(renamed.current_path, home_ + "/docs/renamed");
  EXPECT_EQ(CodeOf(s.RenameFolder(v.session_id, "~/docs/beta", "x").error()), "not-session-created");
  // The record of created folders belongs to one session: a second one in the same place may not
  // delete what the first made.
  View other = MUST(s.StartPurpose("task-output", "~/docs"));
  EXPECT_EQ(s.DeleteFolder(other.session_id, "~/docs/renamed").error().Message(),
            "only folders created in this open selector can be deleted");
  base::testing::WriteFileOrDie(home_ + "/docs/renamed/f", "x");
  // The code is not-empty and not not-session-created, which shows that the record followed the
  // rename to the new path.
  EXPECT_EQ(CodeOf(s.DeleteFolder(v.session_id, "~/docs/renamed").error()), "not-empty");
  fs::remove(home_ + "/docs/renamed/f");
  View after = MUST(s.DeleteFolder(v.session_id, "~/docs/renamed"));
  // The session stood in the deleted folder and falls back to its parent.
  EXPECT_EQ(after.current_path, home_ + "/docs");
  EXPECT_FALSE(fs::exists(home_ + "/docs/renamed"));
  View input = MUST(s.StartPurpose("input-source", ""));
  EXPECT_EQ(CodeOf(s.CreateFolder(input.session_id, "x").error()), "not-session-created");
}

}  // namespace
}  // namespace domain::fileselection
