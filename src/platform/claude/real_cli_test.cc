// The adapter against the real Claude Code CLI, offline: the CLI talks to a scripted Messages
// API server on 127.0.0.1 inside a loopback-only network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/invokers/errors.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::MessagesServer;
using testing::Reply;
using namespace std::chrono_literals;

// Fixture for turns against the pinned CLI. A test first queues the server's replies with Push,
// then runs a turn through invoker_, and last checks the outcome and, where it matters, the
// requests the server got. GoogleTest builds a new fixture for each test, so replies, directories
// and sessions do not carry over from one test to the next.
class RealClaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so the null server_ and
    // invoker_ are not touched.
    if (std::optional<std::string> why = testing::SkipReason()) GTEST_SKIP() << *why;
    server_ = MUST(MessagesServer::Start());
    std::filesystem::create_directories(dir_.Join("user"));
    std::filesystem::create_directories(dir_.Join("work"));
    Options o;
    o.bin = *testing::PinnedClaude();
    // The address and the directory are captured by value when the lambda is made, so the server
    // has to be started before this line.
    o.user_env = [url = server_->BaseURL(), home = dir_.Join("user")] { return testing::OfflineEnv(url, home); };
    invoker_ = std::make_unique<Invoker>(o);
  }
  inv::Request Req(std::string prompt) {
    inv::Request r;
    r.provider = "anthropic";
    r.role = "agent";
    r.model = "claude-sonnet-4-5";
    r.prompt = std::move(prompt);
    r.working_dir = dir_.Join("work");
    // Bounds a CLI that hangs; ATimeOutMidStream lowers it to reach the limit on purpose.
    r.timeout = 2min;
    return r;
  }

  TempDir dir_;
  // Members are built in the order they are declared, and this one takes its path from dir_, so it
  // has to stay below it.
  base::testing::ScopedEnv home_{"TARNWICK_HOME", dir_.Join("home").c_str()};
  std::unique_ptr<MessagesServer> server_;
  std::unique_ptr<Invoker> invoker_;
};

TEST_F(RealClaudeTest, StreamsATurnAndResumesIt) {
  server_->Push(Reply().Text({"Hello ", "world"}).Usage({100, 20, 0, 0}));
  inv::Request req = Req("Say hello");
  req.system_prompt = "You are terse.";
  std::vector<std::string> texts;
  inv::Outcome first = invoker_->InvokeStream(base::Context::Background(), req, [&](const inv::StreamChunk& c) {
    // The suffix folds the message_start flag into the text, so one comparison checks both how the
    // answer was split and that only its first piece opens a message.
    if (c.kind == "text") texts.push_back(c.text + (c.message_start ? "|start" : ""));
  });
  ASSERT_THAT(first.error, IsOk()) << first.response.raw_stderr;
  EXPECT_EQ(first.response.text, "Hello world");
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello |start", "world"}));
  EXPECT_EQ(first.response.invoker_version, "2.1.347");
  EXPECT_FALSE(first.response.session_id.empty());
  EXPECT_EQ(first.response.usage.input_tokens, 100);
  EXPECT_EQ(first.response.usage.output_tokens, 20);
  EXPECT_TRUE(first.response.cost_reported);
  EXPECT_GT(first.response.cost_usd, 0);

  // The size is asserted before the element is read: a failed ASSERT leaves the test, where an
  // EXPECT would go on and index an empty list.
  ASSERT_EQ(server_->Requests().size(), 1u);
  const testing::ReceivedRequest asked = server_->Requests()[0];
  EXPECT_TRUE(asked.stream);
  EXPECT_EQ(asked.model, "claude-sonnet-4-5");
  EXPECT_EQ(asked.raw_query, "beta=true");
  EXPECT_EQ(asked.api_key, testing::kTestAPIKey);
  EXPECT_THAT(asked.LastUserText(), HasSubstr("Say hello"));
  EXPECT_THAT(asked.SystemText(), HasSubstr("You are terse."));

  // The usage is the same as in the first turn, so both turns cost the same and the session's
  // total is twice the first cost. With other numbers here the two cost checks at the end would no
  // longer hold.
  server_->Push(Reply().Text("Hello again").Usage({100, 20, 0, 0}));
  inv::Request again = Req("Once more");
  again.session_id = first.response.session_id;
  inv::Outcome second = invoker_->InvokeStream(base::Context::Background(), again, nullptr);
  ASSERT_THAT(second.error, IsOk()) << second.response.raw_stderr;
  EXPECT_EQ(second.response.text, "Hello again");
  EXPECT_EQ(second.response.session_id, first.response.session_id);
  // The CLI sent the earlier exchange along, and reported the session's running total; the turn
  // costs what the first one did.
  ASSERT_EQ(server_->Requests().size(), 2u);
  EXPECT_THAT(server_->Requests()[1].body, HasSubstr("Hello world"));
  ASSERT_TRUE(second.response.reported_cost_usd.has_value());
  EXPECT_NEAR(*second.response.reported_cost_usd, 2 * first.response.cost_usd, 1e-9);
  EXPECT_NEAR(second.response.cost_usd, first.response.cost_usd, 1e-9);
}

