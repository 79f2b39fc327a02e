// The host as the real provider CLIs (pinned in tools/npm) reach it: each CLI runs a whole turn
// against a scripted model server on 127.0.0.1, the scripted model calls the turn's tool, and
// the call goes through the turn URL of a running host that records it in a real event log.
// Every byte stays on the machine: the test thread enters a loopback-only network namespace
// before it starts the host, the model server and the CLI, so all of them live there.
// Skipped when a CLI or the namespace is not available.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/eventlog/public/logged.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/registrar.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/pi/invoker.h"
#include "platform/pi/pi_test_support.h"
#include "platform/pi/testing/real_pi.h"
#include "platform/pi/turn_files.h"

namespace domain::toolhost {
namespace {

namespace inv = platform::invokers;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

struct GetTaskInput {
  std::string task_id;
};
TW_JSON_FIELDS(GetTaskInput, base::json::Field("task_id", &GetTaskInput::task_id))

// What the tool answers for task "t-7", in the one canonical form both result channels carry.
constexpr std::string_view kToolResult = R"({"_text":"Task t-7 is due on Friday.","id":"t-7","status":"open"})";

TurnContext Caller() {
  TurnContext t;
  t.profile_id = "default";
  t.agent_id = "main";
  t.stream = "in-app-default";
  t.turn_id = "trn-00000000000000c1";
  t.kind = "agent";
  return t;
}

// A host with one test-only tool, get_task, recording into a real event log.
class ToolHostFixture : public ::testing::Test {
 protected:
  // Call after entering the namespace: the host's threads and sockets are made here.
  void StartHost() {
    texts_.Add("get_task", "GetTaskInput", {"Reads one Task.", {{"task_id", "The Task's id."}}});
    log_ = MUST(eventlog::Log::Open(dir_.Join("events")));
    HostOptions o;
    o.log = log_.get();
    o.texts = &texts_;
    o.providers = {
        std::make_shared<FunctionToolProvider>([this](ToolServer& s, eventlog::Log* log, const TurnContext& turn) {
          ToolRegistrar r(s, log, turn);
          r.Add("get_task",
                [this](const base::Context&, const std::string&, const GetTaskInput& in) -> base::Result<ToolOutput> {
                  asked_.push_back(in.task_id);
                  base::json::Value v = base::json::Value::EmptyObject();
                  v.Set("id", base::json::Value(in.task_id));
                  v.Set("status", base::json::Value("open"));
                  return ToolOutput{"Task " + in.task_id + " is due on Friday.", v};
                });
          return base::Error();
        })};
    host_ = std::make_unique<Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }

  void TearDown() override {
    if (host_) {
      EXPECT_THAT(host_->Stop(base::Context::Background()), IsOk());
    }
  }

  // The day files' events of the last hour, as stored.
  std::vector<eventlog::Event> StoredEvents() {
    base::SystemTime now = base::RealClock().Now();
    return MUST(log_->IterateRange(now - 1h, now + 1min, {}));
  }

  // Checks the recorded tool call: one request with the model's arguments, one response
  // under it with the canonical result, both in the Turn's event context.
  void ExpectRecordedCall(const std::vector<eventlog::Event>& events) {
    std::vector<const eventlog::Event*> requests, responses;
    for (const eventlog::Event& e : events) {
      if (e.kind == eventlog::kKindMCPToolRequest) requests.push_back(&e);
      if (e.kind == eventlog::kKindMCPToolResponse) responses.push_back(&e);
    }
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(responses.size(), 1u);
    eventlog::MCPToolRequestData req =
        MUST(base::json::UnmarshalAs<eventlog::MCPToolRequestData>(requests[0]->data.text));
    EXPECT_EQ(req.tool, "get_task");
    EXPECT_EQ(MUST(base::json::Parse(req.arguments.text)), MUST(base::json::Parse(R"({"task_id":"t-7"})")));
    eventlog::MCPToolResponseData resp =
        MUST(base::json::UnmarshalAs<eventlog::MCPToolResponseData>(responses[0]->data.text));
    EXPECT_EQ(resp.tool, "get_task");
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.result.text, kToolResult);
    EXPECT_EQ(responses[0]->parent_id, requests[0]->id);
    for (const eventlog::Event* e : {requests[0], responses[0]}) {
      EXPECT_EQ(e->turn_id, Caller().turn_id);
      EXPECT_EQ(e->agent_id, "main");
      EXPECT_EQ(e->profile_id, "default");
      EXPECT_EQ(e->stream, "in-app-default");
    }
    EXPECT_EQ(asked_, std::vector<std::string>{"t-7"});
  }

