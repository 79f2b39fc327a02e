#include "platform/mcp/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::mcp {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// The shape of an inferred input with an enumeration on a nullable nested property.
constexpr std::string_view kRunsSchema = R"({
  "type": "object",
  "properties": {
    "task_id": {"type": "string"},
    "status": {"type": ["null", "string"], "enum": ["queued", "running"]},
    "limit": {"type": "integer", "minimum": 1, "maximum": 500},
    "ids": {"type": ["null", "array"], "items": {"type": "string"}},
    "schedule": {"type": ["null", "object"],
                 "properties": {"interval": {"type": "object", "properties": {"unit": {"type": "string", "enum": ["minutes", "hours"]}},
                                              "required": ["unit"], "additionalProperties": false}},
                 "additionalProperties": false}
  },
  "required": ["task_id"],
  "additionalProperties": false
})";

constexpr std::string_view kRefSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "$defs": {"address": {"type": "object", "properties": {"city": {"type": "string", "minLength": 2}}}},
  "properties": {"address": {"$ref": "#/$defs/address"},
                 "either": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
                 "one": {"oneOf": [{"type": "integer"}, {"type": "number", "minimum": 10}]},
                 "pair": {"type": "array", "prefixItems": [{"type": "string"}], "items": {"type": "boolean"}, "maxItems": 3}},
  "additionalProperties": false
})";

TEST(ValidateTest, Cases) {
  struct Case {
    std::string_view schema;
    std::string_view value;
    std::string_view error;  // empty: valid
  };
  const Case cases[] = {
      {kRunsSchema, R"({"task_id":"t"})", ""},
      {kRunsSchema, R"({"task_id":"t","status":"queued","limit":10,"ids":null,"schedule":null})", ""},
      {kRunsSchema, R"({"task_id":"t","limit":10.0})", ""},
      {kRunsSchema, R"({})", R"(missing required property "task_id")"},
      {kRunsSchema, R"({"task_id":7})", "task_id: got number, want string"},
      {kRunsSchema, R"({"task_id":"t","extra":1})", R"(unexpected property "extra")"},
      {kRunsSchema, R"({"task_id":"t","Task_id":"x"})", R"(unexpected property "Task_id")"},
      {kRunsSchema, R"({"task_id":"t","status":"done"})", R"(status: "done" is not one of "queued", "running")"},
      // null is in the type but not among the allowed values
      {kRunsSchema, R"({"task_id":"t","status":null})", R"(status: null is not one of "queued", "running")"},
      {kRunsSchema, R"({"task_id":"t","limit":1.5})", "limit: got number, want integer"},
      {kRunsSchema, R"({"task_id":"t","limit":0})", "limit: 0 is less than the minimum 1"},
      {kRunsSchema, R"({"task_id":"t","limit":501})", "limit: 501 is greater than the maximum 500"},
      {kRunsSchema, R"({"task_id":"t","ids":["a",2]})", "ids[1]: got number, want string"},
      {kRunsSchema, R"({"task_id":"t","ids":"a"})", "ids: got string, want null or array"},
      {kRunsSchema, R"({"task_id":"t","schedule":{"interval":{"unit":"days"}}})",
       R"(schedule.interval.unit: "days" is not one of "minutes", "hours")"},
      {kRunsSchema, R"({"task_id":"t","schedule":{"interval":{}}})",
       R"(schedule.interval: missing required property "unit")"},
      {kRefSchema, R"({"address":{"city":"Oslo"},"either":3,"one":3,"pair":["a",true]})", ""},
      {kRefSchema, R"({"address":{"city":"O"}})", "address.city: text is shorter than 2 characters"},
      {kRefSchema, R"({"address":{"city":"Øs"}})", ""},
      {kRefSchema, R"({"either":true})", "either: true matches none of the allowed forms"},
      {kRefSchema, R"({"one":12})", "one: 12 matches more than one of the exclusive forms"},
      {kRefSchema, R"({"pair":[1]})", "pair[0]: got number, want string"},
      {kRefSchema, R"({"pair":["a",1]})", "pair[1]: got number, want boolean"},
      {kRefSchema, R"({"pair":["a",true,true,true]})", "pair: more than 3 items"},
      {R"({"$ref":"#"})", "{}", "the schema nests too deeply"},
      {"false", "1", "no value is allowed here"},
  };
  for (const Case& c : cases) {
    base::json::Value schema = MUST(base::json::Parse(c.schema));
    base::json::Value value = MUST(base::json::Parse(c.value));
    base::Error err = Validate(schema, value);
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk()) << c.value;
    } else {
      EXPECT_THAT(err, ErrorText(std::string(c.error))) << c.value;
    }
  }
}

TEST(ValidateTest, InputSchemaMustBeAnObjectSchemaWithLocalReferences) {
  EXPECT_THAT(CheckInputSchema(MUST(base::json::Parse(kRefSchema))), IsOk());
  EXPECT_THAT(CheckInputSchema(MUST(base::json::Parse(R"({"properties":{}})"))), IsOk());
  EXPECT_THAT(CheckInputSchema(MUST(base::json::Parse(R"({"type":"string"})"))),
              ErrorText(R"(input schema type is "string", want "object")"));
  EXPECT_THAT(
      CheckInputSchema(MUST(base::json::Parse(R"({"type":"object","properties":{"a":{"$ref":"#/$defs/none"}}})"))),
      ErrorText(R"(unresolved schema reference "#/$defs/none")"));
  EXPECT_THAT(
      CheckInputSchema(MUST(base::json::Parse(R"({"properties":{"a":{"$ref":"https://example.com/s.json"}}})"))),
      ErrorText(R"(unresolved schema reference "https://example.com/s.json")"));
  // An enumerated value that looks like a reference is data.
  EXPECT_THAT(CheckInputSchema(MUST(base::json::Parse(R"({"properties":{"a":{"enum":[{"$ref":"x"}]}}})"))), IsOk());
}

}  // namespace
}  // namespace platform::mcp
