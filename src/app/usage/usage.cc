/*
 * Connects the domain's usage ledger to Profile folders on disk. ComposeUsage first builds a
 * HomeProfile, then gives it to both the event recorder and the series behind the UI service. When
 * HomeProfile also serves the views, it hands out usage Owners that see Agents as folders and
 * reach the conversation policy through one shared atomic pointer. That pointer may be set after
 * the Owners exist, since it is loaded at each estimate. Owners of Profiles outside the home are
 * cached under a mutex and replaced when the Profile's root changes.
 */
#include "app/usage/usage.h"

#include "app/profile_runtimes.h"

#include "base/format.h"
#include "domain/conversation/policy.h"
#include "domain/conversation/ui/service.h"
#include "domain/eventlog/public/log.h"
#include "domain/profiles/owner.h"
#include "domain/usage/public/ledger.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace app::usage {

namespace usage = domain::usage;

base::Result<int64_t> LedgerWindows::ReportedContextWindow(const std::string& usage_dir, std::string_view invoker,
                                                           std::string_view provider, std::string_view model,
                                                           int64_t now_ms) {
  // The namespace qualifier picks the free function; the bare name would find this method and
  // recurse without end.
  return usage::ReportedContextWindow(usage_dir, invoker, provider, model, now_ms);
}

// The Agents of a Profile as its ledgers show them: every Agent folder with a usage folder.
// Admission and context windows wait for the Agent runtime.
class HomeProfile::LedgerAgents final : public usage::AgentRuntime {
 public:
  explicit LedgerAgents(std::string root) : root_(std::move(root)) {}

  base::Result<base::Registration> AcquireRead(std::string_view) override { return base::Registration(); }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<std::vector<usage::Agent>> ListAgents() override {
    std::vector<usage::Agent> out;
    base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(root_ + "/agents");
    if (!entries.ok()) {
      // A Profile without an agents folder simply has no Agents. Other read errors go to the
      // caller, so a failing disk does not look like an empty ledger.
      if (base::Is(entries.error(), base::kErrNotExist)) return out;
      return entries.error();
    }
    // CheckID's result counts as true when it carries an error, so a folder whose name is not a
    // valid Agent ID is passed over.
    for (const auto& e : *entries) {
      // The assistant's ledger is counted by the default Profile itself.
      if (!e.is_dir || e.name == usage::kAssistantID || platform::paths::CheckID("agent", e.name)) continue;
      // The listing only tests that the usage folder can be read; its entries are dropped. An
      // Agent whose folder is missing or unreadable is left out and the rest of the list stands.
      if (!platform::filestore::ReadDir(root_ + "/agents/" + e.name + "/usage").ok()) continue;
      out.push_back(usage::Agent{e.name, e.name, "user", ""});
    }
    return out;
  }
  base::Result<domain::memory::Store*> MemoryStore(std::string_view) override {
    return base::Error::New("usage: memory stores come with the Agent runtime");
  }

 private:
  const std::string root_;
};

// The Profile's conversation Owner as the token statistics' session policy.
class HomeProfile::LedgerConversation final : public usage::ConversationPolicy {
 public:
  // Takes the atomic itself, not the pointer in it. HomeProfile's constructor makes the first of
  // these while the value is still null, and a later SetConversations reaches it without a
  // rebuild.
  LedgerConversation(std::string profile_id, const std::atomic<domain::conversation::ui::ConversationOwners*>& owners)
      : profile_id_(std::move(profile_id)), owners_(owners) {}