TEST_F(RealClaudeTest, AsksPermissionOnTheControlChannelAndReadsTheMCPConfigFile) {
  std::string made = dir_.Join("work/made");
  // The path is spliced into the JSON as it is, so it must not contain a quote or a backslash.
  server_->Push(
      Reply().ToolUse("toolu_1", "Bash", R"({"command":"touch )" + made + R"(","description":"make a file"})"));
  // One turn takes two replies: the CLI runs the tool asked for in the first, sends its result in
  // a second request, and gets this text as the answer to that.
  server_->Push(Reply().Text("Made it."));
  inv::Request req = Req("Make the file");
  req.permission_mode = "default";
  // The test starts nothing at this address. It only checks that the CLI names the server in its
  // output.
  req.mcp_url = "http://127.0.0.1:1/mcp/0123456789abcdef0123456789abcdef";
  // Keeps up to 1 MiB of the CLI's raw output, which the last check searches for the tools
  // server's name.
  req.raw_stdout_limit = 1 << 20;
  std::vector<inv::PermissionRequest> asked;
  req.permissions = [&](const base::Context&,
                        const inv::PermissionRequest& p) -> base::Result<inv::PermissionDecision> {
    asked.push_back(p);
    return inv::PermissionDecision{"allow_once", ""};
  };
  std::vector<std::string> kinds;
  inv::Outcome out = invoker_->InvokeStream(base::Context::Background(), req,
                                            [&](const inv::StreamChunk& c) { kinds.push_back(c.kind); });
  ASSERT_THAT(out.error, IsOk()) << out.response.raw_stderr;
  EXPECT_EQ(out.response.text, "Made it.");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "command");
  EXPECT_EQ(asked[0].command, "touch " + made);
  EXPECT_EQ(asked[0].tool_call_id, "toolu_1");
  // The file is the proof that the allowed command really ran, and not only that permission was
  // asked for.
  EXPECT_TRUE(std::filesystem::exists(made));
  EXPECT_THAT(kinds, Contains("tool_use"));
  EXPECT_THAT(kinds, Contains("tool_result"));
  ASSERT_EQ(out.response.tool_calls.size(), 1u);
  EXPECT_FALSE(out.response.tool_calls[0].is_error);
  ASSERT_EQ(server_->Requests().size(), 2u);
  ASSERT_EQ(server_->Requests()[1].ToolResults().size(), 1u);
  // The id ties the result to the scripted call: the same toolu_1 goes out in the reply, through
  // the permission request, and back to the server.
  EXPECT_EQ(server_->Requests()[1].ToolResults()[0].tool_use_id, "toolu_1");
  // The CLI took the tools server from the configuration file it was given.
  EXPECT_THAT(out.response.raw_stdout, HasSubstr(R"("name":"tarnwick")"));
}

