// Navigation (which Profile and Agent a window shows) and the onboarding greeting of a new
// Profile.

#include "base/format.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/owner.h"
#include "platform/atomicfile/atomic_file.h"

namespace domain::profiles {
namespace {

// The stored record; keys in sorted order, as the file is written.
struct NavigationRecord {
  // Zero is not an accepted version, so a record whose JSON never sets the field is refused rather
  // than taken for version 1.
  int64_t format_version = 0;
  std::map<std::string, std::string> selected_agent_ids_by_profile;
  std::string selected_profile_id;
};
TW_JSON_FIELDS(NavigationRecord, base::json::Field("formatVersion", &NavigationRecord::format_version),
               base::json::Field("selectedAgentIdsByProfile", &NavigationRecord::selected_agent_ids_by_profile),
               base::json::Field("selectedProfileId", &NavigationRecord::selected_profile_id))

struct OnboardingRecord {
  int64_t format_version = 0;
  bool pending = false;
};
TW_JSON_FIELDS(OnboardingRecord, base::json::Field("formatVersion", &OnboardingRecord::format_version),
               base::json::Field("pending", &OnboardingRecord::pending))

std::string OnboardingPath(const std::string& root) { return root + "/state/profile-onboarding.json"; }

}  // namespace

// A file that is missing, not regular, too large, malformed or of another version comes back as a
// plain `out` without `exists` being set, and callers then start from defaults. Other read errors
// are returned, so that a passing I/O failure is not mistaken for an absent file and the user's
// choices are not overwritten.
base::Result<NavigationFile> ReadNavigation(const std::string& path) {
  NavigationFile out;
  base::Result<std::string> text = fs::ReadRegularFile(path, kMaxStateFileBytes);
  if (!text.ok()) {
    const base::Error& err = text.error();
    if (base::Is(err, base::kErrNotExist) || base::Is(err, fs::kErrNotRegular) || base::Is(err, fs::kErrTooLarge)) {
      return out;
    }
    return err;
  }
  NavigationRecord record;
  // Unmarshal's error tests true on failure, so bad JSON stops at the first half and, say, version
  // 2 at the second. `out` is filled only after both checks, never partly.
  if (base::json::Unmarshal(*text, record) || record.format_version != 1) return out;
  out.format_version = record.format_version;
  out.selected_profile_id = std::move(record.selected_profile_id);
  out.agents = std::move(record.selected_agent_ids_by_profile);
  out.exists = true;
  return out;
}

base::Error WriteNavigation(const std::string& path, const NavigationFile& file) {
  // The braces fill the fields by position, so the order here must follow NavigationRecord's
  // declaration.
  NavigationRecord record{file.format_version, file.agents, file.selected_profile_id};
  base::Result<std::string> text = base::json::MarshalIndent(record);
  if (!text.ok()) return base::Wrapf(text.error(), "profiles: encode navigation: {}", text.error().Message());
  return platform::atomicfile::Write(path, *text + "\n", 0600);
}

// Stricter than ReadNavigation: only a missing file counts as "no record". Damaged JSON or a
// version other than 1 is an error, so CompleteOnboarding never rewrites a file it could not
// understand.
base::Result<OnboardingFile> ReadProfileOnboarding(const std::string& root) {
  OnboardingFile out;
  base::Result<std::string> text = fs::ReadRegularFile(OnboardingPath(root), kMaxStateFileBytes);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return out;
    return base::Wrapf(text.error(), "profiles: read onboarding: {}", text.error().Message());
  }
  OnboardingRecord record;
  if (base::Error err = base::json::Unmarshal(*text, record)) {
    return base::Wrapf(err, "profiles: decode onboarding: {}", err.Message());
  }
  if (record.format_version != 1)
    return base::Errorf("profiles: unsupported onboarding format {}", record.format_version);
  out.format_version = record.format_version;
  out.pending = record.pending;
  out.exists = true;
  return out;
}

base::Error WriteProfileOnboarding(const std::string& root, const OnboardingFile& file) {
  base::Result<std::string> text = base::json::MarshalIndent(OnboardingRecord{file.format_version, file.pending});
  if (!text.ok()) return base::Wrapf(text.error(), "profiles: encode onboarding: {}", text.error().Message());
  return platform::atomicfile::Write(OnboardingPath(root), *text + "\n", 0600);
}

