// The reading side of the Agents' share of Profile packages: a Profile's Agents, Groups and
// directory order as publishable definitions and files, and whether a window may select an
// Agent. Capture is all or nothing: whatever cannot travel faithfully (a broken Agent or
// Group, a linked or missing identity file) refuses the whole Profile instead of leaving it
// out quietly.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/format.h"
#include "domain/agents/distribution.h"
#include "domain/agents/groups/store.h"
#include "domain/agents/owner.h"
#include "domain/profiles/public/package/capture.h"
#include "platform/filestore/filestore.h"
#include "platform/imageasset/imageasset.h"
#include "platform/paths/paths.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::agents {
namespace {

namespace package = profiles::package;
namespace rootedfs = platform::rootedfs;
using base::Quote;

// Finder leaves this file in folders it has shown. It is skipped in the root checks and among the
// Group extras, so it neither refuses a Profile nor travels as an extra.
constexpr std::string_view kDSStore = ".DS_Store";

// The outcome of one lstat. The stat fields mean something only while err is empty, so err has to
// be tested first.
struct Inspected {
  struct stat st {};
  base::Error err;
};

// Uses lstat rather than stat so that a symbolic link is reported as a link and not as the file or
// folder it points to; the checks below depend on this.
Inspected Lstat(const std::string& path) {
  Inspected out;
  if (::lstat(path.c_str(), &out.st) != 0) out.err = base::Errno("lstat", path, errno);
  return out;
}

// The file-type bits alone in the ten-character mode notation ("L---------" for a link,
// "----------" for a regular file).
std::string TypeBits(mode_t mode) {
  std::string letters;
  if (S_ISDIR(mode)) {
    letters = "d";
  } else if (S_ISLNK(mode)) {
    letters = "L";
  } else if (S_ISBLK(mode)) {
    letters = "D";
  } else if (S_ISCHR(mode)) {
    letters = "Dc";
  } else if (S_ISFIFO(mode)) {
    letters = "p";
  } else if (S_ISSOCK(mode)) {
    letters = "S";
  } else if (!S_ISREG(mode)) {
    letters = "?";
  } else {
    letters = "-";
  }
  // The nine permission places are dashes whatever the mode, so a directory with mode 0755 gives
  // "d---------".
  return letters + "---------";
}

// Accepts a real directory; a link to a directory is refused too, because Lstat does not follow
// it. With missing_allowed an absent path also passes, while other lstat errors are still
// returned.
base::Error ValidateDirectoryRoot(const std::string& path, bool missing_allowed) {
  Inspected in = Lstat(path);
  if (in.err) {
    if (missing_allowed && base::Is(in.err, base::kErrNotExist)) return {};
    return in.err;
  }
  if (S_ISDIR(in.st.st_mode)) return {};
  return base::Error::New(fmt::format("{} must be a directory, not a symbolic link or special file (found {})",
                                      Quote(path), TypeBits(in.st.st_mode)));
}

// Takes an inspection already made, so that the caller can first decide whether a missing file is
// acceptable. Once it gets here, a missing file is an error like any other failed lstat. The link
// has its own branch because its message can say how to put it right.
base::Error ValidateIdentityFile(const std::string& path, const Inspected& in) {
  if (in.err) return base::Wrapf(in.err, "agents: inspect required file {}: {}", Quote(path), in.err);
  if (S_ISLNK(in.st.st_mode)) {
    return base::Error::New(
        fmt::format("agents: required file {} is a symbolic link; replace it with a regular file", Quote(path)));
  }
  if (!S_ISREG(in.st.st_mode)) {
    return base::Error::New(fmt::format("agents: required file {} must be a regular file (found {})", Quote(path),
                                        TypeBits(in.st.st_mode)));
  }
  return {};
}

// Puts the separator between reasons and not after the last: "a" and "b" give "a; b", and an empty
// list gives empty text.
std::string JoinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const std::string& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// Both roots are looked at before anything is read, so that a refusal names the real fault
// (a linked agents folder, a FIFO for agent.json) rather than whatever the scan made of it.
base::Error ValidateAgentRoot(const std::string& agents_dir) {
  auto root_error = [](base::Error err) { return base::Wrapf(err, "agents: inspect portable Agent root: {}", err); };
  if (base::Error err = ValidateDirectoryRoot(agents_dir, false)) return root_error(std::move(err));
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(agents_dir);
  if (!entries.ok()) return root_error(entries.error());
  for (const platform::filestore::DirEntry& e : *entries) {
    // Loose files beside the Agent folders are not Agents and are passed over.
    if (e.name == kDSStore || !e.is_dir) continue;
    std::string dir = platform::paths::Join({agents_dir, e.name});
    std::string record = platform::paths::Join({dir, "agent.json"});
    Inspected in = Lstat(record);
    // A folder without agent.json does not count as an Agent here, and the assistant is not
    // published, so neither can refuse the Profile. An lstat error other than "not found" falls
    // through to ValidateIdentityFile, which reports it.
    if ((in.err && base::Is(in.err, base::kErrNotExist)) || e.name == kAssistantID) continue;
    TRY(ValidateIdentityFile(record, in));
    // The entries are not used. Listing the folder shows that it can be read, so that an
    // unreadable one is refused here under its own name.
    if (auto listed = platform::filestore::ReadDir(dir); !listed.ok()) {
      return base::Wrapf(listed.error(), "agents: inspect portable Agent {}: {}", Quote(e.name), listed.error());
    }
  }
  return {};
}

base::Error ValidateGroupRoot(const std::string& groups_dir) {
  auto root_error = [](base::Error err) { return base::Wrapf(err, "agents: inspect portable Group root: {}", err); };
  // A Profile without Groups may have no groups folder at all, so unlike the agents folder it is
  // allowed to be missing.
  if (base::Error err = ValidateDirectoryRoot(groups_dir, true)) return root_error(std::move(err));
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(groups_dir);
  if (!entries.ok()) {
    // The folder can vanish between the lstat and this listing; that counts as absent, the same as
    // if it had never been there.
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return root_error(entries.error());
  }
  for (const platform::filestore::DirEntry& e : *entries) {
    if (e.name == kDSStore) continue;
    std::string path = platform::paths::Join({groups_dir, e.name});
    // The order file is optional, but once listed it must be a regular file. It is handled before
    // the directory test below, which would otherwise pass over a link or special file of this
    // name.
    if (e.name == "order.json") {
      TRY(ValidateIdentityFile(path, Lstat(path)));
      continue;
    }
    if (!e.is_dir) continue;
    std::string record = platform::paths::Join({path, "group.json"});
    Inspected in = Lstat(record);
    // A folder without group.json is not a Group and does not refuse the Profile;
    // CaptureGroupExtras later takes it along as an extra.
    if (in.err && base::Is(in.err, base::kErrNotExist)) continue;
    TRY(ValidateIdentityFile(record, in));
    if (auto listed = platform::filestore::ReadDir(path); !listed.ok()) {
      return base::Wrapf(listed.error(), "agents: inspect portable Group {}: {}", Quote(e.name), listed.error());
    }
  }
  return {};
}

// Walks the tree depth first and writes each node before its children, so the nested projection
// becomes one flat list. A Group "g" holding Agent "a", followed by Agent "main", gives g, a,
// main. Both sets are shared by the whole recursion, so an id met twice is refused even when the
// two places lie in different branches.
base::Error CollectDirectory(const std::vector<groups::Node>& nodes, package::AgentDefinitions& defs,
                             std::set<std::string>& agents, std::set<std::string>& seen_groups) {
  for (const groups::Node& n : nodes) {
    if (n.kind == groups::kKindAgent) {
      // The insert comes last in the condition, so an id is marked only when its node has a usable
      // Agent; the caller counts these marks afterwards.
      if (n.agent.id.empty() || n.agent.broken || !agents.insert(n.id).second) {
        return base::Error::New(fmt::format("agents: invalid Agent {} in canonical Group projection", Quote(n.id)));
      }
    } else if (n.kind == groups::kKindGroup) {
      // Tested before the id check so that a broken Group is refused with its file and reasons
      // instead of the general message below.
      if (n.group.IsBroken()) {
        return base::Error::New(fmt::format("agents: Group {} (groups/{}/group.json) cannot be published: {}",
                                            Quote(n.id), n.id, JoinReasons(n.group.report.reasons)));
      }
      if (n.group.id.empty() || !seen_groups.insert(n.id).second) {
        return base::Error::New(fmt::format("agents: invalid Group {} in canonical Group projection", Quote(n.id)));
      }
      defs.groups.push_back({n.group.id, n.group.name, n.group.emoji, n.group.parent_id});
    } else {
      return base::Error::New(fmt::format("agents: invalid directory item kind {}", Quote(n.kind)));
    }
    defs.directory.push_back({n.kind, n.id});
    TRY(CollectDirectory(n.children, defs, agents, seen_groups));
  }
  return {};
}

// Used where a capture has already failed: the root is closed and a failure to close is joined to
// the first error, so neither hides the other.
base::Error Closing(base::Error err, rootedfs::Root& root) { return base::Join(std::move(err), root.Close()); }

// Checks the required files twice. The first pass finds links, so the refusal can say so; the
// second makes sure that each required name really is among the captured files. A managed avatar
// counts as required, because the published record would otherwise name a picture that is not in
// the package.
base::Result<std::vector<package::DefinitionFile>> CaptureAgentDirectory(const std::string& dir, const std::string& id,
                                                                         const std::string& avatar) {
  std::vector<std::string> required = {"agent.json", "AGENTS.md", "SOUL.md", "MEMORY.md"};
  if (!avatar.empty()) required.push_back(avatar);
  rootedfs::Root root = TRY(rootedfs::Root::Open(dir));
  for (const std::string& name : required) {
    base::Result<rootedfs::Entry> entry = root.Inspect(name);
    if (!entry.ok()) {
      // A missing file is not reported yet: it cannot be among the captured paths, so the second
      // pass refuses the Agent for it.
      if (base::Is(entry.error(), base::kErrNotExist)) continue;
      base::Error err = base::Wrapf(entry.error(), "agents: inspect required file {} for Agent {}: {}", Quote(name),
                                    Quote(id), entry.error());
      return Closing(std::move(err), root);
    }
    if (entry->Mode().type == rootedfs::FileType::kSymlink) {
      return Closing(base::Error::New(fmt::format("agents: Agent {} cannot be published because {} is a symbolic link",
                                                  Quote(id), name)),
                     root);
    }
  }
  base::Result<std::vector<package::DefinitionFile>> files = package::CaptureDefinitionFiles(root, ".", "agents/" + id);
  if (!files.ok()) return Closing(files.error(), root);
  // The set holds views into the paths of files, so files must not be changed while the set is in
  // use.
  std::set<std::string_view> captured;
  for (const package::DefinitionFile& f : *files) captured.insert(f.path);
  for (const std::string& name : required) {
    if (!captured.contains("agents/" + id + "/" + name)) {
      return Closing(base::Error::New(fmt::format(
                         "agents: Agent {} cannot be published because {} is not a regular file", Quote(id), name)),
                     root);
    }
  }
  // A failed close refuses the capture too, even though the files have been read by now.
  TRY(root.Close());
  return files;
}

// Collects what lies in the groups folder besides the files that CaptureAgentDefinitions
// generates: entries that belong to no published Group, and the further contents of each Group's
// own folder. The known ids separate the two cases.
base::Result<std::vector<package::DefinitionFile>> CaptureGroupExtras(const std::string& groups_dir,
                                                                      const std::vector<package::GroupDefinition>& gs) {
  std::set<std::string, std::less<>> known;
  for (const package::GroupDefinition& g : gs) known.insert(g.id);
  base::Result<rootedfs::Root> opened = rootedfs::Root::Open(groups_dir);
  if (!opened.ok()) {
    // A missing folder is fine only when there are no Groups. If the projection gave some, their
    // folders ought to be here, and the error is returned.
    if (gs.empty() && base::Is(opened.error(), base::kErrNotExist)) return std::vector<package::DefinitionFile>{};
    return opened.error();
  }
  rootedfs::Root root = std::move(opened).release_value();
  std::vector<package::DefinitionFile> out;
  // Folder is relative to the groups root, and the captured files are added to out under "groups".
  // An entry's name may be a file as well as a folder.
  auto capture = [&](const std::string& folder) -> base::Error {
    std::vector<package::DefinitionFile> files = TRY(package::CaptureDefinitionFiles(root, folder, "groups"));
    out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    return {};
  };
  // The TRY steps inside return from this lambda and not from the function, so that every failure
  // comes out at one place where the root is still open and can be closed.
  auto run = [&]() -> base::Error {
    for (const rootedfs::DirEntry& e : TRY(root.ReadDir("."))) {
      // The order file is made anew from the projection, so the one on disk is left out. Known
      // Groups are left to the second loop, which can skip their group.json.
      if (e.name == kDSStore || e.name == "order.json" || known.contains(e.name)) continue;
      TRY(capture(e.name));
    }
    for (const package::GroupDefinition& g : gs) {
      for (const rootedfs::DirEntry& e : TRY(root.ReadDir(g.id))) {
        // This record is written from the definition by CaptureAgentDefinitions; taking the disk
        // copy as well would put the same path into the package twice.
        if (e.name == kDSStore || e.name == "group.json") continue;
        TRY(capture(g.id + "/" + e.name));
      }
    }
    return {};
  };
  if (base::Error err = run()) return Closing(std::move(err), root);
  TRY(root.Close());
  return out;
}

}  // namespace

