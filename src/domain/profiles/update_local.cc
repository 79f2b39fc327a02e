// The local side of a Profile update: what the Profile holds at each planned path, its Agent
// structure and Skill state, the digest that binds a stored plan to them, and the package
// form the previews show.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/package/paths.h"
#include "domain/profiles/update.h"
#include "domain/skillidentity/public/skillidentity.h"
#include "platform/digest/digest.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles {
namespace {

namespace rootedfs = platform::rootedfs;

// The planner reads a non-empty `blocked` as "nothing can be written here": it shows the sentence
// as the conflict text and leaves only the local choice. The kind is set too, so Present reports
// such a path as occupied.
LocalEntry Blocked(std::string_view kind, std::string sentence) {
  LocalEntry e;
  e.entry.kind = std::string(kind);
  e.blocked = std::move(sentence);
  return e;
}

base::Error InspectError(std::string_view path, base::Error err) {
  return base::Wrap(std::move(err), fmt::format("profiles: inspect {} for the Profile update", base::Quote(path)));
}

// The file is hashed while it is read and only its first bytes are kept: a local file may be
// far larger than anything a preview shows.
base::Error ReadBounded(const rootedfs::Root& root, std::string_view path, LocalEntry& e) {
  // The reading loop keeps at most kMaxLocalContentBytes in e.content, while the hash and the size
  // cover the whole file. ReadLocalEntry calls this only after Inspect reported a regular file.
  rootedfs::OpenedFile file = TRY(root.OpenFile(path));
  rootedfs::FileInfo info = TRY(file.Stat());
  // The type is checked again on the opened file, because the path may have been replaced between
  // Inspect and OpenFile.
  if (!info.mode.IsRegular()) {
    (void)file.Close();
    return base::Errorf("profiles: {} changed while the Profile update read it", base::Quote(path));
  }
  platform::digest::Sha256Stream sha;
  std::string buf(64 * 1024, '\0');
  int64_t size = 0;
  for (;;) {
    base::Result<size_t> n = file.Read(buf.data(), buf.size());
    if (!n.ok()) {
      (void)file.Close();
      return std::move(n).release_error();
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    sha.Update(piece);
    size += static_cast<int64_t>(*n);
    // With 10 bytes of room left, a 64 KiB piece adds its first 10 bytes to the content. Later
    // pieces find no room and add nothing, but they have already gone into the hash and the size.
    int64_t room = kMaxLocalContentBytes - static_cast<int64_t>(e.content.size());
    if (room > 0) e.content.append(piece.substr(0, std::min<size_t>(piece.size(), static_cast<size_t>(room))));
  }
  TRY(file.Close());
  e.entry.kind = std::string(kLocalKindFile);
  // The size is the count of bytes actually read, not the one Stat reported, so it always belongs
  // to the same bytes as the hash. The mask keeps only the permission bits: 04755 is recorded as
  // 0755.
  e.entry.file = package::FileManifest{std::string(path), size, info.mode.perm & 0777, sha.Hex()};
  return {};
}

// Feeds one record to the hash: the tag, a NUL before each field, and a newline. Line(sha,
// "agent", {"a", "bc"}) hashes "agent\0a\0bc\n", which differs from the bytes for {"ab", "c"};
// without the separator both would read the same.
void Line(platform::digest::Sha256Stream& sha, std::string_view tag, std::initializer_list<std::string_view> fields) {
  std::string line(tag);
  for (std::string_view f : fields) {
    line += '\0';
    line += f;
  }
  line += '\n';
  sha.Update(line);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Trims each ID, drops blanks and duplicates, and sorts the rest, so lists that grant the same
// access compare and hash the same: {" b", "a", "b", ""} becomes {"a", "b"}.
std::vector<std::string> NormalizedIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string_view id = base::strings::TrimSpace(raw);
    if (id.empty() || !seen.insert(std::string(id)).second) continue;
    out.emplace_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Folders, special files and blocked paths count as present as well, since each carries a kind.
// Only an absent path has an empty one.
bool Present(const LocalEntry& e) { return !e.entry.kind.empty(); }

// Code that parses or rewrites e.content has to ask this first, because a file longer than the
// limit holds only its beginning. Entries that aren't files have no content to miss and count as
// complete.
bool ContentComplete(const LocalEntry& e) {
  return e.entry.kind != kLocalKindFile || static_cast<int64_t>(e.content.size()) >= e.entry.file.size;
}

// An absent path is a normal result, returned as an empty LocalEntry; errors are kept for paths
// that couldn't be inspected or read.
base::Result<LocalEntry> ReadLocalEntry(const platform::rootedfs::Root& root, std::string_view path) {
  // Leading folders are checked from the top down: for "a/b/c" this inspects "a", then "a/b", and
  // the path itself only after the loop.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    std::string_view leading = path.substr(0, slash);
    base::Result<rootedfs::Entry> st = root.Inspect(leading);
    if (!st.ok()) {
      // If a leading folder is missing, nothing below it can exist, so the path is reported as
      // absent.
      if (base::Is(st.error(), base::kErrNotExist)) return LocalEntry{};
      return InspectError(leading, std::move(st).release_error());
    }
    if (!st->IsDir()) {
      return Blocked(
          kLocalKindBlocked,
          fmt::format("{} is not a folder in this Profile, so the published version can't be placed inside it.",
                      leading));
    }
  }
  base::Result<rootedfs::Entry> st = root.Inspect(path);
  if (!st.ok()) {
    if (base::Is(st.error(), base::kErrNotExist)) return LocalEntry{};
    return InspectError(path, std::move(st).release_error());
  }
  LocalEntry e;
  switch (st->Mode().type) {
    case rootedfs::FileType::kSymlink: {
      std::string target = TRY(root.Readlink(path));
      std::optional<std::string> portable = package::PortableLinkTarget(path, target);
      e.entry.kind = std::string(kLocalKindLink);
      // The portable form of the target is recorded when there is one, and otherwise the raw
      // target, so the link still has a value to compare and to hash.
      e.entry.link = package::LinkManifest{std::string(path), portable ? *portable : target};
      return e;
    }
    case rootedfs::FileType::kDirectory:
      return Blocked(kLocalKindDirectory,
                     "A folder in this Profile has the same name, so the published version can't replace it.");
    case rootedfs::FileType::kRegular:
      TRY(ReadBounded(root, path, e));
      return e;
    default:
      return Blocked(kLocalKindSpecial,
                     "A special file in this Profile has the same name, so the published version can't replace it.");
  }
}

// Returns a complete state or an error, never a partial one. The planned paths are read through
// one open Root, which is closed before the Agent and Skill owners are asked for their parts.
base::Result<LocalUpdateState> ReadLocalUpdateState(const std::vector<std::string>& paths,
                                                    const AgentDefinitionOwner& agents, SkillDefinitionOwner& skills,
                                                    const Scope& scope) {
  base::Result<rootedfs::Root> root = rootedfs::Root::Open(scope.root);
  if (!root.ok()) return base::Wrap(std::move(root).release_error(), "profiles: open Profile for the update");
  LocalUpdateState state;
  for (const std::string& path : paths) {
    base::Result<LocalEntry> e = ReadLocalEntry(*root, path);
    if (!e.ok()) return base::Join(std::move(e).release_error(), root->Close());
    // Absent paths are stored as well, with an empty kind, so the digest changes when a file later
    // appears at one of them.
    state.entries[path] = std::move(*e);
  }
  TRY(root->Close());
  state.structure = TRY(agents.ReadProfileStructure(scope));
  state.skills = TRY(skills.ReadProfileSkillState(scope));
  // Taking the modes out here means Digest hashes the records without them: changing the value of
  // a record's permission_modes doesn't alter the digest, as long as the record was read whole and
  // parses.
  StripAgentPermissionModes(state);
  return state;
}

// Two states get the same digest when these records match. Content enters only through its
// SHA-256; the `blocked` sentence and the saved permission modes aren't included.
std::string Digest(const LocalUpdateState& state) {
  platform::digest::Sha256Stream sha;
  for (const auto& [path, e] : state.entries) {
    const bool file = e.entry.kind == kLocalKindFile;
    // Fields that don't apply to the kind stay empty, and a mode of 0644 is written as "644". The
    // formatted string is a temporary that the views point into; it lives until the end of this
    // statement, which is long enough for the call.
    Line(sha, "entry",
         {path, e.entry.kind, file ? std::string_view(e.entry.file.sha256) : std::string_view(),
          file ? fmt::format("{:o}", e.entry.file.mode) : "0",
          e.entry.kind == kLocalKindLink ? std::string_view(e.entry.link.target) : std::string_view()});
  }
  for (const auto& [agent, group] : state.structure.agent_groups) Line(sha, "agent", {agent, group});
  for (const auto& [group, parent] : state.structure.group_parents) Line(sha, "group", {group, parent});
  for (const auto& [id, root] : state.skills.skills) Line(sha, "skill", {id, root});
  for (const auto& [id, access] : state.skills.assignments) {
    package::SkillAssignment n = NormalizedSkillAssignment(access);
    Line(sha, "assignment", {id, n.global ? "true" : "false", Joined(n.agent_ids), Joined(n.agent_group_ids)});
  }
  for (const auto& [folder, name] : state.skills.group_names) Line(sha, "group-name", {folder, name});
  const auto& order = state.skills.group_order;
  // The flag keeps an order that was never set apart from one that was stored empty; both would
  // join to the same empty string.
  Line(sha, "group-order", {order ? "true" : "false", order ? Joined(*order) : std::string()});
  return sha.Hex();
}

package::Package View(const LocalUpdateState& state, const package::Package& target) {
  package::Package out;
  // Presentation, Agents and Groups are copied from the target, so a comparison of this view with
  // the target shows no difference in them.
  out.format_version = target.format_version;
  out.presentation = target.presentation;
  out.manifest.agents = target.manifest.agents;
  out.manifest.groups = target.manifest.groups;
  // Absent, folder, special and blocked entries have no package form and are left out. A long file
  // carries its cut content beside the size and hash of the whole file.
  for (const auto& [path, e] : state.entries) {  // the map keeps paths in ascending order
    if (e.entry.kind == kLocalKindFile) {
      out.manifest.files.push_back(e.entry.file);
      out.files.push_back(package::PackageFile{path, e.content});
    } else if (e.entry.kind == kLocalKindLink) {
      out.manifest.links.push_back(e.entry.link);
    }
  }
  for (const auto& [id, root] : state.skills.skills) {
    package::SkillAssignment access = AccessOf(state.skills, id);
    package::SkillManifest s;
    s.id = id;
    s.root = root;
    s.global = access.global;
    s.agent_ids = access.agent_ids;
    s.agent_group_ids = access.agent_group_ids;
    out.manifest.skills.push_back(std::move(s));
  }
  out.manifest.skill_group_names = state.skills.group_names;
  out.manifest.skill_group_order = LocalSkillGroupOrder(state);
  return out;
}

std::vector<std::string> LocalSkillGroupOrder(const LocalUpdateState& state) {
  std::vector<std::string> roots;
  for (const auto& [id, root] : state.skills.skills) roots.push_back(root);
  // An order that isn't set is handed on as an empty list, so callers get a normalized order
  // either way.
  static const std::vector<std::string> kNone;
  return skillidentity::NormalizedSkillGroupOrder(state.skills.group_order ? *state.skills.group_order : kNone, roots);
}

package::SkillAssignment NormalizedSkillAssignment(bool global, const std::vector<std::string>& agent_ids,
                                                   const std::vector<std::string>& agent_group_ids) {
  package::SkillAssignment out;
  out.global = global;
  // Global access makes the lists meaningless, so they are dropped; otherwise two global
  // assignments with different leftover lists would look like a change.
  if (global) return out;
  out.agent_ids = NormalizedIDs(agent_ids);
  out.agent_group_ids = NormalizedIDs(agent_group_ids);
  return out;
}

package::SkillAssignment NormalizedSkillAssignment(const package::SkillAssignment& a) {
  return NormalizedSkillAssignment(a.global, a.agent_ids, a.agent_group_ids);
}

package::SkillAssignment ManifestSkillAssignment(const package::SkillManifest& skill) {
  static const std::vector<std::string> kNone;
  // The manifest may leave agent_ids out. That is treated like an empty list, so the two forms
  // compare equal.
  return NormalizedSkillAssignment(skill.global, skill.agent_ids ? *skill.agent_ids : kNone, skill.agent_group_ids);
}

bool EqualSkillAssignment(const package::SkillAssignment& a, const package::SkillAssignment& b) {
  return NormalizedSkillAssignment(a) == NormalizedSkillAssignment(b);
}

package::SkillAssignment AccessOf(const package::SkillState& state, std::string_view skill_id) {
  auto it = state.assignments.find(std::string(skill_id));
  // No stored assignment means that the Skill is open to every Agent. An ID the state doesn't know
  // at all gets the same answer, so a caller that cares has to check for the Skill first.
  if (it == state.assignments.end()) return package::SkillAssignment{true, {}, {}};
  return NormalizedSkillAssignment(it->second);
}

}  // namespace domain::profiles
