// Kickoff Turns through the whole composition below the window: the Profiles owner's greeting
// mark and the Agents owner's onboarding mark reach the conversation Owners of the runtime set,
// and opening a chat makes the Agent speak first on the fake `claude`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"
#include "base/testing/wait.h"

namespace app {
namespace {

using base::testing::IsOk;
using testing::ChatWorld;
using ::testing::HasSubstr;
using testing::TurnScript;

class ChatKickoffTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(w_.chat->ServiceStartup(base::Context::Background()), IsOk()); }
  void Open(const std::string& profile, const std::string& agent, const std::string& stream = "") {
    ASSERT_THAT(w_.chat->OpenChat({.profile_id = profile, .agent_id = agent, .stream = stream}), IsOk());
  }
  // No kickoff is due: give a wrongly started one the time to reach the fake.
  void ExpectNoCallWithin(int calls_before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(w_.fake.Calls(), calls_before);
  }

  ChatWorld w_;
};

TEST_F(ChatKickoffTest, AnAgentWithPendingOnboardingSpeaksFirstOnce) {
  base::testing::WriteFileOrDie(w_.home + "/state/agent-onboarding.json", R"({"version":1,"pending":{"main":true}})");
  w_.fake.SetDefault(TurnScript().Emit(testing::InitLine("sess-k")).Emit(testing::ResultLine("sess-k", "Hello!")));
  Open("default", "main");
  ASSERT_EQ(w_.events.WaitFor("chat:turn-completed").size(), 1u);
  EXPECT_EQ(w_.fake.Calls(), 1);
  // The guide reached the CLI; the transcript keeps only the reply, and the mark is gone.
  EXPECT_FALSE(w_.fake.Stdin(1).empty());
  EXPECT_THAT(w_.Transcript(), HasSubstr("Hello!"));
  std::shared_ptr<domain::agents::Owner> agents = MUST(w_.set->ResolveAgents("default"));
  // The completion mark is written after the Turn's last event.
  EXPECT_TRUE(base::testing::Eventually([&] { return !MUST(agents->IsOnboardingPending("main")); }));

  Open("default", "main");
  ExpectNoCallWithin(1);
}

TEST_F(ChatKickoffTest, ANewBlankProfileIsGreetedByTheAssistantByNameAndID) {
  ASSERT_THAT(w_.profiles->Create({.id = "side", .name = "Side Work", .color = ""}), IsOk());
  w_.fake.SetDefault(TurnScript().Emit(testing::InitLine("sess-p")).Emit(testing::ResultLine("sess-p", "Welcome!")));
  Open("side", "assistant");
  ASSERT_EQ(w_.events.WaitFor("chat:turn-completed").size(), 1u);
  EXPECT_THAT(w_.fake.Stdin(1), HasSubstr(R"(blank Profile \"Side Work\" (ID \"side\"))"));
  EXPECT_TRUE(base::testing::Eventually([&] { return !MUST(w_.profiles->PendingOnboarding("side")).has_value(); }));

  // Greeted once; and the home is not fresh (it has a USER.md), so the default Profile's
  // opening of the assistant starts nothing.
  Open("side", "assistant");
  Open("default", "assistant");
  ExpectNoCallWithin(1);
}

}  // namespace
}  // namespace app
