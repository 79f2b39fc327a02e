#pragma once
// The checks a downloaded artifact passes before anything uses it: its digest, computed while
// it is written, and the publisher's signature over that digest.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform::webapp::updater {

// An Ed25519 public key given as 32 raw bytes, or as a PKIX key in PEM or DER; the 32 key
// bytes, or an error.
base::Result<std::string> ParseEd25519PublicKey(std::string_view bytes);

// Plain Ed25519 (OpenSSL).
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// SHA-256 or SHA-512 over bytes fed in pieces.
class Digester {
 public:
  // "sha256" or "sha512"; anything else fails.
  static base::Result<std::unique_ptr<Digester>> New(std::string_view algorithm);
  ~Digester();
  void Update(std::string_view bytes);
  // The digest bytes; the digester is spent afterwards.
  std::string Final();

 private:
  Digester() = default;
  void* ctx_ = nullptr;
};

// The digest algorithm an artifact is hashed with: SHA-512 for "ed25519ph" signatures and for
// "sha512", SHA-256 for "sha256" or none; an error for another algorithm.
base::Result<std::string> DigestAlgorithmFor(std::string_view digest_algo, std::string_view signature_algo);

// The expected digest (compared in constant time; empty: none given) and the signature over
// the computed digest (empty: none given) under the 32-byte key.
base::Error VerifyDigestAndSignature(std::string_view computed, std::string_view expected_digest,
                                     std::string_view signature_algo, std::string_view signature,
                                     std::string_view public_key);

inline constexpr base::Sentinel kErrDigestMismatch{"updater: artifact digest does not match the release"};
inline constexpr base::Sentinel kErrBadSignature{"updater: artifact signature does not verify"};

}  // namespace platform::webapp::updater
