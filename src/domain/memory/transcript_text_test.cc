// The stream filter, the block splitter and the prompt form.

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "domain/memory/public/transcript_read.h"
#include "platform/localtime/localtime.h"

namespace domain::memory {
namespace {

// Runs the stream filter, the block splitter and the prompt form over small day texts and compares
// the whole output, blank lines included. This shared day has entries of streams a and b, one
// without a stream, and a header with an unknown speaker, which has to stay in the body of the
// answer before it. The prompt cases also set the time zone, as the prompt form shows local times.
const std::string kDayText =
    "## 2025-03-01 [kind:day]\n"
    "\n"
    "### 09:00 user [kind:turn] [ts:1740819600000] [stream:a]\n"
    "question a\n"
    "\n"
    "### 09:01 user [kind:turn] [ts:1740819660000] [stream:b] [turn:t]\n"
    "question b\n"
    "\n"
    "### 09:02 agent [kind:turn] [ts:1740819720000] [stream:a] [turn:trn-1] [degraded:x] [failed:y] [in:5]\n"
    "answer a\n"
    "### 09:02 robot [kind:turn] [ts:1740819720001]\n"
    "\n"
    "### 09:03 user [ts:1740819780000]\n"
    "no stream\n";

TEST(FilterTest, KeepsTheStreamAndItsHeadings) {
  EXPECT_EQ(FilterTranscriptByStream(kDayText, ""), kDayText);
  // The blank line after the day heading is lost because it belongs to no entry. The robot line
  // passes because it is part of the answer in stream a.
  EXPECT_EQ(FilterTranscriptByStream(kDayText, "a"),
            "## 2025-03-01 [kind:day]\n"
            "### 09:00 user [kind:turn] [ts:1740819600000] [stream:a]\n"
            "question a\n"
            "\n"
            "### 09:02 agent [kind:turn] [ts:1740819720000] [stream:a] [turn:trn-1] [degraded:x] [failed:y] [in:5]\n"
            "answer a\n"
            "### 09:02 robot [kind:turn] [ts:1740819720001]\n"
            "\n");
  // Not even the day heading is left when nothing matches.
  EXPECT_EQ(FilterTranscriptByStream(kDayText, "nobody"), "");
  // A legacy day heading between entries is held for the next kept entry.
  EXPECT_EQ(FilterTranscriptByStream("## 2024-01-01\n\n### 09:00 user [ts:1] [stream:z]\nhi", "z"),
            "## 2024-01-01\n### 09:00 user [ts:1] [stream:z]\nhi\n");
}

TEST(BlocksTest, SplitsEntriesAndDropsHeadings) {
  std::vector<ConversationBlock> blocks = SplitConversationBlocks(
      "## 2025-03-01 [kind:day]\n\n### 09:00 user [ts:1]\nq\n### 09:00 robot [kind:turn] [ts:2]\n\n"
      "### 09:01 system [kind:reset] [ts:3]\n\n## 2024-01-01\n\n### 09:02 agent [ts:4]\na");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].raw, "### 09:00 user [ts:1]\nq\n### 09:00 robot [kind:turn] [ts:2]\n\n");
  EXPECT_TRUE(blocks[0].message);
  // Two blank lines at the end: one from before the dropped day heading and one from after it.
  EXPECT_EQ(blocks[1].raw, "### 09:01 system [kind:reset] [ts:3]\n\n\n");
  EXPECT_FALSE(blocks[1].message);
  EXPECT_EQ(blocks[2].raw, "### 09:02 agent [ts:4]\na\n");
  EXPECT_EQ(blocks[2].ts, 4);
}

TEST(PromptFormTest, ReducedHeadersAndLocalTimes) {
  // The reduced header has a fixed order, time stamp before kind, whatever the order in the input.
  EXPECT_EQ(StripHeaderLine("### 09:02 agent [kind:turn] [ts:5] [stream:a] [turn:t] [degraded:x] [failed:y]"),
            "### 09:02 agent [ts:5] [kind:turn]");
  EXPECT_EQ(StripHeaderLine("plain"), "plain");
  // The unknown speaker makes this a body line, so its tags survive.
  EXPECT_EQ(StripTurnHeaderTags("### 09:02 robot [kind:turn] [ts:5] [stream:a]\nx"),
            "### 09:02 robot [kind:turn] [ts:5] [stream:a]\nx");

  struct Case {
    std::string zone;
    std::string text, want;
  };
  // The first result begins with a newline because the blank line after the dropped heading is
  // kept. Etc/GMT-2 has the reversed POSIX sign and means two hours ahead of UTC, so 22:30 becomes
  // 00:30 on the next day. In Berlin the clock jumps at 01:00 UTC, so 00:30 and 01:30 UTC show as
  // 01:30 and 03:30. The last text has the same old-style heading twice: dropped after a reset,
  // kept inside an Agent's message.
  const Case kCases[] = {
      {"UTC", kDayText,
       "\n### 2025-03-01T09:00:00Z user [ts:1740819600000] [kind:turn]\nquestion a\n\n"
       "### 2025-03-01T09:01:00Z user [ts:1740819660000] [kind:turn]\nquestion b\n\n"
       "### 2025-03-01T09:02:00Z agent [ts:1740819720000] [kind:turn]\nanswer a\n"
       "### 09:02 robot [kind:turn] [ts:1740819720001]\n\n"
       "### 2025-03-01T09:03:00Z user [ts:1740819780000]\nno stream\n"},
      // UTC+2 just after local midnight: the UTC day file of March 1st shows March 2nd.
      {"Etc/GMT-2", "### 22:30 user [kind:turn] [ts:1740868200000] [stream:s]\nlate\n",
       "### 2025-03-02T00:30:00+02:00 user [ts:1740868200000] [kind:turn]\nlate\n"},
      // Across the change to summer time, two headers an hour apart in UTC stay an hour apart.
      {"Europe/Berlin",
       "### 00:30 user [kind:turn] [ts:1743294600000]\na\n\n### 01:30 agent [kind:turn] [ts:1743298200000]\nb\n",
       "### 2025-03-30T01:30:00+01:00 user [ts:1743294600000] [kind:turn]\na\n\n"
       "### 2025-03-30T03:30:00+02:00 agent [ts:1743298200000] [kind:turn]\nb\n"},
      {"UTC",
       "### 09:00 system [kind:reset] [ts:1]\n\n## 2024-01-01\n\n### 09:01 agent [ts:2]\nquoted:\n## 2024-01-01\n\n"
       "### 09:02 user [ts:3]\nx",
       "### 1970-01-01T00:00:00Z system [ts:1] [kind:reset]\n\n\n### 1970-01-01T00:00:00Z agent [ts:2]\nquoted:\n"
       "## 2024-01-01\n\n### 1970-01-01T00:00:00Z user [ts:3]\nx"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    // Must be set before the call below, which looks up the local zone.
    base::testing::ScopedEnv tz("TZ", c.zone.c_str());
    EXPECT_EQ(TranscriptForPrompt(c.text), c.want);
  }
}

}  // namespace
}  // namespace domain::memory
