#pragma once
// The composition root of the desktop application: the one place where owners are made and
// wired. Domains never construct each other; every cross-domain reference is handed over
// here. Everything made here is owned here for the whole run and closed only in the shutdown
// order, on every way out.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/providers.h"
#include "base/error.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/eventlog/public/log.h"
#include "domain/inputsources/owner.h"
#include "domain/profiles/assistant_approval.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/remote.h"
#include "domain/providers/owner.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "domain/settings/settings.h"
#include "domain/toolhost/host.h"
#include "platform/invokers/registry.h"

namespace app {

// What a start is composed with besides the home: the build's settings, which tests replace.
struct CompositionOptions {
  // The account service of Published Profiles; empty: no client, no publishing or pulling.
  std::string account_service_url = DefaultAccountServiceURL();
  static std::string DefaultAccountServiceURL();
};

// The application-wide owners made at start. Owners of subsystems that are not in the build
// yet get their fields when they arrive, in this order: agent registry, input sources,
// referenced files, settings, providers, profiles, sessions, lifecycle, invoker closer.
struct CoreDependencies {
  // The home's Agents followed by the built-in assistant.
  std::shared_ptr<domain::agents::Registry> agent_registry;
  std::unique_ptr<domain::inputsources::Owner> input_sources;  // the assistant's
  std::unique_ptr<domain::referencedfiles::Manager> referenced_files;
  std::unique_ptr<domain::settings::Owner> settings;
  std::shared_ptr<platform::invokers::Registry> invokers;
  std::unique_ptr<domain::providers::Owner> providers;
  std::unique_ptr<ProvidersLaunch> providers_launch;  // the lifecycle's launch provider
  std::unique_ptr<domain::profiles::Owner> profiles;
  // The one-time codes with which the user lets the assistant apply an update's conflict
  // choices: issued by the update page, redeemed by the Profile tools. In memory only.
  std::unique_ptr<domain::profiles::AssistantApprovals> assistant_approvals;
  // The account service (null without an address) and the verified version cache, both
  // installed in the Profiles owner.
  std::unique_ptr<domain::profiles::RemoteClient> account_service;
  std::unique_ptr<domain::profiles::PulledVersionCache> version_cache;
  // The home's provider sessions: the default Profile's and the assistant's.
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<domain::desktoplifecycle::Owner> lifecycle;
  base::Registration providers_startup;  // the lifecycle's first work runtime, for the whole run
  std::function<void()> close_invokers;
};

// The event log and the agent tool host shared by every Profile and the assistant; either
// may be absent (the application then runs without them).
struct SharedRuntimeComposition {
  std::unique_ptr<domain::eventlog::Log> events;  // null when the log could not open
  std::unique_ptr<domain::toolhost::Host> tools;  // null: the application runs without agent tools
};

// Shutdown steps in registration order; they run in reverse, once, on every way out.
class ShutdownSteps {
 public:
  ShutdownSteps() = default;
  ShutdownSteps(const ShutdownSteps&) = delete;
  ShutdownSteps& operator=(const ShutdownSteps&) = delete;
  ~ShutdownSteps() { RunAll(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll();

 private:
  std::vector<std::function<void()>> steps_;
};

base::Result<CoreDependencies> ComposeCoreDependencies(const CompositionOptions& options = {});
SharedRuntimeComposition ComposeSharedRuntime(CoreDependencies& core);

// The whole life of the desktop run mode: prepare, compose, run until the GUI loop (for now:
// a termination signal) ends, then shut down in reverse order.
base::Error RunWithApplicationPlatform();

}  // namespace app
