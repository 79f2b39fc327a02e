/*
 * Decides whether the assistant can reply, and if not, gives one reason. The Owner gathers the
 * known CLI versions, drops those the assistant would not use, and passes the rest to a function
 * that depends on that list and the built-in model catalog alone. There, one usable installation
 * settles the matter; otherwise the problems found are ranked.
 */
#include "domain/conversation/assistant_readiness.h"

#include <algorithm>
#include <set>

#include "domain/conversation/owner.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::conversation {

namespace {

// Built from the catalog on first use and kept for the life of the process, so the returned
// reference stays valid.
const std::set<std::string>& AllowedCLIs() {
  static const std::set<std::string> clis = [] {
    std::set<std::string> out;
    for (const providers::catalog::Model& m : providers::catalog::BuiltIn().All())
      if (providers::catalog::AssistantAllowed(m.Selection())) out.insert(m.invoker);
    return out;
  }();
  return clis;
}

}  // namespace

AssistantReadiness AssistantReadinessFor(const std::vector<providers::VersionInfo>& versions) {
  const std::set<std::string>& allowed = AllowedCLIs();
  // Once the user confirmed a choice, a restart is due or a process resolved its CLI, only the
  // resolved installations count.
  bool narrowed = std::any_of(versions.begin(), versions.end(), [](const providers::VersionInfo& v) {
    return v.choice_confirmed || v.process_resolved || v.restart_required;
  });
  bool probing = false, selection = false, probe_error = false, unauthenticated = false;
  for (const providers::VersionInfo& v : versions) {
    // If nothing has been resolved yet, every entry is skipped and the reason is that there is no
    // CLI.
    if (narrowed && !v.process_resolved) continue;
    if (!allowed.count(v.cli)) continue;
    if (v.status == providers::kStatusInstalled || v.status == providers::kStatusOutdated ||
        v.status == providers::kStatusFreshUnknown) {
      const std::string& a = v.auth_status;
      if (a == providers::kAuthAuthenticated) return {.ready = true};
      if (a == providers::kAuthProbing || a == providers::kAuthNotChecked) {
        probing = true;
      } else if (a == providers::kAuthProbeError) {
        probe_error = true;
      } else if (a == providers::kAuthUnauthenticated) {
        // An unlisted auth status is judged by its check time: above 0 counts as ready, otherwise
        // as still probing.
        unauthenticated = true;
      } else if (v.auth_checked_at > 0) {
        return {.ready = true};
      } else {
        probing = true;
      }
    }
    if (v.status == providers::kStatusUnauthenticated) unauthenticated = true;
    if (v.status == providers::kStatusSelectionRequired) selection = true;
  }
  // The order is the ranking. One CLI still probing and another unauthenticated give the probing
  // reason, as the first may yet turn out ready.
  std::string_view reason = probing           ? kReasonProbing
                            : selection       ? kReasonSelectionRequired
                            : probe_error     ? kReasonProbeError
                            : unauthenticated ? kReasonUnauthenticated
                                              : kReasonNoCLI;
  return {.ready = false, .reason = std::string(reason)};
}

base::Result<AssistantReadiness> Owner::AssistantReadiness() {
  if (!options_.provider_readiness) return conversation::AssistantReadiness{.ready = true};
  std::vector<providers::VersionInfo> versions = options_.provider_readiness->LastVersions();
  // The last known versions are preferred; a check runs only when there are none.
  if (versions.empty()) versions = options_.provider_readiness->CheckVersions(base::Context::Background(), false).value;
  if (options_.runtime) {
    base::Result<std::optional<NotReady>> ready = options_.runtime->Readiness(agents::kAssistantID);
    if (!ready.ok()) return ready.error();
    // The CLI the assistant replies with, when its runtime names one.
    std::string reply_cli;
    if (ready->has_value()) {
      reply_cli = (*ready)->invoker;
    } else if (base::Result<Components> c = options_.runtime->ConversationComponents(agents::kAssistantID);
               c.ok() && c->target.invoker) {
      reply_cli = c->target.invoker->Name();
    }
    // With no name known, all versions stay. If no version matches the name, the list becomes
    // empty and the answer is not ready.
    if (!reply_cli.empty())
      std::erase_if(versions, [&](const providers::VersionInfo& v) { return v.cli != reply_cli; });
  }
  return AssistantReadinessFor(versions);
}

}  // namespace domain::conversation
