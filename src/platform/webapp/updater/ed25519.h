#pragma once
// Ed25519 verification over a domain prefix, for the pre-hashed form (Ed25519ph) that the
// installed OpenSSL does not offer. Plain Ed25519 goes through OpenSSL; this code is only the
// group arithmetic that verification needs, written on OpenSSL's big numbers.

#include <string>
#include <string_view>

namespace platform::webapp::updater::ed25519 {

// The dom2 prefix of Ed25519ph with an empty context.
std::string PrehashPrefix();

// Verifies a 64-byte signature of `message` under the 32-byte public key, where the signed
// hash is SHA-512(prefix || R || A || message). An empty prefix is plain Ed25519.
bool VerifyWithPrefix(std::string_view prefix, std::string_view public_key, std::string_view message,
                      std::string_view signature);

// Signs with the 32-byte seed; for tests that need Ed25519ph signatures (OpenSSL cannot make
// them either). Returns the 64-byte signature, or empty on failure.
std::string SignWithPrefix(std::string_view prefix, std::string_view seed, std::string_view message);
// The public key of a seed.
std::string PublicKeyOf(std::string_view seed);

}  // namespace platform::webapp::updater::ed25519
