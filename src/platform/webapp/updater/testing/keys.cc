/*
 * Makes Ed25519 key pairs, signatures, digests and Base64 text for tests. NewKeyPair draws a
 * random seed and derives every public form from it; the signing functions need only that seed.
 * Plain signatures come from OpenSSL, pre-hashed ones from the ed25519 code.
 */
#include "platform/webapp/updater/testing/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "platform/webapp/updater/ed25519.h"

namespace platform::webapp::updater::testing {
namespace {

std::string Digest(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The caller must free the result. Exactly 32 bytes are read, so the seed must be filled first.
EVP_PKEY* PrivateKey(const KeyPair& key) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(key.seed.data()), 32);
}

}  // namespace

KeyPair NewKeyPair() {
  KeyPair k;
  k.seed.resize(32);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k.seed.data()), 32) != 1) std::abort();
  EVP_PKEY* pkey = PrivateKey(k);
  k.public_key.resize(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(k.public_key.data()), &n);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  k.public_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, which is why OPENSSL_free follows.
  int der_len = i2d_PUBKEY(pkey, &der);
  k.public_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  EVP_PKEY_free(pkey);
  return k;
}

std::string SignEd25519(const KeyPair& key, std::string_view message) {
  EVP_PKEY* pkey = PrivateKey(key);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  // No digest is named because Ed25519 hashes the message itself.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return sig;
}

// Expects the raw 64-byte digest, not the message; nothing here hashes it beforehand.
std::string SignEd25519ph(const KeyPair& key, std::string_view sha512_digest) {
  return ed25519::SignWithPrefix(ed25519::PrehashPrefix(), key.seed, sha512_digest);
}

std::string Sha256(std::string_view data) { return Digest(data, EVP_sha256()); }
std::string Sha512(std::string_view data) { return Digest(data, EVP_sha512()); }

std::string Base64(std::string_view data) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes. Four input bytes need 9, and the
  // returned length 8 trims it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace platform::webapp::updater::testing
