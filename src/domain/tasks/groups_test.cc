// Task Groups and the Task directory through the Owner and the Store: names, damaged group
// folders and order files, the arranged tree, moves and filings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/tasks/ids.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/test_world.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"
#include "platform/grouptree/grouptree.h"

namespace domain::tasks {
namespace {

namespace tt = testing;
namespace gt = platform::grouptree;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Finds the form errors anywhere As can reach in err. The result is empty when there is no
// ListError, so a test that indexes [0] relies on the call having failed with one.
std::vector<platform::formerrors::Error> GroupFormErrors(const base::Error& err) {
  const auto* list = base::As<platform::formerrors::ListError>(err);
  return list == nullptr ? std::vector<platform::formerrors::Error>{} : list->list().errors;
}

// The tree as "kind:id" lines, children indented.
void Flatten(const std::vector<gt::Node>& nodes, std::vector<std::string>& out, const std::string& indent = "") {
  for (const gt::Node& n : nodes) {
    out.push_back(indent + n.kind + ":" + n.id);
    Flatten(n.children, out, indent + "  ");
  }
}

// A TaskWorld with its Owner already made. GroupDir and WriteGroupFile go to the disk directly and
// past the Owner, which lets a test stage folders that CreateGroup would not produce.
struct GroupWorld : tt::TaskWorld {
  Owner& owner = Make();
  Task NewTask(const std::string& name) {
    Task t = MUST(owner.Create(NewDraft(name)));
    clock.Advance(std::chrono::milliseconds(1));  // distinct creation times
    return t;
  }
  // Lists the Tasks anew on each call, so a test can compare the tree before and after a change. A
  // Task inside a group shows as "  task:<id>", with two leading spaces.
  std::vector<std::string> Tree() {
    Directory d = MUST(owner.GetDirectory(MUST(owner.All())));
    std::vector<std::string> out;
    Flatten(d.roots, out);
    return out;
  }
  std::string GroupDir(const std::string& id) { return store->GroupsRoot() + "/" + id; }
  // The text is written exactly as given, and `dir` need not match the id inside it. The order
  // file is left alone, so a group made this way has no entry there.
  void WriteGroupFile(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(GroupDir(dir));
    std::ofstream(GroupDir(dir) + "/group.json") << text;
  }
};

TEST(TaskGroupsTest, NamesAreTrimmedAndUniqueIgnoringCase) {
  GroupWorld w;
  TaskGroup g = MUST(w.owner.CreateGroup("  Morning  "));
  EXPECT_EQ(g.name, "Morning");
  EXPECT_TRUE(ValidTaskGroupID(g.id));
  EXPECT_EQ(g.report.status, "healthy");
  // Both names fold to "morning", so the second is refused although the bytes differ. The one
  // error matches the specific sentinel and the general one, and also carries the form message for
  // the name field.
  base::Result<TaskGroup> taken = w.owner.CreateGroup("MORNING");
  EXPECT_THAT(taken.error(), ErrorIs(&kErrTaskGroupNameTaken));
  EXPECT_THAT(taken.error(), ErrorIs(&kErrTaskGroupName));
  ASSERT_EQ(GroupFormErrors(taken.error()).size(), 1u);
  EXPECT_EQ(GroupFormErrors(taken.error())[0].field, "name");
  EXPECT_EQ(GroupFormErrors(taken.error())[0].message, "Another Task Group already uses this name. Choose another.");
  // Spaces and a tab trim down to nothing, so this is the empty-name error and not a group with a
  // blank name.
  base::Result<TaskGroup> empty = w.owner.CreateGroup(" \t ");
  EXPECT_THAT(empty.error(), ErrorIs(&kErrTaskGroupNameEmpty));
  EXPECT_EQ(GroupFormErrors(empty.error())[0].message, "Give the Group a name.");
  EXPECT_EQ(GroupFormErrors(empty.error())[0].field, "name");
  // Σ and ς fold alike.
  MUST(w.owner.CreateGroup("ΟΔΟΣ"));
  // Plain lowering would turn "Σ" into "σ" but leave the final "ς" as it is, and the names would
  // differ. Folding goes through upper case first, so both end in "σ".
  EXPECT_THAT(w.owner.CreateGroup("οδος").error(), ErrorIs(&kErrTaskGroupNameTaken));
  // Its own name in another case is fine.
  EXPECT_EQ(MUST(w.owner.RenameGroup(" " + g.id + " ", "morning")).name, "morning");
  // The id is well formed but belongs to no group, which gives "not found"; an id of the wrong
  // form gives kErrInvalidTaskGroupID instead, as "stray" does in the damaged folders test.
  EXPECT_THAT(w.owner.RenameGroup("group_0000000000000000", "x").error(), ErrorIs(&kErrTaskGroupNotFound));
  EXPECT_EQ(GroupFormErrors(w.owner.RenameGroup("group_0000000000000000", "x").error())[0].message,
            "This Task Group no longer exists.");
  // Deleting has no name to correct, so the error's field is empty where the name errors above say
  // "name".
  EXPECT_EQ(GroupFormErrors(w.owner.DeleteGroup("group_0000000000000000"))[0].field, "");
}

TEST(TaskGroupsTest, GroupNamedFindsOrMakes) {
  GroupWorld w;
  TaskGroup g = MUST(w.owner.CreateGroup("Reports"));
  size_t changes = w.Changes().size();
  // The lookup trims and ignores case like CreateGroup does, so " reports " finds "Reports" and
  // makes nothing new.
  EXPECT_EQ(MUST(w.owner.GroupNamed(" reports ")).id, g.id);
  EXPECT_EQ(w.Changes().size(), changes + 1);  // a notice even when nothing changed
  // An empty name means no group: the result has an empty id and nothing is created. The count
  // below is therefore 2, "Reports" and "Fresh".
  EXPECT_EQ(MUST(w.owner.GroupNamed("")).id, "");
  TaskGroup made = MUST(w.owner.GroupNamed("Fresh"));
  EXPECT_NE(made.id, g.id);
  EXPECT_EQ(MUST(w.store->ListGroups()).size(), 2u);
  // A broken one is refused by name.
  w.WriteGroupFile("group_00000000000000aa", R"({"id":"group_00000000000000bb","name":"Damaged"})");
  MUST(w.store->ListGroups());
  // The stored name is empty, so the directory id is what the group can be asked for by. The match
  // is broken, and the call fails rather than making a second group with that text as its name.
  w.WriteGroupFile("group_00000000000000cc", R"({"id":"group_00000000000000cc","name":""})");
  EXPECT_THAT(w.owner.GroupNamed("group_00000000000000cc").error(), ErrorIs(&gt::kErrGroupBroken));
}

TEST(TaskGroupsTest, DamagedGroupFoldersAreListedBroken) {
  GroupWorld w;
  std::filesystem::create_directories(w.GroupDir("stray"));
  std::filesystem::create_directories(w.GroupDir("group_0000000000000001"));
  w.WriteGroupFile("group_0000000000000002", "{nope");
  w.WriteGroupFile("group_0000000000000003", R"({"id":"group_0000000000000009","name":"X"})");
  w.WriteGroupFile("group_0000000000000004", R"({"id":"group_0000000000000004","name":"  "})");
  w.WriteGroupFile("group_0000000000000005", R"({"id":"group_0000000000000005","name":" Fine ","extra":1})");
  std::map<std::string, TaskGroup> groups = MUST(w.store->ListGroups());
  // Six folders were made, and damaged ones must be listed too. The size is asserted first because
  // groups[k] below would quietly add an entry for a missing key.
  ASSERT_EQ(groups.size(), 6u);
  // at(0) throws when a group has no reasons, so a group wrongly reported healthy fails the test
  // instead of reading past the end.
  auto reason = [&](const std::string& k) { return groups[k].report.reasons.at(0); };
  EXPECT_EQ(reason("stray"), "Task Group directory name is not a valid id");
  EXPECT_EQ(groups["stray"].name, "stray");
  EXPECT_EQ(reason("group_0000000000000001"), "group.json is missing");
  EXPECT_THAT(reason("group_0000000000000002"), ::testing::StartsWith("group.json is not valid JSON: "));
  EXPECT_EQ(reason("group_0000000000000003"),
            "group.json id \"group_0000000000000009\" does not match directory id \"group_0000000000000003\"");
  EXPECT_EQ(reason("group_0000000000000004"), "group.json name is empty");
  // The padded name is trimmed on reading and the unknown "extra" key is tolerated; neither makes
  // the group broken.
  EXPECT_EQ(groups["group_0000000000000005"].name, "Fine");
  EXPECT_EQ(groups["group_0000000000000005"].report.status, "healthy");
  // Renaming a broken group with a valid id repairs it; one without refuses; deleting removes.
  EXPECT_EQ(MUST(w.owner.RenameGroup("group_0000000000000003", "Repaired")).report.status, "healthy");
  EXPECT_EQ(MUST(w.store->ListGroups())["group_0000000000000003"].name, "Repaired");
  // Renaming needs a valid id, but deleting does not: a folder with a stray name can still be
  // removed through the Owner.
  EXPECT_THAT(w.owner.RenameGroup("stray", "S").error(), ErrorIs(&kErrInvalidTaskGroupID));
  ASSERT_THAT(w.owner.DeleteGroup("stray"), IsOk());
  EXPECT_FALSE(std::filesystem::exists(w.GroupDir("stray")));
  // Broken groups are not movable and no Task may be filed into them.
  Task t = w.NewTask("T");
  EXPECT_THAT(w.owner.SetTasksGroup({t.id}, "group_0000000000000001"), ErrorIs(&gt::kErrGroupBroken));
  Directory d = MUST(w.owner.GetDirectory(MUST(w.owner.All())));
  for (const gt::Node& n : d.roots) {
    if (n.id == "group_0000000000000001") {
      EXPECT_FALSE(n.movable);
    }
    if (n.id == t.id) {
      // The empty id is the top level. Group 3 is offered because the rename above repaired it,
      // and 5 was healthy from the start; 1, 2 and 4 are still broken and are left out.
      EXPECT_THAT(n.allowed_parent_ids, ElementsAre("", "group_0000000000000003", "group_0000000000000005"));
    }
  }
}

TEST(TaskGroupsTest, NewGroupsGoLastAndNewTasksFirst) {
  GroupWorld w;
  Task a = w.NewTask("A");
  TaskGroup g1 = MUST(w.owner.CreateGroup("Beta"));
  TaskGroup g2 = MUST(w.owner.CreateGroup("alpha"));
  Task b = w.NewTask("B");
  // Step by step: A; then A, Beta; then A, Beta, alpha; then B goes in front. The groups keep the
  // order they were made in, so "Beta" stays before "alpha".
  EXPECT_THAT(w.Tree(), ElementsAre("task:" + b.id, "task:" + a.id, "group:" + g1.id, "group:" + g2.id));
  base::Partial<Task> in = w.owner.CreateInGroup(g1.id, w.NewDraft("In"));
  ASSERT_THAT(in.error, IsOk());
  EXPECT_EQ(in.value.group_id, g1.id);
  // The newest-first rule holds inside a group as well, so Second lands above In, while the top
  // level stays as it was.
  base::Partial<Task> second = w.owner.CreateInGroup(g1.id, w.NewDraft("Second"));
  EXPECT_THAT(w.Tree(), ElementsAre("task:" + b.id, "task:" + a.id, "group:" + g1.id, "  task:" + second.value.id,
                                    "  task:" + in.value.id, "group:" + g2.id));
  // An unknown group: the Task stays, Ungrouped and first.
  base::Partial<Task> lost = w.owner.CreateInGroup("group_0000000000000abc", w.NewDraft("Lost"));
  // The Partial carries an error and a value together. A caller that looks at the error alone
  // would miss that the Task was created and might create it twice.
  EXPECT_THAT(lost.error, ErrorIs(&kErrTaskGroupNotFound));
  EXPECT_FALSE(lost.value.id.empty());
  EXPECT_EQ(w.Tree().front(), "task:" + lost.value.id);
}

TEST(TaskGroupsTest, WithoutAnOrderFileGroupsComeFirstByNameThenTasksNewestFirst) {
  GroupWorld w;
  Task a = w.NewTask("A");
  Task b = w.NewTask("B");
  TaskGroup zed = MUST(w.owner.CreateGroup("zed"));
  TaskGroup ann = MUST(w.owner.CreateGroup("Ann"));
  std::filesystem::remove(w.store->GroupOrderPath());
  EXPECT_THAT(w.Tree(), ElementsAre("group:" + ann.id, "group:" + zed.id, "task:" + b.id, "task:" + a.id));
  // A foreign version or damaged file reads the same; a repeated entry counts once.
  std::ofstream(w.store->GroupOrderPath()) << R"({"version":2,"items":[{"kind":"task","id":")" + a.id + R"("}]})";
  EXPECT_THAT(w.Tree(), ElementsAre("group:" + ann.id, "group:" + zed.id, "task:" + b.id, "task:" + a.id));
  std::ofstream(w.store->GroupOrderPath()) << "{{{";
  EXPECT_THAT(w.Tree(), ElementsAre("group:" + ann.id, "group:" + zed.id, "task:" + b.id, "task:" + a.id));
  std::ofstream(w.store->GroupOrderPath()) << R"({"version":1,"items":[{"kind":"task","id":")" + a.id +
                                                  R"("},{"kind":"group","id":")" + zed.id +
                                                  R"("},{"kind":"task","id":")" + a.id + R"("}]})";
  // A and zed come from the file, with A's second entry dropped. Items the file does not name
  // follow in the default order, groups before Tasks: Ann, then B.
  EXPECT_THAT(w.Tree(), ElementsAre("task:" + a.id, "group:" + zed.id, "group:" + ann.id, "task:" + b.id));
}

