// The whole-package checks: format, presentation, inventory, the identities of Agents, Groups
// and Skills and the files that carry them, every file and link, the digest and the size.
// The first failing check ends validation; nothing here reads anything but its argument.

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/package/paths.h"
#include "domain/profiles/package/presentation.h"
#include "domain/profiles/package/validate_head.h"
#include "domain/skillidentity/public/skillidentity.h"
#include "platform/digest/digest.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::package {
namespace {

namespace skillid = domain::skillidentity;
using base::Quote;

// 1 to 32 characters; the first a-z or 0-9, the others also "_" or "-".
bool ValidIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

// Not empty, and without white space at either end.
bool TrimmedName(std::string_view name) {
  std::string_view trimmed = base::strings::TrimSpace(name);
  return !trimmed.empty() && trimmed == name;
}

bool SortedStrictly(const std::vector<std::string>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}

// A list as "[a b c]".
std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

// A set as "map[a:true b:true]".
std::string SetText(const std::set<std::string>& set) {
  std::string out = "map[";
  bool first = true;
  for (const std::string& s : set) {
    if (!first) out += ' ';
    first = false;
    out += s;
    out += ":true";
  }
  out += ']';
  return out;
}

template <class... Args>
base::Error Invalid(fmt::format_string<Args...> format, Args&&... args) {
  return InvalidPackage(fmt::format(format, std::forward<Args>(args)...));
}

// The members of the identity files that validation compares with the manifest.
struct PackagedAgentDisplay {
  std::string emoji, creature, vibe, avatar, color;
};
TW_JSON_FIELDS(PackagedAgentDisplay, base::json::Field("emoji", &PackagedAgentDisplay::emoji),
               base::json::Field("creature", &PackagedAgentDisplay::creature),
               base::json::Field("vibe", &PackagedAgentDisplay::vibe),
               base::json::Field("avatar", &PackagedAgentDisplay::avatar),
               base::json::Field("color", &PackagedAgentDisplay::color))
struct PackagedAgentIdentity {
  std::string id, name, type, context, role, group;
  PackagedAgentDisplay display;
};
TW_JSON_FIELDS(PackagedAgentIdentity, base::json::Field("id", &PackagedAgentIdentity::id),
               base::json::Field("name", &PackagedAgentIdentity::name),
               base::json::Field("type", &PackagedAgentIdentity::type),
               base::json::Field("context", &PackagedAgentIdentity::context),
               base::json::Field("role", &PackagedAgentIdentity::role),
               base::json::Field("group", &PackagedAgentIdentity::group),
               base::json::Field("display", &PackagedAgentIdentity::display))
struct PackagedGroupIdentity {
  std::string id, name, emoji, parent;
};
TW_JSON_FIELDS(PackagedGroupIdentity, base::json::Field("id", &PackagedGroupIdentity::id),
               base::json::Field("name", &PackagedGroupIdentity::name),
               base::json::Field("emoji", &PackagedGroupIdentity::emoji),
               base::json::Field("parent", &PackagedGroupIdentity::parent))
struct PackagedDirectory {
  int64_t version = 0;
  std::vector<DirectoryItem> items;
};
TW_JSON_FIELDS(PackagedDirectory, base::json::Field("version", &PackagedDirectory::version),
               base::json::Field("items", &PackagedDirectory::items))

class Validator {
 public:
  explicit Validator(const Package& pkg) : pkg_(pkg), m_(pkg.manifest) {}

  base::Error Run() {
    TRY(Head(static_cast<int64_t>(pkg_.files.size())));
    TRY(ManifestIdentities());
    TRY(IdentityFileBodies());
    TRY(SkillGroupOrder());
    TRY(SkillGroupNames());
    TRY(Files());
    TRY(Links());
    TRY(LinkTargets());
    std::string digest = TRY(ManifestDigest(pkg_.presentation, m_));
    if (digest != m_.content_digest) {
      return Invalid(
          "content digest does not match: the package inventory or presentation differs from its recorded "
          "checksum; prepare a fresh review");
    }
    for (const FileManifest& file : m_.files) {
      if (ProtectedPackagePath(file.path)) {
        return Invalid("protected local path {} must not be included in a Published Profile", Quote(file.path));
      }
    }
    int64_t size = PackageJSONSize(pkg_);
    if (size > kMaxEncodedPackageBytes) {
      return Invalid("encoded package is too large: {} bytes; limit {} bytes", size, kMaxEncodedPackageBytes);
    }
    return {};
  }

