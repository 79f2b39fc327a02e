// The Group store on a real folder: ids from names, group.json as written and as damaged,
// the order file, placement checks, deletion refusals and the projection.

#include "domain/agents/groups/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/formerrors/form_errors.h"

namespace domain::agents::groups {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pulls the form messages out of a refusal. An error that is not a ListError gives an empty list,
// so indexing [0] is valid only for an error known to carry messages.
std::vector<platform::formerrors::Error> FormOf(const base::Error& err) {
  const auto* list = base::As<platform::formerrors::ListError>(err);
  if (list == nullptr) return {};
  return list->list().errors;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(NewProfileStore(dir_.path()).value()) {}
  std::string GroupFile(std::string_view id) const {
    return dir_.path() + "/groups/" + std::string(id) + "/group.json";
  }
  // Bypasses the store: the text lands unchecked and order.json gets no entry for the Group. The
  // folder is made first because the write needs it.
  void Put(std::string_view id, std::string_view text) const {
    std::filesystem::create_directories(dir_.path() + "/groups/" + std::string(id));
    base::testing::WriteFileOrDie(GroupFile(id), text);
  }
  std::string Order() const { return base::testing::ReadFileOrDie(dir_.path() + "/groups/order.json"); }
  // Top-level ids of the projection, with children in brackets.
  std::string Shape(const std::vector<AgentRef>& agents) const {
    Projection p = store_.Project(agents).value();
    std::function<std::string(const std::vector<Node>&)> walk = [&](const std::vector<Node>& nodes) {
      std::string out;
      for (const Node& n : nodes) {
        if (!out.empty()) out += " ";
        out += n.id;
        // An empty Group prints like an Agent: "y[c] z" is y holding c, then z holding nothing.
        if (!n.children.empty()) out += "[" + walk(n.children) + "]";
      }
      return out;
    };
    return walk(p.roots);
  }

  // Declared before store_ because members are built in declaration order and the constructor
  // opens store_ on dir_.path().
  base::testing::TempDir dir_;
  Store store_;
};

// Pins how a name becomes an id: runs of characters that are not kept collapse to one "-", dashes
// at both ends go, and a name with nothing left becomes "group". In the last row 31 x's and "-y"
// make 33 bytes, and the cut to 32 leaves a final "-" to drop.
TEST(SlugTest, Table) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"Research & Dev", "research-dev"},
      {"  Ünïcode   Group!! ", "n-code-group"},  // letters outside a-z become "-"
      {"ÄB", "b"},                               // lower-cased first, then a-z kept
      {"🚀🚀", "group"},
      {"", "group"},
      {"--a--b--", "a-b"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(31, 'x') + " y", std::string(31, 'x')},  // the "-" at 32 bytes is stripped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Slug(c.name), c.slug) << c.name;
  }
  EXPECT_EQ(Slug("", "agent"), "agent");
}

// The suffix counts towards the limit, so the base is shortened first: 30 x's and "-2" make 32
// bytes. The bare name and its "-2" form are both taken here, so the search goes on to "-3".
TEST(SlugTest, SuffixesKeepTheIdWithin32Bytes) {
  std::set<std::string> taken = {std::string(32, 'x'), std::string(30, 'x') + "-2"};
  std::string id = Allocate(std::string(32, 'x'), [&](const std::string& c) { return taken.count(c) > 0; });
  EXPECT_EQ(id, std::string(30, 'x') + "-3");
  // A short base is not tidied: its own final "-" stays and the suffix adds another.
  EXPECT_EQ(Allocate(std::string("a-"), [](const std::string& c) { return c == "a-"; }), "a--2");
}