TEST(TaskGroupsTest, Moves) {
  GroupWorld w;
  Task a = w.NewTask("A");
  Task b = w.NewTask("B");
  Task c = w.NewTask("C");
  TaskGroup g = MUST(w.owner.CreateGroup("G"));
  TaskGroup h = MUST(w.owner.CreateGroup("H"));
  // c b a G H
  ASSERT_THAT(w.owner.MoveDirectoryItem("task", a.id, g.id, ""), IsOk());
  EXPECT_EQ(w.Read(a.id).group_id, g.id);
  // The last argument is the sibling to stand before, so B goes above A. With an empty sibling, as
  // in the move above, the item goes to the end of its new place.
  ASSERT_THAT(w.owner.MoveDirectoryItem("task", b.id, g.id, a.id), IsOk());
  EXPECT_THAT(w.Tree(),
              ElementsAre("task:" + c.id, "group:" + g.id, "  task:" + b.id, "  task:" + a.id, "group:" + h.id));
  // Groups do not nest; a group moved with no sibling goes last.
  EXPECT_THAT(w.owner.MoveDirectoryItem("group", g.id, h.id, ""),
              ErrorText("tasks: Task Groups don't nest: maximum nesting depth exceeded"));
  EXPECT_THAT(w.owner.MoveDirectoryItem("group", g.id, h.id, ""), ErrorIs(&gt::kErrMaxDepth));
  ASSERT_THAT(w.owner.MoveDirectoryItem("group", g.id, "", ""), IsOk());
  // The top level is now C, H, G. G's children B and A moved along with it, which makes A the last
  // line of the tree.
  EXPECT_EQ(w.Tree().back(), "  task:" + a.id);
  // A Task before a group: not in the same place.
  EXPECT_THAT(w.owner.MoveDirectoryItem("task", c.id, "", h.id),
              ErrorText("tasks: move: not found: " + h.id + " is not in the same place"));
  // Into a group before a Task of another group: the membership is written, the order is not.
  std::string order_before = MUST(platform::filestore::ReadWholeFile(w.store->GroupOrderPath()));
  // A is in G, not in H, so the sibling is not found. That is noticed after C's membership was
  // saved: a failed move may still have changed the Task, and callers should read it again.
  EXPECT_THAT(w.owner.MoveDirectoryItem("task", c.id, h.id, a.id), ErrorIs(&gt::kErrNotFound));
  EXPECT_EQ(w.Read(c.id).group_id, h.id);
  EXPECT_EQ(MUST(platform::filestore::ReadWholeFile(w.store->GroupOrderPath())), order_before);
  // Unknown kinds and ids.
  EXPECT_THAT(w.owner.MoveDirectoryItem("skill", a.id, "", ""),
              ErrorText("tasks: unknown directory item kind \"skill\""));
  EXPECT_THAT(w.owner.MoveDirectoryItem("task", "task_nope", "", ""), ErrorText("tasks: not found: task_nope"));
  EXPECT_THAT(w.owner.MoveDirectoryItem("group", "group_0000000000000077", "", ""),
              ErrorText("tasks: move: not found: group_0000000000000077"));
  // Moving a Task to the place it has rewrites the order file and no task.json.
  std::string task_before = MUST(platform::filestore::ReadWholeFile(w.store->Root() + "/" + a.id + "/task.json"));
  // A is already the last Task in G, so this move changes nothing. The byte comparison below shows
  // that its task.json keeps its content.
  ASSERT_THAT(w.owner.MoveDirectoryItem("task", a.id, g.id, ""), IsOk());
  EXPECT_EQ(MUST(platform::filestore::ReadWholeFile(w.store->Root() + "/" + a.id + "/task.json")), task_before);
}

