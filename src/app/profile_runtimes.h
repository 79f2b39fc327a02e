#pragma once
// The per-Profile runtime set: one ProfileRuntime per Profile, cached by Profile ID in the
// Profiles domain's runtime host, each registered with the desktop lifecycle as the work
// runtime "Profile %q". It is the one place other parts ask for a Profile's owners, so that
// domains never reach each other; it is also the Profiles Owner's removal coordinator and
// update lifecycle.
//
// Shape, for the domains that add their owners to a Profile runtime:
// - A ProfileRuntime holds one Profile's owners as members, in build order (Agent registry,
//   input sources, provider sessions, Agent runtime, Task store and Tasks owner, Agents owner,
//   Skills manager, conversation owner, Agent group store, usage owner). `Build` makes them in
//   that order on the runtime's Scope; a failure closes what was made and returns the error
//   (nothing is cached or registered). `Enable` starts Skills, then the conversation, then
//   Tasks; `Disable` stops Skills and Tasks; `Close` stops the conversation and closes the
//   Agent runtime and the owned sessions. Each member's step is marked where it goes.
// - Resolvers (`ResolveAgents`, `ResolveSkills`, ...) are methods of the set: each takes the
//   caller's Profile ID (an empty one is refused with kErrExplicitProfileID), calls Ensure and
//   hands out the member. The set keeps no "current Profile".
// - A rebuild after an update install gets the install's MutationToken
//   (`startup_mutation`): the first Enable's own Profile mutations join the install.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_runtime.h"
#include "app/agents.h"
#include "app/conversation_runtime.h"
#include "app/input_sources.h"
#include "app/kickoff_sources.h"
#include "app/runtime_texts.h"
#include "app/usage_sources.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/agents/distribution.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/registry.h"
#include "domain/conversation/mcp/adapter.h"
#include "domain/conversation/owner.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/conversation/ui/service.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/profiles/owner.h"
#include "domain/profiles/runtimehost/host.h"
#include "domain/skills/distribution.h"
#include "domain/skills/manager.h"
#include "domain/skills/ui/service.h"
#include "domain/tasks/mcp/adapter.h"
#include "domain/tasks/owner.h"
#include "domain/tasks/store.h"
#include "domain/tasks/ui/service.h"
#include "domain/usage/profile_series.h"
#include "platform/webapp/runtime/event.h"

namespace domain::eventlog {
class Log;
}
namespace domain::toolhost {
class Host;
}
namespace domain::referencedfiles {
class Manager;
}

namespace app {

inline constexpr base::Sentinel kErrExplicitProfileID{"desktop: explicit Profile ID is required"};

// One Profile's view of Tasks, for the Tasks UI service: each member stays valid while the
// scope is held (they alias the Profile runtime).
using TaskScope = domain::tasks::ui::TaskScope;

// Where every Tasks Owner's change notices go from the moment its runtime is built: nowhere
// until the Tasks UI service takes them, so a notice published before the UI first names
// the Profile still reaches an open chat.
class TaskChanges {
 public:
  void Set(std::function<void(const domain::tasks::Change&)> handler) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  void Changed(const domain::tasks::Change& change) const EXCLUDES(mu_) {
    std::function<void(const domain::tasks::Change&)> handler;
    {
      base::MutexLock lock(mu_);
      handler = handler_;
    }
    if (handler) handler(change);
  }

 private:
  mutable base::Mutex mu_;
  std::function<void(const domain::tasks::Change&)> handler_ GUARDED_BY(mu_);
};

using domain::skills::ui::kEventSkillsChanged;
using domain::skills::ui::SkillsChanged;

// The Agents Owner's change notices and Agent directory as the Skills Manager takes them.
class SkillsAgentChanges final : public domain::skills::AgentChangeSource, public domain::skills::AgentDirectorySource {
 public:
  // `agents` outlives the adapter.
  explicit SkillsAgentChanges(domain::agents::Owner& agents) : agents_(agents) {}
  base::Registration Subscribe(std::function<void(const domain::agents::Change&)> callback) override {
    return agents_.Subscribe(std::move(callback));
  }
  base::Result<domain::agents::AgentDirectory> GetAgentDirectory() override { return agents_.GetAgentDirectory(); }

