// The prompts of a task run, to the character.

#include "domain/prompts/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace domain::prompts {
namespace {

using ::testing::HasSubstr;

const std::string kSourcesLine =
    "The contents of these input sources are not embedded here; inspect or read the paths as needed before using them.";

TEST(TaskPromptTest, UserPromptGolden) {
  std::string got =
      TaskUserPrompt("t1", "r1", "scheduled", "Level: light\n\nUSER", {{"folder", "/data/in"}, {"file", "~/a b.txt"}},
                     "folder: /out", "\n\n  Summarise.\n\n  Then mail.  \n\n");
  EXPECT_EQ(got,
            "=== Task run ===\n\nTask ID: t1\nTask run ID: r1\nOrigin: scheduled\n\n\n"
            "=== Context preload ===\n\nLevel: light\n\nUSER\n\n\n"
            "=== Input sources ===\n\n" +
                kSourcesLine +
                "\n- folder: /data/in\n- file: ~/a b.txt\n\n\n"
                "=== Output destination ===\n\nfolder: /out\n\n\n"
                "=== Task prompt ===\n\nSummarise.\n\n  Then mail.");
  std::string bare = TaskUserPrompt("t", "r", "on-demand", "", {}, "", "x");
  EXPECT_THAT(bare, HasSubstr("=== Context preload ===\n\n\n\n\n=== Input sources ===\n\nNone\n\n\n"));
  EXPECT_THAT(bare, HasSubstr("=== Output destination ===\n\n\n\n\n=== Task prompt ===\n\nx"));
  EXPECT_TRUE(bare.ends_with("x"));
}

TEST(TaskPromptTest, PreloadCases) {
  struct Case {
    std::string level, text;
    PreloadLevelNone none;
    std::string want;
  };
  const Case cases[] = {
      {"light", "USER.md\n\n", PreloadLevelNone::kNo, "Level: light\n\nUSER.md"},
      {"rich", "shared\n", PreloadLevelNone::kYes,
       "Level: none\nMEMORY.md, signals, and transcript are omitted at this level.\n\nshared"},
      {"rich", " \n", PreloadLevelNone::kYes,
       "Level: none\nNo USER.md content was available. MEMORY.md, signals, and transcript are omitted at this level."},
      {"balanced", " \n\t", PreloadLevelNone::kNo,
       "Level: balanced\nNo USER.md, MEMORY.md, signals, or transcript content was available at this preload level."},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskPreload(c.level, c.text, c.none), c.want) << c.level << "|" << c.text;
}

TEST(TaskPromptTest, ContinuationGolden) {
  const std::string first =
      "=== Continue interrupted task run ===\n\n"
      "The previous invocation of this task run was interrupted before it reached a terminal result.\n"
      "Continue the same task run in this existing provider session.\n"
      "Do not start a new task run, and do not repeat work that is already complete unless it is needed.\n"
      "If the task needs files, keep using the output destination below.\n\n\n"
      "=== Task run ===\n\nTask ID: t1\nTask run ID: r1\nOrigin: on-demand\n\n\n"
      "=== Output destination ===\n\ndefault: /h/output/writer/t1/r1";
  EXPECT_EQ(
      TaskContinuationPrompt("t1", "r1", "on-demand", TaskOutputDestination("default", "/h/output/writer/t1/r1"), ""),
      first);
  EXPECT_EQ(TaskContinuationPrompt("t1", "r1", "on-demand", "default: /h/output/writer/t1/r1", "Application quit.\n"),
            first + "\n\n\n=== Previous interruption ===\n\nApplication quit.");
}

TEST(TaskPromptTest, SystemPromptJoinsContractAndIdentity) {
  EXPECT_EQ(TaskSystemPrompt("## Contract\n\n", "=== Agent identity (w) ==="),
            "=== Tarnwick Task runtime instructions ===\n\n## Contract\n\n=== Agent identity (w) ===");
}

}  // namespace
}  // namespace domain::prompts
