// The account service behind RemoteClient, versions checked against their description, and the
// two writers of a Profile's published link.

#include "domain/profiles/distribution.h"

#include "base/format.h"
#include "domain/profiles/owner.h"

namespace domain::profiles {
namespace {

// Passes each call on unchanged and owns the client it calls, so the rest of the code depends on
// the RemoteClient interface alone.
class AccountRemote final : public RemoteClient {
 public:
  explicit AccountRemote(std::unique_ptr<accountapi::Client> client) : client_(std::move(client)) {}
  base::Result<accountapi::PublishedCatalogPage> Catalog(const base::Context& ctx, const Credential& credential,
                                                         std::string_view cursor) override {
    return client_->Catalog(ctx, credential, cursor);
  }
  base::Result<accountapi::Download> Download(const base::Context& ctx, const Credential& credential,
                                              std::string_view id, int64_t version) override {
    return client_->Download(ctx, credential, id, version);
  }
  base::Result<accountapi::PublishedVersion> InspectCurrent(const base::Context& ctx, const Credential& credential,
                                                            std::string_view id) override {
    return client_->InspectCurrent(ctx, credential, id);
  }
  base::Result<accountapi::PublishReceipt> Publish(const base::Context& ctx, const Credential& credential,
                                                   std::string_view archive, std::string_view changelog,
                                                   std::string_view key) override {
    return client_->Publish(ctx, credential, archive, changelog, key);
  }
  base::Result<accountapi::PublishReceipt> PushVersion(const base::Context& ctx, const Credential& credential,
                                                       std::string_view id, std::string_view archive, int64_t expected,
                                                       std::string_view changelog, std::string_view key) override {
    return client_->PushVersion(ctx, credential, id, archive, expected, changelog, key);
  }

