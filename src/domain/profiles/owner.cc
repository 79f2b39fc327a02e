/*
 * Prepares a home folder on disk and answers which Profiles it holds and where each one lives. The
 * home itself is the default Profile; the others are folders under `profiles`, each described by
 * its own profile.json. Open first probes for existing content, then creates what is missing,
 * cleans up and recovers interrupted work, and settles the navigation file before handing out the
 * Owner. Afterwards List and Resolve take mu_ and go through DiscoverLocked, which reads the
 * metadata from disk on each call. The gates are what persists in memory between calls, and
 * methods ending in Locked rely on the caller holding mu_.
 */
#include "domain/profiles/owner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "domain/profiles/fs.h"
#include "domain/profiles/internal.h"
#include "domain/profiles/messages.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/paths/paths.h"

namespace domain::profiles {

namespace {

// Whether the home already holds content of the default Profile, probed before anything is
// made: it tells a fresh home (the default Profile then starts with the assistant and no main
// Agent) from one a user has been working in.
base::Result<bool> HasProfileOwnedContent(const std::string& home) {
  auto inspect_error = [](base::Error err) {
    return base::Wrapf(err, "profiles: inspect existing content: {}", err.Message());
  };
  for (std::string_view name : {"USER.md", "groups", "skills", "tasks", "task-groups", "service-groups", "output"}) {
    std::string path = home + "/" + std::string(name);
    base::Result<fs::EntryType> type = fs::Inspect(path);
    if (!type.ok()) return inspect_error(type.error());
    if (*type == fs::EntryType::kMissing) continue;
    // USER.md counts by merely existing, and so does anything other than a folder under one of the
    // other names. A real folder counts only when it has entries: an empty `skills` still means a
    // fresh home.
    if (name == "USER.md" || *type != fs::EntryType::kDirectory) return true;
    base::Result<std::vector<std::string>> names = fs::ListNames(path);
    if (!names.ok()) return inspect_error(names.error());
    if (!names->empty()) return true;
  }
  std::string agents = home + "/agents";
  base::Result<fs::EntryType> type = fs::Inspect(agents);
  if (!type.ok()) return inspect_error(type.error());
  if (*type == fs::EntryType::kMissing) return false;
  if (*type != fs::EntryType::kDirectory) return true;
  base::Result<std::vector<std::string>> names = fs::ListNames(agents);
  if (!names.ok()) return base::Wrapf(names.error(), "profiles: inspect existing Agents: {}", names.error().Message());
  for (const std::string& n : *names) {
    // An `agents` folder holding only the assistant is what a fresh home has; one more name, such
    // as the main Agent's, makes it a used one.
    if (n != kAssistantAgentID) return true;
  }
  return false;
}

// The folders of the home's stores that atomic writes go to: the home's own state, and in every
// Profile (the default one is the home) its root, state, the Agents and Groups folders and each
// Agent's and Group's folder. A write killed mid-way leaves its temporary file in one of them;
// nothing else would ever remove it. Links are not followed; failures are logged and the rest
// swept, since a leftover costs disk space and nothing more.
void SweepStaleWrites(const std::string& home) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> folders = {home + "/state", home + "/state/claude-costs"};
  auto subfolders = [](const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and the loop does not run, so a missing `groups`
    // gives an empty list. The error_code overloads keep the iteration from throwing filesystem
    // errors.
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status looks at the link itself, so a link to a folder is not taken as one.
      if (it->symlink_status(type_ec).type() == stdfs::file_type::directory) out.push_back(it->path().string());
    }
    return out;
  };
  std::vector<std::string> roots = {home};
  for (std::string& profile : subfolders(home + "/profiles")) roots.push_back(std::move(profile));
  for (const std::string& root : roots) {
    // The empty string stands for the root itself, where profile.json is written.
    for (std::string_view sub : {"", "/state", "/agents", "/groups"}) folders.push_back(root + std::string(sub));
    for (std::string_view owned : {"/agents", "/groups"}) {
      for (std::string& dir : subfolders(root + std::string(owned))) folders.push_back(std::move(dir));
    }
  }
  for (const std::string& dir : folders) {
    base::Result<int> swept = platform::atomicfile::SweepStale(dir);
    if (!swept.ok()) base::log::Printf("profiles: {}", swept.error());
  }
}

base::Error MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  // Saved at once because the stat below can overwrite errno, and the error must report why mkdir
  // failed.
  int saved = errno;
  if (saved == EEXIST) {
    struct stat st {};
    // An existing folder is success, also through a link, since stat follows it. A plain file in
    // the way still gives the EEXIST error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return base::Errno("mkdir", path, saved);
}

// mkdir -p.
base::Error MakeDirAll(const std::string& path, mode_t mode) {
  // Starts at 1 to skip the leading slash. "/a/b" makes "/a" at 2 and "/a/b" at 4, the end of the
  // string; the size test comes first so that path[at] is not consulted there.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') TRY(MakeDir(path.substr(0, at), mode));
  }
  return {};
}

}  // namespace

