/*
 * Turns the differences between versions of a Profile package into text, counts and file previews
 * for a review. Definitions and inventory entries each become a row with one status word (added,
 * changed, removed or unchanged), and NewProfileChangeReview tallies such rows into totals and
 * per-folder summaries. File previews look up one path in two or three packages and diff the sides
 * only if none has to be withheld. Metadata comparisons read their versions in the order base,
 * local, published and drop rows that show no difference. No state is kept between calls, but path
 * lookups need package lists sorted by path.
 */
#include "domain/profiles/review.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "domain/profiles/diff.h"
#include "domain/skillidentity/public/skillidentity.h"

namespace domain::profiles {
namespace {

namespace skillidentity = domain::skillidentity;

// Stands for a missing Skill, group or entry. DisambiguateReviewNames treats the same text as
// reserved, so an Agent with this name cannot be mistaken for a missing one.
constexpr std::string_view kNotPresent = "Not present";

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Raises only a first letter from a to z, so "added" becomes "Added"; an empty status stays empty.
std::string StatusLabel(std::string_view status) {
  std::string out(status);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Any kind other than "link" is labelled by its file size, so the caller must pass the side that
// really exists.
std::string EntryLabel(const package::PackageInventoryEntry& e) {
  if (e.kind == "link") return "Link \u2192 " + e.link.target;
  return FormatPackageBytes(e.file.size);
}

// `all` includes unchanged rows while change_count leaves them out. A status outside the four
// known words would raise both but none of the detailed counts.
void Count(ChangeCounts& c, std::string_view status) {
  ++c.all;
  if (status != "unchanged") ++c.change_count;
  if (status == "added") ++c.added;
  if (status == "changed") ++c.changed;
  if (status == "removed") ++c.removed;
}

// Binary search, so `list` must be sorted by path in byte order; in an unsorted list an existing
// path can be missed. path_of has to return a reference, because a string_view of a returned copy
// would dangle. The result points into `list` and is valid only as long as that is.
template <class T, class Path>
const T* FindByPath(const std::vector<T>& list, std::string_view path, Path path_of) {
  auto it = std::lower_bound(list.begin(), list.end(), path,
                             [&](const T& e, std::string_view p) { return std::string_view(path_of(e)) < p; });
  // lower_bound gives the first path not less than the one sought: looking for "b" among "a" and
  // "c" lands on "c", hence the equality check.
  if (it == list.end() || std::string_view(path_of(*it)) != path) return nullptr;
  return &*it;
}

// Scans in sequence because no order by ID is assumed. The result points into `m`, and is null
// when the version lacks the Skill.
const package::SkillManifest* SkillByID(const package::PackageManifest& m, std::string_view id) {
  for (const package::SkillManifest& s : m.skills) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::vector<std::string> RootsOf(const package::PackageManifest& m) {
  std::vector<std::string> roots;
  roots.reserve(m.skills.size());
  for (const package::SkillManifest& s : m.skills) roots.push_back(s.root);
  return roots;
}

// A Skill Group's name as a version shows it: its stored name, else its folder while a Skill
// lies there, else absent.
std::string GroupNameIn(const package::PackageManifest& m, const std::string& folder) {
  auto named = m.skill_group_names.find(folder);
  // A name stored as an empty string counts as no name and falls through to the folder check.
  if (named != m.skill_group_names.end() && !named->second.empty()) return named->second;
  if (skillidentity::PopulatedSkillGroups(RootsOf(m)).contains(folder)) return folder;
  return std::string(kNotPresent);
}

// The stored order is normalized against the folders of the version's Skills before it is shown.
// With folders "a" and "b" in that order and only "a" named, as "Alpha", the text is "Alpha → b".
std::string GroupOrderText(const package::PackageManifest& m) {
  std::vector<std::string> order = skillidentity::NormalizedSkillGroupOrder(m.skill_group_order, RootsOf(m));
  if (order.empty()) return "No Groups";
  std::vector<std::string> names;
  for (const std::string& folder : order) {
    auto named = m.skill_group_names.find(folder);
    names.push_back(named != m.skill_group_names.end() && !named->second.empty() ? named->second : folder);
  }
  return Join(names, " \u2192 ");
}

}  // namespace

// `before` and `after` say on which sides the definition exists. `changes` matters only when those
// flags agree, and `facts` only for an added row, so callers may pass both every time.
DefinitionChange NewDefinitionChange(std::string_view id, std::string_view name, bool before, bool after,
                                     const std::vector<std::string>& changes, const std::vector<std::string>& facts) {
  DefinitionChange row;
  row.id = std::string(id);
  row.name = std::string(name);
  if (before && !after) {
    row.status = "removed";
    row.detail = "Removed from this version";
  } else if (after && !before) {
    row.status = "added";
    row.detail = "Added to this version";
    if (!facts.empty()) row.detail += " \u00b7 " + Join(facts, " \u00b7 ");
  } else if (changes.empty()) {
    row.status = "unchanged";
    row.detail = "No semantic changes";
  } else {
    row.status = "changed";
    row.detail = "Changed: " + Join(changes, ", ");
  }
  row.status_label = StatusLabel(row.status);
  return row;
}

// Adds nothing when the values are equal, which keeps `changes` empty for an unchanged definition.
// An empty side shows as a bare None while real values are quoted, so a value that reads "None"
// can still be told apart.
void ChangedField(std::vector<std::string>& changes, std::string_view label, std::string_view before,
                  std::string_view after) {
  if (before == after) return;
  auto side = [](std::string_view v) { return v.empty() ? std::string("None") : base::Quote(v); };
  changes.push_back(std::string(label) + ": " + side(before) + " \u2192 " + side(after));
}

// Keys files and links by path in one map. Links are written second, so a path in both lists ends
// up as a link.
InventoryMap InventoryMapOf(const std::vector<package::FileManifest>& files,
                            const std::vector<package::LinkManifest>& links) {
  InventoryMap out;
  for (const package::FileManifest& f : files) out[f.path] = package::PackageInventoryEntry{"file", f, {}};
  for (const package::LinkManifest& l : links) out[l.path] = package::PackageInventoryEntry{"link", {}, l};
  return out;
}

// InventoryMapOf leaves the half that does not belong to the kind at its default, so for equal
// kinds only the matching half can decide.
bool SameEntry(const package::PackageInventoryEntry& a, const package::PackageInventoryEntry& b) {
  return a.kind == b.kind && a.file == b.file && a.link == b.link;
}

InventoryComparison InventoryChanges(const std::vector<package::FileManifest>& previous_files,
                                     const std::vector<package::FileManifest>& next_files,
                                     const std::vector<package::LinkManifest>& previous_links,
                                     const std::vector<package::LinkManifest>& next_links) {
  const InventoryMap before = InventoryMapOf(previous_files, previous_links);
  const InventoryMap after = InventoryMapOf(next_files, next_links);
  // Stands in for the missing side. It lives outside the loop because prev and next are references
  // to it, and its kind is neither "file" nor "link".
  const package::PackageInventoryEntry none;
  InventoryComparison out;
  std::vector<std::string> paths = MapKeys(before, after);
  out.rows.reserve(paths.size());
  for (std::string& path : paths) {
    auto b = before.find(path);
    auto a = after.find(path);
    const package::PackageInventoryEntry& prev = b == before.end() ? none : b->second;
    const package::PackageInventoryEntry& next = a == after.end() ? none : a->second;
    InventoryChange row;
    if (b == before.end()) {
      row.status = "added";
      ++out.counts.added;
    } else if (a == after.end()) {
      row.status = "removed";
      ++out.counts.removed;
    } else if (SameEntry(prev, next)) {
      row.status = "unchanged";
      ++out.counts.unchanged;
    } else {
      row.status = "changed";
      ++out.counts.changed;
    }
    row.status_label = StatusLabel(row.status);
    row.folder_path = InventoryFolderPath(path);
    // For "a/b/c.md" the name is "c.md" and the folder path holds "a" and "b".
    size_t slash = path.rfind('/');
    row.name = slash == std::string::npos ? path : path.substr(slash + 1);
    row.entry_kind = row.status == "removed" ? prev.kind : next.kind;
    // Every packaged file has content, so a file on either side is something to show.
    row.previewable = prev.kind == "file" || next.kind == "file";
    row.size_label = InventoryChangeDetail(row.status, prev, next);
    // Moved only now, because the folder path and name above are still read from `path`.
    row.path = std::move(path);
    out.rows.push_back(std::move(row));
  }
  return out;
}

// For added and removed rows only the existing side is read. Any status besides those and
// "unchanged" is handled as changed.
std::string InventoryChangeDetail(std::string_view status, const package::PackageInventoryEntry& previous,
                                  const package::PackageInventoryEntry& next) {
  if (status == "added") return EntryLabel(next) + " added";
  if (status == "removed") return EntryLabel(previous) + " removed";
  if (status == "unchanged") return EntryLabel(next);
  if (previous.kind == next.kind) {
    if (next.kind == "link") return EntryLabel(previous) + " \u2192 " + next.link.target;
    // Size is checked first, so growth from 2048 to 3072 bytes reads "2.0 KB → 3.0 KB" with no
    // word about contents or mode.
    if (previous.file.size != next.file.size) return EntryLabel(previous) + " \u2192 " + EntryLabel(next);
    // Only an equal hash lets a mode difference be named. If both hash and mode differ at the same
    // size, the row says that the contents changed.
    if (previous.file.sha256 == next.file.sha256 && previous.file.mode != next.file.mode) {
      return EntryLabel(next) + " \u00b7 executable permission changed";
    }
    return EntryLabel(next) + " \u00b7 contents changed";
  }
  if (next.kind == "link") return "File \u2192 " + EntryLabel(next);
  // The old side was a link and the new one is a file, so only the new size is given, as in "Link
  // → File · 12 B".
  return "Link \u2192 File \u00b7 " + EntryLabel(next);
}

std::vector<std::string> InventoryFolderPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Each turn takes the text between `start` and the next slash, then steps past that slash. A
  // leading slash therefore yields an empty first part.
  for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    parts.emplace_back(path.substr(start, slash - start));
  }
  return parts;  // every part but the last; none for a path without "/"
}

std::string FormatPackageBytes(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The second condition stops at the last unit, so 2048 GB stays "2048 GB" and the index cannot
  // leave kUnits.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, value >= 10 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return buf;
}

// Names end up in a list joined by ", ", so one holding a comma is quoted to keep it from reading
// as two. Quotes and backslashes are covered as well, so a plain name cannot look like a quoted
// one.
std::string AssignmentNameLabel(std::string_view name) {
  if (name.find_first_of(",\"\\") == std::string_view::npos) return std::string(name);
  return base::Quote(name);
}

std::string SkillAssignmentNames(const NameMap& agent_names, const NameMap& group_names,
                                 const package::SkillManifest& skill) {
  // Global wins over any listed IDs, which are then not shown.
  if (skill.global) return "all Agents";
  const std::vector<std::string> none;
  // `none` is a named vector so that both branches are lvalues and the reference binds without a
  // copy. An unset agent_ids thus reads the same as an empty list.
  const std::vector<std::string>& agents = skill.agent_ids ? *skill.agent_ids : none;
  if (agents.empty() && skill.agent_group_ids.empty()) return "no Agents";
  auto name_of = [](const NameMap& names, const std::string& id) {
    auto it = names.find(id);
    // An ID without an entry, or with an empty name, is shown as the ID itself.
    return it == names.end() || it->second.empty() ? id : it->second;
  };
  std::vector<std::string> parts;
  for (const std::string& id : agents) parts.push_back(AssignmentNameLabel(name_of(agent_names, id)));
  for (const std::string& id : skill.agent_group_ids) {
    parts.push_back("Agent Group " + AssignmentNameLabel(name_of(group_names, id)));
  }
  return Join(parts, ", ");
}

// Edits the names in place so that equal names with different IDs can be told apart across all the
// maps. If one version has "Bot" under ID 1 and another under ID 2, they become "Bot (1)" and "Bot
// (2)". The same ID with the same name in several versions stays as it is.
void DisambiguateReviewNames(const std::vector<NameMap*>& maps) {
  std::map<std::string, std::string> last_id;
  std::set<std::string> ambiguous;
  for (const NameMap* names : maps) {
    for (const auto& [id, name] : *names) {
      auto [it, fresh] = last_id.emplace(name, id);
      // Comparing with the latest ID is enough: if a name occurs with two different IDs, some
      // neighbouring pair in the sequence differs.
      if (!fresh && it->second != id) ambiguous.insert(name);
      it->second = id;
    }
  }
  // Needs its own pass, because a name can prove ambiguous only in a later map, after earlier ones
  // were read.
  for (NameMap* names : maps) {
    for (auto& [id, name] : *names) {
      // These texts are produced by the review itself, so a name that equals one of them, or
      // begins like a group label, gets its ID even when it is unique.
      if (ambiguous.contains(name) || name == "all Agents" || name == "no Agents" || name == kNotPresent ||
          name.starts_with("Agent Group ")) {
        name += " (" + id + ")";
      }
    }
  }
}

ProfileChangeReview NewProfileChangeReview(const std::vector<DefinitionChange>& agents,
                                           const std::vector<DefinitionChange>& groups,
                                           const std::vector<DefinitionChange>& skills,
                                           const std::vector<InventoryChange>& inventory, bool include_unchanged) {
  ProfileChangeReview out;
  // With include_unchanged off, unchanged rows are missing from the totals altogether, `all`
  // included, and create no folder entry.
  auto counted = [&](std::string_view status) { return include_unchanged || status != "unchanged"; };
  // Agents and groups share one tally.
  for (const auto* rows : {&agents, &groups}) {
    for (const DefinitionChange& r : *rows) {
      if (counted(r.status)) Count(out.agents, r.status);
    }
  }
  for (const DefinitionChange& r : skills) {
    if (counted(r.status)) Count(out.skills, r.status);
  }
  std::map<std::string, ChangeCounts> folders;
  for (const InventoryChange& r : inventory) {
    if (!counted(r.status)) continue;
    Count(out.files, r.status);
    std::string folder;
    // Builds up each parent folder in turn and counts the row in it: "a/b/c.md" counts for "a" and
    // for "a/b". A file at the top level has no folder and counts only in out.files.
    for (size_t k = 0; k < r.folder_path.size(); ++k) {
      if (k > 0) folder += '/';
      folder += r.folder_path[k];
      Count(folders[folder], r.status);
    }
  }
  // Without any folder the field stays unset instead of holding an empty list. The map is ordered
  // by path, so a parent folder comes before the folders inside it.
  if (!folders.empty()) {
    out.file_folders.emplace();
    for (auto& [path, counts] : folders) out.file_folders->push_back(InventoryFolderSummary{path, counts});
  }
  return out;
}

// Null means that the path is not among the packaged files, while an empty file gives a pointer to
// an empty string. The pointer refers into `pkg`, whose files must be sorted by path.
const std::string* PackageFileContent(std::string_view path, const package::Package& pkg) {
  const package::PackageFile* f =
      FindByPath(pkg.files, path, [](const package::PackageFile& e) -> const std::string& { return e.path; });
  return f == nullptr ? nullptr : &f->content;
}

const package::FileManifest* PackageFileManifest(std::string_view path, const package::Package& pkg) {
  return FindByPath(pkg.manifest.files, path,
                    [](const package::FileManifest& e) -> const std::string& { return e.path; });
}

const package::LinkManifest* PackageLinkManifest(std::string_view path, const package::Package& pkg) {
  return FindByPath(pkg.manifest.links, path,
                    [](const package::LinkManifest& e) -> const std::string& { return e.path; });
}

// Fills one side of a preview. An absent file returns early with just its label, and a present one
// gets either content or a reason why there is none.
ProfileFileVersion UpdatePreviewVersion(std::string_view label, std::string_view path, const package::Package& pkg) {
  ProfileFileVersion side;
  side.label = std::string(label);
  const std::string* content = PackageFileContent(path, pkg);
  side.present = content != nullptr;
  if (!side.present) return side;
  // Read before the size and text checks, so files too large or binary still carry their hash.
  if (const package::FileManifest* m = PackageFileManifest(path, pkg)) side.sha256 = m->sha256;
  // A file of exactly the limit is still shown. The cast makes the comparison signed on both
  // sides.
  if (static_cast<int64_t>(content->size()) > kPreviewLimitBytes) {
    side.unavailable_reason =
        fmt::format("This file is larger than the {} KB preview limit.", kPreviewLimitBytes / 1024);
  } else if (base::utf8::Valid(*content) && content->find('\0') == std::string::npos) {
    // A NUL byte is valid UTF-8, so it needs the separate check above to be treated as binary.
    side.content = *content;
  } else {
    side.unavailable_reason = "Binary files cannot be previewed as text.";
  }
  return side;
}

// Passes `present` along with the content, so that a missing file and an empty one remain distinct
// to UnifiedDiff.
base::Result<std::string> UpdateUnifiedDiff(const ProfileFileVersion& from, const ProfileFileVersion& to) {
  base::Result<std::string> diff =
      UnifiedDiff(FileSide{from.label, from.present, from.content}, FileSide{to.label, to.present, to.content});
  if (!diff.ok()) return base::Wrapf(diff.error(), "profiles: create file comparison: {}", diff.error().Message());
  return diff;
}

// Works in two modes. With `published` set, `first` is the base and `second` the local side of a
// three-way view; with null, they are the current and the new version, and only one diff is made.
base::Result<ProfileFilePreview> NewProfileFilePreview(std::string_view path, const package::Package& first,
                                                       const package::Package& second,
                                                       const package::Package* published) {
  ProfileFilePreview out;
  out.path = std::string(path);
  // The status is judged against the published package if there is one, else against the new
  // version; the local side does not affect it in the three-way view.
  const package::Package* compared = published;
  if (published != nullptr) {
    out.base = UpdatePreviewVersion("Base", path, first);
    out.local = UpdatePreviewVersion("Local", path, second);
    out.published = UpdatePreviewVersion("Published", path, *published);
  } else {
    out.base = UpdatePreviewVersion("Current version", path, first);
    out.local = UpdatePreviewVersion("New version", path, second);
    compared = &second;
  }
  // An empty kind means that nothing lies at the path. This lookup is separate from the file
  // lookup behind `present`, which ignores links.
  const bool in_first = !package::PackageEntryAt(path, first).kind.empty();
  const bool in_other = !package::PackageEntryAt(path, *compared).kind.empty();
  // "changed" is what remains when the path exists on both sides or on neither; contents are not
  // compared here.
  out.status = in_first && !in_other ? "removed" : !in_first && in_other ? "added" : "changed";
  out.status_label = StatusLabel(out.status);
  // An absent side is not withheld, so an added or removed text file can still be diffed. One
  // withheld side, however, drops every diff.
  auto withheld = [](const ProfileFileVersion& v) { return v.present && !v.unavailable_reason.empty(); };
  out.preview_available = !withheld(out.base) && !withheld(out.local) && !withheld(out.published);
  if (!out.preview_available) return out;
  out.local_diff = TRY(UpdateUnifiedDiff(out.base, out.local));
  if (published != nullptr) out.published_diff = TRY(UpdateUnifiedDiff(out.base, out.published));
  return out;
}

// Compares who a Skill is assigned to, and returns nothing when neither the assignment nor its
// wording differs from the first version. Each version's `package` must be non-null.
std::optional<ProfileMetadataComparison> SkillAssignmentComparison(const std::vector<MetadataVersion>& versions) {
  // One map per version, since the same ID can have another name in each. The vectors get their
  // full size here, which keeps the pointers taken below valid.
  std::vector<NameMap> agents(versions.size()), groups(versions.size());
  std::vector<const package::SkillManifest*> skills(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    const package::PackageManifest& m = versions[i].package->manifest;
    for (const package::AgentManifest& a : m.agents) agents[i][a.id] = a.name;
    for (const package::GroupManifest& g : m.groups) groups[i][g.id] = g.name;
    skills[i] = SkillByID(m, versions[i].id);
  }
  std::vector<NameMap*> agent_maps, group_maps;
  for (size_t i = 0; i < versions.size(); ++i) {
    agent_maps.push_back(&agents[i]);
    group_maps.push_back(&groups[i]);
  }
  // All versions go in together, so a name that means different Agents in two versions gets its ID
  // in both. Groups are handled apart from Agents because their label carries a prefix.
  DisambiguateReviewNames(agent_maps);
  DisambiguateReviewNames(group_maps);
  std::vector<std::string> texts;
  for (size_t i = 0; i < versions.size(); ++i) {
    texts.push_back(skills[i] == nullptr ? std::string(kNotPresent)
                                         : SkillAssignmentNames(agents[i], groups[i], *skills[i]));
  }
  // Compares IDs, not names, and the order of the IDs matters. Two missing Skills are the same; a
  // missing one differs from any present one.
  auto same_assignment = [](const package::SkillManifest* a, const package::SkillManifest* b) {
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a == nullptr) return true;
    const std::vector<std::string> none;
    return a->global == b->global && (a->agent_ids ? *a->agent_ids : none) == (b->agent_ids ? *b->agent_ids : none) &&
           a->agent_group_ids == b->agent_group_ids;
  };
  bool shows = false;
  // Catches differences the text hides: two global Skills with different agent_ids both read "all
  // Agents".
  for (size_t i = 1; i < versions.size(); ++i) shows = shows || !same_assignment(skills[0], skills[i]);
  // Catches the opposite case, where the IDs are equal but an Agent was renamed. Only the first
  // three texts have a place in the row. With no versions neither loop runs, so the return below
  // comes before texts[0] is read.
  for (size_t i = 1; i < versions.size() && i < 3; ++i) shows = shows || texts[0] != texts[i];
  if (!shows) return std::nullopt;
  ProfileMetadataComparison row;
  row.label = "Assignment";
  row.base = texts[0];
  if (texts.size() > 1) row.local = texts[1];
  if (texts.size() > 2) row.published = texts[2];
  return row;
}

