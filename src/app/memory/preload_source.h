#pragma once
// The memory Store of an Agent as the preload preamble reads it. The Agent runtime makes one
// over the Bundle's Store for each preamble it builds.

#include "domain/agents/public/preload/preamble.h"

namespace domain::memory {
class Store;
}

namespace app::memory {

class PreloadSource final : public domain::agents::preload::MemorySource {
 public:
  explicit PreloadSource(domain::memory::Store& store) : store_(store) {}

  std::string AgentID() const override;
  base::Result<std::string> LoadGlobalUserMD() override;
  base::Result<std::string> LoadUserMD() override;
  base::Result<std::string> LoadMemoryMD() override;
  base::Error ConversationNewestFirst(std::string_view stream, const BlockVisitor& visit) override;
  std::string TranscriptForPrompt(std::string_view raw) override;
  base::Error SignalsBefore(int64_t before_ms, const SignalVisitor& visit) override;
  std::string AbsPath(std::string_view index_path) const override;

 private:
  domain::memory::Store& store_;
};

}  // namespace app::memory
