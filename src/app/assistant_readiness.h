#pragma once
// The assistant's readiness in the composition root: the Providers owner as the conversation's
// view of the CLIs' versions, and the assistant's conversation Owner as the Setup UI service's
// readiness source.

#include "domain/conversation/assistant_readiness.h"
#include "domain/conversation/owner.h"
#include "domain/providers/owner.h"
#include "domain/providers/ui/service.h"

namespace app {

// `owner` outlives the adapter.
class ProvidersReadiness final : public domain::conversation::ProviderReadiness {
 public:
  explicit ProvidersReadiness(domain::providers::Owner& owner) : owner_(owner) {}
  std::vector<domain::providers::VersionInfo> LastVersions() override { return owner_.LastVersions(); }
  base::Partial<std::vector<domain::providers::VersionInfo>> CheckVersions(const base::Context& ctx,
                                                                           bool force) override {
    return owner_.CheckVersions(ctx, force);
  }

 private:
  domain::providers::Owner& owner_;
};

// `owner` (the assistant's conversation Owner) outlives the adapter.
class AssistantReadinessFromConversation final : public domain::providers::ui::AssistantReadinessSource {
 public:
  explicit AssistantReadinessFromConversation(domain::conversation::Owner& owner) : owner_(owner) {}
  base::Result<domain::providers::ui::AssistantReadiness> AssistantReadiness() override {
    domain::conversation::AssistantReadiness r = TRY(owner_.AssistantReadiness());
    return domain::providers::ui::AssistantReadiness{.ready = r.ready, .reason = r.reason};
  }

 private:
  domain::conversation::Owner& owner_;
};

}  // namespace app
