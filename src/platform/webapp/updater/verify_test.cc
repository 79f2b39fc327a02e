#include "platform/webapp/updater/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/webapp/updater/ed25519.h"
#include "platform/webapp/updater/testing/keys.h"

namespace platform::webapp::updater {
namespace {

using base::testing::ErrorIs;
using base::testing::IsOk;
using testing::KeyPair;
using testing::NewKeyPair;

std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The group arithmetic behind Ed25519ph agrees with OpenSSL's Ed25519 both ways: what OpenSSL
// signs verifies here, and what this code signs OpenSSL verifies.
TEST(Ed25519Test, ArithmeticAgreesWithOpenSSL) {
  for (int i = 0; i < 4; ++i) {
    KeyPair key = NewKeyPair();
    EXPECT_EQ(ed25519::PublicKeyOf(key.seed), key.public_key);
    std::string message = "release digest " + std::to_string(i);
    std::string theirs = testing::SignEd25519(key, message);
    EXPECT_TRUE(ed25519::VerifyWithPrefix("", key.public_key, message, theirs));
    std::string ours = ed25519::SignWithPrefix("", key.seed, message);
    EXPECT_EQ(ours, theirs);  // Ed25519 signatures are deterministic
    EXPECT_TRUE(VerifyEd25519(key.public_key, message, ours));
    std::string flipped = theirs;
    flipped[i * 9] = static_cast<char>(flipped[i * 9] ^ 1);
    EXPECT_FALSE(ed25519::VerifyWithPrefix("", key.public_key, message, flipped));
    EXPECT_FALSE(ed25519::VerifyWithPrefix("", key.public_key, message + "x", theirs));
  }
}

TEST(Ed25519Test, PrehashedKnownAnswer) {
  std::string seed = Hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  std::string pub = Hex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  std::string sig =
      Hex("98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5aaa10b8c61e636"
          "062aaad11c2a26083406");
  std::string digest = testing::Sha512("abc");
  EXPECT_EQ(ed25519::PublicKeyOf(seed), pub);
  EXPECT_EQ(ed25519::SignWithPrefix(ed25519::PrehashPrefix(), seed, digest), sig);
  EXPECT_THAT(VerifyDigestAndSignature(digest, "", "ed25519ph", sig, pub), IsOk());
}

TEST(VerifyTest, DigestAndSignatureOverTheDigest) {
  KeyPair key = NewKeyPair();
  KeyPair other = NewKeyPair();
  std::string file = "the new image";
  std::string d256 = testing::Sha256(file), d512 = testing::Sha512(file);
  struct Case {
    const char* name;
    std::string computed, expected, algo, signature;
    const base::Sentinel* want;  // null: accepted
  };
  std::vector<Case> cases = {
      {"ed25519 over sha256", d256, d256, "ed25519", testing::SignEd25519(key, d256), nullptr},
      {"ed25519ph over sha512", d512, d512, "ed25519ph", testing::SignEd25519ph(key, d512), nullptr},
      {"digest mismatch", testing::Sha256("other"), d256, "ed25519", testing::SignEd25519(key, d256),
       &kErrDigestMismatch},
      {"signature by another key", d256, d256, "ed25519", testing::SignEd25519(other, d256), &kErrBadSignature},
      {"plain signature read as ph", d512, d512, "ed25519ph", testing::SignEd25519(key, d512), &kErrBadSignature},
      {"ph signature read as plain", d512, d512, "ed25519", testing::SignEd25519ph(key, d512), &kErrBadSignature},
      {"signature over the file, not the digest", d256, d256, "ed25519", testing::SignEd25519(key, file),
       &kErrBadSignature},
  };
  for (const Case& c : cases) {
    base::Error err = VerifyDigestAndSignature(c.computed, c.expected, c.algo, c.signature, key.public_key);
    if (c.want == nullptr) {
      EXPECT_THAT(err, IsOk()) << c.name;
    } else {
      EXPECT_THAT(err, ErrorIs(c.want)) << c.name;
    }
  }
  EXPECT_THAT(VerifyDigestAndSignature(d256, d256, "ed25519ph", "x", key.public_key),
              base::testing::ErrorText("updater: Ed25519ph needs a 64-byte digest"));
}

TEST(VerifyTest, PublicKeyForms) {
  KeyPair key = NewKeyPair();
  EXPECT_EQ(*ParseEd25519PublicKey(key.public_key), key.public_key);
  EXPECT_EQ(*ParseEd25519PublicKey(key.public_pem), key.public_key);
  std::string der = key.public_der;
  EXPECT_EQ(*ParseEd25519PublicKey(der), key.public_key);
  EXPECT_FALSE(ParseEd25519PublicKey(der + "x").ok());
  EXPECT_FALSE(ParseEd25519PublicKey("short").ok());
  EXPECT_FALSE(ParseEd25519PublicKey(
                   "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n")
                   .ok());
}

}  // namespace
}  // namespace platform::webapp::updater
