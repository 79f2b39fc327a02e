// The memory UI service over a resolver of fixed scopes and real Stores.

#include "domain/memory/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"

namespace domain::memory::ui {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;

// Opens its Store on the first request and keeps it, so one instance serves one Agent: a later
// call with another id still gets the Store opened for the first.
class OneStoreRuntime final : public MemoryRuntime {
 public:
  explicit OneStoreRuntime(const std::string& root) : root_(platform::paths::NewProfileRoot(root).value()) {}
  base::Result<base::Registration> AcquireRead(std::string_view) override { return base::Registration(); }
  base::Result<Store*> MemoryStore(std::string_view id) override {
    if (!store_) store_ = TRY(Store::OpenAt(root_, id));
    // The unique_ptr keeps ownership; the pointer handed out is good only as long as this runtime
    // lives.
    return store_.get();
  }

 private:
  platform::paths::ProfileRoot root_;
  std::unique_ptr<Store> store_;
};

// Answers every profile and agent id with the same scope, built from whatever the fields hold at
// that moment. A test can therefore set a source between two calls to the service and see the
// change.
class FixedOwners final : public MemoryOwners {
 public:
  base::Result<MemoryScope> ResolveMemory(const std::string& profile_id, const std::string& agent_id) override {
    ++calls;
    MemoryScope s;
    s.owner = Owner(runtime);
    s.activity = activity;
    s.stats = stats;
    return s;
  }
  MemoryRuntime* runtime = nullptr;
  std::shared_ptr<ActivitySource> activity;
  std::shared_ptr<StatisticsSource> stats;
  int calls = 0;
};

TEST(MemoryServiceTest, TranscriptDays) {
  base::testing::TempDir dir;
  OneStoreRuntime rt(dir.path());
  FixedOwners owners;
  owners.runtime = &rt;
  MemoryService svc(&owners);
  base::testing::WriteFileOrDie(dir.path() + "/agents/main/memory/2025-01-01.md", "## 2025-01-01 [kind:day]\n");
  TranscriptPage page = MUST(svc.GetTranscript({"", "main", "2025-01-01"}));
  EXPECT_EQ(page.body, "## 2025-01-01 [kind:day]\n");
  // 3 for "## ", 10 for the date, 1 blank, 10 for "[kind:day]" and 1 for the newline make 25.
  EXPECT_EQ(page.bytes, 25);
  // A well-formed day without a file is an empty page, not an error.
  EXPECT_EQ(MUST(svc.GetTranscript({"", "main", "2025-01-02"})).bytes, 0);
  EXPECT_THAT(svc.GetTranscript({"", "main", ""}), ErrorIs(&kErrEmptyDay));
  // The reads above may have resolved a scope too, so the count restarts to cover only the
  // malformed days.
  owners.calls = 0;
  // A month of one digit, a path that climbs out, and a valid date with a path behind it.
  for (std::string day : {"2025-1-01", "../x", "2025-01-01/.."}) {
    EXPECT_THAT(svc.GetTranscript({"", "main", day}), ErrorIs(&kErrInvalidDay)) << day;
  }
  EXPECT_EQ(owners.calls, 0) << "refused before anything is resolved";
  EXPECT_THAT(svc.RebuildIndex({"", "main"}), IsOk());
}

TEST(MemoryServiceTest, StatusAndStatistics) {
  FixedOwners owners;
  MemoryService svc(&owners);
  EXPECT_THAT(svc.AgentStatus({"", ""}), ErrorIs(&kErrRuntimeNotConfigured));
  EXPECT_THAT(svc.AgentTokenStats({"", "main", "in-app-default", false}), ErrorIs(&kErrRuntimeNotConfigured));
  // Busy only for the id "main": the request below leaves the agent id empty, so a busy answer
  // also shows that the default id reached the source. The runtime stays null, so status needs no
  // more than this source.
  owners.activity = std::make_shared<RuntimeActivitySource>([](std::string_view id) {
    return std::pair<bool, int64_t>{id == "main", 2};
  });
  ui::AgentStatus s = MUST(svc.AgentStatus({"", ""}));
  EXPECT_EQ(s.agent_id, "main");
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.in_flight, 2);
  // Without bootstrap detail the key is left out.
  AgentTokenStats stats;
  EXPECT_EQ(MUST(base::json::Marshal(stats)).find("bootstrapDetail"), std::string::npos);
  // An empty detail is enough: the key depends on the value being present, not on its content.
  stats.bootstrap_detail = BootstrapDetail{};
  EXPECT_NE(MUST(base::json::Marshal(stats)).find("\"bootstrapDetail\":{"), std::string::npos);
}

}  // namespace
}  // namespace domain::memory::ui
