#include "app/profile_runtimes.h"

#include "base/format.h"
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
  // Stops the Skills manager, then the Tasks owner, once they are members.
}

base::Error ProfileRuntime::Enable(const base::Context&) {
  // Binds the Skills manager to the Agents' changes and starts it with `startup_mutation_`
  // ("Profile %q Skills startup: %w"), then the conversation owner ("Profile %q Conversation
  // startup: %w"), then the Tasks owner ("Profile %q Tasks startup: %w"), once they are
  // members. The token serves the first successful Enable only.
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
  // Then: stop the conversation owner (once a member), close the Agent runtime, close the
  // owned sessions manager (once a member); their failures joined in that order.
  std::vector<base::Error> errs;
  if (agent_runtime_) errs.push_back(agent_runtime_->Close());
  return base::Join(std::move(errs));
}

ProfileRuntimeSet::ProfileRuntimeSet(Core core)
    : core_(std::move(core)),
      agent_defaults_(core_.settings != nullptr ? std::make_unique<SettingsAgentDefaults>(*core_.settings) : nullptr),
      agents_core_{agent_defaults_.get(), core_.agent_providers, core_.agent_registry},
      targets_(core_.agent_providers != nullptr ? std::make_unique<ProviderTargets>(*core_.agent_providers) : nullptr),
      runtimes_([this](const profiles::ID& id) { return Build(id, profiles::MutationToken()); },
                [](ProfileRuntime& runtime) { return runtime.Close(); }) {}

ProfileRuntimeSet::~ProfileRuntimeSet() { Close(); }

base::Result<std::unique_ptr<ProfileRuntimeSet>> ProfileRuntimeSet::New(Core core) {
  std::unique_ptr<ProfileRuntimeSet> set(new ProfileRuntimeSet(core));
  // Halvor's Agent runtime (no Profile: its files are the home's) and Agents Owner; the
  // conversation joins them once it exists.
  set->halvor_runtime_ = domain::agents::runtime::Runtime::New(set->RuntimeConfig(core.agent_registry));
  base::Result<std::unique_ptr<domain::agents::Owner>> halvor =
      OpenHalvorAgents(set->agents_core_, set->halvor_runtime_.get());
  if (!halvor.ok()) {
    base::Error err = std::move(halvor).release_error();
    return base::Join(err, set->halvor_runtime_->Close());
  }
  set->halvor_agents_ = std::move(halvor).release_value();
  ForgetNoticesOnDeletion(*set->halvor_agents_);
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
  return set;
}

base::Result<std::shared_ptr<ProfileRuntime>> ProfileRuntimeSet::Build(const profiles::ID& id,
                                                                       const profiles::MutationToken& token) {
  profiles::Scope scope = TRY(core_.profiles->Resolve(id));
  auto runtime = std::make_shared<ProfileRuntime>(std::move(scope), token);
  // The Profile's owners are made here on the runtime's Scope, in build order.
  // 1. The Profile's Agent registry.
  runtime->agent_registry_ = TRY(domain::agents::NewProfileRegistry(runtime->scope_));
  // 2-3: input sources and provider sessions, once they exist.
  // 4. The Agent runtime. From here on a failure closes it.
  runtime->agent_runtime_ = TRY(domain::agents::runtime::Runtime::NewProfile(runtime->scope_,
                                                                             RuntimeConfig(runtime->agent_registry_)));
  // 5-6: the Task store and the Tasks owner, once they exist.
  // 7. The Agents Owner, over the Agent runtime and with the Tasks owner as Task impact
  // source once that is a member.
  base::Result<std::unique_ptr<domain::agents::Owner>> agents =
      NewProfileAgents(runtime->scope_, runtime->agent_registry_, agents_core_, runtime->agent_runtime_.get(), nullptr);
  if (!agents.ok()) {
    base::Error err = std::move(agents).release_error();
    return base::Join(err, runtime->agent_runtime_->Close());
  }
  runtime->agents_ = std::move(agents).release_value();
  ForgetNoticesOnDeletion(*runtime->agents_);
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

base::Result<std::shared_ptr<domain::agents::Owner>> ProfileRuntimeSet::ResolveAgentOwner(const profiles::ID& id,
                                                                                          std::string_view agent_id) {
  if (agent_id == domain::agents::kAssistantID) return halvor_agents_;
  return ResolveAgents(id);
}

domain::agents::runtime::Config ProfileRuntimeSet::RuntimeConfig(std::shared_ptr<domain::agents::Registry> registry) {
  domain::agents::runtime::Config c = AgentRuntimeConfig(agent_defaults_.get(), targets_.get(), std::move(registry));
  c.entity_prompts = &entity_prompts_;
  return c;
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
  if (agent_id == domain::agents::kAssistantID) return MemoryScopeOf(*halvor_runtime_, nullptr);
  std::shared_ptr<ProfileRuntime> runtime = TRY(Ensure(profile_id));
  domain::agents::runtime::Runtime& rt = runtime->agent_runtime();
  return MemoryScopeOf(rt, std::move(runtime));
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
  core_.profiles->ConfigureRemoval(nullptr);
  core_.profiles->ConfigureUpdateLifecycle(nullptr);
  platform::startup::Report("close Profile runtimes", runtimes_.Close());
  if (halvor_runtime_) platform::startup::Report("close Halvor runtime", halvor_runtime_->Close());
}

}  // namespace app
