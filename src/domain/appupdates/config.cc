#include "domain/appupdates/config.h"

#include <chrono>

#include "platform/httpclient/url.h"
#include "platform/webapp/updater/verify.h"

#ifndef TW_UPDATE_MANIFEST_URL
#define TW_UPDATE_MANIFEST_URL "https://updates.tarnwick.invalid/api/desktop/v1/updates/stable"
#endif
#ifndef TW_UPDATE_PUBLIC_KEY
#define TW_UPDATE_PUBLIC_KEY ""
#endif

namespace domain::appupdates {

std::string_view EmbeddedManifestURL() { return TW_UPDATE_MANIFEST_URL; }
std::string_view EmbeddedPublicKey() { return TW_UPDATE_PUBLIC_KEY; }

base::Result<std::string> DecodeBase64(std::string_view text, bool padded) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (padded ? text.size() % 4 != 0 : (pad > 0 && text.size() % 4 != 0) || body.size() % 4 == 1) {
    return base::Error::New("illegal base64 data");
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value(c);
    if (v < 0) return base::Error::New("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over must be zero, so that one text stands for one byte string.
  if ((acc & ((1u << bits) - 1)) != 0) return base::Error::New("illegal base64 data");
  return out;
}

base::Result<std::string> ReleasePublicKey(std::string_view bytes) {
  auto key = platform::webapp::updater::ParseEd25519PublicKey(bytes);
  if (!key.ok()) return base::Error::New("invalid Desktop release identity public key");
  return *key;
}

bool ValidEd25519PublicKey(std::string_view bytes) { return ReleasePublicKey(bytes).ok(); }

base::Result<Config> ConfiguredUpdates(const std::string& current_version, const std::string& manifest_url,
                                       const std::string& public_key_base64) {
  if (manifest_url.empty() || public_key_base64.empty()) {
    return base::Error::New("production Application update manifest and public key are not embedded");
  }
  auto url = platform::httpclient::ParseURL(manifest_url);
  if (!url.ok() || url->scheme != "https" || url->host.empty() || url->has_user_info) {
    return base::Error::New("embedded Application update manifest URL must be public HTTPS");
  }
  auto pem = DecodeBase64(public_key_base64, true);
  if (!pem.ok() || !ValidEd25519PublicKey(*pem)) {
    return base::Error::New(
        "embedded Application update public key must be standard base64 encoding of an Ed25519 public-key file");
  }
  Config c;
  c.enabled = true;
  c.manifest_url = manifest_url;
  c.public_key = *pem;
  c.current_version = current_version;
  c.check_interval = std::chrono::hours(6);
  c.no_feed = url->host == "invalid" || url->host.ends_with(".invalid");
  return c;
}

base::Result<Config> EmbeddedConfig(const std::string& current_version) {
  return ConfiguredUpdates(current_version, std::string(EmbeddedManifestURL()), std::string(EmbeddedPublicKey()));
}

}  // namespace domain::appupdates
