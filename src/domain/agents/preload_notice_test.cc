// Preload-size notices: thresholds per level, dismissals on a fixed clock, the message, and
// the state file.

#include "domain/agents/preload_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/testing/test_support.h"

namespace domain::agents {
namespace {

using base::testing::IsOk;

// Unix time in milliseconds, as the fake clock below reads it through FromUnixMilli. Every
// dismissal time in these tests is counted from here, so no result depends on the real clock.
constexpr int64_t kNow = 1735689600000;
// 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t kDay = 86400000;

// Token counts of the five preload files, always in this order. The flag marks the Profile's
// shared USER.md, which otherwise has the same name as the Agent's own; a zero stands for a file
// that cannot be over any limit.
std::vector<PreloadFileSize> Sizes(int64_t soul, int64_t agents, int64_t user, int64_t shared, int64_t memory) {
  return {{"SOUL.md", false, soul},
          {"AGENTS.md", false, agents},
          {"USER.md", false, user},
          {"USER.md", true, shared},
          {"MEMORY.md", false, memory}};
}

// Reduces the reported files to their keys and keeps their order, so a comparison checks both
// which files are reported and in what sequence. The key tells the two USER.md files apart:
// "USER.md" and "shared/USER.md".
std::vector<std::string> Keys(const std::vector<PreloadSizeFile>& files) {
  std::vector<std::string> out;
  for (const PreloadSizeFile& f : files) out.push_back(PreloadNoticeKey(f));
  return out;
}

TEST(PreloadNoticeTest, ThresholdsFollowTheLevel) {
  struct Case {
    std::string level;
    std::vector<PreloadFileSize> sizes;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"balanced", Sizes(8000, 0, 0, 0, 0), {}},
      {"balanced", Sizes(8001, 0, 0, 0, 0), {"SOUL.md"}},
      {"none", Sizes(0, 0, 4001, 0, 90000), {"USER.md"}},  // MEMORY.md is never loaded
      {"minimal", Sizes(0, 0, 0, 0, 6000), {"MEMORY.md"}},
      {"balanced", Sizes(0, 0, 0, 17000, 30000), {"MEMORY.md", "shared/USER.md"}},
      {"rich", Sizes(0, 9000, 0, 17000, 30000), {"AGENTS.md"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keys(PreloadSizeWarnings(c.sizes, preload::Plan(c.level))), c.reported) << c.level;
  }
  // MEMORY.md holds 6000 tokens, but loaded_tokens is 4000: it counts what the level loads, not
  // what the file holds.
  std::vector<PreloadSizeFile> minimal = PreloadSizeWarnings(Sizes(0, 0, 0, 0, 6000), preload::Plan("minimal"));
  ASSERT_EQ(minimal.size(), 1u);
  EXPECT_EQ(minimal[0].threshold, 4000);
  EXPECT_EQ(minimal[0].loaded_tokens, 4000);
}

TEST(PreloadNoticeTest, Messages) {
  std::vector<PreloadSizeFile> soul = PreloadSizeWarnings(Sizes(8001, 0, 0, 0, 0), preload::Plan("balanced"));
  EXPECT_EQ(soul[0].optimize_message,
            "Your SOUL.md (about 8k tokens) loads at the start of every new conversation, and it has grown larger than "
            "it should be. Please call get_topic(\"memory-optimization\") and follow it to tidy it up. Tell me what "
            "you would change before you change anything.");
  std::vector<PreloadSizeFile> two = PreloadSizeWarnings(Sizes(0, 0, 0, 17000, 30000), preload::Plan("balanced"));
  // Two files share one sentence, which switches to the plural ("load", "they have", "tidy them
  // up"). Sizes are shown in thousands, 30000 as 30k.
  EXPECT_EQ(PreloadOptimizeMessage(two),
            "Your MEMORY.md (about 30k tokens) and the Profile's shared USER.md (about 17k tokens) load at the start "
            "of every new conversation, and they have grown larger than they should be. Please call "
            "get_topic(\"memory-optimization\") and follow it to tidy them up. Tell me what you would change before "
            "you change anything.");
  // Each file also carries a message of its own. The shared file belongs to the Profile, so its
  // message opens with "The Profile's" and not "Your".
  EXPECT_THAT(two[1].optimize_message, ::testing::StartsWith("The Profile's shared USER.md (about 17k tokens) loads "));
  EXPECT_EQ(PreloadOptimizeMessage({}), "");
}

TEST(PreloadNoticeTest, DismissalsLapseWithTimeAndGrowth) {
  struct Case {
    int64_t dismissed_tokens, tokens, after_ms;
    bool holds;
  };
  // Growth ends a dismissal at the limit itself: 20000 lapses at 25000, a quarter more, while 2000
  // lasts until 3000, so a quarter (500) is not enough for a small file. Shrinking to 100 does not
  // end it. Age does: it holds after six days and has lapsed after eight.
  const std::vector<Case> cases = {
      {20000, 24999, 0, true},     {20000, 25000, 0, false},     {2000, 2999, 0, true},     {2000, 3000, 0, false},
      {2000, 100, 6 * kDay, true}, {2000, 100, 8 * kDay, false}, {2000, 2000, -kDay, true},  // dated in the future
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DismissalHolds({c.dismissed_tokens, kNow}, c.tokens, kNow + c.after_ms), c.holds)
        << c.dismissed_tokens << " -> " << c.tokens << " after " << c.after_ms;
  }
  // Dismissing records only what is not dismissed yet; an earlier record keeps its time.
  PreloadSizeNotice notice;
  notice.files = PreloadSizeWarnings(Sizes(9000, 0, 0, 17000, 30000), preload::Plan("balanced"));
  // Agent id, then file key, then the tokens and time of the dismissal. Only SOUL.md starts out
  // dismissed, a day ago and at its present 9000 tokens, so that record still holds.
  PreloadNoticeState state{{"main", {{"SOUL.md", {9000, kNow - kDay}}}}};
  // Rebuilds the joint message from the files that are not dismissed, which leaves SOUL.md out.
  ApplyDismissals(notice, state, "main", kNow);
  EXPECT_THAT(notice.optimize_message, ::testing::StartsWith("Your MEMORY.md (about 30k tokens) and the Profile's"));
  EXPECT_TRUE(RecordDismissals(notice, state, "main", kNow));
  // Renewing this time would let the dismissal of another file prolong the one for SOUL.md.
  EXPECT_EQ(state["main"]["SOUL.md"].at_ms, kNow - kDay);
  EXPECT_EQ(state["main"]["MEMORY.md"], (PreloadNoticeDismissal{30000, kNow}));
  ApplyDismissals(notice, state, "main", kNow);
  EXPECT_EQ(notice.optimize_message, "");
  EXPECT_FALSE(RecordDismissals(notice, state, "main", kNow)) << "nothing left to record: no write";
}

TEST(PreloadNoticeTest, StateFile) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/state/preload-size-notices.json";
  // No file yet is the normal first state and reads as empty, not as an error.
  EXPECT_TRUE(MUST(ReadPreloadNoticeState(path)).empty());
  PreloadNoticeState state{{"main", {{"shared/USER.md", {17000, kNow}}}}};
  // The test makes no "state" folder, so the write has to create it.
  ASSERT_THAT(WritePreloadNoticeState(path, state), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(path),
            "{\"main\":{\"shared/USER.md\":{\"tokens\":17000,\"atMs\":" + std::to_string(kNow) + "}}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(MUST(ReadPreloadNoticeState(path)), state);
  // A damaged file reads as empty; a folder in its place cannot be read.
  base::testing::WriteFileOrDie(path, "{\"main\": [tru");
  EXPECT_TRUE(MUST(ReadPreloadNoticeState(path)).empty());
  // create_directories cannot make a folder where a regular file still stands.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_THAT(ReadPreloadNoticeState(path), base::testing::ErrorHasSubstr("agents: read preload notice state: "));
}

// The memory documents of every Agent, from fixed texts.
class FixedMemory final : public preload::MemorySource {
 public:
  explicit FixedMemory(std::string memory_md) : memory_md_(std::move(memory_md)) {}
  std::string AgentID() const override { return "main"; }
  base::Result<std::string> LoadGlobalUserMD() override { return std::string(); }
  base::Result<std::string> LoadUserMD() override { return std::string(); }
  base::Result<std::string> LoadMemoryMD() override { return memory_md_; }
  base::Error ConversationNewestFirst(std::string_view, const BlockVisitor&) override { return {}; }
  std::string TranscriptForPrompt(std::string_view raw) override { return std::string(raw); }
  base::Error SignalsBefore(int64_t, const SignalVisitor&) override { return {}; }
  std::string AbsPath(std::string_view p) const override { return std::string(p); }

