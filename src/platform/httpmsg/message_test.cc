#include "platform/httpmsg/message.h"

#include <gtest/gtest.h>

namespace platform::httpmsg {
namespace {

TEST(HeadersTest, CaseInsensitiveNamesKeepOrder) {
  Headers h;
  h.Add("Accept-Encoding", "gzip");
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("accept-encoding"), "gzip");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  h.Del("ACCEPT-ENCODING");
  EXPECT_FALSE(h.Has("accept-encoding"));
  EXPECT_EQ(h.GetOr("missing", "d"), "d");
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
}

}  // namespace
}  // namespace platform::httpmsg
