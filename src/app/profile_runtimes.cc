#include "app/profile_runtimes.h"

#include "base/format.h"
#include "base/log.h"
#include "domain/onboarding/public/onboarding.h"
#include "platform/startup/startup.h"

namespace app {

namespace profiles = domain::profiles;

namespace {

// Deleting an Agent ends with dropping its preload-size dismissals.
void ForgetNoticesOnDeletion(domain::agents::Owner& owner) {
  owner.SetPreloadNoticeForgetter([&owner](std::string_view id) { return owner.ForgetPreloadNotice(id); });
}

}  // namespace

void ProfileRuntime::Disable() {
  skills_->Stop();
  tasks_->Stop();
}

base::Error ProfileRuntime::Enable(const base::Context& ctx) {
  // Binds the Skills manager to the Agents' changes and starts it with `startup_mutation_`,
  // then the conversation owner (starting it again does nothing; its start cannot fail in this
  // build, "Profile %q Conversation startup: %w" once it can, and Skills stop then), then the
  // Tasks owner; a failed Tasks start stops nothing started before it (the lifecycle disables
  // the runtime after a failed Enable). The token serves the first successful Enable only.
  profiles::MutationToken startup;
  {
    base::MutexLock lock(mu_);
    startup = startup_mutation_;
  }
  skills_->BindAgentChanges(skills_agent_changes_.get());
  if (base::Error err = skills_->Start(ctx, startup))
    return base::Wrapf(err, "Profile {} Skills startup: {}", base::Quote(scope_.profile.id), err);
  conversation_->Start();
  if (base::Error err = tasks_->Start(ctx))
    return base::Wrapf(err, "Profile {} Tasks startup: {}", base::Quote(scope_.profile.id), err);
  base::MutexLock lock(mu_);
  startup_mutation_ = profiles::MutationToken();
  ++enabled_;
  return {};
}

std::string ProfileRuntime::LifecycleLogName() const { return "Profile " + base::Quote(scope_.profile.id); }

int ProfileRuntime::enabled_count() const {
  base::MutexLock lock(mu_);
  return enabled_;
}

base::Error ProfileRuntime::Close() {
  unregister_work_.Reset();
  // Then the conversation owner stops (it runs until here once started), the Agent runtime
  // closes, and the owned sessions manager; their failures joined in that order.
  std::vector<base::Error> errs;
  if (skills_) skills_->Stop();
  // The Tasks before the conversation: their runs ask it whether a stream is idle.
  if (tasks_) tasks_->Stop();
  if (conversation_) conversation_->Stop();
  if (agent_runtime_) errs.push_back(agent_runtime_->Close());
  if (own_sessions_) errs.push_back(own_sessions_->Close());
  return base::Join(std::move(errs));
}

ProfileRuntimeSet::ProfileRuntimeSet(Core core)
    : core_(std::move(core)),
      agent_defaults_(core_.settings != nullptr ? std::make_unique<SettingsAgentDefaults>(*core_.settings) : nullptr),
      agents_core_{agent_defaults_.get(), core_.agent_providers, core_.agent_registry},
      targets_(core_.agent_providers != nullptr ? std::make_unique<ProviderTargets>(*core_.agent_providers) : nullptr),
      referenced_files_(core_.referenced_files != nullptr
                            ? std::make_unique<ConversationReferencedFiles>(*core_.referenced_files)
                            : nullptr),
      profile_kickoffs_(core_.profiles != nullptr ? std::make_unique<ProfileKickoffSource>(*core_.profiles) : nullptr),
      turn_profiles_(core_.profiles != nullptr ? std::make_unique<TurnProfileSource>(*core_.profiles) : nullptr),
      runtimes_([this](const profiles::ID& id) { return Build(id, profiles::MutationToken()); },
                [](ProfileRuntime& runtime) { return runtime.Close(); }) {}

ProfileRuntimeSet::~ProfileRuntimeSet() { Close(); }

base::Result<std::unique_ptr<ProfileRuntimeSet>> ProfileRuntimeSet::New(Core core) {
  if (core.sessions == nullptr) return base::Errorf("runtime set: no provider sessions");
  std::unique_ptr<ProfileRuntimeSet> set(new ProfileRuntimeSet(core));
  // The Skills between Profiles find each Profile's Manager through the set.
  set->skill_distribution_ = std::make_unique<domain::skills::Distribution>(set.get());
  // Halvor's Agent runtime (no Profile: its files are the home's), Agents Owner and
  // conversation Owner.
  set->halvor_sessions_ = std::make_unique<RuntimeSessions>(*core.sessions);
  set->halvor_runtime_ =
      domain::agents::runtime::Runtime::New(set->RuntimeConfig(core.agent_registry, set->halvor_sessions_.get()));
  base::Result<std::unique_ptr<domain::agents::Owner>> halvor =
      OpenHalvorAgents(set->agents_core_, set->halvor_runtime_.get());
  if (!halvor.ok()) {
    base::Error err = std::move(halvor).release_error();
    return base::Join(err, set->halvor_runtime_->Close());
  }
  set->halvor_agents_ = std::move(halvor).release_value();
  ForgetNoticesOnDeletion(*set->halvor_agents_);
  set->halvor_conversation_runtime_ = std::make_unique<ConversationRuntime>(*set->halvor_runtime_);
  if (core.tools != nullptr)
    set->halvor_tool_mcp_ = std::make_unique<domain::conversation::mcp::Adapter>(core.tools, "");
  domain::conversation::OwnerOptions halvor_options = set->ConversationOptions(
      "", set->halvor_conversation_runtime_.get(), core.sessions, core.agent_registry, set->halvor_tool_mcp_.get());
  halvor_options.provider_readiness = core.assistant_readiness;
  // A knobs change of Halvor (a new model) starts his streams over without waiting for a send.
  set->halvor_agent_changes_ = std::make_unique<ConversationAgentChanges>(*set->halvor_agents_);
  halvor_options.agent_changes = set->halvor_agent_changes_.get();
  // The assistant greets a fresh installation and each new blank Profile.
  halvor_options.profile_onboarding = set->profile_kickoffs_.get();
  // A message to the assistant names the Profile it is about: its name and empty USER.md lead
  // the prompt.
  halvor_options.profile_context = set->turn_profiles_.get();
  halvor_options.fresh_installation = [agents = AgentTypes(core.agent_registry)]() -> base::Result<bool> {
    return TRY(domain::onboarding::Compute(agents)).fresh;
  };
  if (core.input_sources != nullptr) {
    set->halvor_input_sources_ = std::make_unique<ConversationInputSources>(*core.input_sources);
    halvor_options.input_sources = set->halvor_input_sources_.get();
  }
  base::Result<std::unique_ptr<domain::conversation::Owner>> conversation =
      domain::conversation::Owner::New(std::move(halvor_options));
  if (!conversation.ok()) {
    base::Error err = std::move(conversation).release_error();
    return base::Join(err, set->halvor_runtime_->Close());
  }
  set->halvor_conversation_ = std::move(conversation).release_value();
  // Once started, the assistant's conversation runs until the set closes.
  if (core.lifecycle != nullptr) {
    domain::conversation::Owner* owner = set->halvor_conversation_.get();
    set->unregister_halvor_ =
        core.lifecycle->RegisterRuntime(std::make_shared<domain::desktoplifecycle::WorkRuntimeFuncs>(
            "Halvor Conversation", [owner](const base::Context&) {
              owner->Start();
              return base::Error();
            }));
  }
  // Pending publishes are finished before the Profiles' own runtimes start; a failure waits for
  // the next start or the user's next push.
  if (core.lifecycle != nullptr) {
    profiles::Owner* owner = core.profiles;
    set->unregister_recovery_ =
        core.lifecycle->RegisterRuntime(std::make_shared<domain::desktoplifecycle::WorkRuntimeFuncs>(
            "Profile publish recovery", [owner](const base::Context& ctx) {
              platform::startup::Report("recover pending Profile publish", owner->RecoverPendingPublishes(ctx));
              return base::Error();
            }));
  }
  std::vector<profiles::Profile> all = TRY(core.profiles->List());
  for (const profiles::Profile& p : all) {
    if (p.broken) continue;  // built when something resolves it
    base::Result<std::shared_ptr<ProfileRuntime>> runtime = set->Ensure(p.id);
    if (!runtime.ok()) {
      set->Close();
      return runtime.error();
    }
  }
  core.profiles->ConfigureRemoval(set.get());
  core.profiles->ConfigureUpdateLifecycle(set.get());
  // The Agents' navigation, and the Agents' and the Skills' shares of a package install.
  set->agent_distribution_ = std::make_unique<domain::agents::Distribution>(set.get());
  core.profiles->ConfigureNavigation(set->agent_distribution_.get());
  core.profiles->ConfigureDefinitionInstall(set->agent_distribution_.get(), set->skill_distribution_.get());
  core.profiles->ConfigureContent(set->agent_distribution_.get(), set->skill_distribution_.get());
  return set;
}

base::Result<std::shared_ptr<ProfileRuntime>> ProfileRuntimeSet::Build(const profiles::ID& id,
                                                                       const profiles::MutationToken& token) {
  profiles::Scope scope = TRY(core_.profiles->Resolve(id));
  auto runtime = std::make_shared<ProfileRuntime>(std::move(scope), token);
  // The Profile's owners are made here on the runtime's Scope, in build order.
  // 1. The Profile's Agent registry.
  runtime->agent_registry_ = TRY(domain::agents::NewProfileRegistry(runtime->scope_));
  // 2. The Profile's input-sources owner.
  // Opening it removes the staging files that no live Owner holds (those of this Profile's
  // previous runtime among them).
  runtime->input_sources_ = TRY(domain::inputsources::Owner::OpenProfileOwner(
      std::make_shared<InputSourceAgents>(runtime->agent_registry_), {runtime->scope_.profile.id, runtime->scope_.root},
      {.volume_probe = core_.upload_volumes}));
  if (const base::Error& err = runtime->input_sources_->startup_error())
    platform::startup::Report("clean Profile upload staging", err);
  runtime->input_source_resolver_ = std::make_unique<ConversationInputSources>(*runtime->input_sources_);
  // 3. Provider sessions: the home's file for the default Profile, the Profile's own otherwise.
  if (runtime->scope_.profile.root_backed) {
    runtime->sessions_ = core_.sessions;
  } else {
    runtime->own_sessions_ =
        TRY(domain::conversation::sessions::Manager::Open(runtime->scope_.root + "/state/sessions.json"));
    runtime->sessions_ = runtime->own_sessions_.get();
  }
  runtime->runtime_sessions_ = std::make_unique<RuntimeSessions>(*runtime->sessions_);
  // 4. The Agent runtime. From here on a failure closes it.
  runtime->agent_runtime_ = TRY(domain::agents::runtime::Runtime::NewProfile(
      runtime->scope_, RuntimeConfig(runtime->agent_registry_, runtime->runtime_sessions_.get())));
  // 5. The Task store.
  base::Result<std::unique_ptr<domain::tasks::Store>> task_store =
      domain::tasks::NewProfileStore(runtime->scope_.profile.id, runtime->scope_.root);
  if (!task_store.ok()) {
    base::Error err = std::move(task_store).release_error();
    return base::Join(err, runtime->agent_runtime_->Close());
  }
  runtime->task_store_ = std::move(task_store).release_value();
  // 6. The Tasks owner: two runs at a time, streams idle until the conversation Owner exists,
  // the user's week start, and the providers' readiness before the first pass and run.
  runtime->task_runtimes_ = std::make_unique<domain::tasks::AgentRuntimeProvider>(runtime->agent_runtime_.get());
  runtime->task_input_sources_ = std::make_unique<TaskInputSources>(*runtime->input_sources_);
  runtime->tasks_ = std::make_unique<domain::tasks::Owner>(runtime->task_store_.get(), runtime->agent_registry_,
                                                           runtime->task_input_sources_.get(),
                                                           runtime->task_runtimes_.get(), TaskOptions(*runtime));
  runtime->task_changes_ =
      runtime->tasks_->Subscribe([changes = task_changes_](const domain::tasks::Change& c) { changes->Changed(c); });
  // 7. The Agents Owner, over the Agent runtime and with the Tasks owner as Task impact source.
  base::Result<std::unique_ptr<domain::agents::Owner>> agents = NewProfileAgents(
      runtime->scope_, runtime->agent_registry_, agents_core_, runtime->agent_runtime_.get(), runtime->tasks_.get());
  if (!agents.ok()) {
    base::Error err = std::move(agents).release_error();
    return base::Join(err, runtime->agent_runtime_->Close());
  }
  runtime->agents_ = std::move(agents).release_value();
  ForgetNoticesOnDeletion(*runtime->agents_);
  // 8. The Skills manager over the Agent registry; its changes are announced as
  // "skills:changed" once the window exists, and Agent list changes reconcile its links.
  base::Result<std::unique_ptr<domain::skills::Manager>> skills =
      domain::skills::Manager::NewProfileManager(runtime->agent_registry_, runtime->scope_);
  if (!skills.ok()) {
    base::Error err = std::move(skills).release_error();
    return base::Join(err, runtime->agent_runtime_->Close());
  }
  runtime->skills_ = std::move(skills).release_value();
  runtime->skills_->SetChangedHandler(
      [events = &skills_events_, id = runtime->scope_.profile.id] { events->Changed(id); });
  runtime->skills_agent_changes_ = std::make_unique<SkillsAgentChanges>(*runtime->agents_);
  runtime->skills_->SetAgentDirectorySource(runtime->skills_agent_changes_.get());
  // 9. The conversation's tool registrar, when there is a tool host.
  if (core_.tools != nullptr)
    runtime->tool_mcp_ = std::make_unique<domain::conversation::mcp::Adapter>(core_.tools, runtime->scope_.profile.id);
  // 10. The conversation Owner over the Agent runtime.
  runtime->conversation_runtime_ = std::make_unique<ConversationRuntime>(*runtime->agent_runtime_);
  // A new Agent's first chat opens its onboarding conversation.
  runtime->agent_kickoffs_ = std::make_unique<AgentKickoffSource>(*runtime->agents_);
  domain::conversation::OwnerOptions conversation_options =
      ConversationOptions(runtime->scope_.profile.id, runtime->conversation_runtime_.get(), runtime->sessions_,
                          runtime->agent_registry_, runtime->tool_mcp_.get(), runtime->scope_.root);
  conversation_options.agent_onboarding = runtime->agent_kickoffs_.get();
  // A knobs change of an Agent starts its streams over without waiting for a send.
  runtime->agent_changes_ = std::make_unique<ConversationAgentChanges>(*runtime->agents_);
  conversation_options.agent_changes = runtime->agent_changes_.get();
  conversation_options.input_sources = runtime->input_source_resolver_.get();
  // The history shows whether a task run's record still exists; an idle stream gets the
  // Profile's pending task notices.
  conversation_options.task_runs = runtime->tasks_->TaskRunReader();
  conversation_options.on_stream_idle = [tasks = runtime->tasks_.get()](const std::string& agent,
                                                                        const std::string& stream) {
    base::Partial<std::vector<domain::tasks::RunRecord>> flushed =
        tasks->FlushPendingChatReplies(base::Context::Background(), agent, stream);
    if (flushed.error) base::log::Printf("tarnwick: flush Profile task replies: {}", flushed.error);
  };
  base::Result<std::unique_ptr<domain::conversation::Owner>> conversation =
      domain::conversation::Owner::New(std::move(conversation_options));
  if (!conversation.ok()) {
    base::Error err = std::move(conversation).release_error();
    return base::Join(err, runtime->agent_runtime_->Close());
  }
  runtime->conversation_ = std::move(conversation).release_value();
  runtime->tasks_conversation_.store(runtime->conversation_.get());
  // 11-12: the Agent group store and the Profile root, once they are members.
  // 13. The usage Owner: the Agents from the runtime, their names and colours (and Halvor) from
  // the Agents Owner, the session policy from the conversation Owner. Only the default Profile
  // counts the assistant's ledger.
  const profiles::Profile& p = runtime->scope_.profile;
  runtime->usage_ = std::make_unique<UsageOwners>(
      *runtime->agent_runtime_, *runtime->agents_, *runtime->conversation_, runtime->scope_.root,
      domain::usage::Profile{p.id, p.name, p.root_backed, false}, core_.usage_clock);
  // Registered last, from inside the build: in the ordinary phase the lifecycle enables it at
  // once.
  if (core_.lifecycle != nullptr) runtime->unregister_work_ = core_.lifecycle->RegisterRuntime(runtime);
  return runtime;
}

base::Result<std::shared_ptr<ProfileRuntime>> ProfileRuntimeSet::Ensure(const profiles::ID& id) {
  if (id.empty()) return kErrExplicitProfileID;
  return runtimes_.Ensure(id);
}

base::Result<std::shared_ptr<domain::agents::Owner>> ProfileRuntimeSet::ResolveAgents(const profiles::ID& id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(id));
  domain::agents::Owner* owner = &runtime->agents();
  return std::shared_ptr<domain::agents::Owner>(std::move(runtime), owner);
}

