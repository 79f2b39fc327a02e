/*
 * Answers the memory page's requests: each call first resolves the Profile and Agent to a scope,
 * then hands the work to that scope's owner or source. A failed lookup ends the call with its
 * error. The scope stays a local variable until the call returns, since it holds what keeps the
 * owner alive.
 */
#include "domain/memory/ui/service.h"

namespace domain::memory::ui {

base::Result<MemoryScope> MemoryService::Resolve(const std::string& profile_id, const std::string& agent_id) {
  if (owners_ == nullptr) return kErrRuntimeNotConfigured;
  return owners_->ResolveMemory(profile_id, agent_id);
}

base::Result<AgentStatus> MemoryService::AgentStatus(const AgentStatusRequest& req) {
  MemoryScope scope = TRY(Resolve(req.profile_id, req.agent_id));
  // The lookup can succeed without an activity source, so this needs its own check.
  if (!scope.activity) return kErrRuntimeNotConfigured;
  return scope.activity->Status(req.agent_id);
}

base::Result<TranscriptPage> MemoryService::GetTranscript(const GetTranscriptRequest& req) {
  // A malformed day is refused before any owner is resolved or any file read.
  if (!req.day.empty() && !ValidDay(req.day)) {
    return base::Error::WithCause("memory: invalid day: want YYYY-MM-DD", kErrInvalidDay);
  }
  MemoryScope scope = TRY(Resolve(req.profile_id, req.agent_id));
  // An empty day passes the check above and reaches the owner as it is.
  std::string body = TRY(scope.owner.ReadTranscriptDay(req.agent_id, req.day));
  TranscriptPage page;
  page.day = req.day;
  // Counted in bytes, and before the move below empties the string.
  page.bytes = static_cast<int64_t>(body.size());
  page.body = std::move(body);
  return page;
}

base::Error MemoryService::RebuildIndex(const RebuildIndexRequest& req) {
  MemoryScope scope = TRY(Resolve(req.profile_id, req.agent_id));
  return scope.owner.Rebuild(req.agent_id);
}

base::Result<AgentTokenStats> MemoryService::AgentTokenStats(const AgentTokenStatsRequest& req) {
  MemoryScope scope = TRY(Resolve(req.profile_id, req.agent_id));
  if (!scope.stats) return kErrRuntimeNotConfigured;
  return scope.stats->TokenStats(req);
}

base::Result<AgentStatus> RuntimeActivitySource::Status(std::string_view agent_id) {
  if (!status_) return kErrRuntimeNotConfigured;
  // The reply carries the filled-in id, so an empty request is answered as "main".
  std::string id = agent_id.empty() ? std::string("main") : std::string(agent_id);
  auto [busy, in_flight] = status_(id);
  return ui::AgentStatus{id, busy, in_flight};
}

}  // namespace domain::memory::ui
