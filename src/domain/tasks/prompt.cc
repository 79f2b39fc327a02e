/*
 * Builds the prompts for a task run and picks the permission mode it runs under. For a first run
 * the system prompt is composed first, because its token count feeds the plan for the preloaded
 * context placed in the user prompt. A continuation gets a user prompt built from the run record
 * alone. Composing a first prompt can fail, and TRY passes the error up; the continuation and
 * permission paths return plain values.
 */
#include "domain/tasks/prompt.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "domain/agents/public/identity.h"
#include "domain/agents/public/preload/levels.h"
#include "domain/prompts/task.h"
#include "platform/tokencount/tokencount.h"

namespace domain::tasks {
namespace {

base::Result<std::string> ComposeTaskSystemPrompt(const agents::Agent* agent) {
  if (agent == nullptr) return base::Error::New("tasks: nil agent");
  // Owned here and lent as a raw pointer to the identity composer below, so it must stay alive
  // until that call returns.
  std::unique_ptr<agents::IdentitySource> source = TRY(agents::SourceFor(agent));
  std::string contract = TRY(prompts::TaskRuntimePrompt(agent->id, agents::LocalTimezoneLabel()));
  agents::ComposedPrompt identity = TRY(agents::ComposeIdentitySectionsFrom(agent, source.get()));
  return prompts::TaskSystemPrompt(contract, identity.text);
}

base::Result<std::string> PreloadSection(const TaskPromptInput& in, int64_t system_tokens) {
  const std::string level = in.task->context_preload.empty() ? "none" : in.task->context_preload;
  std::string stream(base::strings::TrimSpace(in.stream));
  // Trimming comes first so that a stream of only spaces also gets the default.
  if (stream.empty()) stream = "in-app-default";
  const AgentRuntime& rt = *in.runtime;
  const std::string invoker = rt.invoker ? rt.invoker->Name() : "";
  std::string text;
  if (rt.memory_files) {
    // The listed window stands unless reported windows were supplied. Without memory files this
    // block is skipped and the section is rendered with empty text.
    int64_t window = rt.listed_context_window;
    if (in.reported_windows != nullptr) {
      window = TRY(agents::preload::ContextWindow(*rt.memory_files, *in.reported_windows, invoker, rt.provider,
                                                  rt.model, rt.listed_context_window, in.now_ms));
    }
    text = TRY(agents::preload::Build(*rt.memory_files, stream, TaskPreloadPlan(level, window, system_tokens)));
  }
  return prompts::TaskPreload(level, text,
                              level == "none" ? prompts::PreloadLevelNone::kYes : prompts::PreloadLevelNone::kNo);
}

}  // namespace

agents::preload::PreloadPlan TaskPreloadPlan(std::string_view level, int64_t context_window, int64_t system_tokens) {
  return agents::preload::WithinContextWindow(agents::preload::Plan(level), context_window, system_tokens);
}

base::Result<ComposedPrompt> ComposeTaskPrompt(const TaskPromptInput& in) {
  // The runtime and task pointers must be set by the caller, but the agent may be absent: null
  // then becomes an error in ComposeTaskSystemPrompt.
  const agents::Agent* agent = in.runtime->agent ? &*in.runtime->agent : nullptr;
  ComposedPrompt out;
  out.system_prompt = TRY(ComposeTaskSystemPrompt(agent));
  const int64_t system_tokens = platform::tokencount::Count(out.system_prompt);
  std::string preload = TRY(PreloadSection(in, system_tokens));
  std::vector<prompts::TaskInputSource> sources;
  for (const InputSource& s : in.task->input_sources) sources.push_back({s.kind, s.path});
  out.user_prompt = prompts::TaskUserPrompt(
      in.task->id, in.run_id, in.origin.kind.empty() ? kOriginOnDemand : in.origin.kind, preload, sources,
      prompts::TaskOutputDestination(in.output.kind, in.output.path), in.task->prompt);
  out.rendered_prompt = out.system_prompt + "\n\n" + out.user_prompt;
  return out;
}

ComposedPrompt ComposeContinuationPrompt(const RunRecord& r) {
  ComposedPrompt out;
  out.user_prompt = prompts::TaskContinuationPrompt(
      r.task_id, r.id, r.origin.kind,
      prompts::TaskOutputDestination(r.output_destination.kind, r.output_destination.path), r.continuation.last_error);
  return out;
}

// The task's wish for this invoker wins only if the invoker's catalog offers it. If the task asks
// for "plan" and the catalog lists "plan", the result is "plan"; otherwise the runtime's own mode
// is kept.
std::string RunPermissionMode(const Task& task, const AgentRuntime& rt) {
  if (!rt.invoker) return rt.permission_mode;
  const std::string name = rt.invoker->Name();
  auto wanted_it = task.permission_modes.find(name);
  const std::string wanted = wanted_it == task.permission_modes.end() ? "" : wanted_it->second;
  for (const auto& catalog : providers::catalog::PermissionCatalogs()) {
    if (catalog.invoker != name) continue;
    // The empty check stops a task with no wish from matching a mode whose value is empty.
    bool offered = std::any_of(catalog.modes.begin(), catalog.modes.end(),
                               [&](const auto& m) { return !wanted.empty() && m.value == wanted; });
    // The first catalog with the invoker's name decides.
    return offered ? wanted : rt.permission_mode;
  }
  return rt.permission_mode;
}

}  // namespace domain::tasks
