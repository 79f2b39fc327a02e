#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"
#include "domain/usage/owner.h"
#include "domain/usage/test_support.h"
#include "platform/paths/paths.h"

namespace domain::usage {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::AppendOrDie;
using testing::FakeRuntime;
using testing::UTCMs;

// The conversation's side: fixed estimates, and its refresh rule (a fill of 40 % of the
// window, never for Codex), recording what it was asked.
class FakePolicy : public ConversationPolicy {
 public:
  base::Result<BootstrapEstimate> estimate = BootstrapEstimate{12'000, 8'000};
  std::string warned_invoker;
  base::Result<BootstrapEstimate> EstimateBootstrapTokens(memory::Store&, std::string_view, std::string_view) override {
    return estimate;
  }
  bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t fill, int64_t window) override {
    warned_invoker = std::string(invoker);
    return invoker != "codex" && fill > 0 && window > 0 && fill >= static_cast<int64_t>(window * 0.4);
  }
};

struct StatsFixture {
  TempDir tmp;
  FakeRuntime runtime;
  FakePolicy policy;
  base::FakeClock clock;
  std::vector<std::string> days;  // the transcript, newest first
  base::Error transcript_error;
  std::unique_ptr<memory::Store> store;
  std::unique_ptr<Owner> owner;

  explicit StatsFixture(bool with_reader = true, bool with_policy = true) {
    store = MUST(memory::Store::OpenAt(MUST(platform::paths::NewProfileRoot(tmp.path())), "main"));
    runtime.store = store.get();
    OwnerOptions o;
    o.agents = &runtime;
    o.conversation = with_policy ? &policy : nullptr;
    std::string root = tmp.path();
    o.usage_dir = [root](std::string_view agent) -> base::Result<std::string> {
      return MUST(platform::paths::NewProfileRoot(root)).UsageDir(agent);
    };
    if (with_reader) {
      o.read_recent_transcripts = [this](std::string_view agent, std::string_view stream,
                                         int count) -> base::Result<std::vector<std::string>> {
        EXPECT_EQ(agent, "main");
        EXPECT_EQ(stream, "in-app-default");
        EXPECT_EQ(count, 14);
        if (transcript_error) return transcript_error;
        return days;
      };
    }
    o.clock = &clock;
    owner = NewOwner(std::move(o));
    clock.SetNow(base::FromUnixMilli(UTCMs(2026, 3, 10, 12)));
  }
  void Add(Row row) { AppendOrDie(tmp.Join("agents/main/usage"), row); }
};

Row MainCall(int64_t ts, int64_t in, int64_t out) {
  Row r = testing::MakeRow(ts, "claude-opus-4-6", in, out);
  return r;
}

TEST(TokenStatsTest, TodayOnlyNeedsNoTranscriptAndNoAdmission) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  StatsFixture f(/*with_reader=*/false);
  auto empty = f.owner->AgentTokenStats({.today_only = true});
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->today.total, 0);
  // Today is the local day: 23:59 yesterday does not count although its file has today's date.
  f.Add(MainCall(UTCMs(2026, 3, 9, 22, 59), 1000, 0));  // 23:59 +01:00 on 9 March
  f.Add(MainCall(UTCMs(2026, 3, 9, 23, 30), 10, 5));    // 00:30 on 10 March
  Row other_stream = MainCall(UTCMs(2026, 3, 10, 11), 1, 1);
  other_stream.stream = "sidecar:agents";
  other_stream.cache_read = 4;
  f.Add(other_stream);
  f.Add(MainCall(UTCMs(2026, 3, 10, 23), 500, 0));  // 00:00 on 11 March
  auto today = f.owner->AgentTokenStats({.today_only = true});
  ASSERT_THAT(today, IsOk());
  EXPECT_EQ(today->today.total, 17);
  EXPECT_EQ(today->today.cache_read, 4);
  EXPECT_EQ(today->bootstrap, 0);
  EXPECT_FALSE(today->bootstrap_detail.has_value());
  EXPECT_EQ(f.runtime.admissions, 0);
  EXPECT_THAT(f.owner->AgentTokenStats({}).error(), ErrorIs(&kErrTranscriptReaderNotConfigured));
}

