#pragma once
// The texts a Task run's CLI receives: the system prompt (the task runtime contract and the
// Agent's identity), the user prompt (run ids, memory preload, input sources, output folder,
// the Task's prompt), the short prompt that continues an interrupted run in its provider
// session, and the permission mode the run asks for. No state.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/tasks/agent_runtime.h"
#include "domain/tasks/records.h"

namespace domain::tasks {

struct ComposedPrompt {
  std::string system_prompt;
  std::string user_prompt;
  std::string rendered_prompt;  // system prompt, a blank line, user prompt
};

struct TaskPromptInput {
  const Task* task = nullptr;
  std::string run_id;
  RunOrigin origin;
  const AgentRuntime* runtime = nullptr;
  std::string stream;  // whose transcript the preload draws on
  OutputDestination output;
  // The usage ledger's reported windows; absent: the listed window counts.
  agents::preload::ReportedWindows* reported_windows = nullptr;
  int64_t now_ms = 0;
};

base::Result<ComposedPrompt> ComposeTaskPrompt(const TaskPromptInput& input);
// The preload ceiling: half the window less the system prompt, at least 1; no window keeps
// the level's own ceiling.
agents::preload::PreloadPlan TaskPreloadPlan(std::string_view level, int64_t context_window, int64_t system_tokens);
// Only the user prompt is set.
ComposedPrompt ComposeContinuationPrompt(const RunRecord& record);
// The Task's mode for the runtime's CLI when that CLI offers it, else the Agent's own.
std::string RunPermissionMode(const Task& task, const AgentRuntime& runtime);

}  // namespace domain::tasks