domain::tasks::OwnerOptions ProfileRuntimeSet::TaskOptions(ProfileRuntime& runtime) {
  domain::tasks::OwnerOptions o;
  o.log = core_.events;
  o.max_concurrent = 2;
  // Until the conversation Owner exists every stream counts as idle.
  o.stream_idle = [rt = &runtime](std::string_view agent, std::string_view stream) {
    domain::conversation::Owner* conversation = rt->tasks_conversation_.load();
    return conversation == nullptr || conversation->StreamIdle(agent, stream);
  };
  o.week_starts_on = [settings = core_.settings] {
    return settings != nullptr ? static_cast<int>(settings->WeekStartsOn().c_encoding()) : 1;
  };
  o.readiness_check = core_.readiness_check;
  o.clock = core_.tasks_clock;
  // Images a run's CLI generated become files under the run's output folder, linked from
  // the reply, as a chat reply's are.
  if (referenced_files_) {
    o.complete_images = [files = referenced_files_.get()](
                            std::string text, const std::string& folder,
                            const std::vector<platform::invokers::GeneratedImage>& images) {
      return files->CompleteGeneratedImages(std::move(text), folder, images);
    };
  }
  return o;
}

base::Result<TaskScope> ProfileRuntimeSet::ResolveTasks(const profiles::ID& id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(id));
  TaskScope scope;
  scope.profile_id = runtime->scope().profile.id;
  scope.owner = std::shared_ptr<domain::tasks::Owner>(runtime, runtime->tasks_.get());
  scope.registry = std::shared_ptr<const domain::agents::Registry>(runtime, runtime->agent_registry_.get());
  scope.input_sources =
      std::shared_ptr<domain::tasks::InputSourceResolver>(runtime, runtime->task_input_sources_.get());
  scope.agent_directory = [runtime]() { return runtime->agents().GetAgentDirectory(); };
  return scope;
}

