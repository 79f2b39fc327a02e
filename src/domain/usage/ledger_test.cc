#include "domain/usage/public/ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/usage/test_support.h"
#include "platform/localtime/localtime.h"

namespace domain::usage {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::WriteFileOrDie;
using testing::AppendOrDie;
using ::testing::ElementsAre;
using testing::MakeRow;
using testing::UTCMs;

std::vector<std::string> Models(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r.model);
  return out;
}

TEST(LedgerTest, RowsLandInTheDayFileOfTheirUTCDate) {
  ScopedEnv tz("TZ", "Etc/GMT-2");  // UTC+02:00 all year
  platform::localtime::Zone zone = platform::localtime::Zone::Local();
  TempDir dir;
  // 2026-03-02 01:30 local is 23:30 UTC on 1 March.
  int64_t ts = UTCMs(2026, 3, 1, 23, 30);
  AppendOrDie(dir.path(), MakeRow(ts, "late", 1, 1));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("2026-03-01.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("2026-03-02.jsonl")));

  base::SystemTime day = platform::localtime::Date(base::FromUnixMilli(ts), zone);
  int64_t from = base::UnixMilli(platform::localtime::StartOfDate(day, zone));
  int64_t to = base::UnixMilli(platform::localtime::StartOfDate(day + std::chrono::days(1), zone));
  EXPECT_EQ(from, UTCMs(2026, 3, 1, 22, 0));
  auto rows = ReadRange(dir.path(), from, to);
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(Models(*rows), ElementsAre("late"));

  // The range is half-open: a row at its start counts, one at its end does not.
  AppendOrDie(dir.path(), MakeRow(from, "at-start", 1, 1));
  AppendOrDie(dir.path(), MakeRow(to, "at-end", 1, 1));
  rows = ReadRange(dir.path(), from, to);
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(Models(*rows), ElementsAre("at-start", "late"));

  // A file-name suffix goes between the date and the extension.
  ASSERT_FALSE(AppendRow(dir.path(), "import", MakeRow(ts, "suffixed", 1, 1)));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("2026-03-01-import.jsonl")));
}

TEST(LedgerTest, WrittenLinesKeepTheirKeysAndOmissions) {
  TempDir dir;
  Row bare;
  bare.ts = UTCMs(2026, 3, 1, 12);
  AppendOrDie(dir.path(), bare);
  Row full = MakeRow(bare.ts, "claude-opus-4-6", 10, 5);
  full.turn_id = "trn-1";
  full.subagent = true;
  full.ctx = 200000;
  full.reported_cost_usd = 0.0;  // reported, even when zero
  full.reported_usage.push_back(base::json::RawMessage{R"({"a":1})"});
  full.cost_usd = 0.25;
  full.cost_source = "provider";
  AppendOrDie(dir.path(), full);
  EXPECT_EQ(ReadFileOrDie(dir.Join("2026-03-01.jsonl")),
            "{\"ts\":1772366400000,\"role\":\"\",\"in\":0,\"out\":0}\n"
            "{\"provider\":\"anthropic\",\"ts\":1772366400000,\"turn\":\"trn-1\",\"stream\":\"in-app-default\","
            "\"role\":\"agent\",\"invoker\":\"claude\",\"model\":\"claude-opus-4-6\",\"subagent\":true,\"in\":10,"
            "\"out\":5,\"ctx\":200000,\"reported_cost_usd\":0,\"reported_usage\":[{\"a\":1}],\"cost_usd\":0.25,"
            "\"cost_source\":\"provider\"}\n");
  auto rows = ReadRange(dir.path(), bare.ts, bare.ts + 1);
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_FALSE((*rows)[0].reported_cost_usd.has_value());
  EXPECT_EQ((*rows)[1].reported_cost_usd, 0.0);
  EXPECT_EQ((*rows)[1].turn_id, "trn-1");
}

TEST(LedgerTest, ReadsOnlyDayFilesAndSkipsDamagedLines) {
  TempDir dir;
  int64_t noon = UTCMs(2026, 3, 1, 12);
  auto line = [&](const char* model) {
    return std::string(base::json::Marshal(MakeRow(noon, model, 1, 1)).value()) + "\n";
  };
  WriteFileOrDie(dir.Join("2026-03-01.jsonl"), line("a") + "{\"ts\":17723664, broken\n" + "\n" + line("b"));
  WriteFileOrDie(dir.Join("2026-03-01-other.jsonl"), line("c") + line("d").substr(0, 20));  // cut last line
  WriteFileOrDie(dir.Join("2026-03-01x.jsonl"), line("x1"));
  WriteFileOrDie(dir.Join("2026-02-30.jsonl"), line("x2"));
  WriteFileOrDie(dir.Join("notes.jsonl"), line("x3"));
  WriteFileOrDie(dir.Join("2026-03-01.jsonl.bak"), line("x4"));
  // A folder named like a day file, holding one.
  WriteFileOrDie(dir.Join("2026-03-01-old.jsonl/2026-03-01.jsonl"), line("x5"));
  auto rows = ReadRange(dir.path(), UTCMs(2026, 3, 1), UTCMs(2026, 3, 2));
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT(Models(*rows), ::testing::UnorderedElementsAre("a", "b", "c"));
}