// Runs from checks to content: both roots are inspected, the Agents scanned, the tree projected
// from them, and only then are files read. The Agents' files come from disk, while the Group
// records and the order are encoded from the projection. Any error on the way returns without a
// partial result.
base::Result<package::AgentDefinitions> CaptureAgentDefinitions(const Owner& owner) {
  platform::paths::ProfileRoot root = TRY(owner.Root());
  TRY(ValidateAgentRoot(root.AgentsRoot()));
  TRY(ValidateGroupRoot(root.GroupsRoot()));
  std::vector<Agent> records;
  std::vector<groups::AgentRef> refs;
  for (Checked& c : TRY(owner.ScanAgents())) {
    // Skipped before the broken test, so that a damaged assistant folder does not stop the Profile
    // from being published.
    if (c.agent.id == kAssistantID) continue;
    if (c.report.IsBroken()) {
      return base::Error::New(fmt::format("agents: cannot publish broken Agent {} (agents/{}/agent.json): {}",
                                          Quote(c.agent.id), c.agent.id, JoinReasons(c.report.reasons)));
    }
    // The id and group have to be copied before the next line moves the Agent away.
    refs.push_back({c.agent.id, c.agent.group, false});
    records.push_back(std::move(c.agent));
  }
  // Sorting by id makes the order of the definitions independent of the order in which the scan
  // found the folders.
  std::sort(records.begin(), records.end(), [](const Agent& a, const Agent& b) { return a.id < b.id; });
  if (!std::any_of(records.begin(), records.end(), [](const Agent& a) { return a.id == kMainID; })) {
    return base::Error::New("agents: publishable Profile requires main Agent");
  }
  if (owner.groups() == nullptr) return base::Error::New("agents: Group store is unavailable");
  groups::Projection projection = TRY(owner.groups()->ProjectPortable(refs));

  package::AgentDefinitions defs;
  std::set<std::string> marked_agents, marked_groups;
  TRY(CollectDirectory(projection.roots, defs, marked_agents, marked_groups));
  // CollectDirectory marks each Agent once, so a different count means that the tree and the scan
  // disagree. With records "dev" and "main" and only "main" in the tree, 1 against 2 refuses the
  // Profile.
  if (marked_agents.size() != records.size()) {
    return base::Error::New("agents: canonical Group projection omitted an Agent");
  }
  for (const Agent& a : records) {
    defs.agents.push_back({a.id, a.name, a.context, a.role, a.group, a.display.emoji, a.display.creature,
                           a.display.vibe, a.display.avatar, a.display.color});
    std::string dir = TRY(root.AgentDir(a.id));
    // An avatar that is not a managed name is published as text in the definition, but no file in
    // the Agent folder is required for it.
    std::string avatar =
        platform::imageasset::IsManagedReference(a.display.avatar, kAvatarPrefix) ? a.display.avatar : "";
    std::vector<package::DefinitionFile> files = TRY(CaptureAgentDirectory(dir, a.id, avatar));
    defs.files.insert(defs.files.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  // Only the Group definitions are sorted by id; defs.directory keeps the order of the tree, which
  // is what the order file is made from.
  std::sort(defs.groups.begin(), defs.groups.end(),
            [](const package::GroupDefinition& a, const package::GroupDefinition& b) { return a.id < b.id; });
  // Each group.json is encoded afresh from the four fields of its definition, so the package holds
  // those values and not the bytes on disk.
  for (const package::GroupDefinition& g : defs.groups) {
    groups::Group group;
    group.id = g.id;
    group.name = g.name;
    group.emoji = g.emoji;
    group.parent_id = g.parent_id;
    base::Result<std::string> text = groups::EncodeGroupFile(group);
    if (!text.ok()) {
      return base::Wrapf(text.error(), "agents: encode portable Group {}: {}", Quote(g.id), text.error());
    }
    defs.files.push_back({"groups/" + g.id + "/group.json", std::move(text).release_value(), 0600});
  }
  base::Result<package::DefinitionFile> order = package::PackageDirectoryFile(defs.directory);
  if (!order.ok()) return base::Wrapf(order.error(), "agents: encode canonical Group order: {}", order.error());
  defs.files.push_back(std::move(order).release_value());
  // Has to follow the collection of defs.groups, since that list decides which folders count as
  // Groups and which travel as extras.
  std::vector<package::DefinitionFile> extras = TRY(CaptureGroupExtras(root.GroupsRoot(), defs.groups));
  defs.files.insert(defs.files.end(), std::make_move_iterator(extras.begin()), std::make_move_iterator(extras.end()));
  std::sort(
      defs.skipped.begin(), defs.skipped.end(),
      [](const package::SkippedPackageEntry& a, const package::SkippedPackageEntry& b) { return a.path < b.path; });
  return defs;
}

base::Result<package::AgentDefinitions> Distribution::CaptureProfileDefinition(const profiles::ID& profile_id) const {
  if (profiles_ == nullptr) return base::Error::New("agents: Profile resolver is unavailable");
  std::shared_ptr<Owner> owner = TRY(profiles_->ResolveAgents(profile_id));
  // The resolver can succeed and still hand back a null owner, so the pointer is tested separately
  // from the result before it is dereferenced.
  if (owner == nullptr) return base::Error::New("agents: Profile resolver is unavailable");
  return CaptureAgentDefinitions(*owner);
}

// Resolves the Profile's owner and drops it, passing on the error if there is one. Success says
// nothing about whether the Agents and Groups can be captured.
base::Error Distribution::PrepareProfileCapture(const profiles::ID& profile_id) const {
  if (profiles_ == nullptr) return base::Error::New("agents: Profile resolver is unavailable");
  return profiles_->ResolveAgents(profile_id).error();
}

base::Result<bool> Distribution::AgentSelectable(const profiles::ID& profile_id, const std::string& agent_id) {
  // Answered before the resolver is touched, so the assistant can be selected for any Profile id,
  // even when no resolver is set.
  if (agent_id == kAssistantID) return true;
  if (profiles_ == nullptr) return base::Error::New("agents: Profile resolver is unavailable");
  std::shared_ptr<Owner> owner = TRY(profiles_->ResolveAgents(profile_id));
  if (owner == nullptr) return base::Error::New("agents: Profile resolver is unavailable");
  for (const AgentSummary& s : TRY(owner->ListAgents())) {
    if (s.id == agent_id) return true;
  }
  // An unknown Agent is an ordinary "no"; errors are kept for a Profile that cannot be resolved or
  // listed.
  return false;
}

}  // namespace domain::agents
