// The Agent directory and its Group operations through the Owner, the Agent list order, new
// Agent ids and Group membership.

#include <atomic>
#include <set>
#include <thread>

#include "domain/agents/public/membership.h"
#include "domain/agents/test_owner.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::FormOf;
using ::testing::IsEmpty;
using Form = std::vector<platform::formerrors::Error>;

// Reduces the directory to short strings and id lists, so that a test can compare order and
// nesting in a single line.
class DirectoryTest : public testing::OwnerFixture {
 protected:
  std::vector<std::string> Flat() {
    std::vector<std::string> out;
    std::vector<AgentSummary> all = owner_->ListAgents().value();
    for (const AgentSummary& s : all) out.push_back(s.id);
    return out;
  }
  // Writes the tree as ids with children in brackets: a Group two that holds three and main reads
  // two[three main]. An empty Group looks just like an Agent, since only children add brackets.
  std::string Shape() {
    AgentDirectory d = owner_->GetAgentDirectory().value();
    // A std::function because the lambda calls itself, which a variable declared with auto could
    // not do in its own initializer.
    std::function<std::string(const std::vector<AgentDirectoryNode>&)> walk = [&](const auto& nodes) {
      std::string out;
      for (const AgentDirectoryNode& n : nodes) {
        if (!out.empty()) out += " ";
        out += n.id;
        if (!n.children.empty()) out += "[" + walk(n.children) + "]";
      }
      return out;
    };
    return walk(d.roots);
  }
};

TEST_F(DirectoryTest, OnlyMain) {
  Make("main");
  // Written straight to the file, so the blank name gets in without passing through the Owner.
  base::testing::WriteFileOrDie(dir_.AgentFile("main"), R"({"id":"main","name":"  ","display":{},"knobs":{}})");
  AgentDirectory d = owner_->GetAgentDirectory().value();
  ASSERT_EQ(d.builtins.size(), 1u);
  // The assistant is there although the test made only main. It stands among the builtins, not in
  // the tree.
  EXPECT_EQ(d.builtins[0].id, "assistant");
  EXPECT_EQ(d.builtins[0].integrity.status, "healthy");
  ASSERT_EQ(d.roots.size(), 1u);
  EXPECT_EQ(d.roots[0].kind, "agent");
  EXPECT_EQ(d.roots[0].agent.name, "main");  // a blank name shows the id
  EXPECT_EQ(d.roots[0].agent.last_turn_ts, 0);
  EXPECT_THAT(Flat(), ElementsAre("assistant", "main"));
  // One level of nesting: a Group may sit in a top-level Group, but no deeper.
  EXPECT_EQ(d.max_group_nesting_depth, 1);
  std::string json = base::json::Marshal(d).value();
  // With no Groups on disk, the top level, written as an empty id, is the only place main may go.
  EXPECT_NE(json.find("\"allowedParentGroupIds\":[\"\"]"), std::string::npos) << json;
  EXPECT_EQ(owner_->ListCheckedAgents()->size(), 2u);
}

