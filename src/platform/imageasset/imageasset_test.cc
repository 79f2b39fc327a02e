/*
 * Checks the picture functions from end to end: small pictures are built in memory, prepared, then
 * read back through the internal codec to compare format, size and single pixels. The file tests
 * first make a stored name with Store and then feed it, or altered forms of it, to validation and
 * reading. They work in a temporary folder of their own, so no state passes from one test to
 * another. Error texts are compared in full, which makes the wording of a message part of the
 * tested behaviour.
 */
#include "platform/imageasset/imageasset.h"

#include "platform/digest/digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <cstdio>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/imageasset/codec.h"
#include "platform/imageasset/test_images.h"

namespace platform::imageasset {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::WriteFileOrDie;
namespace t = testing;

// Standard padded Base64: three bytes become four characters, and a rest of one or two bytes is
// filled up with "=". The single byte "M" (0x4D) gives the indexes 19 and 16, so the result is
// "TQ==".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // Zero, one or two bytes are left here; with zero neither branch runs and no padding is added.
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The media type goes in unchecked and independent of the bytes, so that a test can declare a type
// the content does not have.
std::string DataURL(std::string_view media, std::string_view bytes) {
  return "data:" + std::string(media) + ";base64," + Base64(bytes);
}

// Well formed as a managed reference, but its digest is made up; it serves where only the shape of
// the name counts, or where a digest must fail to match.
const std::string kManaged = "avatar-" + std::string(64, 'a') + ".png";

TEST(PrepareTest, KeepsPlainReferencesAndRefusesBadDataURLs) {
  std::string png = t::PNG(t::Gradient(4, 4));
  std::string jpeg = t::JPEG(t::Gradient(4, 4));
  struct Case {
    std::string name;
    std::string reference;
    std::string error;  // empty: no picture, no error
  };
  const Case kCases[] = {
      {"empty", "", ""},
      {"2048-byte link", "https://x/" + std::string(2038, 'a'), ""},
      {"managed reference", kManaged, ""},
      {"2049-byte link", std::string(2049, 'a'), "invalid image: image reference is too long"},
      {"no base64", "data:image/png," + Base64(png), "invalid image: image must use base64 encoding"},
      {"no comma", "data:image/png;base64", "invalid image: image must use base64 encoding"},
      {"extra parameter", "data:image/png;charset=utf-8;base64," + Base64(png),
       "invalid image: use a PNG, JPEG, GIF, or WebP image"},
      {"unknown media type", DataURL("image/bmp", png), "invalid image: use a PNG, JPEG, GIF, or WebP image"},
      {"media type in capitals", DataURL("image/PNG", png), "invalid image: use a PNG, JPEG, GIF, or WebP image"},
      {"estimate too big", "data:image/png;base64," + std::string(44739248, 'A'),
       "invalid image: image exceeds 32 MiB"},
      {"bad base64", "data:image/png;base64,@@@@", "invalid image: image data is malformed"},
      {"missing padding", "data:image/png;base64,AAA", "invalid image: image data is malformed"},
      {"empty payload", "data:image/png;base64,", "invalid image: image data is malformed"},
      {"JPEG declared as PNG", DataURL("image/png", jpeg),
       "invalid image: image content or dimensions are unsupported"},
      {"PNG declared as JPEG", DataURL("image/jpeg", png),
       "invalid image: image content or dimensions are unsupported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prepared = Prepare(c.reference);
    if (c.error.empty()) {
      ASSERT_THAT(prepared, IsOk());
      // There are two layers here: the result succeeded, but the optional inside it is empty.
      // Testing the result alone would not tell a kept reference from a prepared picture.
      EXPECT_FALSE(prepared->has_value());
    } else {
      EXPECT_THAT(prepared, ErrorText(c.error));
      EXPECT_THAT(prepared, ErrorIs(&kErrInvalidImage));
    }
  }
  // The same PNG bytes that were refused above pass under a correct URL, which shows that those
  // refusals came from the URL and not from the picture.
  auto ok = Prepare(DataURL("image/png", png));
  ASSERT_THAT(ok, IsOk());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->extension(), ".png");
}

struct Shape {
  internal::Format format;
  int width, height;
};

// Takes format and size from the header alone, without decoding pixels. A gtest ASSERT cannot be
// used in a function that returns a value, hence the EXPECT followed by an early return; the zero
// size returned then makes the caller's size checks fail too.
Shape ShapeOf(const Prepared& p) {
  std::optional<internal::Header> h = internal::ReadHeader(p.bytes());
  EXPECT_TRUE(h.has_value());
  if (!h) return {};
  return {h->format, static_cast<int>(h->width), static_cast<int>(h->height)};
}

TEST(PrepareBytesTest, NormalisesEachFormat) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string extension;
    internal::Format format;
    int width, height;
  };
  // The longest side is brought down to 1024 and the other follows in proportion: 4000x3000 is
  // scaled by 0.256 to 1024x768. For 3000x1 the short side would come to 0.34, yet 1 is expected,
  // as a side must not vanish. Pictures already within 1024 keep their size, and only JPEG input
  // stays JPEG.
  const Case kCases[] = {
      {"4000x3000 JPEG", t::JPEG(t::Gradient(4000, 3000)), ".jpg", internal::Format::kJPEG, 1024, 768},
      {"small JPEG", t::JPEG(t::Gradient(300, 200)), ".jpg", internal::Format::kJPEG, 300, 200},
      {"1000x10 PNG", t::PNG(t::Gradient(1000, 10)), ".png", internal::Format::kPNG, 1000, 10},
      {"3000x1 PNG", t::PNG(t::Gradient(3000, 1)), ".png", internal::Format::kPNG, 1024, 1},
      {"1x3000 PNG", t::PNG(t::Gradient(1, 3000)), ".png", internal::Format::kPNG, 1, 1024},
      {"WebP", t::WebP(t::Gradient(64, 48)), ".png", internal::Format::kPNG, 64, 48},
      {"large WebP", t::WebP(t::Gradient(2048, 1000)), ".png", internal::Format::kPNG, 1024, 500},
      {"GIF", t::GIF(10, 10, {{0, 0, 10, 10, 2}}), ".png", internal::Format::kPNG, 10, 10},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto prepared = PrepareBytes(c.bytes);
    // Must be an ASSERT, since the lines below dereference the result; a failure therefore also
    // ends the cases that follow.
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->extension(), c.extension);
    Shape shape = ShapeOf(*prepared);
    EXPECT_EQ(shape.format, c.format);
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
    EXPECT_LE(prepared->bytes().size(), kMaxStoredBytes);
  }
}

