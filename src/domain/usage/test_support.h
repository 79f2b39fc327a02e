#pragma once
// Test helpers of the usage ledger: times, rows on disk, the application log, and fakes of
// the interfaces the usage views reach.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "domain/usage/public/ledger.h"
#include "domain/usage/owner.h"

namespace domain::usage::testing {

// Unix ms of a UTC wall-clock time.
inline int64_t UTCMs(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  using namespace std::chrono;
  sys_days date = year(y) / month(m) / day(d);
  return duration_cast<milliseconds>(date.time_since_epoch() + hours(h) + minutes(min) + seconds(s)).count();
}

inline void AppendOrDie(const std::string& dir, const Row& row) {
  base::Error err = AppendRow(dir, "", row);
  ASSERT_FALSE(err) << err.Message();
}

inline Row MakeRow(int64_t ts, std::string model, int64_t in, int64_t out) {
  Row r;
  r.ts = ts;
  r.role = "agent";
  r.invoker = "claude";
  r.provider = "anthropic";
  r.model = std::move(model);
  r.in = in;
  r.out = out;
  r.stream = "in-app-default";
  return r;
}

// Collects the application log while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = base::log::SetSink(sink_); }
  ~LogCapture() { base::log::SetSink(previous_); }
  std::vector<std::string> Lines() const {
    base::MutexLock lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : base::log::Sink {
    void Write(std::string_view record) override {
      base::MutexLock lock(mu);
      std::string line(record);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(std::move(line));
    }
    mutable base::Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::log::Sink> previous_;
};

// An Agent runtime over a fixed list of Agents.
class FakeRuntime : public AgentRuntime {
 public:
  std::vector<Agent> agents;
  base::Error list_error;
  base::Error admission_error;
  std::map<std::string, int64_t> windows;  // selection key -> context window
  memory::Store* store = nullptr;
  int admitted = 0;  // admissions still held
  int admissions = 0;

  base::Result<base::Registration> AcquireRead(std::string_view) override {
    if (admission_error) return admission_error;
    ++admitted;
    ++admissions;
    return base::Registration([this] { --admitted; });
  }
  int64_t ContextWindow(std::string_view key) override {
    auto it = windows.find(std::string(key));
    return it == windows.end() ? 0 : it->second;
  }
  base::Result<std::vector<Agent>> ListAgents() override {
    if (list_error) return list_error;
    return agents;
  }
  base::Result<memory::Store*> MemoryStore(std::string_view) override {
    if (store == nullptr) return base::Error::New("no store");
    return store;
  }
};

class FakeCatalog : public AgentCatalog {
 public:
  std::vector<Agent> agents;
  base::Error error;
  base::Result<std::vector<Agent>> ListAgents() override {
    if (error) return error;
    return agents;
  }
};

}  // namespace domain::usage::testing
