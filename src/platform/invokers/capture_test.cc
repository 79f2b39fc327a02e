#include "platform/invokers/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::invokers {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

TEST(CaptureTest, Budget) {
  Capture none;
  EXPECT_THAT(none.AppendJSON("{}\n"), IsOk());
  EXPECT_THAT(none.AppendJSON("not json"), IsOk());  // nothing is decoded without a budget
  EXPECT_EQ(none.Len(), 0);

  Capture exact(10);
  EXPECT_THAT(exact.AppendJSON(R"({"a":"b"})"
                               "\n"),
              IsOk());  // 9 bytes + newline
  EXPECT_EQ(exact.String(), "{\"a\":\"b\"}\n");
  // Full: the next line is neither decoded nor captured.
  EXPECT_THAT(exact.AppendJSON("not json"), IsOk());
  EXPECT_EQ(exact.Len(), 10);

  Capture skip(10);
  EXPECT_THAT(skip.AppendJSON(R"({"a":"bcde"})"), IsOk());  // 12 bytes: dropped whole
  EXPECT_EQ(skip.Len(), 0);
  EXPECT_THAT(skip.AppendJSON("[1]\n"), IsOk());
  EXPECT_EQ(skip.Bytes(), "[1]\n");

  Capture bad(100);
  EXPECT_THAT(bad.AppendJSON("{} {}"), ErrorText("diagnostics: trailing JSON content"));
  EXPECT_TRUE(bad.AppendJSON("{\"a\":").is_error());
  EXPECT_EQ(bad.Len(), 0);
}

TEST(SanitizeJSONTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Replaced: keys sorted, size key added, escapes as written by the codec.
      {R"({"type":"image","data":"QUJD","mimeType":"image/png"})",
       R"({"data":"[image data omitted]","dataEncodedBytes":4,"mimeType":"image/png","type":"image"})"},
      {R"({"type":"image","data":"","source":{"type":"base64","data":"AAAA<>"}})",
       R"({"data":"","source":{"data":"[image data omitted]","dataEncodedBytes":6,"type":"base64"},"type":"image"})"},
      {R"({"type":"imageGeneration","result":"xyz","n":1.50e3,"s":"a&b"})",
       R"({"n":1.50e3,"result":"[image data omitted]","resultEncodedBytes":3,"s":"a\u0026b","type":"imageGeneration"})"},
      {R"({"type":"input_image","image_url":"data:image/png;base64,AAAA"})",
       R"({"image_url":"[image data omitted]","image_urlEncodedBytes":26,"type":"input_image"})"},
      {R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}})",
       R"({"image_url":{"url":"[image data omitted]","urlEncodedBytes":27},"type":"image_url"})"},
      // Nested at any depth, inside arrays and objects; line separators escaped.
      {R"({"z":[1,{"m":{"type":"image_generation_call","result":"QQ=="}}],"t":"a)"
       "\xE2\x80\xA8"
       R"("})",
       R"({"t":"a\u2028","z":[1,{"m":{"result":"[image data omitted]","resultEncodedBytes":4,"type":"image_generation_call"}}]})"},
      // Duplicate keys: the last one wins, as a decoded map would hold it.
      {R"({"type":"image","data":"AB","data":"ABC"})",
       R"({"data":"[image data omitted]","dataEncodedBytes":3,"type":"image"})"},
      // Unchanged documents come back byte for byte.
      {R"({ "type" : "image_url", "image_url" : "https://example.com/a.png" })",
       R"({ "type" : "image_url", "image_url" : "https://example.com/a.png" })"},
      {R"({"type":"imageGeneration","result":"[image data omitted]","resultEncodedBytes":9})",
       R"({"type":"imageGeneration","result":"[image data omitted]","resultEncodedBytes":9})"},
      {R"({"type":"image","data":42, "b":1})", R"({"type":"image","data":42, "b":1})"},
      {R"({"type":"text","data":"QUJD"})", R"({"type":"text","data":"QUJD"})"},
      {"  [1, 2]  \t", "  [1, 2]  \t"},
  };
  for (const Case& c : cases) {
    auto got = SanitizeJSON(c.in);
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_THAT(SanitizeJSON(R"({"a":1} {"b":2})"), ErrorText("diagnostics: trailing JSON content"));
  EXPECT_FALSE(SanitizeJSON("").ok());
  EXPECT_FALSE(SanitizeJSON("{\"a\":").ok());
}

TEST(SanitizeOutputTest, Lines) {
  std::string in =
      "plain text\n"
      "{\"type\":\"image\",\"data\":\"QUJD\"}\n"
      "\n"
      "{\"a\":1} {\"b\":2}\n"
      "{\"type\":\"image\",\"data\":\"QQ\"}";
  std::string want =
      "plain text\n"
      "{\"data\":\"[image data omitted]\",\"dataEncodedBytes\":4,\"type\":\"image\"}\n"
      "\n"
      "{\"a\":1} {\"b\":2}\n"
      "{\"data\":\"[image data omitted]\",\"dataEncodedBytes\":2,\"type\":\"image\"}";
  EXPECT_EQ(SanitizeOutput(in), want);
  EXPECT_EQ(SanitizeOutput(in + "\n"), want + "\n");
  EXPECT_EQ(SanitizeOutput(""), "");
}

}  // namespace
}  // namespace platform::invokers
