/*
 * Builds an X.509 certificate signed with its own freshly generated key and returns both as PEM
 * text. SelfSigned fills in the fields, adds the extensions through AddExt, signs last and reads
 * the PEM out of memory BIOs with BioText. The unique_ptr aliases free the key, certificate and
 * BIOs on early returns too.
 */
#include "platform/tlscert/selfsigned.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/format.h"

namespace platform::tlscert {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The bytes stay owned by the BIO and carry no terminating NUL, hence the copy by length.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a duplicate, so ext is still ours to free whether or not this succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

base::Result<Certificate> SelfSigned(const std::string& dns_name, const std::vector<std::string>& ip_addresses) {
  if (dns_name.empty() || dns_name.find_first_of(",\n\r") != std::string::npos) {
    return base::Errorf("tlscert: invalid name {}", base::Quote(dns_name));
  }
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Error::New("tlscert: generate key failed");
  Cert cert(X509_new());
  // Versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Keeps the top bit clear, so 0xff becomes 0x7f and DER needs no leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1,
                             -1, 0);
  // Copies the subject, so the CN must already be in it.
  X509_set_issuer_name(cert.get(), name);
  std::string san = "DNS:" + dns_name;
  for (const auto& ip : ip_addresses) san += ",IP:" + ip;
  if (!AddExt(cert.get(), NID_subject_alt_name, san) ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth")) {
    return base::Error::New("tlscert: certificate extensions failed");
  }
  // The signature covers all fields and extensions, so nothing may change after it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Error::New("tlscert: signing failed");
  Bio cb(BIO_new(BIO_s_mem()));
  Bio kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error::New("tlscert: PEM encoding failed");
  }
  return Certificate{BioText(cb.get()), BioText(kb.get())};
}

}  // namespace platform::tlscert
