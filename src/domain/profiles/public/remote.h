#pragma once
// What Profile distribution asks of the account service (publishing, pulling, update checks),
// and the client the composition root installs: the account-service client of
// platform/accountapi behind this interface, joined with the Profiles sentinels so that
// refusals are recognised by identity.

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/accountapi/client.h"

namespace domain::profiles {

inline constexpr base::Sentinel kErrPublishedProfileAdvanced{"profiles: Published Profile advanced after review"};
inline constexpr base::Sentinel kErrPublishedProfileUnavailable{"profiles: Published Profile is unavailable"};

class RemoteClient {
 public:
  virtual ~RemoteClient() = default;
  using Credential = platform::accountapi::RequestCredential;
  virtual base::Result<platform::accountapi::PublishedCatalogPage> Catalog(const base::Context& ctx,
                                                                           const Credential& credential,
                                                                           std::string_view cursor) = 0;
  virtual base::Result<platform::accountapi::Download> Download(const base::Context& ctx, const Credential& credential,
                                                                std::string_view published_profile_id,
                                                                int64_t version) = 0;
  virtual base::Result<platform::accountapi::PublishedVersion> InspectCurrent(
      const base::Context& ctx, const Credential& credential, std::string_view published_profile_id) = 0;
  virtual base::Result<platform::accountapi::PublishReceipt> Publish(const base::Context& ctx,
                                                                     const Credential& credential,
                                                                     std::string_view archive,
                                                                     std::string_view changelog,
                                                                     std::string_view idempotency_key) = 0;
  virtual base::Result<platform::accountapi::PublishReceipt> PushVersion(
      const base::Context& ctx, const Credential& credential, std::string_view published_profile_id,
      std::string_view archive, int64_t expected_current_version, std::string_view changelog,
      std::string_view idempotency_key) = 0;
};

// The account-service client for `settings` (its sentinels replaced by the Profiles ones).
// Errors: those of accountapi::Client::New.
base::Result<std::unique_ptr<RemoteClient>> NewAccountRemote(platform::accountapi::Settings settings);

}  // namespace domain::profiles
