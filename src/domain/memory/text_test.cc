/*
 * Pins the text helpers with literal inputs and results: the normal form and the hash built on it,
 * trimming and case folding, and the UTC date and clock on both sides of a day change and of the
 * epoch.
 */
#include "domain/memory/text.h"

#include <gtest/gtest.h>

namespace domain::memory {
namespace {

TEST(NormalFormTest, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"  Hello\t\tWORLD \n", "hello world"},
      {"", ""},
      {" \t\n ", ""},
      {"ÄÖÜ  Straße", "äöü straße"},
      {"a\u00a0\u2003b", "a b"},  // Unicode spaces count as white space
      {"ΣΑΣ", "σασ"},             // simple lower case: no final-sigma rule
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeSignalBody(c.in), c.want);
  }
}

TEST(NormalFormTest, BodyHashIgnoresCaseAndSpacing) {
  EXPECT_EQ(ComputeBodyHash("Hello World"), ComputeBodyHash("hello   world"));
  EXPECT_NE(ComputeBodyHash("Hello World"), ComputeBodyHash("Hello Worlds"));
  EXPECT_EQ(ComputeBodyHash("x").size(), 32u);
}

TEST(TextTest, TrimAndFold) {
  EXPECT_EQ(TrimSpace("\u3000 a b \t"), "a b");
  EXPECT_TRUE(EqualFold("Berlin", "bERLIN"));
  // Full folding turns "ß" into "ss", while the one-to-one lower-casing of the normal form leaves
  // it alone.
  EXPECT_TRUE(EqualFold("Straße", "STRASSE"));
  EXPECT_FALSE(EqualFold("Berlin", "Bern"));
}

TEST(TextTest, UTCDatesAndClocks) {
  struct Case {
    int64_t ms;
    std::string_view date, clock;
  };
  // The second and third times are one millisecond apart across midnight; -1 needs rounding down,
  // as truncation would give 1970-01-01.
  const Case kCases[] = {
      {0, "1970-01-01", "00:00"},
      {1735689599999, "2024-12-31", "23:59"},
      {1735689600000, "2025-01-01", "00:00"},
      {-1, "1969-12-31", "23:59"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(UTCDate(c.ms), c.date) << c.ms;
    EXPECT_EQ(UTCClock(c.ms), c.clock) << c.ms;
  }
}

}  // namespace
}  // namespace domain::memory