 private:
  std::unique_ptr<accountapi::Client> client_;
};

// Wraps the invalid-package error so that callers can still match that kind, while the message
// says what disagreed.
base::Error MetadataMismatch() {
  return base::Wrapf(package::kErrInvalidPackage, "{}: downloaded version metadata does not match package",
                     package::kErrInvalidPackage.text());
}

}  // namespace

base::Result<std::unique_ptr<RemoteClient>> NewAccountRemote(accountapi::Settings settings) {
  // The client is given this code's own error values to report, so callers can match its failures
  // with them. They must be set before the settings are moved into the client, and they replace
  // whatever the caller had put there.
  settings.sentinels.needs_app_update = &package::kErrPackageNeedsUpdate;
  settings.sentinels.advanced = &kErrPublishedProfileAdvanced;
  settings.sentinels.unavailable = &kErrPublishedProfileUnavailable;
  std::unique_ptr<accountapi::Client> client = TRY(accountapi::Client::New(std::move(settings)));
  return std::unique_ptr<RemoteClient>(new AccountRemote(std::move(client)));
}

package::PackagePresentation PresentationOf(const accountapi::Presentation& p) {
  return package::PackagePresentation{p.name, p.image, p.emoji, p.color};
}

accountapi::Presentation WirePresentation(const package::PackagePresentation& p) {
  return accountapi::Presentation{p.name, p.image, p.emoji, p.color};
}

base::Result<package::PackageManifest> ManifestOf(const accountapi::PublishedVersion& v) {
  package::PackageManifest manifest;
  // Empty text gives a default manifest and not a parse error; the validators below go on to
  // compare its digest with the version's.
  if (v.manifest.text.empty()) return manifest;
  TRY(base::json::Unmarshal(v.manifest.text, manifest));
  return manifest;
}

// The root-backed Profile keeps its metadata directly in the home, the others under their ID. The
// ID goes into the path as it is; both writers below pass a Profile they have just resolved.
std::string FilepathForMetadata(const std::string& home, const Profile& profile) {
  return profile.root_backed ? home + "/profile.json" : home + "/profiles/" + profile.id + "/profile.json";
}

// Checks a version known only by its description, without an archive. Identity and the claimed
// digests come first, then the format, and last the digest computed anew from the presentation and
// the manifest.
base::Error ValidateInspectedVersion(std::string_view published_profile_id, const accountapi::PublishedVersion& v) {
  base::Result<package::PackageManifest> manifest = ManifestOf(v);
  // A manifest that cannot be parsed counts as disagreement; testing ok() first keeps a failed
  // result from being read.
  bool digests_agree = manifest.ok() && manifest->content_digest == v.content_digest;
  if (v.published_profile_id != published_profile_id || v.version <= 0 || v.package_format <= 0 || !digests_agree) {
    return base::Errorf(
        "profiles: server returned mismatched current Profile version for {} (received ID {}, version {}, package "
        "format {}, or inconsistent checksums); retry the review",
        base::Quote(published_profile_id), base::Quote(v.published_profile_id), v.version, v.package_format);
  }
  // Must precede the digest computation: a newer format is answered with a request to update, not
  // with a checksum failure.
  if (v.package_format > package::kMaxFormatVersion) return package::kErrPackageNeedsUpdate;
  base::Result<std::string> digest = package::ManifestDigest(PresentationOf(v.presentation), *manifest);
  if (!digest.ok()) {
    return base::Wrapf(digest.error(), "profiles: read current manifest for {} version {}: {}",
                       base::Quote(published_profile_id), v.version, digest.error().Message());
  }
  // The earlier comparison only showed that two stated digests agree. This one ties them to the
  // content, so a changed name or image is noticed as well.
  if (*digest != v.content_digest) {
    return base::Errorf(
        "profiles: server returned invalid current Profile manifest for {} version {}: its checksum does not "
        "match; retry the review",
        base::Quote(published_profile_id), v.version);
  }
  return {};
}

base::Error ValidateDownloadedProfileVersion(std::string_view published_profile_id, int64_t version,
                                             const VerifiedVersion& download) {
  TRY(ValidatePublishedProfileVersionIdentity(published_profile_id, version));
  const accountapi::PublishedVersion& v = download.version;
  // Comes before the manifest is parsed, so a newer format that this code cannot read still asks
  // for an update and is not called a mismatch.
  if (v.package_format > package::kMaxFormatVersion) return package::kErrPackageNeedsUpdate;
  base::Result<package::PackageManifest> manifest = ManifestOf(v);
  if (!manifest.ok()) return MetadataMismatch();
  // Which collections a manifest's JSON left out is no part of what it says.
  manifest->absent = download.package.manifest.absent;
  const package::Package& pkg = download.package;
  // The description must agree with the decoded archive in each of these points, besides carrying
  // the requested ID and version. An intact package of another version is therefore refused too.
  if (v.published_profile_id != published_profile_id || v.version != version ||
      v.package_format != pkg.format_version || v.content_digest != pkg.manifest.content_digest ||
      *manifest != pkg.manifest || PresentationOf(v.presentation) != pkg.presentation) {
    return MetadataMismatch();
  }
  return package::ValidatePackage(pkg);
}

base::Result<VerifiedVersion> DownloadProfileVersion(const base::Context& ctx, RemoteClient& client,
                                                     const accountapi::RequestCredential& credential,
                                                     std::string_view published_profile_id, int64_t version) {
  accountapi::Download got = TRY(client.Download(ctx, credential, published_profile_id, version));
  // Decided from the description before decoding, because an archive in a newer format might
  // otherwise fail as an invalid package.
  if (got.version.package_format > package::kMaxFormatVersion) return package::kErrPackageNeedsUpdate;
  VerifiedVersion out;
  out.version = std::move(got.version);
  out.archive = std::move(got.artifact);
  // Decodes from `out.archive`, as the artifact has been moved out of `got`. Validation needs
  // version and package both filled in, so it runs last.
  out.package = TRY(package::DecodePackageArchive(out.archive));
  TRY(ValidateDownloadedProfileVersion(published_profile_id, version, out));
  return out;
}

// Both pointers are only borrowed, so their objects must outlive their use here. A null remote
// switches distribution off.
void Owner::ConfigureDistribution(RemoteClient* remote, const accountapi::RequestCredential* credential) {
  base::WriterLock lock(mu_);
  remote_ = remote;
  credential_ = credential;
}

void Owner::ConfigureContent(AgentDefinitionOwner* agents, SkillDefinitionOwner* skills) {
  base::WriterLock lock(mu_);
  agent_owner_ = agents;
  skill_owner_ = skills;
}

DistributionAvailability Owner::Availability() {
  base::ReaderLock lock(mu_);
  // Both flags depend on the remote alone; a missing credential does not make distribution
  // unavailable.
  return DistributionAvailability{remote_ != nullptr, remote_ != nullptr};
}

base::Result<Owner::Remote> Owner::DistributionDependencies(std::string_view kind) {
  base::ReaderLock lock(mu_);
  if (remote_ == nullptr) return base::Errorf("profiles: {} distribution is unavailable", kind);
  return Remote{remote_, credential_ != nullptr ? credential_ : &accountapi::NoCredential()};
}

base::Error Owner::LinkPublished(const ID& profile_id, std::string_view published_profile_id, int64_t version) {
  // A link is first recorded at version 1; later versions go through AdvancePublishedVersion.
  if (!ValidPublishedProfileID(published_profile_id) || version != 1) return kErrInvalidProfile;
  // The exclusive lock spans resolving, checking and writing, so two callers cannot both find the
  // Profile unlinked.
  base::WriterLock lock(mu_);
  Scope scope = TRY(ResolveLocked(profile_id));
  Profile profile = scope.profile;
  if (!profile.published_profile_id.empty()) {
    // Repeating the same link succeeds without a write, so a retry is harmless; a different ID or
    // base is refused.
    if (profile.published_profile_id == published_profile_id && profile.base_version == 1) return {};
    return base::Error::New("profiles: local Profile already has a Published Profile link");
  }
  profile.published_profile_id = std::string(published_profile_id);
  profile.base_version = 1;
  if (base::Error err = WriteMetadata(FilepathForMetadata(home_, profile), profile)) {
    return base::Wrapf(err, "profiles: record Published Profile link: {}", err.Message());
  }
  return {};
}

// Moves the recorded base on after a push. With reviewed version 4 and new version 5, a base of 3
// or 4 becomes 5, a base of 5 is already done, and a base of 6 is an error.
base::Error Owner::AdvancePublishedVersion(const ID& profile_id, std::string_view published_profile_id,
                                           int64_t reviewed_version, int64_t new_version) {
  if (!ValidPublishedProfileID(published_profile_id) || reviewed_version <= 0 || new_version != reviewed_version + 1) {
    return kErrInvalidProfile;
  }
  base::WriterLock lock(mu_);
  // The Profile is read again under the lock, because its link may have changed while the push was
  // running.
  Scope scope = TRY(ResolveLocked(profile_id));
  Profile profile = scope.profile;
  if (profile.published_profile_id != published_profile_id) return kErrInvalidProfile;
  // Must come before the next check: after a completed advance the reviewed version is below the
  // base, and a retry would be reported as a conflict.
  if (profile.base_version == new_version) return {};
  if (profile.base_version <= 0 || reviewed_version < profile.base_version) {
    return base::Error::New("profiles: local Published Profile base changed during push");
  }
  profile.base_version = new_version;
  // The changes so far touch only a copy; the link moves once this write succeeds.
  if (base::Error err = WriteMetadata(FilepathForMetadata(home_, profile), profile)) {
    return base::Wrapf(err, "profiles: advance Published Profile base: {}", err.Message());
  }
  return {};
}

}  // namespace domain::profiles
