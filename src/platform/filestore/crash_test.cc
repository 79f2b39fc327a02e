// A writer killed at any moment never leaves a torn record file behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "base/testing/kill.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/filestore/filestore.h"

namespace platform::filestore {
namespace {

struct Generation {
  int64_t n = 0;
  std::string payload;  // n repeated, so a mix of two records shows
};
TW_JSON_FIELDS(Generation, base::json::Field("n", &Generation::n), base::json::Field("payload", &Generation::payload))

std::string PayloadFor(int64_t n) { return std::string(200000, static_cast<char>('a' + n % 26)); }

TEST(CrashSafetyTest, KilledWriterLeavesOldOrNewRecord) {
  base::testing::TempDir dir;
  std::string path = dir.Join("state.json");
  ASSERT_FALSE(WriteJSONFile(path, Generation{0, PayloadFor(0)}, 0644));

  std::mt19937 rng(12345);
  int64_t last_seen = 0;
  int kills = 0;
  // At least 6 kills however long they take; the deadline only caps the rounds beyond them,
  // so a loaded machine runs each kill slower, never fewer of them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 6 || (kills < 60 && std::chrono::steady_clock::now() < deadline)) {
    // Rewrite the file forever with ever newer generations, reporting each; the kill falls on
    // one of the writes after the first.
    base::Result<std::string> killed = base::testing::KillAtRandomMoment(
        rng, {.max_delay = std::chrono::microseconds(8000)}, [&](base::testing::Progress& p) {
          for (int64_t n = last_seen + 1;; ++n) {
            if (WriteJSONFile(path, Generation{n, PayloadFor(n)}, 0644)) ::_exit(3);
            p.Report();
          }
        });
    ASSERT_THAT(killed, base::testing::IsOk());
    ++kills;

    base::Result<Generation> got = ReadJSONFile<Generation>(path);
    ASSERT_TRUE(got.ok()) << "after kill " << kills << ": " << got.error().Message();
    ASSERT_GE(got->n, last_seen);
    ASSERT_EQ(got->payload, PayloadFor(got->n)) << "mixed record after kill " << kills;
    last_seen = got->n;
  }
  RecordProperty("kills", kills);
  RecordProperty("generations", static_cast<int>(last_seen));
  EXPECT_GT(last_seen, 0) << "the writer never completed a write";
}

}  // namespace
}  // namespace platform::filestore
