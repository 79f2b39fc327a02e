#include "base/base64url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace base {
namespace {

using ::base::testing::ErrorHasSubstr;

TEST(Base64Test, URLFormIsStrict) {
  EXPECT_EQ(Base64URLEncode("\xFB\xFF"), "-_8");
  EXPECT_EQ(Base64URLEncode(""), "");
  auto back = Base64URLDecode("-_8");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "\xFB\xFF");
  // Padding, the standard alphabet, stray bits, an impossible length, white space.
  for (std::string_view bad : {"-_8=", "+/8", "-_9", "A", "a b"}) {
    EXPECT_THAT(Base64URLDecode(bad), ErrorHasSubstr("illegal base64 data")) << bad;
  }
}

}  // namespace
}  // namespace base
