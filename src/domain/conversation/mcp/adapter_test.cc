/*
 * Runs the adapter against a real tool host whose one provider records each TurnContext it is
 * given, then checks the profiles and kind that arrived. The last part repeats the call with no
 * host and expects an empty access that can still be released.
 */
#include "domain/conversation/mcp/adapter.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/testing/matchers.h"
#include "domain/toolhost/host.h"

namespace domain::conversation::mcp {
namespace {

using base::testing::IsOk;

TEST(Adapter, FillsProfilesAndKindFromTheTurn) {
  std::mutex mu;
  std::vector<toolhost::TurnContext> seen;
  toolhost::HostOptions opts;
  // The provider stores the context and adds no tools, so the loop reads back just what the
  // adapter passed on.
  opts.providers.push_back(std::make_shared<toolhost::FunctionToolProvider>(
      [&](toolhost::ToolServer&, eventlog::Log*, const toolhost::TurnContext& turn) {
        std::lock_guard lock(mu);
        seen.push_back(turn);
        return base::Error();
      }));
  toolhost::Host host(std::move(opts));
  ASSERT_THAT(host.Start(), IsOk());
  struct Case {
    const char* name;
    std::string adapter_profile, profile, target, role;
    std::string want_profile, want_target, want_kind;
  } cases[] = {
      {"assistant for p1", "", "p1", "", "assistant", "p1", "p1", "assistant"},
      {"profile owner default", "p2", "", "", "agent", "p2", "p2", "agent"},
      {"other roles are agents", "p2", "", "p3", "entity", "p2", "p3", "agent"},
  };
  // A new agent id per case, a0 to a2, keeps the registrations apart while turn and stream stay
  // the same.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter adapter(&host, c.adapter_profile);
    auto access = adapter.RegisterTurn({.profile_id = c.profile,
                                        .target_profile_id = c.target,
                                        .agent_id = "a" + std::to_string(n++),
                                        .turn_id = "t",
                                        .stream = "s",
                                        .role = c.role});
    ASSERT_THAT(access.error(), IsOk());
    EXPECT_THAT(access->url, ::testing::StartsWith(host.BaseURL() + "/mcp/"));
    ASSERT_TRUE(access->connection.has_value());
    EXPECT_THAT(access->connection->url, ::testing::HasSubstr("/mcp/session-"));
    access->release();
    // Taken only after RegisterTurn and release have returned, as the provider callback locks the
    // same mutex.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back().profile_id, c.want_profile);
    EXPECT_EQ(seen.back().target_profile_id, c.want_target);
    EXPECT_EQ(seen.back().kind, c.want_kind);
  }
  EXPECT_THAT(host.Stop(base::Context::Background()), IsOk());

  Adapter none(nullptr, "p");
  auto access = none.RegisterTurn({});
  ASSERT_THAT(access.error(), IsOk());
  EXPECT_TRUE(access->url.empty());
  EXPECT_FALSE(access->connection.has_value());
  // Called twice to show that the release step of an adapter without a host can be repeated.
  access->release();
  access->release();
}

}  // namespace
}  // namespace domain::conversation::mcp
