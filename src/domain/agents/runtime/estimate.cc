// The preload cost estimate and the memory documents of an Agent, read through its Bundle's
// Store.

#include "domain/agents/public/identity.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/agents/runtime/runtime.h"
#include "domain/memory/public/store.h"
#include "domain/memory/public/transcript_read.h"
#include "platform/tokencount/tokencount.h"

namespace domain::agents::runtime {

namespace {

// The Store as the preload preamble reads it; holds the Store so it outlives a Bundle rebuild.
class StoreSource final : public preload::MemorySource {
 public:
  explicit StoreSource(std::shared_ptr<memory::Store> store) : store_(std::move(store)) {}
  std::string AgentID() const override { return store_->AgentID(); }
  base::Result<std::string> LoadGlobalUserMD() override { return store_->LoadGlobalUserMD(); }
  base::Result<std::string> LoadUserMD() override { return store_->LoadUserMD(); }
  base::Result<std::string> LoadMemoryMD() override { return store_->LoadMemoryMD(); }
  // Hands each block to the visitor as raw text, time and message, so the preamble code needs no
  // memory type. The visitor's answer goes back to the Store unchanged.
  base::Error ConversationNewestFirst(std::string_view stream, const BlockVisitor& visit) override {
    return store_->ConversationNewestFirst(
        stream, [&](const memory::ConversationBlock& b) { return visit(b.raw, b.ts, b.message); });
  }
  std::string TranscriptForPrompt(std::string_view raw) override { return memory::TranscriptForPrompt(raw); }
  base::Error SignalsBefore(int64_t before_ms, const SignalVisitor& visit) override {
    return store_->SignalsBefore(before_ms, [&](const memory::Signal& s) { return visit(s.ts, s.body); });
  }
  std::string AbsPath(std::string_view index_path) const override { return store_->AbsPath(index_path); }

 private:
  std::shared_ptr<memory::Store> store_;
};

// The stream given to EstimateBreakdowns for every Agent, whichever streams its Store holds.
constexpr std::string_view kEstimateStream = "in-app-default";

}  // namespace

// Goes through GetBundle, so the first call for an Agent may open its Store. The source shares
// that Store and outlives a replaced Bundle, but DeleteAgent and Close still close the Store
// beneath it.
base::Result<std::unique_ptr<preload::MemorySource>> Runtime::MemoryFiles(std::string_view agent_id) {
  std::shared_ptr<memory::Store> store = TRY(SharedMemoryStore(agent_id));
  return std::unique_ptr<preload::MemorySource>(std::make_unique<StoreSource>(std::move(store)));
}

// Fills one estimate for each level that EstimateBreakdowns returns. The identity text does not
// depend on the level, so it is composed and counted once and then added to each level's total and
// to its `other` part. With 1200 identity tokens, a level of 800 tokens, 300 of them other, gives
// a total of 2000 and an `other` of 1500.
base::Result<PreloadCosts> Runtime::EstimatePreloadCosts(std::string_view agent_id) {
  std::shared_ptr<const Bundle> bundle = TRY(GetBundle(agent_id));
  if (!cfg_.registry) return base::Error::New("runtime: nil Registry");
  Agent agent = TRY(cfg_.registry->Get(agent_id));
  std::unique_ptr<IdentitySource> identity = TRY(SourceFor(&agent));
  ComposedPrompt sections = TRY(ComposeIdentitySectionsFrom(&agent, identity.get()));
  const int64_t identity_tokens = platform::tokencount::Count(sections.text);

  StoreSource source(bundle->store);
  std::map<preload::PreloadLevel, preload::EstimateBreakdown> breakdowns =
      TRY(preload::EstimateBreakdowns(source, kEstimateStream));
  PreloadCosts costs;
  for (const auto& [level, b] : breakdowns) {
    preload::PreloadPlan plan = preload::Plan(level);
    PreloadEstimate e;
    e.total_tokens = identity_tokens + b.total_tokens;
    // Measured values come from the breakdown and limits from the level's plan, so each part
    // carries its use beside its allowance.
    e.signals = {b.signals.tokens, b.signals.count, plan.signals_budget};
    e.transcript = {b.transcript.tokens, plan.conversation_budget, b.transcript.oldest_timestamp,
                    b.transcript.message_count, b.transcript.complete};
    // The third value is false for a level whose plan omits the memory document.
    e.other = {identity_tokens + b.other_tokens, plan.memory_md_cap, plan.memory_md != preload::MemoryMDMode::kOmit,
               b.memory_trimmed};
    costs.by_level[level] = e;
  }
  return costs;
}

}  // namespace domain::agents::runtime