TEST(PrepareBytesTest, KeepsTransparency) {
  auto prepared = PrepareBytes(t::PNG(t::Gradient(2000, 100, /*alpha=*/true)));
  ASSERT_THAT(prepared, IsOk());
  // Reading back a PNG with 1, 1 still has to give the full stored size, as the width check below
  // shows; the CMYK JPEG test passes the picture's own size instead.
  auto decoded = internal::Decode(prepared->bytes(), 1, 1);
  ASSERT_THAT(decoded, IsOk());
  // Checked before any pixel is read, because At(1000, 20) would lie outside a narrower picture.
  // Row 20 exists because 100 rows shrink to about 51.
  ASSERT_EQ(decoded->image.width, 1024);
  EXPECT_EQ(decoded->image.At(0, 20)[3], 0);       // fully transparent at the left edge
  EXPECT_EQ(decoded->image.At(1000, 20)[3], 255);  // opaque on the right
  EXPECT_GT(decoded->image.At(256, 20)[3], 100);   // fading in between
  EXPECT_LT(decoded->image.At(256, 20)[3], 160);
}

TEST(PrepareBytesTest, AnimatedGIFGivesItsFirstFrameOnTheWholeScreen) {
  // Screen 2048x600; the first frame is a red 400x200 block at (200, 100); a green frame follows.
  std::string gif = t::GIF(2048, 600, {{200, 100, 400, 200, 0}, {0, 0, 2048, 600, 1}});
  auto prepared = PrepareBytes(gif);
  ASSERT_THAT(prepared, IsOk());
  EXPECT_EQ(prepared->extension(), ".png");
  auto decoded = internal::Decode(prepared->bytes(), 1, 1);
  ASSERT_THAT(decoded, IsOk());
  ASSERT_EQ(decoded->image.width, 1024);
  ASSERT_EQ(decoded->image.height, 300);
  // The screen is halved to 1024x300, so the red block covers (100, 50) to (300, 150). This point
  // is its centre, far enough from the edges that resampling mixes in nothing transparent.
  const uint8_t* inside = decoded->image.At(200, 100);  // (400, 200) on the screen
  EXPECT_EQ(inside[0], 255);
  EXPECT_EQ(inside[1], 0);
  EXPECT_EQ(inside[3], 255);
  // Alpha is enough to decide both points: the second frame spans the whole screen, so it would
  // show up here if it were drawn.
  EXPECT_EQ(decoded->image.At(10, 10)[3], 0);    // outside the frame: transparent
  EXPECT_EQ(decoded->image.At(900, 250)[3], 0);  // never the second frame's green
}