// Members are initialized in the order the class declares them, so home_ must be declared before
// navigation_at_, which is built from it.
Owner::Owner(std::string home, AgentScaffolder* agents)
    : home_(std::move(home)), agents_(agents), navigation_at_(home_ + "/state/profile-navigation.json") {}

base::Result<std::unique_ptr<Owner>> Owner::Open(std::string_view home_in, AgentScaffolder* agents) {
  if (home_in.empty() || home_in[0] != '/') return base::Error::New("profiles: home must be an absolute path");
  std::string home = platform::paths::Clean(home_in);
  bool has_content = TRY(HasProfileOwnedContent(home));

  if (base::Error err = MakeDirAll(home, 0755)) return base::Wrapf(err, "profiles: create home: {}", err.Message());
  for (const char* sub : {"/profiles", "/state"}) {
    if (base::Error err = MakeDir(home + sub, 0755)) {
      return base::Wrapf(err, "profiles: create metadata directory: {}", err.Message());
    }
  }
  std::string default_path = home + "/profile.json";
  base::Result<Profile> existing = ReadMetadata(default_path, true);
  if (!existing.ok()) {
    // Only a missing file is replaced by fresh metadata. A damaged one stops Open, so the user's
    // name and settings for the default Profile are not overwritten.
    if (!base::Is(existing.error(), base::kErrNotExist)) return existing.error();
    Profile fresh;
    fresh.id = std::string(kDefaultID);
    fresh.name = std::string(kDefaultName);
    fresh.color = std::string(kDefaultColor);
    if (base::Error err = WriteMetadata(default_path, fresh)) {
      return base::Wrapf(err, "profiles: create default metadata: {}", err.Message());
    }
  }

  std::unique_ptr<Owner> owner(new Owner(home, agents));
  // Open runs before any other thread sees the Owner; the lock only keeps the analysis whole.
  {
    base::WriterLock lock(owner->mu_);
    owner->gates_.emplace(std::string(kDefaultID), std::make_shared<OperationGate>());
  }
  TRY(owner->CleanReservedStages());
  TRY(owner->RecoverPendingProfileUpdates());
  SweepStaleWrites(home);

  base::Result<NavigationFile> nav = ReadNavigation(owner->navigation_at_);
  if (!nav.ok()) return base::Wrapf(nav.error(), "profiles: read navigation: {}", nav.error().Message());
  if (nav->exists) {
    auto entry = nav->agents.find(std::string(kDefaultID));
    // Applies when a home that is still fresh already has a navigation file naming the main Agent,
    // which does not exist there. A home with content keeps its stored choice.
    if (!has_content && entry != nav->agents.end() && entry->second == kMainAgentID) {
      // A fresh home has no main Agent to show: the default Profile shows the assistant.
      entry->second = std::string(kAssistantAgentID);
      if (base::Error err = WriteNavigation(owner->navigation_at_, *nav)) {
        return base::Wrapf(err, "profiles: retain Halvor selection: {}", err.Message());
      }
    }
  } else {
    NavigationFile fresh;
    fresh.format_version = 1;
    fresh.selected_profile_id = std::string(kDefaultID);
    // A used home without a usable navigation file starts on the main Agent, a fresh one on the
    // assistant.
    fresh.agents[std::string(kDefaultID)] = std::string(has_content ? kMainAgentID : kAssistantAgentID);
    if (base::Error err = WriteNavigation(owner->navigation_at_, fresh)) {
      return base::Wrapf(err, "profiles: initialize navigation: {}", err.Message());
    }
  }
  // Skipped for a fresh home, where a main Agent folder would make the next Open's probe see a
  // used home. `agents` may be null, and then nothing is scaffolded.
  if (has_content && agents != nullptr) {
    if (base::Error err = agents->ScaffoldMain(home)) {
      return base::Wrapf(err, "profiles: ensure default main Agent: {}", err.Message());
    }
  }
  // The list is dropped; the call makes Open fail now if the Profiles cannot be read, and creates
  // their gates.
  TRY(owner->List());
  return owner;
}

// Removes the stage folders that interrupted work left under `profiles`. Entries that cannot be
// inspected or are not real folders are passed over, but a failed removal ends Open.
base::Error Owner::CleanReservedStages() {
  std::string dir = home_ + "/profiles";
  std::vector<std::string> names = TRY(fs::ListNames(dir));
  base::Result<fs::Dir> opened = fs::Dir::OpenFollowing(dir);
  if (!opened.ok()) return opened.error();
  for (const std::string& name : names) {
    if (!name.starts_with(kStagePrefix)) continue;
    base::Result<fs::EntryType> type = fs::Inspect(dir + "/" + name);
    if (!type.ok() || *type != fs::EntryType::kDirectory) continue;
    if (base::Error err = fs::RemoveAll(*opened, name)) {
      return base::Wrapf(err, "profiles: clean interrupted stage: {}", err.Message());
    }
  }
  return {};
}

// Stored under the writer lock because NavigationAgents may read the pointer from another thread.
// The Owner only borrows the object.
void Owner::ConfigureNavigation(AgentNavigation* agents) {
  base::WriterLock lock(mu_);
  navigation_agents_ = agents;
}

