/*
 * Checks what GetDashboard answers when an Owner is fed from in-memory sources, and checks the
 * JSON of Compose on its own. The GetDashboard tests fill a World, let Make hand its fakes to an
 * Owner, and read the ViewModel or the error that comes back. The contents of the fakes are shared
 * with the Owner, but the measure function is copied by Make, so it has to be replaced before
 * that. The clock stands at kNow, which keeps the sums for today the same on any day and host.
 */
#include "domain/dashboard/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/dashboard/test_sources.h"

namespace domain::dashboard {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::FakeAgents;
using testing::FakeProviders;
using testing::FakeUsage;

// Goes through sys_days, which counts in UTC and reads no time zone, so the result does not move
// with TZ. The time of day is added to the date's midnight: 2026-03-11 at 15:00 gives
// 1773241200000.
int64_t UTCMs(int y, unsigned m, unsigned d, int h, int min = 0) {
  using namespace std::chrono;
  sys_days date = year(y) / month(m) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h) + minutes(min)).count();
}

const int64_t kNow = UTCMs(2026, 3, 11, 15);
// Six different values, so that two swapped fields would show; 10 is the sum of the first four.
const storage::Sizes kSizes{1, 2, 3, 4, 10, 99};

// The defaults give an Agent that gets a row. Type "assistant" or integrity "broken" keeps it off
// the rows, while "degraded" does not.
AgentSummary Agent(std::string id, std::string name, std::string type = "user", std::string integrity = "healthy") {
  return AgentSummary{std::move(id), std::move(name), std::move(type), Display{"", "", ""}, std::move(integrity)};
}

// The flags for choice, resolution and restart keep their defaults. The readiness cases rely on
// that: a plain record counts as not settled.
CLIVersion CLI(std::string name, bool enabled, bool ready) {
  CLIVersion v;
  v.cli = std::move(name);
  v.enabled = enabled;
  v.ready = ready;
  v.status = "installed";
  return v;
}

// The clock and the providers go in as plain pointers, so a World has to outlive the Owners it
// makes; agents and usage are shared with them.
struct World {
  base::FakeClock clock{base::FromUnixMilli(kNow)};
  std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
  std::shared_ptr<FakeUsage> usage = std::make_shared<FakeUsage>();
  FakeProviders providers;
  std::function<base::Result<storage::Sizes>()> measure = [] { return kSizes; };

  // Without providers the Owner gets a null ProviderSource, which must lead to "not_ready" and an
  // empty CLI list, not to an error.
  Owner Make(bool with_providers = true) {
    return Owner(OwnerOptions{.agents = agents,
                              .available = true,
                              .providers = with_providers ? &providers : nullptr,
                              .usage = usage,
                              .clock = &clock,
                              .measure = measure,
                              .version = "1.2.3"});
  }
};

// Which records count for readiness: before any choice or resolution all of them; after it,
// only those resolved for this process. Disabled records count too, but are not listed.
TEST(DashboardTest, StatusFollowsTheReadinessOfTheCountedCLIs) {
  // Each of these wrappers sets one flag on a copy, so a case shows at the record itself how it
  // differs from a plain one.
  auto confirmed = [](CLIVersion v) {
    v.choice_confirmed = true;
    return v;
  };
  auto resolved = [](CLIVersion v) {
    v.process_resolved = true;
    return v;
  };
  auto restart = [](CLIVersion v) {
    v.restart_required = true;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<CLIVersion> versions;
    const char* status;
    std::vector<std::string> listed;
  };
  // Where codex is resolved and ready beside a merely confirmed claude, codex alone is counted,
  // and that is enough for "running". With a confirmed choice and nothing resolved there is no
  // record left to count, so two ready CLIs still give "not_ready".
  std::vector<Case> cases = {
      {"no record", {}, "not_ready", {}},
      {"none settled, one ready",
       {CLI("claude", true, false), CLI("codex", true, true)},
       "running",
       {"claude", "codex"}},
      {"every CLI disabled", {CLI("claude", false, true), CLI("codex", false, false)}, "running", {}},
      {"confirmed unresolved beside resolved ready",
       {confirmed(CLI("claude", true, true)), resolved(CLI("codex", true, true))},
       "running",
       {"claude", "codex"}},
      {"confirmed, nothing resolved",
       {confirmed(CLI("claude", true, true)), CLI("codex", true, true)},
       "not_ready",
       {"claude", "codex"}},
      {"a restart pending settles it",
       {restart(CLI("claude", true, true)), CLI("pi", true, true)},
       "not_ready",
       {"claude", "pi"}},
      {"resolved but not ready",
       {resolved(CLI("claude", true, false)), CLI("codex", true, true)},
       "not_ready",
       {"claude", "codex"}},
      {"resolved, ready and disabled", {resolved(CLI("claude", false, true))}, "running", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // In the case with no record this is empty, so the Owner asks for a check too; the fake
    // answers with an empty list and the result stays the same.
    w.providers.last = c.versions;
    base::Result<ViewModel> got = w.Make().GetDashboard();
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->status, c.status);
    std::vector<std::string> listed;
    for (const CLIInfo& i : got->clis) listed.push_back(i.name);
    EXPECT_EQ(listed, c.listed);
  }

  World none;
  base::Result<ViewModel> got = none.Make(false).GetDashboard();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->status, "not_ready");
  EXPECT_TRUE(got->clis.empty());
}