  base::Result<usage::BootstrapEstimate> EstimateBootstrapTokens(domain::memory::Store&, std::string_view agent_id,
                                                                 std::string_view stream) override {
    // Loaded once, so the null check and the call below see the same pointer even if
    // SetConversations runs in between.
    domain::conversation::ui::ConversationOwners* owners = owners_.load();
    if (owners == nullptr) return base::Error::New("chat: runtime not configured");
    std::shared_ptr<domain::conversation::Owner> owner = TRY(owners->ResolveConversation(profile_id_, agent_id));
    if (!owner) return base::Error::New("chat: owner not configured");
    domain::conversation::BootstrapTokens t = TRY(owner->EstimateBootstrapTokens(agent_id, stream));
    return usage::BootstrapEstimate{t.system_prompt, t.preamble};
  }
  // Needs no conversation Owner, so the warning works before SetConversations, when the estimate
  // above still fails with an error.
  bool ShouldWarnForContextRefresh(std::string_view invoker, int64_t fill, int64_t window) override {
    return domain::conversation::ShouldWarnForContextRefresh(invoker, fill, window);
  }

 private:
  const std::string profile_id_;
  const std::atomic<domain::conversation::ui::ConversationOwners*>& owners_;
};

// Holds together what one cached Owner points into. Members are destroyed in reverse order, so
// `owner` must stay last: it goes before the agents and conversation it reaches by raw pointer.
// `root` is the folder the ledger was built for and is compared at later lookups.
struct HomeProfile::ProfileLedger {
  std::string root;
  std::unique_ptr<LedgerAgents> agents;
  std::unique_ptr<LedgerConversation> conversation;
  std::shared_ptr<const usage::Owner> owner;
};

// The Owner gets `agents` and `conversation` as raw pointers; the caller must keep both alive for
// as long as the Owner is used.
std::shared_ptr<const usage::Owner> HomeProfile::NewLedgerOwner(const std::string& root, LedgerAgents* agents,
                                                                LedgerConversation* conversation,
                                                                usage::Profile profile, const base::Clock* clock) {
  usage::OwnerOptions o;
  o.clock = clock;
  o.agents = agents;
  o.conversation = conversation;
  // Copies the root, because the Owner outlives this call. The root is checked at each lookup, so
  // a bad one shows up as an error of the lookup, not of the construction.
  o.usage_dir = [root](std::string_view agent) -> base::Result<std::string> {
    platform::paths::ProfileRoot r = TRY(platform::paths::NewProfileRoot(root));
    return r.UsageDir(agent);
  };
  o.read_recent_transcripts = usage::ProfileTranscriptReader(root);
  o.profile = std::move(profile);
  return usage::NewOwner(std::move(o));
}

// Members are initialized in the order the class declares them: home_ is filled before agents_
// copies it, and conversations_ exists before conversation_ refers to it. The later initializers
// read home_ because the argument has been moved from.
HomeProfile::HomeProfile(std::string home, const base::Clock* clock, domain::profiles::Owner* profiles)
    : home_(std::move(home)),
      clock_(clock),
      profiles_(profiles),
      agents_(std::make_unique<LedgerAgents>(home_)),
      conversation_(std::make_unique<LedgerConversation>(std::string(kDefaultProfileID), conversations_)) {
  owner_ = NewLedgerOwner(home_, agents_.get(), conversation_.get(),
                          usage::Profile{std::string(kDefaultProfileID), "Default", true, false}, clock_);
}

// Defined here because destroying the unique_ptr members needs the full LedgerAgents and
// LedgerConversation, which the header only declares.
HomeProfile::~HomeProfile() = default;

base::Result<usage::ResolvedProfile> HomeProfile::Resolve(std::string_view profile_id) {
  if (profiles_ != nullptr) {
    domain::profiles::Scope scope = TRY(profiles_->Resolve(std::string(profile_id)));
    return usage::ResolvedProfile{scope.profile.id, scope.root};
  }
  if (profile_id != kDefaultProfileID)
    return base::Wrapf(kErrOnlyDefaultProfile, "{}: {}", kErrOnlyDefaultProfile.text(), profile_id);
  return usage::ResolvedProfile{std::string(kDefaultProfileID), home_};
}

