#pragma once
// The account service's Published Profile routes: publish a first version, push a further one,
// read the catalog, inspect the current version and download one version with its package.
// Every refusal becomes an error with the service's code and a guidance sentence for the user;
// the three refusals callers act on are joined with the caller's sentinels. The client keeps
// no state beyond its settings, never retries and never follows a redirect (a redirect is a
// refusal like any other non-2xx answer).
//
//   auto client = TRY(accountapi::Client::New({.base_url = "https://accounts.example", .app_version = "1.4.0"}));
//   accountapi::PublishedVersion current = TRY(client->InspectCurrent(ctx, accountapi::NoCredential(), id));
//
// Presentations and manifests of versions are the Profiles package records; the client keeps
// a version's manifest as the JSON it received, for the caller to decode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/httpclient/client.h"

namespace platform::accountapi {

inline constexpr std::string_view kRoutePrefix = "/api/desktop/v1/profiles";
inline constexpr std::string_view kImagePrefix = "/api/desktop/v1/profile-images/";
inline constexpr std::string_view kPackageMediaType = "application/vnd.tarnwick.profile+zip";

// Reply caps, in bytes.
inline constexpr int64_t kReceiptCap = 65536;
inline constexpr int64_t kCatalogCap = 524288;
inline constexpr int64_t kVersionCap = 2097152;
inline constexpr int64_t kErrorBodyCap = 1048576;
inline constexpr int64_t kPackageCap = 71303168;

inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeStale = "stale_profile_version";
inline constexpr std::string_view kCodeUpgrade = "client_upgrade_required";
inline constexpr std::string_view kCodeIdempotencyConflict = "idempotency_conflict";
inline constexpr std::string_view kCodeUnavailable = "server_unavailable";

// The sentinels the three recognised refusals are joined with. The Profiles code passes its
// own, so that it tests them by identity; these stand in when a caller gives none.
inline constexpr base::Sentinel kErrNeedsAppUpdate{"profiles: newer Published Profile package requires an app update"};
inline constexpr base::Sentinel kErrAdvanced{"profiles: Published Profile advanced after review"};
inline constexpr base::Sentinel kErrUnavailable{"profiles: Published Profile is unavailable"};

struct Sentinels {
  const base::Sentinel* needs_app_update = &kErrNeedsAppUpdate;
  const base::Sentinel* advanced = &kErrAdvanced;
  const base::Sentinel* unavailable = &kErrUnavailable;
};

struct Presentation {
  std::string name;
  std::string image;
  std::string emoji;
  std::string color;
  friend bool operator==(const Presentation&, const Presentation&) = default;
};
TW_JSON_FIELDS(Presentation, base::json::Field("name", &Presentation::name),
               base::json::OmitEmpty("image", &Presentation::image),
               base::json::OmitEmpty("emoji", &Presentation::emoji), base::json::Field("color", &Presentation::color))

struct PublishReceipt {
  std::string published_profile_id;
  int64_t version = 0;
  int64_t package_format = 0;
  std::string content_digest;
  std::string request_id;
  std::string server_time;  // RFC 3339
  friend bool operator==(const PublishReceipt&, const PublishReceipt&) = default;
};
TW_JSON_FIELDS(PublishReceipt, base::json::Field("published_profile_id", &PublishReceipt::published_profile_id),
               base::json::Field("version", &PublishReceipt::version),
               base::json::Field("package_format", &PublishReceipt::package_format),
               base::json::Field("content_digest", &PublishReceipt::content_digest),
               base::json::Field("request_id", &PublishReceipt::request_id),
               base::json::Field("server_time", &PublishReceipt::server_time))

struct PublishedVersion {
  std::string published_profile_id;
  int64_t version = 0;
  int64_t package_format = 0;
  Presentation presentation;
  std::string changelog;
  base::json::RawMessage manifest;  // the package manifest record, as received
  std::string content_digest;
  int64_t package_size = 0;
  std::string published_at;  // RFC 3339
};
TW_JSON_FIELDS(PublishedVersion, base::json::Field("published_profile_id", &PublishedVersion::published_profile_id),
               base::json::Field("version", &PublishedVersion::version),
               base::json::Field("package_format", &PublishedVersion::package_format),
               base::json::Field("presentation", &PublishedVersion::presentation),
               base::json::Field("changelog", &PublishedVersion::changelog),
               base::json::Field("manifest", &PublishedVersion::manifest),
               base::json::Field("content_digest", &PublishedVersion::content_digest),
               base::json::Field("package_size", &PublishedVersion::package_size),
               base::json::Field("published_at", &PublishedVersion::published_at))

struct PublishedProfile {
  std::string id;
  Presentation presentation;
  int64_t current_version = 0;
  std::string current_version_label;
  std::string current_changelog;
};
TW_JSON_FIELDS(PublishedProfile, base::json::Field("id", &PublishedProfile::id),
               base::json::Field("presentation", &PublishedProfile::presentation),
               base::json::Field("current_version", &PublishedProfile::current_version),
               base::json::Field("current_version_label", &PublishedProfile::current_version_label),
               base::json::Field("current_changelog", &PublishedProfile::current_changelog))

struct PublishedCatalogPage {
  std::vector<PublishedProfile> profiles;
  std::string next_cursor;  // empty on the last page
};
TW_JSON_FIELDS(PublishedCatalogPage, base::json::Field("profiles", &PublishedCatalogPage::profiles),
               base::json::OmitEmpty("next_cursor", &PublishedCatalogPage::next_cursor))

// One version's record and its package archive exactly as received.
struct Download {
  PublishedVersion version;
  std::string artifact;
};

// The publish command, the first part of a publish body.
struct PublishCommand {
  int64_t expected_current_version = 0;  // left out when 0
  std::string changelog;
};
TW_JSON_FIELDS(PublishCommand,
               base::json::OmitEmpty("expected_current_version", &PublishCommand::expected_current_version),
               base::json::Field("changelog", &PublishCommand::changelog))

// A refusal of the service: "Tarnwick server returned <code>".
class ServerError final : public base::ErrorNode {
 public:
  ServerError(long status, std::string code, std::string guidance)
      : status_(status), code_(std::move(code)), guidance_(std::move(guidance)) {}
  void Format(std::string& out) const override;
  long status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& guidance() const { return guidance_; }

