/*
 * Resolves Agents to cached Bundles and manages the open memory Stores inside them. GetBundle
 * reads the Agent and the defaults anew on each call, compares them with what the cached Bundle
 * was built from, and returns that Bundle or has BuildBundle make another around the same Store.
 * Provider changes reach it through a counter that the subscription raises without taking `mu_`.
 * BorrowForRun and ConversationComponents take their pieces from a Bundle, while Configuration,
 * ConversationModel and Readiness resolve directly and open no Store. DeleteAgent and Close take
 * entries out of the cache under `mu_` and close the Stores after releasing it.
 */
#include "domain/agents/runtime/runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "domain/agents/runtime/working_dir.h"
#include "domain/memory/public/entities/extractor.h"
#include "domain/memory/public/store.h"
#include "domain/providers/public/catalog/catalog.h"

namespace domain::agents::runtime {

namespace inv = platform::invokers;

// --- the invoker decorator ---

inv::Outcome WorkingDirInvoker::Invoke(const base::Context& ctx, const inv::Request& req) {
  // The caller's request is const, so a copy carries the folder. It replaces whatever working
  // directory the request already named.
  inv::Request r = req;
  r.working_dir = dir_;
  return inner_->Invoke(ctx, r);
}

inv::Outcome WorkingDirInvoker::InvokeStream(const base::Context& ctx, const inv::Request& req,
                                             const inv::StreamHandler& on_chunk) {
  inv::Request r = req;
  r.working_dir = dir_;
  // An inner invoker that can stream gets the handler directly. Any other runs to its end, and its
  // whole text is then delivered as a single "text" chunk, so the handler is served either way. An
  // error or an empty text produces no chunk; the outcome alone tells the caller.
  if (auto* streamer = dynamic_cast<inv::Streamer*>(inner_.get())) return streamer->InvokeStream(ctx, r, on_chunk);
  inv::Outcome out = inner_->Invoke(ctx, r);
  if (!out.error && on_chunk && !out.response.text.empty()) {
    inv::StreamChunk chunk;
    chunk.kind = "text";
    chunk.text = out.response.text;
    on_chunk(chunk);
  }
  return out;
}

// --- staleness ---

namespace {

// Absent and empty maps are the same; std::map compares regardless of insertion order.
template <class M>
bool SameMap(const M& a, const M& b) {
  return a == b;
}

bool SameStage(const settings::StageDefaults& a, const settings::StageDefaults& b) {
  return a.model == b.model && a.reasoning_effort == b.reasoning_effort;
}

// The extractor with the invoker it calls, kept alive together.
struct ExtractorBox {
  // Declared before the extractor because members are destroyed in reverse order: the extractor
  // holds only a raw pointer to this invoker and has to go first.
  std::shared_ptr<inv::Invoker> invoker;
  std::unique_ptr<memory::entities::Extractor> extractor;
};

}  // namespace

// Lists its fields by hand. A knob that affects the build but is not compared here would leave the
// cached Bundle in use after that knob changes.
bool SameKnobs(const AgentKnobs& a, const AgentKnobs& b) {
  return a.preload_mode == b.preload_mode && a.pipeline_mode == b.pipeline_mode && a.preload_level == b.preload_level &&
         a.reasoning_effort == b.reasoning_effort && a.fast_mode == b.fast_mode && SameMap(a.models, b.models) &&
         SameMap(a.reasoning_efforts, b.reasoning_efforts) && SameMap(a.permission_modes, b.permission_modes);
}

// As with SameKnobs, a default that is not compared here does not trigger a rebuild when it
// changes.
bool SameDefaults(const settings::AgentDefaults& a, const settings::AgentDefaults& b) {
  return a.preload_level == b.preload_level && SameStage(a.pipeline.agent, b.pipeline.agent) &&
         SameStage(a.pipeline.assistant, b.pipeline.assistant) && SameStage(a.pipeline.entity, b.pipeline.entity) &&
         SameMap(a.permission_modes, b.permission_modes);
}

// An empty error means the id may be deleted. The form is checked first, so a malformed id is
// reported as invalid and never as protected.
base::Error CheckDeletableID(std::string_view id) {
  if (!ValidAgentID(id)) return base::Wrapf(kErrInvalidAgentID, "agents: invalid id: {}", base::Quote(id));
  if (id == kMainID || id == kAssistantID) return kErrAgentProtected;
  return {};
}

// --- construction ---

Runtime::Runtime(Config config, profiles::Scope scope, platform::paths::ProfileRoot files)
    : cfg_(std::move(config)),
      profile_id_(scope.profile.id),
      profile_(std::move(scope)),
      files_(std::move(files)),
      target_generation_(std::make_shared<std::atomic<uint64_t>>(0)) {}

base::Result<std::unique_ptr<Runtime>> Runtime::NewProfile(profiles::Scope scope, Config config) {
  // Has to come before the constructor call, which moves `scope` away.
  platform::paths::ProfileRoot files = TRY(platform::paths::NewProfileRoot(scope.root));
  std::unique_ptr<Runtime> rt(new Runtime(std::move(config), std::move(scope), std::move(files)));
  rt->SubscribeTargetChanges();
  return rt;
}

std::unique_ptr<Runtime> Runtime::New(Config config) {
  std::unique_ptr<Runtime> rt(new Runtime(std::move(config), profiles::Scope(), platform::paths::ProfileRoot()));
  rt->SubscribeTargetChanges();
  return rt;
}

// After an explicit Close this second call finds no subscription and closes only the Stores of
// Bundles cached since then. A destructor can't return the error, so it is logged.
Runtime::~Runtime() {
  if (base::Error err = Close()) base::log::Printf("runtime: close on destruction: {}", err);
}

void Runtime::SubscribeTargetChanges() {
  if (cfg_.targets == nullptr) return;
  // The callback holds the counter, not the runtime, so a late publication after Close is
  // harmless.
  std::shared_ptr<std::atomic<uint64_t>> gen = target_generation_;
  // One increment makes every cached Bundle stale, because GetBundle compares the counter with the
  // number stored in the Bundle. It takes no lock, so a publication need not wait for a Bundle
  // build.
  stop_targets_ = cfg_.targets->SubscribeTargetChanges([gen] { gen->fetch_add(1); });
}

base::Result<platform::paths::ProfileRoot> Runtime::ProfileRootOrHome() const {
  if (!files_.empty()) return files_;
  std::string home = TRY(platform::paths::TarnwickHome());
  return platform::paths::NewProfileRoot(home);
}

base::Result<settings::AgentDefaults> Runtime::ReadDefaults() const {
  // These fallback values also take part in GetBundle's comparison: when a settings file becomes
  // unreadable, a Bundle built from other values is rebuilt on the built-in ones, and again once
  // the file can be read.
  if (cfg_.defaults == nullptr) return settings::AgentDefaults{};
  base::Result<settings::AgentDefaults> read = cfg_.defaults->ReadAgentDefaults();
  // A damaged settings file blocks no Agent: its work runs on the built-in defaults while
  // Settings and the Dashboard name the damaged file (the settings owner logs it once).
  if (!read.ok()) return settings::AgentDefaults{};
  return read;
}

// --- Bundles ---

namespace {

// The key of the conversation stage in EffectiveConfiguration::stages.
std::string ConversationRole(const Agent& agent) {
  return agent.IsAssistant() ? std::string(kTypeAssistant) : std::string("agent");
}

// The runnable target of one role, its invoker bound to the Agent's folder.
base::Result<InvocationTarget> ResolveRole(const EffectiveConfiguration& conf, const Agent& agent,
                                           std::string_view role, const std::string& dir, bool have_targets) {
  // Without a resolver the role gets an empty target and no error, so the Bundle can still be
  // built for its Store.
  if (!have_targets) return InvocationTarget{};
  EffectiveStage stage;
  if (auto it = conf.stages.find(std::string(role)); it != conf.stages.end()) stage = it->second;
  // Both roles are resolved under TRY in BuildBundle, so an error in the "entity" stage fails the
  // whole Bundle, not just the extractor.
  if (!stage.error.empty()) {
    return base::Errorf("runtime: agent {} {} target: {}", base::Quote(agent.id), role, stage.error);
  }
  InvocationTarget target = stage.resolution.target;
  if (target.invoker) {
    target.invoker = std::make_shared<WorkingDirInvoker>(target.invoker, dir);
    return target;
  }
  // No invoker from here on. A stage that isn't marked unavailable yields an empty target. An
  // unavailable one that still names a model is returned without an invoker, so the Bundle can
  // report the selection. Only an unavailable stage with no selected model becomes an error.
  if (!stage.resolution.unavailable) return InvocationTarget{};
  if (!target.selection.model.empty()) return target;
  const TargetUnavailable& u = *stage.resolution.unavailable;
  return base::Errorf(
      "runtime: agent {} {} model {} needs the {} AI tool, which is not installed — install it in Settings or pick a "
      "different model",
      base::Quote(agent.id), role, base::Quote(u.model), base::Quote(u.invoker));
}

}  // namespace

base::Result<std::shared_ptr<const Bundle>> Runtime::BuildBundle(const Agent& agent,
                                                                 std::shared_ptr<memory::Store> store,
                                                                 const settings::AgentDefaults& defaults,
                                                                 uint64_t generation) {
  auto conf = std::make_shared<EffectiveConfiguration>(ResolveConfiguration(&agent, cfg_.targets, defaults));
  base::Result<platform::paths::ProfileRoot> root = ProfileRootOrHome();
  if (!root.ok()) return base::Wrap(std::move(root).release_error(), "runtime: resolve Profile root");
  base::Result<std::string> dir = root.value().AgentDir(agent.id);
  if (!dir.ok()) return base::Wrap(std::move(dir).release_error(), "runtime: resolve Agent directory");

  auto bundle = std::make_shared<Bundle>();
  InvocationTarget entity = TRY(ResolveRole(*conf, agent, "entity", dir.value(), cfg_.targets != nullptr));
  if (entity.invoker) {
    auto box = std::make_shared<ExtractorBox>();
    box->invoker = entity.invoker;
    memory::entities::ExtractorConfig ec;
    // A raw pointer: the box keeps the invoker alive for as long as the extractor exists.
    ec.invoker = box->invoker.get();
    ec.provider = entity.selection.provider;
    ec.model = entity.selection.model;
    ec.effort = entity.effort;
    ec.log = cfg_.log;
    ec.prompts = cfg_.entity_prompts;
    box->extractor = std::make_unique<memory::entities::Extractor>(std::move(ec));
    // The aliasing constructor gives a pointer to the extractor that counts as a reference to the
    // box. Whoever holds `entities` therefore keeps the invoker alive too, even after the Bundle
    // is gone.
    bundle->entities = std::shared_ptr<const memory::entities::Extractor>(box, box->extractor.get());
  }

  InvocationTarget target =
      TRY(ResolveRole(*conf, agent, ConversationRole(agent), dir.value(), cfg_.targets != nullptr));
  // The knob takes effect only when the catalog has a fast mode policy for the selected model.
  // Otherwise the target stays as resolved and no error is raised.
  if (target.invoker && agent.knobs.fast_mode) {
    if (std::optional<providers::catalog::FastModePolicy> policy =
            providers::catalog::BuiltIn().FastModeFor(target.selection.Key())) {
      target.service_tier = policy->service_tier;
      target.fast_mode = true;
    }
  }
  // Cleared first so that a mode left by the resolution can't survive when the configuration has
  // no permission entry for this invoker.
  target.permission_mode.clear();
  if (auto it = conf->permissions.find(target.selection.invoker); it != conf->permissions.end()) {
    target.permission_mode = it->second.effective;
  }

  // Only a first build opens a Store; a rebuild passes in the one already open and skips the
  // reindex. A failed reindex is logged and the Bundle is still built.
  if (!store) {
    memory::OpenOptions options;
    options.clock = cfg_.clock;
    base::Result<std::unique_ptr<memory::Store>> opened = memory::Store::OpenAt(root.value(), agent.id, options);
    if (!opened.ok()) return base::Wrap(std::move(opened).release_error(), "runtime: open memory");
    store = std::shared_ptr<memory::Store>(std::move(opened).value());
    if (base::Error err = store->Reindex()) base::log::Printf("runtime: bundle reindex {}: {}", agent.id, err);
  }

  // The knobs, the defaults and the generation are what GetBundle later compares to decide whether
  // this Bundle is stale.
  bundle->knobs = agent.knobs;
  bundle->configuration = std::move(conf);
  bundle->defaults = defaults;
  bundle->profile_id = profile_id_;
  bundle->agent_id = agent.id;
  bundle->store = std::move(store);
  bundle->agent_target = std::move(target);
  bundle->target_generation = generation;
  return std::shared_ptr<const Bundle>(std::move(bundle));
}

base::Result<std::shared_ptr<const Bundle>> Runtime::GetBundle(std::string_view agent_id) {
  if (agent_id.empty()) return base::Error::New("runtime: empty agentID");
  base::MutexLock lock(mu_);
  if (!cfg_.registry) return base::Error::New("runtime: nil Registry");
  Agent agent = TRY(cfg_.registry->Get(agent_id));
  base::Result<settings::AgentDefaults> defaults = ReadDefaults();
  if (!defaults.ok()) return base::Wrap(std::move(defaults).release_error(), "runtime: read Agent defaults");

  const std::string id(agent_id);
  // Read before the build, so a provider change during it isn't lost. If 4 is read and a
  // publication raises the counter to 5 while targets are being resolved, the Bundle records 4 and
  // the next call rebuilds it. Reading it afterwards would record 5 for a Bundle that may rest on
  // the older state.
  uint64_t generation = target_generation_->load();
  std::shared_ptr<memory::Store> store;
  if (auto it = bundles_.find(id); it != bundles_.end()) {
    const Bundle& cached = *it->second.bundle;
    if (!it->second.invalidated && cached.target_generation == generation &&
        SameDefaults(cached.defaults, defaults.value()) && SameKnobs(cached.knobs, agent.knobs)) {
      return it->second.bundle;
    }
    // Carries the open Store over to the new Bundle, so earlier holders and new ones work on the
    // same object.
    store = cached.store;
  }
  // On failure the stale entry stays in the map with its Store open, and the next call tries the
  // build again.
  std::shared_ptr<const Bundle> built = TRY(BuildBundle(agent, std::move(store), defaults.value(), generation));
  bundles_[id] = Cached{built, false};
  return built;
}

void Runtime::InvalidateBundle(std::string_view agent_id) {
  base::MutexLock lock(mu_);
  // Only marks the entry. Erasing it would lose the open Store that the rebuild has to reuse. An
  // Agent without an entry needs no mark, as its next use builds a Bundle anyway.
  if (auto it = bundles_.find(std::string(agent_id)); it != bundles_.end()) it->second.invalidated = true;
}

base::Result<std::shared_ptr<memory::Store>> Runtime::SharedMemoryStore(std::string_view agent_id) {
  std::shared_ptr<const Bundle> b = TRY(GetBundle(agent_id));
  return b->store;
}

base::Result<memory::Store*> Runtime::MemoryStore(std::string_view agent_id) {
  std::shared_ptr<const Bundle> b = TRY(GetBundle(agent_id));
  return b->store.get();
}

base::Result<ConversationParts> Runtime::ConversationComponents(std::string_view agent_id) {
  std::shared_ptr<const Bundle> b = TRY(GetBundle(agent_id));
  // All four parts come from one Bundle, so they agree with each other even if another thread
  // causes a rebuild meanwhile.
  return ConversationParts{b->store, b->agent_target, b->configuration, b->entities};
}

base::Result<EffectiveConfiguration> Runtime::Configuration(std::string_view agent_id) {
  if (!cfg_.registry) return base::Error::New("runtime: nil Registry");
  Agent agent = TRY(cfg_.registry->Get(agent_id));
  settings::AgentDefaults defaults = TRY(ReadDefaults());
  return ResolveConfiguration(&agent, cfg_.targets, defaults);
}

base::Result<std::string> Runtime::ConversationModel(std::string_view agent_id) {
  if (!cfg_.registry) return base::Error::New("runtime: nil Registry");
  Agent agent = TRY(cfg_.registry->Get(agent_id));
  settings::AgentDefaults defaults = TRY(ReadDefaults());
  EffectiveConfiguration conf = ResolveConfiguration(&agent, cfg_.targets, defaults);
  EffectiveStage stage;
  if (auto it = conf.stages.find(ConversationRole(agent)); it != conf.stages.end()) stage = it->second;
  if (!stage.error.empty()) return base::Error::New(stage.error);
  const providers::catalog::Selection& s = stage.resolution.target.selection;
  // Invoker "x", provider "y" and model "z" give "x/y/z". Without a selected model the result is
  // the bare id of the unavailable model, or an empty string if there is none.
  if (!s.model.empty()) return s.invoker + "/" + s.provider + "/" + s.model;
  if (stage.resolution.unavailable) return stage.resolution.unavailable->model;
  return std::string();
}

int64_t Runtime::ContextWindow(std::string_view selection_key) const {
  return cfg_.targets == nullptr ? 0 : cfg_.targets->ContextWindow(selection_key);
}

int64_t Runtime::ProviderSessionCount(std::string_view agent_id) {
  return cfg_.sessions == nullptr ? 0 : cfg_.sessions->CountAgent(agent_id);
}

base::Result<BorrowedAgent> Runtime::BorrowForRun(std::string_view agent_id) {
  // Admission comes before the Bundle, so that the Store is not fetched for an Agent whose
  // exclusive admission is in force.
  base::Registration lease = TRY(AcquireRead(agent_id));
  // Every way out below drops `lease`, which gives the admission back.
  std::shared_ptr<const Bundle> bundle = TRY(GetBundle(agent_id));
  // Needs no null check, since GetBundle has already returned an error when there is no registry.
  Agent agent = TRY(cfg_.registry->Get(agent_id));

  const std::string role(agent.IsAssistant() ? inv::kRoleAssistant : inv::kRoleAgent);
  BorrowedAgent out;
  if (bundle->configuration) {
    auto it = bundle->configuration->stages.find(role);
    if (it != bundle->configuration->stages.end()) out.unavailable = it->second.resolution.unavailable;
  }
  out.target = bundle->agent_target;
  out.listed_context_window = ContextWindow(out.target.selection.empty() ? "" : out.target.selection.Key());
  out.store = bundle->store;
  // A failure here does not fail the borrow; `memory_files` is just left unset.
  if (auto files = MemoryFiles(agent_id); files.ok()) out.memory_files = std::move(files).value();
  out.agent = std::move(agent);
  // Moved into the result, so the admission lasts as long as the caller keeps the lease.
  out.lease = std::move(lease);
  return out;
}

base::Result<std::vector<Agent>> Runtime::ListAgents() {
  if (!cfg_.registry) return base::Error::New("runtime: nil Registry");
  std::vector<Agent> agents = TRY(cfg_.registry->List());
  // Plain string order, so "a10" comes before "a2".
  std::sort(agents.begin(), agents.end(), [](const Agent& a, const Agent& b) { return a.id < b.id; });
  return agents;
}

base::Result<ReadinessResult> Runtime::Readiness(std::string_view agent_id) {
  if (!cfg_.registry) return base::Error::New("agents: registry not configured");
  Agent agent = TRY(cfg_.registry->Get(agent_id));
  settings::AgentDefaults defaults = TRY(ReadDefaults());
  return Derive(&agent, cfg_.targets, defaults);
}

// --- deletion and shutdown ---

base::Error Runtime::DeleteAgent(std::string_view agent_id) {
  // Refuses protected and malformed ids before anything is closed or removed.
  TRY(CheckDeletableID(agent_id));
  const std::string id(agent_id);
  // Takes the entry out under `mu_` but closes the Store after the lock is released, so other
  // Agents' requests don't wait for it. Without an entry it does nothing, which lets it run
  // several times during one deletion.
  auto drop_bundle = [&] {
    std::shared_ptr<memory::Store> store;
    {
      base::MutexLock lock(mu_);
      auto it = bundles_.find(id);
      if (it == bundles_.end()) return;
      store = it->second.bundle->store;
      bundles_.erase(it);
    }
    if (store) (void)store->Close();
  };
  drop_bundle();
  if (delete_hook_) delete_hook_(id);

  platform::paths::ProfileRoot root = TRY(ProfileRootOrHome());
  // Checked again on the copied id, right before that id becomes the path of a recursive removal.
  TRY(CheckDeletableID(id));
  std::string dir = TRY(root.AgentDir(id));
  std::error_code ec;
  // remove_all unlinks symbolic links (a linked Skill) without following them.
  std::filesystem::remove_all(dir, ec);
  // A folder that does not exist is no error for remove_all, so the deletion goes on. On a real
  // failure part of the folder may already be gone, while the provider sessions and the lock
  // record are still there.
  if (ec) {
    drop_bundle();
    return base::Wrap(base::Error::New(ec.message()), "runtime: remove " + dir);
  }
  // Held back instead of returned at once, so that the last drop_bundle runs even when the
  // sessions can't be removed.
  base::Error sessions_err;
  if (cfg_.sessions != nullptr) {
    if (base::Error err = cfg_.sessions->RemoveAgent(id)) {
      sessions_err = base::Wrap(err, "runtime: sessions remove " + id);
    }
  }
  // A Store call that came without admission between closing the Store and removing the
  // folder (a size notice, a cost estimate) built a Bundle on the doomed folder; it must not
  // survive for a later Agent of the same id.
  drop_bundle();
  if (sessions_err) return sessions_err;
  // Taken only now because drop_bundle locks `mu_` itself. After a sessions error this point isn't
  // reached and the lock record stays.
  base::MutexLock lock(mu_);
  locks_.erase(id);
  return {};
}

base::Error Runtime::Close() {
  // Ends the subscription before the cache is emptied.
  stop_targets_.Reset();
  std::unordered_map<std::string, Cached> bundles;
  {
    base::MutexLock lock(mu_);
    // Swapping empties the cache in one step, and the Stores are then closed without holding
    // `mu_`.
    bundles.swap(bundles_);
  }
  base::Error first;
  for (auto& [id, cached] : bundles) {
    if (!cached.bundle->store) continue;
    // A failure doesn't stop the loop, so the remaining Stores are closed too. The map is
    // unordered, so which of several failures counts as the first is not fixed.
    if (base::Error err = cached.bundle->store->Close(); err && !first) {
      first = base::Wrap(err, "runtime: close " + id);
    }
  }
  return first;
}

}  // namespace domain::agents::runtime
