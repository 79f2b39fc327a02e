#pragma once
// Profile distribution on the Owner's side: published versions checked against their own
// description, the verified version cache, the crash-safe pending publish, the push review
// snapshot, and the records of publishing, link reset and pulling.
//
// A publish writes, in order: the pending archive and record under the Profile's state/, the
// service's receipt into the record, profile.json's link or base, and only then removes the
// record. Whatever a kill interrupts, the record says what is left, and the recovery at start
// (or the user's next push of the same request) finishes it exactly once: the service knows
// the request again by its idempotency key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/profiles/package/sensitive.h"
#include "domain/profiles/public/gate.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/package.h"
#include "domain/profiles/public/remote.h"
#include "domain/profiles/review.h"
#include "platform/accountapi/client.h"

namespace domain::profiles {

namespace accountapi = platform::accountapi;

inline constexpr base::Sentinel kErrDifferentPublishPending{
    "profiles: a different publish attempt is pending recovery"};
inline constexpr base::Sentinel kErrContentCoordinationUnavailable{
    "profiles: publishable content coordination is unavailable"};
inline constexpr std::string_view kPublishKind = "publishing";
inline constexpr std::string_view kPullKind = "pulling";
inline constexpr std::string_view kPendingPublishFile = "pending-profile-publish.json";
inline constexpr std::string_view kPendingArtifactFile = "pending-profile-publish.twprofile";
inline constexpr int64_t kMaxChangelogBytes = 4000;
inline constexpr std::string_view kReviewAgainGuidance =
    "The Published Profile advanced after this review. Review the current version and changes again before "
    "publishing.";

// Asks the user to review a publish again; matches kErrPublishedProfileAdvanced.
class ReviewRequiredError final : public base::ErrorNode {
 public:
  explicit ReviewRequiredError(std::string guidance) : guidance_(std::move(guidance)) {}
  void Format(std::string& out) const override { out += guidance_; }
  bool Matches(const base::Sentinel& s) const override { return &s == &kErrPublishedProfileAdvanced; }
  const std::string& guidance() const { return guidance_; }

 private:
  std::string guidance_;
};

struct DistributionAvailability {
  bool can_publish = false;
  bool can_pull = false;
};

// One Published Profile version verified against its package.
struct VerifiedVersion {
  accountapi::PublishedVersion version;
  package::Package package;
  std::string archive;
};

// A server-described version: consistent, of a known format, its digest recomputed.
base::Error ValidateInspectedVersion(std::string_view published_profile_id, const accountapi::PublishedVersion& v);
// The record describes exactly the package, and the package is valid.
base::Error ValidateDownloadedProfileVersion(std::string_view published_profile_id, int64_t version,
                                             const VerifiedVersion& download);
// Downloads one version and verifies it.
base::Result<VerifiedVersion> DownloadProfileVersion(const base::Context& ctx, RemoteClient& client,
                                                     const accountapi::RequestCredential& credential,
                                                     std::string_view published_profile_id, int64_t version);
// The package record forms of a version's presentation and manifest.
package::PackagePresentation PresentationOf(const accountapi::Presentation& p);
accountapi::Presentation WirePresentation(const package::PackagePresentation& p);
base::Result<package::PackageManifest> ManifestOf(const accountapi::PublishedVersion& v);
// profile.json of `profile` under `home`.
std::string FilepathForMetadata(const std::string& home, const Profile& profile);

// The verified version cache under HOME/cache/profile-versions.
class VersionCache final : public PulledVersionCache {
 public:
  explicit VersionCache(std::string home) : home_(std::move(home)) {}
  std::string PathOf(std::string_view profile_id, std::string_view published_profile_id, int64_t version) const;
  base::Error Write(std::string_view profile_id, const VerifiedVersion& download) const;
  base::Result<VerifiedVersion> Read(std::string_view profile_id, std::string_view published_profile_id,
                                     int64_t version, std::string_view expected_digest) const;
  base::Error Retain(std::string_view profile_id, const VerifiedVersion& download) const;
  // What the pull install stores for the Profile it made.
  base::Error Store(const ID& profile_id, const PulledVersion& version) override;