  // Checks 1 to 5: format, presentation, explicit collections and the inventory, which need
  // nothing but the manifest and the number of payloads.
  base::Error Head(int64_t payloads) {
    if (pkg_.format_version > kMaxFormatVersion) return kErrPackageNeedsUpdate;
    if (pkg_.format_version < kMinFormatVersion) {
      return Invalid("unsupported package format {}; supported formats are 1 through {}", pkg_.format_version,
                     kMaxFormatVersion);
    }
    if (!PresentationIsPrepared(pkg_.presentation)) {
      return Invalid(
          "invalid presentation: check the Profile name, color, and image reference (embedded image data is not "
          "publishable)");
    }
    if (m_.absent.any()) {
      return Invalid(
          "manifest collections must be explicit: agents, groups, directory, skills, files, and links must be "
          "present, even when empty");
    }
    int64_t files = static_cast<int64_t>(m_.files.size());
    int64_t links = static_cast<int64_t>(m_.links.size());
    if (files == 0 || files + links > kMaxEntries || payloads != files) {
      return Invalid(
          "file inventory is invalid: {} declared files, {} file payloads, and {} symbolic links; at least one "
          "file is required and the combined limit is {}",
          files, payloads, links, kMaxEntries);
    }
    return {};
  }

 private:
  base::Error ManifestIdentities() {
    agents_.reserve(m_.agents.size());
    for (size_t i = 0; i < m_.agents.size(); ++i) {
      const AgentManifest& a = m_.agents[i];
      bool ok = ValidIdentifier(a.id) && (i == 0 || m_.agents[i - 1].id < a.id) && TrimmedName(a.name) &&
                (a.context == "personal" || a.context == "business") &&
                (a.group_id.empty() || ValidIdentifier(a.group_id));
      if (!ok) {
        return Invalid(
            "Agent identities are invalid for Agent {}: check its ID, name {}, context {}, Group {}, and duplicate "
            "or out-of-order IDs",
            Quote(a.id), Quote(a.name), Quote(a.context), Quote(a.group_id));
      }
      agents_.emplace(a.id, &a);
    }
    if (!agents_.contains("main")) return Invalid("main Agent is required");

    groups_.reserve(m_.groups.size());
    for (size_t i = 0; i < m_.groups.size(); ++i) {
      const GroupManifest& g = m_.groups[i];
      bool ok = ValidIdentifier(g.id) && (i == 0 || m_.groups[i - 1].id < g.id) &&
                (g.parent_id.empty() || ValidIdentifier(g.parent_id)) && TrimmedName(g.name);
      if (!ok) {
        return Invalid(
            "Group identities are invalid for Group {}: check its name {}, parent {}, and duplicate or "
            "out-of-order IDs",
            Quote(g.id), Quote(g.name), Quote(g.parent_id));
      }
      groups_.emplace(g.id, &g);
    }

    size_t listed_agents = 0, listed_groups = 0;
    positions_.reserve(m_.directory.size());
    for (size_t i = 0; i < m_.directory.size(); ++i) {
      const DirectoryItem& item = m_.directory[i];
      std::string key = item.kind + ":" + item.id;
      if (positions_.contains(key)) {
        return Invalid("Group directory contains duplicate items: {} in groups/order.json", Quote(key));
      }
      if (item.kind == "agent") {
        if (!agents_.contains(item.id)) {
          return Invalid("Group directory names unknown Agent {} in groups/order.json", Quote(item.id));
        }
        ++listed_agents;
      } else if (item.kind == "group") {
        if (!groups_.contains(item.id)) {
          return Invalid("Group directory names unknown Group {} in groups/order.json", Quote(item.id));
        }
        ++listed_groups;
      } else {
        return Invalid(
            "Group directory item kind is invalid: {} has kind {} in groups/order.json; expected agent or group",
            Quote(item.id), Quote(item.kind));
      }
      positions_.emplace(std::move(key), i);
    }
    if (listed_agents != m_.agents.size() || listed_groups != m_.groups.size()) {
      return Invalid("Group directory is incomplete in groups/order.json: contains {} of {} Agents and {} of {} Groups",
                     listed_agents, m_.agents.size(), listed_groups, m_.groups.size());
    }

    for (const GroupManifest& g : m_.groups) {
      if (g.parent_id.empty()) continue;
      auto parent = groups_.find(g.parent_id);
      if (parent == groups_.end() || g.parent_id == g.id || !parent->second->parent_id.empty()) {
        return Invalid(
            "Group nesting is invalid: Group {} names parent {}; the parent must exist, differ from the Group, and "
            "have no parent itself",
            Quote(g.id), Quote(g.parent_id));
      }
    }
    for (const AgentManifest& a : m_.agents) {
      if (a.group_id.empty()) continue;
      if (!groups_.contains(a.group_id)) {
        return Invalid("Agent names unknown Group: Agent {} names Group {}", Quote(a.id), Quote(a.group_id));
      }
      if (Position("agent", a.id) < Position("group", a.group_id)) {
        return Invalid("Agent appears before its Group in canonical order: Agent {}, Group {} in groups/order.json",
                       Quote(a.id), Quote(a.group_id));
      }
    }
    for (const GroupManifest& g : m_.groups) {
      if (g.parent_id.empty()) continue;
      if (Position("group", g.id) < Position("group", g.parent_id)) {
        return Invalid("Group appears before its parent in canonical order: Group {}, parent {} in groups/order.json",
                       Quote(g.id), Quote(g.parent_id));
      }
    }

    for (size_t i = 0; i < m_.skills.size(); ++i) {
      const SkillManifest& s = m_.skills[i];
      if (!s.agent_group_ids.empty()) {
        if (pkg_.format_version < 2 || s.global || !SortedStrictly(s.agent_group_ids)) {
          return Invalid(
              "Skill assignments to Agent Groups are invalid for {}: {}; require format 2, non-global assignment, "
              "and unique sorted Group IDs",
              Quote(s.id), ListText(s.agent_group_ids));
        }
        for (const std::string& g : s.agent_group_ids) {
          if (!groups_.contains(g)) {
            return Invalid("Skill assignment names unknown Agent Group: Skill {} names Group {}", Quote(s.id),
                           Quote(g));
          }
        }
      }
      const std::vector<std::string> no_agents;
      const std::vector<std::string>& agent_ids = s.agent_ids ? *s.agent_ids : no_agents;
      bool ok = ValidSkillID(s.id, s.root) && (i == 0 || m_.skills[i - 1].id < s.id) && SortedStrictly(agent_ids) &&
                !(s.global && !agent_ids.empty());
      if (!ok) {
        return Invalid(
            "Skill identities or assignments are invalid for {} at {}: check the Skill ID, duplicate or "
            "out-of-order IDs, and Agent assignments {} (global={})",
            Quote(s.id), Quote(s.root), ListText(agent_ids), s.global);
      }
      for (const std::string& a : agent_ids) {
        if (!agents_.contains(a)) {
          return Invalid("Skill assignment names unknown Agent: Skill {} names Agent {}", Quote(s.id), Quote(a));
        }
      }
    }
    return {};
  }