// A call the permission mode refuses on its own is told apart from one the user denied on the
// permission prompt, in the shapes this CLI version really writes.
TEST_F(RealClaudeTest, TellsARefusalByThePermissionModeFromADenialByTheUser) {
  // Both cases end in a failed tool call and no file; they differ in who said no. `refused` is
  // true only where the permission mode decided by itself.
  struct Case {
    std::string name;
    std::string mode;
    bool ask_user;  // with the permission prompt, which denies
    bool refused;
  };
  const Case cases[] = {
      {"auto mode without a prompt", "auto", false, true},
      {"denied on the prompt", "default", true, false},
  };
  // A sibling of the "work" directory the CLI runs in, so the command writes outside its working
  // directory.
  std::filesystem::create_directories(dir_.Join("outside"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode is part of the name, so the cases write to auto.txt and default.txt and neither can
    // be misled by the other's file.
    std::string target = dir_.Join("outside/" + c.mode + ".txt");
    server_->Push(Reply().ToolUse("toolu_1", "Bash",
                                  R"({"command":"echo hi > )" + target + R"(","description":"write a file"})"));
    // A call that is turned down does not end the turn: its error result goes back to the server,
    // which answers with this text, and the turn itself succeeds.
    server_->Push(Reply().Text("Could not."));
    inv::Request req = Req("Write the file");
    req.permission_mode = c.mode;
    if (c.ask_user) {
      req.permissions = [](const base::Context&,
                           const inv::PermissionRequest&) -> base::Result<inv::PermissionDecision> {
        return inv::PermissionDecision{"deny", "Not that file."};
      };
    }
    std::vector<inv::ToolCall> results;
    inv::Outcome out = invoker_->InvokeStream(base::Context::Background(), req, [&](const inv::StreamChunk& ch) {
      if (ch.kind == "tool_result") results.push_back(ch.tool_call);
    });
    ASSERT_THAT(out.error, IsOk()) << out.response.raw_stderr;
    EXPECT_FALSE(std::filesystem::exists(target));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].is_error);
    // is_error holds in both cases, so this flag is what tells them apart; the tool's output is
    // printed if it is wrong.
    EXPECT_EQ(results[0].refused, c.refused) << results[0].output;
    EXPECT_FALSE(results[0].output.empty());
  }
}

TEST_F(RealClaudeTest, ARefusedKeyIsAnAuthenticationError) {
  server_->Push(Reply::HttpError(401, "authentication_error", "invalid x-api-key"));
  inv::Outcome out = invoker_->InvokeStream(base::Context::Background(), Req("Hi"), nullptr);
  // As gives null when the error is not of this type, so the pointer is asserted before provider()
  // is called on it.
  const auto* auth = base::As<inv::AuthenticationError>(out.error);
  ASSERT_NE(auth, nullptr) << out.error.Message();
  EXPECT_EQ(auth->provider(), "anthropic");
  EXPECT_TRUE(inv::IsAuthError(out.error));
}

