/*
 * Reads publishable content from disk and assembles it into a Package. Both capture functions hand
 * a visitor to Walk, which prunes entries that must not travel, and both read file content through
 * ReadBounded. CaptureProfileFiles also gathers links, which RetainResolvableLinks then filters
 * against the captured and owned paths. BuildPackage feeds these results and the owners'
 * definitions through one Collector, then sorts, digests, picks the format version and validates,
 * in that order. PreviewFromDefinitions takes its rows from the same definitions and its counts
 * from the finished manifest.
 */
#include "domain/profiles/public/package/capture.h"

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "base/json.h"
#include "domain/profiles/package/paths.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/digest/digest.h"
#include "platform/rootedfs/rootedfs.h"

namespace domain::profiles::package {
namespace {

namespace rootedfs = platform::rootedfs;
using base::Quote;

// Compared exactly, case included: ".DS_STORE" is an ordinary file and gets published.
constexpr std::string_view kDSStore = ".DS_Store";

using Visitor = std::function<base::Error(const std::string& folder_path, const std::string& package_path,
                                          rootedfs::FileMode mode)>;

// The early return matters: with an empty prefix the join would start with a slash and turn a
// relative package path into an absolute one. With prefix "agents/main" and "MEMORY.md" the result
// is "agents/main/MEMORY.md".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

// A path without a slash is its own last element. The result is a view into the argument, so it
// must not outlive the string behind it.
std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Depth first, a folder before its children, children in byte order; never through a link.
base::Error Walk(const base::Context& ctx, const rootedfs::Root& root, const std::string& folder,
                 std::string_view prefix, const Visitor& visit) {
  // Checked once per entry, so a cancelled walk stops at the next file or folder, though not in
  // the middle of a read.
  if (base::Error err = ctx.Err()) return err;
  // Two names for one entry: `folder` is relative to the root and used for file access,
  // `package_path` carries the prefix and is used for the protection rules, the visitor and
  // messages.
  std::string package_path = JoinPath(prefix, folder);
  // This comes before the entry is inspected, so a protected folder is pruned with everything
  // below it and the visitor never hears of it: no content, no skip note.
  if (LastElement(folder) == kDSStore || ProtectedPackagePath(package_path)) return {};
  base::Result<rootedfs::Entry> entry = root.Inspect(folder);
  if (!entry.ok()) {
    return base::Wrapf(entry.error(), "inspect publishable path {}: {}", Quote(package_path), entry.error());
  }
  // A temporary file of an atomic write is never content: it is a write in progress or what a
  // killed one left behind, and it must not travel.
  if (entry->Mode().IsRegular() && platform::atomicfile::IsTemporaryName(LastElement(folder))) return {};
  // An error from the visitor ends the whole walk. A visitor that wants to pass over an entry must
  // return an empty error instead.
  TRY(visit(folder, package_path, entry->Mode()));
  if (!entry->IsDir()) return {};
  base::Result<std::vector<rootedfs::DirEntry>> children = root.ReadDir(folder);
  if (!children.ok()) {
    return base::Wrapf(children.error(), "read publishable directory {}: {}", Quote(package_path), children.error());
  }
  // Visiting order is not the byte order of full paths. A folder "a" comes before the file
  // "a.txt", so "a/x" is visited first, yet "a.txt" sorts before "a/x" because '.' is less than
  // '/'. BuildPackage therefore sorts again.
  for (const rootedfs::DirEntry& child : *children) {
    // The root's own name "." is dropped here, so names below it read "notes/readme.md" rather
    // than "./notes/readme.md".
    TRY(Walk(ctx, root, folder == "." ? child.name : folder + "/" + child.name, prefix, visit));
  }
  return {};
}

// A regular file's content, but never more than one byte over the package file limit: a
// larger file is over every later size rule anyway, and reading it whole could exhaust memory.
base::Result<std::string> ReadBounded(const rootedfs::Root& root, const std::string& name) {
  rootedfs::OpenedFile file = TRY(root.OpenFile(name));
  // Failures after the open go through here, so the file is closed and a close error is joined to
  // the first one instead of being lost.
  auto fail = [&file](base::Error err) -> base::Result<std::string> { return base::Join(err, file.Close()); };
  base::Result<rootedfs::FileInfo> before = file.Stat();
  if (!before.ok()) return fail(before.error());
  if (!before->mode.IsRegular()) return fail(base::Errorf("{} is not a regular file", Quote(name)));
  // The extra byte exposes growth. For a 10-byte file the cap is 11: reading 10 bytes and then the
  // end of the file matches the first Stat, while an 11th byte shows that the file grew. For a 3
  // GiB file the cap is the file limit plus one, 8388609 bytes.
  const size_t cap = static_cast<size_t>(std::min<int64_t>(before->size, kMaxFileBytes)) + 1;
  std::string content(cap, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the cap is reached or
  // a read of 0 marks the end of the file.
  while (got < cap) {
    base::Result<size_t> n = file.Read(content.data() + got, cap - got);
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  content.resize(got);
  base::Result<rootedfs::FileInfo> after = file.Stat();
  // Content counts as one consistent snapshot only if device, inode, size and modification time
  // are the same before and after the read. The byte count must match the size as well, except for
  // a file over the limit, where the read was cut short on purpose.
  bool same = after.ok() && after->device == before->device && after->inode == before->inode &&
              after->size == before->size && after->mtime_ns == before->mtime_ns &&
              (static_cast<int64_t>(got) == before->size || got > static_cast<size_t>(kMaxFileBytes));
  if (!same) return fail(base::Errorf("file {} changed while reading", Quote(name)));
  TRY(file.Close());
  return content;
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> SortedCopy(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Collects one package's payloads and manifest entries; files and links share one set of
// paths.
class Collector {
 public:
  base::Error Add(const DefinitionFile& file) { return Add(DefinitionFile(file)); }
  // Checks run from path to duplicate to metadata to totals, and the first failure wins. A refused
  // file may already be in `seen_` and `total_`, so a Collector must not be used further after an
  // error; BuildPackage drops it at once.
  base::Error Add(DefinitionFile&& file) {
    TRY(ValidatePackagePath(file.path));
    if (!seen_.insert(file.path).second) {
      return InvalidPackage(fmt::format("duplicate normalized file path {}", Quote(file.path)));
    }
    int64_t size = static_cast<int64_t>(file.content.size());
    // Mode 0 is refused, and so are bits outside the nine permission bits: 04755 & ~0777 leaves
    // 04000, which is not zero.
    if (size > kMaxFileBytes || file.mode == 0 || (file.mode & ~0777u) != 0) {
      return InvalidPackage(fmt::format("invalid detached file metadata for {}: {} bytes (limit {}), mode {:#o}",
                                        Quote(file.path), size, kMaxFileBytes, file.mode));
    }
    // Added before the test so that the message's total includes the file that went over.
    total_ += size;
    // The count is taken before the push: with 2048 payloads stored, the next file is the 2049th
    // and fails. Links do not count here, whereas CheckPackageLimits adds them in.
    if (total_ > kMaxContentBytes || static_cast<int64_t>(payloads_.size()) >= kMaxEntries) {
      return InvalidPackage(fmt::format(
          "package exceeds configured limits after {}: at least {} files and {} bytes; limits are {} files and {} "
          "bytes",
          Quote(file.path), payloads_.size() + 1, total_, kMaxEntries, kMaxContentBytes));
    }
    // Must come before the next statement, which moves path and content away; the size and the
    // hash have to describe the real content.
    files_.push_back(FileManifest{file.path, size, file.mode, platform::digest::Sha256Hex(file.content)});
    payloads_.push_back(PackageFile{std::move(file.path), std::move(file.content)});
    return {};
  }

  // Shares `seen_` with Add, so a link cannot take the path of a file, nor a file that of a link.
  // The target is stored as given; whether it leads anywhere is not decided here.
  base::Error AddLink(const DefinitionLink& link) {
    TRY(ValidatePackagePath(link.path));
    if (!seen_.insert(link.path).second) {
      return InvalidPackage(fmt::format("duplicate normalized package path {}", Quote(link.path)));
    }
    links_.push_back(LinkManifest{link.path, link.target});
    return {};
  }

  // Grows in step with `files_`, one entry in each per added file. BuildPackage sorts both by
  // path, and as paths are unique, equal indexes still mean the same file.
  std::vector<PackageFile> payloads_;
  std::vector<FileManifest> files_;
  std::vector<LinkManifest> links_;

 private:
  int64_t total_ = 0;
  std::set<std::string, std::less<>> seen_;
};

// The JSON shape of the file that PackageDirectoryFile writes. The field list below sets the order
// of its members.
struct DirectoryFile {
  int64_t version = 1;
  std::vector<DirectoryItem> items;
};
TW_JSON_FIELDS(DirectoryFile, base::json::Field("version", &DirectoryFile::version),
               base::json::Field("items", &DirectoryFile::items))

}  // namespace

// Returns what the owners did not claim. An unusual entry or an unsuitable link becomes a note in
// `skipped`, whereas an entry that cannot be inspected or read fails the whole capture.
base::Result<ProfileCapture> CaptureProfileFiles(const base::Context& ctx, const std::vector<DefinitionFile>& owned,
                                                 const std::string& profile_root) {
  if (base::Error err = ctx.Err()) return err;
  std::set<std::string> owned_paths;
  for (const DefinitionFile& f : owned) owned_paths.insert(f.path);
  base::Result<rootedfs::Root> opened = rootedfs::Root::Open(profile_root);
  if (!opened.ok()) return base::Wrapf(opened.error(), "profiles: open publishable Profile root: {}", opened.error());
  rootedfs::Root root = std::move(opened).release_value();

  ProfileCapture capture;
  base::Error walked =
      Walk(ctx, root, ".", "",
           [&](const std::string& folder, const std::string& path, rootedfs::FileMode mode) -> base::Error {
             switch (mode.type) {
               case rootedfs::FileType::kSymlink: {
                 base::Result<std::string> raw = root.Readlink(folder);
                 if (!raw.ok())
                   return base::Wrapf(raw.error(), "profiles: read publishable link {}: {}", Quote(path), raw.error());
                 std::optional<std::string> target = PortableLinkTarget(path, *raw);
                 // Two ways to be refused: the target has no portable form for this link, or it
                 // stays inside the Profile but resolves to a protected path, as "notes/nav" to
                 // "../state/profile-navigation.json" does. The note quotes the raw target, as
                 // that is what the user sees on disk.
                 if (!target || ProtectedPackagePath(ResolveLink(path, *target))) {
                   capture.skipped.push_back(
                       SkippedPackageEntry{path, fmt::format("{} Target: {}.", kReasonLinkOutside, Quote(*raw))});
                 } else {
                   capture.links.push_back(DefinitionLink{path, std::move(*target)});
                 }
                 return {};
               }
               case rootedfs::FileType::kDirectory:
                 return {};
               case rootedfs::FileType::kRegular: {
                 // Tested before the read, so an owned file is not loaded a second time, and
                 // BuildPackage does not meet its path twice.
                 if (owned_paths.contains(path)) return {};
                 base::Result<std::string> content = ReadBounded(root, folder);
                 if (!content.ok()) {
                   return base::Wrapf(content.error(), "read publishable file {}: {}", Quote(path), content.error());
                 }
                 // The mask keeps the mode within the bits that Collector::Add accepts.
                 capture.files.push_back(DefinitionFile{path, std::move(content).release_value(), mode.perm & 0777});
                 return {};
               }
               default:
                 capture.skipped.push_back(SkippedPackageEntry{path, std::string(kReasonNotRegular)});
                 return {};
             }
           });
  if (walked) return base::Join(walked, root.Close());
  TRY(root.Close());
  // Runs only after the walk is complete, because a link may point to something visited later.
  // Owned paths count as published targets although their content is not in `capture.files`.
  RetainedLinks retained =
      RetainResolvableLinks(capture.files, owned_paths, std::move(capture.links), std::move(capture.skipped));
  capture.links = std::move(retained.links);
  capture.skipped = std::move(retained.skipped);
  return capture;
}

// Unlike the Profile walk this leaves no note of links or special files and cannot be cancelled.
// The root is borrowed: the caller opens and closes it. The prefix must be the folder's place in
// the package, because the protection rules look at the prefixed path.
base::Result<std::vector<DefinitionFile>> CaptureDefinitionFiles(const rootedfs::Root& root, std::string_view folder,
                                                                 std::string_view prefix) {
  std::vector<DefinitionFile> files;
  base::Context never = base::Context::Background();
  TRY(Walk(never, root, std::string(folder), prefix,
           [&](const std::string& name, const std::string& path, rootedfs::FileMode mode) -> base::Error {
             if (!mode.IsRegular()) return {};
             base::Result<std::string> content = ReadBounded(root, name);
             if (!content.ok()) {
               return base::Wrapf(content.error(), "read publishable file {}: {}", Quote(path), content.error());
             }
             files.push_back(DefinitionFile{path, std::move(content).release_value(), mode.perm & 0777});
             return {};
           }));
  return files;
}

// Repeats passes until none drops a link, since losing one link can leave another without a
// target. Each further pass needs at least one drop, so the loop ends. A link to itself survives,
// because its own path is in the set.
RetainedLinks RetainResolvableLinks(const std::vector<DefinitionFile>& files, const std::set<std::string>& known,
                                    std::vector<DefinitionLink> links, std::vector<SkippedPackageEntry> skipped) {
  std::set<std::string, std::less<>> paths(known.begin(), known.end());
  for (const DefinitionFile& f : files) paths.insert(f.path);
  for (const DefinitionLink& l : links) paths.insert(l.path);
  // Folders are not recorded, so a folder exists only through a path below it. For "notes" the
  // search starts at "notes/" and finds "notes/a.md"; the slash keeps "notes-old/a.md" from
  // matching, and an empty folder finds nothing.
  auto resolves = [&paths](const std::string& r) {
    if (paths.contains(r)) return true;
    std::string prefix = r + "/";
    auto it = paths.lower_bound(prefix);
    return it != paths.end() && it->starts_with(prefix);
  };
  for (bool dropped = true; dropped;) {
    dropped = false;
    std::vector<DefinitionLink> kept;
    kept.reserve(links.size());
    for (DefinitionLink& link : links) {
      std::string r = ResolveLink(link.path, link.target);
      if (resolves(r)) {
        kept.push_back(std::move(link));
        continue;
      }
      dropped = true;
      // Takes effect at once: links later in this pass already miss the path, while earlier ones
      // that relied on it are caught by the next pass.
      paths.erase(link.path);
      skipped.push_back(
          SkippedPackageEntry{link.path, fmt::format("This symbolic link has no published target: {} (resolved to {}).",
                                                     Quote(link.target), Quote(r))});
    }
    links = std::move(kept);
  }
  return RetainedLinks{std::move(links), std::move(skipped)};
}

// Reports both overruns in one message. The limits themselves are allowed: 2048 entries pass, 2049
// do not.
base::Error CheckPackageLimits(const std::vector<DefinitionFile>& files, const std::vector<DefinitionLink>& links) {
  int64_t count = static_cast<int64_t>(files.size() + links.size());
  int64_t total = 0;
  for (const DefinitionFile& f : files) total += static_cast<int64_t>(f.content.size());
  std::vector<std::string> sentences;
  if (count > kMaxEntries) {
    sentences.push_back(
        fmt::format("This Profile contains {} files and symbolic links; the publish limit is {} ({} over).", count,
                    kMaxEntries, count - kMaxEntries));
  }
  if (total > kMaxContentBytes) {
    // The byte counts are needed beside the rounded figure: one byte over the limit, 67108865,
    // still prints as 64.00 MiB.
    sentences.push_back(
        fmt::format("Publishable files total {:.2f} MiB ({} bytes); the publish limit is {} MiB ({} bytes).",
                    static_cast<double>(total) / 1048576.0, total, kMaxContentBytes / 1048576, kMaxContentBytes));
  }
  if (sentences.empty()) return {};
  // Too many entries takes precedence in the advice, because making files smaller would not lower
  // the count.
  sentences.push_back(count > kMaxEntries
                          ? "Move optional files outside this Profile, then select Review again."
                          : "Reduce file sizes or move optional files outside this Profile, then select "
                            "Review again.");
  std::string text;
  for (const std::string& s : sentences) {
    if (!text.empty()) text += ' ';
    text += s;
  }
  return base::Error::Make<PackageLimitError>(std::move(text));
}

// Failures while collecting or digesting return an empty Package, but a validation failure returns
// the assembled one along with its error, so callers must look at the error first.
BuiltPackage BuildPackage(std::vector<DefinitionFile> profile_files, const std::vector<DefinitionLink>& links,
                          const PackageSources& sources) {
  PackageManifest m;
  for (const AgentDefinition& a : sources.agents.agents) {
    m.agents.push_back(
        AgentManifest{a.id, a.name, a.context, a.role, a.group_id, a.emoji, a.creature, a.vibe, a.avatar, a.color});
  }
  for (const GroupDefinition& g : sources.agents.groups) {
    m.groups.push_back(GroupManifest{g.id, g.name, g.emoji, g.parent_id});
  }
  // The order of the adds decides which path a limit message names.
  Collector collector;
  auto fail = [](base::Error err) { return BuiltPackage{Package{}, std::move(err)}; };
  for (DefinitionFile& f : profile_files) {
    if (base::Error err = collector.Add(std::move(f))) return fail(err);
  }
  for (const DefinitionFile& f : sources.agents.files) {
    if (base::Error err = collector.Add(f)) return fail(err);
  }
  for (const DefinitionLink& l : links) {
    if (base::Error err = collector.AddLink(l)) return fail(err);
  }
  for (const SkillDefinition& s : sources.skills.skills) {
    // No assigned Agents is kept as an absent value rather than an empty list. Group ids are
    // treated differently and stay a list, even an empty one.
    std::optional<std::vector<std::string>> agent_ids;
    if (!s.agent_ids.empty()) agent_ids = SortedCopy(s.agent_ids);
    m.skills.push_back(SkillManifest{s.id, s.root, s.global, std::move(agent_ids), SortedCopy(s.agent_group_ids)});
    for (const DefinitionFile& f : s.files) {
      if (base::Error err = collector.Add(f)) return fail(err);
    }
  }
  // Copied unsorted: in these the order is itself the content, whereas the lists sorted below get
  // a fixed order so that the digest does not depend on how the owners listed them.
  m.directory = sources.agents.directory;
  m.skill_group_order = sources.skills.group_order;
  m.skill_group_names = sources.skills.group_names;

  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(m.agents.begin(), m.agents.end(), by_id);
  std::sort(m.groups.begin(), m.groups.end(), by_id);
  std::sort(m.skills.begin(), m.skills.end(), by_id);
  std::sort(collector.files_.begin(), collector.files_.end(), by_path);
  std::sort(collector.payloads_.begin(), collector.payloads_.end(), by_path);
  std::sort(collector.links_.begin(), collector.links_.end(), by_path);
  m.files = std::move(collector.files_);
  m.links = std::move(collector.links_);

  Package pkg;
  pkg.presentation = sources.presentation;
  // Has to follow the sorting, since lists are encoded in their current order. The digest input
  // leaves out `content_digest`, so computing it again on the finished manifest gives the same
  // value.
  base::Result<std::string> digest = ManifestDigest(pkg.presentation, m);
  if (!digest.ok()) return fail(digest.error());
  m.content_digest = *digest;
  // Reads the manifest, so it must stay ahead of the move in the next statement.
  pkg.format_version = FormatVersionFor(m);
  pkg.manifest = std::move(m);
  pkg.files = std::move(collector.payloads_);
  base::Error invalid = ValidatePackage(pkg);
  return BuiltPackage{std::move(pkg), std::move(invalid)};
}

PackagePreview PreviewFromDefinitions(std::string_view profile_id, const Package& pkg, const AgentDefinitions& agents,
                                      const SkillDefinitions& skills) {
  std::map<std::string, size_t> positions;
  for (size_t i = 0; i < agents.directory.size(); ++i) {
    // The kind is part of the key, so an Agent and a Group with the same id keep separate
    // positions.
    positions[agents.directory[i].kind + ":" + agents.directory[i].id] = i;  // a later duplicate wins
  }
  auto position = [&positions](std::string key) {
    auto it = positions.find(key);
    // An id missing from the directory gets position 0 and so ranks with the first item. Ties keep
    // the order of the definitions, because the sorts are stable.
    return it == positions.end() ? size_t{0} : it->second;
  };
  PackagePreview preview;
  preview.profile_id = std::string(profile_id);
  preview.presentation = pkg.presentation;
  preview.presentation_image_label = !pkg.presentation.image.empty()   ? "Image selected"
                                     : !pkg.presentation.emoji.empty() ? pkg.presentation.emoji
                                                                       : "None";
  for (const AgentDefinition& a : agents.agents) {
    preview.agents.push_back(
        AgentReview{a.id, a.name, a.context, a.role, a.group_id, a.emoji, a.creature, a.vibe, a.avatar, a.color});
  }
  std::stable_sort(preview.agents.begin(), preview.agents.end(), [&](const AgentReview& a, const AgentReview& b) {
    return position("agent:" + a.id) < position("agent:" + b.id);
  });
  for (const GroupDefinition& g : agents.groups)
    preview.groups.push_back(GroupReview{g.id, g.name, g.emoji, g.parent_id});
  std::stable_sort(preview.groups.begin(), preview.groups.end(), [&](const GroupReview& a, const GroupReview& b) {
    return position("group:" + a.id) < position("group:" + b.id);
  });
  for (const SkillDefinition& s : skills.skills) {
    std::optional<std::vector<std::string>> agent_ids;
    // Kept in the owner's order, unlike the manifest, where the same ids are sorted.
    if (!s.agent_ids.empty()) agent_ids = s.agent_ids;
    preview.skills.push_back(SkillReview{s.id, s.name, s.description, s.global, agent_ids, s.agent_group_ids});
  }
  preview.directory = agents.directory;
  preview.manifest = pkg.manifest;
  // Counts come from the manifest, not from the rows above, so an empty Package gives zeros even
  // when definitions exist. `file_count` leaves links out.
  preview.summary.agent_count = static_cast<int64_t>(pkg.manifest.agents.size());
  preview.summary.group_count = static_cast<int64_t>(pkg.manifest.groups.size());
  preview.summary.skill_count = static_cast<int64_t>(pkg.manifest.skills.size());
  preview.summary.file_count = static_cast<int64_t>(pkg.manifest.files.size());
  for (const FileManifest& f : pkg.manifest.files) preview.summary.total_bytes += f.size;
  return preview;
}

// Pairs the stored order with a fixed path and mode, so the result can go among the Agents owner's
// files. The final newline is added by hand and is part of the bytes that get hashed.
base::Result<DefinitionFile> PackageDirectoryFile(const std::vector<DirectoryItem>& items) {
  std::string content = TRY(base::json::MarshalIndent(DirectoryFile{1, items}));
  content += '\n';
  return DefinitionFile{"groups/order.json", std::move(content), 0600};
}

}  // namespace domain::profiles::package