base::Result<std::shared_ptr<domain::tasks::Owner>> ProfileRuntimeSet::ResolveTaskOwner(const profiles::ID& id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(id));
  domain::tasks::Owner* owner = &runtime->tasks();
  return std::shared_ptr<domain::tasks::Owner>(std::move(runtime), owner);
}

base::Result<std::shared_ptr<domain::inputsources::Owner>> ProfileRuntimeSet::ResolveInputSources(
    const std::string& profile_id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(profile_id));
  domain::inputsources::Owner* owner = &runtime->input_sources();
  return std::shared_ptr<domain::inputsources::Owner>(std::move(runtime), owner);
}

base::Result<std::shared_ptr<domain::skills::Manager>> ProfileRuntimeSet::ResolveSkills(const profiles::ID& id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(id));
  domain::skills::Manager* manager = &runtime->skills();
  return std::shared_ptr<domain::skills::Manager>(std::move(runtime), manager);
}

base::Result<std::shared_ptr<domain::agents::Owner>> ProfileRuntimeSet::ResolveAgentOwner(const profiles::ID& id,
                                                                                          std::string_view agent_id) {
  if (agent_id == domain::agents::kAssistantID) return halvor_agents_;
  return ResolveAgents(id);
}

domain::agents::runtime::Config ProfileRuntimeSet::RuntimeConfig(std::shared_ptr<domain::agents::Registry> registry,
                                                                 domain::agents::runtime::ProviderSessions* sessions) {
  domain::agents::runtime::Config c = AgentRuntimeConfig(agent_defaults_.get(), targets_.get(), std::move(registry));
  c.entity_prompts = &entity_prompts_;
  // The entity helper's provider calls are recorded under the Turn that asked for them.
  c.log = core_.events;
  c.sessions = sessions;
  return c;
}

