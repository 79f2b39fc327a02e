#pragma once
// Pictures made in the tests themselves, with the real encoders.

#include <gif_lib.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/imageasset/codec.h"

namespace platform::imageasset::testing {

// A smooth gradient, opaque unless `alpha` is set (then the left half fades out).
inline internal::Image Gradient(int width, int height, bool alpha = false) {
  internal::Image image = internal::Image::Transparent(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = static_cast<uint8_t>((x + y) & 255);
      p[3] = alpha && x < width / 2 ? static_cast<uint8_t>(x * 255 / std::max(1, width / 2)) : 255;
    }
  }
  return image;
}

// Random pixels: compresses badly on purpose.
inline internal::Image Noise(int width, int height, unsigned seed = 1) {
  internal::Image image = internal::Image::Transparent(width, height);
  std::mt19937 rng(seed);
  for (uint8_t& b : image.pix) b = static_cast<uint8_t>(rng());
  return image;
}

inline std::string PNG(const internal::Image& image) { return MUST(internal::EncodePNG(image)); }
inline std::string JPEG(const internal::Image& image) { return MUST(internal::EncodeJPEG(image, 90)); }

inline std::string WebP(const internal::Image& image) {
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(image.pix.data(), image.width, image.height, image.width * 4, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

struct GifFrame {
  int left, top, width, height;
  int color;  // palette index filling the frame: 0 red, 1 green, 2 blue, 3 transparent
};

// A GIF with a four-colour palette (index 3 transparent) and one frame per entry.
inline std::string GIF(int screen_width, int screen_height, const std::vector<GifFrame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
        return n;
      },
      &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screen_width, screen_height, 2, 0, map);
  for (const GifFrame& f : frames) {
    GifByteType gce[4] = {1, 0, 0, 3};  // transparent colour index 3
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    std::vector<GifPixelType> row(f.width, static_cast<GifPixelType>(f.color));
    for (int y = 0; y < f.height; ++y) EGifPutLine(gif, row.data(), f.width);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// The first bytes of a PNG that declares `width` x `height` and holds nothing else.
inline std::string PNGHeaderOnly(uint32_t width, uint32_t height) {
  std::string s = "\x89PNG\r\n\x1a\n";
  auto be = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  be(13);
  s += "IHDR";
  be(width);
  be(height);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  be(0);  // CRC, never checked before the pixel count is
  return s;
}

}  // namespace platform::imageasset::testing

namespace platform::imageasset::testing {

// An interlaced GIF one pixel wide whose row y has palette colour y % 3 (red, green, blue).
inline std::string InterlacedGIF(int height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
        return n;
      },
      &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, 1, height, 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, 1, height, true, nullptr);
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < height; y += kStep[pass]) {
      GifPixelType px = static_cast<GifPixelType>(y % 3);
      EGifPutLine(gif, &px, 1);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace platform::imageasset::testing
