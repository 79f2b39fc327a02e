/*
 * Installs package files and links below a root folder, and sorts a package's contents by the
 * agent, group or skill they belong to. Both installers check a path before writing to it, work
 * through a root opened for that call, and close it before returning. PackagePathOwner decides who
 * owns a path, and DefinitionsFromPackage routes file contents by that answer. The code relies on
 * the order of the manifest: its file list runs parallel to the package's files, and the file and
 * link lists are sorted by path for the binary searches.
 */
#include "domain/profiles/public/package/install.h"

#include <algorithm>

#include "base/format.h"
#include "domain/profiles/package/paths.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles::package {
namespace {

namespace rootedfs = platform::rootedfs;
using base::Quote;

// The cause is passed to Wrapf twice: first as the error to wrap, then as text for the message.
base::Result<rootedfs::Root> OpenInstallRoot(const std::string& root) {
  base::Result<rootedfs::Root> opened = rootedfs::Root::Open(root);
  if (!opened.ok()) return base::Wrapf(opened.error(), "profiles: open package installation root: {}", opened.error());
  return opened;
}

// The order matters, because the protected check looks at the leading parts of the path as
// written. "notes/../state/x" begins with "notes" and would pass it, but validation has already
// refused that path for not being in its clean form.
base::Error CheckInstallPath(std::string_view path) {
  TRY(ValidatePackagePath(path));
  if (ProtectedPackagePath(path)) return base::Errorf("profiles: refused protected pulled path {}", Quote(path));
  return {};
}

}  // namespace

base::Error InstallPackageFile(const std::string& root, std::string_view path, std::string_view content,
                               uint32_t mode) {
  // Checking before the root is opened means a refused path touches nothing on disk.
  TRY(CheckInstallPath(path));
  rootedfs::Root r = TRY(OpenInstallRoot(root));
  base::Error err = r.WriteFile(path, content, mode);
  if (err) err = base::Wrapf(err, "profiles: install pulled file {}: {}", Quote(path), err);
  // The root is closed after a failed write as well, and an error from closing is reported even
  // when the write succeeded.
  return base::Join(err, r.Close());
}

// Links are made in the given order up to the first failure. Those already made stay in place, so
// a caller that gets an error may have part of the list installed.
base::Error InstallPackageLinks(const std::string& root, const std::vector<LinkManifest>& links) {
  rootedfs::Root r = TRY(OpenInstallRoot(root));
  base::Error err;
  for (const LinkManifest& link : links) {
    err = CheckInstallPath(link.path);
    // Leaving the loop rather than the function lets control reach the Close call below.
    if (err) break;
    err = r.Symlink(link.target, link.path);
    if (err) {
      err = base::Wrapf(err, "profiles: install pulled link {}: {}", Quote(link.path), err);
      break;
    }
  }
  return base::Join(err, r.Close());
}

// The first matching rule wins, so "groups/order.json" must be tested before the general groups
// branch, which would give it to a group with an empty ID. Folder names are compared with their
// case: "Agents/main/SOUL.md" is a plain file here.
PathOwner PackagePathOwner(std::string_view path, const Package& pkg) {
  const PackageManifest& m = pkg.manifest;
  if (path == "groups/order.json") return {"structure", "directory"};
  if (!pkg.presentation.image.empty() && path == pkg.presentation.image) return {"presentation", "image"};
  // At most three parts: the folder, the ID, the rest.
  size_t first = path.find('/');
  if (first != std::string_view::npos) {
    std::string_view top = path.substr(0, first);
    std::string_view rest = path.substr(first + 1);
    size_t second = rest.find('/');
    bool three = second != std::string_view::npos;
    // A path with fewer than three parts has no ID. "agents/README.md" leaves "README.md" as the
    // rest with no further slash, so it belongs to the agents but to no single one; an ID absent
    // from the manifest ends the same way.
    std::string_view id = three ? rest.substr(0, second) : std::string_view();
    if (top == "agents") {
      bool known = three && std::any_of(m.agents.begin(), m.agents.end(), [&](const auto& a) { return a.id == id; });
      return {"agent", known ? std::string(id) : std::string()};
    }
    if (top == "groups") {
      bool known = three && std::any_of(m.groups.begin(), m.groups.end(), [&](const auto& g) { return g.id == id; });
      return {"group", known ? std::string(id) : std::string()};
    }
  }
  for (const SkillManifest& s : m.skills) {
    // The slash keeps a root from claiming its longer neighbours: "skills/tools/reviewer/SKILL.md"
    // begins with "skills/tools/review", but the next character is "e". The length test comes
    // first so that the index is in range.
    if (path.size() > s.root.size() && path.starts_with(s.root) && path[s.root.size()] == '/') return {"skill", s.id};
  }
  return {"file", std::string(path)};
}

