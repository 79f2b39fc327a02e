#include "domain/appupdates/feed.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "domain/appupdates/config.h"
#include "platform/httpclient/url.h"
#include "platform/semver/semver.h"
#include "platform/webapp/updater/verify.h"

namespace domain::appupdates {
namespace {

namespace updater = platform::webapp::updater;
namespace httpclient = platform::httpclient;
namespace semver = platform::semver;
using base::strings::ToLowerASCII;

struct ManifestArtifact {
  std::string url;
  std::string filename;
  std::string filetype;
  int64_t size = 0;
  std::string platform;
  std::string arch;
  std::string digest_algo;
  std::string digest;
  std::string signature_algo;
  std::string signature;
};
TW_JSON_FIELDS(ManifestArtifact, base::json::Field("url", &ManifestArtifact::url),
               base::json::Field("filename", &ManifestArtifact::filename),
               base::json::Field("filetype", &ManifestArtifact::filetype),
               base::json::Field("size", &ManifestArtifact::size),
               base::json::Field("platform", &ManifestArtifact::platform),
               base::json::Field("arch", &ManifestArtifact::arch),
               base::json::Field("digestAlgo", &ManifestArtifact::digest_algo),
               base::json::Field("digest", &ManifestArtifact::digest),
               base::json::Field("signatureAlgo", &ManifestArtifact::signature_algo),
               base::json::Field("signature", &ManifestArtifact::signature))

struct ManifestDoc {
  int64_t schema_version = 0;
  std::string version;
  std::string channel;
  std::string name;
  std::string notes;
  std::string published_at;
  std::vector<ManifestArtifact> artifacts;
  std::map<std::string, base::json::Value> metadata;
};
TW_JSON_FIELDS(ManifestDoc, base::json::Field("schemaVersion", &ManifestDoc::schema_version),
               base::json::Field("version", &ManifestDoc::version), base::json::Field("channel", &ManifestDoc::channel),
               base::json::Field("name", &ManifestDoc::name), base::json::Field("notes", &ManifestDoc::notes),
               base::json::Field("publishedAt", &ManifestDoc::published_at),
               base::json::Field("artifacts", &ManifestDoc::artifacts),
               base::json::Field("metadata", &ManifestDoc::metadata))

struct Identity {
  std::string payload;
  std::string signature;
};
TW_JSON_FIELDS(Identity, base::json::Field("Payload", &Identity::payload),
               base::json::Field("Signature", &Identity::signature))

struct IdentityArtifact {
  std::string platform;
  std::string arch;
  std::string digest_algo;
  std::string digest;
};
TW_JSON_FIELDS(IdentityArtifact, base::json::Field("Platform", &IdentityArtifact::platform),
               base::json::Field("Arch", &IdentityArtifact::arch),
               base::json::Field("DigestAlgo", &IdentityArtifact::digest_algo),
               base::json::Field("Digest", &IdentityArtifact::digest))

struct IdentityPayload {
  int64_t schema_version = 0;
  std::string product;
  std::string version;
  std::string channel;
  std::vector<IdentityArtifact> artifacts;
};
TW_JSON_FIELDS(IdentityPayload, base::json::Field("schemaVersion", &IdentityPayload::schema_version),
               base::json::Field("Product", &IdentityPayload::product),
               base::json::Field("Version", &IdentityPayload::version),
               base::json::Field("Channel", &IdentityPayload::channel),
               base::json::Field("Artifacts", &IdentityPayload::artifacts))

std::string Canonical(std::string_view name) {
  std::string n = ToLowerASCII(name);
  if (n == "macos" || n == "mac" || n == "osx") return "darwin";
  if (n == "win" || n == "win32" || n == "win64") return "windows";
  if (n == "i386" || n == "x86" || n == "ia32") return "386";
  if (n == "x86_64" || n == "x64") return "amd64";
  if (n == "aarch64") return "arm64";
  return n;
}

bool Matches(std::string_view offered, std::string_view wanted) {
  return offered.empty() || Canonical(offered) == Canonical(wanted);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::optional<base::SystemTime> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int yy = *y - (*mo <= 2 ? 1 : 0);
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + *d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *sec - offset;
  return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::seconds(secs) +
                                                                                 std::chrono::nanoseconds(nanos)));
}

