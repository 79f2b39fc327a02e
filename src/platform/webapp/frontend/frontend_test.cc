#include "platform/webapp/frontend/frontend.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "platform/webapp/frontend/pack.h"

namespace platform::webapp::frontend {
namespace {

using base::testing::IsOk;

std::string MakePack(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::string out = "TWPK1\n";
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& [name, data] : files) {
    le(name.size(), 4);
    out += name;
    le(data.size(), 8);
    out += data;
  }
  return out;
}

TEST(PackTest, ReadsPacksAndRefusesDamagedOnes) {
  std::string pack = MakePack({{"index.html", "<p>hi</p>"}, {"assets/app-1.js", std::string("a\0b", 3)}});
  auto tree = Pack::FromPack(pack);
  ASSERT_THAT(tree, IsOk());
  ASSERT_TRUE(tree->ReadFile("assets/app-1.js"));
  EXPECT_EQ(*tree->ReadFile("assets/app-1.js"), std::string_view("a\0b", 3));
  EXPECT_FALSE(tree->ReadFile("missing"));

  EXPECT_FALSE(Pack::FromPack("nope").ok());
  EXPECT_FALSE(Pack::FromPack(pack.substr(0, pack.size() - 1)).ok());  // cut short
  EXPECT_FALSE(Pack::FromPack(pack.substr(0, 8)).ok());
}

// The embedded pack is the built web UI: an index page that loads the runtime and a hashed
// bundle that is in the pack too, and the PNG icon.
TEST(WebUITest, EmbedsTheBuiltWebUI) {
  auto files = Files();
  ASSERT_THAT(files, base::testing::IsOk());
  std::optional<std::string_view> index = (*files)->ReadFile("index.html");
  ASSERT_TRUE(index);
  EXPECT_THAT(std::string(*index), ::testing::HasSubstr("/tarnwick/runtime.js"));
  size_t at = index->find("/assets/index-");
  ASSERT_NE(at, std::string_view::npos);
  size_t end = index->find('"', at);
  std::string bundle(index->substr(at + 1, end - at - 1));
  EXPECT_TRUE((*files)->ReadFile(bundle)) << bundle;
  EXPECT_EQ(Icon().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

// The scripts are written in ASCII: one character outside Latin-1 anywhere in a script makes the
// web engine keep a second, two-byte copy of all of it.
TEST(WebUITest, ScriptsAreASCII) {
  auto files = Files();
  ASSERT_THAT(files, base::testing::IsOk());
  std::optional<std::vector<std::string>> paths = (*files)->List();
  ASSERT_TRUE(paths);
  int scripts = 0;
  for (const std::string& path : *paths) {
    if (!path.ends_with(".js")) continue;
    ++scripts;
    std::string_view text = *(*files)->ReadFile(path);
    auto wide = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (wide == text.end()) continue;
    size_t at = static_cast<size_t>(wide - text.begin());
    ADD_FAILURE() << path << " has a byte outside ASCII at offset " << at << ": "
                  << text.substr(at < 40 ? 0 : at - 40, 80);
  }
  EXPECT_GT(scripts, 0);
}

}  // namespace
}  // namespace platform::webapp::frontend
