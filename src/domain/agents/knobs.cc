// The knobs operations of the Agents Owner and the permission-mode helpers.

#include "domain/agents/public/knobs.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/assistant.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/preload/levels.h"

namespace domain::agents {
namespace {

namespace catalog = providers::catalog;

// Matches exactly, with no trimming or case folding. SetAgentKnobs uses it to drop unknown roles
// silently, not to refuse them.
bool IsRole(std::string_view key) {
  return std::find(std::begin(kConfigurableRoles), std::end(kConfigurableRoles), key) != std::end(kConfigurableRoles);
}

// Expects a trimmed level. An empty one means "not set" and is let through by the caller before it
// gets here.
bool KnownLevel(std::string_view level) {
  return std::find(preload::kLevels.begin(), preload::kLevels.end(), level) != preload::kLevels.end();
}

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// An empty mode is accepted because NormalizeMode later gives it its stored form. The input is not
// trimmed, so " custom" is refused.
base::Error CheckMode(std::string_view mode) {
  if (mode.empty() || mode == kModeDefault || mode == kModeCustom) return {};
  return base::Error::New(fmt::format("agents: unknown configuration mode {}", base::Quote(mode)));
}

// An absent key and an empty value both read as "", which lets the assistant checks treat them
// alike.
std::string Lookup(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

bool KnownEffort(std::string_view effort) {
  return std::find(std::begin(catalog::kEffortOrder), std::end(catalog::kEffortOrder), effort) !=
         std::end(catalog::kEffortOrder);
}

// Builds a new map and leaves both inputs alone. The first bad entry ends the call with an error,
// so a caller never receives a partly cleaned map.
base::Result<std::map<std::string, std::string>> CleanPermissionModes(
    const std::map<std::string, std::string>& requested, const std::map<std::string, std::string>& current) {
  std::map<std::string, std::string> out;
  for (const auto& [cli, raw] : requested) {
    std::string value = Trimmed(raw);
    // A blank entry leaves no key in the result. Since the result replaces the stored map, this is
    // how an override is removed.
    if (value.empty()) continue;
    // Must come before the catalog lookup: a value equal to the stored one passes even if the
    // catalog no longer lists it, or has no modes for that CLI. Otherwise saving an unrelated knob
    // would fail on an old mode.
    if (auto it = current.find(cli); it != current.end() && it->second == value) {
      out[cli] = value;
      continue;
    }
    std::optional<catalog::PermissionCatalog> modes = catalog::PermissionCatalogFor(cli);
    if (!modes) return base::Error::New(fmt::format("{} has no permission modes", cli));
    if (!modes->Mode(value)) {
      return base::Error::New(fmt::format("unknown {} permission mode {}", cli, base::Quote(value)));
    }
    out[cli] = value;
  }
  return out;
}

// Returns nullopt for an invoker without a permission catalog. The value is not checked against
// the modes, so a stored mode outside the catalog still comes through.
std::optional<PermissionControl> PermissionControlFor(std::string_view invoker, std::string_view value,
                                                      std::string_view inherited) {
  std::optional<catalog::PermissionCatalog> modes = catalog::PermissionCatalogFor(invoker);
  if (!modes) return std::nullopt;
  PermissionControl c;
  c.invoker = std::string(invoker);
  c.value = std::string(value);
  c.inherited_value = std::string(inherited);
  // For example, value "" with inherited "auto-review" is effectively "auto-review", while a
  // non-empty value wins over the inherited one.
  c.effective_value = value.empty() ? c.inherited_value : c.value;
  c.modes = std::move(modes->modes);
  return c;
}

AgentKnobsWire KnobsToWire(const AgentKnobs& knobs) {
  AgentKnobsWire w;
  w.preload_mode = NormalizeMode(knobs.preload_mode);
  w.pipeline_mode = NormalizeMode(knobs.pipeline_mode);
  w.reasoning_efforts = knobs.reasoning_efforts;
  w.models = knobs.models;
  w.preload_level = knobs.preload_level;
  w.reasoning_effort = knobs.reasoning_effort;
  w.fast_mode = knobs.fast_mode;
  w.permission_modes = knobs.permission_modes;
  return w;
}

// Does not ask the registry, unlike SetAgentKnobs, so an id without an Agent reads as default
// knobs and not as an error.
base::Result<AgentKnobsWire> Owner::GetAgentKnobs(const AgentKnobsRequest& request) const {
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  return KnobsToWire(TRY(ReadAgentKnobs(request.agent_id)));
}

// Replaces the whole set of knobs: a field left out of the request is reset, not kept. All checks
// run before the write, so a refusal leaves the record as it was.
base::Result<AgentKnobsWire> Owner::SetAgentKnobs(const SetAgentKnobsRequest& request) {
  const std::string& id = request.agent_id;
  const AgentKnobsWire& in = request.knobs;
  AgentKnobsWire stored;
  base::Error err = Mutate({}, [&](const profiles::MutationToken&, std::vector<Change>&) -> base::Error {
    if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
    if (id.empty()) return base::Error::New("agents: empty agent id");
    TRY(CheckMode(in.preload_mode));
    TRY(CheckMode(in.pipeline_mode));
    if (!registry_) return base::Error::New("agents: registry not configured");
    // The knobs are one member of a whole record: hold the lock every record rewrite takes, and
    // refuse an id without a readable Agent rather than writing a record of knobs alone.
    base::MutexLock lock(agent_mutation_mu_);
    // Called for its error alone; the Agent it returns is not used.
    TRY(registry_->Get(id));
    // Read under the lock, since the checks below let values pass when they equal the stored ones.
    AgentKnobs current = TRY(ReadAgentKnobs(id));

    AgentKnobs next;
    next.preload_mode = NormalizeMode(in.preload_mode);
    next.pipeline_mode = NormalizeMode(in.pipeline_mode);
    for (const auto& [role, model] : in.models) {
      std::string value = Trimmed(model);
      // Unknown roles and blank models are dropped without an error, so a blank model clears the
      // stored one.
      if (IsRole(role) && !value.empty()) next.models[role] = value;
    }
    next.preload_level = Trimmed(in.preload_level);
    if (!next.preload_level.empty() && !KnownLevel(next.preload_level)) {
      return base::Error::New(fmt::format("agents: unknown preload_level {}", base::Quote(next.preload_level)));
    }
    next.reasoning_effort = Trimmed(in.reasoning_effort);
    if (!next.reasoning_effort.empty() && !KnownEffort(next.reasoning_effort)) {
      return base::Error::New(fmt::format("agents: unknown reasoning_effort {}", base::Quote(next.reasoning_effort)));
    }
    for (const auto& [role, effort] : in.reasoning_efforts) {
      // Stands before the effort check, so an unknown role is ignored whatever effort it carries.
      if (!IsRole(role)) continue;
      std::string value = Trimmed(effort);
      if (!value.empty() && !KnownEffort(value)) {
        return base::Error::New(fmt::format("agents: unknown {} reasoning {}", role, base::Quote(value)));
      }
      // Unlike models, a blank effort keeps its key: {"agent", ""} is stored as such.
      next.reasoning_efforts[role] = value;
    }
    next.permission_modes = TRY_WRAP(CleanPermissionModes(in.permission_modes, current.permission_modes), "agents");
    if (id == kAssistantID) {
      std::string model = Lookup(next.models, "assistant");
      // Only a changed model has to be on the allow list. Both sides are trimmed by now, so added
      // spaces do not count as a change.
      if (!model.empty() && model != Lookup(current.models, "assistant") &&
          !catalog::AssistantAllowed(catalog::Parse(model))) {
        return base::Error::New(fmt::format("agents: model {} is not allowed for the Assistant", base::Quote(model)));
      }
      constexpr std::string_view kFixed = "agents: Assistant reasoning is fixed";
      // Fixed means that no new value can be set; an empty one or the stored one still passes.
      if (!next.reasoning_effort.empty() && next.reasoning_effort != current.reasoning_effort) {
        return base::Error::New(std::string(kFixed));
      }
      std::string effort = Lookup(next.reasoning_efforts, "assistant");
      if (!effort.empty() && effort != Lookup(current.reasoning_efforts, "assistant")) {
        return base::Error::New(std::string(kFixed));
      }
    }
    next.fast_mode = in.fast_mode;
    TRY(WriteAgentKnobs(id, next));
    // Follows a successful write, so a failed one leaves the bundle alone. The record is then read
    // back under the same lock, and the reply shows what was stored.
    runtime_->InvalidateBundle(id);
    stored = KnobsToWire(TRY(ReadAgentKnobs(id)));
    return {};
  });
  if (err) return err;
  // Runs after Mutate has returned and the record lock is released, and only on success, so a
  // refused request publishes nothing.
  Publish({{}, std::string(kChangeKnobs), id, {}});
  return stored;
}

}  // namespace domain::agents
