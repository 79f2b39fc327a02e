// The tool sets of both caller kinds, registered through the host with the stand-ins of the
// domains' providers (every domain but Profiles, whose tools come only with its adapter), as a
// CLI lists and calls them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/policy.h"
#include "domain/toolhost/testing/stub_tools.h"

namespace domain::toolhost {
namespace {

using base::json::Value;
using base::testing::IsOk;
using ::testing::ElementsAreArray;

class ToolSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts_ = testing::StubToolTexts();
    HostOptions o;
    o.texts = texts_.get();
    o.host_tools = testing::StubHostTools();
    o.providers = testing::StubDomainProviders();
    host_ = std::make_unique<Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }

  std::shared_ptr<const platform::mcp::Server> Register(std::string kind, std::string agent = "a") {
    TurnContext t;
    t.profile_id = "default";
    t.agent_id = agent;
    t.stream = "in-app-default";
    t.kind = kind;
    Ticket ticket = MUST(host_->RegisterTurn(t));
    platform::http::Request req;
    req.path = "/mcp/" + ticket.token;
    return host_->GetServer(req);
  }

  static std::vector<std::string> Names(const platform::mcp::Server& s) {
    std::vector<std::string> out;
    for (const auto& t : s.Tools()) out.push_back(t.name);
    return out;
  }

  static std::string Call(const platform::mcp::Server& s, std::string_view params) {
    auto r = s.Handle(base::Context::Background(), {"tools/call", MUST(base::json::Parse(params))});
    return r.ok() ? MUST(base::json::Marshal(*r)) : r.error().Message();
  }

  std::unique_ptr<MapToolTexts> texts_;
  std::unique_ptr<Host> host_;
};

const std::vector<std::string> kAgentTools = {
    "get_topic",          "search_signals", "get_signal",     "add_signal",         "supersede_signal", "list_agents",
    "list_tasks",         "get_task",       "list_task_runs", "get_task_run",       "create_task",      "update_task",
    "delete_task_impact", "delete_task",    "start_task_run", "cancel_task_run",    "create_skill",     "list_skills",
    "register_service",   "update_service", "list_services",  "set_service_access", "get_service",      "start_service",
    "stop_service",       "remove_service"};

const std::vector<std::string> kAssistantTools = {"get_topic",
                                                  "get_turn",
                                                  "get_task_run_debug",
                                                  "search_signals",
                                                  "get_signal",
                                                  "list_agents",
                                                  "get_agent_directory",
                                                  "get_agent",
                                                  "read_agent_file",
                                                  "create_agent",
                                                  "update_agent",
                                                  "create_agent_group",
                                                  "update_agent_group",
                                                  "delete_agent_group",
                                                  "write_agent_file",
                                                  "delete_agent_impact",
                                                  "delete_agent",
                                                  "list_tasks",
                                                  "get_task",
                                                  "list_task_runs",
                                                  "get_task_run",
                                                  "create_task",
                                                  "update_task",
                                                  "delete_task_impact",
                                                  "delete_task",
                                                  "start_task_run",
                                                  "cancel_task_run",
                                                  "create_task_group",
                                                  "rename_task_group",
                                                  "delete_task_group",
                                                  "list_skills",
                                                  "find_skill_references",
                                                  "reconcile_skills",
                                                  "create_skill",
                                                  "rename_skill",
                                                  "move_skill",
                                                  "delete_skill",
                                                  "set_skill_assignment",
                                                  "copy_skill",
                                                  "create_skill_group",
                                                  "rename_skill_group",
                                                  "delete_skill_group",
                                                  "register_service",
                                                  "update_service",
                                                  "list_services",
                                                  "set_service_access",
                                                  "get_service",
                                                  "start_service",
                                                  "stop_service",
                                                  "remove_service",
                                                  "create_service_group",
                                                  "rename_service_group",
                                                  "delete_service_group"};

TEST_F(ToolSetsTest, EachKindGetsItsToolsInOrder) {
  EXPECT_THAT(Names(*Register("agent")), ElementsAreArray(kAgentTools));
  EXPECT_THAT(Names(*Register("assistant")), ElementsAreArray(kAssistantTools));
  EXPECT_THAT(Names(*Register("", "other")), ElementsAreArray(kAgentTools));
  EXPECT_EQ(kAgentTools.size(), 26u);
  EXPECT_EQ(kAssistantTools.size(), 53u);
}

TEST_F(ToolSetsTest, AnnotationsFollowThePolicyTable) {
  auto server = Register("assistant");
  std::map<std::string, std::string> hints;
  for (const auto& t : server->Tools()) {
    ASSERT_TRUE(t.annotations.has_value()) << t.name;
    hints[t.name] = MUST(base::json::Marshal(*t.annotations));
    EXPECT_TRUE(t.title.empty() && t.output_schema.is_null()) << t.name;
  }
  auto h = [](bool r, bool d, bool i, bool o) {
    return fmt::format(R"({{"readOnlyHint":{},"destructiveHint":{},"idempotentHint":{},"openWorldHint":{}}})", r, d, i,
                       o);
  };
  // Every listed tool shows the four hints of its row; read-only rows advertise idempotence.
  for (const ToolPolicyRow& row : ToolPolicyTable()) {
    if (!hints.contains(std::string(row.tool))) continue;
    const ToolPolicy& p = row.policy;
    EXPECT_EQ(hints[std::string(row.tool)], h(p.read_only, p.destructive, p.read_only || p.idempotent, p.open_world))
        << row.tool;
    EXPECT_FALSE(p.read_only && (p.destructive || p.open_world)) << row.tool;
  }
  EXPECT_EQ(hints["get_task"], h(true, false, true, false));
  EXPECT_EQ(hints["update_agent"], h(false, true, false, false));
  EXPECT_EQ(hints["write_agent_file"], h(false, true, false, false));
  EXPECT_EQ(hints["delete_agent"], h(false, true, true, false));
  EXPECT_EQ(hints["remove_service"], h(false, true, true, false));
  EXPECT_EQ(hints["stop_service"], h(false, false, true, false));
  EXPECT_EQ(hints["create_task"], h(false, false, false, false));
  EXPECT_EQ(hints["start_task_run"], h(false, false, false, false));
  std::vector<std::string> open;
  for (const auto& [name, text] : hints) {
    if (text.find(R"("openWorldHint":true)") != std::string::npos) open.push_back(name);
  }
  EXPECT_THAT(open, ::testing::UnorderedElementsAre("start_service", "update_service", "set_service_access"));
}

