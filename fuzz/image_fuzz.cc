// The image probe and the WebP container checks over arbitrary bytes: no crash, no read
// outside the input, and what they accept keeps its promises (a first frame inside its
// canvas, a previewable image within the pixel bound).

#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "domain/referencedfiles/internal.h"

#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace domain::referencedfiles::internal;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesReader reader(bytes);

  auto inspection = InspectWebP(reader, size);
  if (inspection.ok() && inspection->animation) {
    const WebPAnimation& a = *inspection->animation;
    FUZZ_CHECK(uint64_t{a.frame_x} + a.frame_width <= a.canvas_width);
    FUZZ_CHECK(uint64_t{a.frame_y} + a.frame_height <= a.canvas_height);
    FUZZ_CHECK(a.frame_offset + a.frame_length <= size);
    auto first = FirstFrameFile(reader, a);
    FUZZ_CHECK(first.ok());
  }

  auto probe = ProbeImage(reader, size);
  if (probe.ok()) {
    FUZZ_CHECK(probe->width >= 1 && probe->height >= 1);
    if (probe->previewable) {
      FUZZ_CHECK(static_cast<uint64_t>(probe->width) * static_cast<uint64_t>(probe->height) <= kMaxImagePixels);
    }
    if (probe->format == "webp") FUZZ_CHECK(inspection.ok());
  }
  return 0;
}
