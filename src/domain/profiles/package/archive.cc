// Encoding and decoding of package archives. Decoding never trusts the archive: it reads the
// manifest under its own limit, refuses inventories over the package limits before it reads
// any content, reads each entry under its file limit, and at the end re-encodes the package it
// read and compares the bytes with its input, so that only the canonical form is accepted.

#include <algorithm>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/package/validate_head.h"
#include "domain/profiles/package/zip.h"

namespace domain::profiles::package {
namespace {

using base::Quote;

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kContentPrefix = "content/";
constexpr uint32_t kManifestMode = 0600;

template <class... Args>
base::Error Invalid(fmt::format_string<Args...> format, Args&&... args) {
  return InvalidPackage(fmt::format(format, std::forward<Args>(args)...));
}

// manifest.json as read: the always-written collections may be absent or null.
struct ManifestIn {
  std::optional<std::vector<AgentManifest>> agents;
  std::optional<std::vector<GroupManifest>> groups;
  std::optional<std::vector<DirectoryItem>> directory;
  std::optional<std::vector<SkillManifest>> skills;
  std::vector<std::string> skill_group_order;
  std::map<std::string, std::string> skill_group_names;
  std::optional<std::vector<FileManifest>> files;
  std::optional<std::vector<LinkManifest>> links;
  std::string content_digest;
};
TW_JSON_FIELDS(ManifestIn, base::json::Field("agents", &ManifestIn::agents),
               base::json::Field("groups", &ManifestIn::groups), base::json::Field("directory", &ManifestIn::directory),
               base::json::Field("skills", &ManifestIn::skills),
               base::json::Field("skill_group_order", &ManifestIn::skill_group_order),
               base::json::Field("skill_group_names", &ManifestIn::skill_group_names),
               base::json::Field("files", &ManifestIn::files), base::json::Field("links", &ManifestIn::links),
               base::json::Field("content_digest", &ManifestIn::content_digest))
struct ArchiveManifestIn {
  int64_t format_version = 0;
  PackagePresentation presentation;
  ManifestIn manifest;
};
TW_JSON_FIELDS(ArchiveManifestIn, base::json::Field("format_version", &ArchiveManifestIn::format_version),
               base::json::Field("presentation", &ArchiveManifestIn::presentation),
               base::json::Field("manifest", &ArchiveManifestIn::manifest))

template <class T>
std::vector<T> Take(std::optional<std::vector<T>>& list, bool& absent) {
  absent = !list.has_value();
  return list ? std::move(*list) : std::vector<T>();
}

base::Result<Package> DecodeManifest(std::string_view json) {
  ArchiveManifestIn in;
  if (base::Error err = base::json::Unmarshal(json, in)) {
    return Invalid("package manifest is invalid: manifest.json cannot be read: {}", err);
  }
  Package pkg;
  pkg.format_version = in.format_version;
  pkg.presentation = std::move(in.presentation);
  PackageManifest& m = pkg.manifest;
  ManifestIn& mi = in.manifest;
  m.agents = Take(mi.agents, m.absent.agents);
  m.groups = Take(mi.groups, m.absent.groups);
  m.directory = Take(mi.directory, m.absent.directory);
  m.skills = Take(mi.skills, m.absent.skills);
  m.skill_group_order = std::move(mi.skill_group_order);
  m.skill_group_names = std::move(mi.skill_group_names);
  m.files = Take(mi.files, m.absent.files);
  m.links = Take(mi.links, m.absent.links);
  m.content_digest = std::move(mi.content_digest);
  return pkg;
}

base::Error EntryInvalid(const zip::Entry& entry, uint64_t limit) {
  return Invalid(
      "package archive entry is invalid: {} (declared size {} bytes, limit {}); expected a readable regular file "
      "with matching size and checksum",
      Quote(entry.name), entry.uncompressed_size, limit);
}

// One entry's bytes: a regular file of at most `limit` bytes whose data matches its
// declared size and checksum.
base::Result<std::string> ReadArchiveEntry(const zip::Reader& reader, const zip::Entry& entry, uint64_t limit) {
  if (!entry.IsRegular() || entry.uncompressed_size > limit) return EntryInvalid(entry, limit);
  base::Result<zip::EntryData> data = reader.OpenEntry(entry);
  if (!data.ok()) return Invalid("package archive entry {} cannot be opened: {}", Quote(entry.name), data.error());
  base::Result<std::string> bytes = reader.ReadEntry(*data, limit);
  if (!bytes.ok()) return Invalid("package archive entry {} cannot be read: {}", Quote(entry.name), bytes.error());
  if (bytes->size() > limit || bytes->size() != entry.uncompressed_size) return EntryInvalid(entry, limit);
  return std::move(bytes).release_value();
}

// Small packages are compressed on the caller's thread; larger ones on up to eight workers,
// entry by entry (an entry's bytes do not depend on the thread that made them).
int CompressionThreads(const Package& pkg) {
  constexpr int64_t kParallelFrom = 2 << 20;
  int64_t total = 0;
  for (const PackageFile& f : pkg.files) total += static_cast<int64_t>(f.content.size());
  if (total < kParallelFrom || pkg.files.size() < 2) return 1;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

// The archive of a validated package.
base::Error WriteArchive(const Package& pkg, zip::Output& out) {
  std::string manifest = ArchiveManifestJSON(pkg);
  std::vector<std::string_view> contents = {manifest};
  contents.reserve(pkg.files.size() + 1);
  for (const PackageFile& f : pkg.files) contents.push_back(f.content);
  zip::ParallelCompressor compressor(std::move(contents), CompressionThreads(pkg));
  zip::Writer writer(out);
  std::string name;
  for (size_t i = 0; i <= pkg.files.size(); ++i) {
    uint32_t mode = kManifestMode;
    if (i == 0) {
      name.assign(kManifestName);
    } else {
      name.assign(kContentPrefix);
      name += pkg.files[i - 1].path;
      mode = pkg.manifest.files[i - 1].mode;
    }
    if (base::Error err = writer.Create(name, mode)) {
      return base::Wrapf(err, "profiles: create package archive entry {}: {}", Quote(name), err);
    }
    base::Result<zip::Compressed> compressed = compressor.Take(i);
    base::Error err = compressed.ok() ? writer.WriteCompressed(*compressed) : compressed.error();
    if (err) return base::Wrapf(err, "profiles: write package archive entry {}: {}", Quote(name), err);
  }
  if (base::Error err = writer.Close()) return base::Wrapf(err, "profiles: finish package archive: {}", err);
  return {};
}

base::Error CheckArchiveSize(uint64_t size) {
  if (size <= static_cast<uint64_t>(kMaxArchiveBytes)) return {};
  return Invalid("encoded package is too large: {} bytes; limit {} bytes", size, kMaxArchiveBytes);
}

// The manifest's own claims against the package limits, before any content is read: the
// reads that follow can then hold no more than the limits allow, whatever the archive's
// compression ratio. The refusal is the one validation would give: its content-independent
// checks first (a newer format still asks for an update), then the running total.
base::Error CheckDeclaredInventory(const Package& pkg) {
  const PackageManifest& m = pkg.manifest;
  int64_t entries = static_cast<int64_t>(m.files.size() + m.links.size());
  int64_t total = 0;
  const FileManifest* over = nullptr;
  for (const FileManifest& file : m.files) {
    total += std::max<int64_t>(file.size, 0);  // a negative size is refused at its entry
    if (total > kMaxContentBytes) {
      over = &file;
      break;
    }
  }
  if (entries <= kMaxEntries && over == nullptr) return {};
  TRY(ValidatePackageHead(pkg, static_cast<int64_t>(m.files.size())));
  if (over == nullptr) return {};  // the head check refuses every inventory over the count
  return Invalid("package content is too large: at least {} bytes after {}; limit {} bytes", total, Quote(over->path),
                 kMaxContentBytes);
}

}  // namespace

base::Result<std::string> EncodePackageArchive(const Package& pkg) {
  TRY(ValidatePackage(pkg));
  zip::StringOutput out;
  int64_t estimate = 4096 + static_cast<int64_t>(pkg.files.size()) * 256;
  for (const PackageFile& f : pkg.files) estimate += static_cast<int64_t>(f.content.size()) / 2;
  out.bytes().reserve(static_cast<size_t>(std::min(estimate, kMaxArchiveBytes)));
  TRY(WriteArchive(pkg, out));
  TRY(CheckArchiveSize(out.size()));
  return std::move(out.bytes());
}

base::Result<Package> DecodePackageArchive(std::string_view archive) {
  if (archive.empty() || archive.size() > static_cast<uint64_t>(kMaxArchiveBytes)) {
    return Invalid("package archive size is invalid: {} bytes; expected 1 through {} bytes", archive.size(),
                   kMaxArchiveBytes);
  }
  base::Result<zip::Reader> opened = zip::Reader::Open(archive);
  if (!opened.ok()) return Invalid("package archive is invalid: cannot open ZIP: {}", opened.error());
  const zip::Reader& reader = *opened;
  const std::vector<zip::Entry>& entries = reader.entries();
  if (entries.empty()) return Invalid("package archive is invalid: manifest.json is missing from the empty archive");
  if (entries[0].name != kManifestName) {
    return Invalid("package archive is invalid: first entry is {}; expected manifest.json", Quote(entries[0].name));
  }
  std::string manifest = TRY(ReadArchiveEntry(reader, entries[0], kMaxManifestBytes));
  Package pkg = TRY(DecodeManifest(manifest));
  const std::vector<FileManifest>& files = pkg.manifest.files;
  if (entries.size() != files.size() + 1) {
    return Invalid("package archive inventory is invalid: contains {} entries; expected manifest.json plus {} files",
                   entries.size(), files.size());
  }
  TRY(CheckDeclaredInventory(pkg));
  pkg.files.reserve(files.size());
  std::string expected;
  for (size_t i = 0; i < files.size(); ++i) {
    const zip::Entry& entry = entries[i + 1];
    expected.assign(kContentPrefix);
    expected += files[i].path;
    if (entry.name != expected || static_cast<int64_t>(entry.uncompressed_size) != files[i].size) {
      return Invalid("package archive entry is invalid: got {} with {} bytes; expected {} with {} bytes",
                     Quote(entry.name), entry.uncompressed_size, Quote(expected), files[i].size);
    }
    std::string content = TRY(ReadArchiveEntry(reader, entry, kMaxFileBytes));
    pkg.files.push_back(PackageFile{files[i].path, std::move(content)});
  }
  // Re-encode and compare as it goes, without a second copy of the archive.
  TRY(ValidatePackage(pkg));
  zip::CompareOutput compare(archive);
  TRY(WriteArchive(pkg, compare));
  TRY(CheckArchiveSize(compare.size()));
  if (!compare.Equal()) {
    return Invalid(
        "package archive is not canonical: its ZIP encoding differs from the supported Profile package format; "
        "recreate it with Tarnwick");
  }
  return pkg;
}

}  // namespace domain::profiles::package
