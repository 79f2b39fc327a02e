#pragma once
// The records of the providers: the state of one CLI (VersionInfo, stored in state/setup.json
// and handed to every consumer), the first-launch choice state (LaunchState), and the
// enumerations both use. Every enumeration is a string: stored files may hold values this
// build does not know, and those pass through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace domain::providers {

// The name a CLI adapter is registered under: "claude", "codex", "pi".
using CLIName = std::string;

using CLIStatus = std::string;
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusOutdated = "outdated";
inline constexpr std::string_view kStatusFreshUnknown = "fresh_unknown";
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusMissing = "missing";
inline constexpr std::string_view kStatusSelectionRequired = "selection_required";
// Legacy: may stand in a stored file; the next sign-in result replaces it.
inline constexpr std::string_view kStatusUnauthenticated = "unauthenticated";
// Only reported by provider availability, never stored.
inline constexpr std::string_view kStatusChecking = "checking";

// "installed", "outdated", "fresh_unknown": the installation runs and reports a version.
bool CLIUsable(std::string_view status);

using AuthenticationStatus = std::string;
inline constexpr std::string_view kAuthNotChecked = "not_checked";
inline constexpr std::string_view kAuthProbing = "probing";
inline constexpr std::string_view kAuthAuthenticated = "authenticated";
inline constexpr std::string_view kAuthUnauthenticated = "unauthenticated";
inline constexpr std::string_view kAuthProbeError = "probe_error";

using InstallationMethod = std::string;
inline constexpr std::string_view kMethodNPM = "npm";
inline constexpr std::string_view kMethodHomebrew = "homebrew";
inline constexpr std::string_view kMethodOfficial = "official";
inline constexpr std::string_view kMethodUnknown = "unknown";
// "npm", "homebrew" and "official" as they are; every other text "unknown".
InstallationMethod DomainInstallationMethod(std::string_view method);

// "install_" or "update_" followed by the CLI name.
using JobOp = std::string;

inline constexpr std::string_view kNoVersionError = "version output did not contain a parseable semver";

// The sign-in state of one provider of a multi-provider CLI. Its keys are camelCase, unlike
// the rest of the record.
struct ProviderStatus {
  std::string provider;
  std::string sign_in_hint;
  AuthenticationStatus auth_status;
  std::string auth_error;
  int64_t auth_checked_at = 0;
  int64_t model_count = 0;
  friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};
TW_JSON_FIELDS(ProviderStatus, base::json::Field("provider", &ProviderStatus::provider),
               base::json::OmitEmpty("signInHint", &ProviderStatus::sign_in_hint),
               base::json::Field("authStatus", &ProviderStatus::auth_status),
               base::json::OmitEmpty("authError", &ProviderStatus::auth_error),
               base::json::OmitEmpty("authCheckedAt", &ProviderStatus::auth_checked_at),
               base::json::Field("modelCount", &ProviderStatus::model_count))

// One installation found for a CLI.
struct InstallationInfo {
  InstallationMethod method;
  std::string path;
  bool resolved = false;  // the installation the entry uses
  std::string version;    // filled only where the check ran it
  std::string error;
  friend bool operator==(const InstallationInfo&, const InstallationInfo&) = default;
};
TW_JSON_FIELDS(InstallationInfo, base::json::Field("method", &InstallationInfo::method),
               base::json::Field("path", &InstallationInfo::path),
               base::json::OmitEmpty("resolved", &InstallationInfo::resolved),
               base::json::OmitEmpty("version", &InstallationInfo::version),
               base::json::OmitEmpty("error", &InstallationInfo::error))

struct SetupAction {
  JobOp op;
  std::string label;  // "Install", "Reinstall", "Update"
  friend bool operator==(const SetupAction&, const SetupAction&) = default;
};
TW_JSON_FIELDS(SetupAction, base::json::Field("op", &SetupAction::op), base::json::Field("label", &SetupAction::label))

// The state of one CLI.
struct VersionInfo {
  std::vector<ProviderStatus> providers;
  std::string catalog_error;
  bool enabled = false;
  bool choice_confirmed = false;
  CLIName cli;
  CLIStatus status;
  std::string installed;
  std::string latest;
  std::string path;
  InstallationMethod method;
  std::vector<InstallationInfo> installations;
  std::string error;
  int64_t checked_at = 0;
  int64_t auth_checked_at = 0;
  bool process_resolved = false;
  bool restart_required = false;
  std::optional<providers::SetupAction> setup_action;
  AuthenticationStatus auth_status;
  std::string auth_error;
  // Set on every copy handed out: an automatic sign-in check is wanted.
  bool auto_check_authentication = false;
  // Set only on the copies LastVersions returns: a CLI change runs, sign-in checks wait.
  bool authentication_check_deferred = false;
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};
TW_JSON_FIELDS(VersionInfo, base::json::OmitEmpty("providers", &VersionInfo::providers),
               base::json::OmitEmpty("catalog_error", &VersionInfo::catalog_error),
               base::json::Field("enabled", &VersionInfo::enabled),
               base::json::Field("choice_confirmed", &VersionInfo::choice_confirmed),
               base::json::Field("cli", &VersionInfo::cli), base::json::Field("status", &VersionInfo::status),
               base::json::OmitEmpty("installed", &VersionInfo::installed),
               base::json::OmitEmpty("latest", &VersionInfo::latest), base::json::OmitEmpty("path", &VersionInfo::path),
               base::json::OmitEmpty("method", &VersionInfo::method),
               base::json::OmitEmpty("installations", &VersionInfo::installations),
               base::json::OmitEmpty("error", &VersionInfo::error),
               base::json::Field("checked_at", &VersionInfo::checked_at),
               base::json::OmitEmpty("auth_checked_at", &VersionInfo::auth_checked_at),
               base::json::Field("process_resolved", &VersionInfo::process_resolved),
               base::json::OmitEmpty("restart_required", &VersionInfo::restart_required),
               base::json::OmitEmpty("setup_action", &VersionInfo::setup_action),
               base::json::Field("auth_status", &VersionInfo::auth_status),
               base::json::OmitEmpty("auth_error", &VersionInfo::auth_error),
               base::json::Field("auto_check_authentication", &VersionInfo::auto_check_authentication),
               base::json::OmitEmpty("authentication_check_deferred", &VersionInfo::authentication_check_deferred))

