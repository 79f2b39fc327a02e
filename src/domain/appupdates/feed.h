#pragma once
// The release feed client: one manifest endpoint per release channel, queried cumulatively (a
// "beta" user also sees stable releases, an "alpha" user all three), with the rules a release
// must meet to be offered, among them the publisher-signed release identity that binds
// version, channel and artifact digest together.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "domain/appupdates/owner.h"
#include "platform/httpclient/client.h"
#include "platform/webapp/updater/updater.h"

namespace domain::appupdates {

inline constexpr size_t kMaxManifestBytes = 8 << 20;
inline constexpr std::string_view kIdentityKey = "tarnwickRelease";
inline constexpr std::string_view kProduct = "tarnwick-desktop";
inline constexpr std::string_view kProviderName = "tarnwick-channels";

// The client of one channel's endpoint.
struct EndpointClient {
  std::string url;  // may hold {{platform}}, {{arch}}, {{version}}, {{channel}}
  Channel channel;
  platform::httpclient::Client http;

  // The manifest request: the release it offers to `current_version`, or none.
  base::Result<std::optional<platform::webapp::updater::Release>> Manifest(const base::Context& ctx,
                                                                           const std::string& current_version,
                                                                           const std::string& platform,
                                                                           const std::string& arch) const;
};

class ChannelProvider final : public platform::webapp::updater::Provider {
 public:
  // `http` is the template of every endpoint's client (30-minute limit added; tests add the
  // trust of their own server).
  static base::Result<std::shared_ptr<ChannelProvider>> New(const std::string& manifest_url,
                                                            std::function<Channel()> channel,
                                                            std::string_view public_key,
                                                            platform::httpclient::Client http = {});

  std::string Name() const override { return std::string(kProviderName); }
  base::Result<std::optional<platform::webapp::updater::Release>> Check(const base::Context& ctx,
                                                                        const std::string& current_version,
                                                                        const std::string& platform,
                                                                        const std::string& arch) override;
  base::Error Download(const base::Context& ctx, const platform::webapp::updater::Release& release,
                       const std::function<base::Error(std::string_view)>& out,
                       const std::function<void(int64_t, int64_t)>& progress) override;

  const EndpointClient& endpoint(const Channel& channel) const { return providers_.at(channel); }

 private:
  std::string key_;  // 32 bytes
  std::map<Channel, EndpointClient> providers_;
  std::function<Channel()> channel_;
};

// The channels a user of `effective` follows, in query order.
std::vector<Channel> QueriedChannels(const Channel& effective);

// Checks the signed identity in the release's metadata against its version, channel and digest.
base::Error VerifyReleaseIdentity(const platform::webapp::updater::Release& release, std::string_view key);

inline constexpr base::Sentinel kErrIdentityMismatch{"Desktop release identity does not match its publisher signature"};

}  // namespace domain::appupdates
