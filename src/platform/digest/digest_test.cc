/*
 * Checks one-shot SHA-256 against fixed digests, then the streaming form against the one-shot.
 */
#include "platform/digest/digest.h"

#include <gtest/gtest.h>

namespace platform::digest {
namespace {

TEST(DigestTest, KnownSha256Values) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DigestTest, PiecesGiveTheWholeDigest) {
  Sha256Stream s;
  // Hex() finalizes a copy of the context, so the updates below still count.
  EXPECT_EQ(s.Hex(), Sha256Hex(""));
  s.Update("a");
  // An empty piece leaves the digest unchanged.
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(s.Hex(), Sha256Hex("abc"));
}

}  // namespace
}  // namespace platform::digest
