#include "platform/grouptree/grouptree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"

namespace platform::grouptree {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;

Ref G(std::string id) { return {"group", std::move(id)}; }
Ref A(std::string id) { return {"agent", std::move(id)}; }
Ref S(std::string id) { return {"skill", std::move(id)}; }

// The tree as text: "team[main,x] solo", marking unmovable entries with "!".
std::string Show(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.id;
    if (!n.movable) out += '!';
    if (n.kind == "group") {
      std::string inner;
      for (const Node& c : n.children) {
        if (!inner.empty()) inner += ',';
        inner += Show({c});
      }
      out += "[" + inner + "]";
    }
  }
  return out;
}

TEST(ArrangeTest, OrdersStoredEntriesFirstThenNewOnes) {
  struct Case {
    std::string name;
    std::vector<Group> groups;
    std::vector<Item> items;
    std::vector<Ref> stored;
    std::string want;
  };
  const Case kCases[] = {
      {"empty", {}, {}, {}, ""},
      {"stored order wins",
       {{"team", ""}},
       {{"agent", "main", "team"}, {"agent", "b", ""}, {"agent", "a", ""}},
       {A("a"), G("team"), A("main")},
       "a team[main] b"},
      {"new entries keep input order; agents sort before groups",
       {{"g1", ""}, {"g2", ""}},
       {{"agent", "z", ""}, {"agent", "y", ""}},
       {},
       "z y g1[] g2[]"},
      {"skills sort after groups", {{"g1", ""}}, {{"skill", "s", ""}}, {}, "g1[] s"},
      {"item of a deleted group is top level", {}, {{"agent", "lost", "gone"}}, {}, "lost"},
      {"stale and duplicate stored entries",
       {},
       {{"agent", "a", ""}, {"agent", "b", ""}},
       {A("deleted"), A("b"), A("a"), A("b"), A("")},
       "b a"},
      {"stored rank survives a change of parent",
       {{"team", ""}},
       {{"agent", "x", "team"}, {"agent", "y", "team"}},
       {A("y"), G("team"), A("x")},
       "team[y,x]"},
      {"broken entries are fixed in place",
       {{"bad", "", true}},
       {{"agent", "in", "bad"}, {"agent", "b", "", true}},
       {},
       "b! bad![in]"},
      {"groups in a loop appear nowhere",
       {{"l1", "l2"}, {"l2", "l1"}, {"me", "me"}, {"ok", ""}},
       {{"agent", "hidden", "l1"}},
       {},
       "ok[]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(Arrange(c.groups, c.items, 1, c.stored)), c.want);
  }
}

TEST(ArrangeTest, AllowedParents) {
  std::vector<Group> groups = {{"b", ""}, {"a", ""}, {"sub", "a"}, {"broken", "", true}};
  std::vector<Item> items = {{"agent", "m", "sub"}};
  std::vector<Node> nodes = Arrange(groups, items, 1, {});
  // Top level: a[sub[m]] b broken (new groups in input order: b, a, broken).
  ASSERT_EQ(nodes.size(), 3u);
  const Node& b = nodes[0];
  const Node& a = nodes[1];
  EXPECT_EQ(b.id, "b");
  // b has no sub-groups: top level or inside a top-level group that is not broken.
  EXPECT_THAT(b.allowed_parent_ids, ElementsAre("", "a"));
  // a holds sub: with depth 1 it stays at the top level.
  EXPECT_THAT(a.allowed_parent_ids, ElementsAre(""));
  const Node& m = a.children[0].children[0];
  EXPECT_THAT(m.allowed_parent_ids, ElementsAre("", "a", "b", "sub"));
  EXPECT_FALSE(nodes[2].movable);
  EXPECT_TRUE(nodes[2].allowed_parent_ids.empty());
  EXPECT_THAT(Items(nodes), ElementsAre(A("m")));

  // With depth 0 a group with sub-groups cannot even stay at the top level.
  std::vector<Node> flat = Arrange(groups, items, 0, {});
  EXPECT_FALSE(flat[1].movable);
  EXPECT_THAT(flat[0].allowed_parent_ids, ElementsAre(""));
}

TEST(CheckParentTest, DepthCyclesAndParents) {
  std::vector<Group> groups = {{"top", ""}, {"mid", "top"}, {"leaf", "mid"}, {"bad", "", true}, {"orphan", "gone"}};
  struct Case {
    std::string group, parent;
    int depth;
    std::string error;  // empty: passes
  };
  const Case kCases[] = {
      {"leaf", "", 0, ""},
      {"top", "", 1, "maximum nesting depth exceeded"},
      {"top", "", 2, ""},
      {"", "top", 1, ""},
      {"", "mid", 1, "maximum nesting depth exceeded"},
      {"", "mid", 2, ""},
      {"leaf", "top", 1, ""},
      {"mid", "mid", 5, "parent would create a cycle"},
      {"top", "leaf", 9, "parent would create a cycle"},
      {"leaf", "nothing", 5, "not found: nothing"},
      {"leaf", "bad", 5, "group is broken: bad"},
      {"", "orphan", 1, "maximum nesting depth exceeded"},  // the missing ancestor counts as a level
      {"", "orphan", 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.group + " under " + c.parent + " depth " + std::to_string(c.depth));
    base::Error err = CheckParent(groups, {}, c.depth, c.group, c.parent);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText(c.error));
    }
  }
  EXPECT_THAT(CheckParent(groups, {}, 5, "leaf", "nothing"), ErrorIs(&kErrNotFound));
  EXPECT_THAT(CheckParent(groups, {}, 5, "leaf", "bad"), ErrorIs(&kErrGroupBroken));
  std::vector<Group> loop = {{"x", "y"}, {"y", "x"}};
  EXPECT_THAT(CheckParent(loop, {}, 3, "x", ""), ErrorIs(&kErrMaxDepth));
}