TEST_F(DirectoryTest, GroupChangesAndMoves) {
  Make("main");
  for (std::string name : {"One", "Two", "Three"}) ASSERT_THAT(owner_->CreateGroup({.name = name}), IsOk());
  // Clears the notices of the setup, so the next check sees those of a single change.
  TakeNotices();
  base::Result<GroupSummary> four = owner_->CreateGroup({.name = "Four", .emoji = "4"});
  ASSERT_THAT(four, IsOk());
  EXPECT_EQ(four->integrity.status, "healthy");
  // Creating a Group also writes its place in the order, yet it publishes one notice.
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));
  // Each new Group goes to index 1 (the number of Agents): right after the first entry.
  EXPECT_EQ(Shape(), "main four three two one");

  // Moves: an Agent into a Group and to a place; a Group under another.
  ASSERT_THAT(owner_->MoveAgentDirectoryItem({.kind = "agent", .id = "main", .parent_group_id = "two", .index = 0}),
              IsOk());
  // Read back through the Owner, to show that the Agent itself has the new Group and not only the
  // order.
  EXPECT_EQ(owner_->GetAgent({.agent_id = "main"})->group, "two");
  ASSERT_THAT(owner_->MoveAgentDirectoryItem({.kind = "group", .id = "three", .parent_group_id = "two", .index = 0}),
              IsOk());
  // Index 0 inside two puts three ahead of main, which got there first.
  EXPECT_EQ(Shape(), "four two[three main] one");
  // Two holds a Group: it can only stay at the top level.
  base::Error deep = owner_->MoveAgentDirectoryItem({.kind = "group", .id = "two", .parent_group_id = "one"});
  EXPECT_THAT(deep, ErrorIs(&groups::kErrMaxDepth));
  // Three sits inside two: nothing may go inside it.
  EXPECT_THAT(owner_->MoveAgentDirectoryItem({.kind = "group", .id = "one", .parent_group_id = "three"}),
              ErrorIs(&groups::kErrMaxDepth));
  // The refused move has left one at the top level.
  EXPECT_EQ(owner_->groups()->Get("one")->parent_id, "");
  EXPECT_THAT(owner_->MoveAgentDirectoryItem({.kind = "thing", .id = "x"}),
              ErrorText("agents: unknown directory item kind \"thing\""));
  // The assistant has no place in the tree, so it cannot be moved even to the top level.
  EXPECT_THAT(owner_->MoveAgentDirectoryItem({.kind = "agent", .id = "assistant"}), ::testing::Not(IsOk()));
  // Makes an existing Group unreadable, so it is a known id but no valid target.
  base::testing::WriteFileOrDie(dir_.path() + "/groups/four/group.json", "{");
  EXPECT_THAT(owner_->MoveAgentDirectoryItem({.kind = "agent", .id = "main", .parent_group_id = "four"}),
              ErrorIs(&groups::kErrGroupBroken));
  // The target is checked before the Agent is changed, so main is still in two.
  EXPECT_EQ(owner_->GetAgent({.agent_id = "main"})->group, "two");
  // Drops what the moves published, so that the later check counts only the two updates.
  TakeNotices();

  // Updates: a partial one keeps what it does not name; a failed one publishes nothing.
  ASSERT_THAT(owner_->UpdateGroupPartialFromAcceptedWork("", {.group_id = "three", .name = "Drei"}), IsOk());
  groups::Group three = owner_->groups()->Get("three").value();
  EXPECT_EQ(three.name, "Drei");
  EXPECT_EQ(three.parent_id, "two");
  // A blank name is refused with a message tied to the name field.
  base::Result<GroupSummary> bad = owner_->UpdateGroup({.group_id = "three", .name = " ", .parent_id = "two"});
  EXPECT_EQ(FormOf(bad.error()), (Form{{"name", "Give this Group a name."}}));
  // The single notice belongs to the partial update. The refused one has added none.
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));

  // Deletion refusals, then a deletion.
  base::testing::WriteFileOrDie(dir_.path() + "/groups/four/group.json", R"({"id":"four","name":"Four"})");
  // Two still holds three and main, so it cannot be deleted.
  base::Error err = owner_->DeleteGroup({.group_id = "two"});
  EXPECT_THAT(err, ErrorIs(&kErrGroupNotEmpty));
  ASSERT_THAT(owner_->DeleteGroup({.group_id = "one"}), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/groups/one"));
  std::filesystem::create_directories(dir_.path() + "/agents/wreck");
  base::testing::WriteFileOrDie(dir_.AgentFile("wreck"), "{");
  // Four is empty, but wreck cannot be read and might belong to it, so the deletion is refused.
  err = owner_->DeleteGroup({.group_id = "four"});
  EXPECT_EQ(
      FormOf(err),
      (Form{{"", "The Agent wreck has an unreadable identity. Repair or delete it before deleting this Group."}}));
  // The same error also carries the plain text, joined to the form message.
  EXPECT_THAT(err, ErrorHasSubstr("while agent \"wreck\" is broken"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/groups/four"));
}

// The order must come from disk: a second Owner on the same scope has to show the tree the first
// one built.
TEST_F(DirectoryTest, RestartKeepsTheDirectory) {
  Make("main");
  Make("b");
  ASSERT_THAT(owner_->CreateGroup({.name = "Team"}), IsOk());
  ASSERT_THAT(owner_->MoveAgentDirectoryItem({.kind = "agent", .id = "b", .parent_group_id = "team"}), IsOk());
  // Index 0 puts team ahead of main. This differs from the place a new Group gets, so a lost order
  // would show.
  ASSERT_THAT(owner_->MoveAgentDirectoryItem({.kind = "group", .id = "team", .index = 0}), IsOk());
  std::string before = Shape();
  owner_ = Owner::NewProfileOwner(scope_, nullptr, &runtime_, registry_, nullptr, nullptr).value();
  EXPECT_EQ(Shape(), before);
  EXPECT_EQ(before, "team[b] main");
  // The flat list follows the tree from top to bottom. Since b is inside team, it comes before
  // main, and the assistant stays first.
  EXPECT_THAT(Flat(), ElementsAre("assistant", "b", "main"));
}

TEST_F(DirectoryTest, AgentIDs) {
  // While there is no Agent beside the assistant, the requested name is ignored.
  EXPECT_EQ(owner_->SuggestAgentID({.name = "Data Analyst"})->agent_id, "main");
  std::filesystem::create_directories(dir_.path() + "/agents/main");
  // An unreadable record holds the id main without counting as a usable Agent. No other id is
  // offered in its place.
  base::testing::WriteFileOrDie(dir_.AgentFile("main"), "{");
  EXPECT_THAT(owner_->SuggestAgentID({.name = "x"}), ErrorHasSubstr("main id is occupied by a broken agent"));
  std::filesystem::remove_all(dir_.path() + "/agents/main");
  Make("main");
  EXPECT_EQ(owner_->SuggestAgentID({.name = "Data Analyst"})->agent_id, "data-analyst");
  Make("data-analyst");
  // The plain slug is taken now, so the search moves on to the first numbered form.
  EXPECT_EQ(owner_->SuggestAgentID({.name = "Data Analyst"})->agent_id, "data-analyst-2");
  // Nothing in this name can go into an id, so the fallback word is used.
  EXPECT_EQ(owner_->SuggestAgentID({.name = "🙂"})->agent_id, "agent");

  // In the expected value, the first flag says whether the id is well formed and the second
  // whether a new Agent may take it. An id that is in use is therefore true, then false. Spaces
  // around an id are trimmed before the check.
  struct Case {
    std::string id;
    AgentIDValidation want;
  } cases[] = {
      {"  fresh ", {true, true, ""}},
      {"Fresh",
       {false, false,
        "Use 1–32 lowercase letters, numbers, hyphens, or underscores, beginning with a letter or number."}},
      {"main", {true, false, "That Agent ID is already in use. Choose another."}},
      {"assistant", {true, false, "That ID is reserved for Halvor. Choose another."}},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_->ValidateAgentID({.agent_id = c.id}).value(), c.want) << c.id;
}

TEST_F(DirectoryTest, ListOrderIntegrityAndLoops) {
  Make("main");
  Make("b");
  Make("c");
  // The two Groups name each other as parent, so neither can be reached from the top level.
  // Writing the files directly gets past the checks of the Owner.
  base::testing::WriteFileOrDie(dir_.path() + "/groups/l1/group.json", R"({"id":"l1","name":"L","parent":"l2"})");
  base::testing::WriteFileOrDie(dir_.path() + "/groups/l2/group.json", R"({"id":"l2","name":"L","parent":"l1"})");
  // Set through the registry, because a move through the Owner would check the target and the
  // order as well.
  ASSERT_THAT(registry_->SetGroup("c", "l1"), IsOk());
  EXPECT_THAT(Flat(), ElementsAre("assistant", "main", "b"));  // c sits in a loop

  // A malformed transcript header makes a healthy Agent degraded, a broken one stays as it is.
  std::string bad_header = "### 09:01 agent [kind:poem] [ts:3]\nhello\n";
  // The header is malformed, but the Agent's own record stays readable, so the Agent is degraded
  // and not broken.
  base::testing::WriteFileOrDie(dir_.AgentFile("b", "memory/2025-01-02.md"), bad_header);
  std::filesystem::create_directories(dir_.path() + "/agents/wreck/memory");
  base::testing::WriteFileOrDie(dir_.AgentFile("wreck"), "{");
  base::testing::WriteFileOrDie(dir_.AgentFile("wreck", "memory/2025-01-02.md"), bad_header);
  std::vector<AgentSummary> all = owner_->ListAgents().value();
  for (const AgentSummary& s : all) {
    if (s.id == "wreck") {
      EXPECT_EQ(s.integrity.status, "broken");
      // Just the one reason: the bad transcript adds no second one to an Agent that is already
      // broken.
      EXPECT_EQ(s.integrity.reasons.size(), 1u);
    }
    if (s.id == "b") {
      EXPECT_EQ(s.integrity.status, "degraded") << s.id;
      EXPECT_THAT(s.integrity.reasons, ::testing::Contains(::testing::HasSubstr("transcript 2025-01-02.md: ")));
      // The time of the last turn is still found, although the header is malformed.
      EXPECT_GT(s.last_turn_ts, 0);
    }
  }
}

// Checks which Groups each Agent belongs to, with sound, missing, unreadable and too deeply nested
// parents side by side. An Agent whose chain of Groups is invalid counts as a member of none, not
// even of the part that can be read.
TEST_F(DirectoryTest, Membership) {
  Make("main", "Main", "");
  // Writes the file as given, which allows states that the Owner would refuse to create.
  auto put = [&](std::string id, std::string text) {
    base::testing::WriteFileOrDie(dir_.path() + "/groups/" + id + "/group.json", text);
  };
  put("g", R"({"id":"g","name":"G"})");
  put("a", R"({"id":"a","name":"A"})");
  put("b", R"({"id":"b","name":"B","parent":"a"})");
  put("orphan", R"({"id":"orphan","name":"O","parent":"missing"})");
  put("x", "{");
  put("underx", R"({"id":"underx","name":"U","parent":"x"})");
  // Its parent b already sits in a, so deep would be on a second level of nesting, one more than
  // allowed.
  put("deep", R"({"id":"deep","name":"D","parent":"b"})");
  // Maps each Agent to the Group it is put in. The names repeat the Group, so a failure shows
  // which case it was.
  std::map<std::string, std::string> placed = {{"in-g", "g"}, {"in-b", "b"},           {"in-orphan", "orphan"},
                                               {"in-x", "x"}, {"in-underx", "underx"}, {"in-deep", "deep"},
                                               {"none", ""}};
  for (const auto& [id, group] : placed) {
    Make(id);
    ASSERT_THAT(registry_->SetGroup(id, group), IsOk());
  }
  Membership m = ReadMembership(registry_.get(), scope_).value();
  EXPECT_THAT(m.of["in-g"], ElementsAre("g"));
  // The path runs from the outermost Group to the one that holds the Agent.
  EXPECT_THAT(m.of["in-b"], ElementsAre("a", "b"));
  for (std::string id : {"in-orphan", "in-x", "in-underx", "in-deep", "none", "main"}) {
    EXPECT_THAT(m.of[id], IsEmpty()) << id;
  }
  // Uses count, because the index operator would add the missing key and hide the difference.
  EXPECT_EQ(m.of.count("assistant"), 0u);
  EXPECT_THAT(m.groups["orphan"].integrity.reasons, ElementsAre("Agent Group hierarchy is invalid"));
  EXPECT_THAT(m.groups["deep"].integrity.reasons, ElementsAre("Agent Group hierarchy is invalid"));
  EXPECT_EQ(m.groups["x"].integrity.reasons.size(), 1u);
  // An unreadable Group reports its own read problem, not the message for a bad hierarchy.
  EXPECT_NE(m.groups["x"].integrity.reasons[0], "Agent Group hierarchy is invalid");
  EXPECT_EQ(m.groups["g"].integrity.status, "healthy");
}

}  // namespace
}  // namespace domain::agents

