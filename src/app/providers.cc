/*
 * Builds the providers owner from settings, environment and state folder, and adapts it to the
 * interface the desktop lifecycle calls. Launch states flow outward: whether fetched, prepared or
 * pushed to a subscriber, each passes through LifecycleLaunchState before the lifecycle sees it.
 * Admission flows the other way, with the owner's gate asking the lifecycle through a small
 * adapter. ProvidersLaunch keeps no state beyond its reference to the owner.
 */
#include "app/providers.h"

#include <cstdlib>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/paths/paths.h"
#include "platform/startup/startup.h"

namespace app {

namespace desktoplifecycle = domain::desktoplifecycle;
namespace providers = domain::providers;

std::unique_ptr<providers::Owner> NewProviders(std::shared_ptr<platform::invokers::Registry> invokers,
                                               domain::settings::Owner& settings) {
  providers::OwnerConfig config;
  config.invokers = std::move(invokers);
  base::Result<domain::settings::Settings> record = settings.Read();
  if (record.ok()) {
    config.experimental_pi = record->experimental_pi;
  } else {
    platform::startup::Report("load experimental preferences", record.error());
  }
  const char* invoker = std::getenv("TARNWICK_AGENT_INVOKER");
  const char* model = std::getenv("TARNWICK_AGENT_MODEL");
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // unset and set-but-empty both end up as "".
  config.agent_invoker_override = invoker != nullptr ? invoker : "";
  config.agent_model_override = model != nullptr ? model : "";

  std::unique_ptr<providers::Owner> owner;
  base::Result<std::string> state_dir = platform::paths::StateDir();
  if (!state_dir.ok()) {
    // Nothing is read or written for the whole run.
    base::log::Printf("tarnwick: resolve state dir: {}", state_dir.error());
    owner = providers::Owner::New(std::move(config));
  } else {
    // The config is moved in exactly one of the two branches. An owner opened with an error is
    // still the one used.
    auto [opened, err] = providers::Owner::Open(*state_dir, std::move(config));
    platform::startup::Report("load setup snapshot", err);
    owner = std::move(opened);
  }
  providers::Owner* switcher = owner.get();
  // The hook holds a bare pointer, so the returned owner must stay alive for as long as settings
  // can call it.
  settings.ConfigureExperimentalPi([switcher](bool enabled, std::function<base::Error()> commit) {
    return switcher->ChangeExperimentalPi(enabled, commit);
  });
  return owner;
}

desktoplifecycle::LaunchState LifecycleLaunchState(const providers::LaunchState& state) {
  desktoplifecycle::LaunchState out;
  out.phase = state.phase;
  out.reason = state.reason;
  out.fresh = state.fresh;
  out.can_continue = state.can_continue;
  out.error = state.error;
  // Records of strings and booleans always encode.
  for (const auto& row : state.clis.rows) out.clis.push_back(base::json::Marshal(row).value_or(""));
  // A text that failed to encode would become "" and not be dropped, so positions and counts still
  // match the source.
  for (const auto& r : state.resolved) out.resolved.push_back(base::json::Marshal(r).value_or(""));
  return out;
}

desktoplifecycle::LaunchState ProvidersLaunch::GetLaunchState() {
  return LifecycleLaunchState(owner_.CurrentLaunchState());
}

base::Partial<desktoplifecycle::LaunchState> ProvidersLaunch::PrepareLaunch(const base::Context& ctx, bool fresh) {
  // The state is converted even when err is set, so the caller receives both.
  auto [state, err] = owner_.PrepareLaunch(ctx, fresh);
  return {LifecycleLaunchState(state), err};
}

base::Registration ProvidersLaunch::SubscribeLaunch(
    std::function<void(const desktoplifecycle::LaunchState&)> callback) {
  // Wrapping an empty function would give a non-empty lambda that throws std::bad_function_call at
  // the first notification, so it is turned away here.
  if (!callback) return base::Registration();
  return owner_.SubscribeLaunch(
      [callback = std::move(callback)](const providers::LaunchState& s) { callback(LifecycleLaunchState(s)); });
}

// The lifecycle's admission in the form the owner's gate asks it.
class ProvidersLaunch::Admission final : public providers::clis::ChangeAdmission {
 public:
  explicit Admission(desktoplifecycle::ChangeAdmission* lifecycle) : lifecycle_(lifecycle) {}
  base::Result<base::Registration> BeginCLIChange() override { return lifecycle_->BeginCLIChange(); }

 private:
  desktoplifecycle::ChangeAdmission* const lifecycle_;
};

base::Registration ProvidersLaunch::SetCLIChangeAdmission(desktoplifecycle::ChangeAdmission* admission) {
  if (admission == nullptr) return base::Registration();
  auto adapter = std::make_shared<Admission>(admission);
  // The gate receives only a raw pointer; the adapter lives on through the shared pointer captured
  // in the registration returned below.
  base::Registration installed = owner_.SetCLIChangeAdmission(adapter.get());
  auto held = std::make_shared<base::Registration>(std::move(installed));
  // Removing it waits for a change that is asking it right now; only then does it go.
  return base::Registration([held, adapter] { held->Reset(); });
}

}  // namespace app
