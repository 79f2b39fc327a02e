// A writer killed at any moment leaves memory that reopens whole: the index passes its
// integrity check and every Signal in the day files is found again.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>

#include "domain/memory/chunk.h"
#include "domain/memory/signal.h"
#include "domain/memory/store.h"
#include "domain/memory/test_support.h"
#include "domain/memory/text.h"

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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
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
        char b = 1;
        (void)!::write(ready[1], &b, 1);
      }
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the writer made no progress";
    ::usleep(rng() % 20000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char buf[4096];
    while (::read(ready[0], buf, sizeof buf) > 0) {
    }
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;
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
[[noreturn]] void TranscriptWriter(const platform::paths::ProfileRoot& root, int64_t first, int ready_fd) {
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
    (void)!::write(ready_fd, &n, sizeof n);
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
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      TranscriptWriter(root, next, ready[1]);
    }
    ::close(ready[1]);
    pollfd pfd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the writer made no progress";
    ::usleep(rng() % 20000);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    int64_t n;
    while (::read(ready[0], &n, sizeof n) == sizeof n) {
      completed.insert(n);
      next = std::max(next, n + 1);
    }
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;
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

}  // namespace
}  // namespace domain::memory
