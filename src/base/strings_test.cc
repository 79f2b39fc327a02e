#include "base/strings.h"

#include <gtest/gtest.h>

namespace base::strings {
namespace {

// "\xe2\x80\x83" is U+2003 (em space), "\xc2\xa0" U+00A0, "\xe3\x80\x80" U+3000, "\xc2\x85" U+0085.
TEST(StringsTest, TrimFormsDifferInWhatCountsAsSpace) {
  struct Case {
    std::string_view in, unicode, ascii, blanks;
  } cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", "\n\v\f\r"},
      {"\xc2\xa0My Team\xc2\xa0", "My Team", "\xc2\xa0My Team\xc2\xa0", "\xc2\xa0My Team\xc2\xa0"},
      {"\xe3\x80\x80\xe2\x80\x83 x \xc2\x85", "x", "\xe3\x80\x80\xe2\x80\x83 x \xc2\x85",
       "\xe3\x80\x80\xe2\x80\x83 x \xc2\x85"},
      {" \tv1\t ", "v1", "v1", "v1"},
      // Invalid bytes are text: a lone continuation byte or a cut sequence at either end stays.
      {" \x80 ", "\x80", "\x80", "\x80"},
      {"\xe2\x80 a \xe2\x80", "\xe2\x80 a \xe2\x80", "\xe2\x80 a \xe2\x80", "\xe2\x80 a \xe2\x80"},
      // A space rune after a cut sequence is still removed; the cut sequence is kept.
      {"a\xe2\xe2\x80\x83", "a\xe2", "a\xe2\xe2\x80\x83", "a\xe2\xe2\x80\x83"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimSpaceASCII(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
  }
}

TEST(StringsTest, CollapseSpaceJoinsWordsWithOneBlank) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t \xe3\x80\x80 ", ""},
      {"  My \t\n Team  ", "My Team"},
      {"\xc2\xa0My\xc2\xa0\xc2\xa0Team\xc2\xa0", "My Team"},
      {"one", "one"},
      {"a\xff b", "a\xff b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CollapseSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, ASCIICaseFoldingLeavesOtherBytesAlone) {
  EXPECT_EQ(ToLowerASCII("GrEEN \xc3\x84Z"), "green \xc3\x84z");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("content-type", "content-typ"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // Ä and ä are not ASCII letters
  EXPECT_FALSE(EqualFoldASCII("[", "{"));                // 0x5b and 0x7b differ by the case bit only
}

}  // namespace
}  // namespace base::strings
