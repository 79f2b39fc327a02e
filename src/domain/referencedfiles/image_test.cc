// Image probing, WebP container checks, renditions and the image engine's sharing rules.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/referencedfiles/internal.h"
#include "platform/imageasset/codec.h"
#include "platform/imageasset/test_images.h"

namespace domain::referencedfiles {
namespace {

using namespace internal;
using base::testing::ErrorIs;
using base::testing::IsOk;
namespace img = platform::imageasset::testing;
namespace codec = platform::imageasset::internal;

// The stream flushes and closes on return, so the caller can open the path at once. An existing
// file is truncated first, which lets a loop reuse one name after a longer file.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Least significant byte first, as RIFF wants its sizes: 300 (0x12c) becomes 2c 01 00 00.
void LE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The top byte of v is dropped, so v must stay below 1 << 24.
void LE24(std::string& s, uint32_t v) {
  for (int i = 0; i < 3; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Builds a RIFF chunk from a code that must be four characters long. Chunk("ICCP", "abc") gives 4
// + 4 + 3 + 1 = 12 bytes.
std::string Chunk(std::string_view code, std::string_view payload) {
  std::string c(code);
  LE32(c, static_cast<uint32_t>(payload.size()));
  c += payload;
  // Chunks start on even offsets. The pad byte is not counted in the size field, which holds 3 for
  // a payload of three bytes.
  if (payload.size() % 2) c.push_back('\0');
  return c;
}

std::string Riff(std::string_view chunks) {
  std::string s = "RIFF";
  // The size covers "WEBP" and the chunks but not the eight bytes before it: 20 bytes of chunks
  // give 24 here and a file of 32.
  LE32(s, static_cast<uint32_t>(chunks.size() + 4));
  return s + "WEBP" + std::string(chunks);
}

// The image chunk ("VP8 " or "VP8L", header included) of an encoded simple file.
std::string ImageChunk(const std::string& simple) { return simple.substr(12); }

std::string Lossy(int w, int h) {
  codec::Image image = img::Gradient(w, h);
  uint8_t* out = nullptr;
  std::vector<uint8_t> rgb;
  // The encoder takes packed RGB, so the fourth byte of each pixel is left out. That makes the row
  // stride w * 3.
  for (size_t i = 0; i < image.pix.size(); i += 4)
    rgb.insert(rgb.end(), image.pix.begin() + i, image.pix.begin() + i + 3);
  size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  // The encoder allocated this buffer, and its own function must free it. The string above already
  // holds a copy.
  WebPFree(out);
  return bytes;
}

// Opaque red in each pixel, so a test can tell a drawn pixel from untouched transparent canvas by
// its red and alpha values.
std::string Solid(int w, int h) {
  codec::Image image = codec::Image::Transparent(w, h);
  for (size_t i = 0; i < image.pix.size(); i += 4) {
    image.pix[i] = 255;
    image.pix[i + 3] = 255;
  }
  return img::WebP(image);  // lossless
}

// Ten bytes of payload: flags, three reserved zeros, then the canvas sides stored minus one, so 10
// is written as 9. Neither side may be zero, as the subtraction would wrap.
std::string VP8X(uint8_t flags, uint32_t w, uint32_t h) {
  std::string p(1, static_cast<char>(flags));
  p.append(3, '\0');
  LE24(p, w - 1);
  LE24(p, h - 1);
  return Chunk("VP8X", p);
}

// An animation frame: a 16-byte header, then the whole image chunk `sub` with its own header.
// Offsets are stored halved, so x and y must be even. Frame(2, 4, 10, 10, ...) stores 1, 2, 9, 9.
std::string Frame(uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::string_view sub, uint8_t flags = 0) {
  std::string p;
  LE24(p, x / 2);
  LE24(p, y / 2);
  LE24(p, w - 1);
  LE24(p, h - 1);
  // The frame's duration in milliseconds.
  LE24(p, 100);
  p.push_back(static_cast<char>(flags));
  return Chunk("ANMF", p + std::string(sub));
}

const std::string kAnim = Chunk("ANIM", std::string(6, '\0'));

TEST(WebP, Inspection) {
  const std::string lossy = Lossy(10, 10), lossless = Solid(10, 10);
  const std::string vp8 = ImageChunk(lossy), vp8l = ImageChunk(lossless);
  // Four zero bytes are too few for an uncompressed 10 x 10 alpha plane, yet "extended alpha" must
  // pass: the probe is expected to check the layout, not to decode alpha.
  const std::string alph = Chunk("ALPH", std::string(4, '\0'));
  // Index 8 is the first payload byte, after the four-character code and the four-byte size.
  std::string not_key = vp8;
  not_key[8] |= 1;  // the frame tag's first bit: an inter frame
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    bool animated = false;
  };
  // The canvas cases sit on the edge: a frame 10 wide at x = 2 ends at 12, so a canvas of 12
  // passes and one of 11 fails. In height, 4 + 10 fills the 14 exactly.
  const std::vector<Case> cases = {
      {"simple lossy", lossy, true},
      {"simple lossless", lossless, true},
      {"trailing byte", lossy + "x", false},
      {"extended alpha", Riff(VP8X(0x10, 10, 10) + alph + vp8), true},
      {"alpha flag without ALPH", Riff(VP8X(0x10, 10, 10) + vp8), false},
      {"ALPH without flag", Riff(VP8X(0, 10, 10) + alph + vp8), false},
      {"ALPH with VP8L", Riff(VP8X(0x10, 10, 10) + alph + vp8l), false},
      {"still size differs from canvas", Riff(VP8X(0, 12, 10) + vp8), false},
      {"reserved flag bit", Riff(VP8X(0x01, 10, 10) + vp8), false},
      {"extended metadata", Riff(VP8X(0, 10, 10) + Chunk("ICCP", "abc") + vp8 + Chunk("EXIF", "e")), true},
      {"animation",
       Riff(VP8X(0x02, 12, 14) + kAnim + Frame(2, 4, 10, 10, vp8l) + Chunk("EXIF", "x") + Frame(0, 0, 10, 10, vp8) +
            Chunk("XMP ", "m")),
       true, true},
      {"frame outside canvas", Riff(VP8X(0x02, 11, 14) + kAnim + Frame(2, 4, 10, 10, vp8l)), false},
      {"frame flags 0x04", Riff(VP8X(0x02, 12, 14) + kAnim + Frame(2, 4, 10, 10, vp8l, 0x04)), false},
      {"ANIM after frame", Riff(VP8X(0x02, 12, 14) + kAnim + Frame(0, 0, 10, 10, vp8l) + kAnim), false},
      {"second ANIM", Riff(VP8X(0x02, 12, 14) + kAnim + kAnim + Frame(0, 0, 10, 10, vp8l)), false},
      {"ANIM of 8 bytes", Riff(VP8X(0x02, 12, 14) + Chunk("ANIM", std::string(8, '\0')) + Frame(0, 0, 10, 10, vp8l)),
       false},
      {"frame without ANIM", Riff(VP8X(0x02, 12, 14) + Frame(0, 0, 10, 10, vp8l)), false},
      {"unknown chunk", Riff(VP8X(0x02, 12, 14) + kAnim + Chunk("ABCD", "x") + Frame(0, 0, 10, 10, vp8l)), false},
      {"image chunk at animation level", Riff(VP8X(0x02, 12, 14) + kAnim + vp8l), false},
      {"frame size differs from its image", Riff(VP8X(0x02, 12, 14) + kAnim + Frame(0, 0, 9, 10, vp8l)), false},
      {"not a key frame", Riff(VP8X(0, 10, 10) + not_key), false},
      {"later frame malformed",
       Riff(VP8X(0x02, 12, 14) + kAnim + Frame(0, 0, 10, 10, vp8l) + Frame(0, 0, 10, 10, vp8l.substr(0, 12))), false},
      {"chunk past the end", lossy.substr(0, 4) + lossy.substr(4, 4) + lossy.substr(8, 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = c.file;
    // This case replaces its table entry with the 12-byte file header and the 8-byte chunk header
    // alone. The RIFF size is patched to 20 - 8 = 12 to agree with the file, which leaves the
    // chunk's own length as the thing that runs past the end.
    if (std::string_view(c.name) == "chunk past the end") {
      file = lossy.substr(0, 20);
      uint32_t riff = static_cast<uint32_t>(file.size() - 8);
      for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
    }
    auto probe = ProbeImage(BytesReader(file), file.size());
    if (!c.ok) {
      EXPECT_THAT(probe, ErrorIs(&kErrUnavailable));
      // A failed probe holds no value, so the checks below must not run.
      continue;
    }
    ASSERT_THAT(probe, IsOk());
    EXPECT_EQ(probe->format, "webp");
    EXPECT_EQ(probe->animation.has_value(), c.animated);
    EXPECT_TRUE(probe->previewable);
  }
}

TEST(WebP, FirstFrameOnItsCanvas) {
  base::testing::TempDir dir;
  // The first frame covers x 2 to 11 and y 4 to 13. The second covers the whole canvas in opaque
  // red, so any trace of it would show outside that square.
  std::string file = Riff(VP8X(0x02, 100, 50) + kAnim + Frame(2, 4, 10, 10, ImageChunk(Solid(10, 10))) +
                          Frame(0, 0, 100, 50, ImageChunk(Solid(100, 50))));
  std::string path = dir.Join("a.webp");
  WriteFile(path, file);
  auto opened = MUST(OpenRegularFile(path));
  Probe probe = MUST(ProbeOpenImage(opened.file.fd(), path, file.size()));
  ASSERT_TRUE(probe.animation);
  // The offset and length are taken from the probe itself, so this compares the canvas, the
  // frame's rectangle and its alpha flag, but not where the frame lies in the file.
  EXPECT_EQ(*probe.animation, (WebPAnimation{100, 50, 2, 4, 10, 10, probe.animation->frame_offset,
                                             probe.animation->frame_length, false}));
  // The long edge of 100 is under 640, so nothing is scaled and canvas coordinates can be checked
  // directly below.
  Rendition r = MUST(GenerateImageRendition(opened.file.fd(), file.size(), probe, 640));
  EXPECT_EQ(r.media_type, "image/png");
  codec::Decoded d = MUST(codec::Decode(r.bytes, 0, 0));
  ASSERT_EQ(d.image.width, 100);
  ASSERT_EQ(d.image.height, 50);
  EXPECT_EQ(d.image.At(0, 0)[3], 0);
  EXPECT_EQ(d.image.At(50, 30)[3], 0);  // the second frame plays no part
  EXPECT_EQ(d.image.At(2, 4)[3], 255);
  EXPECT_EQ(d.image.At(2, 4)[0], 255);
  // The last pixel inside the frame (2 + 10 - 1, 4 + 10 - 1); the next check takes the first one
  // diagonally outside.
  EXPECT_EQ(d.image.At(11, 13)[3], 255);
  EXPECT_EQ(d.image.At(12, 14)[3], 0);
}

TEST(Probe, BoundsAndLabels) {
  base::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    bool previewable = true;
    int64_t sparse_size = 0;  // grow the file to this size
  };
  // An image over a limit still probes successfully but is not previewable. 8000 x 8000 is
  // 64,000,000 pixels, over the 60,000,000 allowed; 7500 x 8000 meets the limit exactly and
  // passes.
  const std::vector<Case> cases = {
      {"8000 x 8000", img::PNGHeaderOnly(8000, 8000), true, false},
      {"exactly 60 MP", img::PNGHeaderOnly(7500, 8000), true, true},
      {"zero width", img::PNGHeaderOnly(0, 10), false},
      {"over 100 MiB", img::PNGHeaderOnly(10, 10), true, false, kMaxImageBytes + 1},
      {"exactly 100 MiB", img::PNGHeaderOnly(10, 10), true, true, kMaxImageBytes},
      {"truncated JPEG", img::JPEG(img::Gradient(20, 20)).substr(0, 10), false},
      {"not an image", "hello world, not an image at all", false},
      {"GIF", img::GIF(30, 20, {{0, 0, 30, 20, 0}}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The JPEG and GIF cases use this name too: ProbeImage gets no path, so the extension plays no
    // part.
    std::string path = dir.Join("x.png");
    WriteFile(path, c.data);
    if (c.sparse_size) {
      // Growing a file this way fills it with zeros without writing them. It must happen before
      // the size is read below.
      ASSERT_EQ(::truncate(path.c_str(), c.sparse_size), 0);
    }
    uint64_t size = std::filesystem::file_size(path);
    auto opened = MUST(OpenRegularFile(path));
    auto probe = ProbeImage(FdReader(opened.file.fd()), size);
    if (!c.ok) {
      EXPECT_THAT(probe, ErrorIs(&kErrUnavailable));
      continue;
    }
    ASSERT_THAT(probe, IsOk());
    EXPECT_EQ(probe->previewable, c.previewable);
  }
  std::string png = img::PNG(img::Gradient(4, 4));
  WriteFile(dir.Join("png.jpg"), png);
  auto opened = MUST(OpenRegularFile(dir.Join("png.jpg")));
  // ProbeOpenImage also compares the extension with the detected format, so valid PNG bytes named
  // .jpg are refused.
  EXPECT_THAT(ProbeOpenImage(opened.file.fd(), dir.Join("png.jpg"), png.size()), ErrorIs(&kErrUnavailable));
}

TEST(Rendition, Sizes) {
  base::testing::TempDir dir;
  const std::string jpeg = img::JPEG(img::Gradient(4000, 3000)), png = img::PNG(img::Gradient(300, 200));
  const std::string wide = img::PNG(img::Gradient(10000, 10));
  struct Case {
    const char* name;
    const std::string* data;
    const char* file;
    int edge;
    int width, height;
    const char* media_type;
  };
  // 4000 x 3000 at 640 scales by 0.16 to 640 x 480. The small PNG is not enlarged. For the wide
  // one, 10 x 96 / 10000 is about 0.1, which would round to 0 and is held at 1.
  const std::vector<Case> cases = {
      {"jpeg 640", &jpeg, "a.jpg", 640, 640, 480, "image/jpeg"},
      {"jpeg 2560", &jpeg, "a.jpg", 2560, 2560, 1920, "image/jpeg"},
      {"small png", &png, "b.png", 640, 300, 200, "image/png"},
      {"wide", &wide, "c.png", 96, 96, 1, "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension must fit the content, or ProbeOpenImage fails.
    std::string path = dir.Join(c.file);
    WriteFile(path, *c.data);
    auto opened = MUST(OpenRegularFile(path));
    Probe probe = MUST(ProbeOpenImage(opened.file.fd(), path, c.data->size()));
    Rendition r = MUST(GenerateImageRendition(opened.file.fd(), c.data->size(), probe, c.edge));
    EXPECT_EQ(r.media_type, c.media_type);
    auto header = codec::ReadHeader(r.bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
  EXPECT_EQ(BoundedDimensions(3, 2, 2), (std::pair{2, 1}));  // 1.333 rounds down, halves away from zero
  // 1 x 2 / 5 = 0.4 rounds to 0 and is raised to 1.
  EXPECT_EQ(BoundedDimensions(5, 1, 2), (std::pair{2, 1}));
}

TEST(Rendition, GIFFrameOnFullScreen) {
  base::testing::TempDir dir;
  // A 40 x 30 screen with one frame at (10, 5), 20 x 10 in size. The point (15, 8) lies inside it
  // and (0, 0) outside, where the result must be transparent; JPEG could not carry that.
  std::string gif = img::GIF(40, 30, {{10, 5, 20, 10, 2}});
  std::string path = dir.Join("g.gif");
  WriteFile(path, gif);
  auto opened = MUST(OpenRegularFile(path));
  Probe probe = MUST(ProbeOpenImage(opened.file.fd(), path, gif.size()));
  Rendition r = MUST(GenerateImageRendition(opened.file.fd(), gif.size(), probe, 640));
  EXPECT_EQ(r.media_type, "image/png");
  codec::Decoded d = MUST(codec::Decode(r.bytes, 0, 0));
  ASSERT_EQ(d.image.width, 40);
  ASSERT_EQ(d.image.height, 30);
  EXPECT_EQ(d.image.At(0, 0)[3], 0);
  EXPECT_EQ(d.image.At(15, 8)[2], 255);
  EXPECT_EQ(d.image.At(15, 8)[3], 255);
}

TEST(Rendition, ShrinksUntilItFits) {
  base::testing::TempDir dir;
  // Noise hardly compresses, so the PNG exceeds the byte limit. Its sides are under 2560, which
  // leaves the byte limit as the one reason to shrink.
  std::string png = img::PNG(img::Noise(1400, 1400));
  ASSERT_GT(png.size(), kMaxRenditionBytes);
  std::string path = dir.Join("n.png");
  WriteFile(path, png);
  auto opened = MUST(OpenRegularFile(path));
  Probe probe = MUST(ProbeOpenImage(opened.file.fd(), path, png.size()));
  Rendition r = MUST(GenerateImageRendition(opened.file.fd(), png.size(), probe, 2560));
  EXPECT_LE(r.bytes.size(), kMaxRenditionBytes);
  auto header = codec::ReadHeader(r.bytes);
  ASSERT_TRUE(header);
  EXPECT_LT(header->width, 1400);
  EXPECT_EQ(header->width, header->height);
  // As an example, 5,880,000 bytes would give 0.9 x sqrt(4194304 / 5880000), about 0.76, and so a
  // side near 1064.
  EXPECT_GT(header->width, 900);  // one or two steps of 0.9 x sqrt(limit / size), not a collapse
}

// Lets a test stop decodes midway: the hook counts each arrival in `in_decode`, then blocks on
// `cv` until Release. Threads must be joined before the fixture goes, since the hook uses its
// members.
struct EngineFixture : ::testing::Test {
  base::testing::TempDir dir;
  ImageEngine engine{2};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu` and not reset once set, so decodes that start after Release pass straight
  // through.
  bool release = false;
  std::atomic<int> in_decode{0};

  std::string Image(const std::string& name, int seed = 1) {
    std::string path = dir.Join(name);
    WriteFile(path, img::PNG(img::Gradient(64 + seed, 48)));
    return path;
  }
  // Call before starting threads: they read the hook without a lock.
  void HoldDecodes() {
    engine.on_decode_for_testing = [this] {
      // Counted before blocking, so a count of n means that n decodes have taken a slot.
      in_decode.fetch_add(1);
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return release; });
    };
  }
  void Release() {
    {
      // Setting the flag under the mutex keeps a thread that is between testing it and sleeping
      // from missing the wake-up.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  template <class F>
  static void Until(F&& done) {
    ASSERT_TRUE(base::testing::Eventually(done)) << "the decode never got there";
  }
};

TEST_F(EngineFixture, OneDecodeForTwoRequests) {
  std::string path = Image("a.png");
  HoldDecodes();
  auto ctx = base::Context::Background();
  // Both start as errors, so a thread that stores nothing fails the checks below.
  base::Result<Rendition> first = base::Error(kErrUnavailable), second = base::Error(kErrUnavailable);
  std::thread a([&] { first = engine.PreviewVersion(ctx, path, 96, ""); });
  Until([&] { return in_decode.load() == 1; });
  std::thread b([&] { second = engine.PreviewVersion(ctx, path, 96, ""); });
  // The second request must have joined the flight before Release. Otherwise it could be answered
  // from the cache, and sharing would go untested.
  Until([&] { return engine.flight_waiters() == 1; });
  Release();
  a.join();
  b.join();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(first->bytes, second->bytes);
  EXPECT_EQ(engine.generated(), 1);
  // The next request is served from the cache.
  EXPECT_THAT(engine.PreviewVersion(ctx, path, 96, ""), IsOk());
  EXPECT_EQ(engine.generated(), 1);
}

TEST_F(EngineFixture, TwoSlotsThreeImagesAndACancelledWaiter) {
  std::vector<std::string> paths = {Image("a.png", 1), Image("b.png", 2), Image("c.png", 3)};
  HoldDecodes();
  auto background = base::Context::Background();
  auto [ctx, cancel] = base::WithCancel(background);
  // Each thread writes its own element, and each is read after that thread's join, so no lock is
  // needed.
  std::vector<base::Result<Rendition>> results(3, base::Error(kErrUnavailable));
  std::thread a([&] { results[0] = engine.PreviewVersion(background, paths[0], 640, ""); });
  std::thread b([&] { results[1] = engine.PreviewVersion(background, paths[1], 640, ""); });
  Until([&] { return in_decode.load() == 2; });
  std::thread c([&, ctx = ctx] { results[2] = engine.PreviewVersion(ctx, paths[2], 640, ""); });
  // Both slots are held by blocked decodes, so the third request can get no further than the
  // queue.
  Until([&] { return engine.slot_waiters() == 1; });
  EXPECT_EQ(in_decode.load(), 2);
  cancel();
  // Joined before Release: the cancelled request must return while both slots are still taken.
  c.join();
  EXPECT_THAT(results[2], ErrorIs(&kErrUnavailable));
  Release();
  a.join();
  b.join();
  EXPECT_THAT(results[0], IsOk());
  EXPECT_THAT(results[1], IsOk());
  // The failed flight is not cached: a later request starts over.
  EXPECT_THAT(engine.PreviewVersion(background, paths[2], 640, ""), IsOk());
  // Two held decodes and the later request; the cancelled one made none.
  EXPECT_EQ(engine.generated(), 3);
}

TEST_F(EngineFixture, VersionChanges) {
  std::string path = Image("a.png");
  auto ctx = base::Context::Background();
  std::string version = ImageVersion(MUST(Revalidate(path)));
  EXPECT_THAT(engine.PreviewVersion(ctx, path, 96, version), IsOk());
  // UTIME_NOW makes the seconds field ignored. Both times move to now while the bytes stay the
  // same, so the version has to follow the file's metadata.
  struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto old = engine.PreviewVersion(ctx, path, 96, version);
  // One error matches both kinds, so a caller that knows only kErrUnavailable still handles it.
  EXPECT_THAT(old, ErrorIs(&kErrVersionChanged));
  EXPECT_THAT(old, ErrorIs(&kErrUnavailable));
  EXPECT_EQ(old.error().Message(), "referenced file unavailable: image preview version changed");
  // An empty version accepts the file as it is now. The version is part of the cache key, so the
  // earlier rendition is not reused and the count reaches 2; the refused request added nothing.
  EXPECT_THAT(engine.PreviewVersion(ctx, path, 96, ""), IsOk());
  EXPECT_EQ(engine.generated(), 2);
}

}  // namespace
}  // namespace domain::referencedfiles
