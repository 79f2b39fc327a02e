// The preamble over a real memory Store: its files, the prompt form of its transcript and its
// live Signals from before the transcript.

#include "app/memory/preload_source.h"

#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"

namespace app::memory {
namespace {

namespace mem = domain::memory;
namespace pre = domain::agents::preload;
using base::testing::IsOk;

constexpr int64_t kT0 = 1735722000000;  // 2025-01-01T09:00:00Z

TEST(PreloadSourceTest, BuildsFromTheStore) {
  base::testing::TempDir dir;
  // POSIX-style zone names invert the sign: "Etc/GMT-2" is two hours east of UTC, so kT0 (09:00Z)
  // must print as 11:00+02:00.
  base::testing::ScopedEnv tz("TZ", "Etc/GMT-2");
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  auto store = MUST(mem::Store::OpenAt(root, "main"));
  base::testing::WriteFileOrDie(dir.Join("USER.md"), "Shared facts.\n");
  // The Agent's own USER.md is left unwritten, which is what the "(empty)" section below checks.
  base::testing::WriteFileOrDie(dir.Join("agents/main/MEMORY.md"), "# Notes\nRemember the garden.\n");
  std::string old_id = MUST(store->AppendSignal({.body = "Likes tea", .ts = kT0 - 86400000})).signal_id;
  // One hour before kT0 is 10:00 local time, still 2025-01-01. Naming `old_id` in `supersedes`
  // takes "Likes tea" out of the live Signals.
  MUST(store->AppendSignal({.body = "Likes coffee now", .ts = kT0 - 3600000, .supersedes = {old_id}}));
  // Falls between the two turns of stream "s", so it is later than the transcript's start and must
  // stay out of the Signals section.
  MUST(store->AppendSignal({.body = "Said during the chat", .ts = kT0 + 30000}));
  ASSERT_THAT(store->AppendTranscriptTurn({.ts = kT0, .speaker = "user", .stream = "s", .body = "Hello"}), IsOk());
  ASSERT_THAT(store->AppendTranscriptTurn(
                  {.ts = kT0 + 60000, .speaker = "agent", .stream = "s", .body = "Hi!", .turn_id = "trn-1"}),
              IsOk());
  // A turn on another stream, there to show that only "s" is read; the message count of 2 below
  // would otherwise be 3.
  ASSERT_THAT(store->AppendTranscriptTurn({.ts = kT0 + 120000, .speaker = "user", .stream = "other", .body = "x"}),
              IsOk());

  PreloadSource source(*store);
  std::string text = MUST(pre::Build(source, "s", pre::Plan("balanced")));
  EXPECT_NE(text.find("=== Shared USER.md ===\n\nShared facts.\n\n=== Per-agent USER.md ===\n\n(empty)\n\n"
                      "=== MEMORY.md ===\n\n# Notes\nRemember the garden.\n\n"),
            std::string::npos)
      << text;
  // Only the live Signal from before the transcript, with its local date.
  EXPECT_NE(text.find("<source-text source=\"signals\">\n- [2025-01-01] Likes coffee now\n</source-text>\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Likes tea"), std::string::npos);
  EXPECT_EQ(text.find("Said during the chat"), std::string::npos);
  // The source visits blocks newest first, yet the history must read oldest first, so this also
  // pins the order in which the preamble prints them.
  EXPECT_NE(text.find("<conversation-history>\n### 2025-01-01T11:00:00+02:00 user [ts:1735722000000] [kind:turn]\n"
                      "Hello\n\n### 2025-01-01T11:01:00+02:00 agent [ts:1735722060000] [kind:turn]\nHi!\n"
                      "</conversation-history>\n\n"),
            std::string::npos)
      << text;
  // An index path resolves against the Agent's directory, not the profile root.
  EXPECT_EQ(source.AbsPath("usage"), dir.path() + "/agents/main/usage");

  auto estimates = MUST(pre::EstimateBreakdowns(source, "s"));
  EXPECT_EQ(estimates.at("balanced").transcript.message_count, 2);
  EXPECT_TRUE(estimates.at("balanced").transcript.complete);
  // Three Signals were stored; the superseded one and the one from during the chat do not count.
  EXPECT_EQ(estimates.at("balanced").signals.count, 1);
  // The "none" plan counts no Signals even though the Store holds a live one.
  EXPECT_EQ(estimates.at("none").signals.count, 0);
}

}  // namespace
}  // namespace app::memory