  base::Error IdentityFileBodies() {
    payloads_.reserve(pkg_.files.size());
    for (const PackageFile& f : pkg_.files) payloads_.emplace(f.path, &f);

    const std::string& image = pkg_.presentation.image;
    if (platform::imageasset::IsManagedReference(image, "image")) {
      const PackageFile* f = Payload(image);
      if (f == nullptr || platform::imageasset::ValidateStored(image, "image", f->content)) {
        return Invalid("Profile image is missing or invalid: {}", Quote(image));
      }
    }
    for (const AgentManifest& a : m_.agents) {
      std::string dir = "agents/" + a.id + "/";
      for (std::string_view name : {"agent.json", "AGENTS.md", "SOUL.md", "MEMORY.md"}) {
        std::string path = dir + std::string(name);
        if (Payload(path) == nullptr) return Invalid("Agent is incomplete: required file {} is missing", Quote(path));
      }
      std::string json_path = dir + "agent.json";
      PackagedAgentIdentity identity;
      bool ok = !base::json::Unmarshal(Payload(json_path)->content, identity) && identity.id == a.id &&
                (identity.type.empty() || identity.type == "user") && TrimmedName(identity.name) &&
                (identity.context.empty() || identity.context == "personal" || identity.context == "business");
      if (!ok) {
        return Invalid(
            "Agent identity does not match: {} must contain valid JSON with the matching Agent ID, user type, name, "
            "and context",
            Quote(json_path));
      }
      std::string context = identity.context.empty() ? "personal" : identity.context;
      const PackagedAgentDisplay& d = identity.display;
      if (identity.name != a.name || context != a.context || identity.role != a.role || identity.group != a.group_id ||
          d.emoji != a.emoji || d.creature != a.creature || d.vibe != a.vibe || d.avatar != a.avatar ||
          d.color != a.color) {
        return Invalid("Agent manifest does not match identity file {}; prepare a fresh review of the Agent",
                       Quote(json_path));
      }
      if (platform::imageasset::IsManagedReference(a.avatar, "avatar")) {
        std::string avatar_path = dir + a.avatar;
        const PackageFile* f = Payload(avatar_path);
        if (f == nullptr || platform::imageasset::ValidateStored(a.avatar, "avatar", f->content)) {
          return Invalid("Agent image is missing or invalid: {}", Quote(avatar_path));
        }
      }
    }
    for (const GroupManifest& g : m_.groups) {
      std::string path = "groups/" + g.id + "/group.json";
      const PackageFile* f = Payload(path);
      PackagedGroupIdentity identity;
      bool ok = f != nullptr && !base::json::Unmarshal(f->content, identity) && identity.id == g.id &&
                identity.parent == g.parent_id && TrimmedName(identity.name) && identity.name == g.name &&
                identity.emoji == g.emoji;
      if (!ok) {
        return Invalid(
            "Group identity does not match: {} must contain valid JSON matching the Group ID, name, emoji, and "
            "parent {}",
            Quote(path), Quote(g.parent_id));
      }
    }
    for (const SkillManifest& s : m_.skills) {
      std::string path = s.root + "/SKILL.md";
      if (Payload(path) == nullptr) return Invalid("Skill lacks SKILL.md: required file {} is missing", Quote(path));
    }
    const PackageFile* order = Payload("groups/order.json");
    PackagedDirectory directory;
    if (order == nullptr || base::json::Unmarshal(order->content, directory) || directory.version != 1 ||
        directory.items != m_.directory) {
      return Invalid(
          "canonical Group order does not match: groups/order.json must contain version 1 and the reviewed Agent "
          "and Group order");
    }
    return {};
  }