domain::conversation::OwnerOptions ProfileRuntimeSet::ConversationOptions(
    std::string profile_id, domain::conversation::AgentRuntime* runtime,
    domain::conversation::sessions::Manager* sessions, std::shared_ptr<const domain::agents::Registry> registry,
    domain::conversation::ToolMCPRegistrar* tools, std::string profile_root) {
  domain::conversation::OwnerOptions o;
  o.profile_id = std::move(profile_id);
  o.profile_root = std::move(profile_root);
  o.runtime = runtime;
  o.sessions = sessions;
  o.registry = std::move(registry);
  o.log = core_.events;
  o.tool_mcp = tools;
  o.referenced_files = referenced_files_.get();
  return o;
}

base::Result<std::shared_ptr<domain::conversation::Owner>> ProfileRuntimeSet::ResolveConversation(
    std::string_view profile_id, std::string_view agent_id) {
  if (agent_id == domain::agents::kAssistantID) return halvor_conversation_;
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(std::string(profile_id)));
  domain::conversation::Owner* owner = &runtime->conversation();
  return std::shared_ptr<domain::conversation::Owner>(std::move(runtime), owner);
}

base::Result<domain::memory::mcp::OpenedMemory> ProfileRuntimeSet::OpenMemory(const std::string& profile_id,
                                                                              const std::string& agent_id) {
  if (agent_id == domain::agents::kAssistantID) return OpenAgentMemory(*halvor_runtime_, agent_id, nullptr);
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(profile_id));
  domain::agents::runtime::Runtime& rt = runtime->agent_runtime();
  return OpenAgentMemory(rt, agent_id, std::move(runtime));
}

