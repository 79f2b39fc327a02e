/*
 * Ties four call names to the methods of MemoryService and registers its startup hook, so that the
 * web UI can reach them under one service name.
 */
#include "domain/memory/ui/binding.h"

namespace domain::memory::ui {

platform::webapp::runtime::Binding<MemoryService> MemoryBinding() {
  return platform::webapp::runtime::Binding<MemoryService>("memory.MemoryService")
      .Bind("AgentStatus", &MemoryService::AgentStatus)
      .Bind("GetTranscript", &MemoryService::GetTranscript)
      .Bind("RebuildIndex", &MemoryService::RebuildIndex)
      .Bind("AgentTokenStats", &MemoryService::AgentTokenStats)
      .Hooks(&MemoryService::ServiceStartup, nullptr);
}

}  // namespace domain::memory::ui
