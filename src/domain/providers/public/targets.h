#pragma once
// What a call of a role with a model choice and an effort runs on: a ready invocation target
// (the selection, the effort, the fast-mode policy, the pinned installation and its invoker),
// or why it cannot run. Only a key that cannot be read as a model selection is an error; every
// other obstacle is a refusal carried in the result, so callers can show it beside the model.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "domain/providers/public/catalog/catalog.h"
#include "domain/providers/public/clis/choices.h"
#include "domain/providers/public/types.h"
#include "platform/invokers/contract.h"

namespace domain::providers {

// What a turn runs on: an invoker bound to the CLI's pinned installation, or why it cannot.
struct Target {
  std::shared_ptr<platform::invokers::Invoker> invoker;
  std::string path;
  std::string reason;  // empty when the CLI can run
};

// Which CLI, or which provider of a multi-provider CLI, must sign in before a refused or
// failed call can succeed. Stored on failed task runs.
struct SignInFailure {
  std::string invoker;
  std::string provider;  // empty: the CLI signs in as a whole
  friend bool operator==(const SignInFailure&, const SignInFailure&) = default;
};
TW_JSON_FIELDS(SignInFailure, base::json::Field("invoker", &SignInFailure::invoker),
               base::json::OmitEmpty("provider", &SignInFailure::provider))

struct InvocationTarget {
  catalog::Selection selection;  // always the parsed form of the resolved key
  std::string effort;            // empty when the model takes no effort
  std::string service_tier;      // filled by the agent runtime
  std::string permission_mode;   // filled by the agent runtime
  std::optional<catalog::FastModePolicy> fast_mode;
  std::string installation;  // the executable the call starts
  std::shared_ptr<platform::invokers::Invoker> invoker;
};

struct TargetUnavailable {
  std::string model;
  std::string provider;
  std::string invoker;
  CLIStatus status;    // "missing", "unknown", "unauthenticated", "checking", "selection_required", ...
  std::string reason;  // a whole sentence for the user

  // The sign-in a refusal asks for: only for "unauthenticated".
  std::optional<providers::SignInFailure> SignInFailure() const;
};

struct TargetResolution {
  // A refused target still carries what was settled before the obstacle (selection, effort
  // and fast mode once the model was found, installation and invoker once one was found);
  // callers read it but never run it.
  InvocationTarget target;
  std::optional<TargetUnavailable> unavailable;

  bool Ready() const { return !unavailable && target.invoker != nullptr && !target.selection.model.empty(); }
};

// The sign-in a failed call asks for: none without an invoker or when the error is no
// authentication failure; the provider named by the error wins over the given one.
std::optional<SignInFailure> SignInFailureForError(const base::Error& err, const std::string& invoker,
                                                   const std::string& provider);

// Everything resolution reads: copies of the Owner's state taken for one call, and the
// Owner's answers for the installation and the per-provider sign-in of a CLI.
struct ResolutionInputs {
  std::vector<VersionInfo> versions;
  catalog::Catalog catalog;
  std::optional<clis::Snapshot> choices;  // absent: the choice file cannot be read
  std::string agent_invoker_override;
  std::string agent_model_override;
  bool readiness_running = false;
  std::function<Target(const CLIName&)> target_installation;
  std::function<bool(const CLIName&)> has_cli;
  // Empty reason: the provider can be used.
  std::function<std::pair<CLIStatus, std::string>(const CLIName&, const std::string& provider)> provider_availability;
  std::function<bool(const CLIName&)> dynamic_catalog;
};

// The CLI that runs a role when the key names none.
CLIName AssignedCLI(const ResolutionInputs& in, const std::string& role);
// "providers: model %q is not recognized" for a key that is no valid selection.
base::Result<TargetResolution> ResolveTargetWith(const ResolutionInputs& in, const std::string& role,
                                                 const std::string& key, const std::string& effort);
// Whether that CLI, or that provider of a multi-provider CLI, is known to be signed out.
bool NeedsSignInIn(const std::vector<VersionInfo>& versions, const CLIName& invoker, const std::string& provider);
// Some CLI is not switched off and runs.
bool AnyUsableIn(const std::vector<VersionInfo>& versions);

}  // namespace domain::providers
