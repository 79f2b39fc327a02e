#include "domain/memory/chunk.h"

#include <gtest/gtest.h>

#include "domain/memory/text.h"

namespace domain::memory {
namespace {

TEST(ChunkFileTest, PicksTheRuleByPath) {
  const std::string_view text = "- a [id:x]\n";
  struct Case {
    std::string_view path;
    ChunkKind want;
  };
  const Case kCases[] = {
      {"signals/2025-01-01.md", ChunkKind::kSignal},
      {"facts/2024-05-01.md", ChunkKind::kSignal},
      {"memory/2025-01-01.md", ChunkKind::kTranscript},
      {"memory/2025-1-01.md", ChunkKind::kMemoryDoc},
      {"memory/notes.md", ChunkKind::kMemoryDoc},
      {"memory/2025-01-01.md.bak", ChunkKind::kMemoryDoc},
      {"MEMORY.md", ChunkKind::kMemoryDoc},
      {"SOUL.md", ChunkKind::kMemoryDoc},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // The transcript rule finds no entry in a Signal line; the other two make one chunk.
    std::vector<RawChunk> chunks =
        ChunkFile(c.path, c.want == ChunkKind::kTranscript ? "### 09:00 user [ts:1]\nx" : text);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].kind, c.want);
  }
}

TEST(ChunkSignalsTest, Entries) {
  const std::string text =
      "# notes by hand\n"
      "  - Likes Tea [id:a] [ts:10]\n"
      "  > I like tea\n"
      "  > a lot\n"
      "- Alone [id:b] [ts:11]\n"
      "\n"
      "  > orphan quote\n"
      "- [id:c] refused\n"
      "- Tea time [id:d] [ts:12]\r\n";
  std::vector<RawChunk> chunks = ChunkSignalsFile(text);
  ASSERT_EQ(chunks.size(), 4u);

  EXPECT_EQ(chunks[0].content, "  - Likes Tea [id:a] [ts:10]\n  > I like tea\n  > a lot");
  EXPECT_EQ(chunks[0].offset, 16);
  EXPECT_EQ(chunks[0].length, static_cast<int64_t>(chunks[0].content.size()));
  EXPECT_EQ(chunks[0].signal_id, "a");
  EXPECT_EQ(chunks[0].ts, 10);
  EXPECT_EQ(chunks[0].normalized_content, "likes tea i like tea a lot");
  EXPECT_EQ(chunks[0].body_hash, ComputeBodyHash("likes tea"));

  EXPECT_EQ(chunks[1].content, "- Alone [id:b] [ts:11]");
  EXPECT_EQ(chunks[1].normalized_content, "alone");

  // A refused bullet still makes a chunk, as text without an id.
  EXPECT_EQ(chunks[2].signal_id, "");
  EXPECT_EQ(chunks[2].body_hash, "");
  EXPECT_EQ(chunks[2].normalized_content, "- [id:c] refused");

  EXPECT_EQ(chunks[3].content, "- Tea time [id:d] [ts:12]\r");
  EXPECT_EQ(chunks[3].signal_id, "d");
}

TEST(ChunkTranscriptTest, Entries) {
  const std::string text =
      "## 2025-03-01 [kind:day]\n"
      "\n"
      "### 09:00 user [kind:turn] [ts:1] [stream:s]\n"
      "Hello\n"
      "### 09:00 not a header\n"
      "\n"
      "### 09:01 agent [kind:turn] [ts:2] [stream:s]\n"
      "Hi\n"
      "\n"
      "### 09:02 system [kind:reset] [ts:3] [stream:s]\n"
      "\n"
      "### 09:03 system [kind:task-reply] [ts:4] [stream:s] [task:t] [task_run:r] [status:ok]\n"
      "Done\n"
      "\n"
      "### 09:04 system [kind:task-run] [ts:5] [task:t] [task_run:r] [status:ok]\n"
      "stray\n"
      "### 09:05 user [ts:6]\n"
      "Last\n";
  std::vector<RawChunk> chunks = ChunkTranscriptFile(text);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].content, "### 09:00 user [kind:turn] [ts:1] [stream:s]\nHello\n### 09:00 not a header\n");
  EXPECT_EQ(chunks[0].ts, 1);
  EXPECT_EQ(chunks[0].stream, "s");
  EXPECT_EQ(chunks[1].content, "### 09:01 agent [kind:turn] [ts:2] [stream:s]\nHi\n");
  EXPECT_EQ(chunks[2].content,
            "### 09:03 system [kind:task-reply] [ts:4] [stream:s] [task:t] [task_run:r] [status:ok]\nDone\n");
  EXPECT_EQ(chunks[2].ts, 4);
  EXPECT_EQ(chunks[3].content, "### 09:05 user [ts:6]\nLast");
  EXPECT_EQ(chunks[3].stream, "");
  for (const RawChunk& c : chunks) {
    EXPECT_EQ(text.substr(c.offset, c.length), c.content);
    EXPECT_EQ(c.signal_id, "");
  }
}

TEST(ChunkMemoryDocTest, Paragraphs) {
  std::vector<RawChunk> chunks = ChunkMemoryDocFile("# Title\nHello\n\nWorld!\n");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].offset, 0);
  EXPECT_EQ(chunks[0].length, 13);
  EXPECT_EQ(chunks[0].normalized_content, "# title hello");
  EXPECT_EQ(chunks[1].offset, 15);
  EXPECT_EQ(chunks[1].length, 6);
  EXPECT_TRUE(ChunkMemoryDocFile("").empty());
  EXPECT_TRUE(ChunkMemoryDocFile("\n \t\r\n\u3000\n").empty());
}

TEST(SplitLinesTest, LastLineAndCarriageReturns) {
  std::vector<Line> lines = SplitLines("a\r\n\nb");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "a\r");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].offset, 4u);
  EXPECT_EQ(SplitLines("a\n").size(), 1u);
  EXPECT_TRUE(SplitLines("").empty());
}

}  // namespace
}  // namespace domain::memory
