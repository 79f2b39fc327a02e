#include "platform/httpclient/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::httpclient {
namespace {

TEST(URLTest, SplitsAndRebuildsAsWritten) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host_port;
    const char* path;
    const char* query;
    bool user;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"https://updates.example/api/desktop/v1/updates/stable", "https", "updates.example",
                                    "/api/desktop/v1/updates/stable", "", false},
                                   {"HTTPS://u:p@host:8443/a?x=1#frag", "https", "host:8443", "/a", "x=1", true},
                                   {"https://[::1]:9/p", "https", "[::1]:9", "/p", "", false},
                                   {"http://h", "http", "h", "", "", false}}) {
    auto u = ParseURL(c.text);
    ASSERT_THAT(u.error(), base::testing::IsOk()) << c.text;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->HostPort(), c.host_port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    EXPECT_EQ(u->has_user_info, c.user);
  }
  EXPECT_EQ(ParseURL("https://u@h:1/a?b#c")->String(), "https://u@h:1/a?b#c");
  for (const char* bad : {"no-scheme", "://x", "https://h:8x/", "https://[::1/", "https://h/a b", "1http://h"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(URLTest, QueriesAndReferences) {
  std::multimap<std::string, std::string> q = DecodeQuery("b=2&a=x+y&c=%2F&bad=%zz");
  EXPECT_EQ(EncodeQuery(q), "a=x+y&b=2&c=%2F");
  EXPECT_EQ(EscapePathSegment("1.0.0 beta/x"), "1.0.0%20beta%2Fx");
  EXPECT_EQ(*ResolveReference("https://h/api/updates/stable?x=1", "../files/a.AppImage"),
            "https://h/api/files/a.AppImage");
  EXPECT_EQ(*ResolveReference("https://h/api/updates/stable", "https://cdn.example/a"), "https://cdn.example/a");
  EXPECT_EQ(*ResolveReference("https://h/api/updates/stable", "ftp://h/a"), "ftp://h/a");
}

}  // namespace
}  // namespace platform::httpclient
