// Catmull-Rom resampling and Porter-Duff compositing on 8-bit non-premultiplied RGBA.
// Filtering runs on premultiplied values in float, so transparent pixels carry no colour into
// their neighbours; the result is composited over the (transparent) canvas and stored
// non-premultiplied again.

#include <algorithm>
#include <cmath>

#include "platform/imageasset/codec.h"

namespace platform::imageasset::internal {
namespace {

constexpr double kSupport = 2.0;

// The Catmull-Rom cubic (B = 0, C = 1/2) at distance t >= 0.
double CatmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

struct Contrib {
  int coord;
  float weight;  // already divided by the total weight of its destination
};

// For every destination column (or row), the source columns that feed it and their weights.
struct Distrib {
  std::vector<int> begin;  // destination -> first index in `contribs`; one extra at the end
  std::vector<Contrib> contribs;
};

Distrib MakeDistrib(int dst, int src) {
  Distrib d;
  double scale = static_cast<double>(src) / dst;
  double half_width = kSupport, arg_scale = 1.0;
  if (scale > 1) {
    // Shrinking: widen the kernel so that every source pixel is visited.
    half_width *= scale;
    arg_scale = 1 / scale;
  }
  d.begin.reserve(dst + 1);
  for (int x = 0; x < dst; ++x) {
    double center = (x + 0.5) * scale - 0.5;
    int lo = std::max(0, static_cast<int>(std::floor(center - half_width)));
    int hi = std::min(src, static_cast<int>(std::ceil(center + half_width)));
    size_t first = d.contribs.size();
    double total = 0;
    for (int c = lo; c < hi; ++c) {
      double t = std::abs((center - c) * arg_scale);
      if (t >= kSupport) continue;
      double w = CatmullRom(t);
      if (w == 0) continue;
      total += w;
      d.contribs.push_back({c, static_cast<float>(w)});
    }
    if (d.contribs.size() == first) {
      // A destination between source pixels that all weigh nothing: take the nearest.
      d.contribs.push_back({std::clamp(static_cast<int>(std::lround(center)), 0, src - 1), 1.0f});
      total = 1;
    }
    for (size_t i = first; i < d.contribs.size(); ++i)
      d.contribs[i].weight = static_cast<float>(d.contribs[i].weight / total);
    d.begin.push_back(static_cast<int>(first));
  }
  d.begin.push_back(static_cast<int>(d.contribs.size()));
  return d;
}

// Composites one premultiplied source pixel (components in 0..1) over a non-premultiplied
// 8-bit destination pixel.
void OverPixel(uint8_t* dst, float sr, float sg, float sb, float sa) {
  sa = std::clamp(sa, 0.0f, 1.0f);
  sr = std::clamp(sr, 0.0f, sa);
  sg = std::clamp(sg, 0.0f, sa);
  sb = std::clamp(sb, 0.0f, sa);
  float da = dst[3] / 255.0f;
  float keep = 1 - sa;
  float oa = sa + da * keep;
  if (oa <= 0) {
    dst[0] = dst[1] = dst[2] = dst[3] = 0;
    return;
  }
  float orr = sr + dst[0] / 255.0f * da * keep;
  float og = sg + dst[1] / 255.0f * da * keep;
  float ob = sb + dst[2] / 255.0f * da * keep;
  auto to8 = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  dst[0] = to8(orr / oa);
  dst[1] = to8(og / oa);
  dst[2] = to8(ob / oa);
  dst[3] = to8(oa);
}

}  // namespace

Image Resize(const Image& src, int width, int height) {
  Image dst = Image::Transparent(width, height);
  if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) return dst;
  Distrib dx = MakeDistrib(width, src.width);
  Distrib dy = MakeDistrib(height, src.height);

  // Horizontal pass over only the source rows some destination row needs.
  std::vector<float> premul(static_cast<size_t>(src.width) * 4);
  std::vector<float> rows(static_cast<size_t>(src.height) * width * 4, 0.0f);
  std::vector<bool> needed(src.height, false);
  for (const Contrib& c : dy.contribs) needed[c.coord] = true;
  for (int y = 0; y < src.height; ++y) {
    if (!needed[y]) continue;
    const uint8_t* in = src.At(0, y);
    for (int x = 0; x < src.width; ++x) {
      float a = in[x * 4 + 3] * (1.0f / 255.0f);
      float k = a * (1.0f / 255.0f);
      premul[x * 4] = in[x * 4] * k;
      premul[x * 4 + 1] = in[x * 4 + 1] * k;
      premul[x * 4 + 2] = in[x * 4 + 2] * k;
      premul[x * 4 + 3] = a;
    }
    float* out = rows.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int i = dx.begin[x]; i < dx.begin[x + 1]; ++i) {
        const float* p = &premul[dx.contribs[i].coord * 4];
        float w = dx.contribs[i].weight;
        r += p[0] * w;
        g += p[1] * w;
        b += p[2] * w;
        a += p[3] * w;
      }
      out[x * 4] = r;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = b;
      out[x * 4 + 3] = a;
    }
  }

  // Vertical pass, composited over the canvas.
  std::vector<float> acc(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = dy.begin[y]; i < dy.begin[y + 1]; ++i) {
      const float* row = rows.data() + static_cast<size_t>(dy.contribs[i].coord) * width * 4;
      float w = dy.contribs[i].weight;
      for (int j = 0; j < width * 4; ++j) acc[j] += row[j] * w;
    }
    uint8_t* out = dst.At(0, y);
    for (int x = 0; x < width; ++x) {
      OverPixel(out + x * 4, acc[x * 4], acc[x * 4 + 1], acc[x * 4 + 2], acc[x * 4 + 3]);
    }
  }
  return dst;
}

void DrawOver(Image& dst, const Image& src) {
  int x0 = std::max(0, src.left - dst.left), y0 = std::max(0, src.top - dst.top);
  int x1 = std::min(dst.width, src.left - dst.left + src.width);
  int y1 = std::min(dst.height, src.top - dst.top + src.height);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint8_t* s = src.At(x - (src.left - dst.left), y - (src.top - dst.top));
      float a = s[3] / 255.0f;
      OverPixel(dst.At(x, y), s[0] / 255.0f * a, s[1] / 255.0f * a, s[2] / 255.0f * a, a);
    }
  }
}

}  // namespace platform::imageasset::internal