TEST(TaskGroupsTest, FilingInBulkIsAllOrNothing) {
  GroupWorld w;
  Task a = w.NewTask("A");
  Task b = w.NewTask("B");
  TaskGroup g = MUST(w.owner.CreateGroup("G"));
  // A valid id comes first in each failing list. A's group is still empty further down, so no Task
  // is filed until the whole list has passed.
  EXPECT_THAT(w.owner.SetTasksGroup({a.id, "Bad"}, g.id), ErrorIs(&kErrInvalidTaskID));
  EXPECT_THAT(w.owner.SetTasksGroup({a.id, "task_nope"}, g.id), ErrorText("tasks: not found: task_nope"));
  std::filesystem::create_directories(w.store->Root() + "/task_broken");
  std::ofstream(w.store->Root() + "/task_broken/task.json") << "{}";
  EXPECT_THAT(w.owner.SetTasksGroup({a.id, "task_broken"}, g.id).Message(),
              ::testing::StartsWith("tasks: task definition is broken: "));
  EXPECT_EQ(w.Read(a.id).group_id, "");
  // Both the Task id and the group are wrong here, and the error names the group: it is checked
  // before the Tasks.
  EXPECT_THAT(w.owner.SetTasksGroup({"Bad"}, "group_0000000000000abc"), ErrorIs(&kErrTaskGroupNotFound));
  ASSERT_THAT(w.owner.SetTasksGroup({a.id, b.id}, " " + g.id + " "), IsOk());
  EXPECT_EQ(w.Read(b.id).group_id, g.id);
  ASSERT_THAT(w.owner.SetTasksGroup({a.id}, ""), IsOk());
  EXPECT_EQ(w.Read(a.id).group_id, "");
}

