/*
 * Checks the text that TypeScriptTypes and TypeScriptModule generate against small sample records.
 * Each test fills its own TypeScriptTypes through TypeOf, which records every struct it meets and
 * returns a reference such as shelf.Item. The tests then compare the declarations, the stored
 * error or the assembled module. The samples sit in two C++ namespaces that both shorten to shelf,
 * which the name clash case depends on.
 */
#include "platform/webapp/runtime/typescript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "base/testing/matchers.h"

namespace shelf {

struct Label {
  std::string text;
};
// Having its own encoder bars Label from being described field by field: TypeOf would fail to
// compile without the JsonTypeScript overload below, which it tries first.
inline void JsonEncode(base::json::Writer& w, const Label& l) { w.String(l.text); }
inline std::string_view JsonTypeScript(const Label*) { return "string"; }

struct Node {
  std::string name;
  // Refers to its own type. Describing Node ends only because its name is reserved before its
  // fields are visited, so the inner lookup finds it and returns shelf.Node.
  std::vector<Node> children;
};
TW_JSON_FIELDS(Node, base::json::Field("name", &Node::name), base::json::Field("children", &Node::children))

struct Item {
  int64_t count = 0;
  double weight = 0;
  bool open = false;
  std::optional<std::string> note;
  // The element type "number | null" contains a space, so it must come out in parentheses: (number
  // | null)[].
  std::vector<std::optional<int>> slots;
  std::map<std::string, Node> trees;
  Label label;
  base::json::RawMessage extra;
  std::string hidden;
};
TW_JSON_FIELDS(Item, base::json::Field("count", &Item::count), base::json::Field("weight", &Item::weight),
               base::json::Field("open", &Item::open), base::json::Field("note", &Item::note),
               base::json::Field("slots", &Item::slots), base::json::Field("trees", &Item::trees),
               base::json::Field("label", &Item::label), base::json::Field("extra", &Item::extra),
               base::json::OmitEmpty("hidden", &Item::hidden))

template <class T>
struct Boxed {
  T value;
};
// Found by argument-dependent lookup, so Boxed<int> compiles as a record and is refused only at
// run time, for the angle brackets in its name.
template <class T>
auto JsonFields(const Boxed<T>*) {
  return base::json::Fields(base::json::Field("value", &Boxed<T>::value));
}

}  // namespace shelf

namespace domain::shelf::ui {
struct Item {
  int n = 0;
};
TW_JSON_FIELDS(Item, base::json::Field("n", &Item::n))
}  // namespace domain::shelf::ui

namespace platform::webapp::runtime {
namespace {

using ::testing::HasSubstr;

TEST(TypeScriptTest, DescribesRecordsAsTheCodecWritesThem) {
  TypeScriptTypes types;
  EXPECT_EQ(types.TypeOf<shelf::Item>(), "shelf.Item");
  // Item is already recorded here, so only its reference is reused and wrapped.
  EXPECT_EQ(types.TypeOf<std::vector<std::optional<shelf::Item>>>(), "(shelf.Item | null)[]");
  EXPECT_EQ(types.TypeOf<void>(), "null");
  EXPECT_THAT(types.err(), base::testing::IsOk());
  // Records are sorted by name, while fields keep their declared order. Node appears only because
  // the trees field led to it.
  EXPECT_EQ(types.Declarations(),
            "export namespace shelf {\n"
            "  export interface Item {\n"
            "    \"count\": number;\n"
            "    \"weight\": number;\n"
            "    \"open\": boolean;\n"
            "    \"note\": string | null;\n"
            "    \"slots\": (number | null)[];\n"
            "    \"trees\": Record<string, shelf.Node>;\n"
            "    \"label\": string;\n"
            "    \"extra\": unknown;\n"
            "    \"hidden\"?: string;\n"
            "  }\n"
            "  export interface Node {\n"
            "    \"name\": string;\n"
            "    \"children\": shelf.Node[];\n"
            "  }\n"
            "}\n\n");
}

TEST(TypeScriptTest, RefusesRecordsTheWebUICannotName) {
  struct Case {
    std::string name;
    std::function<void(TypeScriptTypes&)> add;
    std::string want;
  } cases[] = {
      {"template", [](TypeScriptTypes& t) { t.TypeOf<shelf::Boxed<int>>(); },
       "cannot name shelf::Boxed<int> in TypeScript"},
      {"same name twice",
       [](TypeScriptTypes& t) {
         // The order decides the message: the later type is named first, then the one already
         // held.
         t.TypeOf<shelf::Item>();
         t.TypeOf<domain::shelf::ui::Item>();
       },
       "domain::shelf::ui::Item and shelf::Item would both be shelf.Item in TypeScript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, since only the first error is kept.
    TypeScriptTypes types;
    c.add(types);
    EXPECT_THAT(types.err(), base::testing::ErrorHasSubstr(c.want));
  }
}

TEST(TypeScriptTest, ModuleListsServicesAndEvents) {
  TypeScriptTypes types;
  // These TypeOf calls also record Node in types, so they must run before TypeScriptModule prints
  // the declarations.
  ServiceDescription svc{"shelf.Shelf",
                         {{"Peek", "[]", types.TypeOf<shelf::Node>()}, {"Put", "[request: shelf.Node]", "null"}},
                         {{"shelf:changed", types.TypeOf<shelf::Node>()}, {"shelf:cleared", "null"}}};
  std::string module = TypeScriptModule({svc}, types);
  EXPECT_THAT(module, HasSubstr("export namespace shelf {\n  export interface Node {"));
  EXPECT_THAT(module, HasSubstr("export interface Services {\n  \"shelf.Shelf\": {\n"
                                "    Peek: { args: []; result: shelf.Node };\n"
                                "    Put: { args: [request: shelf.Node]; result: null };\n  };\n}\n"));
  EXPECT_THAT(module, HasSubstr("export interface Events {\n  \"shelf:changed\": shelf.Node;\n"
                                "  \"shelf:cleared\": null;\n}\n"));
}

}  // namespace
}  // namespace platform::webapp::runtime