TEST(DashboardTest, UnknownVersionsAreCheckedOnceDuringTheRequest) {
  World w;
  // Only the answer to a check is filled in. The last known versions stay empty, which is what
  // makes the Owner ask for one.
  w.providers.checked = {CLI("codex", true, true)};
  base::Result<ViewModel> got = w.Make().GetDashboard();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(w.providers.checks, 1);
  // A request may start a check, but must not force it.
  EXPECT_FALSE(w.providers.forced);
  ASSERT_EQ(got->clis.size(), 1u);
  EXPECT_EQ(got->status, "running");

  // A failed check leaves the list as the check returned it.
  World failing;
  failing.providers.check_error = base::Error::New("npm: offline");
  got = failing.Make().GetDashboard();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(failing.providers.checks, 1);
  EXPECT_TRUE(got->clis.empty());
  EXPECT_EQ(got->status, "not_ready");

  // Known versions are not checked again.
  World known;
  known.providers.last = {CLI("claude", true, false)};
  ASSERT_THAT(known.Make().GetDashboard(), IsOk());
  EXPECT_EQ(known.providers.checks, 0);
}

TEST(DashboardTest, CLIRowsCarryTheRecordWithThePathUnderTheHomeShortened) {
  base::testing::TempDir user;
  // Decides which paths are shortened to "~". It is declared after the directory, so it is
  // destroyed first.
  base::testing::ScopedEnv home("HOME", user.path().c_str());
  World w;
  CLIVersion v = CLI("claude", true, true);
  // The empty strings are left out of the JSON below, as are the unset fields of the second CLI;
  // processResolved is written even when it is false.
  v.providers = {ProviderStatus{"anthropic", "", "authenticated", "", 1000, 11}};
  v.installed = "2.1.347";
  v.latest = "2.2.0";
  v.path = user.Join(".local/bin/claude");
  v.method = "npm";
  v.installations = {Installation{"npm", user.Join(".local/bin/claude"), true, "2.1.347", ""}};
  v.auth_status = "authenticated";
  v.auth_checked_at = 1000;
  v.process_resolved = true;
  v.setup_action = SetupAction{"update_claude", "Update"};
  CLIVersion outside = CLI("codex", true, false);
  // Lies outside HOME, so it has to come out whole.
  outside.path = "/opt/codex/bin/codex";
  outside.status = "missing";
  outside.auth_status = "not_checked";
  w.providers.last = {v, outside};
  base::Result<ViewModel> got = w.Make().GetDashboard();
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->clis.size(), 2u);
  // The installations are copied as they are; only the CLI's own path is shortened.
  EXPECT_EQ(MUST(base::json::Marshal(got->clis[0])),
            "{\"providers\":[{\"provider\":\"anthropic\",\"authStatus\":\"authenticated\",\"authCheckedAt\":1000,"
            "\"modelCount\":11}],\"name\":\"claude\",\"status\":\"installed\",\"installed\":\"2.1.347\","
            "\"latest\":\"2.2.0\",\"path\":\"~/.local/bin/claude\",\"method\":\"npm\",\"installations\":[{\"method\":"
            "\"npm\",\"path\":\"" +
                user.Join(".local/bin/claude") +
                "\",\"resolved\":true,\"version\":\"2.1.347\"}],\"authCheckedAt\":1000,\"authStatus\":"
                "\"authenticated\",\"processResolved\":true,\"setupAction\":{\"op\":\"update_claude\",\"label\":"
                "\"Update\"}}");
  EXPECT_EQ(MUST(base::json::Marshal(got->clis[1])),
            "{\"name\":\"codex\",\"status\":\"missing\",\"path\":\"/opt/codex/bin/codex\",\"authStatus\":"
            "\"not_checked\",\"processResolved\":false}");
}