  base::Error SkillGroupOrder() {
    if (m_.skill_group_order.empty()) return {};
    if (pkg_.format_version < 2) return Invalid("Skill Group order requires format 2");
    std::set<std::string> populated = skillid::PopulatedSkillGroups(SkillRoots());
    if (m_.skill_group_order.size() != populated.size()) {
      return Invalid("Skill Group order must cover populated Groups exactly once: order {}, populated Groups {}",
                     ListText(m_.skill_group_order), SetText(populated));
    }
    for (const std::string& folder : m_.skill_group_order) {
      if (populated.erase(folder) == 0) {
        return Invalid("Skill Group order names an empty, unknown, or duplicate Group: {}", Quote(folder));
      }
    }
    return {};
  }

  base::Error SkillGroupNames() {
    if (m_.skill_group_names.empty()) return {};
    if (pkg_.format_version < 2) return Invalid("Skill Group names require format 2");
    std::set<std::string> populated = skillid::PopulatedSkillGroups(SkillRoots());
    for (const auto& [folder, name] : m_.skill_group_names) {
      if (!populated.contains(folder) || !skillid::ValidSkillDisplayName(name)) {
        return Invalid("Skill Group names must name populated Groups with nonempty display names: Group {}, name {}",
                       Quote(folder), Quote(name));
      }
    }
    return {};
  }