  TempDir dir_;
  MapToolTexts texts_;
  std::unique_ptr<eventlog::Log> log_;
  std::unique_ptr<Host> host_;
  std::vector<std::string> asked_;  // the tool's calls, from the host's handler threads one at a time
};

class RealClaudeToolTest : public ToolHostFixture {
 protected:
  void SetUp() override {
    if (std::optional<std::string> why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
    StartHost();
    server_ = MUST(platform::claude::testing::MessagesServer::Start());
    std::filesystem::create_directories(dir_.Join("user"));
    std::filesystem::create_directories(dir_.Join("work"));
    platform::claude::Options o;
    o.bin = *platform::claude::testing::PinnedClaude();
    o.user_env = [url = server_->BaseURL(), home = dir_.Join("user")] {
      return platform::claude::testing::OfflineEnv(url, home);
    };
    claude_ = std::make_unique<platform::claude::Invoker>(o);
  }

  base::testing::ScopedEnv home_{"TARNWICK_HOME", dir_.Join("home").c_str()};
  std::unique_ptr<platform::claude::testing::MessagesServer> server_;
  std::unique_ptr<platform::claude::Invoker> claude_;
};

TEST_F(RealClaudeToolTest, TheModelCallsATurnToolThroughTheHost) {
  using platform::claude::testing::Reply;
  server_->Push(Reply().ToolUse("toolu_1", "mcp__tarnwick__get_task", R"({"task_id":"t-7"})"));
  server_->Push(Reply().Text("Task t-7 is due on Friday."));
  Ticket ticket = MUST(host_->RegisterTurn(Caller()));
  inv::Request req;
  req.provider = "anthropic";
  req.role = "agent";
  req.model = "claude-sonnet-4-5";
  req.prompt = "When is task t-7 due?";
  req.working_dir = dir_.Join("work");
  req.timeout = 2min;
  req.mcp_url = ticket.url;
  eventlog::Context turn{
      .profile_id = "default", .agent_id = "main", .stream = "in-app-default", .turn_id = Caller().turn_id};
  eventlog::Recorded out =
      eventlog::LoggedStream(base::Context::Background(), log_.get(), *claude_, nullptr, turn, req);
  ticket.Release();
  ASSERT_THAT(out.error, IsOk()) << out.response.raw_stderr;
  EXPECT_EQ(out.response.text, "Task t-7 is due on Friday.");
  ASSERT_EQ(out.response.tool_calls.size(), 1u);
  EXPECT_EQ(out.response.tool_calls[0].name, "mcp__tarnwick__get_task");
  EXPECT_FALSE(out.response.tool_calls[0].is_error);

  // The CLI offered the host's tool to the model and sent back what the host answered.
  std::vector<platform::claude::testing::ReceivedRequest> asked = server_->Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_THAT(asked[0].body, HasSubstr("mcp__tarnwick__get_task"));
  std::vector<platform::claude::testing::ToolResult> results = asked[1].ToolResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].tool_use_id, "toolu_1");
  EXPECT_FALSE(results[0].is_error);
  // The CLI appends reminders of its own after the tool's text.
  EXPECT_THAT(results[0].content, ::testing::StartsWith(kToolResult));

  // The call is in the day file between the invoker's request and response.
  std::vector<eventlog::Event> events = StoredEvents();
  ExpectRecordedCall(events);
  std::vector<std::string> kinds;
  for (const eventlog::Event& e : events) {
    if (e.kind.starts_with("invoker.") || e.kind.starts_with("mcp.")) kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"invoker.request", "mcp.tool_request", "mcp.tool_response", "invoker.response"}));
}

class RealPiToolTest : public ToolHostFixture {
 protected:
  void SetUp() override {
    if (platform::pi::testing::RealPiScript().empty() || platform::pi::testing::Node22Binary().empty()) {
      GTEST_SKIP() << base::testing::MissingTool(
          "the pinned pi or Node 22 is missing from tools/npm (run npm ci there)");
    }
    if (base::Error e = platform::claude::testing::EnterLoopbackOnlyNetwork()) {
      GTEST_SKIP() << base::testing::MissingTool("cannot make a loopback-only network namespace for the real CLI: " +
                                                 e.Message());
    }
    StartHost();
    home_ = std::make_unique<platform::pi::testing::ScopedHome>();
    std::filesystem::create_directories(dir_.Join("user"));
    std::filesystem::create_directories(dir_.Join("bin"));
    std::filesystem::create_directories(dir_.Join("work"));
    pi_ = platform::pi::testing::WriteRealPiWrapper(dir_.Join("bin"), dir_.Join("user"));
    adapter_ = platform::pi::New(nullptr);
    adapter_->bin = pi_;
  }

