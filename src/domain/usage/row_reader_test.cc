#include "domain/usage/row_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/json.h"
#include "base/testing/temp_dir.h"

namespace domain::usage::internal {
namespace {

// What the JSON-lines scan of the codec makes of a line: a Row, or nothing.
std::optional<Row> ByCodec(std::string_view line) {
  base::Result<base::json::Value> v = base::json::Parse(line);
  if (!v.ok()) return std::nullopt;
  Row row;
  if (base::json::Decode(*v, row)) return std::nullopt;
  return row;
}

std::optional<Row> ByReader(std::string_view line) {
  Row row;
  row.model = "left over from an earlier line";
  if (!DecodeRowLine(line, row)) return std::nullopt;
  return row;
}

const char kFull[] =
    R"({"invoker_version":"2.1.347","session_id":"s-1","provider":"anthropic","profile_id":"default","ts":1772366400000,)"
    R"("turn":"trn-1","stream":"in-app-default","task_id":"task_1","task_run_id":"run_1","origin":"scheduled",)"
    R"("chat_notification_kind":"k","chat_notification_id":"i","chat_notification_target":"t","role":"agent",)"
    R"("invoker":"claude","model":"claude-opus-4-6[1m]","effort":"high","service_tier":"fast","err":true,"subagent":true,)"
    R"("in":10,"out":-5,"cache_read":3,"cache_write":4,"first_prompt":5,"last_prompt":6,"last_context":7,"ctx":200000,)"
    R"("latency_ms":1234,"reported_cost_usd":0,"reported_usage":[{"a":[1,2.5e3,true,null,"x"]},"s",{}],)"
    R"("cost_usd":1.25e-3,"cost_source":"provider"})"
    "\n";

TEST(RowReaderTest, PlainLinesDecodeAsTheCodecDecodesThem) {
  const char* lines[] = {
      kFull,
      R"({"ts":1,"role":"","in":0,"out":0})",
      R"({})",
      " {\"out\" : 2 , \"in\":1,\"ts\":5}\r\n",
      R"({"model":"a","model":"b","cost_usd":-0.5,"reported_cost_usd":1E2})",
      R"({"reported_usage":[]})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Row fast;
    EXPECT_TRUE(DecodeRowFast(line, fast));
    std::optional<Row> codec = ByCodec(line);
    ASSERT_TRUE(codec.has_value());
    EXPECT_TRUE(fast == *codec);
    EXPECT_TRUE(ByReader(line) == codec);
  }
  Row full;
  ASSERT_TRUE(DecodeRowFast(kFull, full));
  EXPECT_EQ(full.model, "claude-opus-4-6[1m]");
  EXPECT_EQ(full.out, -5);
  EXPECT_EQ(full.reported_cost_usd, 0.0);
  ASSERT_EQ(full.reported_usage.size(), 3u);
  EXPECT_EQ(full.reported_usage[0].text, R"({"a":[1,2.5e3,true,null,"x"]})");
  EXPECT_DOUBLE_EQ(full.cost_usd, 0.00125);
}

TEST(RowReaderTest, OtherLinesAreLeftToTheCodec) {
  const char* lines[] = {
      R"({"model":"caf\u00e9","ts":1})",       // an escape
      "{\"model\":\"caf\xc3\xa9\",\"ts\":1}",  // UTF-8
      "{\"model\":\"\xff\",\"ts\":1}",         // invalid UTF-8
      R"({"model":"a<b","ts":1})",             // kept, though the codec would escape it in raw values
      R"({"TS":7,"In":1})",                    // keys matched regardless of case
      R"({"ts":1,"unknown":{"deep":[1,2]}})",  // an unknown key
      R"({"ts":null,"model":null})",           // null leaves a value as it is
      R"({"ts":1e3})",                         // not an integer
      R"({"ts":1.0})",
      R"({"ts":"1"})",
      R"({"ts":99999999999999999999})",  // out of range
      R"({"cost_usd":1e999})",
      R"({"err":1})",
      R"({"reported_usage":[ {"a":1} ]})",  // white space inside a raw value
      R"({"reported_usage":[{"a":"<"}]})",
      R"({"reported_usage":[null]})",
      R"({"reported_usage":{}})",
      R"({"ts":1} x)",
      R"({"ts":1}{"ts":2})",
      R"({"ts":01})",
      R"({"ts":-})",
      R"({"ts":1,})",
      R"({"ts":1)",
      R"([1])",
      "",
      "\n",
      "{\"model\":\"tab\there\"}",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::optional<Row> codec = ByCodec(line);
    std::optional<Row> reader = ByReader(line);
    EXPECT_EQ(reader.has_value(), codec.has_value());
    if (reader && codec) {
      EXPECT_TRUE(*reader == *codec);
    }
  }
}

// Damaged copies of a full line: the reader and the codec always agree.
TEST(RowReaderTest, DamagedLinesAgreeWithTheCodec) {
  std::mt19937 rng(20260311);
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\tnrufalsx<\xc3\xa9";
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = kFull;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line.erase(at, 1);
          break;
        case 1:
          line.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          line[at] = alphabet[rng() % alphabet.size()];
      }
    }
    std::optional<Row> codec = ByCodec(line);
    std::optional<Row> reader = ByReader(line);
    ASSERT_EQ(reader.has_value(), codec.has_value()) << line;
    if (codec) {
      ASSERT_TRUE(*reader == *codec) << line;
      ++decoded;
    }
  }
  EXPECT_GT(decoded, 1000);  // the damage left many lines whole enough to decode
}

TEST(RowReaderTest, ScanSkipsWhatIsNotARow) {
  base::testing::TempDir dir;
  std::string big = R"({"ts":3,"model":")" + std::string(kMaxRowLine, 'x') + "\"}\n";
  base::testing::WriteFileOrDie(dir.Join("d.jsonl"), std::string(R"({"ts":1})") + "\nnot json\n" + big + R"({"ts":4})");
  std::vector<int64_t> seen;
  ASSERT_FALSE(ScanRows(dir.Join("d.jsonl"), [&](Row& r) -> base::Error {
    seen.push_back(r.ts);
    return {};
  }));
  EXPECT_THAT(seen, ::testing::ElementsAre(1, 4));
  EXPECT_FALSE(ScanRows(dir.Join("missing.jsonl"), [](Row&) -> base::Error { return {}; }));
}

}  // namespace
}  // namespace domain::usage::internal
