#pragma once
// Fixtures of the memory tests: a Profile root in a temporary folder, a Store on a fixed
// clock, captured log lines and direct SQLite access to the index file.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"

namespace domain::memory::testing {

// Collects log records while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines();
  bool Contains(std::string_view text);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::log::Sink> previous_;
};

// Runs SQL against a file with its own connection: statements separated by ";" and the
// rows of the last one, each as its columns joined with "|".
std::vector<std::string> QueryFile(const std::string& path, const std::string& sql);

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  void SetUp() override { Open(); }
  void Open();
  void Reopen();
  std::string AgentDir() const { return dir_.path() + "/agents/main"; }
  std::string AgentPath(std::string_view rel) const { return AgentDir() + "/" + std::string(rel); }
  std::string IndexPath() const { return AgentPath(".index.sqlite"); }
  void Write(std::string_view rel, std::string_view content) { base::testing::WriteFileOrDie(AgentPath(rel), content); }
  std::string ReadAgentFile(std::string_view rel) { return base::testing::ReadFileOrDie(AgentPath(rel)); }
  std::vector<std::string> Query(const std::string& sql) { return QueryFile(IndexPath(), sql); }
  // Appends a Signal at `ts` and returns its id.
  std::string Add(std::string body, int64_t ts, std::vector<std::string> supersedes = {});

  base::testing::TempDir dir_;
  platform::paths::ProfileRoot root_;
  base::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

inline constexpr int64_t kDay0 = 1735689600000;  // 2025-01-01T00:00:00Z

}  // namespace domain::memory::testing
