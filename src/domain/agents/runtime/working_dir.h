#pragma once
// An invoker that runs every call of another in one folder: an Agent's CLIs always work in the
// Agent's folder, whatever folder a request names.

#include <memory>
#include <string>

#include "platform/invokers/contract.h"

namespace domain::agents::runtime {

class WorkingDirInvoker final : public platform::invokers::Streamer {
 public:
  WorkingDirInvoker(std::shared_ptr<platform::invokers::Invoker> inner, std::string dir)
      : inner_(std::move(inner)), dir_(std::move(dir)) {}

  platform::invokers::Outcome Invoke(const base::Context& ctx, const platform::invokers::Request& req) override;
  // Streams through the inner invoker when it can; otherwise hands the whole reply over as one
  // "text" chunk after a successful call with text.
  platform::invokers::Outcome InvokeStream(const base::Context& ctx, const platform::invokers::Request& req,
                                           const platform::invokers::StreamHandler& on_chunk) override;
  std::string Name() const override { return inner_->Name(); }
  bool SupportsAgentRole() const override { return inner_->SupportsAgentRole(); }

  const std::string& dir() const { return dir_; }
  const std::shared_ptr<platform::invokers::Invoker>& inner() const { return inner_; }

 private:
  std::shared_ptr<platform::invokers::Invoker> inner_;
  std::string dir_;
};

}  // namespace domain::agents::runtime