PackageDefinitions DefinitionsFromPackage(const Package& pkg) {
  const PackageManifest& m = pkg.manifest;
  PackageDefinitions d;
  d.agents.directory = m.directory;
  for (const AgentManifest& a : m.agents) {
    d.agents.agents.push_back(
        AgentDefinition{a.id, a.name, a.context, a.role, a.group_id, a.emoji, a.creature, a.vibe, a.avatar, a.color});
  }
  for (const GroupManifest& g : m.groups)
    d.agents.groups.push_back(GroupDefinition{g.id, g.name, g.emoji, g.parent_id});
  std::map<std::string, size_t> skill_index;  // a repeated ID: the later Skill receives the files
  for (const SkillManifest& s : m.skills) {
    size_t slash = s.root.rfind('/');
    SkillDefinition def;
    def.id = s.id;
    def.root = s.root;
    // The name is the last part of the root, so "skills/tools/review" gives "review".
    def.name = slash == std::string::npos ? s.root : s.root.substr(slash + 1);
    def.global = s.global;
    if (s.agent_ids) def.agent_ids = *s.agent_ids;
    def.agent_group_ids = s.agent_group_ids;
    skill_index[s.id] = d.skills.skills.size();
    d.skills.skills.push_back(std::move(def));
  }
  d.skills.group_order = m.skill_group_order;
  d.skills.group_names = m.skill_group_names;
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    const PackageFile& f = pkg.files[i];
    // The mode comes from the manifest entry at the same index. A file beyond the end of that list
    // gets mode 0 instead of an out-of-range read.
    DefinitionFile file{f.path, f.content, i < m.files.size() ? m.files[i].mode : 0};
    PathOwner owner = PackagePathOwner(f.path, pkg);
    if (owner.kind == "agent" || owner.kind == "group" || owner.kind == "structure") {
      d.agents.files.push_back(std::move(file));
    } else if (owner.kind == "skill") {
      // The lookup cannot fail, because a skill owner's ID is taken from the same manifest list
      // that filled the index.
      d.skills.skills[skill_index.at(owner.id)].files.push_back(std::move(file));
    } else if (owner.kind == "file") {
      d.files.push_back(std::move(file));
    }
  }
  return d;
}

// Files are searched before links, and an empty kind means no entry. The search stops at the first
// path not less than the one asked for, so equality is tested as well: "notes" can land on
// "notes/readme.md", which is no match.
PackageInventoryEntry PackageEntryAt(std::string_view path, const Package& pkg) {
  const auto& files = pkg.manifest.files;
  auto f = std::lower_bound(files.begin(), files.end(), path,
                            [](const FileManifest& a, std::string_view p) { return a.path < p; });
  if (f != files.end() && f->path == path) return PackageInventoryEntry{"file", *f, {}};
  const auto& links = pkg.manifest.links;
  auto l = std::lower_bound(links.begin(), links.end(), path,
                            [](const LinkManifest& a, std::string_view p) { return a.path < p; });
  if (l != links.end() && l->path == path) return PackageInventoryEntry{"link", {}, *l};
  return {};
}

}  // namespace domain::profiles::package