 private:
  domain::agents::Owner& agents_;
};

// Where the Skills Managers' change handlers publish: nowhere until the window's emitter is
// set (the application does not exist before that), then "skills:changed" on it.
class SkillsEvents {
 public:
  void Set(platform::webapp::runtime::Emitter emit) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    emit_ = std::move(emit);
  }
  void Changed(const std::string& profile_id) const EXCLUDES(mu_) {
    platform::webapp::runtime::Emitter emit;
    {
      base::MutexLock lock(mu_);
      emit = emit_;
    }
    emit(kEventSkillsChanged, SkillsChanged{profile_id});
  }

 private:
  mutable base::Mutex mu_;
  platform::webapp::runtime::Emitter emit_ GUARDED_BY(mu_);
};

class ProfileRuntime final : public domain::desktoplifecycle::WorkRuntime {
 public:
  ProfileRuntime(domain::profiles::Scope scope, domain::profiles::MutationToken startup_mutation)
      : scope_(std::move(scope)), startup_mutation_(std::move(startup_mutation)) {}

  const domain::profiles::Scope& scope() const { return scope_; }

  // The members, in build order. Each is set by the build before the runtime is registered
  // or handed out, and never changes afterwards.
  // Build step 1: the Profile's Agent registry.
  const std::shared_ptr<domain::agents::Registry>& agent_registry() const { return agent_registry_; }
  // Build step 2: the Profile's input-sources Owner (its upload inventory goes with the runtime).
  domain::inputsources::Owner& input_sources() const { return *input_sources_; }
  // Build step 5: the Profile's Task store (tasks/, task-groups/).
  domain::tasks::Store& task_store() const { return *task_store_; }
  // Build step 6: the Profile's Tasks Owner, started by Enable and stopped by Disable; the
  // Agents Owner's Task impact source and the conversation's Task run reader.
  domain::tasks::Owner& tasks() const { return *tasks_; }
  // Build step 7: the Profile's Agents Owner, over the Agent runtime and the Tasks Owner.
  domain::agents::Owner& agents() const { return *agents_; }
  // Build step 4: the Profile's Agent runtime (closed by Close).
  domain::agents::runtime::Runtime& agent_runtime() const { return *agent_runtime_; }
  // Build step 3: the Profile's provider sessions (the home's for the default Profile).
  domain::conversation::sessions::Manager& sessions() const { return *sessions_; }
  // Build step 8: the Profile's Skills Manager, started by Enable and stopped by Disable.
  domain::skills::Manager& skills() const { return *skills_; }
  // Build step 10: the Profile's conversation Owner, started by the first Enable and stopped
  // by Close.
  domain::conversation::Owner& conversation() const { return *conversation_; }
  // Build step 13: the Profile's usage Owner, over the members above.
  const domain::usage::Owner& usage() const { return *usage_->owner; }

  void Disable() override EXCLUDES(mu_);
  base::Error Enable(const base::Context& ctx) override EXCLUDES(mu_);
  // "Profile %q" with the Profile ID.
  std::string LifecycleLogName() const override;

  // Unregisters from the lifecycle (disabling first when running), then closes the members.
  base::Error Close();

  // Times Enable ran to its end; for tests.
  int enabled_count() const EXCLUDES(mu_);

 private:
  friend class ProfileRuntimeSet;

