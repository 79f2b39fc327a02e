#include "base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace base {
namespace {

using ::base::testing::ErrorHasSubstr;

// The two forms share the codec: the same groups, the URL form in its own alphabet and without
// padding.
TEST(Base64Test, BothFormsRoundTripEveryTailLength) {
  struct Case {
    std::string_view plain, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // Every byte value, and the two characters beyond letters and digits.
      {std::string_view("\x00\xff\xfe\x80", 4), "AP/+gA==", "AP_-gA"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.standard);
    std::optional<std::string> decoded = Base64Decode(c.standard);
    ASSERT_TRUE(decoded.has_value()) << c.standard;
    EXPECT_EQ(*decoded, c.plain) << c.standard;
    EXPECT_EQ(Base64URLEncode(c.plain), c.url);
    EXPECT_EQ(MUST(Base64URLDecode(c.url)), c.plain) << c.url;
  }
}

TEST(Base64Test, RefusesWhatIsNotPaddedStandardBase64) {
  for (std::string_view text : {
           "Zg",        // unpadded
           "Zm9",       // not a whole group
           "Zg=",       // short padding
           "Z===",      // padding after one character
           "Zg=a",      // data after padding
           "Zg==Zg==",  // padding before the last group
           "Zm9v\n",    // line break
           "Zm9 v",     // space
           "Zm-_",      // the URL alphabet
           "a*==",      // outside the alphabet
       }) {
    EXPECT_FALSE(Base64Decode(text).has_value()) << text;
  }
}

TEST(Base64Test, CanonicalFormRefusesLeftoverBitsUnderThePadding) {
  struct Case {
    std::string_view text;
    bool canonical;
  } cases[] = {
      {"Zg==", true},  {"Zm8=", true},
      {"Zm9v", true},  {"Zh==", false},  // the second character's low four bits are not zero
      {"Zm9=", false},                   // the third character's low two bits are not zero
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Base64Decode(c.text).has_value()) << c.text;
    EXPECT_EQ(Base64DecodeCanonical(c.text).has_value(), c.canonical) << c.text;
  }
  EXPECT_FALSE(Base64DecodeCanonical("Zg=").has_value());
}

// The URL form is always strict: a token has exactly one spelling.
TEST(Base64Test, URLFormRefusesAndSaysWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"-_8=", "at input byte 3"},   // padding
      {"+/8", "at input byte 0"},    // the standard alphabet
      {"-_9", "at input byte 2"},    // leftover bits that are not zero
      {"Zh", "at input byte 1"},     // the same in a two-character tail
      {"A", "at input byte 0"},      // a length no bytes encode to
      {"Zm9vY", "at input byte 4"},  // the same after whole groups
      {"a b", "at input byte 1"},    // white space
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Base64URLDecode(c.text), ErrorHasSubstr("illegal base64 data " + std::string(c.error))) << c.text;
  }
}

struct Chunk {
  Base64Bytes bytes;
};
TW_JSON_FIELDS(Chunk, json::Field("bytes", &Chunk::bytes))

TEST(Base64Test, BytesTravelAsOneBase64String) {
  EXPECT_EQ(MUST(json::Marshal(Chunk{{"foob"}})), R"({"bytes":"Zm9vYg=="})");
  EXPECT_EQ(MUST(json::UnmarshalAs<Chunk>(R"({"bytes":"Zm9vYg=="})")).bytes.data, "foob");
  EXPECT_EQ(MUST(json::UnmarshalAs<Chunk>(R"({"bytes":null})")).bytes.data, "");
  EXPECT_THAT(json::UnmarshalAs<Chunk>(R"({"bytes":"a*=="})"), ErrorHasSubstr("illegal base64 data"));
  EXPECT_THAT(json::UnmarshalAs<Chunk>(R"({"bytes":12})"), ErrorHasSubstr("bytes must be a Base64 string"));
}

}  // namespace
}  // namespace base