TEST(TokenStatsTest, SessionFiguresFromTranscriptAndLedger) {
  ScopedEnv tz("TZ", "UTC");
  const int64_t reset = UTCMs(2026, 3, 10, 8);
  const std::string reset_day =
      "### 08:00 system [kind:reset] [ts:" + std::to_string(reset) + "] [stream:in-app-default]\n";
  auto main = [](int64_t ts, int64_t in, int64_t cache_write, int64_t first_prompt) {
    Row r = MainCall(ts, in, 10);
    r.cache_write = cache_write;
    r.first_prompt = first_prompt;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<std::string> days;
    std::vector<Row> rows;
    std::map<std::string, int64_t> windows;
    int64_t bootstrap, cli_tokens;
    bool cli_known, approx;
    int64_t session_total, fill, model_max;
    std::string model, effort;
    bool warning;
  };
  Row sub = main(UTCMs(2026, 3, 10, 9, 30), 777'777, 0, 9);
  sub.subagent = true;
  sub.model = "claude-haiku-4-5";
  sub.effort = "low";
  Row big = main(UTCMs(2026, 3, 10, 10), 10, 0, 0);
  big.last_context = 80'000;
  big.ctx = 200'000;
  big.effort = "high";
  Row almost = big;
  almost.last_context = 79'999;
  Row codex = big;
  codex.invoker = "codex";
  codex.provider = "openai";
  codex.model = "gpt-5.5";
  Row no_ctx = big;
  no_ctx.ctx = 0;
  no_ctx.last_context = 0;
  no_ctx.last_prompt = 300'000;
  Row before_reset = main(reset - 1, 5'000'000, 0, 123);
  Row no_stream = main(UTCMs(2026, 3, 10, 9), 1, 0, 1);
  no_stream.stream = "";
  Case cases[] = {
      {"a first prompt reported by the CLI",
       {reset_day},
       {main(reset + 1, 40'000, 0, 50'000)},
       {},
       50'000,
       30'000,
       true,
       false,
       40'010,
       40'000,
       0,
       "claude-opus-4-6",
       "",
       false},
      {"a first prompt below the estimates",
       {reset_day},
       {main(reset + 1, 40'000, 0, 15'000)},
       {},
       15'000,
       0,
       true,
       false,
       40'010,
       40'000,
       0,
       "claude-opus-4-6",
       "",
       false},
      {"no first prompt: input and cache writes",
       {reset_day},
       {main(reset + 1, 300, 200, 0)},
       {},
       500,
       0,
       false,
       true,
       310,
       500,
       0,
       "claude-opus-4-6",
       "",
       false},
      {"no usage and no transcript: the estimates", {}, {}, {}, 20'000, 0, false, true, 0, 0, 0, "", "", false},
      {"sub-agents count but decide nothing",
       {reset_day},
       {main(reset + 1, 300, 200, 0), sub, before_reset, no_stream},
       {},
       500,
       0,
       false,
       true,
       310 + 777'787,
       500,
       0,
       "claude-opus-4-6",
       "",
       false},
      {"no reset: the whole ledger is the session",
       {},
       {before_reset},
       {},
       123,
       0,
       true,
       false,
       5'000'010,
       5'000'000,
       0,
       "claude-opus-4-6",
       "",
       false},
      {"a full context warns",
       {reset_day},
       {big},
       {},
       10,
       0,
       false,
       true,
       20,
       80'000,
       200'000,
       "claude-opus-4-6",
       "high",
       true},
      {"just below the threshold",
       {reset_day},
       {almost},
       {},
       10,
       0,
       false,
       true,
       20,
       79'999,
       200'000,
       "claude-opus-4-6",
       "high",
       false},
      {"Codex never warns",
       {reset_day},
       {codex},
       {},
       10,
       0,
       false,
       true,
       20,
       80'000,
       200'000,
       "gpt-5.5",
       "high",
       false},
      {"the runtime's window, and a fill shown at most full",
       {reset_day},
       {no_ctx},
       {{"claude/anthropic/claude-opus-4-6", 200'000}},
       10,
       0,
       false,
       true,
       20,
       200'000,
       200'000,
       "claude-opus-4-6",
       "high",
       true},
      {"an unknown window: no clamp, no warning",
       {reset_day},
       {no_ctx},
       {},
       10,
       0,
       false,
       true,
       20,
       300'000,
       0,
       "claude-opus-4-6",
       "high",
       false},
      {"transcript figures without ledger rows",
       {"### 09:00 agent [kind:turn] [ts:5] [stream:in-app-default] "
        "[in:12] [cache_creation:3] [cache_read:50] [model:m] "
        "[effort:max] [ctx:100]\n"},
       {},
       {},
       15,
       0,
       false,
       true,
       0,
       65,
       100,
       "m",
       "max",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsFixture f;
    f.days = c.days;
    f.runtime.windows = c.windows;
    for (const Row& r : c.rows) f.Add(r);
    auto got = f.owner->AgentTokenStats({});
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->bootstrap, c.bootstrap);
    ASSERT_TRUE(got->bootstrap_detail.has_value());
    EXPECT_EQ(got->bootstrap_detail->identity_tokens, 12'000);
    EXPECT_EQ(got->bootstrap_detail->memory_tokens, 8'000);
    EXPECT_EQ(got->bootstrap_detail->cli_tokens, c.cli_tokens);
    EXPECT_EQ(got->bootstrap_detail->cli_known, c.cli_known);
    EXPECT_EQ(got->bootstrap_approx, c.approx);
    EXPECT_EQ(got->session.total, c.session_total);
    EXPECT_EQ(got->context_fill, c.fill);
    EXPECT_EQ(got->model_max, c.model_max);
    EXPECT_EQ(got->model, c.model);
    EXPECT_EQ(got->effort, c.effort);
    EXPECT_EQ(got->context_refresh_warning, c.warning);
    EXPECT_EQ(f.runtime.admissions, 1);
    EXPECT_EQ(f.runtime.admitted, 0);
  }
}

TEST(TokenStatsTest, FailuresAndMissingParts) {
  ScopedEnv tz("TZ", "UTC");
  {
    StatsFixture f;
    f.runtime.admission_error = base::Error::New("runtime: agent busy");
    EXPECT_THAT(f.owner->AgentTokenStats({}).error(), ErrorText("runtime: agent busy"));
  }
  {
    StatsFixture f;
    f.transcript_error = base::Error::New("memory: read transcript dir: denied");
    EXPECT_THAT(f.owner->AgentTokenStats({}).error(), ErrorText("memory: read transcript dir: denied"));
    EXPECT_EQ(f.runtime.admitted, 0);  // released on the way out
  }
  {
    // A failing estimate or memory store leaves the detail out and the bootstrap as it is.
    StatsFixture f;
    f.policy.estimate = base::Error::New("chat: registry not configured");
    auto got = f.owner->AgentTokenStats({});
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->bootstrap_detail.has_value());
    EXPECT_EQ(got->bootstrap, 0);
    EXPECT_FALSE(got->bootstrap_approx);
    f.runtime.store = nullptr;
    f.policy.estimate = BootstrapEstimate{1, 2};
    got = f.owner->AgentTokenStats({});
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->bootstrap_detail.has_value());
  }
  {
    // Without a policy there is neither a detail nor a warning.
    StatsFixture f(/*with_reader=*/true, /*with_policy=*/false);
    Row r = MainCall(UTCMs(2026, 3, 10, 10), 10, 0);
    r.last_context = 190'000;
    r.ctx = 200'000;
    f.Add(r);
    auto got = f.owner->AgentTokenStats({});
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->context_refresh_warning);
    EXPECT_FALSE(got->bootstrap_detail.has_value());
    EXPECT_EQ(got->context_fill, 190'000);
  }
}

}  // namespace
}  // namespace domain::usage
