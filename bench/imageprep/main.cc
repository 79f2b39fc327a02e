// Preparing a 4000x3000 JPEG to its managed form, beside ImageMagick on the same file in the
// same run (`convert in.jpg -resize 1024x1024 out.jpg`).
//
//   imageprep_bench IN.jpg [CONVERT]   (IN.jpg is generated first when missing;
//                                        CONVERT defaults to /usr/bin/convert)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/imageasset/codec.h"
#include "platform/imageasset/imageasset.h"

namespace ia = platform::imageasset;

namespace {

// A photo-like picture: smooth shapes with some grain, so the JPEG is of realistic size.
void Generate(const std::string& path) {
  ia::internal::Image image = ia::internal::Image::Transparent(4000, 3000);
  // The fixed seed makes the grain the same each time the picture is generated.
  std::mt19937 rng(3);
  for (int y = 0; y < 3000; ++y) {
    for (int x = 0; x < 4000; ++x) {
      uint8_t* p = image.At(x, y);
      double v = std::sin(x / 180.0) * std::cos(y / 140.0);
      // The remainder is 0 to 23, so the grain runs from -12 to 11.
      int grain = static_cast<int>(rng() % 24) - 12;
      // The clamp matters most for the two ramps below: at x = 0 with grain -12 the green value is
      // -12, and converting a negative double to uint8_t is undefined. Red stays within 16 to 239
      // by itself.
      p[0] = static_cast<uint8_t>(std::clamp(128 + 100 * v + grain, 0.0, 255.0));
      p[1] = static_cast<uint8_t>(std::clamp(x * 255.0 / 4000 + grain, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(y * 255.0 / 3000 + grain, 0.0, 255.0));
      p[3] = 255;
    }
  }
  std::string bytes = MUST(ia::internal::EncodeJPEG(image, 92));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // main reads it back.
  std::ofstream(path, std::ios::binary) << bytes;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IN.jpg [CONVERT]\n", argv[0]);
    return 2;
  }
  std::string in = argv[1];
  std::string convert = argc > 2 ? argv[2] : "/usr/bin/convert";
  // A file that is already there is used as it stands, whatever its size.
  if (!std::filesystem::exists(in)) Generate(in);
  constexpr int kRuns = 5;

  // Larger than any real run, so the first round always replaces it. The minimum is kept because
  // other load on the machine can only make a run slower.
  double best = 1e9;
  size_t out_size = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    base::Result<ia::Prepared> prepared = ia::PrepareFile(in);
    // Taken while the result is still alive, so freeing it is not counted.
    double s = Seconds(start);
    if (!prepared.ok()) {
      std::fprintf(stderr, "prepare: %s\n", prepared.error().Message().c_str());
      return 1;
    }
    best = std::min(best, s);
    out_size = prepared->bytes().size();
  }
  // The same steps without the DCT scaling: full decode, resample, encode.
  std::string bytes;
  {
    std::ifstream f(in, std::ios::binary);
    // Read once, ahead of the timed loop, so this figure holds no file reading, while the other
    // two start from a path.
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  double best_full = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto decoded = MUST(ia::internal::Decode(bytes, 4000, 3000));
    // 4000x3000 scaled by 0.256, the size ImageMagick also gets when it fits that picture into
    // 1024x1024.
    ia::internal::Image small = ia::internal::Resize(decoded.image, 1024, 768);
    std::string encoded = MUST(ia::internal::EncodeJPEG(small, 85));
    best_full = std::min(best_full, Seconds(start));
  }
  std::string out = std::filesystem::temp_directory_path() / "imageprep_bench_out.jpg";
  std::string cmd = convert + " '" + in + "' -resize 1024x1024 '" + out + "'";
  double best_im = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    // The time includes starting the shell and the convert process, not just the image work.
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "convert failed\n");
      return 1;
    }
    best_im = std::min(best_im, Seconds(start));
  }
  std::printf("input %s: %.1f KB\n", in.c_str(), std::filesystem::file_size(in) / 1e3);
  std::printf("PrepareFile: best of %d %.3f s (output %.1f KB)\n", kRuns, best, out_size / 1e3);
  std::printf("without DCT scaling (full decode, resample, encode): best of %d %.3f s\n", kRuns, best_full);
  std::printf("%s -resize 1024x1024: best of %d %.3f s (output %.1f KB)\n", convert.c_str(), kRuns, best_im,
              std::filesystem::file_size(out) / 1e3);
  // Below 1 means PrepareFile was faster: 0.05 s against 0.20 s prints 0.25.
  std::printf("ratio (ours / ImageMagick): %.2f\n", best / best_im);
  std::filesystem::remove(out);
  return 0;
}
