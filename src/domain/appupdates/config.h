#pragma once
// The update configuration built into the program: the stable manifest address and the
// publisher's Ed25519 public key, both settings of the build.

#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/appupdates/owner.h"

namespace domain::appupdates {

// The build settings (CMake cache values TW_UPDATE_MANIFEST_URL and TW_UPDATE_PUBLIC_KEY).
std::string_view EmbeddedManifestURL();
std::string_view EmbeddedPublicKey();

base::Result<Config> ConfiguredUpdates(const std::string& current_version, const std::string& manifest_url,
                                       const std::string& public_key_base64);
// ConfiguredUpdates with the two build settings.
base::Result<Config> EmbeddedConfig(const std::string& current_version);

bool ValidEd25519PublicKey(std::string_view bytes);
// The 32 key bytes of a raw key or a PKIX key in PEM or DER.
base::Result<std::string> ReleasePublicKey(std::string_view bytes);

// Standard base64; `padded` requires the padding, otherwise it may be left out.
base::Result<std::string> DecodeBase64(std::string_view text, bool padded);

}  // namespace domain::appupdates
