#include "domain/tasks/agent_runtime.h"

#include "domain/agents/runtime/runtime.h"
#include "domain/providers/public/targets.h"

namespace domain::tasks {

InvocationTarget AgentRuntime::Selection() const {
  if (!invoker) return {};
  providers::catalog::Selection s = providers::catalog::Recorded(invoker->Name(), provider, model);
  return InvocationTarget{s.invoker, s.provider, s.model};
}

std::string AgentRuntime::SelectionKey() const {
  InvocationTarget s = Selection();
  if (s.invoker.empty() && s.provider.empty() && s.model.empty()) return {};
  return s.invoker + "/" + s.provider + "/" + s.model;
}

void UnavailableRuntimeError::Format(std::string& out) const { out += err_.Message(); }

base::Result<AgentRuntime> AgentRuntimeProvider::RuntimeForTaskRun(const base::Context&, std::string_view agent_id) {
  if (runtime_ == nullptr) return base::Error::New("tasks: agent runtime not configured");
  base::Registration lease = TRY(runtime_->AcquireRead(agent_id));
  // Every way out below drops `lease`, which gives the admission back.
  std::shared_ptr<const agents::runtime::Bundle> bundle = TRY(runtime_->GetBundle(agent_id));
  const auto& registry = runtime_->config().registry;
  if (!registry) return base::Error::New("tasks: registry not configured");
  agents::Agent agent = TRY(registry->Get(agent_id));

  const std::string role(agent.IsAssistant() ? platform::invokers::kRoleAssistant : platform::invokers::kRoleAgent);
  AgentRuntime rt;
  if (bundle->configuration) {
    auto it = bundle->configuration->stages.find(role);
    if (it != bundle->configuration->stages.end()) rt.unavailable = it->second.resolution.unavailable;
  }
  const agents::InvocationTarget& target = bundle->agent_target;
  rt.listed_context_window = runtime_->ContextWindow(target.selection.empty() ? "" : target.selection.Key());
  rt.provider = target.selection.provider;
  rt.installation = target.installation.path;
  rt.store = bundle->store;
  rt.invoker = target.invoker;
  rt.model = target.selection.model;
  rt.effort = target.effort;
  rt.permission_mode = target.permission_mode;
  if (auto files = runtime_->MemoryFiles(agent_id); files.ok()) rt.memory_files = std::move(files).value();
  rt.agent = std::move(agent);
  rt.lease = std::move(lease);
  return rt;
}

base::Error CheckRuntime(const AgentRuntime& rt) {
  if (!rt.agent) return base::Error::New("tasks: task runtime missing agent identity");
  if (!rt.store) return base::Error::New("tasks: task runtime missing memory store");
  if (rt.invoker && rt.model.empty()) return base::Error::New("tasks: task runtime missing model");
  if (!rt.invoker) {
    if (rt.unavailable) return base::Error::Make<TargetUnavailableError>(*rt.unavailable);
    return base::Error::New("tasks: task runtime missing invoker");
  }
  return {};
}

std::optional<SignInFailure> RunSignInFailure(const base::Error& err, const InvocationTarget& selection) {
  if (const auto* target = base::As<TargetUnavailableError>(err)) {
    if (target->target().status != "unauthenticated") return std::nullopt;
    return SignInFailure{target->target().invoker, target->target().provider};
  }
  std::optional<providers::SignInFailure> f =
      providers::SignInFailureForError(err, selection.invoker, selection.provider);
  if (!f) return std::nullopt;
  return SignInFailure{f->invoker, f->provider};
}

}  // namespace domain::tasks
