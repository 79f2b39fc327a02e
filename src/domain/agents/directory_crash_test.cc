// A process killed at any moment while it creates, moves, reorders and deletes Agents and
// Groups leaves every agent.json, group.json and the order file readable, and the directory
// of the next start lists every Agent and Group that is on disk.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "base/json.h"
#include "base/testing/kill.h"
#include "domain/agents/test_owner.h"

namespace domain::agents {
namespace {

void Walk(const std::vector<AgentDirectoryNode>& nodes, std::multiset<std::string>& agents,
          std::multiset<std::string>& groups) {
  for (const AgentDirectoryNode& n : nodes) {
    (n.kind == "group" ? groups : agents).insert(n.id);
    Walk(n.children, agents, groups);
  }
}

class DirectoryCrashTest : public testing::OwnerFixture {
 protected:
  void Reopen() { owner_ = Owner::NewProfileOwner(scope_, nullptr, &runtime_, registry_, nullptr, nullptr).value(); }

  // One random change; true when it went through.
  bool Step(std::mt19937& rng) {
    base::Result<AgentDirectory> d = owner_->GetAgentDirectory();
    if (!d.ok()) ::_exit(3);
    std::multiset<std::string> agent_set, group_set;
    Walk(d->roots, agent_set, group_set);
    std::vector<std::string> agents(agent_set.begin(), agent_set.end());
    std::vector<std::string> groups(group_set.begin(), group_set.end());
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    auto parent = [&]() { return groups.empty() || rng() % 3 == 0 ? std::string() : pick(groups); };
    auto index = [&]() { return static_cast<int64_t>(rng() % (agents.size() + groups.size() + 1)); };
    switch (rng() % 6) {
      case 0: {
        if (agents.size() >= 8) return false;
        base::Result<AgentIDSuggestion> id = owner_->SuggestAgentID({.name = "Helper"});
        if (!id.ok()) ::_exit(4);
        return owner_->CreateAgent({.agent_id = id->agent_id, .name = "Helper", .group = parent()}).ok();
      }
      case 1:
        if (groups.size() >= 5) return false;
        return owner_->CreateGroup({.name = "Team", .parent_id = parent()}).ok();
      case 2:
        return !owner_->MoveAgentDirectoryItem(
            {.kind = "agent", .id = pick(agents), .parent_group_id = parent(), .index = index()});
      case 3:
        if (groups.empty()) return false;
        return !owner_->MoveAgentDirectoryItem(
            {.kind = "group", .id = pick(groups), .parent_group_id = parent(), .index = index()});
      case 4: {
        std::string id = pick(agents);
        if (id == "main") return false;
        return !owner_->DeleteAgent({.agent_id = id, .confirmation_name = "Helper"});
      }
      default:
        if (groups.empty()) return false;
        return !owner_->DeleteGroup({.group_id = pick(groups)});
    }
  }

  [[noreturn]] void Churn(base::testing::Progress& progress, unsigned seed) {
    std::mt19937 rng(seed);
    for (;;) {
      if (!Step(rng)) continue;
      progress.Report();
    }
  }

  // The ids of the folders under `dir` that hold `file`, after checking that each such file
  // parses. Hidden folders are half-made or half-removed entries, never listed.
  std::set<std::string> Parsed(const std::string& dir, const std::string& file, int kill) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      std::string path = e.path().string() + "/" + file;
      if (!e.is_directory() || e.path().filename().string().starts_with(".") || !std::filesystem::exists(path)) {
        continue;
      }
      EXPECT_THAT(base::json::Parse(base::testing::ReadFileOrDie(path)), base::testing::IsOk())
          << path << " after kill " << kill;
      out.insert(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(DirectoryCrashTest, KilledChurnLeavesReadableFilesAndAWholeDirectory) {
  Make("main", "Main");
  std::mt19937 rng(7);
  int kills = 0;
  size_t most_agents = 0, most_groups = 0;
  // At least 6 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 6 || (kills < 40 && std::chrono::steady_clock::now() < deadline)) {
    // Killed only after a change went through, so every round starts from a state it made.
    ASSERT_THAT(
        base::testing::KillAtRandomMoment(rng, {.max_delay = std::chrono::microseconds(8000)},
                                          [&](base::testing::Progress& p) { Churn(p, static_cast<unsigned>(kills)); }),
        base::testing::IsOk());
    ++kills;

    std::set<std::string> agents = Parsed(dir_.path() + "/agents", "agent.json", kills);
    std::set<std::string> groups = Parsed(dir_.path() + "/groups", "group.json", kills);
    std::string order = dir_.path() + "/groups/order.json";
    if (std::filesystem::exists(order)) {
      EXPECT_THAT(base::json::Parse(base::testing::ReadFileOrDie(order)), base::testing::IsOk())
          << "order file after kill " << kills;
    }
    Reopen();
    base::Result<AgentDirectory> d = owner_->GetAgentDirectory();
    ASSERT_THAT(d, base::testing::IsOk()) << "after kill " << kills;
    std::multiset<std::string> listed_agents, listed_groups;
    Walk(d->roots, listed_agents, listed_groups);
    // Only what is on disk is listed: a half-made or half-removed folder is no Agent.
    for (const std::string& id : listed_agents) {
      EXPECT_EQ(agents.count(id), 1u) << "Agent " << id << " listed without its agent.json after kill " << kills;
    }
    for (const AgentSummary& s : d->builtins) listed_agents.insert(s.id);
    EXPECT_EQ(std::set<std::string>(listed_agents.begin(), listed_agents.end()).size(), listed_agents.size())
        << "an Agent listed twice after kill " << kills;
    EXPECT_EQ(std::set<std::string>(listed_groups.begin(), listed_groups.end()).size(), listed_groups.size())
        << "a Group listed twice after kill " << kills;
    for (const std::string& id : agents) {
      EXPECT_EQ(listed_agents.count(id), 1u) << "Agent " << id << " missing after kill " << kills;
    }
    EXPECT_EQ(std::set<std::string>(listed_groups.begin(), listed_groups.end()), groups) << "after kill " << kills;
    most_agents = std::max(most_agents, agents.size());
    most_groups = std::max(most_groups, groups.size());
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("kills", kills);
  RecordProperty("most_agents", static_cast<int>(most_agents));
  RecordProperty("most_groups", static_cast<int>(most_groups));
}

}  // namespace
}  // namespace domain::agents
