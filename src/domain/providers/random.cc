#include <cstddef>

#include "base/check.h"
#include "base/format.h"
#include "base/random.h"
#include "domain/providers/internal.h"

namespace domain::providers {

namespace {

void Fill(unsigned char* b, size_t n) { BASE_CHECK(!base::RandomBytes({b, n})); }

}  // namespace

std::string NewUUID() { return base::RandomUUID(); }

std::string NewJobID() {
  unsigned char b[6];
  Fill(b, sizeof b);
  return fmt::format("job-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

}  // namespace domain::providers