// `versions` holds base, local and published in that order, and must not be empty when `kind` is
// "skill" or "skill-group" or when there are paths, because `add` reads the first one.
std::vector<ProfileMetadataComparison> ProfileChangeMetadata(std::string_view kind,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<MetadataVersion>& versions) {
  std::vector<ProfileMetadataComparison> out;
  auto add = [&](std::string label, auto text_of) {
    ProfileMetadataComparison row;
    row.label = std::move(label);
    row.base = text_of(versions[0]);
    if (versions.size() > 1) row.local = text_of(versions[1]);
    if (versions.size() > 2) row.published = text_of(versions[2]);
    // A row is kept if either other version differs from the base; a difference between local and
    // published implies one of these.
    if (row.base != row.local || (versions.size() > 2 && row.base != row.published)) out.push_back(std::move(row));
  };
  if (kind == "skill") {
    // Pushed directly, as this comparison has its own rule for when to show; the check in `add`
    // would drop a row whose texts are equal.
    if (std::optional<ProfileMetadataComparison> row = SkillAssignmentComparison(versions)) {
      out.push_back(std::move(*row));
    }
    add("Skill Group", [](const MetadataVersion& v) {
      const package::SkillManifest* s = SkillByID(v.package->manifest, v.id);
      return s == nullptr ? std::string(kNotPresent)
                          : skillidentity::SkillGroupName(s->root, v.package->manifest.skill_group_names);
    });
    add("Location", [](const MetadataVersion& v) {
      const package::SkillManifest* s = SkillByID(v.package->manifest, v.id);
      return s == nullptr ? std::string(kNotPresent) : s->root;
    });
  } else if (kind == "skill-group") {
    // For this kind the version's ID is the group's folder.
    add("Skill Group name", [](const MetadataVersion& v) { return GroupNameIn(v.package->manifest, v.id); });
  } else if (kind == "structure" && !versions.empty() && versions[0].id == "skill-group-order") {
    add("Skill Group order", [](const MetadataVersion& v) { return GroupOrderText(v.package->manifest); });
  }
  for (const std::string& path : paths) {
    // Each path is tried for three rows, and only those that differ are kept. A plain edit of a
    // file's contents therefore adds none.
    add(path + " \u00b7 Entry type", [&](const MetadataVersion& v) {
      if (PackageFileManifest(path, *v.package) != nullptr) return std::string("File");
      if (PackageLinkManifest(path, *v.package) != nullptr) return std::string("Link");
      return std::string(kNotPresent);
    });
    add(path + " \u00b7 Executable", [&](const MetadataVersion& v) {
      const package::FileManifest* f = PackageFileManifest(path, *v.package);
      // A link or a missing entry shows a dash, because "No" would claim that a file is there
      // without the permission.
      if (f == nullptr) return std::string("\u2014");
      // Any one of the owner, group or other execute bits is enough: 0755 gives "Yes", 0644 gives
      // "No".
      return std::string((f->mode & 0111) != 0 ? "Yes" : "No");
    });
    add(path + " \u00b7 Link target", [&](const MetadataVersion& v) {
      const package::LinkManifest* l = PackageLinkManifest(path, *v.package);
      // Files and missing entries both show a dash, so replacing a link with a file gives a row
      // from the old target to the dash.
      return l == nullptr ? std::string("\u2014") : l->target;
    });
  }
  return out;
}

}  // namespace domain::profiles