TEST(LedgerTest, FailuresNameWhatFailed) {
  TempDir dir;
  EXPECT_THAT(AppendRow("", "", MakeRow(1, "m", 1, 1)), ErrorIs(&kErrEmptyDir));
  EXPECT_THAT(AppendRow(dir.path(), "", MakeRow(0, "m", 1, 1)), ErrorIs(&kErrRowWithoutTS));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_THAT(ReadRange("", 0, 1).error(), ErrorIs(&kErrEmptyDir));

  // A missing folder is an empty ledger.
  auto none = ReadRange(dir.Join("missing"), 0, UTCMs(2030, 1, 1));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  WriteFileOrDie(dir.Join("plain"), "x");
  EXPECT_THAT(AppendRow(dir.Join("plain/usage"), "", MakeRow(UTCMs(2026, 3, 1), "m", 1, 1)),
              ErrorHasSubstr("usage: append 2026-03-01.jsonl: mkdir "));
  EXPECT_THAT(ReadRange(dir.Join("plain"), 0, 1).error(), ErrorHasSubstr("usage: read dir: open "));

  // A day-file name that leads to a folder cannot be read: the whole read fails.
  std::filesystem::create_directories(dir.Join("elsewhere"));
  std::filesystem::create_directories(dir.Join("usage"));
  AppendOrDie(dir.Join("usage"), MakeRow(UTCMs(2026, 3, 1, 9), "m", 1, 1));
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), dir.Join("usage/2026-03-02.jsonl").c_str()), 0);
  EXPECT_THAT(ReadRange(dir.Join("usage"), UTCMs(2026, 3, 1), UTCMs(2026, 3, 3)).error(),
              ErrorHasSubstr("usage: read " + dir.Join("usage/2026-03-02.jsonl") + ": read "));
}

TEST(LedgerTotalsTest, CostApproximationAndCachePrices) {
  auto row = [](std::string source, int64_t out) {
    Row r;
    r.cost_source = std::move(source);
    r.out = out;
    return r;
  };
  struct Case {
    const char* name;
    Row row;
    bool approx;
  } cases[] = {
      {"allocated", row("allocated", 100), false},           {"provider", row("provider", 100), false},
      {"computed without tokens", row("computed", 0), true}, {"unknown cost, no tokens", row("", 0), false},
      {"unknown cost, one token", row("", 1), true},         {"foreign source, one token", row("guess", 1), true},
  };
  for (const Case& c : cases) {
    Totals t;
    t.Add(c.row);
    EXPECT_EQ(t.cost_approx, c.approx) << c.name;
    EXPECT_EQ(t.rows, 1) << c.name;
  }

  Totals t;
  Row claude = MakeRow(1, "claude-opus-4-6", 10, 5);
  claude.cache_read = 1'000'000;  // 0.50 at list price
  claude.cost_usd = 1.25;
  claude.cost_source = "provider";
  t.Add(claude);
  Row mystery = MakeRow(1, "claude-mystery", 1, 1);
  mystery.cache_write = 1'000'000;
  t.Add(mystery);
  Row fast;
  fast.invoker = "codex";
  fast.model = "gpt-5.5";
  fast.service_tier = "fast";
  fast.cache_read = 1'000'000;  // 0.50, times 2.5
  t.Add(fast);
  EXPECT_NEAR(t.cache_cost_usd, 0.5 + 1.25, 1e-12);
  EXPECT_NEAR(t.cost_usd, 1.25, 1e-12);
  EXPECT_EQ(t.Total(), 17);
  EXPECT_EQ(t.cache_read, 2'000'000);
  EXPECT_EQ(t.cache_write, 1'000'000);
}

TEST(LedgerTest, ReportedContextWindowIsTheNewestMainCallsWindow) {
  TempDir dir;
  int64_t now = UTCMs(2026, 3, 31, 12);
  auto row = [&](int64_t ts, std::string model, int64_t ctx) {
    Row r = MakeRow(ts, std::move(model), 1, 1);
    r.ctx = ctx;
    return r;
  };
  AppendOrDie(dir.path(), row(now - 31LL * 86'400'000, "claude-opus-4-6", 900));  // too old
  AppendOrDie(dir.path(), row(now - 3 * 3'600'000, "claude-opus-4-6[1m]", 1'000'000));
  AppendOrDie(dir.path(), row(now - 2 * 3'600'000, "claude-opus-4-6", 0));  // no window reported
  Row sub = row(now - 3'600'000, "claude-opus-4-6", 111);
  sub.subagent = true;
  AppendOrDie(dir.path(), sub);
  Row entity = row(now - 1'800'000, "claude-opus-4-6", 222);
  entity.role = "entity";
  AppendOrDie(dir.path(), entity);
  Row codex = row(now - 60'000, "claude-opus-4-6", 333);
  codex.invoker = "pi";
  AppendOrDie(dir.path(), codex);

  struct Case {
    const char* invoker;
    const char* provider;
    const char* model;
    int64_t want;
  } cases[] = {
      {"claude", "anthropic", "claude-opus-4-6", 1'000'000},
      {"claude", "anthropic", "claude-opus-4-6[200k]", 1'000'000},
      {"pi", "anthropic", "claude-opus-4-6", 333},
      {"claude", "openai", "claude-opus-4-6", 0},
      {"claude", "anthropic", "claude-sonnet-4-6", 0},
  };
  for (const Case& c : cases) {
    auto got = ReportedContextWindow(dir.path(), c.invoker, c.provider, c.model, now);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want) << c.invoker << " " << c.provider << " " << c.model;
  }
  // Thirty days back and no further: the old row alone is not seen.
  auto old = ReportedContextWindow(dir.path(), "claude", "anthropic", "claude-opus-4-6", now - 3 * 3'600'000 - 1);
  ASSERT_THAT(old, IsOk());
  EXPECT_EQ(*old, 0);
}

}  // namespace
}  // namespace domain::usage