// The shown Agents, their order and sums on a fixed clock. Today is the UTC day, whatever the
// host's zone: at 15:00 UTC it is already the next day in Kiritimati (UTC+14).
TEST(DashboardTest, RowsAreCountedSummedAndOrderedByLastTurn) {
  // Local time is 05:00 on 12 March here. A local day would begin at 10:00 UTC on the 11th and
  // lose the 1500 tokens main used at 09:00, so the sums below tell the two kinds of day apart.
  base::testing::ScopedEnv tz("TZ", "Pacific/Kiritimati");
  World w;
  // Trimming has to cover Unicode spaces: Main ends in a no-break space, and the name of blank has
  // nothing left after trimming, so its id is shown instead.
  w.agents->list = {Agent("zed", "Zed"),
                    Agent("main", "  Main\u00a0"),
                    Agent("assistant", "Halvor", "assistant"),
                    Agent("broken", "Broken", "user", "broken"),
                    Agent("blank", " \t\u3000 "),
                    Agent("amy", "Amy", "user", "degraded"),
                    Agent("idle", "Idle"),
                    Agent("early", "Early")};
  w.agents->list[0].display = Display{"🦊", "/identity-images/profiles/default/agents/zed/avatar-1.png", "#ff0000"};
  // zed and main share a last turn at 09:00 and zed is listed first, so the expected order shows
  // how a tie is settled: Main before Zed. idle has no entry, reads as zeros and comes last.
  w.agents->stats = {
      {"zed", {3, 5, 1, 100, UTCMs(2026, 3, 11, 9)}},     {"main", {40, 7, 9, 900, UTCMs(2026, 3, 11, 9)}},
      {"blank", {1, 0, 1, 1, UTCMs(2026, 3, 10, 22)}},    {"amy", {2, 1, 1, 1, UTCMs(2026, 3, 11, 14)}},
      {"early", {1, 2, 1, 1, UTCMs(2026, 3, 11, 0, 10)}}, {"broken", {9, 9, 9, 9, kNow}}};
  // idle has an entry with a count of 0, which must not show as in flight.
  w.agents->in_flight = {{"amy", 1}, {"idle", 0}};
  // For main, 1500 + 500 = 2000. The row of blank lies one minute before today's midnight and so
  // falls outside the day.
  w.usage->rows = {{"main", UTCMs(2026, 3, 11, 9), 1500},      {"main", UTCMs(2026, 3, 11, 10), 500},
                   {"blank", UTCMs(2026, 3, 10, 23, 59), 800}, {"early", UTCMs(2026, 3, 11, 0, 10), 300},
                   {"assistant", UTCMs(2026, 3, 11, 1), 4000}, {"broken", UTCMs(2026, 3, 11, 1), 7777},
                   {"amy", UTCMs(2026, 3, 12, 0), 55}};  // tomorrow's row cannot count yet
  // Unreadable usage does not end the request, unlike failing statistics: zed keeps its row, with
  // 0 tokens.
  w.usage->errors = {{"zed", base::Error::New("usage: unreadable ledger")}};

  base::Result<ViewModel> got = w.Make().GetDashboard();
  ASSERT_THAT(got, IsOk());
  std::vector<std::string> order;
  for (const AgentRow& r : got->agents) order.push_back(r.id + ":" + r.name + ":" + std::to_string(r.tokens_today));
  EXPECT_EQ(order, (std::vector<std::string>{"amy:Amy:0", "main:Main:2000", "zed:Zed:0", "early:Early:300",
                                             "blank:blank:0", "idle:Idle:0"}));
  EXPECT_EQ(got->agents_total, 6);
  EXPECT_EQ(got->agents_active, 2);
  // The assistant has no row, yet its 4000 tokens count; the 7777 of the broken Agent do not.
  EXPECT_EQ(got->tokens_today, 4000 + 2000 + 300);
  // These are zed, main, blank, amy and early; the 9 of the broken Agent is left out.
  EXPECT_EQ(got->signals, 5 + 7 + 0 + 1 + 2);
  EXPECT_TRUE(got->agents[0].in_flight);
  EXPECT_FALSE(got->agents.back().in_flight);
  EXPECT_EQ(got->agents[2].display, w.agents->list[0].display);
  EXPECT_EQ(got->agents[1].turns, 40);
  EXPECT_EQ(got->storage, kSizes);
  EXPECT_EQ(got->app_version, "1.2.3");

  // Only the assistant and a broken Agent: no rows, the assistant's tokens alone.
  w.agents->list = {Agent("assistant", "Halvor", "assistant"), Agent("broken", "Broken", "user", "broken")};
  // The usage rows are still those from above, so 7777 tokens of the broken Agent are there to be
  // ignored.
  got = w.Make().GetDashboard();
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->agents.empty());
  EXPECT_EQ(got->agents_total, 0);
  EXPECT_EQ(got->tokens_today, 4000);
}