// A server that keeps failing: the CLI retries on its own, a line per attempt, and in the end
// says what the server answered, which the error carries as the CLI's own sentence.
TEST_F(RealClaudeTest, RetriesAreToldAsTheyComeAndTheLastAnswerIsTheCLIsSentence) {
  // The environment needs one more variable than the fixture's invoker passes, so this test builds
  // its own invoker on the same server and directories.
  Options o;
  o.bin = *testing::PinnedClaude();
  o.user_env = [url = server_->BaseURL(), home = dir_.Join("user")] {
    std::vector<std::string> env = testing::OfflineEnv(url, home);
    // Two retries after the first attempt make three requests at most, which the failure counts
    // below are built on.
    env.push_back("CLAUDE_CODE_MAX_RETRIES=2");
    return env;
  };
  Invoker invoker(o);
  struct Case {
    std::string name;
    int failures;
    bool answered;
  };
  // Two failures leave the third request for the answer; three failures use up every attempt.
  // Either way the case takes all the replies it queued, so none is left for the next one.
  const Case cases[] = {{"answered on the second retry", 2, true}, {"failing past the last retry", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.failures; ++i)
      server_->Push(Reply::HttpError(500, "api_error", "Internal server error").Retryable());
    if (c.answered) server_->Push(Reply().Text("Back again"));
    std::vector<inv::RetryNotice> retries;
    inv::Outcome out = invoker.InvokeStream(base::Context::Background(), Req("Hi"), [&](const inv::StreamChunk& ch) {
      if (ch.kind == "retry" && ch.retry) retries.push_back(*ch.retry);
    });
    // Both cases show two retries, numbered 1 and 2: the third failure is not followed by another
    // attempt, so it ends the turn without a notice.
    ASSERT_EQ(retries.size(), 2u);
    for (size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i].attempt, static_cast<int>(i) + 1);
      EXPECT_EQ(retries[i].max_retries, 2);
      EXPECT_EQ(retries[i].http_status, 500);
      EXPECT_GT(retries[i].delay_ms, 0);
    }
    if (c.answered) {
      ASSERT_THAT(out.error, IsOk()) << out.response.raw_stderr;
      EXPECT_EQ(out.response.text, "Back again");
      continue;
    }
    const auto* said = base::As<inv::CLIMessageError>(out.error);
    ASSERT_NE(said, nullptr) << out.error.Message();
    // Only the start is compared, so the CLI may add more after the server's message.
    EXPECT_THAT(said->message(), ::testing::StartsWith("API Error: 500 Internal server error."));
  }
}

TEST_F(RealClaudeTest, AnUnknownSessionIsMissing) {
  inv::Request req = Req("Hi");
  // A well-formed id that no turn in this fresh home has created.
  req.session_id = "0b6f6a7e-8d0c-4a43-9f5e-2d6a1c0e9b11";
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream);
    inv::Outcome out = stream ? invoker_->InvokeStream(base::Context::Background(), req, nullptr)
                              : invoker_->Invoke(base::Context::Background(), req);
    const auto* missing = base::As<inv::SessionMissingError>(out.error);
    ASSERT_NE(missing, nullptr) << out.error.Message();
    EXPECT_EQ(missing->session_id(), req.session_id);
  }
  // No reply was queued and none was needed: the CLI gives up on the session before it asks the
  // model anything.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(RealClaudeTest, CancelMidStream) {
  server_->Push(Reply().Text({"Partial ", "answer"}).HangAfter(3));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Notification streaming;
  // The turn runs on a second thread so that this one can cancel it. If an ASSERT below fails, the
  // future's destructor still waits for the turn to end.
  auto f = std::async(std::launch::async, [&, ctx = ctx] {
    return invoker_->InvokeStream(ctx, Req("Go on"), [&](const inv::StreamChunk& c) {
      if (c.kind == "text") streaming.Notify();
    });
  });
  // Looks every 100 ms whether the turn has already ended, so an early failure is shown with its
  // error instead of leaving the test waiting for text that never comes.
  while (!streaming.WaitFor(100ms)) {
    ASSERT_NE(f.wait_for(0s), std::future_status::ready) << f.get().error.Message();
  }
  // Cancelling only once the server is holding the reply open makes sure the turn is still in
  // progress at that moment.
  ASSERT_TRUE(server_->WaitForHang(10s));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  inv::Outcome out = f.get();
  EXPECT_TRUE(out.error) << "a cancelled turn reports an error";
  // SIGINT ends the CLI; it is not left for the kill 5 s later.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s) << out.error.Message();
}

TEST_F(RealClaudeTest, ATimeOutMidStream) {
  server_->Push(Reply().Text({"Partial ", "answer"}).HangAfter(3));
  inv::Request req = Req("Go on");
  req.timeout = 3s;
  inv::Outcome out = invoker_->InvokeStream(base::Context::Background(), req, nullptr);
  EXPECT_THAT(out.error, base::testing::ErrorIs(&base::kErrDeadlineExceeded));
  // The text contains the timeout set above, so the two have to be changed together.
  EXPECT_THAT(out.error, base::testing::ErrorHasSubstr("invokers/claude: timed out after 3s"));
}

}  // namespace
}  // namespace platform::claude
