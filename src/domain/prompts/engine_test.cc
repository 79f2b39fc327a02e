#include "domain/prompts/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace domain::prompts {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

base::json::Value Data(std::string_view json) { return MUST(base::json::Parse(json)); }

struct Case {
  std::string_view name;
  std::string_view text;
  std::string_view data;
  std::string_view want;  // output, or the error text when `fails`
  bool fails = false;
};

TEST(TemplatesTest, RendersTheLanguage) {
  const Case cases[] = {
      {"plain text", "hello\n", "{}", "hello\n"},
      {"field", "Hi {{.Name}}!", R"({"Name":"Ann"})", "Hi Ann!"},
      {"nested field and root", "{{range .L}}{{.A.B}}/{{$.Top}} {{end}}",
       R"({"Top":"t","L":[{"A":{"B":1}},{"A":{"B":2}}]})", "1/t 2/t "},
      {"flag prints", "{{.F}}", R"({"F":false})", "false"},
      {"if else if else", "{{if .A}}a{{else if .B}}b{{else}}c{{end}}", R"({"A":"","B":[1]})", "b"},
      {"if else", "{{if .A}}a{{else}}c{{end}}", R"({"A":0})", "c"},
      {"not and or", "{{if not .A}}1{{end}}{{if and .A .B}}2{{end}}{{if or .A .B}}3{{end}}", R"({"A":false,"B":"x"})",
       "13"},
      {"and stops at the first false", "{{if and .A .Missing}}x{{else}}y{{end}}", R"({"A":false})", "y"},
      {"eq ne", "{{if eq .K \"x\"}}same{{end}} {{if ne .N 3}}other{{end}}", R"({"K":"x","N":4})", "same other"},
      {"parentheses", "{{if not (eq .K \"x\")}}no{{else}}yes{{end}}", R"({"K":"x"})", "yes"},
      {"range else", "{{range .L}}x{{else}}none{{end}}", R"({"L":[]})", "none"},
      {"trim markers", "a  \n{{- .X -}}\n\n  b", R"({"X":"-"})", "a-b"},
      {"trim keeps inner text", "{{if .A -}}\n  kept\n{{- end}}", R"({"A":true})", "kept"},
      {"comment", "a{{/* note */}}b{{- /* trimmed */ -}} c", "{}", "abc"},
      {"define and template", "{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .V}}{{template \"x\" \"lit\"}}",
       R"({"V":"v"})", "[v][lit]"},
      {"block", "<{{block \"b\" .}}{{.N}}{{end}}>", R"({"N":"n"})", "<n>"},
      {"braces in a string", "{{if eq .K \"}}\"}}y{{end}}", R"({"K":"}}"})", "y"},
      {"missing key", "x\n{{.Nope}}", "{}", "t.md:2: {{.Nope}}: no entry for key \"Nope\"", true},
      {"missing nested key", "{{.A.B}}", R"({"A":{}})", "t.md:1: {{.A.B}}: no entry for key \"B\"", true},
      {"field of text", "{{.A.B}}", R"({"A":"s"})", "t.md:1: {{.A.B}}: cannot read B of a text", true},
      {"missing key in a false branch is not read", "{{if false}}{{.Nope}}{{end}}ok", "{}", "ok"},
      {"print a list", "{{.L}}", R"({"L":[]})", "t.md:1: {{.L}}: cannot print a list", true},
      {"print null", "{{.N}}", R"({"N":null})", "t.md:1: {{.N}}: cannot print a null", true},
      {"range over text", "{{range .S}}{{end}}", R"({"S":"s"})", "t.md:1: {{range .S}}: range over a text", true},
      {"undefined block", "{{template \"gone\" .}}", "{}", "t.md:1: {{template \"gone\" .}}: no named block \"gone\"",
       true},
      {"compare a record", "{{if eq . 1}}{{end}}", "{}",
       "t.md:1: {{if eq . 1}}: eq cannot compare a record with a number", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Templates t;
    ASSERT_THAT(t.Parse("t.md", "t", c.text), IsOk());
    base::Result<std::string> out = t.Execute("t", Data(c.data));
    if (c.fails) {
      EXPECT_THAT(out, ErrorText(std::string(c.want)));
    } else {
      ASSERT_THAT(out, IsOk());
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(TemplatesTest, RefusesWhatDoesNotParse) {
  const Case cases[] = {
      {"unclosed action", "a\n{{.X", "", "t.md:2: unclosed action"},
      {"missing end", "{{if .X}}\nx", "", "t.md:1: missing {{end}} for if"},
      {"stray end", "x\n{{end}}", "", "t.md:2: unexpected {{end}}"},
      {"stray else", "{{else}}", "", "t.md:1: unexpected {{else}}"},
      {"unknown function", "{{upper .X}}", "", "t.md:1: function \"upper\" not defined"},
      {"wrong argument count", "{{if not}}{{end}}", "", "t.md:1: wrong number of arguments for not: 0"},
      {"eq with three", "{{eq .A .B .C}}", "", "t.md:1: wrong number of arguments for eq: 3"},
      {"unclosed comment", "{{/* x }}", "", "t.md:1: unclosed comment"},
      {"bad field", "{{.A..B}}", "", "t.md:1: bad field .A..B"},
      {"template without name", "{{template .X}}", "", "t.md:1: template needs a quoted name"},
      {"define in define", "{{define \"a\"}}{{define \"b\"}}{{end}}{{end}}", "", "t.md:1: define inside a named block"},
      {"unsupported with", "{{with .X}}{{end}}", "", "t.md:1: with is not supported"},
      {"bad character", "{{.X | .Y}}", "", "t.md:1: unexpected \"|\" in action"},
      {"unterminated string", "{{template \"x}}", "", "t.md:1: unclosed action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Templates t;
    EXPECT_THAT(t.Parse("t.md", "t", c.text), ErrorText(std::string(c.want)));
  }
}

TEST(TemplatesTest, FilesShareNamedBlocksAndKeepTheirOwnPositions) {
  Templates t;
  ASSERT_THAT(t.Parse("root.md", "root", "R {{template \"blk\" .}}"), IsOk());
  // A block file's top level is not a template: only its named block is kept.
  ASSERT_THAT(t.Parse("blk.md", "", "ignored\n{{define \"blk\"}}\n{{.Gone}}{{end}}"), IsOk());
  EXPECT_FALSE(t.Has("blk.md"));
  EXPECT_THAT(t.Execute("root", Data("{}")), ErrorText("blk.md:3: {{.Gone}}: no entry for key \"Gone\""));
  EXPECT_THAT(t.Parse("other.md", "", "{{define \"blk\"}}{{end}}"),
              ErrorText("other.md: template \"blk\" defined twice"));
  EXPECT_THAT(t.Execute("nothing", Data("{}")), ErrorText("no template \"nothing\""));
}

TEST(TemplatesTest, ABlockThatCallsItselfEnds) {
  Templates t;
  ASSERT_THAT(t.Parse("t.md", "t", "{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}"), IsOk());
  EXPECT_THAT(t.Execute("t", Data("{}")), ErrorText("t.md: named blocks nested more than 64 deep"));
}

}  // namespace
}  // namespace domain::prompts
