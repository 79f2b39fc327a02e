// The preamble over an in-memory Agent, measured with the real tokenizer. Goldens live in
// testdata/ (TW_UPDATE_GOLDENS=1 writes them again).

#include "domain/agents/public/preload/preamble.h"
#include "base/testing/missing_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/tokencount/tokencount.h"

namespace domain::agents::preload {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// Runs the preamble builder against a scripted source held in memory and checks both the text and
// the token figures reported with it. Rich fills a FakeSource with fixed data, a test picks a
// level through Plan, BuildDetailed reads the source through its callbacks, and Outline reduces
// the result to a form that ExpectGolden compares with a stored file. Token figures depend on the
// vocabulary and day labels on the time zone, so the fixture skips without the real tokenizer and
// sets TZ. The generated data must stay the same from run to run, or the goldens stop matching.
constexpr int64_t kT0 = 1735689600000;  // 2025-01-01T00:00:00Z

// Serves files, transcript blocks and signals from plain fields that a test sets before building.
// Both walks hand entries over in vector order without sorting, so a test has to store them newest
// first.
class FakeSource : public MemorySource {
 public:
  std::string AgentID() const override { return agent_id; }
  base::Result<std::string> LoadGlobalUserMD() override { return global; }
  base::Result<std::string> LoadUserMD() override { return user; }
  base::Result<std::string> LoadMemoryMD() override {
    if (memory_fails) return base::Error::New("memory: read MEMORY.md: boom");
    return memory;
  }
  base::Error ConversationNewestFirst(std::string_view, const BlockVisitor& visit) override {
    if (walk_error) return base::Error::New("memory: read transcript dir: boom");
    for (const Block& b : blocks) {
      // Counted before the visitor answers, so a block it turns down still counts; the oversized
      // case relies on this to see exactly one read.
      ++blocks_read;
      if (!visit(b.raw, b.ts, b.message)) break;
    }
    return {};
  }
  // The mark shows which blocks went through this conversion; Outline and the turn count look for
  // it.
  std::string TranscriptForPrompt(std::string_view raw) override { return "[p]" + std::string(raw); }
  base::Error SignalsBefore(int64_t before, const SignalVisitor& visit) override {
    ++signal_walks;
    for (const auto& [ts, body] : signals) {
      // A bound of 0 means no limit, and a signal at the bound itself is left out: with before =
      // 5000, one at 4999 is visited and one at 5000 is not.
      if (before > 0 && ts >= before) continue;
      if (!visit(ts, body)) break;
    }
    return {};
  }
  std::string AbsPath(std::string_view rel) const override { return "/agents/" + agent_id + "/" + std::string(rel); }