// The bytes of state/setup.json for `versions`: two-space indent, no final newline, the JSON
// literal null for an empty list. Never includes "authentication_check_deferred".
std::string EncodeSetupSnapshot(const std::vector<VersionInfo>& versions);

// --- the first-launch choice ---

using LaunchPhase = std::string;
inline constexpr std::string_view kLaunchActionRequired = "action_required";
inline constexpr std::string_view kLaunchSealed = "sealed";
inline constexpr std::string_view kLaunchFailed = "failed";

using LaunchReason = std::string;
inline constexpr std::string_view kReasonOptionalCLI = "optional_cli";
inline constexpr std::string_view kReasonNoCLI = "no_cli";
inline constexpr std::string_view kReasonSelectionRequired = "selection_required";
inline constexpr std::string_view kReasonNone = "none";
inline constexpr std::string_view kReasonPersistence = "persistence";

// One row of the launch screen.
struct LaunchCLI {
  bool enabled = false;
  bool choice_confirmed = false;
  CLIName cli;
  CLIStatus status;
  std::string path;
  InstallationMethod method;
  std::string installed;
  std::vector<InstallationInfo> installations;
  std::string error;
  bool requires_selection = false;
  std::optional<providers::SetupAction> setup_action;
  friend bool operator==(const LaunchCLI&, const LaunchCLI&) = default;
};
TW_JSON_FIELDS(LaunchCLI, base::json::Field("enabled", &LaunchCLI::enabled),
               base::json::Field("choice_confirmed", &LaunchCLI::choice_confirmed),
               base::json::Field("cli", &LaunchCLI::cli), base::json::Field("status", &LaunchCLI::status),
               base::json::OmitEmpty("path", &LaunchCLI::path), base::json::OmitEmpty("method", &LaunchCLI::method),
               base::json::OmitEmpty("installed", &LaunchCLI::installed),
               base::json::OmitEmpty("installations", &LaunchCLI::installations),
               base::json::OmitEmpty("error", &LaunchCLI::error),
               base::json::OmitEmpty("requires_selection", &LaunchCLI::requires_selection),
               base::json::OmitEmpty("setup_action", &LaunchCLI::setup_action))

// The installation a turned-on CLI will run.
struct ResolvedInstallationInfo {
  CLIName cli;
  std::string path;
  InstallationMethod method;
  friend bool operator==(const ResolvedInstallationInfo&, const ResolvedInstallationInfo&) = default;
};
TW_JSON_FIELDS(ResolvedInstallationInfo, base::json::Field("cli", &ResolvedInstallationInfo::cli),
               base::json::Field("path", &ResolvedInstallationInfo::path),
               base::json::Field("method", &ResolvedInstallationInfo::method))

// The rows of a launch state; written as JSON null when there are none (a failed
// preparation, or none yet).
struct LaunchRows {
  std::vector<LaunchCLI> rows;
  friend bool operator==(const LaunchRows&, const LaunchRows&) = default;
};
void JsonEncode(base::json::Writer& w, const LaunchRows& rows);
base::Error JsonDecode(const base::json::Value& v, LaunchRows& rows);
// The web UI's type of the rows (the records it names are declared through VersionInfo).
inline std::string_view JsonTypeScript(const LaunchRows*) {
  return "Array<{ enabled: boolean; choice_confirmed: boolean; cli: string; status: string; path?: string; "
         "method?: string; installed?: string; installations?: providers.InstallationInfo[]; error?: string; "
         "requires_selection?: boolean; setup_action?: providers.SetupAction }> | null";
}

struct LaunchState {
  LaunchPhase phase;  // empty before the first preparation
  LaunchReason reason;
  bool fresh = false;
  bool can_continue = false;
  LaunchRows clis;
  std::vector<ResolvedInstallationInfo> resolved;  // sorted by CLI name
  std::string error;
  friend bool operator==(const LaunchState&, const LaunchState&) = default;
};
TW_JSON_FIELDS(LaunchState, base::json::Field("phase", &LaunchState::phase),
               base::json::Field("reason", &LaunchState::reason), base::json::Field("fresh", &LaunchState::fresh),
               base::json::Field("can_continue", &LaunchState::can_continue),
               base::json::Field("clis", &LaunchState::clis), base::json::OmitEmpty("resolved", &LaunchState::resolved),
               base::json::OmitEmpty("error", &LaunchState::error))

}  // namespace domain::providers