TEST_F(ToolSetsTest, SchemasCarryTextsAndEnumerations) {
  auto server = Register("assistant");
  std::map<std::string, Value> schemas;
  std::map<std::string, std::string> descriptions;
  for (const auto& t : server->Tools()) {
    schemas[t.name] = t.input_schema;
    descriptions[t.name] = t.description;
  }
  auto at = [&](const std::string& tool, std::string_view pointer) {
    const Value* v = &schemas[tool];
    std::string_view rest = pointer;
    while (!rest.empty()) {
      size_t slash = rest.find('/');
      v = v->Find(rest.substr(0, slash));
      if (v == nullptr) return std::string("<missing>");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return MUST(base::json::Marshal(*v));
  };
  EXPECT_EQ(at("list_task_runs", "properties/status/enum"),
            R"(["queued","running","succeeded","failed","canceled","skipped"])");
  EXPECT_EQ(at("list_task_runs", "properties/time_range/description"), R"("Filters by creation time.")");
  EXPECT_EQ(at("list_task_runs", "properties/time_range/properties/from/description"), R"("Lower bound.")");
  EXPECT_EQ(at("create_task", "properties/schedule/properties/interval/properties/unit"),
            R"({"type":"string","description":"The unit of the interval.","enum":["minutes","hours","days"]})");
  EXPECT_EQ(at("update_task", "properties/context_preload"),
            R"({"type":["null","string"],"enum":["none","minimal","light","balanced","rich","max"]})");
  EXPECT_EQ(at("read_agent_file", "properties/name/enum"), R"(["SOUL.md","AGENTS.md","MEMORY.md","USER.md"])");
  EXPECT_EQ(MUST(base::json::Marshal(schemas["list_services"])),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(descriptions["list_services"], "Stub text of list_services (ListServicesInput).");
  // One name, two records: each kind's own entry and schema.
  auto agent = Register("agent");
  for (const auto& t : agent->Tools()) {
    if (t.name != "search_signals") continue;
    EXPECT_EQ(t.description, "Stub text of search_signals (AgentSearchSignalsInput).");
    EXPECT_EQ(t.input_schema.Find("properties")->as_object().size(), 9u);
  }
  EXPECT_EQ(descriptions["search_signals"], "Stub text of search_signals (AssistantSearchSignalsInput).");
  EXPECT_EQ(schemas["search_signals"].Find("properties")->as_object().size(), 10u);
}

TEST_F(ToolSetsTest, ArgumentsAreCheckedBeforeTheBody) {
  auto server = Register("assistant");
  struct Case {
    std::string params;
    std::string answer;
  };
  const std::string ok =
      R"({"content":[{"type":"text","text":"{\"tool\":\"%s\"}"}],"structuredContent":{"tool":"%s"}})";
  auto okFor = [&](std::string tool) {
    std::string s = ok;
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, tool);
    return s;
  };
  auto refused = [](std::string why) {
    return R"({"content":[{"type":"text","text":"invalid arguments: )" + why + R"("}],"isError":true})";
  };
  const Case cases[] = {
      {R"({"name":"list_task_runs","arguments":{"status":"failed"}})", okFor("list_task_runs")},
      {R"({"name":"list_task_runs","arguments":{"status":"lost"}})",
       refused(
           R"(status: \"lost\" is not one of \"queued\", \"running\", \"succeeded\", \"failed\", \"canceled\", \"skipped\")")},
      {R"({"name":"set_service_access","arguments":{"id":"s","access":"public"}})",
       refused(R"(access: \"public\" is not one of \"local\", \"tailscale\")")},
      {R"({"name":"update_task","arguments":{"id":"t"}})", okFor("update_task")},
      // null is not an allowed value, though the nullable property's type allows it
      {R"({"name":"update_task","arguments":{"id":"t","context_preload":null}})",
       refused(
           R"(context_preload: null is not one of \"none\", \"minimal\", \"light\", \"balanced\", \"rich\", \"max\")")},
      {R"({"name":"create_task","arguments":{"name":"n","schedule":{"kind":"interval","interval":{"every":5,"unit":"weeks"}}}})",
       refused(R"(schedule.interval.unit: \"weeks\" is not one of \"minutes\", \"hours\", \"days\")")},
      {R"({"name":"get_task","arguments":{"id":"t","profile_id":7}})", refused("profile_id: got number, want string")},
      {R"({"name":"get_task","arguments":{"id":"t","task":"t"}})", refused(R"(unexpected property \"task\")")},
      {R"({"name":"list_services"})", okFor("list_services")},
      {R"({"name":"add_signal","arguments":{}})", R"(unknown tool "add_signal")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(*server, c.params), c.answer) << c.params;
}

}  // namespace
}  // namespace domain::toolhost