TEST(DashboardTest, AFailingSourceEndsTheRequest) {
  // make prepares the World and owner builds from it, so a case can also leave out an option that
  // World::Make would set.
  struct Case {
    const char* name;
    std::function<void(World&)> make;
    std::function<Owner(World&)> owner;
    const char* error;
  };
  auto made = [](World& w) { return w.Make(); };
  std::vector<Case> cases = {
      {"no Agent source", [](World&) {},
       [](World& w) { return Owner(OwnerOptions{.available = true, .providers = &w.providers, .usage = w.usage}); },
       "dashboard: runtime not configured"},
      {"not built for a Profile", [](World&) {},
       [](World& w) { return Owner(OwnerOptions{.agents = w.agents, .usage = w.usage}); },
       "dashboard: runtime not configured"},
      {"listing fails", [](World& w) { w.agents->list_error = base::Error::New("agents: read agents: boom"); }, made,
       "agents: read agents: boom"},
      {"one Agent's statistics fail",
       [](World& w) {
         w.agents->list = {Agent("a", "A"), Agent("b", "B")};
         // One failing Agent is enough to end the request, even though a has statistics to give.
         w.agents->stats_errors = {{"b", base::Error::New("agents: stats not configured")}};
       },
       made, "agents: stats not configured"},
      {"a broken Agent's statistics are not read",
       [](World& w) {
         w.agents->list = {Agent("a", "A"), Agent("b", "B", "user", "broken")};
         // b has an error ready, but the expected text is that of measure, so the case fails if
         // the error of b comes back instead.
         w.agents->stats_errors = {{"b", base::Error::New("agents: stats not configured")}};
         w.measure = [] { return base::Result<storage::Sizes>(base::Error::New("open /h/agents: permission denied")); };
       },
       made, "open /h/agents: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Has to run before owner, because Make copies measure as it is at that moment.
    c.make(w);
    EXPECT_THAT(c.owner(w).GetDashboard(), ErrorText(c.error));
  }
  // Matches the sentinel itself, so callers can tell this error apart without comparing its text.
  EXPECT_THAT(Owner(OwnerOptions{}).GetDashboard(), ErrorIs(&kErrRuntimeNotConfigured));
}

TEST(DashboardTest, TheViewKeepsItsKeysAndOrder) {
  // tokensToday is 10: 7 from the row and the 3 passed beside the rows. The string is compared
  // whole, so a moved or renamed key fails here, and an empty CLI list has to be written as [].
  ViewModel v = Compose({AgentRow{"a", "A", Display{}, 5, 7, 1, 2, true}}, 3, {}, kSizes, "0.9", false);
  EXPECT_EQ(MUST(base::json::Marshal(v)),
            "{\"status\":\"not_ready\",\"agentsActive\":1,\"agentsTotal\":1,\"tokensToday\":10,\"signals\":1,"
            "\"agents\":[{\"id\":\"a\",\"name\":\"A\",\"display\":{\"emoji\":\"\",\"avatar\":\"\",\"color\":\"\"},"
            "\"lastTurnTs\":5,\"tokensToday\":7,\"signals\":1,\"turns\":2,\"inFlight\":true}],\"clis\":[],"
            "\"storage\":{\"indexBytes\":1,\"eventLogBytes\":2,\"transcriptBytes\":3,\"voiceModelBytes\":4,"
            "\"totalBytes\":10,\"lastEventMs\":99},\"appVersion\":\"0.9\"}");
}

}  // namespace
}  // namespace domain::dashboard
