// Generated images: what is saved, what is linked, and how the link finds its place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/referencedfiles/internal.h"
#include "platform/imageasset/test_images.h"

namespace domain::referencedfiles {
namespace {

using namespace internal;
using base::testing::ErrorIs;
using base::testing::IsOk;
namespace img = platform::imageasset::testing;

// Drives CompleteGeneratedImages against real files in a temporary directory and checks the
// returned reply, the joined errors and the contents of the output folder. One fixture supplies a
// PNG and a JPEG of the same picture, which differ in bytes and so count as two images. The
// placement cases call AppendGeneratedImageLink directly, because where a link lands depends only
// on the reply text and the path.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Packs three bytes into 24 bits and emits four characters, with "=" for absent bytes: "M" gives
// "TQ==". The padding matters because the decoder under test expects the canonical form.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::vector<std::string> Saved(const std::string& out) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload a missing folder gives an empty list instead of an exception,
  // which is how the tests see that nothing was saved. The order of names is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(out + "/generated-images", ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

struct Generated : ::testing::Test {
  // Declared first because out is initialised from it.
  base::testing::TempDir dir;
  std::string out = dir.Join("output");
  const std::string png = img::PNG(img::Gradient(12, 8));
  const std::string jpeg = img::JPEG(img::Gradient(12, 8));
};

TEST_F(Generated, AlreadyLinkedOrIdentical) {
  WriteFile(dir.Join("cli.png"), png);
  WriteFile(dir.Join("same.png"), png);
  std::string reply = "Here: ![x](file://" + dir.Join("cli.png") + ")";
  // The saved path is the very file the reply links, so the record is skipped and the reply must
  // come back byte for byte.
  auto [done, err] = CompleteGeneratedImages(reply, out, {{dir.Join("cli.png"), ""}});
  EXPECT_FALSE(err);
  EXPECT_EQ(done, reply);
  // A different file with the same bytes already linked: nothing saved.
  std::string other = "See [s](file://" + dir.Join("same.png") + ")";
  auto [done2, err2] = CompleteGeneratedImages(other, out, {{"", Base64(png)}, {"", Base64(png)}});
  EXPECT_FALSE(err2);
  EXPECT_EQ(done2, other);
  EXPECT_TRUE(Saved(out).empty());
  // Two identical records and nothing linked: one file, one link.
  auto [done3, err3] = CompleteGeneratedImages("Done.", out, {{"", Base64(png)}, {"", Base64(png)}});
  EXPECT_FALSE(err3);
  // The second record finds the digest that the first one added after its save.
  ASSERT_EQ(Saved(out).size(), 1u);
  std::string saved = out + "/generated-images/" + Saved(out)[0];
  EXPECT_TRUE(Saved(out)[0].starts_with("image-") && Saved(out)[0].ends_with(".png"));
  EXPECT_EQ(done3, "Done.\n\n[Generated image](<file://" + saved + ">)");
  // Masked to the permission bits and compared exactly: the file is 0600 although its folder is
  // opened to 0755.
  EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Generated, SavedPathsAndFailures) {
  WriteFile(dir.Join("unlinked.png"), png);
  WriteFile(dir.Join("liar.png"), jpeg);
  // Each record takes a different way through resolving and saving. The order matters: record 5 is
  // a duplicate only because record 2 was saved before it.
  std::vector<GeneratedImage> images = {
      {dir.Join("gone.png"), ""},            // 1: nothing usable
      {dir.Join("gone.png"), Base64(jpeg)},  // 2: saved from base64
      {dir.Join("unlinked.png"), ""},        // 3: copied
      {"", "not base64!"},                   // 4: invalid
      {dir.Join("liar.png"), Base64(jpeg)},  // 5: extension lies; bytes already saved by 2
      {"", std::string(139810137, 'A')},     // 6: over the bound before decoding
  };
  auto [reply, err] = CompleteGeneratedImages("Result", out, images);
  // Only failed records appear, under their own numbers. Record 5 is absent because its misnamed
  // file was refused, its base64 text decoded, and the digest then matched record 2.
  EXPECT_EQ(err.Message(),
            "generated image 1: referenced file unavailable\n"
            "generated image 4: invalid image encoding\n"
            "generated image 6: image exceeds size limit");
  // The joined error must still be traceable to the sentinel of a single record.
  EXPECT_THAT(err, ErrorIs(&kErrInvalidEncoding));
  auto names = Saved(out);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The extension comes from the probed format, so a JPEG is saved as ".jpeg".
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.ends_with(".jpeg"); }), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& n) { return n.ends_with(".png"); }), 1);
  // Reads the finished reply back through the public interface: both added links must be found and
  // lead to images that can be previewed.
  Projection p = Manager::New()->Project({"agent", reply, {}});
  EXPECT_EQ(p.items->size(), 2u);
  for (const Item& i : *p.items) EXPECT_TRUE(i.available && i.preview_eligible);

  auto [rel, rel_err] = CompleteGeneratedImages("x", "relative/out", {{"", Base64(png)}});
  // A failed save must leave the reply untouched, with no link to a file that does not exist.
  EXPECT_EQ(rel, "x");
  EXPECT_EQ(rel_err.Message(), "generated image 1: image output directory must be absolute");
}

TEST(GeneratedLink, Placement) {
  const std::string path = "/o/generated-images/image-1.png";
  const std::string link = "[Generated image](<file:///o/generated-images/image-1.png>)";
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // The cases cover each outcome: link alone, appended, inserted before the last block, and put
  // first. The inserted one shows four line feeds because the reply's own blank line stays in
  // front of the added one.
  const std::vector<Case> cases = {
      {"empty", "  \n", link},
      {"plain", "Done.", "Done.\n\n" + link},
      {"unclosed fence after a link", "See [a](file:///a.txt)\n\n```\ncode",
       "See [a](file:///a.txt)\n\n\n\n" + link + "\n\n```\ncode"},
      {"unclosed fence, no other link", "Intro\n\n```\ncode", link + "\n\nIntro\n\n```\ncode"},
      {"fence from the first line", "```\ncode", link + "\n\n```\ncode"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendGeneratedImageLink(c.reply, path), c.want) << c.name;
  // The space and "#" must be encoded, or the path read back from the link would differ from the
  // saved one.
  EXPECT_EQ(AppendGeneratedImageLink("x", "/o/a b#.png"), "x\n\n[Generated image](<file:///o/a%20b%23.png>)");
}

TEST(GeneratedLink, OnlyTwentyLinkedPathsAreChecked) {
  base::testing::TempDir dir;
  std::string png = img::PNG(img::Gradient(3, 3));
  std::string reply;
  // The names must differ, since a repeated path does not use up the limit. None of the files
  // exists, which shows that unreadable links count as well.
  for (int i = 0; i < 20; ++i) reply += "[f](file://" + dir.Join("missing" + std::to_string(i) + ".png") + ")\n";
  WriteFile(dir.Join("late.png"), png);
  reply += "[late](file://" + dir.Join("late.png") + ")\n";
  auto [done, err] = CompleteGeneratedImages(reply, dir.Join("out"), {{"", Base64(png)}});
  EXPECT_FALSE(err);
  EXPECT_NE(done, reply);  // the 21st link was not checked, so its bytes were saved again
  EXPECT_EQ(Saved(dir.Join("out")).size(), 1u);
}

}  // namespace
}  // namespace domain::referencedfiles
