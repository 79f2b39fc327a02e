/*
 * Fixes the stripping rules as pairs of input and exact output, blanks and newlines included,
 * since the cut itself leaves the surrounding whitespace alone. The second test runs a mixed flow
 * through CleanFlowMessages and checks which steps change, vanish or pass through.
 */
#include "domain/conversation/public/backstage/backstage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace domain::conversation {
namespace {

TEST(StripBackstageTest, CutsBlocksOutsideFencesAndQuotes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  // In the second row the newline before the block and the one after its closing tag both stay,
  // which makes the one blank line. In the nested row the outer block ends at the inner closing
  // tag, so "c" and the outer closing tag remain as text.
  const Case cases[] = {
      {"no block: only trailing space goes", "  Hello\nworld \n\n", "  Hello\nworld"},
      {"block on lines of its own leaves one blank line", "Before\n<tarnwick:memo>\nnote\n</tarnwick:memo>\nAfter",
       "Before\n\nAfter"},
      {"self-closing between words keeps both spaces", "one <tarnwick:ping a=\"1\" /> two", "one  two"},
      {"block at the end leaves no trailing space", "Reply. <tarnwick:memo>x</tarnwick:memo>\n", "Reply."},
      {"backtick fence", "```\n<tarnwick:memo>x</tarnwick:memo>\n```\nok",
       "```\n<tarnwick:memo>x</tarnwick:memo>\n```\nok"},
      {"tilde fence not closed by backticks", "~~~\n```\n<tarnwick:m/>\n~~~\n<tarnwick:m/>tail",
       "~~~\n```\n<tarnwick:m/>\n~~~\ntail"},
      {"four backticks close at three", "````\n```\n<tarnwick:m/>x", "````\n```\nx"},
      {"quote line", "  > <tarnwick:m/> quoted\n<tarnwick:m/>plain", "  > <tarnwick:m/> quoted\nplain"},
      {"inline code is no shelter", "use `<tarnwick:m/>` here", "use `` here"},
      {"no closing angle runs to the end", "keep <tarnwick:memo never closed\nmore", "keep"},
      {"no closing tag runs to the end", "keep <tarnwick:memo>x</tarnwick:other> more", "keep"},
      {"empty name removes the tag alone", "a <tarnwick:>b</tarnwick:> c", "a b</tarnwick:> c"},
      {"nested same name ends at the inner close", "<tarnwick:m>a<tarnwick:m>b</tarnwick:m>c</tarnwick:m>d",
       "c</tarnwick:m>d"},
      {"angle inside an attribute ends the tag", "x<tarnwick:m title=\"a>b\">c</tarnwick:m>y", "xy"},
      {"several blocks", "a<tarnwick:m/>b<tarnwick:n>z</tarnwick:n>c", "abc"},
      {"rest of a line after a block is a line of its own",
       "x <tarnwick:m/>> quoted <tarnwick:m/>\n<tarnwick:m/>```\n<tarnwick:m/>\n```",
       "x > quoted <tarnwick:m/>\n```\n<tarnwick:m/>\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripBackstage(c.in), c.want);
  }
}

TEST(CleanFlowMessagesTest, CleansMessageRowsOnly) {
  using eventlog::FlowStep;
  std::vector<FlowStep> flow = {
      {.kind = "tool", .label = "list_agents", .text = "<tarnwick:m/>kept"},
      {.kind = "message", .label = "message", .text = "<tarnwick:memo>only backstage</tarnwick:memo>\n"},
      {.kind = "thinking", .label = "thinking", .text = "hm"},
      {.kind = "message", .label = "message", .text = "\n Done. <tarnwick:m/>\n"},
  };
  // The flow goes in as a copy, so the original rows can still be compared below.
  std::vector<FlowStep> out = CleanFlowMessages(flow);
  // Four rows go in; the second holds nothing but a block and is dropped.
  ASSERT_EQ(out.size(), 3u);
  // A tool row keeps its tag, because only message rows are cleaned.
  EXPECT_EQ(out[0], flow[0]);
  EXPECT_EQ(out[1], flow[2]);
  EXPECT_EQ(out[2].text, "Done.");
  EXPECT_TRUE(CleanFlowMessages({}).empty());
}

}  // namespace
}  // namespace domain::conversation