base::Result<std::vector<usage::Profile>> HomeProfile::List() {
  if (profiles_ != nullptr) {
    std::vector<usage::Profile> out;
    for (const domain::profiles::Profile& p : TRY(profiles_->List())) {
      out.push_back(usage::Profile{p.id, p.name, p.root_backed, p.broken});
    }
    return out;
  }
  return std::vector<usage::Profile>{{std::string(kDefaultProfileID), "Default", true, false}};
}

base::Result<std::shared_ptr<const usage::Owner>> HomeProfile::ResolveUsage(std::string_view profile_id) {
  if (profile_id.empty()) return kErrExplicitProfileID;
  if (profiles_ == nullptr) {
    if (profile_id != kDefaultProfileID)
      return base::Wrapf(kErrOnlyDefaultProfile, "{}: {}", kErrOnlyDefaultProfile.text(), profile_id);
    return owner_;
  }
  domain::profiles::Scope scope = TRY(profiles_->Resolve(std::string(profile_id)));
  // A root-backed Profile shares the Owner built over home_, with no lock or map entry. That
  // pointer does not keep agents_ and conversation_ alive, so it must not be used after this
  // HomeProfile is gone.
  if (scope.profile.root_backed) return owner_;
  // Locked only after the registry lookup, so a slow Resolve does not hold up other callers.
  base::MutexLock lock(mu_);
  std::shared_ptr<ProfileLedger>& ledger = ledgers_[scope.profile.id];
  // The map lookup leaves a null slot for a new ID, so first use and a changed root both build
  // here. If a Profile cached for /x now resolves to /y, it gets a new ledger, while a caller
  // still holding the old pointer keeps the /x ledger alive until it lets go.
  if (!ledger || ledger->root != scope.root) {
    auto made = std::make_shared<ProfileLedger>();
    made->root = scope.root;
    made->agents = std::make_unique<LedgerAgents>(scope.root);
    made->conversation = std::make_unique<LedgerConversation>(scope.profile.id, conversations_);
    made->owner = NewLedgerOwner(scope.root, made->agents.get(), made->conversation.get(),
                                 usage::Profile{scope.profile.id, scope.profile.name, false, false}, clock_);
    ledger = std::move(made);
  }
  // The owner keeps its ledger's Agents lister alive with it.
  return std::shared_ptr<const usage::Owner>(ledger, ledger->owner.get());
}

void UsageComposition::StopRecording() {
  // The function is empty when there was no event log. Clearing it after the call turns a second
  // stop, such as the destructor's, into a no-op.
  if (unsubscribe) {
    unsubscribe();
    unsubscribe = nullptr;
  }
}

std::unique_ptr<UsageComposition> ComposeUsage(domain::eventlog::Log* events, std::string home,
                                               const base::Clock* clock, domain::profiles::Owner* profiles,
                                               usage::ProfileOwnerResolver* owners) {
  auto composed = std::make_unique<UsageComposition>();
  UsageComposition& out = *composed;
  out.profiles = std::make_unique<HomeProfile>(std::move(home), clock, profiles);
  if (events != nullptr) {
    // The recorder finds its folders through HomeProfile even when `owners` serves the views.
    out.recorder = std::make_unique<usage::Recorder>(usage::NewProfileRecorder(usage::ProfileUsageDir(*out.profiles)));
    // The subscription captures the bare Recorder, so it must end before the Recorder is
    // destroyed. The composition's destructor sees to that by stopping in its body, before any
    // member goes.
    usage::Recorder* recorder = out.recorder.get();
    out.unsubscribe = events->Subscribe([recorder](const domain::eventlog::Event& ev) { recorder->HandleEvent(ev); });
  }
  out.series = std::make_unique<usage::ProfileSeries>(*out.profiles, owners != nullptr ? *owners : *out.profiles);
  out.service = usage::ui::NewProfileUsageService(*out.series);
  return composed;
}

}  // namespace app::usage
