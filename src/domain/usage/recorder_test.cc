#include "domain/usage/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/usage/test_support.h"

namespace domain::usage {
namespace {

namespace inv = platform::invokers;
using base::testing::IsOk;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::UTCMs;

const int64_t kNow = UTCMs(2026, 3, 10, 9, 30);

class FakeProfiles : public ProfileResolver {
 public:
  std::map<std::string, std::string> roots;
  base::Result<ResolvedProfile> Resolve(std::string_view id) override {
    auto it = roots.find(std::string(id));
    if (it == roots.end()) return base::Errorf("profiles: Profile not found: {}", id);
    return ResolvedProfile{it->first, it->second};
  }
};

// One CLI's answer, as its adapter hands it to the event log's wrapper.
class CannedInvoker : public inv::Invoker {
 public:
  CannedInvoker(std::string name, inv::Outcome outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  inv::Outcome Invoke(const base::Context&, const inv::Request&) override { return outcome_; }
  std::string Name() const override { return name_; }
  bool SupportsAgentRole() const override { return true; }

 private:
  std::string name_;
  inv::Outcome outcome_;
};

// Rows of a folder as "model cost source [sub]" lines.
std::vector<std::string> Summary(const std::string& dir) {
  auto rows = ReadRange(dir, 0, UTCMs(2100, 1, 1));
  EXPECT_THAT(rows, IsOk());
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const Row& r : *rows) {
    out.push_back(fmt::format("{} {:.4f} {}{}", r.model, r.cost_usd, r.cost_source.empty() ? "-" : r.cost_source,
                              r.subagent ? " sub" : ""));
  }
  return out;
}

struct Fixture {
  TempDir tmp;
  ScopedEnv home{"TARNWICK_HOME", tmp.Join("home").c_str()};
  FakeProfiles profiles;
  Recorder recorder = NewProfileRecorder(ProfileUsageDir(profiles));
  std::string work_usage(std::string_view agent) { return tmp.Join("work/agents/" + std::string(agent) + "/usage"); }
  std::string home_usage(std::string_view agent) { return tmp.Join("home/agents/" + std::string(agent) + "/usage"); }
  Fixture() { profiles.roots["work"] = tmp.Join("work"); }
};

TEST(RecorderTest, WritesRowsFromEachCLIsRecordedResponse) {
  Fixture f;
  auto log = eventlog::Log::Open(f.tmp.Join("events"), {eventlog::WithClock([] { return kNow; })});
  ASSERT_THAT(log, IsOk());
  auto unsubscribe = (*log)->Subscribe([&](const eventlog::Event& ev) { f.recorder.HandleEvent(ev); });

  auto call = [&](inv::Invoker& invoker, std::string provider, std::string model, std::string tier, std::string turn) {
    inv::Request req;
    req.provider = std::move(provider);
    req.role = std::string(inv::kRoleAgent);
    req.model = std::move(model);
    req.service_tier = std::move(tier);
    eventlog::Context ctx{.profile_id = "work", .agent_id = "main", .stream = "in-app-default", .turn_id = turn};
    eventlog::Recorded got = eventlog::Logged(base::Context::Background(), log->get(), invoker, ctx, req);
    EXPECT_FALSE(got.request_id.empty());
  };

  // Claude Code: the CLI's total for the turn, which includes its sub-agent's tokens.
  inv::Outcome claude;
  claude.response.invoker_version = "2.1.347";
  claude.response.session_id = "s-1";
  claude.response.usage = {.input_tokens = 60'000, .context_window = 200'000, .first_round_prompt_tokens = 50'000};
  claude.response.cost_usd = 1.00;
  claude.response.cost_reported = true;
  claude.response.reported_cost_usd = 1.00;
  claude.response.reported_usage.push_back(base::json::RawMessage{R"({"input_tokens":60000})"});
  claude.response.subagent_usage.push_back({"claude-haiku-4-5", {.input_tokens = 100'000}, true});
  CannedInvoker claude_cli("claude", claude);
  call(claude_cli, "anthropic", "claude-opus-4-6", "", "trn-1");

  // Codex prices nothing itself; the fast tier of gpt-5.5 costs 2.5 times the table price.
  inv::Outcome codex;
  codex.response.usage = {.input_tokens = 1'000'000};
  CannedInvoker codex_cli("codex", codex);
  call(codex_cli, "openai", "gpt-5.5", "fast", "trn-2");

  // Pi passes on its own figure without flagging it; a call without one has no known cost.
  inv::Outcome pi;
  pi.response.usage = {.input_tokens = 10, .output_tokens = 20};
  pi.response.cost_usd = 0.02;
  CannedInvoker pi_cli("pi", pi);
  call(pi_cli, "openrouter", "kimi-k2", "", "trn-3");
  inv::Outcome pi_free;
  pi_free.response.usage = {.input_tokens = 7, .output_tokens = 8, .cache_read_tokens = 9};
  pi_free.error = base::Error::New("pi: terminal provider failure");
  CannedInvoker pi_free_cli("pi", pi_free);
  call(pi_free_cli, "openrouter", "kimi-k2", "", "trn-4");
  unsubscribe();

  EXPECT_THAT(Summary(f.work_usage("main")),
              ElementsAre("claude-opus-4-6 0.7500 allocated", "claude-haiku-4-5 0.2500 allocated sub",
                          "gpt-5.5 12.5000 computed", "kimi-k2 0.0200 provider", "kimi-k2 0.0000 -"));
  auto rows = ReadRange(f.work_usage("main"), 0, UTCMs(2100, 1, 1));
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 5u);
  const Row& main = (*rows)[0];
  EXPECT_EQ(main.ts, kNow);
  EXPECT_EQ(main.profile_id, "work");
  EXPECT_EQ(main.turn_id, "trn-1");
  EXPECT_EQ(main.stream, "in-app-default");
  EXPECT_EQ(main.role, "agent");
  EXPECT_EQ(main.invoker, "claude");
  EXPECT_EQ(main.provider, "anthropic");
  EXPECT_EQ(main.invoker_version, "2.1.347");
  EXPECT_EQ(main.session_id, "s-1");
  EXPECT_EQ(main.ctx, 200'000);
  EXPECT_EQ(main.first_prompt, 50'000);
  EXPECT_EQ(main.reported_cost_usd, 1.00);
  ASSERT_EQ(main.reported_usage.size(), 1u);
  EXPECT_EQ(main.reported_usage[0].text, R"({"input_tokens":60000})");
  const Row& sub = (*rows)[1];
  EXPECT_EQ(sub.turn_id, "trn-1");
  EXPECT_EQ(sub.session_id, "s-1");
  EXPECT_EQ(sub.ctx, 0);
  EXPECT_FALSE(sub.reported_cost_usd.has_value());
  EXPECT_EQ((*rows)[2].service_tier, "fast");
  EXPECT_FALSE((*rows)[3].err);
  EXPECT_TRUE((*rows)[4].err);
  EXPECT_EQ((*rows)[4].cache_read, 9);
}

TEST(RecorderTest, EventsAndTheirRows) {
  struct Case {
    const char* name;
    const char* kind;
    const char* profile;
    const char* agent;
    const char* data;
    std::vector<std::string> rows;  // of the Agent's folder under the Profile (or the home)
    const char* log;                // a line that must be logged, or ""
  } cases[] = {
      {"a request", "invoker.request", "work", "main", R"({"role":"agent","input_tokens":5})", {}, ""},
      {"no Agent",
       "invoker.response",
       "work",
       "",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","input_tokens":5})",
       {},
       ""},
      {"no usage at all",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","text":"hi"})",
       {},
       ""},
      {"a reported zero",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","reported_cost_usd":0})",
       {"claude-opus-4-6 0.0000 computed"},
       ""},
      {"sub-agents only",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","subagent_usage":[)"
       R"({"model":"claude-haiku-4-5","input_tokens":1000000},{"model":"claude-x","output_tokens":3}]})",
       {"claude-haiku-4-5 1.0000 computed sub", "claude-x 0.0000 - sub"},
       ""},
      {"a positive cost counts as reported",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","input_tokens":1,"cost_usd":2})",
       {"claude-opus-4-6 2.0000 provider"},
       ""},
      {"a part the total does not include",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","input_tokens":60000,"cost_usd":1,)"
       R"("cost_reported":true,"subagent_usage":[{"model":"claude-haiku-4-5","input_tokens":100000}]})",
       {"claude-opus-4-6 1.0000 provider", "claude-haiku-4-5 0.1000 computed sub"},
       ""},
      {"an included part without a price",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","input_tokens":60000,"cost_usd":1,)"
       R"("cost_reported":true,"subagent_usage":[{"model":"claude-x","input_tokens":1,"cost_included":true}]})",
       {"claude-opus-4-6 1.0000 provider", "claude-x 0.0000 - sub"},
       ""},
      {"outside any Profile",
       "invoker.response",
       "",
       "assistant",
       R"({"role":"assistant","invoker":"claude","model":"claude-opus-4-6","output_tokens":100000})",
       {"claude-opus-4-6 2.5000 computed"},
       ""},
      {"a removed Profile",
       "invoker.response",
       "gone",
       "main",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","output_tokens":1})",
       {},
       "usage: resolve dir for agent \"main\": profiles: Profile not found: gone"},
      {"an invalid Agent id",
       "invoker.response",
       "work",
       "../x",
       R"({"role":"agent","invoker":"claude","model":"claude-opus-4-6","output_tokens":1})",
       {},
       "usage: resolve dir for agent \"../x\": paths: invalid agent id \"../x\""},
      {"data that is not JSON",
       "invoker.response",
       "work",
       "main",
       R"({"role":"agent",)",
       {},
       "usage: decode invoker.response ev-test: "},
      {"data of another shape",
       "invoker.response",
       "work",
       "main",
       R"({"input_tokens":"many"})",
       {},
       "usage: decode invoker.response ev-test: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogCapture log;
    eventlog::Event ev;
    ev.ts = kNow;
    ev.id = "ev-test";
    ev.kind = c.kind;
    ev.profile_id = c.profile;
    ev.agent_id = c.agent;
    ev.data.text = c.data;
    f.recorder.HandleEvent(ev);
    std::string agent = *c.agent ? c.agent : "main";
    std::string dir = *c.profile ? f.work_usage(agent) : f.home_usage(agent);
    if (agent != "../x") {
      EXPECT_EQ(Summary(dir), c.rows);
    }
    bool logged = *c.log == '\0';
    for (const std::string& line : log.Lines()) logged = logged || line.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << "expected in the log: " << c.log << "\ngot: " << ::testing::PrintToString(log.Lines());
  }
}

TEST(RecorderTest, AFailedAppendIsLoggedAndTheNextRowStillTried) {
  Fixture f;
  LogCapture log;
  // The usage folder's place is taken by a file: every append fails.
  base::testing::WriteFileOrDie(f.work_usage("main"), "not a folder");
  eventlog::Event ev;
  ev.ts = kNow;
  ev.id = "ev-1";
  ev.kind = "invoker.response";
  ev.profile_id = "work";
  ev.agent_id = "main";
  ev.data.text = R"({"role":"agent","invoker":"claude","model":"m","input_tokens":1,"subagent_usage":[{"model":"s"}]})";
  f.recorder.HandleEvent(ev);
  int failures = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("usage: append row for agent \"main\": usage: append 2026-03-10.jsonl: ") != std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace domain::usage