  base::Error Files() {
    int64_t total = 0;
    for (size_t i = 0; i < m_.files.size(); ++i) {
      const FileManifest& file = m_.files[i];
      if (i > 0 && !(m_.files[i - 1].path < file.path)) {
        return Invalid("file paths are not uniquely sorted: {} follows {}", Quote(file.path),
                       Quote(m_.files[i - 1].path));
      }
      TRY(ValidatePackagePath(file.path));
      if (std::string other = CollidingPortablePath(collisions_, file.path); !other.empty()) {
        return Invalid(
            "file paths collide on supported filesystems: {} and {}; rename one so neither differs only by case nor "
            "contains the other",
            Quote(file.path), Quote(other));
      }
      collisions_.emplace(LowerPath(file.path), file.path);
      if (file.size < 0 || file.size > kMaxFileBytes || file.mode == 0 || (file.mode & ~0777u) != 0 ||
          !ValidHexDigest(file.sha256)) {
        return Invalid(
            "invalid file metadata for {}: size {} bytes (limit {}), mode {:#o} (must be nonzero permissions within "
            "0777), SHA-256 must be 64 lowercase hex characters",
            Quote(file.path), file.size, kMaxFileBytes, file.mode);
      }
      const PackageFile& payload = pkg_.files[i];
      if (payload.path != file.path || static_cast<int64_t>(payload.content.size()) != file.size) {
        return Invalid("file payload does not match manifest for {}: received {} with {} bytes, expected {} bytes",
                       Quote(file.path), Quote(payload.path), payload.content.size(), file.size);
      }
      if (platform::digest::Sha256Hex(payload.content) != file.sha256) {
        return Invalid("file digest does not match for {}; its contents differ from the reviewed package",
                       Quote(file.path));
      }
      total += file.size;
      if (total > kMaxContentBytes) {
        return Invalid("package content is too large: at least {} bytes after {}; limit {} bytes", total,
                       Quote(file.path), kMaxContentBytes);
      }
      entries_.insert(file.path);
    }
    return {};
  }

  base::Error Links() {
    resolved_.reserve(m_.links.size());
    for (size_t j = 0; j < m_.links.size(); ++j) {
      const LinkManifest& link = m_.links[j];
      if (j > 0 && !(m_.links[j - 1].path < link.path)) {
        return Invalid("link paths are not uniquely sorted: {} follows {}", Quote(link.path),
                       Quote(m_.links[j - 1].path));
      }
      TRY(ValidatePackagePath(link.path));
      if (std::string other = CollidingPortablePath(collisions_, link.path); !other.empty()) {
        return Invalid(
            "package paths collide on supported filesystems: {} and {}; rename one so neither differs only by case "
            "nor contains the other",
            Quote(link.path), Quote(other));
      }
      collisions_.emplace(LowerPath(link.path), link.path);
      std::optional<std::string> portable = PortableLinkTarget(link.path, link.target);
      if (!portable || *portable != link.target) {
        return Invalid("symbolic link target is unsafe: {} points to {}; use a relative target inside the Profile",
                       Quote(link.path), Quote(link.target));
      }
      std::string resolved = ResolveLink(link.path, link.target);
      if (ProtectedPackagePath(link.path) || ProtectedPackagePath(resolved) || link.path.starts_with(resolved + "/")) {
        return Invalid(
            "symbolic link crosses a protected or recursive path: {} points to {} (resolved to {}); point it to "
            "publishable content outside its own parent chain",
            Quote(link.path), Quote(link.target), Quote(resolved));
      }
      entries_.insert(link.path);
      resolved_.emplace(link.path, std::move(resolved));
    }
    return {};
  }

