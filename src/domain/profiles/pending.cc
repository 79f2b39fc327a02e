// The pending publish record and its archive: written before the first request, given the
// receipt before the link changes, removed last.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "domain/profiles/distribution.h"
#include "domain/profiles/fs.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/digest/digest.h"

namespace domain::profiles {
namespace {

constexpr int64_t kMaxArtifactBytes = 71303168;

bool IsHex64(std::string_view s) { return package::ValidHexDigest(s); }

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  base::Error err = base::Errno("remove", path, errno);
  return base::Wrapf(err, "profiles: clear pending publish: {}", err.Message());
}

}  // namespace

std::string PendingPublishPath(const Scope& scope) { return scope.root + "/state/" + std::string(kPendingPublishFile); }
std::string PendingArtifactPath(const Scope& scope) {
  return scope.root + "/state/" + std::string(kPendingArtifactFile);
}

base::Error ValidatePendingPublishRequest(const PendingPublish& r) {
  if (r.format_version != 3 || r.package_format < package::kMinFormatVersion ||
      r.package_format > package::kMaxFormatVersion) {
    return base::Errorf(
        "unsupported pending publish format {} or package format {}; expected pending format 3 and package formats "
        "1 through {}",
        r.format_version, r.package_format, package::kMaxFormatVersion);
  }
  if (r.changelog.empty() || static_cast<int64_t>(r.changelog.size()) > kMaxChangelogBytes) {
    return base::Errorf("changelog is {} bytes; expected 1\u2013{} bytes", r.changelog.size(), kMaxChangelogBytes);
  }
  if (static_cast<int64_t>(r.artifact.size()) != r.artifact_size) {
    return base::Errorf("saved Profile package has {} bytes; expected {} bytes", r.artifact.size(), r.artifact_size);
  }
  if (platform::digest::Sha256Hex(r.artifact) != r.artifact_digest) {
    return base::Error::New("saved Profile package checksum differs from the pending publish record");
  }
  package::Package pkg = TRY(package::DecodePackageArchive(r.artifact));
  if (pkg.format_version != r.package_format || pkg.manifest.content_digest != r.content_digest) {
    return base::Error::New("saved Profile package format or content checksum differs from the pending publish record");
  }
  bool first_ok = r.kind == "first" && r.published_profile_id.empty() && r.expected_current_version == 0;
  bool version_ok =
      r.kind == "version" && ValidPublishedProfileID(r.published_profile_id) && r.expected_current_version >= 1;
  if (!first_ok && !version_ok) {
    return base::Errorf(
        "pending publish operation {} is inconsistent with Published Profile ID {} and expected version {}",
        base::Quote(r.kind), base::Quote(r.published_profile_id), r.expected_current_version);
  }
  return {};
}

base::Error ValidatePublishReceipt(const accountapi::PublishReceipt& receipt, const PendingPublish& record) {
  bool first = record.kind == "first";
  int64_t want_version = first ? 1 : record.expected_current_version + 1;
  bool id_ok = ValidPublishedProfileID(receipt.published_profile_id) &&
               (first || receipt.published_profile_id == record.published_profile_id);
  if (!id_ok || receipt.version != want_version || receipt.package_format != record.package_format ||
      receipt.content_digest != record.content_digest || receipt.request_id.empty() || receipt.server_time.empty()) {
    return base::Error::New("profiles: server returned mismatched Published Profile receipt");
  }
  return {};
}

bool SamePendingPublish(const PendingPublish& a, const PendingPublish& b) {
  // A first publish's key carries a random part, so two attempts of one first publish agree on
  // everything else; records written with the older key (the bare Profile ID) resume the same way.
  bool keys_agree = a.idempotency_key == b.idempotency_key || (a.kind == "first" && b.kind == "first");
  return a.kind == b.kind && a.published_profile_id == b.published_profile_id &&
         a.expected_current_version == b.expected_current_version && keys_agree &&
         a.content_digest == b.content_digest && a.package_format == b.package_format && a.changelog == b.changelog &&
         a.artifact_digest == b.artifact_digest && a.artifact_size == b.artifact_size;
}

base::Error WritePendingPublish(const Scope& scope, const PendingPublish& record) {
  if (base::Error err = ValidatePendingPublishRequest(record)) {
    return base::Wrapf(err, "profiles: cannot prepare pending publish for Profile {}: {}",
                       base::Quote(scope.profile.id), err.Message());
  }
  base::Result<std::string> json = base::json::MarshalIndent(record);
  if (!json.ok()) return base::Wrapf(json.error(), "profiles: encode pending publish: {}", json.error().Message());
  std::string state = scope.root + "/state";
  if (::mkdir(state.c_str(), 0755) != 0 && errno != EEXIST) {
    base::Error err = base::Errno("mkdir", state, errno);
    return base::Wrapf(err, "profiles: create pending publish state: {}", err.Message());
  }
  if (base::Error err = platform::atomicfile::Write(PendingArtifactPath(scope), record.artifact, 0600)) {
    return base::Wrapf(err, "profiles: persist pending Profile package: {}", err.Message());
  }
  if (base::Error err = platform::atomicfile::Write(PendingPublishPath(scope), *json + "\n", 0600)) {
    return base::Wrapf(err, "profiles: persist pending publish: {}", err.Message());
  }
  return {};
}

