/*
 * Decides whether an Agent can run by resolving its configuration and walking the stages it needs
 * in a fixed order. A stage blocks through its own error or through an unavailable target, and the
 * first one that blocks fills the result and ends the walk. Without a resolver there is nothing to
 * check and the answer is ready.
 */
#include "domain/agents/runtime/runtime.h"

namespace domain::agents::runtime {

namespace {

// A status outside these three becomes "unknown", which leaves callers four values to handle.
std::string MapStatus(std::string_view status) {
  if (status == "missing" || status == "checking" || status == "unauthenticated") return std::string(status);
  return "unknown";
}

}  // namespace

ReadinessResult Derive(const Agent* agent, const TargetResolver* resolver, const settings::AgentDefaults& defaults) {
  ReadinessResult r;
  if (resolver == nullptr) {
    r.ready = true;
    return r;
  }
  const bool known = resolver->AvailabilityKnown();
  EffectiveConfiguration conf = ResolveConfiguration(agent, resolver, defaults);
  std::vector<std::string> roles;
  if (agent != nullptr && agent->IsAssistant()) {
    roles = {"assistant"};
  } else {
    roles = {"agent", "entity"};
  }
  auto stage_of = [&](const std::string& role) {
    auto it = conf.stages.find(role);
    return it == conf.stages.end() ? EffectiveStage{} : it->second;
  };
  // Set before the checks, so a blocked result also names the reply's invoker.
  r.reply_invoker = stage_of(roles.front()).resolution.target.selection.invoker;
  for (const std::string& role : roles) {
    EffectiveStage stage = stage_of(role);
    if (!stage.error.empty()) {
      r.blocking_role = role;
      r.reason = stage.error;
      return r;
    }
    if (!stage.resolution.unavailable) continue;
    const TargetUnavailable& u = *stage.resolution.unavailable;
    // Until the providers have recorded the CLI states only an "unknown" record blocks.
    if (!known && u.status != "unknown") continue;
    r.blocking_role = role;
    r.blocking_invoker = u.invoker;
    r.blocking_provider = u.provider;
    r.reason = u.reason;
    r.status = MapStatus(u.status);
    return r;
  }
  r.ready = true;
  return r;
}

}  // namespace domain::agents::runtime
