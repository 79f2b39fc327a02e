/*
 * Drives a real Owner through the service with a runtime that is never ready, and records the
 * names of the UI events that come out. One test walks the whole life of the service in order: a
 * send before start-up, calls while started, lookups that fail, and a publish after shutdown. Its
 * later counts build on the earlier steps, so the order matters.
 */
#include "domain/conversation/ui/service.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/format.h"
#include "base/testing/matchers.h"

namespace domain::conversation::ui {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// Every send is refused as not ready: enough to make an Owner publish without a provider.
class NotReadyRuntime final : public AgentRuntime {
 public:
  base::Result<base::OnceClosure> AcquireRead(std::string_view) override {
    return base::OnceClosure([] {});
  }
  base::OnceClosure AcquireSend(std::string_view, std::string_view) override {
    return base::OnceClosure([] {});
  }
  int64_t ContextWindow(std::string_view) override { return 0; }
  base::Result<Components> ConversationComponents(std::string_view) override { return base::Errorf("none"); }
  base::Result<std::optional<NotReady>> Readiness(std::string_view) override {
    // The reason text comes back at the end of the send error that the test compares.
    return std::optional<NotReady>(NotReady{.invoker = "claude", .status = "missing", .reason = "no CLI"});
  }
};

class Owners final : public ConversationOwners {
 public:
  base::Result<std::shared_ptr<Owner>> ResolveConversation(std::string_view profile_id,
                                                           std::string_view agent_id) override {
    // Tested before the Profile ID, so the assistant needs none. The pointer stays null in this
    // test, which gives the successful but empty lookup.
    if (agent_id == "assistant") return assistant;
    if (profile_id.empty()) return base::Errorf("desktop: explicit Profile ID is required");
    return profile;
  }
  std::shared_ptr<Owner> assistant;
  std::shared_ptr<Owner> profile;
};

TEST(ChatService, RoutesSubscribesOnceAndForwardsOnlyWhileStarted) {
  NotReadyRuntime runtime;
  std::shared_ptr<Owner> owner = std::move(Owner::New({.profile_id = "p1", .runtime = &runtime})).release_value();
  Owners owners;
  owners.profile = owner;
  std::mutex mu;
  std::vector<std::string> names;
  // The callback captures mu and names by reference; both are declared before svc and so outlive
  // it.
  ChatService svc(owners, runtime::Emitter([&](runtime::Event ev) {
                    std::lock_guard lock(mu);
                    names.push_back(ev.name);
                  }));
  auto count = [&] {
    std::lock_guard lock(mu);
    return names.size();
  };

  // Before start-up the events are dropped.
  EXPECT_FALSE(svc.SendMessage({.profile_id = "p1", .agent_id = "main", .body = "hi", .client_nonce = "n"}).ok());
  EXPECT_EQ(count(), 0u);
  ASSERT_THAT(svc.ServiceStartup(base::Context::Background()), IsOk());
  auto sent = svc.SendMessage({.profile_id = "p1", .agent_id = "main", .body = "hi", .client_nonce = "n"});
  EXPECT_THAT(sent.error(), ErrorText("chat: agent not ready: no CLI"));
  (void)svc.GetChatStreamState({.profile_id = "p1", .agent_id = "main"});
  {
    // The whole list is compared, so a second subscription would fail here by repeating names.
    std::lock_guard lock(mu);
    // Two calls, one subscription: each event once.
    EXPECT_EQ(names,
              (std::vector<std::string>{"chat:stream-state-changed", "chat:auth-error", "chat:stream-state-changed"}));
  }
  // The resolver's own error reaches the caller with its text unchanged.
  EXPECT_THAT(svc.GetChatStreamState({.agent_id = "main"}).error(),
              ErrorText("desktop: explicit Profile ID is required"));
  // The Profile ID is valid, yet the Agent ID decides the route and finds a null Owner.
  EXPECT_THAT(svc.GetChatStreamState({.profile_id = "p1", .agent_id = "assistant"}).error(),
              base::testing::ErrorIs(&kErrOwnerNotConfigured));
  EXPECT_THAT(svc.CancelTurn({.profile_id = "p1", .turn_id = "trn-x"}), IsOk());

  ASSERT_THAT(svc.ServiceShutdown(), IsOk());
  ASSERT_THAT(svc.ServiceShutdown(), IsOk());
  // Counted after shutdown; the next send goes straight to the Owner, so only a leftover
  // subscription could raise the number.
  size_t before = count();
  (void)owner->SendMessage("p1", "main", "", "hi", "n2");
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace domain::conversation::ui