  const domain::profiles::Scope scope_;
  std::shared_ptr<domain::agents::Registry> agent_registry_;
  std::unique_ptr<domain::inputsources::Owner> input_sources_;
  std::unique_ptr<ConversationInputSources> input_source_resolver_;
  // Members are destroyed in reverse order: each after everything that holds it.
  std::unique_ptr<domain::conversation::sessions::Manager> own_sessions_;  // non-default Profiles
  domain::conversation::sessions::Manager* sessions_ = nullptr;
  std::unique_ptr<RuntimeSessions> runtime_sessions_;
  std::unique_ptr<domain::agents::runtime::Runtime> agent_runtime_;
  std::unique_ptr<domain::tasks::Store> task_store_;
  std::unique_ptr<domain::tasks::AgentRuntimeProvider> task_runtimes_;
  std::unique_ptr<TaskInputSources> task_input_sources_;
  std::unique_ptr<domain::tasks::Owner> tasks_;
  // The Owner's notices to the set's TaskChanges, for the runtime's whole life.
  base::Registration task_changes_;
  // The conversation Owner as the Tasks' stream-idle question sees it: null until step 10.
  std::atomic<domain::conversation::Owner*> tasks_conversation_{nullptr};
  std::unique_ptr<domain::agents::Owner> agents_;
  std::unique_ptr<ConversationAgentChanges> agent_changes_;
  std::unique_ptr<SkillsAgentChanges> skills_agent_changes_;
  std::unique_ptr<domain::skills::Manager> skills_;
  std::unique_ptr<AgentKickoffSource> agent_kickoffs_;
  std::unique_ptr<ConversationRuntime> conversation_runtime_;
  std::unique_ptr<domain::conversation::mcp::Adapter> tool_mcp_;  // only with a tool host
  std::unique_ptr<domain::conversation::Owner> conversation_;
  std::unique_ptr<UsageOwners> usage_;
  mutable base::Mutex mu_;
  domain::profiles::MutationToken startup_mutation_ GUARDED_BY(mu_);
  int enabled_ GUARDED_BY(mu_) = 0;
  base::Registration unregister_work_;
};

