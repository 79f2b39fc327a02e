#include "platform/tailscale/connection.h"

#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace platform::tailscale {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

TEST(Endpoint, ResolvesURLsFromStatus) {
  LoopbackStandIn node;
  struct Case {
    std::string name;
    ConnectionStatus st;
    int port;
    std::string err, host, preferred, ipv4;
  } cases[] = {
      {"dns name, port 80",
       {"Running", {"100.64.0.7", "box", "box.tn.ts.net"}, true, 3},
       80,
       "",
       "100.64.0.7:80",
       "http://box.tn.ts.net",
       "http://100.64.0.7"},
      {"no dns name, port 8080",
       {"Running", {"100.64.0.7", "box", ""}, false, 3},
       8080,
       "",
       "100.64.0.7:8080",
       "http://100.64.0.7:8080",
       "http://100.64.0.7:8080"},
      {"ipv6 address bracketed",
       {"Running", {"fd7a::1", "box", ""}, false, 3},
       80,
       "",
       "[fd7a::1]:80",
       "http://[fd7a::1]",
       "http://[fd7a::1]"},
      {"starting with an address",
       {"Starting", {"100.64.0.7", "box", ""}, false, 3},
       80,
       "connect Tarnwick to Tailscale first"},
      {"no address", {"Running", {"", "box", ""}, false, 3}, 80, "Tailscale has not assigned an IPv4 address"},
      {"port 0",
       {"Running", {"100.64.0.7", "box", ""}, false, 3},
       0,
       "Tailscale endpoint port must be between 1 and 65535"},
      {"port above 65535",
       {"Running", {"100.64.0.7", "box", ""}, false, 3},
       65536,
       "Tailscale endpoint port must be between 1 and 65535"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    node.SetStatus(tc.st);
    auto ep = ResolveConnectionEndpoint(&node, tc.port);
    if (!tc.err.empty()) {
      EXPECT_THAT(ep, ErrorText(tc.err));
      continue;
    }
    ASSERT_THAT(ep, IsOk());
    EXPECT_EQ(ep->host, tc.host);
    EXPECT_EQ(ep->preferred_url, tc.preferred);
    EXPECT_EQ(ep->ipv4_url, tc.ipv4);
    EXPECT_EQ(ep->https, tc.st.https);
    EXPECT_EQ(ep->generation, 3u);
  }
}

TEST(Endpoint, AbsentConnectionIsNotConnected) {
  EXPECT_THAT(ResolveConnectionEndpoint(nullptr, 80), ErrorText("connect Tarnwick to Tailscale first"));
}

TEST(LoopbackStandIn, ChangeSignalFiresOnStatusChange) {
  LoopbackStandIn node;
  auto snap = node.Status();
  EXPECT_FALSE(snap.changed.Err());
  ConnectionStatus st = snap.status;
  st.generation++;
  node.SetStatus(st);
  EXPECT_TRUE(snap.changed.Err());
  EXPECT_FALSE(node.Status().changed.Err());
  auto l = node.Listen("tcp", ":80");
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(node.BoundPort(80), l->port());
}

}  // namespace
}  // namespace platform::tailscale
