#pragma once
// Content digests as the files name them: SHA-256 in 64 lowercase hexadecimal characters.

#include <string>
#include <string_view>

namespace platform::digest {

std::string Sha256Hex(std::string_view data);
// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

// The same digest over data that arrives in pieces (a download hashed while it streams).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view piece);
  // The digest of everything given so far, in 64 lowercase hexadecimal characters.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace platform::digest