base::Result<domain::memory::ui::MemoryScope> ProfileRuntimeSet::ResolveMemory(const std::string& profile_id,
                                                                               const std::string& agent_id) {
  if (agent_id == domain::agents::kAssistantID) {
    // The assistant's figures come from a usage Owner made for this call over its own owners
    // and the home's ledgers; it belongs to no Profile, so nothing else counts with it.
    auto owners = std::make_shared<UsageOwners>(*halvor_runtime_, *halvor_agents_, *halvor_conversation_,
                                                core_.profiles->home(), domain::usage::Profile{}, core_.usage_clock);
    const domain::usage::Owner& owner = *owners->owner;
    return MemoryScopeOf(*halvor_runtime_, nullptr, UsageStatisticsSource(owner, std::move(owners)));
  }
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(profile_id));
  domain::agents::runtime::Runtime& rt = runtime->agent_runtime();
  std::shared_ptr<domain::memory::ui::StatisticsSource> stats = UsageStatisticsSource(runtime->usage(), runtime);
  return MemoryScopeOf(rt, std::move(runtime), std::move(stats));
}

base::Result<std::shared_ptr<const domain::usage::Owner>> ProfileRuntimeSet::ResolveUsage(std::string_view profile_id) {
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(std::string(profile_id)));
  const domain::usage::Owner* owner = &runtime->usage();
  return std::shared_ptr<const domain::usage::Owner>(std::move(runtime), owner);
}

