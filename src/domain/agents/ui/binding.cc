/*
 * Builds the table through which the web UI reaches the Agents service: public call names paired
 * with AgentsService methods, the events the service may emit, and its start-up and shut-down
 * hooks. The table holds no service object; a caller ties it to one with For, as the service's
 * tests do. A call then passes from its name to the method, and from there to an Owner or to the
 * upload code.
 */
#include "domain/agents/ui/binding.h"

namespace domain::agents::ui {

// The names given to Bind are the contract with the web UI, so renaming a C++ method leaves
// callers working as long as its string stays the same.
platform::webapp::runtime::Binding<AgentsService> AgentsBinding() {
  // The three image upload calls show a name that differs from its method: "BeginAgentImageUpload"
  // runs BeginImageUpload, which AgentsService inherits from UploadCalls. SubscriptionCount is
  // public but not bound, so the UI cannot call it.
  return platform::webapp::runtime::Binding<AgentsService>("agents.AgentsService")
      .Bind("ListAgents", &AgentsService::ListAgents)
      .Bind("GetAgent", &AgentsService::GetAgent)
      .Bind("GetAgentDirectory", &AgentsService::GetAgentDirectory)
      .Bind("CreateGroup", &AgentsService::CreateGroup)
      .Bind("UpdateGroup", &AgentsService::UpdateGroup)
      .Bind("DeleteGroup", &AgentsService::DeleteGroup)
      .Bind("MoveAgentDirectoryItem", &AgentsService::MoveAgentDirectoryItem)
      .Bind("SuggestAgentID", &AgentsService::SuggestAgentID)
      .Bind("ValidateAgentID", &AgentsService::ValidateAgentID)
      .Bind("CreateAgent", &AgentsService::CreateAgent)
      .Bind("UpdateAgent", &AgentsService::UpdateAgent)
      .Bind("DeleteAgent", &AgentsService::DeleteAgent)
      .Bind("RemoveBrokenAgent", &AgentsService::RemoveBrokenAgent)
      .Bind("DeleteAgentImpact", &AgentsService::DeleteAgentImpact)
      .Bind("AgentStats", &AgentsService::AgentStats)
      .Bind("ReadAgentFile", &AgentsService::ReadAgentFile)
      .Bind("WriteAgentFile", &AgentsService::WriteAgentFile)
      .Bind("ReadSharedUserFile", &AgentsService::ReadSharedUserFile)
      .Bind("WriteSharedUserFile", &AgentsService::WriteSharedUserFile)
      .Bind("GetPipeline", &AgentsService::GetPipeline)
      .Bind("GetAgentKnobs", &AgentsService::GetAgentKnobs)
      .Bind("SetAgentKnobs", &AgentsService::SetAgentKnobs)
      .Bind("GetAgentReadiness", &AgentsService::GetAgentReadiness)
      .Bind("GetAgentDefaultsConfiguration", &AgentsService::GetAgentDefaultsConfiguration)
      .Bind("GetAvailableModels", &AgentsService::GetAvailableModels)
      .Bind("EstimatePreloadCosts", &AgentsService::EstimatePreloadCosts)
      .Bind("GetPreloadSizeNotice", &AgentsService::GetPreloadSizeNotice)
      .Bind("DismissPreloadSizeNotice", &AgentsService::DismissPreloadSizeNotice)
      .Bind("OpenAgentFolder", &AgentsService::OpenAgentFolder)
      .Bind("BeginAgentImageUpload", &AgentsService::BeginImageUpload)
      .Bind("AppendAgentImageUpload", &AgentsService::AppendImageUpload)
      .Bind("CancelAgentImageUpload", &AgentsService::CancelImageUpload)
      .Emits(kEventListChanged)
      .Emits(kEventKnobsChanged)
      .Emits(kEventIdentityChanged)
      .Hooks(&AgentsService::ServiceStartup, &AgentsService::ServiceShutdown);
}

}  // namespace domain::agents::ui