struct Owner::NavigationState {
  int64_t format_version = 1;
  ID selected_profile_id;
  std::map<std::string, std::string> agents;
};

// The caller must hold mu_ for writing, since resolving can add a gate and a stale selection makes
// this rewrite the file.
base::Result<Owner::NavigationState> Owner::NavigationLocked() {
  base::Result<NavigationFile> file = ReadNavigation(navigation_at_);
  if (!file.ok()) return base::Wrapf(file.error(), "profiles: read navigation: {}", file.error().Message());
  if (!file->exists) {
    // This default lives in memory only; nothing is written when the file does not exist.
    return NavigationState{1, std::string(kDefaultID), {{std::string(kDefaultID), std::string(kMainAgentID)}}};
  }
  base::Result<Scope> selected = ResolveLocked(file->selected_profile_id);
  if (!selected.ok()) {
    // Only "not found" starts the repair. After another failure, such as an unreadable `profiles`
    // folder, the stored choice may still be good and must be kept.
    if (!base::Is(selected.error(), kErrProfileNotFound)) return selected.error();
    // The stored Profile is gone, broken or deleted: back to the default Profile.
    file->agents.try_emplace(std::string(kDefaultID), std::string(kMainAgentID));
    // The try_emplace above keeps an Agent already remembered for the default Profile and adds the
    // main one only if there is none. Entries of other Profiles stay in the map.
    file->selected_profile_id = std::string(kDefaultID);
    if (base::Error err = WriteNavigation(navigation_at_, *file)) {
      return base::Wrapf(err, "profiles: repair navigation: {}", err.Message());
    }
  }
  return NavigationState{file->format_version, std::move(file->selected_profile_id), std::move(file->agents)};
}

// Falls back to the default Profile on any error, not just "not found"; if that fails too, the
// second error is the one returned.
base::Result<Scope> Owner::SelectedScopeLocked(const ID& selected) {
  base::Result<Scope> scope = ResolveLocked(selected);
  if (scope.ok()) return scope;
  return ResolveLocked(std::string(kDefaultID));
}

// The lock covers just the copy of the pointer. Callers use it after the lock is released, so the
// object must outlive those calls.
AgentNavigation* Owner::NavigationAgents() {
  base::ReaderLock lock(mu_);
  return navigation_agents_;
}

// Turns a wished-for Agent into one the window can show. An empty id means the main Agent, and
// with no AgentNavigation configured the id is accepted unchecked. Call it without mu_ held,
// because NavigationAgents takes that lock.
base::Result<Navigation> Owner::ResolveAgentNavigation(std::string agent_id, Scope scope) {
  if (agent_id.empty()) agent_id = std::string(kMainAgentID);
  AgentNavigation* agents = NavigationAgents();
  if (agents != nullptr) {
    base::Result<bool> selectable = agents->AgentSelectable(scope.profile.id, agent_id);
    if (!selectable.ok()) {
      // The Profile's runtime is taken down for an update: the window's choice stands.
      if (!base::Is(selectable.error(), kErrProfileBusy)) return selectable.error();
    } else if (!*selectable) {
      // If "writer" can no longer be selected, the main Agent takes its place when it is
      // selectable, otherwise the assistant. The assistant is the last resort and is not checked
      // itself.
      bool main = TRY(agents->AgentSelectable(scope.profile.id, std::string(kMainAgentID)));
      agent_id = std::string(main ? kMainAgentID : kAssistantAgentID);
    }
  }
  return Navigation{std::move(scope), std::move(agent_id)};
}

base::Result<Navigation> Owner::StoredNavigation() {
  Scope scope;
  std::string agent;
  {
    // The block ends the writer lock before ResolveAgentNavigation, which takes mu_ again.
    // Selection and remembered Agent are read under one lock, so they belong to the same state.
    base::WriterLock lock(mu_);
    NavigationState state = TRY(NavigationLocked());
    scope = TRY(SelectedScopeLocked(state.selected_profile_id));
    // Looked up by the id of the resolved scope, which may be the default Profile after a
    // fallback. No entry leaves `agent` empty, which later means the main Agent.
    if (auto it = state.agents.find(scope.profile.id); it != state.agents.end()) agent = it->second;
  }
  return ResolveAgentNavigation(std::move(agent), std::move(scope));
}

base::Result<Scope> Owner::Selected() {
  base::WriterLock lock(mu_);
  NavigationState state = TRY(NavigationLocked());
  return SelectedScopeLocked(state.selected_profile_id);
}

