/*
 * Turns what the agents runtime lends for a run into the AgentRuntime that tasks use, and checks
 * that it can run. An unavailable target is no error while borrowing: the reason travels inside
 * the runtime until CheckRuntime reports it, and RunSignInFailure later picks out the failures
 * that a sign-in would address.
 */
#include "domain/tasks/agent_runtime.h"

#include "domain/providers/public/targets.h"

namespace domain::tasks {

InvocationTarget AgentRuntime::Selection() const {
  if (!invoker) return {};
  // The catalog's answer is used for all three parts, not the raw fields.
  providers::catalog::Selection s = providers::catalog::Recorded(invoker->Name(), provider, model);
  return InvocationTarget{s.invoker, s.provider, s.model};
}

std::string AgentRuntime::SelectionKey() const {
  InvocationTarget s = Selection();
  // A wholly empty selection gives "" and not "//". A partly empty one keeps both slashes: invoker
  // "a" and model "m" without a provider give "a//m".
  if (s.invoker.empty() && s.provider.empty() && s.model.empty()) return {};
  return s.invoker + "/" + s.provider + "/" + s.model;
}

void UnavailableRuntimeError::Format(std::string& out) const { out += err_.Message(); }

base::Result<AgentRuntime> AgentRuntimeProvider::RuntimeForTaskRun(const base::Context&, std::string_view agent_id) {
  if (runtime_ == nullptr) return base::Error::New("tasks: agent runtime not configured");
  agents::BorrowedAgent b = TRY(runtime_->BorrowForRun(agent_id));
  AgentRuntime rt;
  rt.provider = b.target.selection.provider;
  rt.installation = b.target.installation.path;
  rt.agent = std::move(b.agent);
  rt.store = std::move(b.store);
  rt.invoker = std::move(b.target.invoker);
  rt.model = b.target.selection.model;
  rt.effort = b.target.effort;
  rt.permission_mode = b.target.permission_mode;
  rt.listed_context_window = b.listed_context_window;
  rt.unavailable = std::move(b.unavailable);
  rt.memory_files = std::move(b.memory_files);
  // The lease moves along with the borrowed parts, so it is held by the returned runtime and not
  // dropped when `b` goes out of scope.
  rt.lease = std::move(b.lease);
  return rt;
}

base::Error CheckRuntime(const AgentRuntime& rt) {
  if (!rt.agent) return base::Error::New("tasks: task runtime missing agent identity");
  if (!rt.store) return base::Error::New("tasks: task runtime missing memory store");
  // The model is required only when there is an invoker; otherwise a missing model would hide the
  // unavailable reason below.
  if (rt.invoker && rt.model.empty()) return base::Error::New("tasks: task runtime missing model");
  if (!rt.invoker) {
    if (rt.unavailable) return base::Error::Make<TargetUnavailableError>(*rt.unavailable);
    return base::Error::New("tasks: task runtime missing invoker");
  }
  return {};
}

std::optional<SignInFailure> RunSignInFailure(const base::Error& err, const InvocationTarget& selection) {
  // An unavailable target names its own invoker and provider, so `selection` is ignored here. Any
  // status but "unauthenticated" ends the search, without trying the provider's own
  // classification.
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