TEST(PrepareBytesTest, InterlacedGIFRowsLandInPlace) {
  // An interlaced GIF stores its rows in four passes: every 8th from 0, every 8th from 4, every
  // 4th from 2, then the odd ones. Twenty rows give each pass at least two. Row 8 is stored
  // second, for example, and must show channel 8 % 3 = 2; left in stored order it would land on
  // row 1, where channel 1 is expected.
  auto prepared = PrepareBytes(t::InterlacedGIF(20));
  ASSERT_THAT(prepared, IsOk());
  auto decoded = internal::Decode(prepared->bytes(), 1, 1);
  ASSERT_THAT(decoded, IsOk());
  ASSERT_EQ(decoded->image.height, 20);
  for (int y = 0; y < 20; ++y) {
    const uint8_t* p = decoded->image.At(0, y);
    EXPECT_EQ(p[y % 3], 255) << "row " << y;
    // Together with the line above this proves a pure colour: one channel is 255 and the sum is
    // 255, so the other two are 0.
    EXPECT_EQ(int(p[0]) + p[1] + p[2], 255) << "row " << y;
  }
}

// A CMYK JPEG in the Adobe convention (ink stored inverted): the left half cyan, the right
// half without ink.
std::string CmykJPEG(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it, and must live as long as cinfo, which keeps only a pointer to it.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer and size 0, libjpeg allocates the output itself. The caller owns
  // that memory and must free it.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  // Depends on in_color_space being set already, as the defaults are derived from it; for CMYK
  // they include writing the Adobe marker. The quality has to be set afterwards or it would be
  // overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * 4);
  for (int x = 0; x < width; ++x) {
    bool cyan = x < width / 2;
    row[x * 4] = cyan ? 0 : 255;  // inverted: 0 is full ink
    row[x * 4 + 1] = 255;
    row[x * 4 + 2] = 255;
    row[x * 4 + 3] = 255;
  }
  // jpeg_write_scanlines advances next_scanline, which ends the loop. The same row is written each
  // time, so the picture varies only from left to right.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // The order matters: finishing flushes the data and sets the final buf and size, destroying
  // releases the library's own memory but not buf, and buf may be freed only after the copy into
  // `out`.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  free(buf);
  return out;
}

TEST(PrepareBytesTest, CMYKJPEGBecomesRGB) {
  auto prepared = PrepareBytes(CmykJPEG(64, 16));
  ASSERT_THAT(prepared, IsOk());
  EXPECT_EQ(prepared->extension(), ".jpg");
  auto decoded = internal::Decode(prepared->bytes(), 64, 16);
  ASSERT_THAT(decoded, IsOk());
  // Both points are the middle of their half, well away from the seam at column 32. The limits of
  // 30 and 225 leave room for the loss of two JPEG encodings. If the inversion were not undone,
  // the black channel would read as full ink and both halves would be dark.
  const uint8_t* cyan = decoded->image.At(8, 8);
  const uint8_t* white = decoded->image.At(56, 8);
  EXPECT_LT(cyan[0], 30);
  EXPECT_GT(cyan[1], 225);
  EXPECT_GT(cyan[2], 225);
  EXPECT_GT(white[0], 225);
  EXPECT_GT(white[1], 225);
  EXPECT_GT(white[2], 225);
}