 private:
  std::string memory_md_;
};

// Overrides MemoryFiles because the base class refuses it with kErrRuntimeNotConfigured. Each call
// builds a new source from a copy of the current memory_md, so text set after construction is seen
// by the next call.
class MemoryRuntime final : public Runtime {
 public:
  base::Registration AcquireExclusive(std::string_view) override { return {}; }
  base::Error DeleteAgent(std::string_view) override { return {}; }
  void InvalidateBundle(std::string_view) override {}
  int64_t ProviderSessionCount(std::string_view) override { return 0; }
  base::Result<std::unique_ptr<preload::MemorySource>> MemoryFiles(std::string_view) override {
    return std::unique_ptr<preload::MemorySource>(std::make_unique<FixedMemory>(memory_md));
  }
  std::string memory_md;
};

TEST(PreloadNoticeOwnerTest, DismissForgetAndTheAssistant) {
  testing::ProfileDir dir;
  profiles::Profile profile;
  profile.id = "work";
  profiles::Scope scope(profile, dir.path(), nullptr);
  MemoryRuntime runtime;
  // Far above the balanced threshold whatever the tokenizer makes of it.
  for (int i = 0; i < 20000; ++i) runtime.memory_md += "apple ";
  std::unique_ptr<Owner> owner = Owner::NewProfileOwner(scope, nullptr, &runtime, nullptr, nullptr, nullptr).value();
  ASSERT_THAT(owner->registry()->EnsureBootstrapped("main"), IsOk());
  base::FakeClock clock(base::FromUnixMilli(kNow));
  owner->SetNoticeClockForTesting(&clock);

  PreloadSizeNotice notice = MUST(owner->GetPreloadSizeNotice("", "main"));
  EXPECT_EQ(notice.level, "balanced");
  // All five files are listed in sizes whether over the limit or not; files holds just those over
  // it.
  ASSERT_EQ(notice.sizes.size(), 5u);
  ASSERT_EQ(Keys(notice.files), std::vector<std::string>{"MEMORY.md"});
  EXPECT_FALSE(notice.files[0].dismissed);
  const std::string state = dir.path() + "/state/preload-size-notices.json";
  ASSERT_THAT(owner->DismissPreloadSizeNotice("", "main"), IsOk());
  // A dismissed file stays in files with its flag set; only the message stops naming it.
  EXPECT_TRUE(MUST(owner->GetPreloadSizeNotice("", "main")).files[0].dismissed);
  EXPECT_EQ(MUST(owner->GetPreloadSizeNotice("", "main")).optimize_message, "");
  // Nothing left to dismiss: the file is not rewritten.
  const std::string before = base::testing::ReadFileOrDie(state);
  std::filesystem::remove(state);
  base::testing::WriteFileOrDie(state, before);
  ASSERT_THAT(owner->DismissPreloadSizeNotice("", "main"), IsOk());
  EXPECT_EQ(base::testing::ReadFileOrDie(state), before);
  // Nothing is written here: the stored record is judged against the clock at each call, so moving
  // the clock is enough to make it lapse.
  clock.Advance(std::chrono::hours(24 * 8));
  EXPECT_FALSE(MUST(owner->GetPreloadSizeNotice("", "main")).files[0].dismissed) << "eight days later";

  ASSERT_THAT(owner->ForgetPreloadNotice("main"), IsOk());
  // Forgetting drops the Agent's whole entry and keeps the file, now an empty object.
  EXPECT_EQ(base::testing::ReadFileOrDie(state), "{}\n");
  EXPECT_THAT(owner->GetPreloadSizeNotice("", ""), base::testing::ErrorText("agents: empty agent id"));
  // An Owner can be made without a runtime; the error comes only when the notice needs the memory
  // files.
  std::unique_ptr<Owner> bare = Owner::NewProfileOwner(scope, nullptr, nullptr, nullptr, nullptr, nullptr).value();
  EXPECT_THAT(bare->GetPreloadSizeNotice("", "main"), base::testing::ErrorText("agents: runtime not configured"));
}

}  // namespace
}  // namespace domain::agents
