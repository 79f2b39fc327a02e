#include "domain/prompts/task.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "domain/prompts/runtime.h"
#include "domain/prompts/template_set.h"

namespace domain::prompts {

namespace {

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

void WriteSection(std::string& out, std::string_view title, std::string_view body) {
  if (!out.empty()) out += "\n\n";
  out += fmt::format("=== {} ===\n\n{}\n", title, body);
}

std::string RunIdentity(std::string_view task_id, std::string_view run_id, std::string_view origin) {
  return fmt::format("Task ID: {}\nTask run ID: {}\nOrigin: {}", task_id, run_id, origin);
}

std::string InputSources(const std::vector<TaskInputSource>& sources) {
  if (sources.empty()) return "None";
  std::string out =
      "The contents of these input sources are not embedded here; inspect or read the paths as needed before "
      "using them.\n";
  for (const TaskInputSource& s : sources) out += fmt::format("- {}: {}\n", s.kind, s.path);
  return std::string(TrimTrailingNewlines(out));
}

}  // namespace

base::Result<std::string> TaskRuntimePrompt(std::string_view agent_id, std::string_view local_timezone) {
  std::string environment = TRY(RuntimeEnvironment());
  base::json::Value data = base::json::Value::EmptyObject();
  data.Set("AgentID", base::json::Value(agent_id));
  data.Set("LocalTimezone", base::json::Value(local_timezone));
  // The shared blocks choose their task-run wording by this; a task run always answers true.
  data.Set("TaskRun", base::json::Value(true));
  data.Set("Environment", base::json::Value(std::move(environment)));
  return TemplateSet::Embedded().Render("task_runtime", data, {kRuntimeBlocks});
}

std::string TaskSystemPrompt(std::string_view contract, std::string_view identity) {
  std::string out = "=== Tarnwick Task runtime instructions ===\n\n";
  out += TrimTrailingNewlines(contract);
  out += "\n\n";
  out += identity;
  return out;
}

std::string TaskUserPrompt(std::string_view task_id, std::string_view run_id, std::string_view origin,
                           std::string_view preload, const std::vector<TaskInputSource>& sources,
                           std::string_view output_destination, std::string_view prompt) {
  std::string out;
  WriteSection(out, "Task run", RunIdentity(task_id, run_id, origin));
  WriteSection(out, "Context preload", preload);
  WriteSection(out, "Input sources", InputSources(sources));
  WriteSection(out, "Output destination", output_destination);
  WriteSection(out, "Task prompt", base::strings::TrimSpace(prompt));
  return std::string(TrimTrailingNewlines(out));
}

std::string TaskPreload(std::string_view level, std::string_view preload, PreloadLevelNone none) {
  bool has_text = !base::strings::TrimSpace(preload).empty();
  if (none == PreloadLevelNone::kYes) {
    if (has_text) {
      return "Level: none\nMEMORY.md, signals, and transcript are omitted at this level.\n\n" +
             std::string(TrimTrailingNewlines(preload));
    }
    return "Level: none\nNo USER.md content was available. MEMORY.md, signals, and transcript are omitted at this "
           "level.";
  }
  if (has_text) return fmt::format("Level: {}\n\n{}", level, TrimTrailingNewlines(preload));
  return fmt::format(
      "Level: {}\nNo USER.md, MEMORY.md, signals, or transcript content was available at this preload level.", level);
}

std::string TaskOutputDestination(std::string_view kind, std::string_view path) {
  return fmt::format("{}: {}", kind, path);
}

std::string TaskContinuationPrompt(std::string_view task_id, std::string_view run_id, std::string_view origin,
                                   std::string_view output_destination, std::string_view previous_interruption) {
  std::string out;
  WriteSection(out, "Continue interrupted task run",
               "The previous invocation of this task run was interrupted before it reached a terminal result.\n"
               "Continue the same task run in this existing provider session.\n"
               "Do not start a new task run, and do not repeat work that is already complete unless it is needed.\n"
               "If the task needs files, keep using the output destination below.");
  WriteSection(out, "Task run", RunIdentity(task_id, run_id, origin));
  WriteSection(out, "Output destination", output_destination);
  if (!previous_interruption.empty()) WriteSection(out, "Previous interruption", previous_interruption);
  return std::string(TrimTrailingNewlines(out));
}

}  // namespace domain::prompts