TEST(PrepareBytesTest, RefusesBadPicturesCheaply) {
  std::string png = t::PNG(t::Gradient(300, 300));
  std::string jpeg = t::JPEG(t::Gradient(300, 300));
  const std::string kUnsupported = "invalid image: image content or dimensions are unsupported";
  const std::string kUndecodable = "invalid image: image could not be decoded";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The messages follow the stage that refuses: input length, header, then decoding. 10000x6001 is
  // 60,010,000 pixels, just over kMaxPixels, and 65535x65535 is 4,294,836,225, too large for a
  // signed 32-bit int. The GIF frame starts at 5 and is 10 wide, so it ends at 15 on a screen of
  // 10.
  const Case kCases[] = {
      {"empty", "", "invalid image: image data is malformed"},
      {"over 32 MiB", std::string(kMaxInputBytes + 1, 'x'), "invalid image: image data is malformed"},
      {"not a picture", "hello, world", kUnsupported},
      {"10000x6001 declared", t::PNGHeaderOnly(10000, 6001), kUnsupported},
      {"65535x65535 declared", t::PNGHeaderOnly(65535, 65535), kUnsupported},
      {"zero width", t::PNGHeaderOnly(0, 10), kUnsupported},
      // 60,000,000 pixels pass the header check; the missing data then fails to decode.
      {"10000x6000 declared", t::PNGHeaderOnly(10000, 6000), kUndecodable},
      {"truncated PNG", png.substr(0, png.size() / 2), kUndecodable},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), kUndecodable},
      {"JPEG without frame", std::string("\xff\xd8\xff\xd9", 4), kUnsupported},
      {"GIF frame outside its screen", t::GIF(10, 10, {{5, 5, 10, 10, 0}}), kUndecodable},
      {"GIF without frames", t::GIF(10, 10, {}), kUndecodable},
      {"WebP cut short", t::WebP(t::Gradient(64, 64)).substr(0, 40), kUndecodable},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The pictures were built with the table, so only PrepareBytes and the checks on its result
    // are timed.
    auto start = std::chrono::steady_clock::now();
    auto prepared = PrepareBytes(c.bytes);
    EXPECT_THAT(prepared, ErrorText(c.error));
    EXPECT_THAT(prepared, ErrorIs(&kErrInvalidImage));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(PrepareBytesTest, ShrinksUntilTheEncodingFits) {
  // 1024x1024 random pixels encode to about 4 MiB of PNG.
  internal::Image noise = t::Noise(1024, 1024);
  // Encoded with the package's own encoder, because the bound computed below depends on the size
  // that encoder produces.
  std::string first = MUST(internal::EncodePNG(noise));
  // Guards the premise: if the first encoding already fitted, nothing would have to shrink and the
  // test would prove nothing. The side is exactly 1024, so the side limit cannot cause the
  // shrinking either.
  ASSERT_GT(first.size(), kMaxStoredBytes);
  auto prepared = PrepareBytes(t::PNG(noise));
  ASSERT_THAT(prepared, IsOk());
  EXPECT_LE(prepared->bytes().size(), kMaxStoredBytes);
  Shape shape = ShapeOf(*prepared);
  // Encoded size grows roughly with the area, so the side is scaled by the square root of the size
  // ratio, with 0.9 as a margin. For 4 MiB that gives 0.9 * sqrt(0.5) = 0.636, or at most 651 px.
  double factor = 0.9 * std::sqrt(double(kMaxStoredBytes) / double(first.size()));
  EXPECT_LE(shape.width, int(1024 * factor));  // at least one pass
  EXPECT_GT(shape.width, 200);                 // and not shrunk beyond need
  EXPECT_EQ(shape.width, shape.height);
}

