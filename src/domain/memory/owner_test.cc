// The memory Owner over real Stores, through a runtime that can refuse admission.

#include "domain/memory/owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"
#include "domain/memory/test_support.h"

namespace domain::memory {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

inline constexpr base::Sentinel kErrBusy{"runtime: agent busy"};

// Counts what the Owner asks for, so tests can check that admission was released (held), whom it
// was for (admitted), and whether a Store was requested at all (store_calls).
class FakeRuntime final : public MemoryRuntime {
 public:
  explicit FakeRuntime(platform::paths::ProfileRoot root) : root_(std::move(root)) {}
  base::Result<base::Registration> AcquireRead(std::string_view agent_id) override {
    // Refuses before recording anything, so `admitted` lists only granted admissions.
    if (busy) return kErrBusy;
    admitted.push_back(std::string(agent_id));
    ++held;
    return base::Registration([this] { --held; });
  }
  // Opens the Store on first use and keeps ownership in stores_; the returned pointer lives as
  // long as this runtime.
  base::Result<Store*> MemoryStore(std::string_view agent_id) override {
    ++store_calls;
    auto& s = stores_[std::string(agent_id)];
    if (!s) s = TRY(Store::OpenAt(root_, agent_id));
    return s.get();
  }
  bool busy = false;
  int held = 0;
  int store_calls = 0;
  std::vector<std::string> admitted;

 private:
  platform::paths::ProfileRoot root_;
  std::map<std::string, std::unique_ptr<Store>> stores_;
};

class MemoryOwnerTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_;
  FakeRuntime runtime_{platform::paths::NewProfileRoot(dir_.path()).value()};
  Owner owner_{&runtime_};
};

TEST_F(MemoryOwnerTest, ReadTranscriptDay) {
  const std::string day_text = "## 2025-03-02 [kind:day]\n\n### 10:00 user [ts:1] <b>hi</b>\n";
  base::testing::WriteFileOrDie(dir_.path() + "/agents/main/memory/2025-03-02.md", day_text);
  // An empty Agent id reads "main"; the bytes come back as stored.
  EXPECT_EQ(MUST(owner_.ReadTranscriptDay("", "2025-03-02")), day_text);
  // The empty id has become "main" before admission is asked for, not just before the Store is
  // opened.
  EXPECT_EQ(runtime_.admitted, std::vector<std::string>{"main"});
  EXPECT_EQ(runtime_.held, 0) << "admission released";
  // A day without file is empty, not an error.
  EXPECT_EQ(MUST(owner_.ReadTranscriptDay("main", "2025-03-03")), "");
  // A folder in the file's place is a read error.
  std::filesystem::create_directories(dir_.path() + "/agents/main/memory/2025-03-04.md");
  // On Linux a folder opens read-only without error and only the read fails, so this reaches the
  // read loop's error branch and then checks that admission is released there too.
  EXPECT_THAT(owner_.ReadTranscriptDay("main", "2025-03-04"),
              base::testing::ErrorHasSubstr("memory: read transcript: "));
  EXPECT_EQ(runtime_.held, 0);
}

TEST_F(MemoryOwnerTest, MalformedDaysAreRefusedBeforeAnythingIsRead) {
  EXPECT_THAT(owner_.ReadTranscriptDay("main", ""), ErrorIs(&kErrEmptyDay));
  // Covers wrong lengths, path pieces, month 13, day 00, non-ASCII digits, and slashes in an
  // otherwise well-sized date.
  for (std::string day : {"2025-1-01", "../x", "2025-01-01/..", "2025-13-01", "2025-01-00", "２０２５-01-01",
                          "2025-01-01.md", "2025/01/01"}) {
    EXPECT_THAT(owner_.ReadTranscriptDay("main", day), ErrorIs(&kErrInvalidDay)) << day;
  }
  EXPECT_THAT(owner_.ReadTranscriptDay("main", "../x"), ErrorText("memory: invalid day \"../x\": want YYYY-MM-DD"));
  EXPECT_EQ(runtime_.store_calls, 0);
  EXPECT_TRUE(runtime_.admitted.empty());
}

TEST_F(MemoryOwnerTest, RefusedAdmissionTouchesNoStore) {
  runtime_.busy = true;
  EXPECT_THAT(owner_.ReadTranscriptDay("main", "2025-03-02"), ErrorIs(&kErrBusy));
  EXPECT_THAT(owner_.Rebuild("main"), ErrorIs(&kErrBusy));
  EXPECT_EQ(runtime_.store_calls, 0);
  Owner bare(nullptr);
  EXPECT_THAT(bare.Rebuild("main"), ErrorIs(&kErrRuntimeNotConfigured));
  // The day is empty as well, so this shows that the missing runtime is reported first.
  EXPECT_THAT(bare.ReadTranscriptDay("main", ""), ErrorIs(&kErrRuntimeNotConfigured));
}

TEST_F(MemoryOwnerTest, RebuildReplacesADamagedIndex) {
  Store* store = MUST(runtime_.MemoryStore("main"));
  Signal s;
  s.body = "prefers mornings";
  s.ts = 1735689600000;
  ASSERT_THAT(store->AppendSignal(s), IsOk());
  // Overwrite the index's header with junk behind the open Store's back.
  const std::string index = dir_.path() + "/agents/main/.index.sqlite";
  // Moves the write-ahead log into the main file and empties it, so SQLite has no intact copy of
  // the first page left in the log.
  testing::QueryFile(index, "PRAGMA wal_checkpoint(TRUNCATE)");
  int fd = ::open(index.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // 100 bytes is the full length of an SQLite file header.
  ASSERT_EQ(::pwrite(fd, std::string(100, 'j').data(), 100, 0), 100);
  ::close(fd);
  EXPECT_THAT(owner_.Rebuild("main"), IsOk());
  // Asked through the Store pointer obtained before the damage: it must still work after the
  // rebuild and find the Signal again. The damaged index is kept beside the new one.
  EXPECT_EQ(MUST(store->CountSignals()), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/agents/main/.index.sqlite.damaged"));
  EXPECT_EQ(runtime_.held, 0);
}

}  // namespace
}  // namespace domain::memory
