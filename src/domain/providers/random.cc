#include <cstddef>

#include "base/check.h"
#include "base/format.h"
#include "base/random.h"
#include "domain/providers/internal.h"

namespace domain::providers {

namespace {

void Fill(unsigned char* b, size_t n) { BASE_CHECK(!base::RandomBytes({b, n})); }

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  Fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string NewJobID() {
  unsigned char b[6];
  Fill(b, sizeof b);
  return fmt::format("job-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace domain::providers
