/*
 * Settles an Owner's options and defaults once in the constructor, sums an Agent's tokens by first
 * resolving its ledger directory, and wraps a Profile root as the transcript callback the options
 * take.
 */
#include "domain/usage/owner.h"

#include "domain/memory/public/transcript_read.h"
#include "platform/paths/paths.h"

namespace domain::usage {

// An empty name or a null clock is replaced here, so the other methods can use these members
// without testing them.
Owner::Owner(OwnerOptions o)
    : agents_(o.agents),
      catalog_(o.catalog),
      conversation_(o.conversation),
      usage_dir_(std::move(o.usage_dir)),
      read_recent_transcripts_(std::move(o.read_recent_transcripts)),
      clock_(o.clock != nullptr ? o.clock : &base::RealClock()),
      default_agent_(o.default_agent.empty() ? "main" : std::move(o.default_agent)),
      default_stream_(o.default_stream.empty() ? "in-app-default" : std::move(o.default_stream)),
      include_assistant_(o.profile.root_backed) {}

std::unique_ptr<Owner> NewOwner(OwnerOptions options) { return std::make_unique<Owner>(std::move(options)); }

base::Error Owner::RequireRuntime() const {
  if (agents_ == nullptr) return kErrRuntimeNotConfigured;
  return {};
}

LocalNow Owner::Now() const { return LocalNow{clock_->Now(), platform::localtime::Zone::Local()}; }

base::Result<int64_t> Owner::FullPriceTotal(const FullPriceTotalRequest& request) const {
  // Needs only the directory resolver, so it also works on an Owner built without an Agent
  // runtime.
  if (!usage_dir_) return kErrNoDirResolver;
  std::string dir = TRY(usage_dir_(request.agent_id));
  Totals totals = TRY(SumRange(dir, request.stream, request.from_ms, request.to_ms));
  return totals.Total();
}

TranscriptReader ProfileTranscriptReader(std::string profile_root) {
  return [root = std::move(profile_root)](std::string_view agent_id, std::string_view stream,
                                          int count) -> base::Result<std::vector<std::string>> {
    // The root is resolved on each call, so a bad one surfaces as the reader's error and not when
    // the reader is built.
    platform::paths::ProfileRoot profile = TRY(platform::paths::NewProfileRoot(root));
    return memory::ReadRecentTranscriptsAt(profile, agent_id, stream, count);
  };
}

}  // namespace domain::usage
