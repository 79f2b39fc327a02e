// Reading and rendering templates: the embedded set's shape and the errors callers see.

#include "domain/prompts/template_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/prompts/engine.h"

namespace domain::prompts {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

base::json::Value Data(std::string_view json) { return MUST(base::json::Parse(json)); }

TEST(TemplateSetTest, EmbeddedSetHoldsTheTemplatesAndOneBlockPerSharedFile) {
  const TemplateSet& set = TemplateSet::Embedded();
  EXPECT_THAT(set.List(""),
              UnorderedElementsAreArray(
                  {"agent_runtime.md", "agent_runtime_assistant.md", "agent_runtime_environment.md", "task_runtime.md",
                   "assistant_onboarding.md", "entity_user.md", "default_soul.md", "default_agents.md",
                   "assistant_soul.md", "assistant_agents.md", "agent_onboarding_business.md",
                   "agent_onboarding_personal.md", "helper_system.md", "runtime_concepts.md", "runtime_signal_reads.md",
                   "runtime_recall.md", "runtime_chat_rules.md", "runtime_web_delivery.md", "runtime_delivery.md"}));
  for (std::string_view block : {"runtime_concepts", "runtime_signal_reads", "runtime_recall", "runtime_chat_rules",
                                 "runtime_web_delivery", "runtime_delivery"}) {
    SCOPED_TRACE(block);
    std::string text = MUST(set.Read(block));
    Templates t;
    ASSERT_THAT(t.Parse(std::string(block) + ".md", "", text), IsOk());
    EXPECT_TRUE(t.Has(block));
  }
}

TEST(TemplateSetTest, ReadAndRenderErrorsNameTheTemplate) {
  TemplateSet set({
      {"root.md", "A {{template \"runtime_x\" .}} {{.Name}}"},
      {"runtime_x.md", "outside {{define \"runtime_x\"}}[{{.Name}}]{{end}}"},
      {"runtime_bad.md.txt", "not matched by the pattern"},
      {"broken.md", "{{if .X}}"},
      {"needs_bad.md", "{{template \"runtime_x\" .}}"},
      {"kb/runtime_y.md", "not at the root, not matched"},
  });
  EXPECT_EQ(MUST(set.Render("root", Data(R"({"Name":"n"})"), {kRuntimeBlocks})), "A [n] n");
  // The blocks come only with the shared pattern.
  EXPECT_THAT(
      set.Render("root", Data(R"({"Name":"n"})")),
      ErrorText("prompts: execute root.md: root.md:1: {{template \"runtime_x\" .}}: no named block \"runtime_x\""));
  EXPECT_THAT(set.Render("root", Data("{}"), {kRuntimeBlocks}),
              ErrorText("prompts: execute root.md: runtime_x.md:1: {{.Name}}: no entry for key \"Name\""));
  base::Result<std::string> missing = set.Render("gone", Data("{}"));
  EXPECT_THAT(missing, ErrorText("prompts: read gone.md: file does not exist"));
  EXPECT_THAT(missing, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(set.Read("kb/../root"), ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(set.Render("broken", Data("{}")),
              ErrorText("prompts: parse broken.md: broken.md:1: missing {{end}} for if"));
  EXPECT_THAT(set.Render("root", Data("{}"), {"nothing_*.md"}),
              ErrorText("prompts: parse shared sections for root.md: pattern \"nothing_*.md\" matches no files"));
  EXPECT_EQ(MUST(set.Read("runtime_x")), "outside {{define \"runtime_x\"}}[{{.Name}}]{{end}}");
}

TEST(TemplateSetTest, ASharedFileThatDoesNotParseFailsTheRootThatLoadsIt) {
  TemplateSet set(
      {{"root.md", "ok"}, {"runtime_a.md", "{{define \"runtime_a\"}}{{end}}"}, {"runtime_b.md", "{{end}}"}});
  EXPECT_THAT(set.Render("root", Data("{}"), {kRuntimeBlocks}),
              ErrorText("prompts: parse shared sections for root.md: runtime_b.md:1: unexpected {{end}}"));
  EXPECT_EQ(MUST(set.Render("root", Data("{}"))), "ok");
}

TEST(TemplateSetTest, ListsOneFolderLevel) {
  TemplateSet set({{"a.md", ""}, {"kb/b.md", ""}, {"kb/c.md", ""}, {"kb/deeper/d.md", ""}, {"kbx/e.md", ""}});
  EXPECT_THAT(set.List("kb"), ElementsAre("b.md", "c.md"));
  EXPECT_THAT(set.List(""), ElementsAre("a.md"));
}

}  // namespace
}  // namespace domain::prompts
