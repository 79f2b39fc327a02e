#pragma once
// A stand-in for the Agent runtime in the Agents tests, with real admission: shared work of
// an Agent (a turn) is refused with "runtime: agent busy" while exclusive work is pending, and
// exclusive admission waits until the Agent's shared work has ended. Deleting removes the
// Agent folder and closes its memory Store, as the runtime does.

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "domain/agents/public/interfaces.h"
#include "domain/memory/public/store.h"
#include "platform/paths/paths.h"

namespace domain::agents::testing {

inline constexpr base::Sentinel kErrAgentBusy{"runtime: agent busy"};

class AdmissionRuntime final : public Runtime {
 public:
  explicit AdmissionRuntime(platform::paths::ProfileRoot root) : root_(std::move(root)) {}

  // Shared admission of one turn; the release ends it.
  base::Result<std::function<void()>> AcquireRead(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.count(id) > 0) return kErrAgentBusy;
    ++shared_[id];
    return std::function<void()>([this, id] {
      std::lock_guard<std::mutex> l(mu_);
      --shared_[id];
      cv_.notify_all();
    });
  }

  base::Registration AcquireExclusive(std::string_view agent_id) override {
    std::string id(agent_id);
    std::unique_lock<std::mutex> lock(mu_);
    pending_.insert(id);
    ++exclusive_requests_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return shared_[id] == 0; });
    return base::Registration([this, id] {
      std::lock_guard<std::mutex> l(mu_);
      pending_.erase(id);
      cv_.notify_all();
    });
  }
  // Waits until some exclusive admission has been asked for (to order a test's steps).
  void WaitExclusiveRequested(int count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return exclusive_requests_ >= count; });
  }
  int ExclusiveRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    return exclusive_requests_;
  }

  base::Error DeleteAgent(std::string_view agent_id) override {
    if (agent_id == "main" || agent_id == "assistant") return base::Error::New("runtime: agent protected");
    std::string id(agent_id);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = stores_.find(id); it != stores_.end()) {
        (void)it->second->Close();
        stores_.erase(it);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_.AgentDir(id).value(), ec);
    if (ec) return base::Error::New("runtime: remove " + id + ": " + ec.message());
    ++deleted_;
    return delete_error_;
  }
  void InvalidateBundle(std::string_view agent_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    invalidated_.push_back(std::string(agent_id));
  }
  int64_t ProviderSessionCount(std::string_view) override { return sessions_; }
  base::Result<memory::Store*> MemoryStore(std::string_view agent_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string id(agent_id);
    auto it = stores_.find(id);
    if (it == stores_.end()) {
      std::unique_ptr<memory::Store> store = TRY(memory::Store::OpenAt(root_, id));
      it = stores_.emplace(id, std::move(store)).first;
    }
    return it->second.get();
  }
  std::vector<std::string> Invalidated() {
    std::lock_guard<std::mutex> lock(mu_);
    return invalidated_;
  }

  int64_t sessions_ = 0;
  int deleted_ = 0;
  base::Error delete_error_;

 private:
  const platform::paths::ProfileRoot root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> shared_;
  std::set<std::string> pending_;
  int exclusive_requests_ = 0;
  std::map<std::string, std::unique_ptr<memory::Store>> stores_;
  std::vector<std::string> invalidated_;
};

}  // namespace domain::agents::testing