  std::unique_ptr<platform::pi::testing::ScopedHome> home_;
  std::string pi_;
  std::shared_ptr<platform::pi::Invoker> adapter_;
};

TEST_F(RealPiToolTest, TheBridgeRegistersTheTurnToolsAndTheModelCallsOne) {
  auto model = MUST(platform::pi::testing::ScriptedChatModel::Start("__get_task", R"({"task_id":"t-7"})"));
  platform::pi::testing::UseScriptedModel(home_->pi_home(), model->port());
  Ticket ticket = MUST(host_->RegisterTurn(Caller()));
  inv::Request req;
  req.provider = "openrouter";
  req.model = "fake-model";
  req.role = "agent";
  req.prompt = "When is task t-7 due?";
  req.system_prompt = "You are a test agent.";
  req.working_dir = dir_.Join("work");
  req.raw_stdout_limit = 1 << 20;
  req.timeout = 60s;
  req.mcp_url = ticket.url;
  std::vector<std::string> kinds;
  // Whether Pi's own session file was on disk when the session was named: a run cut off from
  // then on resumes in it.
  bool named_on_disk = false;
  auto on_disk = [&](const std::string& id) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_->path() + "/state/pi-sessions", ec)) {
      if (e.path().parent_path().filename() == id && e.path().extension() == ".jsonl") return true;
    }
    return false;
  };
  inv::Outcome out = adapter_->InvokeStream(base::Context::Background(), req, [&](const inv::StreamChunk& c) {
    kinds.push_back(c.kind);
    if (c.kind == inv::kChunkSession) named_on_disk = on_disk(c.text);
  });
  ASSERT_THAT(out.error, IsOk()) << out.response.raw_stderr;
  EXPECT_EQ(out.response.text, "Done");
  ASSERT_EQ(out.response.tool_calls.size(), 1u);
  EXPECT_EQ(out.response.tool_calls[0].name, "mcp__tarnwick__get_task");
  EXPECT_EQ(out.response.tool_calls[0].output, kToolResult);
  EXPECT_THAT(kinds, Contains("tool_use"));
  EXPECT_THAT(kinds, Contains("text"));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], inv::kChunkSession);
  EXPECT_TRUE(named_on_disk);
  EXPECT_TRUE(platform::pi::IsUUID(out.response.session_id));
  EXPECT_EQ(out.response.usage.context_window, 32000);
  EXPECT_THAT(out.response.raw_stderr, Not(HasSubstr(ticket.url)));
  EXPECT_THAT(out.response.raw_stdout, Not(HasSubstr(ticket.token)));

  // The bridge had the tools registered before the first model request, which offered the
  // host's tool with its schema and carried the session; the second carried the host's answer.
  std::vector<platform::pi::testing::ScriptedChatModel::Seen> seen = model->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].session_header, out.response.session_id);
  EXPECT_THAT(seen[0].body, HasSubstr("You are a test agent."));
  EXPECT_THAT(seen[0].body, HasSubstr("The Task's id."));
  EXPECT_EQ(seen[1].tool_result, kToolResult);
  ExpectRecordedCall(StoredEvents());

  // The next turn, with a Turn of its own, resumes the session.
  ticket.Release();
  Ticket next_ticket = MUST(host_->RegisterTurn(Caller()));
  inv::Request next = req;
  next.session_id = out.response.session_id;
  next.prompt = "Again?";
  next.mcp_url = next_ticket.url;
  inv::Outcome again = adapter_->InvokeStream(base::Context::Background(), next, nullptr);
  next_ticket.Release();
  ASSERT_THAT(again.error, IsOk()) << again.response.raw_stderr;
  EXPECT_EQ(again.response.session_id, out.response.session_id);
  ASSERT_EQ(model->requests().size(), 3u);
  EXPECT_THAT(model->requests()[2].body, HasSubstr("When is task t-7 due?"));  // the earlier turn is in context
}

}  // namespace
}  // namespace domain::toolhost
