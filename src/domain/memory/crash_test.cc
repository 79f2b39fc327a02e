// A writer killed at any moment leaves memory that reopens whole: the index passes its
// integrity check and every Signal in the day files is found again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "base/testing/kill.h"
#include "domain/memory/chunk.h"
#include "domain/memory/public/signal.h"
#include "domain/memory/public/store.h"
#include "domain/memory/store_internal.h"
#include "domain/memory/test_support.h"
#include "domain/memory/text.h"
#include "domain/memory/public/transcript.h"

namespace domain::memory {
namespace {

using base::testing::IsOk;
using testing::kDay0;
using testing::QueryFile;

TEST(CrashTest, KilledSignalWriterLeavesMemoryThatReopens) {
  base::testing::TempDir dir;
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  const std::string agent = dir.path() + "/agents/main";
  std::mt19937 rng(4242);
  int kills = 0;
  int64_t next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (kills < 12 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_THAT(
        base::testing::KillAtRandomMoment(
            rng, {.max_delay = std::chrono::microseconds(20000)},
            [&](base::testing::Progress& progress) {
              auto store = Store::OpenAt(root, "main");
              if (!store.ok()) ::_exit(3);
              for (int64_t n = next;; ++n) {
                auto r = (*store)->AppendSignal({.body = "Signal " + std::to_string(n) + " of the crash test",
                                                 .ts = kDay0 + n * 3600000,
                                                 .raw_quotes = {"quote " + std::to_string(n)}});
                if (!r.ok()) ::_exit(4);
                if ((*store)->UpdateSignalEntities(r->signal_id, "Signal " + std::to_string(n) + " of the crash test",
                                                   std::vector<std::string>{"Name" + std::to_string(n)})) {
                  ::_exit(5);
                }
                progress.Report();
              }
            }),
        IsOk());
    ++kills;
    next += 1000;  // the next writer starts on days of its own

    auto store = MUST(Store::OpenAt(root, "main"));
    ASSERT_THAT(store->Reindex(), IsOk()) << "after kill " << kills;
    EXPECT_EQ(QueryFile(agent + "/.index.sqlite", "PRAGMA quick_check"), std::vector<std::string>{"ok"});
    std::set<std::string> ids;
    for (const std::string& rel : MUST(store->SubdirGlob("signals"))) {
      std::string text = base::testing::ReadFileOrDie(agent + "/" + rel);
      for (const RawChunk& c : ChunkSignalsFile(text)) {
        ASSERT_FALSE(c.signal_id.empty()) << "a torn entry in " << rel << ": " << c.content;
        ids.insert(c.signal_id);
      }
    }
    for (const std::string& id : ids) {
      base::Result<Signal> s = store->GetSignal(id);
      ASSERT_TRUE(s.ok()) << s.error().Message();
    }
    EXPECT_EQ(MUST(store->CountSignals()), static_cast<int64_t>(ids.size()));
    ASSERT_THAT(store->Close(), IsOk());
  }
  EXPECT_GT(kills, 3);
}

// Appends turns, markers and task replies, telling the parent after each completed one.
[[noreturn]] void TranscriptWriter(const platform::paths::ProfileRoot& root, int64_t first,
                                   base::testing::Progress& progress) {
  auto store = Store::OpenAt(root, "main");
  if (!store.ok()) ::_exit(3);
  for (int64_t n = first;; ++n) {
    const int64_t ts = kDay0 + n * 600000;  // many entries a day, a new day file now and then
    base::Error err;
    switch (n % 4) {
      case 0:
        err = (*store)->AppendTranscriptTurn(
            {.ts = ts, .speaker = "user", .stream = "s", .body = "entry " + std::to_string(n) + "\nsecond line"});
        break;
      case 1:
        err = (*store)->AppendTranscriptTurn({.ts = ts,
                                              .speaker = "agent",
                                              .stream = "s",
                                              .body = "entry " + std::to_string(n) + std::string(3000, '.'),
                                              .turn_id = "trn-" + std::to_string(n)});
        break;
      case 2:
        err = (*store)->AppendTranscriptMarker("s", ts);
        break;
      default:
        err = (*store)->AppendTranscriptTaskRunReply({.ts = ts,
                                                      .stream = "s",
                                                      .task_id = "t",
                                                      .task_run_id = "r" + std::to_string(n),
                                                      .status = "ok",
                                                      .body = "entry " + std::to_string(n)});
    }
    if (err) ::_exit(4);
    progress.Report(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
  }
}

TEST(CrashTest, KilledTranscriptWriterLeavesWholeEntries) {
  base::testing::TempDir dir;
  auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
  const std::string agent = dir.path() + "/agents/main";
  std::mt19937 rng(77);
  int64_t next = 0;
  std::set<int64_t> completed;
  for (int kill = 0; kill < 8; ++kill) {
    // Two entries before the kill, however slow the machine: the kill then falls on a writer
    // that is well into its run, and the rounds together complete more than one entry each.
    base::Result<std::string> reported = base::testing::KillAtRandomMoment(
        rng, {.reported_before = 2 * sizeof(int64_t), .max_delay = std::chrono::microseconds(20000)},
        [&](base::testing::Progress& progress) { TranscriptWriter(root, next, progress); });
    ASSERT_THAT(reported, IsOk());
    ASSERT_EQ(reported->size() % sizeof(int64_t), 0u);
    for (size_t at = 0; at < reported->size(); at += sizeof(int64_t)) {
      int64_t n;
      std::memcpy(&n, reported->data() + at, sizeof n);
      completed.insert(n);
      next = std::max(next, n + 1);
    }
    next += 1;  // the entry being written when killed may or may not be there

    // Every completed entry reads back whole, and nothing else is there.
    auto store = MUST(Store::OpenAt(root, "main"));
    std::set<int64_t> seen;
    int dividers = 0;
    for (const Bubble& b : MUST(store->ReadTranscriptPage({.stream = "s", .limit = 1000000})).bubbles) {
      if (b.kind == "divider") {
        ++dividers;
        continue;
      }
      ASSERT_EQ(b.body.rfind("entry ", 0), 0u) << b.body;
      int64_t id = std::stoll(b.body.substr(6));
      const std::string want = "entry " + std::to_string(id) +
                               (id % 4 == 0   ? "\nsecond line"
                                : id % 4 == 1 ? std::string(3000, '.')
                                              : "");
      ASSERT_EQ(b.body, want);
      seen.insert(id);
    }
    for (int64_t id : completed) {
      if (id % 4 != 2) {
        ASSERT_TRUE(seen.count(id)) << "entry " << id << " was lost";
      }
    }
    // After a Reindex the index is in step with every day file.
    ASSERT_THAT(store->Reindex(), IsOk());
    for (const std::string& rel : MUST(store->SubdirGlob("memory"))) {
      std::string text = base::testing::ReadFileOrDie(agent + "/" + rel);
      std::vector<std::string> rows = QueryFile(agent + "/.index.sqlite",
                                                "SELECT f.hash, c.offset, c.length FROM chunks c JOIN files f ON "
                                                "f.id = c.file_id WHERE f.path = '" +
                                                    rel + "'");
      EXPECT_EQ(rows.size(), ChunkTranscriptFile(text).size()) << rel;
      for (const std::string& row : rows) {
        ASSERT_EQ(row.substr(0, 64), HashBytes(text)) << rel;
      }
    }
    ASSERT_THAT(store->Close(), IsOk());
  }
  EXPECT_GT(completed.size(), 8u);
}

// An append cut short at a chosen byte, as a kill during the write cuts it: the file size
// limit stops the writing process with SIGXFSZ once `cut` bytes of the new text are written.
// The nastiest cut ends at a line break of the body, where what is there reads as a whole,
// shorter entry. The next open of the Store takes the cut entry away.
TEST(CrashTest, AppendCutAtAnyByteIsTakenAwayOnOpen) {
  const TranscriptTurn first{.ts = kDay0 + 1000, .speaker = "user", .stream = "s", .body = "first"};
  TranscriptTurn second{
      .ts = kDay0 + 2000, .speaker = "agent", .stream = "s", .body = "entry 1\nsecond line", .turn_id = "trn-1"};
  const std::string header = FormatTranscriptTurn(second).header;
  const std::string text = "\n" + header + "\nentry 1\nsecond line\n";
  struct Case {
    std::string name;
    size_t cut;             // bytes of the new text written
    bool next_day = false;  // the entry starts a day file of its own
  };
  const Case cases[] = {
      {"after the separator", 1},
      {"inside the header", 1 + header.size() / 2},
      {"after the header line", header.size() + 2},
      {"after the first body line", header.size() + 2 + 8},
      {"inside the last line", header.size() + 2 + 11},
      {"before the final line break", text.size() - 1},
      // (The limit holds for every file: a cut under 24 bytes would stop the append's own
      // small intent record first.)
      {"inside the day heading of a new day file", 24, true},
      {"after the day heading of a new day file", 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    auto root = MUST(platform::paths::NewProfileRoot(dir.path()));
    const std::string memory = dir.path() + "/agents/main/memory/";
    const std::string day = memory + (c.next_day ? "2025-01-02.md" : "2025-01-01.md");
    second.ts = kDay0 + (c.next_day ? 86400000 : 0) + 2000;
    {
      auto store = MUST(Store::OpenAt(root, "main"));
      ASSERT_THAT(store->AppendTranscriptTurn(first), IsOk());
      ASSERT_THAT(store->Close(), IsOk());
    }
    const std::string before = c.next_day ? "" : base::testing::ReadFileOrDie(day);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = Store::OpenAt(root, "main");
      if (!store.ok()) ::_exit(3);
      ::signal(SIGXFSZ, SIG_DFL);
      rlimit limit{};
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      limit.rlim_cur = before.size() + c.cut;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
      (void)(*store)->AppendTranscriptTurn(second);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "writer ended with status " << status;
    ASSERT_NE(base::testing::ReadFileOrDie(day), before) << "the cut left nothing to take away";

    auto store = MUST(Store::OpenAt(root, "main"));
    if (c.next_day) {
      EXPECT_FALSE(internal::Exists(day));
    } else {
      EXPECT_EQ(base::testing::ReadFileOrDie(day), before);
    }
    std::vector<Bubble> bubbles = MUST(store->ReadTranscriptPage({.stream = "s", .limit = 100})).bubbles;
    ASSERT_EQ(bubbles.size(), 1u);
    EXPECT_EQ(bubbles[0].body, "first");
    // The next writer's entry follows whole.
    ASSERT_THAT(store->AppendTranscriptTurn(second), IsOk());
    bubbles = MUST(store->ReadTranscriptPage({.stream = "s", .limit = 100})).bubbles;
    ASSERT_EQ(bubbles.size(), 2u);
    EXPECT_EQ(bubbles[1].body, "entry 1\nsecond line");
    if (!c.next_day) {
      EXPECT_EQ(base::testing::ReadFileOrDie(day), before + text);
    }
    ASSERT_THAT(store->Close(), IsOk());
  }
}

}  // namespace
}  // namespace domain::memory
