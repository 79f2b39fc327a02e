#pragma once
// The pixel layer under managed images: header reading, decoders, encoders, resampling and
// compositing. Only codec.cc and resample.cc see the C libraries; this header stays light.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::imageasset::internal {

enum class Format { kGIF, kJPEG, kPNG, kWebP };

// "gif", "jpeg", "png", "webp".
std::string_view FormatName(Format format);

// Format and declared size, read without decoding any pixel.
struct Header {
  Format format;
  int64_t width = 0;
  int64_t height = 0;
};
std::optional<Header> ReadHeader(std::string_view data);

// 8-bit non-premultiplied RGBA, rows top to bottom, placed at (left, top).
struct Image {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4

  static Image Transparent(int width, int height);
  uint8_t* At(int x, int y) { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* At(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
  bool Opaque() const;
};

struct Decoded {
  Format format;
  Image image;           // for a GIF, its first frame at the frame's own bounds
  int screen_width = 0;  // the logical screen (the picture's size for other formats)
  int screen_height = 0;
};

// Decodes the whole picture: the first frame for a GIF, the first frame composited on its
// canvas for an animated WebP. A JPEG may come back reduced by its DCT scaling, but never
// below `min_width` x `min_height` (pass its full size to get it whole). The error says why
// in the library's words; callers wrap it.
base::Result<Decoded> Decode(std::string_view data, int min_width, int min_height);

// PNG at the encoder's default compression (RGB when every pixel is opaque, else RGBA).
base::Result<std::string> EncodePNG(const Image& image);
// Baseline JPEG with 4:2:0 chroma subsampling; alpha is dropped.
base::Result<std::string> EncodeJPEG(const Image& image, int quality);

// Resamples the whole of `src` into a new transparent width x height canvas at the origin
// with the Catmull-Rom cubic filter (support 2), composited over the canvas.
Image Resize(const Image& src, int width, int height);

// Porter-Duff "over": draws `src` at its own (left, top) onto `dst`, clipped to `dst`.
void DrawOver(Image& dst, const Image& src);

}  // namespace platform::imageasset::internal
