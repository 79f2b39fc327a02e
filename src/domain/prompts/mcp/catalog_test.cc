// The tool text catalog as a table: its keys, its parts, the derived entries and the texts
// that several entries share.

#include "domain/prompts/mcp/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "domain/prompts/tool_titles.h"
#include "domain/toolhost/policy.h"

namespace domain::prompts::mcp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> Paths(const MCPToolText& t) {
  std::vector<std::string> out;
  for (const auto& [path, text] : t.properties) out.push_back(path);
  return out;
}

const MCPToolText& Text(std::string_view tool, std::string_view input) {
  const MCPToolText* t = Catalog().MCPTool(tool, input);
  if (t == nullptr) throw std::logic_error("no entry " + std::string(tool) + "/" + std::string(input));
  return *t;
}

TEST(CatalogTest, KeysPartsAndThePolicyTable) {
  std::set<std::pair<std::string, std::string>> keys;
  std::set<std::string> tools;
  std::vector<std::pair<std::string, size_t>> parts;
  for (const CatalogPart& part : Catalog().Parts()) {
    parts.emplace_back(part.name, part.entries.size());
    for (const CatalogEntry& e : part.entries) {
      SCOPED_TRACE(e.tool + "/" + e.input);
      EXPECT_TRUE(keys.emplace(e.tool, e.input).second) << "a key in two places";
      tools.insert(e.tool);
      EXPECT_TRUE(toolhost::LookupToolPolicy(e.tool).has_value()) << "no policy row";
      EXPECT_EQ(Catalog().MCPTool(e.tool, e.input), &e.text);
      EXPECT_FALSE(base::strings::TrimSpace(e.text.description).empty());
      for (const auto& [path, text] : e.text.properties) {
        EXPECT_FALSE(base::strings::TrimSpace(text).empty()) << path;
        EXPECT_FALSE(path.empty() || path.starts_with(".") || path.ends_with(".") ||
                     path.find("..") != std::string::npos)
            << path;
      }
      bool halvor_only = e.text.description.starts_with("Halvor-only: ");
      bool group_tool = e.tool.ends_with("_service_group") || e.tool.ends_with("_task_group");
      EXPECT_EQ(halvor_only, group_tool);
      if (group_tool) {
        EXPECT_EQ(e.callers, Callers::kAssistant);
      }
    }
  }
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_EQ(tools.size(), 59u);
  EXPECT_THAT(
      parts, ElementsAre(
                 std::pair<std::string, size_t>{"host", 1}, std::pair<std::string, size_t>{"services", 11},
                 std::pair<std::string, size_t>{"agents", 13}, std::pair<std::string, size_t>{"memory, user Agents", 4},
                 std::pair<std::string, size_t>{"memory, assistant", 2}, std::pair<std::string, size_t>{"tasks", 13},
                 std::pair<std::string, size_t>{"skills", 14}, std::pair<std::string, size_t>{"event log", 2},
                 std::pair<std::string, size_t>{"profiles", 4}));
  // Every tool of the policy table has its text.
  for (const toolhost::ToolPolicyRow& row : toolhost::ToolPolicyTable()) {
    EXPECT_TRUE(tools.contains(std::string(row.tool))) << row.tool;
  }
}

TEST(CatalogTest, LookupIsExact) {
  struct Case {
    std::string tool, input;
    bool found;
  };
  const Case cases[] = {
      {"list_profiles", "", true},
      {"list_profiles", "ListProfilesInput", false},
      {"search_signals", "SearchSignalsInput", false},
      {"search_signals", "AgentSearchSignalsInput", true},
      {"Get_topic", "GetTopicInput", false},
      {"get_topic", "domain::prompts::mcp::GetTopicInput", false},
      {"get_topic", "", false},
      {"get_service", "ServiceInput", true},
      {"get_service", "GetServiceInput", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Catalog().MCPTool(c.tool, c.input) != nullptr, c.found) << c.tool << "/" << c.input;
  EXPECT_NE(Text("list_agents", "AgentListAgentsInput").description,
            Text("list_agents", "ListAgentsInput").description);
  EXPECT_TRUE(Text("list_agents", "AgentListAgentsInput").properties.empty());
  EXPECT_THAT(Paths(Text("list_agents", "ListAgentsInput")), ElementsAre("profile_id"));
}

TEST(CatalogTest, SignalReadsAreDerivedFromTheirBaseTexts) {
  const MCPToolText search = SignalSearchBase();
  const MCPToolText get = SignalGetBase();
  struct Case {
    std::string tool, input;
    const MCPToolText* base;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"search_signals", "AgentSearchSignalsInput", &search, {"agent_id"}},
      {"get_signal", "AgentGetSignalInput", &get, {"agent_id"}},
      {"search_signals", "AssistantSearchSignalsInput", &search, {"agent_id", "profile_id"}},
      {"get_signal", "AssistantGetSignalInput", &get, {"agent_id", "profile_id"}},
  };
  std::set<std::string> sentences;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const MCPToolText& t = Text(c.tool, c.input);
    ASSERT_TRUE(t.description.starts_with(c.base->description + " "));
    std::string sentence = t.description.substr(c.base->description.size() + 1);
    sentences.insert(sentence);
    std::set<std::string> want;
    for (const auto& [path, text] : c.base->properties) {
      want.insert(path);
      EXPECT_EQ(t.properties.at(path), text) << path;
    }
    for (const std::string& p : c.added) want.insert(p);
    std::vector<std::string> paths = Paths(t);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), want);
  }
  EXPECT_EQ(sentences.size(), 2u) << "one sentence for user Agents, one for the assistant";
  EXPECT_THAT(Paths(Text("get_signal", "AgentGetSignalInput")), ElementsAre("agent_id", "signal_id"));
  EXPECT_THAT(Paths(Text("get_signal", "AssistantGetSignalInput")), ElementsAre("agent_id", "profile_id", "signal_id"));
  EXPECT_THAT(search.properties.at("limit"), HasSubstr("50"));
  EXPECT_THAT(search.properties.at("limit"), HasSubstr("500"));
}

