// The transcript format, its parser and the token statistics, on small texts.

#include "domain/memory/public/transcript.h"

#include <gtest/gtest.h>

namespace domain::memory {
namespace {

// Checks the transcript text format from both ends: turns are formatted into header lines and
// bodies, and day text is parsed back into bubbles, metadata and token figures. Most cases are
// rows of a table, so a new rule usually means a new row. Formatting and parsing have to agree on
// escaping, since a body line or tag value that looks like structure would otherwise be read as
// structure. The token tests pass several days newest first and pick out one stream.
TEST(FormatLatencyTest, Table) {
  struct Case {
    int64_t ms;
    std::string want;
  };
  // The unit is chosen before rounding: 59999 ms is still in the seconds range and rounds up to
  // 60.0s, while 60000 ms switches to minutes. From there whole seconds are rounded, so 89499
  // gives 1m 29s and 89500 gives 1m 30s. Zero seconds are left out, and there is no hour unit.
  const Case kCases[] = {{-5, "0s"},       {0, "0s"},     {999, "999ms"},    {1000, "1.0s"},    {1049, "1.0s"},
                         {59999, "60.0s"}, {60000, "1m"}, {89499, "1m 29s"}, {89500, "1m 30s"}, {3600000, "60m"}};
  for (const Case& c : kCases) EXPECT_EQ(FormatLatency(c.ms), c.want) << c.ms;
}

TEST(FormatTranscriptTurnTest, Headers) {
  struct Case {
    std::string name;
    TranscriptTurn in;
    std::string header, body;
  };
  // Used for both the user and the agent case: the user header must show none of it, and the agent
  // header shows all but the model.
  AgentTurnMeta meta{.model = "opus",
                     .degraded = {"tools", "mcp"},
                     .canceled = true,
                     .failed = "auth",
                     .undelivered = true,
                     .final_reply_only = true};
  // The clock in the header is UTC, so 1740819600000 reads 09:00 on any machine. Trailing newlines
  // of a body go, but its spaces stay. Tags are compared as one string, so their order is part of
  // the format.
  const Case kCases[] = {
      {"user",
       {.ts = 1740819600000,
        .speaker = "user",
        .stream = "sidecar:agents",
        .channel = "web",
        .body = "Hi\n\n",
        .agent = meta,
        .turn_id = "trn-1"},
       "### 09:00 user [kind:turn] [ts:1740819600000] [channel:web] [stream:sidecar:agents] [turn:trn-1]",
       "Hi"},
      {"agent with metadata",
       {.ts = 1740819600000, .speaker = "agent", .body = "  Hello  ", .agent = meta, .turn_id = "trn-1"},
       "### 09:00 agent [kind:turn] [ts:1740819600000] [degraded:tools,mcp] [turn:trn-1] [canceled:1] "
       "[final_reply_only:1] [failed:auth] [undelivered:1]",
       "  Hello  "},
      {"answer",
       {.ts = 1740819600000, .speaker = "user", .body = "yes", .answer = true},
       "### 09:00 user [kind:answer] [ts:1740819600000]",
       "yes"},
      {"midnight",
       {.ts = 1740787200000, .speaker = "user", .body = "x"},
       "### 00:00 user [kind:turn] [ts:1740787200000]",
       "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FormattedTurn f = FormatTranscriptTurn(c.in);
    EXPECT_EQ(f.header, c.header);
    EXPECT_EQ(f.body, c.body);
  }
}

// One backslash is added to a line that begins with two or three hashes and a space, even when it
// already has a backslash in front. Adding to existing ones keeps the step reversible: the parser
// takes off exactly one. Four hashes or a leading space cannot be taken for a heading and stay as
// they are.
TEST(EscapeTranscriptBodyTest, HeadingShapedLinesGetABackslash) {
  EXPECT_EQ(
      EscapeTranscriptBody("### 09:00 user [kind:turn] [ts:1]\n## 2025-01-01 [kind:day]\n\\### x\n#### y\n ### z"),
      "\\### 09:00 user [kind:turn] [ts:1]\n\\## 2025-01-01 [kind:day]\n\\\\### x\n#### y\n ### z");
}

TEST(TagEscapingTest, Table) {
  struct Case {
    std::string raw, escaped;
  };
  // Brackets must be escaped because they delimit tags. Escaping works on UTF-8 bytes, so one
  // letter can become two escapes: ü is C3 BC and turns into %C3%BC.
  const Case kCases[] = {
      {"plain-ID_1.~$&+:=@", "plain-ID_1.~$&+:=@"},
      {"a]b[c", "a%5Db%5Bc"},
      {" Weekly report ", "%20Weekly%20report%20"},
      {"a/b,c;d?e%f\n", "a%2Fb%2Cc%3Bd%3Fe%25f%0A"},
      {"Grüße", "Gr%C3%BC%C3%9Fe"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapeTranscriptTagValue(c.raw), c.escaped);
    EXPECT_EQ(UnescapeTranscriptTagValue(c.escaped), c.raw);
  }
  // One bad escape leaves the whole value as it was, with no error.
  for (std::string_view broken : {"100%", "%zz", "a%4", "%"}) EXPECT_EQ(UnescapeTranscriptTagValue(broken), broken);
  // A plus sign stays a plus, unlike in form encoding, where it means a space.
  EXPECT_EQ(UnescapeTranscriptTagValue("a+b"), "a+b");
  EXPECT_EQ(UnescapeTranscriptTagValue(""), "");
}

Bubble Msg(std::string role, std::string body, int64_t ts, std::string kind = "message") {
  return {.kind = std::move(kind), .role = std::move(role), .body = std::move(body), .ts = ts};
}

TEST(ParseTranscriptTest, Entries) {
  // The time stamps number the entries so that the expected bubbles can be matched to them. They
  // are out of order on purpose at 30 and 4: bubbles follow the text, not the time. Entries 5 and
  // 10 have blank bodies and give no bubble, and entry 9 has an unknown system kind and gives none
  // either.
  const std::string text =
      "stray text before the day heading\n"
      "## 2025-03-01 [kind:day]\n"
      "\n"
      "### 09:00 user [kind:turn] [ts:1] [turn:trn-u] [in:5]\n"
      "Hello\n"
      "\n"
      "### 09:01 agent [kind:turn] [ts:2] [turn:trn-a]\n"
      "Line one\n"
      "### 09:01 agent [kind:poem] [ts:3]\n"
      "## 2024-12-31\n"
      "\n"
      "### 09:02 user [kind:turn] [ts:30]\n"
      "Kept? no: the legacy heading above is a day boundary inside a message\n"
      "\n"
      "### 09:03 user [kind:answer] [ts:4]\n"
      "Yes\n"
      "\n"
      "### 09:04 user [ts:5]\n"
      "   \n"
      "\n"
      "### 09:05 system [kind:reset] [ts:6] [stream:s]\n"
      "dropped after a divider\n"
      "\n"
      "### 09:06 system [kind:task-run] [ts:7] [task:t%5D] [task_run:r] [status:ok] [task_name:Weekly%20report]\n"
      "dropped after a marker\n"
      "\n"
      "### 09:07 system [kind:task-reply] [ts:8] [stream:s] [task:bad%zz] [task_run:r] [status:ok]\n"
      "## 2024-12-30\n"
      "\n"
      "### 09:08 system [kind:later] [ts:9]\n"
      "dropped after an unknown system entry\n"
      "\n"
      "### 09:09 system [kind:task-reply] [ts:10] [task:t] [task_run:r2] [status:ok]\n"
      "  \n"
      "\n"
      "### 09:10 agent [kind:turn] [ts:11] [canceled:yes] [in:-1]\n"
      "\\### 09:00 user [kind:turn] [ts:1]\n"
      "\\\\## 2025-01-01 [kind:day]\n";
  ParsedTranscript got = ParseTranscriptChecked(text);
  // Only the agent header with an unknown kind is reported. Its line also disappears from the
  // message around it, while the unknown system kind counts as well formed.
  ASSERT_EQ(got.skipped,
            std::vector<std::string>{"skipped malformed transcript header: ### 09:01 agent [kind:poem] [ts:3]"});
  std::vector<Bubble> want;
  want.push_back(Msg("user", "Hello", 1));  // no Turn id and no metadata on user messages
  // The old-style day heading follows message text, so it stays in the body. The malformed header
  // between the two lines is gone.
  Bubble agent = Msg("agent", "Line one\n## 2024-12-31", 2);
  agent.turn_id = "trn-a";
  want.push_back(agent);
  want.push_back(Msg("user", "Kept? no: the legacy heading above is a day boundary inside a message", 30));
  want.push_back(Msg("user", "Yes", 4, "answer"));
  want.push_back({.kind = "divider", .ts = 6, .stream = "s"});
  want.push_back({.kind = "task-run",
                  .ts = 7,
                  .task_id = "t]",
                  .task_run_id = "r",
                  .task_name = "Weekly report",
                  .task_status = "ok"});
  // The legacy day heading at the start of a task reply is dropped; the reply is then empty.
  Bubble last = Msg("agent", "### 09:00 user [kind:turn] [ts:1]\n\\## 2025-01-01 [kind:day]", 11);
  // Any value sets canceled, here "yes", while the negative input count is ignored. In the body
  // each escaped line has lost one backslash, so the doubly escaped one still shows one.
  last.meta = BubbleMeta{.canceled = true};
  want.push_back(last);
  EXPECT_EQ(got.bubbles, want);
}

// A broken escape in a tag does not cost the entry: the task id is kept as written. The bubble's
// role is agent although the header's speaker is system.
TEST(ParseTranscriptTest, TaskReplyKeepsBrokenEscapes) {
  ParsedTranscript got = ParseTranscriptChecked(
      "### 09:07 system [kind:task-reply] [ts:8] [stream:s] [task:bad%zz] [task_run:r] [status:ok]\nDone\n");
  ASSERT_EQ(got.bubbles.size(), 1u);
  EXPECT_EQ(got.bubbles[0].kind, "task-reply");
  EXPECT_EQ(got.bubbles[0].role, "agent");
  EXPECT_EQ(got.bubbles[0].task_id, "bad%zz");
  EXPECT_EQ(got.bubbles[0].body, "Done");
}

TEST(ExtractBubbleMetaTest, Table) {
  struct Case {
    std::string header;
    std::optional<BubbleMeta> want;
  };
  // Metadata is absent, not empty, when no tag gives a usable value. List items are trimmed and
  // blank ones dropped, so ", a ,,b " gives a and b. A cache_read that is no number falls back to
  // cached, and a count with a plus sign is refused. A model name may hold balanced brackets.
  const Case kCases[] = {
      {"### 09:00 agent [ts:1]", std::nullopt},
      {"### 09:00 agent [ts:1] [canceled:x]", BubbleMeta{.canceled = true}},
      {"### 09:00 agent [ts:1] [final_reply_only:yes]", std::nullopt},
      {"### 09:00 agent [ts:1] [degraded: , ,]", std::nullopt},
      {"### 09:00 agent [ts:1] [degraded:, a ,,b ]", BubbleMeta{.degraded = {"a", "b"}}},
      {"### 09:00 agent [ts:1] [cache_read:12] [cached:50]", BubbleMeta{.cache_read = 12}},
      {"### 09:00 agent [ts:1] [cache_read:1x] [cached:50]", BubbleMeta{.cache_read = 50}},
      {"### 09:00 agent [ts:1] [in:+7] [out:8]", BubbleMeta{.out = 8}},
      {"### 09:00 agent [ts:1] [model:claude-x[1m]] [latency:1.2s] [effort:high]",
       BubbleMeta{.model = "claude-x[1m]", .effort = "high", .latency = "1.2s"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ExtractBubbleMeta(c.header), c.want) << c.header;
}

TEST(ParseTranscriptTest, MalformedCount) {
  EXPECT_EQ(CountMalformedTranscriptHeaders(""), 0);
  // A header on a last line without a newline is counted too.
  EXPECT_EQ(CountMalformedTranscriptHeaders("x\n### 09:00 robot [kind:turn] [ts:1]"), 1);
  // Zero is a valid time stamp, not a missing one.
  EXPECT_EQ(CountMalformedTranscriptHeaders("### 09:00 user [kind:turn] [ts:0]\n"), 0);
}

TEST(TokenStatsTest, Table) {
  // The second header belongs to another stream; its 999 must not show up in any figure.
  const std::string kOld =
      "### 08:00 agent [kind:turn] [ts:1] [stream:s] [in:100] [cache_creation:10]\nold\n"
      "### 08:01 agent [kind:turn] [ts:2] [stream:other] [in:999]\nother stream\n";
  struct Case {
    std::string name;
    std::vector<std::string> days;  // newest first
    TranscriptTokenStats want;
  };
  // Bootstrap comes from the first Agent header: 100 + 10 = 110 in the old day. Context fill comes
  // from the latest: 12 + 3 + 50 = 65. A reset with no later Agent header leaves only its time.
  // Here a plus sign is accepted, unlike in the bubble metadata, so 7 + 50 = 57, and an unreadable
  // cache_read counts as zero instead of falling back.
  const Case kCases[] = {
      {"no reset: first header of the oldest day",
       {"### 09:00 agent [kind:turn] [ts:5] [stream:s] [in:12] [cache_creation:3] [cache_read:50] [model:m[1m]] "
        "[effort:high] [ctx:200000]\nnew\n",
        kOld},
       {.bootstrap = 110, .context_fill = 65, .model = "m[1m]", .effort = "high", .context_window = 200000}},
      {"reset after the last Agent header",
       {"### 09:00 system [kind:reset] [ts:9] [stream:s]\n", kOld},
       {.reset_ts = 9}},
      {"resets of other streams and answers are ignored",
       {"### 09:00 system [kind:reset] [ts:9] [stream:other]\n"
        "### 09:01 agent [kind:answer] [ts:10] [stream:s] [in:1]\nx\n",
        kOld},
       {.bootstrap = 110, .context_fill = 110}},
      {"cache read falls back to cached only when empty",
       {"### 09:00 agent [kind:turn] [ts:5] [stream:s] [in:-5] [cache_read:x] [cached:50]\n"
        "### 09:01 agent [kind:turn] [ts:6] [stream:s] [in:+7] [cached:50]\n"},
       {.bootstrap = 0, .context_fill = 57}},
      {"unbalanced model", {"### 09:00 agent [kind:turn] [ts:5] [stream:s] [model:m[1m]\n"}, {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseTokenStats(c.days, "s"), c.want) << c.name;
  EXPECT_TRUE(HasResetMarker("### 09:00 system [kind:reset] [ts:9] [stream:s]", "s"));
  EXPECT_FALSE(HasResetMarker("### 09:00 system [kind:reset] [ts:9] [stream:other]\n", "s"));
  // A reset without a stream tag does not match a named stream.
  EXPECT_FALSE(HasResetMarker("### 09:00 system [kind:reset] [ts:9]\n", "s"));
}

}  // namespace
}  // namespace domain::memory
