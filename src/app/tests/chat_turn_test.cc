// A chat Turn through the whole composition below the window: the chat UI binding over the
// Profile runtime set, the default Profile's conversation Owner over its Agent runtime, and the
// real Claude adapter running a fake `claude`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/testing/chat_world.h"
#include "base/json.h"
#include "base/testing/matchers.h"

namespace app {
namespace {

using base::testing::IsOk;
using testing::ChatWorld;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TurnScript;

class ChatTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bound_ = domain::conversation::ui::ChatBinding().For(*w_.chat);
    ASSERT_THAT(w_.chat->ServiceStartup(base::Context::Background()), IsOk());
  }
  // Calls a bound method with one JSON request, as the window's runtime does.
  base::Result<base::json::Value> Call(std::string_view method, const std::string& request) {
    base::json::Value args = MUST(base::json::Parse("[" + request + "]"));
    for (auto& [name, fn] : bound_.methods)
      if (name == method) return fn(base::Context::Background(), args);
    return base::Error::New("no method");
  }
  std::string Send(const std::string& body, const std::string& nonce) {
    auto r = Call("SendMessage", R"({"profileId":"default","agentId":"main","stream":"","body":")" + body +
                                     R"(","clientNonce":")" + nonce + R"("})");
    EXPECT_THAT(r, IsOk());
    return r.ok() ? r->Find("state")->as_string() : "";
  }

  ChatWorld w_;
  platform::webapp::runtime::Service bound_;
};

TEST_F(ChatTurnTest, ASendToMainStreamsStoresAndTheNextResumes) {
  w_.fake.SetTurn(1, TurnScript()
                         .Emit(testing::InitLine("sess-1"))
                         .Emit(testing::MessageStartLine())
                         .Emit(testing::TextLine("Let me look. "))
                         .Emit(testing::ToolUseLine("tu1", "mcp__tarnwick__get_topic", R"({"topic":"weather"})"))
                         .Emit(testing::ToolResultLine("tu1", "sunny"))
                         .Emit(testing::MessageStartLine())
                         .Emit(testing::TextLine("It is sunny.<tarnwick:note>kept back</tarnwick:note>"))
                         .Emit(testing::ResultLine("sess-1", "It is sunny.<tarnwick:note>kept back</tarnwick:note>")));
  EXPECT_EQ(Send("What is the weather?", "nonce-1"), "accepted");
  std::vector<std::string> done = w_.events.WaitFor("chat:turn-completed");
  ASSERT_EQ(done.size(), 1u);
  base::json::Value completed = MUST(base::json::Parse(done[0]));
  EXPECT_EQ(completed.Find("agentReplyClean")->as_string(), "It is sunny.");
  EXPECT_EQ(completed.Find("profileId")->as_string(), "default");

  // The started Turn carried the committed message; chunks came in order, the tool by its
  // short name with its input.
  std::vector<std::string> started = w_.events.WaitFor("chat:turn-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(MUST(base::json::Parse(started[0])).Find("userMessage")->Find("clientNonce")->as_string(), "nonce-1");
  std::vector<std::string> texts, tools;
  for (const std::string& c : w_.events.WaitFor("chat:reply-chunk")) {
    base::json::Value v = MUST(base::json::Parse(c));
    std::string kind = v.Find("kind")->as_string();
    if (kind == "text") texts.push_back(v.Find("text")->as_string());
    if (kind == "tool_use") tools.push_back(v.Find("toolName")->as_string() + " " + v.Find("toolInput")->as_string());
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("Let me look. ", "It is sunny.<tarnwick:note>kept back</tarnwick:note>"));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_THAT(tools[0], HasSubstr("get_topic"));
  EXPECT_THAT(tools[0], HasSubstr("weather"));

  // The transcript holds both messages, without the backstage block; the session is saved.
  std::string transcript = w_.Transcript();
  EXPECT_THAT(transcript, HasSubstr("What is the weather?"));
  EXPECT_THAT(transcript, HasSubstr("It is sunny."));
  EXPECT_THAT(transcript, Not(HasSubstr("kept back")));
  auto saved = w_.sessions->Get("main", "in-app-default", "claude");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->session_id, "sess-1");

  // The next message resumes that session without a system prompt.
  w_.fake.SetTurn(2,
                  TurnScript().Emit(testing::InitLine("sess-1")).Emit(testing::ResultLine("sess-1", "Still sunny.")));
  ASSERT_TRUE(w_.WaitIdle());
  EXPECT_EQ(Send("And tomorrow?", "nonce-2"), "accepted");
  ASSERT_EQ(w_.events.WaitFor("chat:turn-completed", 2).size(), 2u);
  std::string argv = base::testing::ReadFileOrDie(w_.fake.dir() + "/argv-2");
  EXPECT_THAT(argv, HasSubstr(std::string("--resume\0sess-1", 15)));
  EXPECT_THAT(argv, Not(HasSubstr("--system-prompt")));
  EXPECT_THAT(base::testing::ReadFileOrDie(w_.fake.dir() + "/argv-1"), HasSubstr("--system-prompt"));
  EXPECT_THAT(w_.fake.Stdin(2), HasSubstr("And tomorrow?"));
}

// The assistant's Owner answers whatever the Profile; other Agents need their Profile.
TEST_F(ChatTurnTest, OwnersAreResolvedByProfileAndTheAssistantByName) {
  auto state = Call("GetChatStreamState", R"({"profileId":"default","agentId":"main","stream":""})");
  ASSERT_THAT(state, IsOk());
  EXPECT_FALSE(state->Find("inFlight")->as_bool());
  EXPECT_THAT(Call("GetChatStreamState", R"({"agentId":"assistant","stream":""})"), IsOk());
  EXPECT_THAT(Call("GetChatStreamState", R"({"agentId":"main","stream":""})"),
              base::testing::ErrorText("desktop: explicit Profile ID is required"));
  EXPECT_FALSE(Call("GetChatStreamState", R"({"profileId":"nope","agentId":"main","stream":""})").ok());
}

}  // namespace
}  // namespace app