TEST(TaskGroupsTest, DeletingAGroupUngroupsItsTasksWhereItStood) {
  GroupWorld w;
  Task a = w.NewTask("A");
  TaskGroup g = MUST(w.owner.CreateGroup("G"));
  Task b = w.NewTask("B");
  // New members go first in their group, so G holds M2 above M1 before it is deleted.
  base::Partial<Task> m1 = w.owner.CreateInGroup(g.id, w.NewDraft("M1"));
  base::Partial<Task> m2 = w.owner.CreateInGroup(g.id, w.NewDraft("M2"));
  // A broken member keeps its group key.
  std::filesystem::create_directories(w.store->Root() + "/task_broken");
  std::ofstream(w.store->Root() + "/task_broken/task.json") << R"({"id":"task_broken","group":")" + g.id + R"("})";
  ASSERT_THAT(w.owner.DeleteGroup(g.id), IsOk());
  EXPECT_FALSE(std::filesystem::exists(w.GroupDir(g.id)));
  EXPECT_EQ(w.Read(m1.value.id).group_id, "");
  // The definition is broken, so its file is not rewritten and still names the deleted group. The
  // tree must show no group line in spite of that leftover key.
  std::string broken = MUST(platform::filestore::ReadWholeFile(w.store->Root() + "/task_broken/task.json"));
  EXPECT_NE(broken.find(g.id), std::string::npos);
  std::vector<std::string> tree = w.Tree();
  // The former members stand where the group stood, in their order.
  auto at = [&](const std::string& id) { return std::find(tree.begin(), tree.end(), "task:" + id) - tree.begin(); };
  // M2 still precedes M1, so ungrouping keeps the order the members had inside the group.
  EXPECT_LT(at(m2.value.id), at(m1.value.id));
  for (const std::string& line : tree) EXPECT_EQ(line.find("group:"), std::string::npos) << line;
}

