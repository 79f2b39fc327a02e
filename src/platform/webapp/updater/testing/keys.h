#pragma once
// Release keys and signatures for tests: a fresh Ed25519 key pair per test, and the digests and
// signatures a publisher would put into a manifest.

#include <string>
#include <string_view>

namespace platform::webapp::updater::testing {

struct KeyPair {
  std::string seed;        // 32 bytes
  std::string public_key;  // 32 bytes
  std::string public_pem;  // PKIX PEM text
  std::string public_der;  // PKIX DER bytes
};

KeyPair NewKeyPair();
std::string SignEd25519(const KeyPair& key, std::string_view message);
// Ed25519ph over a SHA-512 digest.
std::string SignEd25519ph(const KeyPair& key, std::string_view sha512_digest);
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);
std::string Base64(std::string_view data);  // standard, padded

}  // namespace platform::webapp::updater::testing
