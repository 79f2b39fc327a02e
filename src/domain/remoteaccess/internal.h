#pragma once
// Pieces of the Manager shared by its files and tests: password text rules, the key derivation,
// the process-wide limit on derivations, the base64url and time forms of the state file.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http/handler.h"

namespace domain::remoteaccess::internal {

inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// NFC over every valid UTF-8 run (invalid bytes stay as they are and count one code point
// each), then the length rule: 15 to 128 code points.
base::Result<std::string> NormalizePassword(std::string_view password);
// Argon2id, 3 passes, 64 MiB, 4 lanes in parallel, 32 bytes.
base::Result<std::string> DeriveV1(std::string_view password, std::string_view salt);

// Two derivations at a time in the whole process; acquiring never waits.
bool AcquirePasswordWork();
void ReleasePasswordWork();

std::string Base64URL(std::string_view bytes);
// Strict: no padding, no other alphabet, no stray bits.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// RFC 3339 in UTC with the second's fraction to nanoseconds, trailing zeros dropped.
std::string FormatTime(base::SystemTime t);
std::optional<base::SystemTime> ParseTime(std::string_view text);

std::string Sha256(std::string_view bytes);

// Equal lengths compared over every byte, in a time that does not depend on where they differ;
// different lengths are unequal. Eight bytes at a time (CRYPTO_memcmp goes byte by byte, which
// cost a signed-in request more than the rest of its session look-up).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The stored form of a Browser session token's digest (Base64URL of the SHA-256 of its 32
// bytes): kTokenDigestChars characters.
inline constexpr size_t kTokenDigestChars = 43;
// The digest a token is stored under, written to `out`; false when `token` is not the Base64URL
// text of 32 bytes. Each thread remembers the last few tokens it was given with their digests
// (a digest is the token's alone: which session it names, and whether that one is still stored
// and unexpired, is read from the sessions on every request), compared in constant time.
bool TokenDigest(std::string_view token, std::array<char, kTokenDigestChars>& out);

// A Service login's return path: kept only when it is a plain local path (no scheme, host,
// backslash, control bytes, empty or dot segments); anything else gives "/".
std::string ServiceReturnPath(std::string_view next);
// The host part of the remote address, or all of it when it does not split.
std::string RequestSourceIP(const platform::http::Request& req);

}  // namespace domain::remoteaccess::internal