TEST(CatalogTest, SharedTextsAreShared) {
  // The schedule and output paths of both Task editors.
  for (std::string_view input : {"CreateTaskInput", "UpdateTaskInput"}) {
    const MCPToolText& t = Text(input == "CreateTaskInput" ? "create_task" : "update_task", input);
    for (std::string_view p : TaskSchedulePaths())
      EXPECT_TRUE(t.properties.contains(std::string(p))) << input << " " << p;
    EXPECT_TRUE(t.properties.contains("output_destination.kind") && t.properties.contains("output_destination.path"));
    EXPECT_EQ(t.properties.at("output_destination.kind"),
              Text("create_task", "CreateTaskInput").properties.at("output_destination.kind"));
  }
  EXPECT_EQ(TaskSchedulePaths().size(), 13u);
  // One profile_id text for all Task tools.
  std::set<std::string> task_profile;
  for (const CatalogPart& part : Catalog().Parts()) {
    if (part.name != "tasks") continue;
    for (const CatalogEntry& e : part.entries) task_profile.insert(e.text.properties.at("profile_id"));
  }
  EXPECT_EQ(task_profile.size(), 1u);
  // The display texts of both Agent editors, and the time bounds of Signal search and run lists.
  for (std::string_view p : {"display.creature", "display.vibe", "display.emoji", "display.avatar", "display.color"}) {
    EXPECT_EQ(Text("create_agent", "CreateAgentInput").properties.at(std::string(p)),
              Text("update_agent", "UpdateAgentInput").properties.at(std::string(p)));
  }
  const MCPToolText& runs = Text("list_task_runs", "ListTaskRunsInput");
  for (std::string_view p : {"time_range.from", "time_range.before"}) {
    EXPECT_EQ(runs.properties.at(std::string(p)), SignalSearchBase().properties.at(std::string(p)));
  }
  EXPECT_NE(runs.properties.at("time_range"), SignalSearchBase().properties.at("time_range"));
  EXPECT_THAT(runs.properties.at("time_range"), HasSubstr("creation time"));
  // The health check executable texts differ only in their last clause.
  std::string reg = Text("register_service", "RegisterServiceInput").properties.at("health_check.executable");
  std::string upd = Text("update_service", "UpdateServiceInput").properties.at("health_check.executable");
  size_t cut = reg.find(". ") + 2;
  EXPECT_EQ(reg.substr(0, cut), upd.substr(0, cut));
  EXPECT_NE(reg, upd);
  EXPECT_THAT(upd, HasSubstr("removes the check"));
  EXPECT_THAT(Text("register_service", "RegisterServiceInput").properties.at("health_check"),
              HasSubstr("every five seconds with a five-second time-out"));
}

TEST(CatalogTest, EntriesCarryThePathsOfTheirRecords) {
  struct Case {
    std::string tool, input;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"get_service", "ServiceInput", {"id"}},
      {"start_service", "ServiceInput", {"id"}},
      {"stop_service", "ServiceInput", {"id"}},
      {"remove_service", "ServiceInput", {"id"}},
      {"list_services", "ListServicesInput", {}},
      {"list_skills", "AgentListSkillsInput", {}},
      {"create_skill", "AgentCreateSkillInput", {"description", "name"}},
      {"create_skill",
       "CreateSkillInput",
       {"assignment", "assignment.agent_group_ids", "assignment.agent_ids", "assignment.global", "description",
        "folder", "name", "profile_id"}},
      {"copy_skill",
       "CopySkillInput",
       {"agent_group_ids", "agent_ids", "destination_folder", "destination_name", "destination_profile_id", "global",
        "source_profile_id", "source_skill_id"}},
      {"get_topic", "GetTopicInput", {"name"}},
      {"list_profiles", "", {}},
      {"get_task_run_debug", "GetTaskRunDebugInput", {"around_time", "around_ts", "profile_id", "run_id", "task_id"}},
      {"write_agent_file", "WriteAgentFileInput", {"agent_id", "body", "expected_mtime", "name", "profile_id"}},
  };
  for (const Case& c : cases)
    EXPECT_THAT(Paths(Text(c.tool, c.input)), ElementsAreArray(c.paths)) << c.tool << "/" << c.input;
}

// A tool added to the policy table without a title would show its raw name on permission
// cards and refusal notes.
TEST(CatalogTest, EveryToolHasATitle) {
  for (const toolhost::ToolPolicyRow& row : toolhost::ToolPolicyTable()) {
    EXPECT_FALSE(ToolTitle(row.tool).empty()) << row.tool;
  }
}

}  // namespace
}  // namespace domain::prompts::mcp
