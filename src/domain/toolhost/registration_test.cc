#include "domain/toolhost/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/toolhost/registrar.h"

namespace domain::toolhost {
namespace {

using base::json::Field;
using base::json::OmitEmpty;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;

struct Unit {
  std::string unit;
};
TW_JSON_FIELDS(Unit, Field("unit", &Unit::unit))
struct TaskInput {
  std::string name;
  std::vector<std::string> ids;
  std::optional<Unit> interval;
};
TW_JSON_FIELDS(TaskInput, Field("name", &TaskInput::name), OmitEmpty("ids", &TaskInput::ids),
               OmitEmpty("interval", &TaskInput::interval))

struct Loop {
  std::vector<Loop> next;
};
TW_JSON_FIELDS(Loop, OmitEmpty("next", &Loop::next))

// A record whose schema already carries a description, as a hand-written form could.
struct Described {};
TW_JSON_FIELDS(Described)
Value JsonSchema(const Described*) {
  return MUST(base::json::Parse(R"({"type":"object","properties":{"a":{"type":"string","description":"old"}}})"));
}

platform::mcp::TypedToolHandler<TaskInput> Noop() {
  return
      [](const base::Context&, const platform::mcp::CallToolRequest&,
         const TaskInput&) -> base::Result<platform::mcp::CallToolResult> { return platform::mcp::TextResult("ok"); };
}

std::string Fault(const std::function<void(ToolServer&)>& add, const MapToolTexts& texts) {
  platform::mcp::Server server({"tarnwick", "0.1.0"});
  ToolServer ts(server, &texts);
  try {
    add(ts);
  } catch (const ToolRegistrationError& e) {
    EXPECT_TRUE(server.Tools().empty()) << "a faulty tool was added";
    return e.what();
  }
  return "";
}

TEST(AddToolTest, TableFaultsStopRegistration) {
  // "create_task" has a policy row; "no_policy_tool" has none.
  auto texts = [](std::map<std::string, std::string> props, std::string description = "Creates.") {
    MapToolTexts t;
    t.Add("create_task", "TaskInput", {description, props});
    t.Add("no_policy_tool", "TaskInput", {description, props});
    t.Add("create_task", "Loop", {description, {}});
    t.Add("create_task", "Described", {description, {{"a", "new"}}});
    return t;
  };
  auto add = [](std::string tool, EnumSets enums = {}) {
    return [tool, enums](ToolServer& s) { AddToolWithEnums<TaskInput>(s, tool, enums, Noop()); };
  };
  struct Case {
    std::string name;
    std::function<void(ToolServer&)> add;
    MapToolTexts texts;
    std::string fault;
  };
  const Case cases[] = {
      {"no catalog entry, found before inference", [](ToolServer& s) { AddTool<Loop>(s, "list_tasks", {}); }, texts({}),
       R"(mcp: no prompt catalog entry for tool "list_tasks" input "Loop")"},
      {"blank description", add("create_task"), texts({}, " \n"),
       R"(mcp: empty description for tool "create_task" input "TaskInput")"},
      {"inference", [](ToolServer& s) { AddTool<Loop>(s, "create_task", {}); }, texts({}),
       R"(mcp: infer schema for tool "create_task": type Loop contains itself (Loop -> Loop))"},
      {"text path not present", add("create_task"), texts({{"nope", "x"}}),
       R"(mcp: tool "create_task" property description "nope": not present in generated schema)"},
      {"text path into a list", add("create_task"), texts({{"ids.x", "x"}}),
       R"(mcp: tool "create_task" property description "ids.x": parent has no properties)"},
      {"text path past a text", add("create_task"), texts({{"name.x", "x"}}),
       R"(mcp: tool "create_task" property description "name.x": parent has no properties)"},
      {"text path with an empty name", add("create_task"), texts({{"interval.", "x"}}),
       R"(mcp: tool "create_task" property description "interval.": not present in generated schema)"},
      {"blank property text", add("create_task"), texts({{"name", "\t"}}),
       R"(mcp: empty description for tool "create_task" property "name")"},
      {"described twice", [](ToolServer& s) { AddTool<Described>(s, "create_task", {}); }, texts({}),
       R"(mcp: tool "create_task" property "a" already has a description)"},
      {"enum path", add("create_task", {{"interval.days", {"x"}}}), texts({}),
       R"(mcp: tool "create_task" property enum "interval.days": not present in generated schema)"},
      {"empty enum", add("create_task", {{"name", {}}}), texts({}),
       R"(mcp: empty enum for tool "create_task" property "name")"},
      // The policy row is looked up last: the enumeration fault is found first.
      {"enum fault before policy", add("no_policy_tool", {{"name", {}}}), texts({}),
       R"(mcp: empty enum for tool "no_policy_tool" property "name")"},
      {"no policy row", add("no_policy_tool"), texts({{"name", "The name."}}),
       R"(mcp: no annotation policy for tool "no_policy_tool")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fault(c.add, c.texts), c.fault) << c.name;
}

TEST(AddToolTest, DescribedTool) {
  MapToolTexts texts;
  texts.Add("update_task", "TaskInput", {"  Updates a Task.\n", {{"interval.unit", "The unit."}, {"ids", "Ids."}}});
  platform::mcp::Server server({"tarnwick", "0.1.0"});
  ToolServer ts(server, &texts);
  AddToolWithEnums<TaskInput>(ts, "update_task",
                              {{"interval.unit", {"minutes", "hours", "days"}}, {"name", {"b", "a"}}}, Noop());
  std::vector<platform::mcp::Tool> tools = server.Tools();
  ASSERT_EQ(tools.size(), 1u);
  // The description exactly as stored; texts and enumerations in place; no title, no output
  // schema; all four hints.
  EXPECT_EQ(
      MUST(base::json::Marshal(tools[0])),
      R"({"name":"update_task","description":"  Updates a Task.\n","inputSchema":{"type":"object","properties":{)"
      R"("name":{"type":"string","enum":["b","a"]},"ids":{"type":["null","array"],"items":{"type":"string"},"description":"Ids."},)"
      R"("interval":{"type":["null","object"],"properties":{"unit":{"type":"string","description":"The unit.",)"
      R"("enum":["minutes","hours","days"]}},"required":["unit"],"additionalProperties":false}},"required":["name"],)"
      R"("additionalProperties":false},"annotations":{"readOnlyHint":false,"destructiveHint":true,)"
      R"("idempotentHint":false,"openWorldHint":false}})");
}

TEST(SchemaPropertyTest, PathsThroughReferencesAndAlternatives) {
  Value root = MUST(base::json::Parse(R"({
    "type": "object",
    "$defs": {"D": {"type": "object", "properties": {"x": {"type": "string"}}}},
    "definitions": {"E": {"type": "object", "properties": {"y": {"type": "string"}}}},
    "properties": {
      "d": {"$ref": "#/$defs/D"},
      "e": {"$ref": "#/definitions/E"},
      "alt": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/D"}]},
      "one": {"oneOf": [{"type": "object", "properties": {"z": {"type": "integer"}}}]},
      "dangling": {"$ref": "#/$defs/Missing"}
    }
  })"));
  struct Case {
    std::string path;
    std::string want;  // the schema found, or the error
  };
  const Case cases[] = {
      {"d.x", R"({"type":"string"})"},
      {"e.y", R"({"type":"string"})"},
      {"alt.x", R"({"type":"string"})"},
      {"one.z", R"({"type":"integer"})"},
      {"d", R"({"type":"object","properties":{"x":{"type":"string"}}})"},
      {"dangling.x", "parent has no properties"},
      {"", "not present in generated schema"},
      {"d..x", "not present in generated schema"},
  };
  for (const Case& c : cases) {
    base::Result<Value*> p = SchemaProperty(root, c.path);
    EXPECT_EQ(p.ok() ? MUST(base::json::Marshal(**p)) : p.error().Message(), c.want) << c.path;
  }
  // The property found is the one inside the root.
  (*MUST(SchemaProperty(root, "d.x"))).Set("description", Value("X"));
  EXPECT_EQ(MUST(base::json::Marshal(*root.Find("$defs"))),
            R"({"D":{"type":"object","properties":{"x":{"type":"string","description":"X"}}}})");
}

}  // namespace
}  // namespace domain::toolhost
