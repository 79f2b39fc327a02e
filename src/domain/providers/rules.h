#pragma once
// The pure rules over VersionInfo records that several operations share: the setup action a
// CLI row offers, the latest-version outcome, the status a sign-in result restores, the
// automatic re-check flag and the readiness of a CLI.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/providers/public/types.h"
#include "platform/invokers/registry.h"

namespace domain::providers {

// The install or update action offered for a CLI row, first rule that applies: none without
// an adapter that plans setup, when a restart is required or a selection is needed; "Install"
// for "missing"; "Reinstall" for "unknown" when not resolved; "Update" for "outdated" when
// resolved; otherwise none.
std::optional<SetupAction> SetupActionFor(const platform::invokers::Registry& registry, std::string_view cli,
                                          std::string_view status, bool resolved, bool restart_required);

// `info` with `latest` and `error` set from a latest-version lookup and the status that
// follows: "fresh_unknown" on a failed lookup, "outdated" when the installed version is older,
// else "installed".
VersionInfo WithLatestVersion(const std::string& latest, const base::Error& err, VersionInfo info);

// A stored legacy "unauthenticated" status turns back into "unknown", "outdated" or
// "installed"; any other status stays.
void RestoreAuthenticatedInstallationStatus(VersionInfo& info);

// Whether the UI should keep re-checking the CLI's sign-in on its own: it is enabled and
// pinned for this run, and not signed in (a multi-provider CLI: no provider signed in and at
// least one refused or failed).
bool AutomaticAuthenticationCheck(const VersionInfo& info);

// Whether the CLI can be used now, judged from the first record of it in `versions`.
bool IsReady(std::string_view cli, const std::vector<VersionInfo>& versions);

// Whether a terminal emulator of the launcher's list is on this process's own search path.
bool TerminalLauncherAvailable();

}  // namespace domain::providers