TEST(PrepareFileTest, ReadsOnlyRegularFiles) {
  base::testing::TempDir dir;
  WriteFileOrDie(dir.Join("pic.png"), t::PNG(t::Gradient(20, 10)));
  WriteFileOrDie(dir.Join("empty.png"), "");
  fs::create_symlink(dir.Join("pic.png"), dir.Join("link.png"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here may
  // show as a hanging test and not as a failed check.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  auto ok = PrepareFile(dir.Join("pic.png"));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ShapeOf(*ok).width, 20);
  const std::string kUnavailable = "invalid image: image file is unavailable";
  for (const char* name : {"link.png", "empty.png", "fifo"}) {
    EXPECT_THAT(PrepareFile(dir.Join(name)), ErrorText(kUnavailable)) << name;
  }
  auto missing = PrepareFile(dir.Join("none.png"));
  EXPECT_THAT(missing, ErrorText("invalid image: inspect image file: lstat " + dir.Join("none.png") +
                                 ": no such file or directory"));
  // The cause survives only as text: callers cannot match a missing source file with kErrNotExist,
  // unlike the errors of Store and Read.
  EXPECT_FALSE(base::Is(missing.error(), base::kErrNotExist));
}

TEST(StoreTest, StoresByContentOnce) {
  base::testing::TempDir dir;
  Prepared picture = MUST(PrepareBytes(t::PNG(t::Gradient(16, 16))));
  std::string name = MUST(Store(dir.path(), "avatar", picture));
  EXPECT_TRUE(IsManagedReference(name, "avatar"));
  EXPECT_THAT(name, ::testing::StartsWith("avatar-"));
  EXPECT_EQ(fs::status(dir.Join(name)).permissions(), fs::perms(0600));
  struct stat first;
  ASSERT_EQ(::stat(dir.Join(name).c_str(), &first), 0);
  EXPECT_EQ(MUST(Store(dir.path(), "avatar", picture)), name);
  struct stat second;
  ASSERT_EQ(::stat(dir.Join(name).c_str(), &second), 0);
  // Comparing contents would not do, as a replacement file would hold the same bytes.
  EXPECT_EQ(first.st_ino, second.st_ino);  // not written again

  // A different file under the name is replaced.
  WriteFileOrDie(dir.Join(name), "damaged");
  // The name alone does not count as proof that the picture is there; content that differs from it
  // has to be noticed and replaced.
  EXPECT_EQ(MUST(Store(dir.path(), "avatar", picture)), name);
  EXPECT_EQ(ReadFileOrDie(dir.Join(name)), picture.bytes());

  // A digit, a capital, a dash and nothing at all. The dash is also what separates the prefix from
  // the digest in the stored name.
  for (const char* prefix : {"av1", "Avatar", "a-b", ""}) {
    EXPECT_THAT(Store(dir.path(), prefix, picture), ErrorText("imageasset: invalid store request")) << prefix;
  }
  // Prepare returns nullopt for plain references, so a caller has to handle that case before
  // storing.
  EXPECT_THAT(Store(dir.path(), "avatar", std::nullopt), ErrorText("imageasset: invalid store request"));
  // Store does not create the folder, and the wrapped cause can still be matched with
  // kErrNotExist.
  auto missing = Store(dir.Join("none"), "avatar", picture);
  EXPECT_THAT(missing, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("imageasset: store image: "));
}

TEST(ManagedReferenceTest, NamesAndValidation) {
  const std::string hex(64, 'a');
  struct Case {
    std::string reference;
    std::string prefix;
    bool managed;
  };
  // The digest must be exactly 64 lower-case hex digits: 63, 65 and capitals all fail. A directory
  // part is refused, and so is a prefix that is itself invalid, as "av4tar". A ".PNG" ending does
  // count as managed here, although ValidateStored refuses it below.
  const Case kCases[] = {
      {"avatar-" + hex + ".png", "avatar", true},
      {"avatar-" + hex + ".jpg", "avatar", true},
      {"avatar-" + hex + ".PNG", "avatar", true},
      {"image-" + hex + ".png", "avatar", false},
      {"avatar-" + std::string(64, 'A') + ".png", "avatar", false},
      {"avatar-" + hex.substr(1) + ".png", "avatar", false},
      {"avatar-" + hex + "a.png", "avatar", false},
      {"dir/avatar-" + hex + ".png", "avatar", false},
      {"avatar-" + hex + ".gif", "avatar", false},
      {"avatar" + hex + ".png", "avatar", false},
      {"avatar-" + hex + ".png", "av4tar", false},
      {"", "avatar", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsManagedReference(c.reference, c.prefix), c.managed) << c.reference;

  base::testing::TempDir dir;
  Prepared picture = MUST(PrepareBytes(t::PNG(t::Gradient(16, 16))));
  std::string name = MUST(Store(dir.path(), "avatar", picture));
  EXPECT_THAT(ValidateStored(name, "avatar", picture.bytes()), IsOk());
  // Cuts off the four characters of ".png", leaving prefix and digest intact, so that only the
  // extension can be at fault in the next two checks.
  std::string upper = name.substr(0, name.size() - 4) + ".PNG";
  const std::string kMismatch = "invalid image: stored image content does not match its reference";
  EXPECT_THAT(ValidateStored(upper, "avatar", picture.bytes()), ErrorText(kMismatch));
  EXPECT_THAT(ValidateStored(name.substr(0, name.size() - 4) + ".jpg", "avatar", picture.bytes()),
              ErrorText(kMismatch));
  EXPECT_THAT(ValidateStored(kManaged, "avatar", picture.bytes()), ErrorText(kMismatch));
  // A PNG wider than 1024 px named after its own digest is still refused.
  std::string wide = t::PNG(t::Gradient(1025, 2));
  EXPECT_THAT(ValidateStored("avatar-" + platform::digest::Sha256Hex(wide) + ".png", "avatar", wide),
              ErrorText(kMismatch));
  // A reference of the wrong form, or empty bytes, gives a different message from a well-formed
  // reference whose content does not fit.
  EXPECT_THAT(ValidateStored("../" + name, "avatar", picture.bytes()),
              ErrorText("invalid image: stored image is invalid"));
  EXPECT_THAT(ValidateStored(name, "avatar", ""), ErrorText("invalid image: stored image is invalid"));
}

TEST(ReadTest, ReadsValidatedRegularFilesOnly) {
  base::testing::TempDir dir;
  Prepared picture = MUST(PrepareBytes(t::JPEG(t::Gradient(40, 30))));
  std::string name = MUST(Store(dir.path(), "image", picture));
  EXPECT_EQ(MUST(Read(dir.path(), "image", name)), picture.bytes());

  // No such file exists either, yet the error is about the reference: its form is judged before
  // the file is looked up.
  EXPECT_THAT(Read(dir.path(), "image", "x.png"), ErrorText("invalid image: invalid stored image reference"));
  std::string other = "image-" + std::string(64, 'b') + ".png";
  auto missing = Read(dir.path(), "image", other);
  EXPECT_THAT(missing, ErrorIs(&base::kErrNotExist));
  EXPECT_THAT(missing,
              ErrorText("imageasset: inspect image: lstat " + dir.Join(other) + ": no such file or directory"));
  // The link points to a valid stored picture, so only its being a link can cause the refusal.
  fs::create_symlink(dir.Join(name), dir.Join(other));
  EXPECT_THAT(Read(dir.path(), "image", other), ErrorText("imageasset: image is unavailable"));
  // Removes the link, not its target. It has to go first, as a write to this path could follow it
  // and overwrite the stored picture.
  fs::remove(dir.Join(other));
  WriteFileOrDie(dir.Join(other), std::string(kMaxStoredBytes + 1, 'x'));
  EXPECT_THAT(Read(dir.path(), "image", other), ErrorText("imageasset: image is unavailable"));
  fs::remove(dir.Join(other));
  WriteFileOrDie(dir.Join(other), picture.bytes());  // right bytes, wrong name
  EXPECT_THAT(Read(dir.path(), "image", other),
              ErrorText("invalid image: stored image content does not match its reference"));
}

TEST(RemoveTest, RemovesOnlyManagedFiles) {
  base::testing::TempDir dir;
  WriteFileOrDie(dir.Join("notes.png"), "x");
  // Success does not mean that something was deleted: a name that is not managed is passed over,
  // and the file stays.
  EXPECT_THAT(Remove(dir.path(), "avatar", "notes.png"), IsOk());
  EXPECT_TRUE(fs::exists(dir.Join("notes.png")));
  EXPECT_THAT(Remove(dir.path(), "avatar", kManaged), IsOk());  // already gone
  // The content does not match the digest in the name, and is no picture at all. Removal goes by
  // the name alone, so damaged files can be deleted too.
  WriteFileOrDie(dir.Join(kManaged), "x");
  EXPECT_THAT(Remove(dir.path(), "avatar", kManaged), IsOk());
  EXPECT_FALSE(fs::exists(dir.Join(kManaged)));
}

}  // namespace
}  // namespace platform::imageasset
