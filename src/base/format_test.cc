/*
 * Checks the exact text that Quote produces, the messages built by Errorf and Wrapf, and how the
 * UTF-8 helpers treat malformed input.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace base {
namespace {

TEST(QuoteTest, MatchesQuotedForm) {
  struct Case {
    std::string in, want;
  };
  // Expected texts that hold raw UTF-8 bytes use ordinary literals, since a raw string would keep
  // \xNN as four characters. The explicit length 3 keeps the zero byte, at which construction from
  // a C string would stop.
  const Case kCases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a/b", R"("a/b")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate: three bad bytes
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (format char)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag
      {"'", R"("'")"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(QuoteTest, ErrorfAndWrapf) {
  Error e = Errorf("paths: invalid {} id {}", "agent", Quote("a/b"));
  EXPECT_EQ(e.Message(), "paths: invalid agent id \"a/b\"");
  static constexpr Sentinel kCause{"boom"};
  // The format places the cause's text itself; Wrapf adds none and only keeps the cause for Is.
  Error w = Wrapf(kCause, "x: {} (y)", Error(kCause));
  EXPECT_EQ(w.Message(), "x: boom (y)");
  EXPECT_TRUE(Is(w, kCause));
}

TEST(Utf8Test, SanitizeReplacesBadBytes) {
  EXPECT_EQ(utf8::Sanitize("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated three-byte sequence gives one U+FFFD per byte, two here, not one for the whole.
  EXPECT_EQ(utf8::Sanitize("\xe6\x97"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(utf8::Valid("\xe6\x97\xa5"));
  EXPECT_FALSE(utf8::Valid("\xc0\xaf"));  // overlong
}

}  // namespace
}  // namespace base