TEST(TaskGroupsTest, ADeletedTaskLeavesTheOrder) {
  GroupWorld w;
  Task a = w.NewTask("A");
  Task b = w.NewTask("B");
  ASSERT_THAT(w.owner.Delete(a.id), IsOk());
  // The order file is read directly, so a leftover entry for the deleted Task would be seen even
  // if the tree passed over it.
  std::vector<gt::Ref> order = gt::ReadOrder(w.store->GroupOrderPath());
  for (const gt::Ref& r : order) EXPECT_NE(r.id, a.id);
  EXPECT_THAT(w.Tree(), ElementsAre("task:" + b.id));
}

TEST(TaskGroupsTest, GroupFilterOfTheOwnerAndNoStore) {
  // An Owner without a Store answers each of these calls with the same error. No Task "a" exists,
  // yet the move does not say "not found", so the Store is checked before the item is looked up.
  Owner bare(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_THAT(bare.CreateGroup("x").error(), ErrorText("tasks: store not configured"));
  EXPECT_THAT(bare.GetDirectory({}).error(), ErrorText("tasks: store not configured"));
  EXPECT_THAT(bare.MoveDirectoryItem("task", "a", "", ""), ErrorText("tasks: store not configured"));
}

}  // namespace
}  // namespace domain::tasks