namespace domain::agents {
namespace {

class DirectoryRaceTest : public testing::OwnerFixture {};

// Changes from many threads at once: the order file must list every entry afterwards.
TEST_F(DirectoryRaceTest, SixteenWritersLoseNoEntry) {
  Make("main");
  sub_ = base::Registration();  // notices arrive on every thread
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread adds one Group and one Agent and then moves both, so all of them rewrite the same
  // order at once.
  for (int t = 0; t < kThreads; ++t) {
    // The number t is captured by value because the loop changes it while the threads run. The
    // rest may be captured by reference, since it outlives the join below.
    threads.emplace_back([&, t] {
      std::string n = std::to_string(t);
      base::Result<GroupSummary> g = owner_->CreateGroup({.name = "Group " + n});
      base::Result<AgentDetail> a = owner_->CreateAgent({.agent_id = "agent-" + n, .name = "A"});
      if (!g.ok() || !a.ok()) {
        ++failures;
        return;
      }
      // A move returns an error that tests true on failure. The remainder in the second move
      // spreads the Groups over indexes 0, 1 and 2, so the threads compete for the same places.
      if (owner_->MoveAgentDirectoryItem({.kind = "agent", .id = a->id, .parent_group_id = g->id}) ||
          owner_->MoveAgentDirectoryItem({.kind = "group", .id = g->id, .index = t % 3})) {
        ++failures;
      }
    });
  }
  // The failure count and the order file are final only after every thread has ended.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Reads the order file itself, because a directory built by the Owner could still show entries
  // that the file has lost.
  std::vector<platform::grouptree::Ref> order = platform::grouptree::ReadOrder(dir_.path() + "/groups/order.json");
  std::set<std::string> listed;
  for (const auto& r : order) listed.insert(r.kind + ":" + r.id);
  // Sixteen Agents, sixteen Groups and main make 33 distinct entries. The kind is part of the key,
  // so an Agent and a Group with the same id would count as two.
  EXPECT_EQ(listed.size(), static_cast<size_t>(2 * kThreads + 1));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(listed.count("agent:agent-" + std::to_string(t)), 1u) << t;
    // The id of each Group comes from its name: Group 3 becomes group-3.
    EXPECT_EQ(listed.count("group:group-" + std::to_string(t)), 1u) << t;
  }
}

}  // namespace
}  // namespace domain::agents
