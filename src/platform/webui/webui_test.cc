#include "platform/webui/webui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::webui {
namespace {

// The embedded pack is the built web UI: an index page that loads the runtime and a hashed
// bundle that is in the pack too, and the PNG icon.
TEST(WebUITest, EmbedsTheBuiltWebUI) {
  auto files = Files();
  ASSERT_THAT(files, base::testing::IsOk());
  const std::string_view* index = (*files)->Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_THAT(std::string(*index), ::testing::HasSubstr("/tarnwick/runtime.js"));
  size_t at = index->find("/assets/index-");
  ASSERT_NE(at, std::string_view::npos);
  size_t end = index->find('"', at);
  std::string bundle(index->substr(at + 1, end - at - 1));
  EXPECT_NE((*files)->Find(bundle), nullptr) << bundle;
  EXPECT_EQ(Icon().substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace platform::webui