// An empty Profile id asks for the stored selection, and `agent_id_in` is then ignored. Otherwise
// the request wins over the stored state, which is consulted only to fill in a missing Agent.
base::Result<Navigation> Owner::NavigationFor(const ID& profile_id, const std::string& agent_id_in) {
  if (profile_id.empty()) return StoredNavigation();
  std::string agent_id = agent_id_in;
  base::Result<Scope> scope = Resolve(profile_id);
  if (!scope.ok()) {
    if (!base::Is(scope.error(), kErrProfileNotFound)) return scope.error();
    scope = Resolve(std::string(kDefaultID));
    if (!scope.ok()) return scope.error();
    // The requested Agent belonged to the Profile that was not found, so it is dropped and the
    // default Profile's remembered one is used.
    agent_id.clear();
  }
  if (agent_id.empty()) {
    base::WriterLock lock(mu_);
    NavigationState state = TRY(NavigationLocked());
    // With {"work": "writer"} stored, a request for "work" without an Agent gives "writer".
    if (auto it = state.agents.find(scope->profile.id); it != state.agents.end()) agent_id = it->second;
  }
  return ResolveAgentNavigation(std::move(agent_id), std::move(*scope));
}

base::Result<Scope> Owner::Select(const ID& profile_id) {
  base::WriterLock lock(mu_);
  return ResolveLocked(profile_id);
}

base::Result<Navigation> Owner::SelectAgent(const ID& profile_id, const std::string& agent_id) {
  AgentNavigation* agents = nullptr;
  {
    base::WriterLock lock(mu_);
    TRY(ResolveLocked(profile_id));
    agents = navigation_agents_;
    // The state itself is not used here; the call is made because a failed read or repair must end
    // the request.
    TRY(NavigationLocked());
  }
  if (agents == nullptr) return kErrNavigationUnavailable;
  bool selectable = TRY(agents->AgentSelectable(profile_id, agent_id));
  if (!selectable) return WrapSentinel(kErrAgentNotSelectable, agent_id);
  // mu_ was free during AgentSelectable, so the Profile may have been deleted meanwhile. It is
  // resolved again and the returned Scope comes from this second look.
  base::WriterLock lock(mu_);
  TRY(ResolveLocked(profile_id));
  TRY(NavigationLocked());
  Scope scope = TRY(ResolveLocked(profile_id));
  return Navigation{std::move(scope), agent_id};
}

// An empty optional means no greeting is owed, which is different from an error. Reading changes
// nothing on disk; CompleteOnboarding is what clears the flag.
base::Result<std::optional<Onboarding>> Owner::PendingOnboarding(const ID& profile_id) {
  Scope scope = TRY(Resolve(profile_id));
  // Kept in a local so that it is held until return, across the file read and the Agent check.
  // Getting none is reported as a removed Profile.
  std::optional<ProfileWork> work = scope.AcquireProfileWork();
  if (!work) return kErrProfileRemoved;
  OnboardingFile file = TRY(ReadProfileOnboarding(scope.root));
  if (!file.exists || !file.pending) return std::optional<Onboarding>();
  if (AgentNavigation* agents = NavigationAgents()) {
    // Once the main Agent exists the greeting is no longer owed, whatever the file says.
    bool main = TRY(agents->AgentSelectable(profile_id, std::string(kMainAgentID)));
    if (main) return std::optional<Onboarding>();
  }
  return std::optional<Onboarding>(Onboarding{scope.profile.id, scope.profile.name});
}

base::Error Owner::CompleteOnboarding(const ID& profile_id) {
  Scope scope = TRY(Resolve(profile_id));
  // Read, check and write happen inside one mutation, so the flag is not decided on a copy read
  // before it began. The return type is spelled out because `return {}` gives the lambda nothing
  // to deduce from.
  return scope.WithProfileMutation([&](const MutationToken&) -> base::Error {
    OnboardingFile file = TRY(ReadProfileOnboarding(scope.root));
    // Makes a repeated call harmless: the second finds `pending` false and succeeds without
    // writing.
    if (!file.exists || !file.pending) return {};
    file.pending = false;
    if (base::Error err = WriteProfileOnboarding(scope.root, file)) {
      return base::Wrapf(err, "profiles: complete onboarding: {}", err.Message());
    }
    return {};
  });
}

}  // namespace domain::profiles
