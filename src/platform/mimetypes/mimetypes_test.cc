#include "platform/mimetypes/mimetypes.h"

#include <gtest/gtest.h>

namespace platform::mimetypes {
namespace {

TEST(MimeTypes, ParsesTableFirstLineWins) {
  auto table = ParseTable(
      "# comment\n"
      "text/html\t\t\t\thtml htm shtml\n"
      "application/x-thing  HTML thing # trailing\n"
      "image/png png\r\n"
      "no-slash-line foo\n"
      "application/empty\n");
  EXPECT_EQ(table.at(".html"), "text/html");
  EXPECT_EQ(table.at(".htm"), "text/html");
  EXPECT_EQ(table.at(".thing"), "application/x-thing");
  EXPECT_EQ(table.at(".png"), "image/png");
  EXPECT_EQ(table.count(".foo"), 0u);
  EXPECT_EQ(table.size(), 5u);
}

TEST(MimeTypes, LooksUpSystemTable) {
  EXPECT_EQ(TypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension("png"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

}  // namespace
}  // namespace platform::mimetypes
