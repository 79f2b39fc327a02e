#pragma once
// The prompts of a task run: the task runtime contract (rendered from "task_runtime" with the
// shared delivery block in its task-run wording) and the fixed sections of the user prompt and
// of the continuation prompt that resumes an interrupted run in its provider session.
//
//   std::string contract = TRY(prompts::TaskRuntimePrompt(agent_id, zone_label));
//   std::string system = prompts::TaskSystemPrompt(contract, identity);
//   std::string user = prompts::TaskUserPrompt(task_id, run_id, origin,
//       prompts::TaskPreload(level, preload, level == "none" ? prompts::PreloadLevelNone::kYes :
//       prompts::PreloadLevelNone::kNo),
//                                              sources, prompts::TaskOutputDestination(kind, path), prompt);
//
// Only TaskRuntimePrompt can fail (the template set's render errors, unchanged).

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace domain::prompts {

// One input path of a run, as the Task stores it.
struct TaskInputSource {
  std::string kind;  // "file" or "folder"
  std::string path;
};

base::Result<std::string> TaskRuntimePrompt(std::string_view agent_id, std::string_view local_timezone);
// "=== Tarnwick Task runtime instructions ===", a blank line, the contract without its final
// line feeds, a blank line and the identity sections.
std::string TaskSystemPrompt(std::string_view contract, std::string_view identity);

// The sections "Task run", "Context preload", "Input sources", "Output destination" and
// "Task prompt" (the prompt trimmed), never one left out; no final line feed.
std::string TaskUserPrompt(std::string_view task_id, std::string_view run_id, std::string_view origin,
                           std::string_view preload, const std::vector<TaskInputSource>& sources,
                           std::string_view output_destination, std::string_view prompt);

enum class PreloadLevelNone { kNo, kYes };
// The body of the "Context preload" section: the level line and the preload text, or the
// sentence saying that nothing was available. At level none `level` is not used.
std::string TaskPreload(std::string_view level, std::string_view preload, PreloadLevelNone none);

// "KIND: PATH".
std::string TaskOutputDestination(std::string_view kind, std::string_view path);

// The sections "Continue interrupted task run", "Task run", "Output destination" and, when
// the text is not empty, "Previous interruption"; no final line feed.
std::string TaskContinuationPrompt(std::string_view task_id, std::string_view run_id, std::string_view origin,
                                   std::string_view output_destination, std::string_view previous_interruption);

}  // namespace domain::prompts