base::Error ProfileRuntimeSet::CompleteProfileRemoval(const profiles::ID& id) { return runtimes_.Remove(id); }

base::Result<profiles::RemovalFinish> ProfileRuntimeSet::PrepareProfileRemoval(const profiles::ID& id) {
  if (prepare_service_removal_) return prepare_service_removal_(id);
  return profiles::RemovalFinish([](bool) {});
}

base::Error ProfileRuntimeSet::RecoverProfile(const profiles::ID& id) { return runtimes_.Recover(id); }

base::Result<profiles::ProfileResume> ProfileRuntimeSet::SuspendProfile(const profiles::ID& id) {
  using Host = profiles::runtimehost::Host<ProfileRuntime>;
  Host::Resume resume = TRY(runtimes_.SuspendWithBuilder(id));
  return profiles::ProfileResume(
      [this, resume = std::move(resume)](const profiles::MutationToken& token) mutable -> base::Error {
        // The rebuild's own Profile mutations join the install that holds the token.
        return std::move(resume)([this, token](const profiles::ID& profile_id) { return Build(profile_id, token); });
      });
}

void ProfileRuntimeSet::Close() {
  if (closed_) return;
  closed_ = true;
  unregister_recovery_.Reset();
  unregister_halvor_.Reset();
  core_.profiles->ConfigureRemoval(nullptr);
  core_.profiles->ConfigureUpdateLifecycle(nullptr);
  core_.profiles->ConfigureNavigation(nullptr);
  core_.profiles->ConfigureDefinitionInstall(nullptr, nullptr);
  core_.profiles->ConfigureContent(nullptr, nullptr);
  platform::startup::Report("close Profile runtimes", runtimes_.Close());
  if (halvor_conversation_) halvor_conversation_->Stop();
  if (halvor_runtime_) platform::startup::Report("close Halvor runtime", halvor_runtime_->Close());
}

}  // namespace app