base::Result<std::optional<PendingPublish>> ReadPendingPublish(const Scope& scope) {
  const std::string path = PendingPublishPath(scope);
  base::Result<std::string> text = fs::ReadRegularFile(path, 1 << 20);
  if (!text.ok()) {
    if (base::Is(text.error(), base::kErrNotExist)) return std::optional<PendingPublish>();
    return base::Wrapf(text.error(), "profiles: read pending publish: {}", text.error().Message());
  }
  PendingPublish record;
  base::Error decoded = base::json::Unmarshal(*text, record);
  if (decoded || record.format_version != 3 || record.profile_id != scope.profile.id ||
      record.idempotency_key.empty() || !IsHex64(record.content_digest) || !IsHex64(record.artifact_digest) ||
      record.artifact_size < 1 || record.artifact_size > kMaxArtifactBytes) {
    return base::Errorf(
        "profiles: pending publish state in {} is invalid; expected format 3, Profile ID {}, request identifier, "
        "checksums, and package size between 1 and {} bytes",
        base::Quote(path), base::Quote(scope.profile.id), kMaxArtifactBytes);
  }
  base::Result<std::string> artifact =
      fs::ReadRegularFile(PendingArtifactPath(scope), static_cast<size_t>(kMaxArtifactBytes) + 1);
  if (!artifact.ok()) {
    return base::Wrapf(artifact.error(), "profiles: read pending Profile package: {}", artifact.error().Message());
  }
  record.artifact = std::move(*artifact);
  if (base::Error err = ValidatePendingPublishRequest(record)) {
    return base::Wrapf(err, "profiles: pending publish request in {} is invalid: {}", base::Quote(path), err.Message());
  }
  if (record.receipt) TRY(ValidatePublishReceipt(*record.receipt, record));
  return std::optional<PendingPublish>(std::move(record));
}

base::Error ClearPendingPublish(const Scope& scope) {
  // The record goes first: an archive alone is never read.
  base::Error a = RemoveFile(PendingPublishPath(scope));
  base::Error b = RemoveFile(PendingArtifactPath(scope));
  return base::Join(std::move(a), std::move(b));
}

base::Result<std::string> NewFirstPublishKey(std::string_view profile_id) {
  unsigned char random[16];
  TRY(base::RandomBytes(random));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "profile-first-publish:" + std::string(profile_id) + ":";
  for (unsigned char c : random) {
    key += kHex[c >> 4];
    key += kHex[c & 15];
  }
  return key;
}

std::string VersionPushKey(std::string_view profile_id, int64_t expected_current_version, std::string_view changelog,
                           std::string_view artifact_digest) {
  std::string text = std::to_string(expected_current_version);
  text += '\0';
  text += changelog;
  text += '\0';
  text += artifact_digest;
  return fmt::format("profile-version-push:{}:{}:{}", profile_id, expected_current_version,
                     platform::digest::Sha256Hex(text));
}

base::Result<PendingPublish> NewPendingPublish(const PushInput& input, const PackageSnapshot& snapshot) {
  PendingPublish r;
  r.artifact = TRY(package::EncodePackageArchive(snapshot.package));
  r.profile_id = snapshot.scope.profile.id;
  r.content_digest = snapshot.package.manifest.content_digest;
  r.package_format = snapshot.package.format_version;
  r.changelog = input.changelog;
  r.artifact_digest = platform::digest::Sha256Hex(r.artifact);
  r.artifact_size = static_cast<int64_t>(r.artifact.size());
  const Profile& profile = snapshot.scope.profile;
  if (profile.published_profile_id.empty()) {
    r.kind = "first";
    if (input.expected_current_version != 0)
      return base::Error::New("profiles: first publish cannot name a current version");
    // Unique per attempt: after a link reset, or on another machine with a Profile of the same
    // ID, an earlier first publish's key would draw a conflict that nothing could ever resolve.
    r.idempotency_key = TRY(NewFirstPublishKey(r.profile_id));
  } else {
    r.kind = "version";
    if (input.expected_current_version <= 0)
      return base::Error::New("profiles: reviewed current Profile version is required");
    r.published_profile_id = profile.published_profile_id;
    r.expected_current_version = input.expected_current_version;
    r.idempotency_key = VersionPushKey(r.profile_id, r.expected_current_version, r.changelog, r.artifact_digest);
  }
  return r;
}

}  // namespace domain::profiles
