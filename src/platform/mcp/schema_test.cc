/*
 * Infers JSON schemas and bare names from C++ record types and compares them with exact expected
 * text. The records are registered through TW_JSON_FIELDS, InferSchema turns one into a schema
 * value, and a small helper marshals that value to a string. Because whole strings are compared,
 * member order and left-out keys count as much as the types do.
 */
#include "platform/mcp/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::mcp {
namespace {

using base::json::Field;
using base::json::OmitEmpty;
using base::testing::ErrorText;

struct Interval {
  int64_t every = 0;
  std::string unit;
};
TW_JSON_FIELDS(Interval, Field("every", &Interval::every), Field("unit", &Interval::unit))

struct Schedule {
  std::string kind;
  std::optional<Interval> interval;
};
// Field puts a member in the schema's "required" list and OmitEmpty keeps it out, so only "kind"
// is required here.
TW_JSON_FIELDS(Schedule, Field("kind", &Schedule::kind), OmitEmpty("interval", &Schedule::interval))

struct CreateInput {
  std::string name;
  std::optional<std::string> note;
  bool enabled = false;
  double weight = 0;
  std::vector<std::string> tags;
  std::optional<Schedule> schedule;
  std::map<std::string, int> counts;
  base::json::Value extra;
  std::string hidden;  // not declared: never reaches JSON
};
// Required and nullable are independent: "note" is optional in C++ and so may be null, yet Field
// still makes it required. "tags" may likewise be null, as a vector.
TW_JSON_FIELDS(CreateInput, Field("name", &CreateInput::name), Field("note", &CreateInput::note),
               OmitEmpty("enabled", &CreateInput::enabled), OmitEmpty("weight", &CreateInput::weight),
               Field("tags", &CreateInput::tags), OmitEmpty("schedule", &CreateInput::schedule),
               OmitEmpty("counts", &CreateInput::counts), OmitEmpty("extra", &CreateInput::extra))

// A record that adds fields to another one's, as the Agent variants of a shared input do.
struct BaseSearch {
  std::string text;
};
struct AgentSearch : BaseSearch {
  std::string agent_id;
};
// The inherited member has to be listed again; the expected schema then shows it flat beside
// agent_id, with no nesting for the base.
TW_JSON_FIELDS(AgentSearch, Field("text", &AgentSearch::text), OmitEmpty("agent_id", &AgentSearch::agent_id))

struct Node {
  std::string name;
  std::vector<Node> children;
};
TW_JSON_FIELDS(Node, Field("name", &Node::name), OmitEmpty("children", &Node::children))

struct Outer {
  struct Inner {
    std::optional<Node> node;
  };
  Inner inner;
};
TW_JSON_FIELDS(Outer::Inner, OmitEmpty("node", &Outer::Inner::node))
TW_JSON_FIELDS(Outer, Field("inner", &Outer::inner))

struct Empty {};
TW_JSON_FIELDS(Empty)

struct Renamed {
  // SchemaName returns this member's value in place of the type's own name.
  static constexpr std::string_view kSchemaName = "";
};
TW_JSON_FIELDS(Renamed)

std::string Schema(base::Result<base::json::Value> v) { return MUST(base::json::Marshal(MUST(std::move(v)))); }

TEST(InferSchemaTest, RecordForm) {
  EXPECT_EQ(
      Schema(InferSchema<CreateInput>()),
      R"({"type":"object","properties":{)"
      R"("name":{"type":"string"},"note":{"type":["null","string"]},"enabled":{"type":"boolean"},)"
      R"("weight":{"type":"number"},"tags":{"type":["null","array"],"items":{"type":"string"}},)"
      R"("schedule":{"type":["null","object"],"properties":{"kind":{"type":"string"},)"
      R"("interval":{"type":["null","object"],"properties":{"every":{"type":"integer"},"unit":{"type":"string"}},)"
      R"("required":["every","unit"],"additionalProperties":false}},"required":["kind"],"additionalProperties":false},)"
      R"("counts":{"type":"object","additionalProperties":{"type":"integer"}},"extra":{}},)"
      R"("required":["name","note","tags"],"additionalProperties":false})");
  EXPECT_EQ(Schema(InferSchema<AgentSearch>()),
            R"({"type":"object","properties":{"text":{"type":"string"},"agent_id":{"type":"string"}},)"
            R"("required":["text"],"additionalProperties":false})");
  // With no required members the "required" key is dropped, while "properties" stays as an empty
  // object.
  EXPECT_EQ(Schema(InferSchema<Empty>()), R"({"type":"object","properties":{},"additionalProperties":false})");
}

TEST(InferSchemaTest, RecordThatContainsItselfFails) {
  EXPECT_THAT(InferSchema<Node>(), ErrorText("type Node contains itself (Node -> Node)"));
  // The message names the type that repeats, not the one asked for, and its path starts at the
  // requested type: Outer reaches Node through Inner, and Node meets itself again in its children.
  EXPECT_THAT(InferSchema<Outer>(), ErrorText("type Node contains itself (Outer -> Inner -> Node -> Node)"));
}

struct Local {};
TEST(SchemaNameTest, BareName) {
  struct {
    int x;
  } unnamed{};
  EXPECT_EQ(SchemaName<CreateInput>(), "CreateInput");
  // A nested type loses its enclosing scope, so the name is "Inner" and not "Outer::Inner".
  EXPECT_EQ(SchemaName<Outer::Inner>(), "Inner");
  EXPECT_EQ(SchemaName<Local>(), "Local");
  EXPECT_EQ(SchemaName<decltype(unnamed)>(), "");
  EXPECT_EQ(SchemaName<Renamed>(), "");
}

}  // namespace
}  // namespace platform::mcp