// The longest accepted id has 26 letters and 6 digits, 32 bytes; one more digit is refused. "-"
// and "_" may stand inside an id but not at its start. An id is also a folder name, so "/" and
// ".." must not pass.
TEST(IDTest, Table) {
  for (std::string_view ok : {"a", "a-b_c", "0", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(ValidID(ok)) << ok;
  }
  for (std::string_view bad : {"", "-a", "_a", "A", "a b", "../x", "abcdefghijklmnopqrstuvwxyz0123456", "a/b"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST_F(StoreTest, CreateWritesEscapedFileAndAppendsToTheOrder) {
  Group a = store_.Create({.name = " Research & Dev ", .emoji = "<x>"}).value();
  Group b = store_.Create({.name = "Research & Dev"}).value();
  // Nested under another Group, yet still numbered -3: ids are unique across the store, not per
  // parent, as the Group folders sit side by side.
  Group c = store_.Create({.name = "Research & Dev", .parent_id = "research-dev"}).value();
  EXPECT_EQ(a.id, "research-dev");
  EXPECT_EQ(b.id, "research-dev-2");
  EXPECT_EQ(c.id, "research-dev-3");
  EXPECT_EQ(
      base::testing::ReadFileOrDie(GroupFile("research-dev")),
      "{\n  \"id\": \"research-dev\",\n  \"name\": \"Research \\u0026 Dev\",\n  \"emoji\": \"\\u003cx\\u003e\"\n}\n");
  EXPECT_EQ(
      base::testing::ReadFileOrDie(GroupFile("research-dev-3")),
      "{\n  \"id\": \"research-dev-3\",\n  \"name\": \"Research \\u0026 Dev\",\n  \"parent\": \"research-dev\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(GroupFile("research-dev").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Order(),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"kind\": \"group\",\n      \"id\": \"research-dev\"\n "
            "   },\n"
            "    {\n      \"kind\": \"group\",\n      \"id\": \"research-dev-2\"\n    },\n"
            "    {\n      \"kind\": \"group\",\n      \"id\": \"research-dev-3\"\n    }\n  ]\n}\n");
  Group got = store_.Get("research-dev").value();
  EXPECT_EQ(got.name, "Research & Dev");
  EXPECT_EQ(got.emoji, "<x>");
  EXPECT_EQ(got.report.status, "healthy");
}

// Top holding Mid is already the deepest nesting Groups may have. Each refusal must carry both the
// message for the form and the sentinel that callers test for.
TEST_F(StoreTest, PlacementRefusalsWriteNothing) {
  ASSERT_THAT(store_.Create({.name = "Top"}), IsOk());
  ASSERT_THAT(store_.Create({.name = "Mid", .parent_id = "top"}), IsOk());
  Put("bad", "{");
  struct Case {
    CreateInput in;
    std::vector<platform::formerrors::Error> form;
    const base::Sentinel* cause;
  } cases[] = {
      {{.name = "Low", .parent_id = "mid"},
       {{"parentId", "That placement would nest this Group too deeply. Choose another parent, or None."}},
       &kErrMaxDepth},
      {{.name = "X", .parent_id = "gone"},
       {{"parentId", "That parent Group is no longer available. Choose another, or None."}},
       &kErrNotFound},
      {{.name = "X", .parent_id = "bad"},
       {{"parentId", "That parent Group is no longer available. Choose another, or None."}},
       &kErrGroupBroken},
      {{.name = "  ", .parent_id = "mid"},
       {{"name", "Give this Group a name."},
        {"parentId", "That placement would nest this Group too deeply. Choose another parent, or None."}},
       &kErrMaxDepth},
  };
  std::string before = Order();
  for (const Case& c : cases) {
    base::Result<Group> got = store_.Create(c.in);
    ASSERT_FALSE(got.ok()) << c.in.name;
    // The last case reports the blank name and the bad placement together, name first, so one
    // fault does not hide the other. The cause is the placement's.
    EXPECT_EQ(FormOf(got.error()), c.form) << c.in.name;
    EXPECT_THAT(got.error(), ErrorIs(c.cause)) << c.in.name;
  }
  EXPECT_EQ(Order(), before);
  // The three are top, mid and the planted bad: a broken Group still counts in the list.
  EXPECT_EQ(store_.List().value().size(), 3u);

  // A Group that holds a Group can only stay at the top level; a cycle is refused.
  ASSERT_THAT(store_.Create({.name = "Other"}), IsOk());
  Group top = store_.Get("top").value();
  top.parent_id = "other";
  // top already holds mid, so going under other would push mid to a third level.
  EXPECT_THAT(store_.Update(top), ErrorIs(&kErrMaxDepth));
  Group other = store_.Get("other").value();
  other.parent_id = "other";
  base::Error cycle = store_.Update(other);
  EXPECT_THAT(cycle, ErrorIs(&kErrCycle));
  EXPECT_EQ(FormOf(cycle)[0].message, "A Group cannot go inside itself or one of its children. Choose another parent.");
  // An empty parent id means the top level, where top already is, so this is a plain rename. The
  // id stays "top" although the name changes.
  top.parent_id = "";
  top.name = "Renamed";
  EXPECT_THAT(store_.Update(top), IsOk());
  EXPECT_EQ(store_.Get("top").value().name, "Renamed");
  EXPECT_THAT(store_.Get("../x"), ErrorIs(&kErrInvalidGroupID));
  EXPECT_THAT(store_.Get("nope"), ErrorIs(&kErrNotFound));
}

// A name and an emoji are bounded in characters, not bytes, when a Group is made and when it is
// changed; a refused one writes nothing.
TEST_F(StoreTest, NamesAreBoundedInCharacters) {
  auto repeat = [](std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  // 1 + 79 is exactly 80 characters but 159 bytes, since "é" takes two bytes in UTF-8; a byte
  // limit of 80 would refuse it.
  Group g = store_.Create({.name = "w" + repeat("é", 79)}).value();
  EXPECT_EQ(g.name, "w" + repeat("é", 79));
  std::string before = Order();
  const std::vector<platform::formerrors::Error> too_long = {{"name", "Use at most 80 characters."}};
  base::Result<Group> made = store_.Create({.name = repeat("é", 81)});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(FormOf(made.error()), too_long);
  g.name = repeat("é", 81);
  EXPECT_EQ(FormOf(store_.Update(g)), too_long);
  EXPECT_EQ(store_.Get(g.id).value().name, "w" + repeat("é", 79));
  // The emoji too: 16 characters, a joined family emoji twice over, and no more.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 characters
  // g still holds the refused 81-character name. Without a short one the next Update would fail on
  // the name, not reach its purpose.
  g.name = "Kin";
  // Three families of 5 characters and one more make 16; the "!" added later is the 17th.
  g.emoji = family + family + family + "\u2728";
  ASSERT_THAT(store_.Update(g), IsOk());
  g.emoji += "!";
  EXPECT_EQ(FormOf(store_.Update(g)), (std::vector<platform::formerrors::Error>{{"emoji", "Use at most 16 characters."}}));
  base::Result<Group> loud = store_.Create({.name = "Loud", .emoji = repeat("!", 17)});
  ASSERT_FALSE(loud.ok());
  EXPECT_EQ(FormOf(loud.error()), (std::vector<platform::formerrors::Error>{{"emoji", "Use at most 16 characters."}}));
  EXPECT_EQ(store_.Get(g.id).value().emoji, family + family + family + "\u2728");
  EXPECT_EQ(Order(), before);
  EXPECT_EQ(store_.List().value().size(), 1u);
}

// Plants one folder per kind of damage beside a healthy one. List must succeed regardless and
// return a Group for each, with the reasons in its report.
TEST_F(StoreTest, DamagedGroupsAreListedBrokenWithTheirReasons) {
  std::filesystem::create_directories(dir_.path() + "/groups/missing");
  std::filesystem::create_directories(dir_.path() + "/groups/Upper");
  base::testing::WriteFileOrDie(GroupFile("Upper"), R"({"id":"Upper","name":"U"})");
  Put("badjson", "{\"id\":");
  // Three faults in one file show that reasons are gathered instead of stopping at the first. The
  // unknown key "extra" adds no reason.
  Put("mismatch", R"({"id":"other","name":"  ","parent":"../x","extra":1})");
  Put("fine", R"({"id":"fine","name":"Fine","parent":"missing"})");
  // A folder stands where the file belongs: the path exists but cannot be read as a file, so the
  // reason is "unreadable" and not "missing".
  std::filesystem::create_directories(dir_.path() + "/groups/unreadable/group.json");
  std::map<std::string, Group> all = store_.List().value();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_THAT(all["missing"].report.reasons, ElementsAre("group.json is missing"));
  EXPECT_TRUE(all["missing"].parent_unknown);
  EXPECT_EQ(all["missing"].name, "missing");
  EXPECT_THAT(all["Upper"].report.reasons, ElementsAre("group directory name is not a valid id"));
  ASSERT_EQ(all["badjson"].report.reasons.size(), 1u);
  EXPECT_THAT(all["badjson"].report.reasons[0], ::testing::StartsWith("group.json is not valid JSON: "));
  EXPECT_THAT(all["unreadable"].report.reasons[0], ::testing::StartsWith("group.json unreadable: "));
  EXPECT_THAT(all["mismatch"].report.reasons,
              ElementsAre("group.json id \"other\" does not match directory id \"mismatch\"",
                          "group.json name is empty", "group.json parent \"../x\" is not a valid id"));
  // The folder name decides the id, not the "other" in the file, and it also stands in for the
  // blank name.
  EXPECT_EQ(all["mismatch"].id, "mismatch");
  EXPECT_EQ(all["mismatch"].name, "mismatch");
  EXPECT_TRUE(all["mismatch"].parent_unknown);
  // Its parent "missing" is itself broken, but that does not make the child broken.
  EXPECT_EQ(all["fine"].report.status, "healthy");

  // Update rewrites a broken Group whole.
  Group repaired{.id = "mismatch", .name = "Repaired"};
  EXPECT_THAT(store_.Update(repaired), IsOk());
  EXPECT_EQ(store_.Get("mismatch").value().report.status, "healthy");

  // The portable projection leaves out the folder without group.json; the other shows it.
  std::vector<AgentRef> none;
  auto ids = [](const Projection& p) {
    std::vector<std::string> out;
    for (const Node& n : p.roots) out.push_back(n.id);
    return out;
  };
  EXPECT_THAT(ids(store_.Project(none).value()), ::testing::Contains("missing"));
  EXPECT_THAT(ids(store_.ProjectPortable(none).value()), ::testing::Not(::testing::Contains("missing")));
}

// a holds the Group b and c holds the Agent main, so both ways of being non-empty are tried. The
// store knows of main only through the list passed in.
TEST_F(StoreTest, DeletionRefusals) {
  ASSERT_THAT(store_.Create({.name = "A"}), IsOk());
  ASSERT_THAT(store_.Create({.name = "B", .parent_id = "a"}), IsOk());
  ASSERT_THAT(store_.Create({.name = "C"}), IsOk());
  std::vector<AgentRef> agents = {{"main", "c", false}};
  base::Error err = store_.Delete("a", agents);
  EXPECT_THAT(err, ErrorIs(&kErrGroupNotEmpty));
  EXPECT_EQ(FormOf(err)[0].message,
            "This Group still contains Agents or Groups. Move them elsewhere before deleting it.");
  EXPECT_EQ(FormOf(err)[0].field, "");
  EXPECT_THAT(store_.Delete("c", agents), ErrorIs(&kErrGroupNotEmpty));
  err = store_.Delete("gone", agents);
  EXPECT_THAT(err, ErrorIs(&kErrNotFound));
  EXPECT_EQ(FormOf(err)[0].message, "This Group is no longer available. Close this form and refresh the Agent list.");
  EXPECT_THAT(store_.Delete("../x", agents), ErrorIs(&kErrInvalidGroupID));

  // The parent in this file cannot be read, so the Group might belong inside b. That is why b is
  // refused although nothing is known to be in it.
  Put("broken", "not json");
  err = store_.Delete("b", agents);
  EXPECT_THAT(err, ErrorIs(&kErrGroupBroken));
  EXPECT_THAT(err, ErrorHasSubstr("while Group \"broken\" has unknown parentage"));
  EXPECT_EQ(FormOf(err)[0].message,
            "Another Group has an unreadable parent. Repair or delete that Group before deleting this one.");
  // The broken Group itself may go.
  EXPECT_THAT(store_.Delete("broken", agents), IsOk());
  EXPECT_THAT(store_.Delete("b", agents), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/groups/b"));
  EXPECT_EQ(Order().find("\"b\""), std::string::npos);
  EXPECT_THAT(store_.Delete("a", agents), IsOk());
}

TEST_F(StoreTest, OrderingWithoutAndWithTheOrderFile) {
  // Put writes no order file, so the first shape is the default order. z is planted before y to
  // show that creation order plays no part.
  Put("z", R"({"id":"z","name":"Z"})");
  Put("y", R"({"id":"y","name":"Y"})");
  std::vector<AgentRef> agents = {{"b", "", false}, {"a", "", false}, {"c", "y", false}};
  EXPECT_EQ(Shape(agents), "a b y[c] z");

  // A move within the saved parent; past the end places last; below 0 first.
  EXPECT_THAT(store_.Reorder("group", "z", "", 0, agents), IsOk());
  EXPECT_EQ(Shape(agents), "z a b y[c]");
  EXPECT_THAT(store_.Reorder("agent", "a", "", 99, agents), IsOk());
  EXPECT_EQ(Shape(agents), "z b y[c] a");
  EXPECT_THAT(store_.Reorder("agent", "a", "", -5, agents), IsOk());
  EXPECT_EQ(Shape(agents), "a z b y[c]");

  // The wrong parent, or an unknown entry: refused, nothing written.
  std::string before = Order();
  // The parent argument says where the caller believes the entry is, not where it should go: c
  // sits in y, so naming the top level is a mismatch.
  EXPECT_THAT(store_.Reorder("agent", "c", "", 0, agents), ErrorIs(&platform::grouptree::kErrParentMismatch));
  EXPECT_THAT(store_.Reorder("agent", "nobody", "", 0, agents), ErrorIs(&kErrNotFound));
  EXPECT_EQ(Order(), before);

  EXPECT_THAT(store_.Forget("agent", "a"), IsOk());
  EXPECT_EQ(Order().find("\"a\""), std::string::npos);

  // A damaged or foreign order file reads as empty and is written whole next time.
  for (std::string_view damaged : {"{", R"({"version":2,"items":[{"kind":"agent","id":"b"}]})"}) {
    base::testing::WriteFileOrDie(dir_.path() + "/groups/order.json", damaged);
    EXPECT_EQ(Shape(agents), "a b y[c] z");
    EXPECT_THAT(store_.Reorder("agent", "b", "", 0, agents), IsOk());
    EXPECT_EQ(Shape(agents), "b a y[c] z");
  }
}

TEST_F(StoreTest, ProjectionMarksWhatMayMoveWhere) {
  Put("a", R"({"id":"a","name":"A"})");
  Put("b", R"({"id":"b","name":"B","parent":"a"})");
  Put("x", "broken");
  Put("l1", R"({"id":"l1","name":"L","parent":"l2"})");
  Put("l2", R"({"id":"l2","name":"L","parent":"l1"})");
  std::vector<AgentRef> agents = {{"main", "b", false}, {"lost", "l1", false}, {"bad", "", true}, {"inx", "x", false}};
  Projection p = store_.Project(agents).value();
  // l1 and l2 name each other as parent, so neither hangs from the top level, and the Agent lost
  // drops out with them. The broken x is shown at the top with its Agent. bad precedes a, so
  // Agents come before Groups by default.
  EXPECT_EQ(Shape(agents), "bad a[b[main]] x[inx]");
  EXPECT_THAT(p.flat_agent_ids, ElementsAre("bad", "main", "inx"));
  const Node& bad = p.roots[0];
  EXPECT_FALSE(bad.movable);
  EXPECT_THAT(bad.allowed_parent_ids, IsEmpty());
  EXPECT_TRUE(bad.agent.broken);
  const Node& a = p.roots[1];
  EXPECT_EQ(a.group.name, "A");
  EXPECT_THAT(a.allowed_parent_ids, ElementsAre(""));  // it holds a Group
  const Node& main = a.children[0].children[0];
  // An Agent may go into a nested Group, and the looped l1 and l2 are offered even though the tree
  // does not show them.
  EXPECT_THAT(main.allowed_parent_ids, ElementsAre("", "a", "b", "l1", "l2"));  // not "x"
  EXPECT_FALSE(p.roots[2].movable);                                             // the broken Group
}

}  // namespace
}  // namespace domain::agents::groups
