#pragma once
// A fixture for whole turns on the fake app-server: the app-server on a fake clock, requests
// started on their own threads, the chunks they stream.

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/fake_clock.h"
#include "platform/codex/app_server.h"
#include "platform/codex/testing/fake_app_server.h"
#include "platform/codex/testing/test_util.h"

namespace platform::codex::testing {

// Chunks as they arrive on the reader, readable from the test thread.
class ChunkLog {
 public:
  invokers::StreamHandler Handler() {
    return [this](const invokers::StreamChunk& c) {
      std::lock_guard<std::mutex> l(mu_);
      chunks_.push_back(Describe(c));
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return chunks_;
  }
  // Whether a chunk described as `line` came: how a test knows a turn streams.
  bool Has(std::string_view line) {
    std::lock_guard<std::mutex> l(mu_);
    return std::find(chunks_.begin(), chunks_.end(), line) != chunks_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> chunks_;
};

// A fake clock that counts the timers armed on it, so a test can tell that the code under
// test has reached a wait (the timer it arms) before moving time.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::FakeClock& clock) : clock_(clock) {}
  base::SystemTime Now() const override { return clock_.Now(); }
  base::SteadyTime SteadyNow() const override { return clock_.SteadyNow(); }
  std::shared_ptr<base::Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override {
    armed_++;
    return clock_.AfterFunc(delay, std::move(fn));
  }
  int Armed() const { return armed_.load(); }

 private:
  base::FakeClock& clock_;
  std::atomic<int> armed_{0};
};

inline ServerConfig FakeConfig(const FakeAppServer& fake, base::Clock* clock) {
  ServerConfig cfg;
  cfg.binary = fake.binary();
  cfg.env = [](bool) { return base::Result<std::vector<std::string>>(std::vector<std::string>{"PATH=/usr/bin:/bin"}); };
  cfg.clock = clock;
  return cfg;
}

class TurnFixture : public ::testing::Test {
 protected:
  invokers::Request AgentRequest(std::string prompt = "hi") {
    invokers::Request r;
    r.role = "agent";
    r.model = "gpt-test";
    r.prompt = std::move(prompt);
    r.permission_mode = "ask";
    return r;
  }
  invokers::Request EntityRequest() {
    invokers::Request r;
    r.role = "entity";
    r.model = "gpt-test";
    r.prompt = "extract";
    return r;
  }

  std::future<invokers::Outcome> Run(invokers::Request req, const base::Context& ctx = base::Context::Background()) {
    return std::async(std::launch::async,
                      [this, req = std::move(req), ctx] { return server->Invoke(ctx, chunks.Handler(), req); });
  }

  // The first turn's child, after its handshake.
  std::shared_ptr<FakeSession> Session() {
    std::shared_ptr<FakeSession> s = fake.WaitSession();
    if (s) s->Handshake();
    return s;
  }

  // Answers "thread/start" (or "thread/resume") and "turn/start".
  void Open(FakeSession& s, const std::string& thread, const std::string& turn,
            const std::string& method = "thread/start") {
    s.Reply(s.Expect(method), R"({"thread":{"id":")" + thread + R"("}})");
    s.Reply(s.Expect("turn/start"), R"({"turn":{"id":")" + turn + R"("}})");
  }

  static std::string Params(const std::string& thread, const std::string& turn, const std::string& rest) {
    std::string p = R"({"threadId":")" + thread + R"(")";
    if (!turn.empty()) p += R"(,"turnId":")" + turn + R"(")";
    if (!rest.empty()) p += "," + rest;
    return p + "}";
  }
  static void Completed(FakeSession& s, const std::string& thread, const std::string& turn,
                        const std::string& status = "completed") {
    s.Notify("turn/completed", Params(thread, "", R"("turn":{"id":")" + turn + R"(","status":")" + status + R"("})"));
  }

  base::FakeClock clock;
  CountingClock counting{clock};
  FakeAppServer fake;
  std::unique_ptr<AppServer> server = std::make_unique<AppServer>(FakeConfig(fake, &counting));
  ChunkLog chunks;
};

}  // namespace platform::codex::testing