void Owner::ConfigureRemoval(ProfileRemovalCoordinator* removal) {
  base::WriterLock lock(mu_);
  removal_ = removal;
}

void Owner::ConfigureUpdateLifecycle(ProfileUpdateLifecycle* lifecycle) {
  base::WriterLock lock(mu_);
  update_lifecycle_ = lifecycle;
}

// For home "/h" the default Profile gives "/h" and the Profile "work" gives "/h/profiles/work".
std::string Owner::RootOf(const Profile& profile) const {
  return profile.root_backed ? home_ : home_ + "/profiles/" + profile.id;
}

std::string Owner::MetadataPath(const Profile& profile) const { return RootOf(profile) + "/profile.json"; }

// Each id keeps one gate, so all Scopes of a Profile share it however often the Profile is
// resolved. May insert, so mu_ must be held for writing.
std::shared_ptr<OperationGate> Owner::GateLocked(const ID& id) {
  auto it = gates_.find(id);
  if (it == gates_.end()) it = gates_.emplace(id, std::make_shared<OperationGate>()).first;
  return it->second;
}

// The default Profile comes first and must be readable, or the whole call fails. Trouble in
// another Profile's metadata affects only that entry, which is listed as broken.
base::Result<std::vector<Profile>> Owner::DiscoverLocked() {
  std::vector<Profile> out;
  Profile first = TRY(ReadMetadata(home_ + "/profile.json", true));
  if (first.deleted) return base::Error::New("profiles: root-backed Profile cannot be marked deleted");
  out.push_back(std::move(first));

  std::string dir = home_ + "/profiles";
  base::Result<fs::Dir> opened = fs::Dir::OpenFollowing(dir);
  if (!opened.ok()) return opened.error();
  std::vector<fs::DirEntry> entries = TRY(fs::ListEntries(*opened));
  for (const fs::DirEntry& entry : entries) {
    // Links (whatever they point to), plain files, invalid names and stages (which start
    // with ".") are not Profiles.
    if (entry.type != fs::EntryType::kDirectory || !ValidID(entry.name)) continue;
    // Read relative to the listed folder: one path walk for all of them.
    std::string path = dir + "/" + entry.name + "/profile.json";
    base::Result<std::string> text =
        fs::ReadRegularFileAt(opened->fd(), entry.name + "/profile.json", path, kMaxStateFileBytes);
    base::Result<Profile> read = text.ok() ? DecodeMetadata(*text, path, false) : base::Result<Profile>(text.error());
    Msg problem = Msg::kProblemUnreadable;
    // The folder name is the authority: a folder "work" whose file says "home" is listed as broken
    // under "work", so no id can appear twice.
    if (read.ok() && read->id == entry.name) {
      // A Profile marked deleted is left out even while its folder is still on disk.
      if (read->deleted) continue;
      GateLocked(read->id);
      out.push_back(std::move(*read));
      continue;
    }
    if (read.ok()) problem = Msg::kProblemIDMismatch;
    Profile broken;
    broken.id = entry.name;
    // With no metadata to rely on, the folder name serves as the shown name, so the user can tell
    // which entry needs repair.
    broken.name = entry.name;
    broken.color = std::string(kDefaultColor);
    broken.broken = true;
    broken.problem = std::string(Text(problem));
    out.push_back(std::move(broken));
  }
  // Starts after the default Profile to keep it first. Healthy entries go before broken ones, then
  // by name in byte order, so "Zoo" precedes "alpha"; the unique id settles equal names and keeps
  // the order stable between calls.
  std::sort(out.begin() + 1, out.end(), [](const Profile& a, const Profile& b) {
    if (a.broken != b.broken) return !a.broken;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return out;
}

base::Result<Scope> Owner::ResolveLocked(const ID& id) {
  std::vector<Profile> all = TRY(DiscoverLocked());
  for (Profile& p : all) {
    // A broken entry is treated as not found, so no Scope is handed out for metadata that could
    // not be trusted to match.
    if (p.id != id || p.broken) continue;
    // Root and gate are worked out before the return moves `p`, since both need its fields.
    std::string root = RootOf(p);
    std::shared_ptr<OperationGate> gate = GateLocked(p.id);
    return Scope(std::move(p), std::move(root), std::move(gate));
  }
  // Wraps the sentinel so that base::Is still matches it; the fallbacks to the default Profile
  // depend on that.
  return base::Wrapf(kErrProfileNotFound, "{}: {}", kErrProfileNotFound.text(), id);
}

base::Result<std::vector<Profile>> Owner::List() {
  base::WriterLock lock(mu_);
  return DiscoverLocked();
}

// Takes the writer lock although it looks like a read, because discovery can add gates.
base::Result<Scope> Owner::Resolve(const ID& id) {
  base::WriterLock lock(mu_);
  return ResolveLocked(id);
}

base::Result<Scope> Owner::ResolveRemovable(const ID& id) {
  Scope scope = TRY(Resolve(id));
  if (scope.profile.root_backed) return kErrRootBackedNotRemovable;
  return scope;
}

}  // namespace domain::profiles