TEST(MoveTest, PlacesEntriesAndRewritesTheWholeOrder) {
  std::vector<Group> groups = {{"team", ""}};
  std::vector<Item> items = {{"agent", "a", ""}, {"agent", "b", ""}, {"agent", "c", "team"}, {"agent", "d", "team"}};
  std::vector<Ref> stored = {A("a"), A("deleted"), G("team"), A("c"), A("d"), A("b")};
  struct Case {
    std::string name;
    std::string parent, kind, id;
    int64_t position;
    std::vector<Ref> want;
  };
  const Case kCases[] = {
      {"to the front", "", "agent", "b", 0, {A("b"), A("a"), G("team"), A("c"), A("d")}},
      {"beyond the end appends", "", "agent", "a", 99, {G("team"), A("c"), A("d"), A("b"), A("a")}},
      {"negative inserts at the front", "team", "agent", "d", -5, {A("a"), G("team"), A("d"), A("c"), A("b")}},
      {"a group", "", "group", "team", 0, {G("team"), A("c"), A("d"), A("a"), A("b")}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto order = Move(groups, items, 1, c.parent, stored, c.kind, c.id, c.position);
    ASSERT_THAT(order, IsOk());
    EXPECT_EQ(*order, c.want);
  }
  EXPECT_THAT(Move(groups, items, 1, "", stored, "agent", "zz", 0), ErrorText("not found: zz"));
  EXPECT_THAT(Move(groups, items, 1, "", stored, "agent", "zz", 0), ErrorIs(&kErrNotFound));
  EXPECT_THAT(Move(groups, items, 1, "team", stored, "agent", "a", 0), ErrorIs(&kErrParentMismatch));

  // An item whose group is gone sits at the top level; its stale group id is a mismatch.
  std::vector<Item> stale = {{"agent", "lost", "gone"}};
  EXPECT_THAT(Move({}, stale, 1, "gone", {}, "agent", "lost", 0), ErrorIs(&kErrParentMismatch));
  EXPECT_EQ(*Move({}, stale, 1, "", {}, "agent", "lost", 0), std::vector<Ref>{A("lost")});
}

TEST(MoveTest, MoveBeforeASibling) {
  std::vector<Group> groups = {{"team", ""}};
  std::vector<Item> items = {{"skill", "s1", ""}, {"skill", "s2", ""}, {"skill", "s3", ""}};
  std::vector<Ref> stored = {S("s1"), S("s2"), S("s3"), G("team")};
  EXPECT_EQ(*MoveBefore(groups, items, 1, "", stored, "skill", "s3", S("s1")),
            (std::vector<Ref>{S("s3"), S("s1"), S("s2"), G("team")}));
  EXPECT_EQ(*MoveBefore(groups, items, 1, "", stored, "skill", "s1", Ref{}),
            (std::vector<Ref>{S("s2"), S("s3"), G("team"), S("s1")}));
  auto self = MoveBefore(groups, items, 1, "", stored, "skill", "s1", S("s1"));
  EXPECT_THAT(self, ErrorText("not found: s1 is not in the same place"));
  EXPECT_THAT(self, ErrorIs(&kErrNotFound));
  EXPECT_THAT(MoveBefore(groups, items, 1, "", stored, "skill", "s1", S("elsewhere")),
              ErrorText("not found: elsewhere is not in the same place"));
}

TEST(WithoutTest, RemovesEveryCopy) {
  EXPECT_EQ(Without({A("a"), G("a"), A("b"), A("a")}, "agent", "a"), (std::vector<Ref>{G("a"), A("b")}));
}

TEST(OrderFileTest, WritesAndReadsBack) {
  base::testing::TempDir dir;
  std::string path = dir.Join("groups/deeper/order.json");
  ASSERT_THAT(WriteOrder(path, {G("team"), A("main")}), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(path),
            "{\n  \"version\": 1,\n  \"items\": [\n    {\n      \"kind\": \"group\",\n      \"id\": \"team\"\n    },\n"
            "    {\n      \"kind\": \"agent\",\n      \"id\": \"main\"\n    }\n  ]\n}\n");
  EXPECT_EQ(ReadOrder(path), (std::vector<Ref>{G("team"), A("main")}));
  EXPECT_EQ(*EncodeOrder({}), "{\n  \"version\": 1,\n  \"items\": []\n}\n");

  base::testing::WriteFileOrDie(dir.Join("blocked"), "");
  EXPECT_THAT(WriteOrder(dir.Join("blocked/order.json"), {}).Message(),
              ::testing::StartsWith("grouptree: create order directory: "));
}

TEST(OrderFileTest, DamagedOrForeignFilesReadAsNoOrder) {
  base::testing::TempDir dir;
  const std::string kGood = R"({"version": 1, "items": [{"kind": "agent", "id": "a"}]})";
  const std::string kCases[] = {
      "",
      "{",
      R"({"version": 2, "items": [{"kind": "agent", "id": "a"}]})",
      R"({"items": [{"kind": "agent", "id": "a"}]})",
      kGood + " trailing",
      kGood + kGood,
      R"({"version": 1, "items": [{"kind": 5, "id": "a"}]})",
      R"({"version": 1, "items": null})",
      "[]",
  };
  for (const std::string& text : kCases) {
    base::testing::WriteFileOrDie(dir.Join("order.json"), text);
    EXPECT_TRUE(ReadOrder(dir.Join("order.json")).empty()) << text;
  }
  EXPECT_TRUE(ReadOrder(dir.Join("missing.json")).empty());
  base::testing::WriteFileOrDie(dir.Join("order.json"), kGood + "\n\n");
  EXPECT_EQ(ReadOrder(dir.Join("order.json")), std::vector<Ref>{A("a")});
}

}  // namespace
}  // namespace platform::grouptree
