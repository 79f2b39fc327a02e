#include "platform/webapp/updater/verify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "platform/webapp/updater/ed25519.h"

namespace platform::webapp::updater {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey ReadPKIX(std::string_view bytes) {
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (bio == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return PKey(key);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size()));
  // Bytes after the DER structure make it something else.
  if (key != nullptr && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return PKey(key);
}

}  // namespace

base::Result<std::string> ParseEd25519PublicKey(std::string_view bytes) {
  if (bytes.size() == 32) return std::string(bytes);
  PKey key = ReadPKIX(bytes);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error::New("updater: not an Ed25519 public key");
  }
  std::string raw(32, '\0');
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 || n != 32) {
    return base::Error::New("updater: not an Ed25519 public key");
  }
  return raw;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()), 32));
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

base::Result<std::unique_ptr<Digester>> Digester::New(std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha256") {
    md = EVP_sha256();
  } else if (algorithm == "sha512") {
    md = EVP_sha512();
  } else {
    return base::Errorf("updater: unsupported digest algorithm {}", base::Quote(algorithm));
  }
  std::unique_ptr<Digester> d(new Digester());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return base::Error::New("updater: cannot start the digest");
  }
  d->ctx_ = ctx;
  return d;
}

Digester::~Digester() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Digester::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Digester::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

base::Result<std::string> DigestAlgorithmFor(std::string_view digest_algo, std::string_view signature_algo) {
  if (signature_algo == "ed25519ph") return std::string("sha512");
  if (digest_algo.empty() || digest_algo == "sha256") return std::string("sha256");
  if (digest_algo == "sha512") return std::string("sha512");
  return base::Errorf("updater: unsupported digest algorithm {}", base::Quote(digest_algo));
}

base::Error VerifyDigestAndSignature(std::string_view computed, std::string_view expected_digest,
                                     std::string_view signature_algo, std::string_view signature,
                                     std::string_view public_key) {
  if (!expected_digest.empty()) {
    if (expected_digest.size() != computed.size() ||
        CRYPTO_memcmp(expected_digest.data(), computed.data(), computed.size()) != 0) {
      return kErrDigestMismatch;
    }
  }
  if (signature.empty()) return {};
  if (signature_algo == "ed25519") {
    if (!VerifyEd25519(public_key, computed, signature)) return kErrBadSignature;
    return {};
  }
  if (signature_algo == "ed25519ph") {
    // The pre-hashed form signs a SHA-512 digest.
    if (computed.size() != 64) return base::Error::New("updater: Ed25519ph needs a 64-byte digest");
    if (!ed25519::VerifyWithPrefix(ed25519::PrehashPrefix(), public_key, computed, signature)) {
      return kErrBadSignature;
    }
    return {};
  }
  return base::Errorf("updater: unsupported signature algorithm {}", base::Quote(signature_algo));
}

}  // namespace platform::webapp::updater