std::string StripV(std::string v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  return v;
}

}  // namespace

std::vector<Channel> QueriedChannels(const Channel& effective) {
  if (effective == kChannelBeta) return {std::string(kChannelStable), std::string(kChannelBeta)};
  if (effective == kChannelAlpha) {
    return {std::string(kChannelStable), std::string(kChannelBeta), std::string(kChannelAlpha)};
  }
  return {std::string(kChannelStable)};
}

base::Result<std::shared_ptr<ChannelProvider>> ChannelProvider::New(const std::string& manifest_url,
                                                                    std::function<Channel()> channel,
                                                                    std::string_view public_key,
                                                                    httpclient::Client http) {
  auto provider = std::shared_ptr<ChannelProvider>(new ChannelProvider());
  provider->key_ = TRY(ReleasePublicKey(public_key));
  provider->channel_ = std::move(channel);
  http.timeout = std::chrono::minutes(30);
  http.follow_redirects = true;
  for (const Channel& c : Channels()) {
    EndpointClient e;
    e.channel = c;
    e.http = http;
    if (c == kChannelStable || manifest_url.find("{{channel}}") != std::string::npos) {
      e.url = manifest_url;
    } else {
      httpclient::URL u = TRY(httpclient::ParseURL(manifest_url));
      std::string dir = u.path.substr(0, u.path.rfind('/') == std::string::npos ? 0 : u.path.rfind('/'));
      u.path = dir + "/" + c;
      e.url = u.String();
    }
    provider->providers_.emplace(c, std::move(e));
  }
  return provider;
}