 private:
  long status_;
  std::string code_;
  std::string guidance_;
};

// The sentence a user is shown for a service code.
std::string_view GuidanceFor(std::string_view code);

// How a request proves who sends it. The default adds nothing; whatever an implementation
// adds is never logged.
class RequestCredential {
 public:
  virtual ~RequestCredential() = default;
  // Appends header lines ("Name: value") for one request.
  virtual base::Error AddHeaders(const base::Context& ctx, std::vector<std::string>& headers) const {
    (void)ctx;
    (void)headers;
    return {};
  }
};
const RequestCredential& NoCredential();

struct Settings {
  std::string base_url;
  std::string app_version;
  std::string distribution = "desktop";
  std::string platform = "linux";  // "darwin", "windows" or "linux"; anything else sends nothing
  std::string deployment;
  std::string launcher_version;
  // Transport settings (test certificates, connect-to entries); redirects are never followed.
  httpclient::Client http;
  Sentinels sentinels;
};

class Client {
 public:
  // Errors: "Tarnwick server URL is invalid", "Tarnwick app version is required".
  static base::Result<std::unique_ptr<Client>> New(Settings settings);

  base::Result<PublishedCatalogPage> Catalog(const base::Context& ctx, const RequestCredential& credential,
                                             std::string_view cursor) const;
  base::Result<accountapi::Download> Download(const base::Context& ctx, const RequestCredential& credential,
                                              std::string_view published_profile_id, int64_t version) const;
  base::Result<PublishedVersion> InspectCurrent(const base::Context& ctx, const RequestCredential& credential,
                                                std::string_view published_profile_id) const;
  base::Result<PublishReceipt> Publish(const base::Context& ctx, const RequestCredential& credential,
                                       std::string_view archive, std::string_view changelog,
                                       std::string_view idempotency_key) const;
  base::Result<PublishReceipt> PushVersion(const base::Context& ctx, const RequestCredential& credential,
                                           std::string_view published_profile_id, std::string_view archive,
                                           int64_t expected_current_version, std::string_view changelog,
                                           std::string_view idempotency_key) const;

  // "scheme://host[:port]".
  const std::string& base_url() const { return base_url_; }
  // The report headers sent with every request, as header lines.
  const std::vector<std::string>& report_headers() const { return report_headers_; }

 private:
  struct Request;
  explicit Client(Settings settings, std::string base_url, std::vector<std::string> report_headers);
  base::Error Exchange(const base::Context& ctx, const RequestCredential& credential, const Request& request,
                       std::string& body) const;
  base::Error MapError(base::Error err) const;
  base::Result<PublishedVersion> FetchVersion(const base::Context& ctx, const RequestCredential& credential,
                                              std::string route) const;
  base::Result<PublishReceipt> SendPublish(const base::Context& ctx, const RequestCredential& credential,
                                           std::string route, const PublishCommand& command, std::string_view archive,
                                           std::string_view idempotency_key) const;

  const Settings settings_;
  const std::string base_url_;
  const std::vector<std::string> report_headers_;
};

// The publish body: a "command" field (the command's JSON and a newline) and the "package"
// file, as multipart form data; returns the body and its Content-Type.
base::Result<std::pair<std::string, std::string>> EncodePublishBody(const PublishCommand& command,
                                                                    std::string_view archive);

}  // namespace platform::accountapi