 private:
  const std::string home_;
};

// The pending publish of one Profile (state/pending-profile-publish.json and its archive).
struct PendingPublish {
  int64_t format_version = 3;
  std::string kind;  // "first" or "version"
  ID profile_id;
  std::string published_profile_id;
  int64_t expected_current_version = 0;
  std::string idempotency_key;
  std::string content_digest;
  int64_t package_format = 0;
  std::string changelog;
  std::string artifact_digest;
  int64_t artifact_size = 0;
  std::optional<accountapi::PublishReceipt> receipt;
  std::string artifact;  // never in the JSON
};
TW_JSON_FIELDS(PendingPublish, base::json::Field("formatVersion", &PendingPublish::format_version),
               base::json::Field("kind", &PendingPublish::kind),
               base::json::Field("profileId", &PendingPublish::profile_id),
               base::json::OmitEmpty("publishedProfileId", &PendingPublish::published_profile_id),
               base::json::OmitEmpty("expectedCurrentVersion", &PendingPublish::expected_current_version),
               base::json::Field("idempotencyKey", &PendingPublish::idempotency_key),
               base::json::Field("contentDigest", &PendingPublish::content_digest),
               base::json::Field("packageFormat", &PendingPublish::package_format),
               base::json::Field("changelog", &PendingPublish::changelog),
               base::json::Field("artifactDigest", &PendingPublish::artifact_digest),
               base::json::Field("artifactSize", &PendingPublish::artifact_size),
               base::json::OmitEmpty("receipt", &PendingPublish::receipt))

std::string PendingPublishPath(const Scope& scope);
std::string PendingArtifactPath(const Scope& scope);
base::Error ValidatePendingPublishRequest(const PendingPublish& record);
base::Error ValidatePublishReceipt(const accountapi::PublishReceipt& receipt, const PendingPublish& record);
bool SamePendingPublish(const PendingPublish& a, const PendingPublish& b);
base::Error WritePendingPublish(const Scope& scope, const PendingPublish& record);
// nullopt when there is none.
base::Result<std::optional<PendingPublish>> ReadPendingPublish(const Scope& scope);
base::Error ClearPendingPublish(const Scope& scope);

// What a snapshot captured.
struct PackageSnapshot {
  Scope scope;
  package::Package package;
  PushPreview preview;
};

struct PushInput {
  ID profile_id;
  int64_t expected_current_version = 0;
  std::string expected_content_digest;
  std::string expected_review_token;
  std::vector<std::string> sensitive_selection_ids;
  std::string changelog;
};

// One file of a review, asked for with what the review was built from.
struct PreviewPushChangeInput {
  ID profile_id;
  int64_t expected_current_version = 0;
  std::string expected_review_token;
  std::vector<std::string> sensitive_selection_ids;
  std::string path;
};

struct ResetPublishedProfileLinkInput {
  ID profile_id;
  std::string expected_published_profile_id;
  int64_t expected_base_version = 0;
};

struct PushResetReview {
  std::string problem = "The Published Profile linked to this local Profile is no longer available.";
  std::string implication =
      "Resetting disconnects only this local Profile. Its files stay in place. No server data or other local copies "
      "are deleted or altered. This Profile will no longer pull or publish versions through that link; its next "
      "publish creates a new Published Profile starting at Profile version 1.";
  std::string confirmation_label =
      "I understand that this Profile\u2019s next publish creates a new Published Profile.";
  std::string button_label = "Reset and review as new";
};
TW_JSON_FIELDS(PushResetReview, base::json::Field("problem", &PushResetReview::problem),
               base::json::Field("implication", &PushResetReview::implication),
               base::json::Field("confirmationLabel", &PushResetReview::confirmation_label),
               base::json::Field("buttonLabel", &PushResetReview::button_label))

// The review page, or, when the linked Published Profile is gone, the reset review (whose
// link the page reads from the Profile itself).
struct PushPreparation {
  std::optional<PushPreview> review;
  std::optional<PushResetReview> reset;
};
TW_JSON_FIELDS(PushPreparation, base::json::OmitEmpty("preview", &PushPreparation::review),
               base::json::OmitEmpty("reset", &PushPreparation::reset))

struct PullInput {
  std::string published_profile_id;
  int64_t version = 0;
  ID id;
  std::string name;
  std::string image;  // must stay empty: the image comes by the choice
  std::string emoji;
  std::string color;
  std::string image_choice;  // "published", "uploaded" or "none"
  const platform::imageasset::Prepared* upload = nullptr;
};

// "profile-first-publish:<Profile ID>:<32 hex>" for a new first publish.
base::Result<std::string> NewFirstPublishKey(std::string_view profile_id);
std::string VersionPushKey(std::string_view profile_id, int64_t expected_current_version, std::string_view changelog,
                           std::string_view artifact_digest);
// The record a push writes for the snapshot (changelog already trimmed).
base::Result<PendingPublish> NewPendingPublish(const PushInput& input, const PackageSnapshot& snapshot);

}  // namespace domain::profiles