  struct Block {
    std::string raw;
    int64_t ts;
    bool message;
  };
  std::string agent_id = "main";
  std::string global, user, memory;
  bool memory_fails = false, walk_error = false;
  std::vector<Block> blocks;                             // newest first
  std::vector<std::pair<int64_t, std::string>> signals;  // newest first
  int blocks_read = 0, signal_walks = 0;
};

// The step of 3 shares no factor with 16, so all sixteen words come up before one repeats, and a
// seed gives the same text on every run. Seed 1 starts at index 7, then 10 and 13: "budget report
// coffee".
std::string Words(int seed, int n) {
  static const char* kWords[] = {"garden", "meeting", "review", "Berlin", "invoice", "piano",  "launch", "budget",
                                 "doctor", "travel",  "report", "friday", "school",  "coffee", "Anna",   "project"};
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[static_cast<unsigned>(seed * 7 + i * 3) % 16u];
  return out;
}

// An Agent whose memory is large enough that every level loads a different share of it.
FakeSource Rich() {
  FakeSource s;
  s.global = "I am the user. I live in Berlin.\n\n";
  s.user = "Prefers short answers.\n";
  for (int i = 0; i < 50; ++i) {
    s.memory += "# Topic " + std::to_string(i) + "\n" + Words(i, 120) + ".\n" + Words(i + 1, 80) + ".\n\n";
  }
  // Turns lie ten minutes apart, even ones from the user and odd ones from the agent. The oldest
  // is at kT0 and the newest 199 steps later, 33 hours and 10 minutes.
  for (int i = 199; i >= 0; --i) {
    bool user = i % 2 == 0;
    int64_t ts = kT0 + i * 600000;
    s.blocks.push_back({"### 09:00 " + std::string(user ? "user" : "agent") + " [ts:" + std::to_string(ts) +
                            "] [kind:turn]\n" + Words(i, 90) + "\n\n",
                        ts, true});
    // Resets are added at i = 150, 100, 50 and 0 with message false, so a message count that took
    // in every block would come out too high.
    if (i % 50 == 0)
      s.blocks.push_back({"### 09:00 system [ts:" + std::to_string(ts + 1) + "] [kind:reset]\n\n", ts + 1, false});
  }
  // One signal an hour, from 200 hours before kT0 to 399 hours after it, with entry 200 on kT0
  // itself. They reach past the transcript at both ends, so a time bound changes which ones are
  // picked.
  for (int64_t i = 599; i >= 0; --i)
    s.signals.push_back(
        {kT0 - 3600000LL * 200 + i * 3600000, "Signal " + std::to_string(i) + ": " + Words(static_cast<int>(i), 12)});
  return s;
}

bool RealTokenizer() { return platform::tokencount::Count("hello world") == 2; }

// The shape of a preamble: its headings and structural lines, other lines counted in runs.
std::string Outline(const Preamble& p) {
  std::ostringstream out;
  const EstimateBreakdown& b = p.breakdown;
  out << "total " << b.total_tokens << " other " << b.other_tokens << " trimmed " << b.memory_trimmed << "\n"
      << "signals tokens " << b.signals.tokens << " count " << b.signals.count << " budget " << b.signals.budget
      << " before " << b.signals.before_timestamp << "\n"
      << "transcript tokens " << b.transcript.tokens << " budget " << b.transcript.budget << " oldest "
      << b.transcript.oldest_timestamp << " messages " << b.transcript.message_count << " complete "
      << b.transcript.complete << "\n";
  std::istringstream in(p.text);
  std::string line;
  int run = 0;
  // Writes the pending count before each kept line and once at the end, so a run stays between the
  // headings that surround it.
  auto flush = [&] {
    if (run) out << "  (" << run << " lines)\n";
    run = 0;
  };
  while (std::getline(in, line)) {
    bool keep = line.rfind("===", 0) == 0 || line.rfind("#", 0) == 0 || line.rfind("[p]###", 0) == 0 ||
                line.rfind("<", 0) == 0 || line.rfind("[MEMORY.md continues", 0) == 0 || line == "(empty)";
    if (keep) {
      flush();
      out << line << "\n";
    } else {
      ++run;
    }
  }
  flush();
  return out.str();
}

// An ASSERT here leaves only this helper, and the calling test goes on to its next check.
void ExpectGolden(const std::string& name, const std::string& got) {
  const char* src = std::getenv("TW_TEST_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest (TW_TEST_SOURCE_DIR)";
  std::string path = std::string(src) + "/src/domain/agents/preload/testdata/" + name + ".txt";
  // In update mode the file is overwritten and nothing is compared, so such a run passes whatever
  // the output was.
  if (std::getenv("TW_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << "golden " << name;
}

class PreambleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RealTokenizer())
      GTEST_SKIP() << base::testing::MissingTool("the o200k_base vocabulary is not built in (tools/npm tiktoken)");
  }
  // As a member this is set before SetUp and lasts for the whole test; a test that needs another
  // zone sets its own on top.
  base::testing::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(PreambleTest, GoldensPerLevel) {
  FakeSource src = Rich();
  for (std::string_view level : kLevels) {
    SCOPED_TRACE(level);
    Preamble p = MUST(BuildDetailed(src, "s", Plan(level)));
    // Both entry points must give the same text, so the golden made from the detailed result
    // covers Build too.
    EXPECT_EQ(MUST(Build(src, "s", Plan(level))), p.text);
    ExpectGolden("level_" + std::string(level), Outline(p));
  }
}

TEST_F(PreambleTest, EstimateAgreesWithBuildAtEveryLevel) {
  FakeSource src = Rich();
  auto estimates = MUST(EstimateBreakdowns(src, "s"));
  ASSERT_EQ(estimates.size(), 6u);
  for (std::string_view level : kLevels) {
    SCOPED_TRACE(level);
    Preamble p = MUST(BuildDetailed(src, "s", Plan(level)));
    // One call estimated all the levels, while each preamble here is built by itself, so this
    // catches the two ways of counting drifting apart.
    EXPECT_EQ(estimates.at(std::string(level)), p.breakdown);
    // The figures count what the text holds.
    int signal_lines = 0, turns = 0;
    std::istringstream in(p.text);
    for (std::string line; std::getline(in, line);) {
      signal_lines += line.rfind("- [", 0) == 0;
      // Reset blocks carry a system heading and are not counted, as message_count must not count
      // them either.
      turns += line.rfind("[p]### 09:00 user", 0) == 0 || line.rfind("[p]### 09:00 agent", 0) == 0;
    }
    EXPECT_EQ(p.breakdown.signals.count, signal_lines);
    EXPECT_EQ(p.breakdown.transcript.message_count, turns);
    EXPECT_EQ(p.breakdown.memory_trimmed, p.text.find("[MEMORY.md continues") != std::string::npos);
  }
}

TEST_F(PreambleTest, SpecialCases) {
  // The assistant has no shared section; at none nothing else is read.
  FakeSource assistant = Rich();
  assistant.agent_id = "assistant";
  assistant.user = "";
  EXPECT_EQ(MUST(Build(assistant, "s", Plan("none"))), "=== Per-agent USER.md ===\n\n(empty)\n\n");
  EXPECT_EQ(assistant.blocks_read, 0);
  EXPECT_EQ(assistant.signal_walks, 0);

  // An empty transcript at balanced: complete, and Signals without a time bound.
  FakeSource empty = Rich();
  empty.blocks.clear();
  empty.memory_fails = true;  // an unreadable MEMORY.md reads as empty
  Preamble p = MUST(BuildDetailed(empty, "s", Plan("balanced")));
  EXPECT_TRUE(p.breakdown.transcript.complete);
  EXPECT_EQ(p.breakdown.transcript.message_count, 0);
  // 0 is the value SignalsBefore takes as no limit: with no transcript there is no oldest turn to
  // stop at.
  EXPECT_EQ(p.breakdown.signals.before_timestamp, 0);
  EXPECT_GT(p.breakdown.signals.count, 0);
  EXPECT_NE(p.text.find("=== MEMORY.md ===\n\n(empty)\n\n"), std::string::npos);
  EXPECT_EQ(p.text.find("=== Recent transcript ==="), std::string::npos);

  // A newest block larger than the whole budget: no transcript, even though older ones are small.
  FakeSource oversized = Rich();
  // The timestamp is later than the newest turn of Rich, so putting the block at the front keeps
  // the list newest first.
  oversized.blocks.insert(oversized.blocks.begin(), {"### 09:00 user [ts:" + std::to_string(kT0 + 999999999) +
                                                         "] [kind:turn]\n" + Words(1, 9000) + "\n",
                                                     kT0 + 999999999, true});
  p = MUST(BuildDetailed(oversized, "s", Plan("minimal")));
  EXPECT_EQ(p.breakdown.transcript.tokens, 0);
  EXPECT_FALSE(p.breakdown.transcript.complete);
  // The walk ends at the first block that does not fit instead of skipping it, which would leave a
  // gap in the transcript.
  EXPECT_EQ(oversized.blocks_read, 1);
  ExpectGolden("oversized_newest_block", Outline(p));

  // MaxTokens below the file sections: the files whole, no Signals and no transcript.
  FakeSource small_window = Rich();
  // The window of 2000 goes with the check for more than 1000 tokens below: the ceiling is taken
  // to be half the window, and the files alone exceed it.
  p = MUST(BuildDetailed(small_window, "s", WithinContextWindow(Plan("balanced"), 2000, 0)));
  EXPECT_EQ(p.breakdown.signals.count, 0);
  EXPECT_EQ(p.breakdown.transcript.tokens, 0);
  EXPECT_GT(p.breakdown.other_tokens, 1000);
  ExpectGolden("max_tokens_below_files", Outline(p));

  // A ceiling between: the Signals before the transcript take their share, the transcript is
  // cut to what is left, and the Signals older than the shorter transcript fill their share
  // again (their wrapper comes on top of the line budget).
  const int64_t files = p.breakdown.other_tokens;
  // Twice the wanted total is passed, as half the window is the ceiling. That leaves 16000 tokens
  // for signals and transcript, and the 50 in the check below allows for the wrapper.
  p = MUST(BuildDetailed(small_window, "s", WithinContextWindow(Plan("max"), 2 * (files + 16000), 0)));
  EXPECT_GT(p.breakdown.transcript.tokens, 0);
  EXPECT_FALSE(p.breakdown.transcript.complete);
  // kT0 is the time of the oldest turn, so a later bound shows that the signals follow the
  // shortened transcript and not the full one.
  EXPECT_GT(p.breakdown.signals.before_timestamp, kT0);
  EXPECT_LE(p.breakdown.total_tokens, files + 16000 + 50);
  ExpectGolden("max_tokens_between", Outline(p));
}

TEST_F(PreambleTest, CapsMemoryAtPartBoundaries) {
  FakeSource src;
  // Three parts: a heading with its text, a paragraph after a blank line, and a section of 6000
  // words too large for the cap. The cut must fall before the third and never inside it.
  src.memory = "# One\nalpha beta\n\nplain paragraph\n\n# Two\n" + Words(3, 6000) + "\n";
  Preamble p = MUST(BuildDetailed(src, "s", Plan("minimal")));
  int64_t total = platform::tokencount::Count(src.memory);
  // Added up part by part, since a tokenizer may join characters across a boundary and count the
  // combined text differently.
  int64_t kept =
      platform::tokencount::Count("# One\nalpha beta\n\n") + platform::tokencount::Count("plain paragraph\n\n");
  EXPECT_NE(p.text.find("=== MEMORY.md ===\n\n# One\nalpha beta\n\nplain paragraph\n\n[MEMORY.md continues: about " +
                        std::to_string(kept) + " of its " + std::to_string(total) +
                        " tokens are shown here. Read the file for the rest.]\n\n"),
            std::string::npos)
      << p.text;
  EXPECT_TRUE(p.breakdown.memory_trimmed);
  // Loaded whole at balanced.
  EXPECT_NE(MUST(Build(src, "s", Plan("balanced"))).find(Words(3, 6000)), std::string::npos);
}

TEST_F(PreambleTest, ErrorsAndTheContextWindow) {
  FakeSource src = Rich();
  // Unlike an unreadable MEMORY.md, which reads as empty, a failed transcript walk must reach the
  // caller with its message unchanged.
  src.walk_error = true;
  EXPECT_THAT(Build(src, "s", Plan("balanced")), ErrorText("memory: read transcript dir: boom"));
  EXPECT_THAT(EstimateBreakdowns(src, "s"), ErrorText("memory: read transcript dir: boom"));

  // Records its arguments in one string, so a single comparison checks their values and order,
  // including the usage folder made by AbsPath.
  struct Usage : ReportedWindows {
    base::Result<int64_t> ReportedContextWindow(const std::string& dir, std::string_view invoker,
                                                std::string_view provider, std::string_view model,
                                                int64_t now) override {
      seen = dir + " " + std::string(invoker) + " " + std::string(provider) + " " + std::string(model) + " " +
             std::to_string(now);
      if (fail) return base::Error::New("usage: read dir: boom");
      return window;
    }
    std::string seen;
    int64_t window = 0;
    bool fail = false;
  } usage;
  // A reported window of 0 counts as no report, so the 200000 passed in comes back; the later
  // report of 1000000 replaces it.
  EXPECT_EQ(MUST(ContextWindow(src, usage, "claude", "anthropic", "opus", 200000, 5)), 200000);
  EXPECT_EQ(usage.seen, "/agents/main/usage claude anthropic opus 5");
  usage.window = 1000000;
  EXPECT_EQ(MUST(ContextWindow(src, usage, "claude", "anthropic", "opus", 200000, 5)), 1000000);
  // A failed lookup is returned as an error and does not fall back to the 200000.
  usage.fail = true;
  EXPECT_THAT(ContextWindow(src, usage, "claude", "anthropic", "opus", 200000, 5), ErrorText("usage: read dir: boom"));
}

TEST_F(PreambleTest, SignalLinesCarryTheirLocalDay) {
  // Berlin is one hour ahead of UTC until the change at 01:00 UTC on the 30th. The second timed
  // signal is 22:30 UTC on the 29th, so using the summer offset too early would move it to the
  // 30th, and plain UTC would put the last one on the 28th.
  base::testing::ScopedEnv tz("TZ", "Europe/Berlin");
  FakeSource src;
  // Around the night summer time starts: 00:30 local on the 30th, 23:30 and 00:10 on the 29th.
  src.signals = {{INT64_MAX, "from a hand-edited file"},
                 {1743291000000, "after midnight"},
                 {1743287400000, "before midnight"},
                 {1743203400000, "the night before"}};
  // INT64_MAX milliseconds lies millions of years ahead, so the expected 2223 shows that an absurd
  // timestamp is held to a limit and still prints as a normal date.
  std::string text = MUST(Build(src, "s", Plan("balanced")));
  EXPECT_NE(text.find("- [2223-07-06] from a hand-edited file\n"
                      "- [2025-03-30] after midnight\n- [2025-03-29] before midnight\n"
                      "- [2025-03-29] the night before\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace domain::agents::preload