class ProfileRuntimeSet final : public domain::profiles::ProfileRemovalCoordinator,
                                public domain::profiles::ProfileUpdateLifecycle,
                                public domain::memory::mcp::StoreResolver,
                                public domain::memory::ui::MemoryOwners,
                                public domain::conversation::ui::ConversationOwners,
                                public domain::agents::ProfileDefinitionResolver,
                                public domain::usage::ProfileOwnerResolver,
                                public domain::skills::ui::ProfileResolver,
                                public domain::inputsources::ProfileOwnerResolver,
                                public domain::tasks::ui::TaskOwners,
                                public domain::tasks::mcp::OwnerResolver {
 public:
  // What the set uses of the core owners; all must outlive the set.
  struct Core {
    domain::profiles::Owner* profiles = nullptr;
    domain::desktoplifecycle::Owner* lifecycle = nullptr;
    // The Agents' defaults come from the settings; without them the application defaults
    // read as not configured.
    const domain::settings::Owner* settings = nullptr;
    // The providers as the Agents see them; null: no targets (every Agent is not ready).
    domain::agents::ProviderSource* agent_providers = nullptr;
    // The CLIs' versions behind Halvor's readiness; absent: Halvor counts as ready.
    domain::conversation::ProviderReadiness* assistant_readiness = nullptr;
    // The application-wide Agent registry (the home's Agents and the assistant): Halvor's.
    std::shared_ptr<domain::agents::Registry> agent_registry;
    // The home's provider sessions: the assistant's and the default Profile's. Required.
    domain::conversation::sessions::Manager* sessions = nullptr;
    // Each may be absent: Turns then go unrecorded, run without agent tools, or carry the
    // empty referenced-files projection.
    domain::eventlog::Log* events = nullptr;
    domain::toolhost::Host* tools = nullptr;
    domain::referencedfiles::Manager* referenced_files = nullptr;
    // The application-wide input-sources owner, the assistant's; absent: the assistant's chat
    // takes no attached files. Each Profile has its own.
    const domain::inputsources::Owner* input_sources = nullptr;
    // The free space of the Profiles' upload volumes; null: the host's. Must outlive the set.
    const domain::inputsources::VolumeProbe* upload_volumes = nullptr;
    // The usage views' clock; null: the real one.
    const base::Clock* usage_clock = nullptr;
    // The providers' start-up readiness signal (ReadinessCheckDone): the Tasks' Scheduler and
    // Runner wait for it. Absent: the check counts as finished.
    std::optional<base::Done> readiness_check;
    // The Tasks' clock (tests); null: the real one.
    base::Clock* tasks_clock = nullptr;
  };
  using ServiceRemoval = std::function<base::Result<domain::profiles::RemovalFinish>(const domain::profiles::ID&)>;

  // Opens Halvor's Owner (making the assistant's folder in the home), builds the runtime of
  // every Profile that is not broken (closing what it built when one fails), then installs
  // itself on the Profiles Owner.
  static base::Result<std::unique_ptr<ProfileRuntimeSet>> New(Core core);
  ~ProfileRuntimeSet() override;
  ProfileRuntimeSet(const ProfileRuntimeSet&) = delete;
  ProfileRuntimeSet& operator=(const ProfileRuntimeSet&) = delete;

  // The Profile's runtime, built now when needed. kErrExplicitProfileID for an empty ID,
  // Resolve's errors, kErrProfileBusy while the runtime is down for an update.
  base::Result<std::shared_ptr<ProfileRuntime>> Ensure(const domain::profiles::ID& id);

  // The Profile's Agents Owner; the runtime stays alive while the pointer does.
  base::Result<std::shared_ptr<domain::agents::Owner>> ResolveAgents(const domain::profiles::ID& id) override;
  // For the Agent ID "assistant" Halvor's Owner, whatever the Profile ID; otherwise
  // ResolveAgents of the Profile.
  base::Result<std::shared_ptr<domain::agents::Owner>> ResolveAgentOwner(const domain::profiles::ID& id,
                                                                         std::string_view agent_id);
  // An Agent's memory for one tool call, admitted as shared work on the Agent: Halvor's for
  // "assistant" whatever the Profile, else the Profile's (built when needed).
  base::Result<domain::memory::mcp::OpenedMemory> OpenMemory(const std::string& profile_id,
                                                             const std::string& agent_id) override;
  // The memory UI's owners of the Agent; a new scope on every call.
  base::Result<domain::memory::ui::MemoryScope> ResolveMemory(const std::string& profile_id,
                                                              const std::string& agent_id) override;
  // The Profile's usage Owner; the runtime stays alive while the pointer does.
  base::Result<std::shared_ptr<const domain::usage::Owner>> ResolveUsage(std::string_view profile_id) override;
  // The Profile's input-sources Owner; the runtime stays alive while the pointer does.
  base::Result<std::shared_ptr<domain::inputsources::Owner>> ResolveInputSources(
      const std::string& profile_id) override;
  // The Profile's Skills Manager; the runtime stays alive while the pointer does.
  base::Result<std::shared_ptr<domain::skills::Manager>> ResolveSkills(const domain::profiles::ID& id) override;
  // The Skills between Profiles: copies, and the Skills' share of Profile packages (the
  // Profiles owner's SkillDefinitionOwner), over this set as its Manager resolver.
  domain::skills::Distribution& skill_distribution() const { return *skill_distribution_; }
  // From here on the Skills Managers' changes reach the window as "skills:changed" (set once
  // the window's dispatcher exists; before, they are announced nowhere).
  void SetSkillsEmitter(platform::webapp::runtime::Emitter emit) { skills_events_.Set(std::move(emit)); }
  // Halvor's Agent runtime, for the whole life of the set.
  domain::agents::runtime::Runtime& halvor_runtime() const { return *halvor_runtime_; }
  // Halvor's conversation Owner, started when the lifecycle enables "Halvor Conversation".
  domain::conversation::Owner& halvor_conversation() const { return *halvor_conversation_; }
  // For the Agent ID "assistant" Halvor's Owner, whatever the Profile ID; otherwise the
  // Profile's (built when needed), valid while the pointer is held.
  base::Result<std::shared_ptr<domain::conversation::Owner>> ResolveConversation(std::string_view profile_id,
                                                                                 std::string_view agent_id) override;

  // Halvor's Agents Owner (it belongs to no Profile), for the whole life of the set.
  const std::shared_ptr<domain::agents::Owner>& halvor_agents() const { return halvor_agents_; }

  // The Profile's Tasks, for the Tasks UI service; the members stay alive while held.
  base::Result<TaskScope> ResolveTasks(const domain::profiles::ID& id) override;
  // The Profile's Tasks Owner, for the Task tools; the runtime stays alive while it is held.
  base::Result<std::shared_ptr<domain::tasks::Owner>> ResolveTaskOwner(const domain::profiles::ID& id) override;
  // From here on every Profile's Tasks change notices, from the runtimes already built and
  // from those built later, go to `handler` (empty: nowhere).
  void SetTaskChangeHandler(std::function<void(const domain::tasks::Change&)> handler) {
    task_changes_->Set(std::move(handler));
  }

  // Set once by the Services composition, before the GUI loop.
  void SetServiceRemoval(ServiceRemoval prepare) { prepare_service_removal_ = std::move(prepare); }

  base::Error CompleteProfileRemoval(const domain::profiles::ID& id) override;
  base::Result<domain::profiles::RemovalFinish> PrepareProfileRemoval(const domain::profiles::ID& id) override;
  base::Error RecoverProfile(const domain::profiles::ID& id) override;
  base::Result<domain::profiles::ProfileResume> SuspendProfile(const domain::profiles::ID& id) override;

  // Uninstalls the set from the Profiles Owner and closes every runtime (a failure is logged).
  // Runs once; later calls do nothing.
  void Close();

 private:
  explicit ProfileRuntimeSet(Core core);
  base::Result<std::shared_ptr<ProfileRuntime>> Build(const domain::profiles::ID& id,
                                                      const domain::profiles::MutationToken& token);
  domain::tasks::OwnerOptions TaskOptions(ProfileRuntime& runtime);
  domain::agents::runtime::Config RuntimeConfig(std::shared_ptr<domain::agents::Registry> registry,
                                                domain::agents::runtime::ProviderSessions* sessions);
  domain::conversation::OwnerOptions ConversationOptions(std::string profile_id,
                                                         domain::conversation::AgentRuntime* runtime,
                                                         domain::conversation::sessions::Manager* sessions,
                                                         std::shared_ptr<const domain::agents::Registry> registry,
                                                         domain::conversation::ToolMCPRegistrar* tools,
                                                         std::string profile_root = "");

  const Core core_;
  std::unique_ptr<SettingsAgentDefaults> agent_defaults_;
  AgentsCore agents_core_;
  std::unique_ptr<ProviderTargets> targets_;  // null without the providers
  EntityPrompts entity_prompts_;
  ServiceRemoval prepare_service_removal_;
  std::unique_ptr<ConversationReferencedFiles> referenced_files_;   // null without the manager
  std::unique_ptr<ConversationInputSources> halvor_input_sources_;  // null without the owner
  std::unique_ptr<ProfileKickoffSource> profile_kickoffs_;          // null without the Profiles owner
  std::unique_ptr<TurnProfileSource> turn_profiles_;                // null without the Profiles owner
  std::unique_ptr<RuntimeSessions> halvor_sessions_;
  std::unique_ptr<domain::agents::runtime::Runtime> halvor_runtime_;
  std::shared_ptr<domain::agents::Owner> halvor_agents_;
  std::unique_ptr<ConversationAgentChanges> halvor_agent_changes_;
  std::unique_ptr<ConversationRuntime> halvor_conversation_runtime_;
  std::unique_ptr<domain::conversation::mcp::Adapter> halvor_tool_mcp_;
  std::shared_ptr<domain::conversation::Owner> halvor_conversation_;
  base::Registration unregister_halvor_;
  base::Registration unregister_recovery_;
  // The Profiles owner's Agent navigation and the Agents' share of a package install.
  std::unique_ptr<domain::agents::Distribution> agent_distribution_;
  std::unique_ptr<domain::skills::Distribution> skill_distribution_;
  SkillsEvents skills_events_;
  // Shared with the runtimes' subscriptions, which may outlive the set.
  std::shared_ptr<TaskChanges> task_changes_ = std::make_shared<TaskChanges>();
  domain::profiles::runtimehost::Host<ProfileRuntime> runtimes_;
  bool closed_ = false;
};

}  // namespace app
