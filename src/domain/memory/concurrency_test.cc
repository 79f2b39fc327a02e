// Appends, entity updates, reindexing, rebuilds and reads of one Store on many threads at
// once (scripts/tsan-memory.sh runs these under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/memory/public/store.h"
#include "domain/memory/test_support.h"

namespace domain::memory {
namespace {

using base::testing::IsOk;
using testing::kDay0;
using testing::StoreTest;

// Writers append while one thread reindexes and rebuilds and another searches, counts and walks
// the signals. The exact totals at the end show that no append or entity update was lost or
// doubled on the way.
TEST_F(StoreTest, ConcurrentWritersReadersAndRebuilds) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 40;
  // Atomic because the main thread writes it while the loops below poll it; a plain bool would
  // itself be a data race.
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is copied since the loop variable changes and then goes away; everything
    // else captured by reference outlives the joins below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string body = "writer " + std::to_string(w) + " signal " + std::to_string(i);
        // Each writer has its own block of 40 minutes, so no two signals share a time: writer 2's
        // signal 5 falls on minute 2 * 40 + 5 = 85.
        auto r = store_->AppendSignal({.body = body, .ts = kDay0 + (w * kPerWriter + i) * 60000});
        // A fatal assertion returns from this lambda only, so the other threads run on and the
        // main thread still reaches its joins.
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_THAT(store_->UpdateSignalEntities(r->signal_id, body, std::vector<std::string>{"W" + std::to_string(w)}),
                    IsOk());
      }
    });
  }
  std::thread maintenance([&] {
    while (!done.load()) {
      EXPECT_THAT(store_->Reindex(), IsOk());
      EXPECT_THAT(store_->Rebuild(), IsOk());
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      auto page = store_->SearchSignals({.text_substring = "signal", .limit = 10});
      ASSERT_TRUE(page.ok()) << page.error().Message();
      auto n = store_->CountLiveSignals();
      ASSERT_TRUE(n.ok()) << n.error().Message();
      EXPECT_THAT(store_->SignalsBefore(0, [](const Signal&) { return true; }), IsOk());
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the writers are joined, so both loops run beside them; joining the loops before
  // this would wait forever.
  done = true;
  maintenance.join();
  reader.join();
  EXPECT_EQ(MUST(store_->CountSignals()), kWriters * kPerWriter);
  // The entity was stored as "W1" and is asked for as "w1". The limit of 500 is well over the 40
  // expected, so the page cannot cut the count short.
  EXPECT_EQ(MUST(store_->SearchSignals({.entity = "w1", .limit = 500})).signals.size(),
            static_cast<size_t>(kPerWriter));
}

TEST_F(StoreTest, ConcurrentReadersBesideRepairs) {
  // Seeded before any reader starts, because the readers take element 0 of a search result, and
  // at(0) throws on an empty one.
  for (int i = 0; i < 20; ++i) Add("signal " + std::to_string(i), kDay0 + i * 60000);
  std::atomic<bool> done{false};
  std::thread damager([&] {
    // Rebuilds replace the index under the readers again and again.
    for (int i = 0; i < 5; ++i) {
      // Expectations here don't return on failure: leaving early would skip setting the flag and
      // keep the readers looping.
      EXPECT_THAT(store_->Rebuild(), IsOk());
      std::string id = Add("more " + std::to_string(i), kDay0 + 86400000 + i * 60000);
      EXPECT_FALSE(id.empty());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // A rebuild can fall between the search and the lookup, and the id found must still
        // resolve.
        auto s = store_->GetSignal(MUST(store_->SearchSignals({.limit = 1})).signals.at(0).id);
        ASSERT_TRUE(s.ok()) << s.error().Message();
      }
    });
  }
  damager.join();
  for (auto& t : readers) t.join();
  // 20 seeded signals plus one from each of the 5 rounds.
  EXPECT_EQ(MUST(store_->CountSignals()), 25);
}

TEST_F(StoreTest, ConcurrentTranscriptAppendsAndReads) {
  constexpr int kPerWriter = 30;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const int64_t ts = kDay0 + (w * kPerWriter + i) * 60000;
        ASSERT_THAT(store_->AppendTranscriptTurn({.ts = ts,
                                                  .speaker = "user",
                                                  .stream = "s",
                                                  .body = "w" + std::to_string(w) + " m" + std::to_string(i)}),
                    IsOk());
        // Run ids stay distinct across writers because i stays below 1000: writer 1's entry 4 gets
        // "1004".
        ASSERT_THAT(store_->AppendTranscriptTaskRunReply({.ts = ts + 1,
                                                          .stream = "s",
                                                          .task_id = "t",
                                                          .task_run_id = std::to_string(w * 1000 + i),
                                                          .status = "ok",
                                                          .body = "reply"}),
                    IsOk());
        ASSERT_THAT(store_->AppendTranscriptMarker("s", ts + 2), IsOk());
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      auto page = store_->ReadTranscriptPage({.stream = "s", .limit = 20});
      ASSERT_TRUE(page.ok()) << page.error().Message();
      EXPECT_THAT(store_->ConversationNewestFirst("s", [](const ConversationBlock&) { return true; }), IsOk());
      // Reindexing on the reading thread sets it against the appends still going on in the same
      // stream.
      EXPECT_THAT(store_->Reindex(), IsOk());
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  // Each round leaves three bubbles, turn, reply and marker, so 2 * 30 * 3 = 180, under the limit
  // of 1000.
  EXPECT_EQ(MUST(store_->ReadTranscriptPage({.stream = "s", .limit = 1000})).bubbles.size(), 2u * kPerWriter * 3);
}

}  // namespace
}  // namespace domain::memory
