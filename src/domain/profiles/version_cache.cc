// The verified version cache: one file per version, its header line (the version record as
// the service described it) and then the archive. A file is checked again at every read, so
// damage on disk is a miss, never a wrong version.

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/fs.h"
#include "platform/atomicfile/atomic_file.h"

namespace domain::profiles {
namespace {

// Stores downloaded versions and hands them back only after the checks a download gets. Write
// validates, then saves a one-line JSON header, a newline and the archive in one atomic step; Read
// splits the file at the first newline, decodes the archive and validates the result against what
// the caller asked for. Retain and Store both go through Write, but Retain then removes the other
// entries in the folder. No state is held in memory apart from the home path.
constexpr int64_t kMaxHeaderBytes = 4194304;
// Limits the whole file on reading. A header of the greatest size and its newline leave 71303168
// bytes for the archive.
constexpr int64_t kMaxCachedFileBytes = 75497473;

// The format starts at 0, so a header that lacks the field is refused by Read, which accepts only
// 1.
struct StoredHeader {
  int64_t format_version = 0;
  accountapi::PublishedVersion version;
};
TW_JSON_FIELDS(StoredHeader, base::json::Field("formatVersion", &StoredHeader::format_version),
               base::json::Field("version", &StoredHeader::version))

base::Error MakeDirs(const std::string& path) {
  size_t at = 1;
  while (true) {
    at = path.find('/', at);
    std::string part = at == std::string::npos ? path : path.substr(0, at);
    // An existing folder is fine, so the walk can start from the top of the path each time.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno("mkdir", part, errno);
    if (at == std::string::npos) return {};
    ++at;
  }
}

}  // namespace

// Versions of one Published Profile share a folder per Profile and differ in the file name, as in
// version-3.package. Retain depends on this when it clears the folder.
std::string VersionCache::PathOf(std::string_view profile_id, std::string_view published_profile_id,
                                 int64_t version) const {
  return fmt::format("{}/cache/profile-versions/{}/{}/version-{}.package", home_, profile_id, published_profile_id,
                     version);
}

// The checks and the encoding come before any change on disk, so a refused download leaves an
// older file for that version as it was.
base::Error VersionCache::Write(std::string_view profile_id, const VerifiedVersion& download) const {
  const accountapi::PublishedVersion& v = download.version;
  if (!ValidID(profile_id) || !ValidPublishedProfileID(v.published_profile_id)) return package::kErrInvalidPackage;
  TRY(ValidateDownloadedProfileVersion(v.published_profile_id, v.version, download));
  // Must stay the compact form: Read takes the first newline as the end of the header, so indented
  // JSON would be cut after its first line.
  base::Result<std::string> header = base::json::Marshal(StoredHeader{1, v});
  if (!header.ok()) {
    return base::Wrapf(header.error(), "profiles: encode stored Profile version metadata: {}",
                       header.error().Message());
  }
  // The same limit as in Read. A longer header could be written but never read back.
  if (static_cast<int64_t>(header->size()) > kMaxHeaderBytes) {
    return base::Wrapf(package::kErrInvalidPackage, "{}: stored Profile version metadata is too large",
                       package::kErrInvalidPackage.text());
  }
  std::string archive = download.archive;
  // The archive is kept byte for byte when there is one; it is encoded from the package only when
  // the download came without it.
  if (archive.empty()) archive = TRY(package::EncodePackageArchive(download.package));
  std::string path = PathOf(profile_id, v.published_profile_id, v.version);
  if (base::Error err = MakeDirs(path.substr(0, path.rfind('/')))) {
    return base::Wrapf(err, "profiles: create stored Profile version directory: {}", err.Message());
  }
  std::string data = std::move(*header);
  data += '\n';
  data += archive;
  if (base::Error err = platform::atomicfile::Write(path, data, 0600)) {
    return base::Wrapf(err, "profiles: persist verified Profile version: {}", err.Message());
  }
  return {};
}

// Returns a version only if the file, its header and its archive all pass. An empty
// expected_digest skips the last comparison.
base::Result<VerifiedVersion> VersionCache::Read(std::string_view profile_id, std::string_view published_profile_id,
                                                 int64_t version, std::string_view expected_digest) const {
  if (!ValidID(profile_id) || !ValidPublishedProfileID(published_profile_id) || version < 1) {
    return package::kErrInvalidPackage;
  }
  std::string path = PathOf(profile_id, published_profile_id, version);
  base::Result<std::string> data = fs::ReadRegularFile(path, kMaxCachedFileBytes);
  if (!data.ok()) {
    // Something other than a file, or one too large, counts as a damaged entry. Other errors, such
    // as a missing file, are passed on as they are, so a caller can tell the cases apart.
    if (base::Is(data.error(), fs::kErrNotRegular) || base::Is(data.error(), fs::kErrTooLarge)) {
      return package::kErrInvalidPackage;
    }
    return data.error();
  }
  size_t newline = data->find('\n');
  // A newline at 0 would mean an empty header. Later newlines do not matter, as they belong to the
  // archive.
  if (data->empty() || newline == std::string::npos || newline < 1 || static_cast<int64_t>(newline) > kMaxHeaderBytes) {
    return package::kErrInvalidPackage;
  }
  StoredHeader header;
  if (base::json::Unmarshal(std::string_view(*data).substr(0, newline), header) || header.format_version != 1) {
    return package::kErrInvalidPackage;
  }
  VerifiedVersion out;
  out.archive = data->substr(newline + 1);
  out.package = TRY(package::DecodePackageArchive(out.archive));
  out.version = std::move(header.version);
  // Uses the requested ID and version rather than those in the header, so a file lying under
  // another version's name is not accepted.
  TRY(ValidateDownloadedProfileVersion(published_profile_id, version, out));
  if (!expected_digest.empty() && expected_digest != out.version.content_digest) {
    return base::Error::New("profiles: stored Profile version digest does not match the server");
  }
  return out;
}

// The new version is written before the others are removed, so a failed write costs no older
// version.
base::Error VersionCache::Retain(std::string_view profile_id, const VerifiedVersion& download) const {
  TRY(Write(profile_id, download));
  const accountapi::PublishedVersion& v = download.version;
  std::string path = PathOf(profile_id, v.published_profile_id, v.version);
  std::string folder = path.substr(0, path.rfind('/'));
  std::string keep = path.substr(path.rfind('/') + 1);
  base::Result<fs::Dir> dir = fs::Dir::Open(folder);
  // A failed open is carried into the same result, so one check below covers both opening and
  // listing.
  base::Result<std::vector<fs::DirEntry>> entries = dir.ok() ? fs::ListEntries(*dir) : dir.error();
  if (!entries.ok()) {
    return base::Wrapf(entries.error(), "profiles: inspect verified Profile version cache: {}",
                       entries.error().Message());
  }
  std::vector<base::Error> failures;
  for (const fs::DirEntry& e : *entries) {
    // Removes everything but the new file's name, whatever it is. One failure does not stop the
    // rest, and the new version stays stored even when an error is returned.
    if (e.name != keep) failures.push_back(fs::RemoveAll(*dir, e.name));
  }
  if (base::Error err = base::Join(std::move(failures))) {
    return base::Wrapf(err, "profiles: prune verified Profile version cache: {}", err.Message());
  }
  return {};
}

// Unlike Retain, leaves the other cached versions in place.
base::Error VersionCache::Store(const ID& profile_id, const PulledVersion& version) {
  return Write(profile_id, VerifiedVersion{version.record, version.package, version.archive});
}

}  // namespace domain::profiles
