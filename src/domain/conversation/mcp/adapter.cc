/*
 * Registers a Turn with the agent tool host and hands back what the Turn engine needs: a URL, a
 * connection and a release step. Empty profile fields are filled first, then the host's ticket is
 * copied into each closure, so binding and release work after RegisterTurn has returned.
 */
#include "domain/conversation/mcp/adapter.h"

#include "domain/toolhost/host.h"

namespace domain::conversation::mcp {

base::Result<ToolMCPAccess> Adapter::RegisterTurn(ToolTurnRequest request) {
  if (!host_) return ToolMCPAccess{.release = [] {}};
  std::string profile = request.profile_id.empty() ? profile_id_ : request.profile_id;
  // The target falls back to the profile already chosen: owner p2 with nothing set gives p2 and
  // p2, and a target of p3 gives p2 and p3.
  std::string target = request.target_profile_id.empty() ? profile : request.target_profile_id;
  toolhost::TurnContext turn{
      .record_signal = std::move(request.record_signal),
      .record_service = std::move(request.record_service),
      .profile_id = profile,
      .target_profile_id = target,
      .agent_id = std::move(request.agent_id),
      .turn_id = std::move(request.turn_id),
      .stream = std::move(request.stream),
      .kind = std::string(request.role == "assistant" ? toolhost::kKindAssistant : toolhost::kKindAgent)};
  toolhost::Ticket ticket = TRY(host_->RegisterTurn(std::move(turn)));
  ToolMCPAccess access;
  access.url = ticket.url;
  platform::invokers::MCPConnection conn;
  conn.url = ticket.session_url;
  conn.bind_turn = [ticket](std::string_view thread, std::string_view turn_id) {
    return ticket.BindTurn(thread, turn_id);
  };
  conn.bind_subagent_turn = [ticket](std::string_view thread, std::string_view child) {
    return ticket.BindSubagentTurn(thread, child);
  };
  access.connection = std::move(conn);
  access.release = [ticket] { ticket.Release(); };
  return access;
}

}  // namespace domain::conversation::mcp