  base::Error LinkTargets() {
    // Every folder that holds at least one entry.
    std::set<std::string, std::less<>> folders;
    for (const std::string& entry : entries_) {
      for (std::string_view dir = PathDir(entry); dir != "."; dir = PathDir(dir)) {
        if (!folders.emplace(dir).second) break;  // its parents are in already
      }
    }
    for (const LinkManifest& link : m_.links) {
      const std::string& resolved = resolved_.at(link.path);
      if (!entries_.contains(resolved) && !folders.contains(resolved)) {
        return Invalid("symbolic link target is absent: {} points to {}, which is not included in this package",
                       Quote(link.path), Quote(resolved));
      }
    }
    // Chains: follow each link while its resolved path is itself a link; meeting a link twice
    // is a cycle. A chain already known to end somewhere ends there for every later start too.
    std::set<std::string, std::less<>> ends_well;
    for (const LinkManifest& link : m_.links) {
      std::set<std::string_view> seen;
      std::vector<std::string_view> chain;
      std::string_view at = link.path;
      bool cycle = false;
      while (true) {
        if (ends_well.contains(at)) break;
        if (!seen.insert(at).second) {
          cycle = true;
          break;
        }
        chain.push_back(at);
        auto next = resolved_.find(std::string(at));
        if (next == resolved_.end()) break;
        at = next->second;
        if (!resolved_.contains(std::string(at))) break;
      }
      if (cycle) {
        return Invalid(
            "symbolic link cycle: {} points to {} and eventually back to itself; remove or redirect the link",
            Quote(link.path), Quote(resolved_.at(link.path)));
      }
      for (std::string_view p : chain) ends_well.emplace(p);
    }
    return {};
  }

  size_t Position(std::string_view kind, std::string_view id) const {
    return positions_.at(std::string(kind) + ":" + std::string(id));
  }
  const PackageFile* Payload(const std::string& path) const {
    auto it = payloads_.find(path);
    return it == payloads_.end() ? nullptr : it->second;
  }
  std::vector<std::string> SkillRoots() const {
    std::vector<std::string> roots;
    roots.reserve(m_.skills.size());
    for (const SkillManifest& s : m_.skills) roots.push_back(s.root);
    return roots;
  }

  const Package& pkg_;
  const PackageManifest& m_;
  std::unordered_map<std::string, const AgentManifest*> agents_;
  std::unordered_map<std::string, const GroupManifest*> groups_;
  std::unordered_map<std::string, size_t> positions_;
  std::unordered_map<std::string, const PackageFile*> payloads_;
  CollisionIndex collisions_;
  std::set<std::string, std::less<>> entries_;             // file and link paths
  std::unordered_map<std::string, std::string> resolved_;  // link path to resolved path
};

}  // namespace

bool ValidHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidSkillID(std::string_view id, std::string_view root) {
  constexpr std::string_view kSkills = "skills/";
  if (!root.starts_with(kSkills)) return false;
  std::string_view rest = root.substr(kSkills.size());
  std::string_view folder, name = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    folder = rest.substr(0, slash);
    name = rest.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) return false;
    if (skillid::ValidateFolder(folder)) return false;
  }
  if (skillid::ValidateName(name) || skillid::ValidateCombined(folder, name)) return false;
  return id == skillid::Compose(folder, name);
}

base::Error ValidatePackage(const Package& pkg) { return Validator(pkg).Run(); }

base::Error ValidatePackageHead(const Package& pkg, int64_t payloads) { return Validator(pkg).Head(payloads); }

}  // namespace domain::profiles::package