base::Result<std::optional<updater::Release>> EndpointClient::Manifest(const base::Context& ctx,
                                                                       const std::string& current_version,
                                                                       const std::string& platform,
                                                                       const std::string& arch) const {
  if (current_version.empty()) return base::Error::New("appupdates: the current version is empty");
  std::string target = url;
  std::multimap<std::string, std::string> added;
  for (auto [name, value] : std::initializer_list<std::pair<std::string_view, const std::string&>>{
           {"platform", platform}, {"arch", arch}, {"version", current_version}, {"channel", channel}}) {
    std::string placeholder = "{{" + std::string(name) + "}}";
    if (target.find(placeholder) != std::string::npos) {
      ReplaceAll(target, placeholder, httpclient::EscapePathSegment(value));
    } else {
      added.emplace(std::string(name), value);
    }
  }
  httpclient::URL u = TRY(httpclient::ParseURL(target));
  if (!added.empty()) {
    std::multimap<std::string, std::string> query = httpclient::DecodeQuery(u.raw_query);
    for (const auto& [k, v] : added) {
      query.erase(k);
      query.emplace(k, v);
    }
    u.has_query = true;
    u.raw_query = httpclient::EncodeQuery(query);
  }
  std::string request_url = u.String();

  std::string body;
  httpclient::Handlers handlers;
  handlers.on_body = [&](std::string_view piece) -> base::Error {
    // A longer body is cut here; a JSON text that goes on past the cut fails to decode.
    size_t room = kMaxManifestBytes - std::min(body.size(), kMaxManifestBytes);
    body.append(piece.substr(0, std::min(room, piece.size())));
    return {};
  };
  auto answer = TRY(httpclient::Get(ctx, request_url, {"Accept: application/json"}, http, handlers));
  if (answer.status == 204 || answer.status == 404) return std::optional<updater::Release>();
  if (answer.status < 200 || answer.status > 299) {
    return base::Errorf("appupdates: {} manifest answered HTTP {}", channel, answer.status);
  }
  ManifestDoc m;
  {
    base::json::Decoder decoder(body);
    auto value = decoder.Next();
    if (!value.ok()) return base::Wrap(value.error(), "appupdates: decode " + channel + " manifest");
    if (base::Error err = base::json::Decode(*value, m)) {
      return base::Wrap(err, "appupdates: decode " + channel + " manifest");
    }
  }
  if (m.schema_version > 1) {
    return base::Errorf("appupdates: {} manifest has schemaVersion {}, this build reads 1", channel, m.schema_version);
  }
  m.version = StripV(m.version);
  if (m.version.empty()) return base::Errorf("appupdates: {} manifest names no version", channel);
  if (!m.channel.empty() && !base::strings::EqualFoldASCII(m.channel, channel)) {
    return std::optional<updater::Release>();
  }
  if (semver::Compare("v" + m.version, "v" + current_version) <= 0) return std::optional<updater::Release>();

  const ManifestArtifact* chosen = nullptr;
  for (const ManifestArtifact& a : m.artifacts) {
    if (Matches(a.platform, platform) && Matches(a.arch, arch)) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr)
    return base::Errorf("appupdates: release {} has no artifact for {}/{}", m.version, platform, arch);
  if (chosen->url.empty()) return base::Errorf("appupdates: release {} artifact has no URL", m.version);
  std::string artifact_url = TRY(httpclient::ResolveReference(request_url, chosen->url));
  httpclient::URL resolved = TRY(httpclient::ParseURL(artifact_url));
  if (resolved.scheme != "http" && resolved.scheme != "https") {
    return base::Errorf("unsupported scheme {}", base::Quote(resolved.scheme));
  }

  updater::Release r;
  r.version = m.version;
  r.channel = m.channel;
  r.name = m.name;
  r.notes = m.notes;
  r.published_at = ParseRFC3339(m.published_at);
  r.artifact.file_name = chosen->filename;
  if (r.artifact.file_name.empty()) {
    std::string_view path = resolved.path;
    r.artifact.file_name =
        std::string(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  }
  r.artifact.file_type = ToLowerASCII(chosen->filetype);
  if (chosen->filetype.empty()) {
    size_t dot = r.artifact.file_name.rfind('.');
    r.artifact.file_type = dot == std::string::npos ? "" : ToLowerASCII(r.artifact.file_name.substr(dot + 1));
  }
  r.artifact.size = chosen->size;
  r.artifact.platform = platform;
  r.artifact.arch = arch;
  if (!chosen->digest.empty() || !chosen->signature.empty()) {
    updater::Verification v;
    v.digest_algo = ToLowerASCII(chosen->digest_algo);
    v.signature_algo = ToLowerASCII(chosen->signature_algo);
    if (!chosen->digest.empty()) {
      auto d = DecodeBase64(chosen->digest, false);
      if (!d.ok()) return base::Errorf("appupdates: release {} digest is not base64", m.version);
      v.digest = *d;
    }
    if (!chosen->signature.empty()) {
      if (v.signature_algo.empty())
        return base::Errorf("appupdates: release {} signature names no algorithm", m.version);
      auto s = DecodeBase64(chosen->signature, false);
      if (!s.ok()) return base::Errorf("appupdates: release {} signature is not base64", m.version);
      v.signature = *s;
    }
    r.verification = v;
  }
  r.metadata = m.metadata;
  r.metadata[std::string(updater::kArtifactURLKey)] = base::json::Value(artifact_url);
  return std::optional<updater::Release>(std::move(r));
}

base::Result<std::optional<updater::Release>> ChannelProvider::Check(const base::Context& ctx,
                                                                     const std::string& current_version,
                                                                     const std::string& platform,
                                                                     const std::string& arch) {
  std::optional<updater::Release> kept;
  for (const Channel& c : QueriedChannels(channel_())) {
    std::optional<updater::Release> found = TRY(providers_.at(c).Manifest(ctx, current_version, platform, arch));
    if (!found) continue;
    updater::Release& r = *found;
    if (!semver::Valid("v" + r.version))
      return base::Errorf("invalid Desktop release version {}", base::Quote(r.version));
    if (semver::PrereleaseClass("v" + r.version) != c) {
      return base::Errorf("Desktop release {} does not belong to {}", r.version, c);
    }
    if (!r.verification || r.verification->signature.size() != 64 ||
        (r.verification->signature_algo != "ed25519" && r.verification->signature_algo != "ed25519ph")) {
      return base::Errorf("Desktop release {} requires an Ed25519 publisher signature", r.version);
    }
    r.channel = c;
    TRY(VerifyReleaseIdentity(r, key_));
    if (!kept || semver::Compare("v" + r.version, "v" + kept->version) > 0) kept = std::move(r);
  }
  return kept;
}

base::Error ChannelProvider::Download(const base::Context& ctx, const updater::Release& release,
                                      const std::function<base::Error(std::string_view)>& out,
                                      const std::function<void(int64_t, int64_t)>& progress) {
  std::vector<Channel> followed = QueriedChannels(channel_());
  if (std::find(followed.begin(), followed.end(), release.channel) == followed.end()) {
    return base::Errorf("appupdates: release channel {} is no longer followed", base::Quote(release.channel));
  }
  auto url_it = release.metadata.find(std::string(updater::kArtifactURLKey));
  if (url_it == release.metadata.end() || !url_it->second.is_string() || url_it->second.as_string().empty()) {
    return base::Error::New("appupdates: the release names no artifact URL");
  }
  const EndpointClient& endpoint = providers_.at(release.channel);
  int64_t total = release.artifact.size;
  int64_t written = 0;
  httpclient::Handlers handlers;
  handlers.on_head = [&](const httpclient::Response& r) -> base::Error {
    if (r.status < 200 || r.status > 299)
      return base::Errorf("appupdates: artifact download answered HTTP {}", r.status);
    if (total == 0 && r.content_length > 0) total = r.content_length;
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> base::Error {
    TRY(out(piece));
    written += static_cast<int64_t>(piece.size());
    progress(written, total);
    return {};
  };
  auto answer =
      httpclient::Get(ctx, url_it->second.as_string(), {"Accept: application/octet-stream"}, endpoint.http, handlers);
  if (!answer.ok()) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return base::Errorf("appupdates: artifact download answered HTTP {}", answer->status);
  }
  return {};
}

base::Error VerifyReleaseIdentity(const updater::Release& release, std::string_view key) {
  auto it = release.metadata.find(std::string(kIdentityKey));
  if (it == release.metadata.end()) return kErrIdentityMismatch;
  Identity identity;
  if (base::json::Decode(it->second, identity)) return kErrIdentityMismatch;
  auto payload = DecodeBase64(identity.payload, true);
  auto signature = DecodeBase64(identity.signature, true);
  if (!payload.ok() || !signature.ok()) return kErrIdentityMismatch;
  if (!platform::webapp::updater::VerifyEd25519(key, *payload, *signature)) return kErrIdentityMismatch;
  IdentityPayload doc;
  if (base::json::Unmarshal(*payload, doc)) return kErrIdentityMismatch;
  if (doc.schema_version != 1 || doc.product != kProduct || doc.version != release.version ||
      doc.channel != release.channel) {
    return kErrIdentityMismatch;
  }
  if (!release.verification || release.verification->digest.empty()) return kErrIdentityMismatch;
  for (const IdentityArtifact& a : doc.artifacts) {
    auto digest = DecodeBase64(a.digest, true);
    if (!digest.ok()) continue;
    if (a.platform == release.artifact.platform && (a.arch.empty() || a.arch == release.artifact.arch) &&
        a.digest_algo == release.verification->digest_algo && *digest == release.verification->digest) {
      return {};
    }
  }
  return kErrIdentityMismatch;
}

}  // namespace domain::appupdates
