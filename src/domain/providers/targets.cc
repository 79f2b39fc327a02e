#include "domain/providers/public/targets.h"

#include "base/format.h"
#include "domain/providers/owner.h"
#include "platform/invokers/errors.h"

namespace domain::providers {

namespace {

struct Availability {
  bool usable = false;
  CLIStatus status;
  std::string reason;
};

// The first record of the CLI decides; a CLI without one counts when the Owner can tell it
// is installed.
Availability CLIAvailability(const ResolutionInputs& in, const CLIName& cli) {
  for (const VersionInfo& v : in.versions) {
    if (v.cli != cli) continue;
    if (v.choice_confirmed && !v.enabled) {
      return {false, std::string(kStatusMissing), cli + " is disabled; enable it in Settings"};
    }
    if (v.auth_status == kAuthUnauthenticated)
      return {false, std::string(kStatusUnauthenticated), cli + " needs sign-in"};
    if (CLIUsable(v.status)) return {true, v.status, ""};
    if (v.status == kStatusUnknown) {
      return {false, v.status, cli + " version is unrecognized \u2014 try reinstalling"};
    }
    if (v.status == kStatusSelectionRequired) {
      return {false, v.status, "choose which " + cli + " installation Tarnwick should use"};
    }
    return {false, v.status, cli + " is not installed"};
  }
  if (in.has_cli && in.has_cli(cli)) return {true, std::string(kStatusInstalled), ""};
  return {false, std::string(kStatusMissing), cli + " is not installed"};
}

}  // namespace

std::optional<SignInFailure> TargetUnavailable::SignInFailure() const {
  if (status != kStatusUnauthenticated) return std::nullopt;
  return providers::SignInFailure{invoker, provider};
}

std::optional<SignInFailure> SignInFailureForError(const base::Error& err, const std::string& invoker,
                                                   const std::string& provider) {
  if (invoker.empty() || !err || !platform::invokers::IsAuthError(err)) return std::nullopt;
  std::string named = platform::invokers::AuthErrorProvider(err);
  return SignInFailure{invoker, named.empty() ? provider : named};
}

bool NeedsSignInIn(const std::vector<VersionInfo>& versions, const CLIName& invoker, const std::string& provider) {
  for (const VersionInfo& v : versions) {
    if (v.cli != invoker) continue;
    if (v.providers.empty()) return v.auth_status == kAuthUnauthenticated;
    for (const ProviderStatus& p : v.providers) {
      if (p.provider == provider) return p.auth_status == kAuthUnauthenticated;
    }
    return false;
  }
  return false;
}

bool AnyUsableIn(const std::vector<VersionInfo>& versions) {
  for (const VersionInfo& v : versions) {
    if (v.choice_confirmed && !v.enabled) continue;
    if (CLIUsable(v.status)) return true;
  }
  return false;
}

CLIName AssignedCLI(const ResolutionInputs& in, const std::string& role) {
  if (role == "agent" && !in.agent_invoker_override.empty()) return in.agent_invoker_override;
  if (!in.choices) return "codex";
  auto enabled = [&](const std::string& cli) {
    auto it = in.choices->choices.find(cli);
    return it != in.choices->choices.end() && it->second.enabled == true;
  };
  if (!enabled("codex") && enabled("claude")) return "claude";
  return "codex";
}

base::Result<TargetResolution> ResolveTargetWith(const ResolutionInputs& in, const std::string& role,
                                                 const std::string& key, const std::string& effort) {
  std::string k = key;
  if (k.empty() && role == "agent") k = in.agent_model_override;
  if (k.empty()) {
    CLIName cli = AssignedCLI(in, role);
    std::string model = catalog::DefaultModel(cli, role == "assistant" ? "agent" : role);
    catalog::Selection s = catalog::Recorded(cli, "", model);
    k = s.invoker + "/" + s.provider + "/" + s.model;
  }
  catalog::Selection sel = catalog::Parse(k);
  if (!sel.Valid()) return base::Errorf("providers: model {} is not recognized", base::Quote(k));

  TargetResolution out;
  out.target.selection = sel;
  auto refuse = [&](CLIStatus status, std::string reason, bool overridable) {
    if (overridable && in.readiness_running) {
      status = std::string(kStatusChecking);
      reason = "Tarnwick is still checking " + sel.invoker + ". This finishes shortly after launch.";
    }
    out.unavailable = TargetUnavailable{sel.model, sel.provider, sel.invoker, std::move(status), std::move(reason)};
    return out;
  };
  auto install = [&]() {
    Target t = in.target_installation ? in.target_installation(sel.invoker) : Target{};
    out.target.invoker = t.invoker;
    out.target.installation = t.path;
    if (t.reason.empty() && !t.invoker) t.reason = sel.invoker + " is not installed";
    return t.reason;
  };
  std::string not_offered =
      fmt::format("model {} is not offered by {}/{}", base::Quote(sel.model), sel.invoker, sel.provider);

  std::optional<catalog::Model> model = in.catalog.Find(k);
  if (!model) {
    if (!in.dynamic_catalog || !in.dynamic_catalog(sel.invoker)) {
      return refuse(std::string(kStatusUnknown), not_offered, false);
    }
    if (std::string reason = install(); !reason.empty()) return refuse(std::string(kStatusMissing), reason, false);
    if (NeedsSignInIn(in.versions, sel.invoker, sel.provider)) {
      return refuse(std::string(kStatusUnauthenticated), sel.invoker + " / " + sel.provider + " needs sign-in", true);
    }
    return refuse(std::string(kStatusUnknown), not_offered, true);
  }

  if (role == "assistant" && !catalog::AssistantAllowed(sel)) {
    return refuse(std::string(kStatusUnknown), fmt::format("model {} is not allowed for the Assistant", base::Quote(k)),
                  false);
  }
  out.target.fast_mode = model->fast_mode;
  if (role == "assistant") {
    out.target.effort = in.catalog.AssistantEffort(sel);
  } else {
    std::string wanted = effort;
    if (wanted.empty() && role != "agent") wanted = in.catalog.RecommendedHelperEffort(k);
    out.target.effort = in.catalog.ResolveEffort(k, wanted).value_or("");
  }
  if (std::string reason = install(); !reason.empty()) return refuse(std::string(kStatusMissing), reason, false);

  Availability a = CLIAvailability(in, sel.invoker);
  if (a.usable) {
    if (in.provider_availability) {
      auto [status, reason] = in.provider_availability(sel.invoker, sel.provider);
      if (!reason.empty()) return refuse(status, reason, true);
    }
    return out;
  }
  return refuse(a.status, a.reason, a.status == kStatusUnauthenticated);
}

// --- the Owner's side ---

ResolutionInputs Owner::ResolutionSnapshot() {
  ResolutionInputs in;
  in.versions = LastVersions();
  in.catalog = CatalogSnapshot();
  if (auto [snapshot, err] = choices_->Current(); !err) in.choices = std::move(snapshot);
  in.agent_invoker_override = agent_invoker_override_;
  in.agent_model_override = agent_model_override_;
  in.readiness_running = ReadinessCheckRunning();
  in.target_installation = [this](const CLIName& cli) { return TargetInstallation(cli); };
  in.has_cli = has_cli_;
  in.provider_availability = [this](const CLIName& cli, const std::string& provider) {
    return ProviderAvailability(cli, provider);
  };
  in.dynamic_catalog = [this](const CLIName& cli) { return HasDynamicCatalog(cli); };
  return in;
}

base::Result<TargetResolution> Owner::ResolveTarget(const std::string& role, const std::string& key,
                                                    const std::string& effort) {
  return ResolveTargetWith(ResolutionSnapshot(), role, key, effort);
}

bool Owner::NeedsSignIn(const CLIName& invoker, const std::string& provider) const {
  return NeedsSignInIn(LastVersions(), invoker, provider);
}

std::vector<catalog::Model> Owner::Models() const { return CatalogSnapshot().All(); }

int64_t Owner::ContextWindow(const std::string& key) const { return CatalogSnapshot().ContextWindowFor(key); }

bool Owner::AvailabilityKnown() const { return !LastVersions().empty(); }

bool Owner::AnyUsable() const { return AnyUsableIn(LastVersions()); }

std::vector<ModelInvokerGroup> Owner::ModelInvokerGroups() const {
  auto [snapshot, err] = choices_->Current();
  if (err) return {};
  std::vector<ModelInvokerGroup> out;
  for (const std::string& cli : invokers_->Names()) {
    auto it = snapshot.choices.find(cli);
    if (it == snapshot.choices.end() || it->second.enabled != true) continue;
    std::string label = CLIInfo(cli).first;
    out.push_back(ModelInvokerGroup{cli, label.empty() ? cli : label, {}, ""});
  }
  return out;
}

}  // namespace domain::providers
