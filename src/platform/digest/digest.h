#pragma once
// Content digests as the files name them: SHA-256 in 64 lowercase hexadecimal characters.

#include <string>
#include <string_view>

namespace platform::digest {

std::string Sha256Hex(std::string_view data);
// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

}  // namespace platform::digest
