// get_topic as a provider CLI reaches it: over loopback HTTP on a Turn's URL, first in the
// tool list, answered for the caller's audience and recorded in the event log.

#include "domain/prompts/mcp/host_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/testing/stub_tools.h"
#include "platform/http/testing/client.h"

namespace domain::prompts::mcp {
namespace {

using base::json::Value;
using base::testing::IsOk;
using ::testing::HasSubstr;

class GetTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = MUST(eventlog::Log::Open(dir_.Join("events")));
    unsubscribe_ = log_->Subscribe([this](const eventlog::Event& e) {
      if (e.kind.starts_with("mcp.")) events_.push_back(e);
    });
    toolhost::HostOptions o;
    o.log = log_.get();
    o.texts = &Catalog();
    o.host_tools = NewHostTools();
    o.providers = toolhost::testing::StubDomainProviders();
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }
  void TearDown() override {
    unsubscribe_();
    (void)host_->Stop(base::Context::Background());
  }

  toolhost::Ticket Register(std::string kind) {
    toolhost::TurnContext t;
    t.profile_id = "default";
    t.target_profile_id = "work";
    t.agent_id = kind == "assistant" ? "assistant" : "main";
    t.stream = "in-app-default";
    t.turn_id = "trn-" + kind;
    t.kind = kind;
    return MUST(host_->RegisterTurn(t));
  }

  // One JSON-RPC request on the turn URL; the "result" member of the answer.
  Value Rpc(const toolhost::Ticket& t, std::string_view method, std::string_view params) {
    int port = std::stoi(host_->BaseURL().substr(host_->BaseURL().rfind(':') + 1));
    platform::http::testing::Client c("127.0.0.1", port);
    platform::httpmsg::Request req;
    req.method = "POST";
    req.path = t.url.substr(t.url.find("/mcp/"));
    req.body =
        R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    auto r = c.Do(req);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Message();
      return Value();
    }
    EXPECT_EQ(r->status, 200) << r->body;
    Value answer = MUST(base::json::Parse(r->body));
    const Value* result = answer.Find("result");
    return result != nullptr ? *result : answer;
  }

  Value Call(const toolhost::Ticket& t, std::string_view arguments) {
    return Rpc(t, "tools/call", R"({"name":"get_topic","arguments":)" + std::string(arguments) + "}");
  }
  static std::string ErrorOf(const Value& result) {
    const Value* is_error = result.Find("isError");
    if (is_error == nullptr || !is_error->as_bool()) return "<no error>";
    return result.Find("content")->as_array()[0].Find("text")->as_string();
  }

  base::testing::TempDir dir_;
  std::unique_ptr<eventlog::Log> log_;
  std::function<void()> unsubscribe_;
  std::vector<eventlog::Event> events_;
  std::unique_ptr<toolhost::Host> host_;
};

TEST_F(GetTopicTest, IsTheFirstToolAndCarriesItsCatalogText) {
  for (std::string kind : {"agent", "assistant"}) {
    Value list = Rpc(Register(kind), "tools/list", "{}");
    const Value& first = list.Find("tools")->as_array().at(0);
    EXPECT_EQ(first.Find("name")->as_string(), "get_topic") << kind;
    EXPECT_EQ(first.Find("description")->as_string(), Catalog().MCPTool("get_topic", "GetTopicInput")->description);
    EXPECT_EQ(MUST(base::json::Marshal(*first.Find("annotations"))),
              R"({"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    EXPECT_EQ(
        MUST(base::json::Marshal(*first.Find("inputSchema"))),
        R"({"type":"object","properties":{"name":{"type":"string","description":"Topic name exactly as the index )"
        R"(lists it, for example \"tasks\"."}},"required":["name"],"additionalProperties":false})");
  }
}

TEST_F(GetTopicTest, AnswersTheTopicOfTheCallersAudience) {
  toolhost::Ticket agent = Register("agent");
  toolhost::Ticket assistant = Register("assistant");
  Value got = Call(agent, R"({"name":" tasks "})");
  const Value* topic = got.Find("structuredContent");
  ASSERT_NE(topic, nullptr) << MUST(base::json::Marshal(got));
  KBTopic want = *MUST(TemplateSet::Embedded().TopicByName("tasks", Audience::kUserAgent));
  EXPECT_EQ(topic->Find("name")->as_string(), "tasks");
  EXPECT_EQ(topic->Find("summary")->as_string(), want.summary);
  EXPECT_EQ(topic->Find("body")->as_string(), want.body);
  EXPECT_EQ(got.Find("content")->as_array()[0].Find("text")->as_string(), MUST(base::json::Marshal(*topic)));

  EXPECT_THAT(ErrorOf(Call(agent, R"({"name":"profiles"})")),
              HasSubstr("unknown topic \"profiles\"; available topics: chat, "));
  EXPECT_EQ(ErrorOf(Call(assistant, R"({"name":"profiles"})")), "<no error>");
  auto user_mo = Call(agent, R"({"name":"memory-optimization"})").Find("structuredContent")->Find("body")->as_string();
  auto assistant_mo =
      Call(assistant, R"({"name":"memory-optimization"})").Find("structuredContent")->Find("body")->as_string();
  EXPECT_NE(user_mo, assistant_mo);
}

TEST_F(GetTopicTest, RefusesBadNamesWithoutTouchingFiles) {
  toolhost::Ticket t = Register("assistant");
  struct Case {
    std::string arguments;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":""})", "name is required"},
      {R"({"name":"  "})", "name is required"},
      {R"({"name":"../agent_runtime"})", "unknown topic \"../agent_runtime\"; available topics: agent-management, "},
      {R"({"name":"kb/chat"})", "unknown topic \"kb/chat\""},
      {R"({"name":"/etc/passwd"})", "unknown topic \"/etc/passwd\""},
      {R"({"name":"chat\u0000"})", "unknown topic \"chat\\x00\""},
      {R"({})", "invalid arguments: missing required property \"name\""},
      {R"({"name":3})", "invalid arguments: name: got number, want string"},
  };
  for (const Case& c : cases) EXPECT_THAT(ErrorOf(Call(t, c.arguments)), HasSubstr(c.error)) << c.arguments;
}

TEST_F(GetTopicTest, CallsAreRecordedWithTheTurnsOwnProfile) {
  toolhost::Ticket t = Register("assistant");
  (void)Call(t, R"({"name":"chat"})");
  (void)Call(t, R"({"name":""})");
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0].kind, "mcp.tool_request");
  EXPECT_EQ(events_[1].kind, "mcp.tool_response");
  EXPECT_EQ(events_[1].parent_id, events_[0].id);
  for (const eventlog::Event& e : events_) {
    EXPECT_EQ(e.profile_id, "default");  // never the target Profile
    EXPECT_EQ(e.agent_id, "assistant");
    EXPECT_EQ(e.turn_id, "trn-assistant");
    EXPECT_EQ(e.stream, "in-app-default");
  }
  EXPECT_THAT(events_[0].data.text, HasSubstr(R"("tool":"get_topic")"));
  EXPECT_THAT(events_[3].data.text, HasSubstr("name is required"));
}

TEST(HostToolsTest, RegistersNothingForOtherKinds) {
  platform::mcp::Server server({"tarnwick", "0.1.0"});
  toolhost::ToolServer tools(server, &Catalog());
  toolhost::TurnContext t;
  t.kind = "task";
  ASSERT_THAT(NewHostTools()->RegisterTools(tools, nullptr, t), IsOk());
  EXPECT_TRUE(server.Tools().empty());
}

}  // namespace
}  // namespace domain::prompts::mcp
