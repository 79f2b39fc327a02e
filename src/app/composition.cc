#include "app/composition.h"

#include <signal.h>
#include <string.h>

#include "base/format.h"
#include "base/log.h"
#include "domain/desktoplifecycle/version.h"
#include "domain/onboarding/onboarding.h"
#include "platform/paths/paths.h"
#include "platform/startup/startup.h"
#include "platform/version/version.h"

namespace app {

using platform::startup::Report;

void ShutdownSteps::RunAll() {
  while (!steps_.empty()) {
    std::function<void()> step = std::move(steps_.back());
    steps_.pop_back();
    step();
  }
}

base::Result<CoreDependencies> ComposeCoreDependencies() {
  std::string home = TRY_WRAP(platform::paths::TarnwickHome(), "resolve Tarnwick home");
  // The Profiles owner opens here (it makes the default Profile and recovers interrupted
  // updates) before anything reads Profile content.
  TRY_WRAP(domain::desktoplifecycle::PrepareVersion(home, platform::version::Version()), "prepare Tarnwick version");
  CoreDependencies core;
  // The application-wide Agent registry is made here.
  core.settings = std::make_unique<domain::settings::Owner>();
  // The invokers and the Providers owner are made here (their time-out and connector getters
  // read the settings owner on every request), then the provider sessions and the
  // account-service client.
  core.close_invokers = [] {};
  // Until the Providers owner exists there is no launch provider: the lifecycle stays in
  // "launch" and its start reports that Providers is not configured.
  core.lifecycle = std::make_unique<domain::desktoplifecycle::Owner>(nullptr, []() -> base::Result<bool> {
    // Over the home's Agent registry once it exists; until then only USER.md decides.
    auto no_agents = [] { return base::Result<std::vector<std::optional<std::string>>>(std::vector<std::optional<std::string>>{}); };
    auto state = TRY(domain::onboarding::Compute(no_agents));
    return state.fresh;
  });
  // The providers' start-up runtime is registered here as the first work runtime, then the
  // input sources owner opens, the account client goes to the Profiles owner and the
  // referenced-files manager is made.
  return core;
}

SharedRuntimeComposition ComposeSharedRuntime(CoreDependencies& core) {
  // The one-off activity migration, the event log on platform::startup::EventLogDir() and
  // the agent tool host are composed here once they are in the build.
  return {};
}

namespace {

// Stands in for the window host's GUI loop: returns on SIGINT or SIGTERM, which main blocks
// in every thread before anything starts.
base::Error WaitForTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  if (int rc = sigwait(&set, &sig); rc != 0) return base::Errno("sigwait", rc);
  const char* name = sigabbrev_np(sig);
  base::log::Printf("tarnwick: received {}, shutting down", name ? "SIG" + std::string(name) : std::to_string(sig));
  return {};
}

}  // namespace

base::Error RunWithApplicationPlatform() {
  base::Result<platform::startup::Process> prepared = platform::startup::Prepare();
  if (!prepared.ok()) {
    platform::startup::ReportPreparationFailure(prepared.error());
    return prepared.error();
  }
  platform::startup::Process process = std::move(prepared).release_value();
  ShutdownSteps shutdown;
  shutdown.Add([&process] { process.Cleanup(); });  // A: the home lease goes last

  std::string state_dir = TRY(platform::paths::StateDir());
  // The tailnet state opens here (failure reported as "open Tailscale state"), its Close is
  // shutdown step B, then the remote-access state ("open Remote access authentication").

  CoreDependencies core = TRY(ComposeCoreDependencies());
  SharedRuntimeComposition shared = ComposeSharedRuntime(core);
  // The Profile runtime set is built here ("open Profile runtimes: %w"); its close is
  // shutdown step C. Services are composed next; their closer is step D. Then the
  // HostEventDispatcher and the host options.
  shutdown.Add([&core] {
    if (core.lifecycle) core.lifecycle->Stop();
    if (core.close_invokers) core.close_invokers();
  });

  // The window host runs here until its GUI loop ends.
  base::Error err = WaitForTerminationSignal();
  shutdown.RunAll();
  return err;
}

}  // namespace app
