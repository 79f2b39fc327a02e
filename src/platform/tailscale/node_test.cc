#include "platform/tailscale/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "base/thread.h"

namespace platform::tailscale {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ScopedEnv;

// Every variable that would sign the node in behind the user's back is refused, in order,
// before anything is created; an empty one counts as unset.
TEST(Open, RefusesSignInVariablesThenNeedsTheStandIn) {
  base::testing::TempDir dir;
  const std::string state = dir.Join("state/tailscale");
  ScopedEnv standin("TARNWICK_TAILNET_STANDIN", nullptr);
  const char* names[] = {"TS_AUTHKEY", "TS_AUTH_KEY", "TS_CLIENT_ID", "TS_CLIENT_SECRET", "TSNET_FORCE_LOGIN"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ScopedEnv set(name, "tskey-1");
    ScopedEnv empty_first(name == names[0] ? "TS_AUTH_KEY" : "TS_AUTHKEY", "");
    EXPECT_THAT(Open(state, "tarnwick"),
                ErrorText(std::string("unset ") + name + " so Tarnwick can manage Tailscale sign-in"));
    struct stat st {};
    EXPECT_NE(::stat(state.c_str(), &st), 0);
  }
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : names) unset.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  EXPECT_THAT(Open(state, "tarnwick"), ErrorIs(&kErrNoEmbeddedNode));
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  struct stat parent {};
  ASSERT_EQ(::stat(dir.Join("state").c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 0777, 0700u);
}

std::shared_ptr<StandInNode> OpenStandIn(const std::string& state, const std::string& name = "tarnwick") {
  ScopedEnv standin("TARNWICK_TAILNET_STANDIN", "loopback");
  ScopedEnv http("TARNWICK_TAILNET_STANDIN_HTTP_PORT", "0");
  ScopedEnv https("TARNWICK_TAILNET_STANDIN_HTTPS_PORT", "0");
  auto node = Open(state, name);
  EXPECT_THAT(node, IsOk());
  return node.ok() ? std::dynamic_pointer_cast<StandInNode>(*node) : nullptr;
}

// The stand-in runs on loopback with its name and certificate, and says it is the stand-in; a
// logout needs a sign-in, also for a node made later on the same folder, until the test control
// signs in; Open (what a Connect after a sign-out makes) signs it in.
TEST(StandInNode, RunsLogsOutAndSignsIn) {
  base::testing::TempDir dir;
  auto node = OpenStandIn(dir.Join("tailscale"), "box");
  ASSERT_NE(node, nullptr);
  const base::Context bg = base::Context::Background();
  auto st = node->Status(bg);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->state, "Running");
  EXPECT_EQ(st->identity, (Identity{"127.0.0.1", "box", "tarnwick.tailnet.test"}));
  EXPECT_TRUE(st->https);
  EXPECT_EQ(st->generation, 0u);
  EXPECT_EQ(st->auth_url, "");
  EXPECT_TRUE(st->stand_in);
  ASSERT_THAT(node->Listen("tcp", ":80"), IsOk());
  ASSERT_THAT(node->TLSConfig(bg, "tarnwick.tailnet.test"), IsOk());

  ASSERT_THAT(node->SetHostname(bg, "desk"), IsOk());
  EXPECT_EQ(node->Status(bg)->identity.name, "desk");

  ASSERT_THAT(node->Logout(bg), IsOk());
  st = node->Status(bg);
  EXPECT_EQ(st->state, "NeedsLogin");
  EXPECT_EQ(st->auth_url, kStandInAuthURL);
  EXPECT_EQ(st->identity.ipv4, "");
  EXPECT_THAT(node->Listen("tcp", ":80"), ErrorIs(&kErrNotRunning));
  ASSERT_THAT(node->Close(), IsOk());

  StandInOptions options;
  auto again = std::make_shared<StandInNode>(options, dir.Join("tailscale"), "box");
  EXPECT_EQ(again->Status(bg)->state, "NeedsLogin");
  EXPECT_FALSE(again->Status(bg)->stand_in);
  ASSERT_THAT(again->SignIn(), IsOk());
  EXPECT_EQ(again->Status(bg)->state, "Running");
  ASSERT_THAT(again->Logout(bg), IsOk());
  ASSERT_THAT(again->Close(), IsOk());
  auto third = OpenStandIn(dir.Join("tailscale"));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->Status(bg)->state, "Running");
}

// The watch reports at once and at every change; it ends with its context or the node, and a
// closed node refuses everything, also a certificate request that was waiting.
TEST(StandInNode, WatchAndCloseEndEverythingCleanly) {
  base::testing::TempDir dir;
  auto node = OpenStandIn(dir.Join("tailscale"));
  ASSERT_NE(node, nullptr);
  const base::Context bg = base::Context::Background();

  std::atomic<int> calls{0};
  auto [ctx, cancel] = base::WithCancel(bg);
  base::Error ended;
  base::Thread watch("watch", [&, ctx = ctx] { ended = node->Watch(ctx, [&] { ++calls; }); });
  ASSERT_TRUE(base::testing::Eventually([&] { return calls >= 1; }));
  ASSERT_THAT(node->SetHostname(bg, "other"), IsOk());
  ASSERT_TRUE(base::testing::Eventually([&] { return calls >= 2; }));
  cancel();
  watch.Join();
  EXPECT_THAT(ended, ErrorIs(&base::kErrCanceled));

  base::Error closed_watch;
  base::Thread watch2("watch", [&] { closed_watch = node->Watch(bg, [] {}); });
  node->stand_in().HoldCertificate(true);
  base::Result<http::TLSConfig> held = base::Error::New("not asked");
  base::Thread cert("cert", [&] { held = node->TLSConfig(bg, "tarnwick.tailnet.test"); });
  ASSERT_TRUE(base::testing::Eventually([&] { return node->stand_in().certificate_requests() == 1; }));
  ASSERT_THAT(node->Close(), IsOk());
  watch2.Join();
  cert.Join();
  EXPECT_THAT(closed_watch, ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(held, ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(node->Status(bg), ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(node->Listen("tcp", ":80"), ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(node->TLSConfig(bg, "tarnwick.tailnet.test"), ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(node->Logout(bg), ErrorIs(&kErrNodeClosed));
  EXPECT_THAT(node->Close(), IsOk());
}

}  // namespace
}  // namespace platform::tailscale
