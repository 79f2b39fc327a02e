#include "domain/toolhost/wrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/toolhost/turn.h"

namespace domain::toolhost {
namespace {

using base::json::Field;
using base::json::OmitEmpty;
using base::json::Value;
using base::testing::ErrorText;
using base::testing::IsOk;

struct TopicInput {
  std::string name;
};
TW_JSON_FIELDS(TopicInput, OmitEmpty("name", &TopicInput::name))

Value Obj(std::string_view json) { return MUST(base::json::Parse(json)); }

TEST(CanonicalToolResultTest, Cases) {
  struct Case {
    std::string text;
    std::optional<Value> structured;
    std::string want;  // the JSON text, or the error
  };
  const Case cases[] = {
      {"plain", std::nullopt, R"({"_text":"plain"})"},
      {"two runs", Obj(R"({"time_range":{"from":"x"},"runs":[1,2]})"),
       R"({"_text":"two runs","runs":[1,2],"time_range":{"from":"x"}})"},
      {"", Obj(R"({"b":1,"a":"<&>","b":2})"), R"({"a":"\u003c\u0026\u003e","b":2})"},
      {"", Obj(R"({"_text":"own"})"), R"({"_text":"own"})"},
      {"x", Obj(R"({"_text":"own"})"), "structured result uses reserved _text field"},
      {"x", Obj("[1]"), "structured result must be an object, got array"},
      {"", Obj(R"("s")"), "structured result must be an object, got string"},
      {"", std::nullopt, "empty result"},
      {"", Obj("{}"), "empty result"},
  };
  for (const Case& c : cases) {
    auto r = CanonicalToolResult(c.text, c.structured);
    EXPECT_EQ(r.ok() ? r->json : r.error().Message(), c.want) << c.want;
  }
}

class WrapToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = MUST(eventlog::Log::Open(dir_.Join("events"), {eventlog::WithClock([] { return int64_t{1735689600000}; })}));
    unsubscribe_ = log_->Subscribe([this](const eventlog::Event& e) { events_.push_back(e); });
    turn_.profile_id = "default";
    turn_.target_profile_id = "work";
    turn_.agent_id = "assistant";
    turn_.stream = "in-app-default";
    turn_.turn_id = "trn-0123456789abcdef";
    turn_.kind = "assistant";
  }
  void TearDown() override { unsubscribe_(); }

  // Adds get_topic with `runner` to a fresh server and calls it as a CLI would.
  std::string Call(ToolRunner<TopicInput> runner,
                   std::string_view params = R"({"name":"get_topic","arguments":{"name":"x"}})",
                   eventlog::Log* log = nullptr) {
    platform::mcp::Server server({"tarnwick", "0.1.0"});
    EXPECT_THAT(
        platform::mcp::AddTypedTool<TopicInput>(
            server, {.name = "get_topic"}, WrapTool<TopicInput>(log, EventContext(turn_), "get_topic", runner, clock_)),
        IsOk());
    auto r = server.Handle(base::Context::Background(), {"tools/call", Obj(params)});
    return r.ok() ? MUST(base::json::Marshal(*r)) : "rpc: " + r.error().Message();
  }
  std::string Data(size_t i) const { return i < events_.size() ? events_[i].data.text : "<none>"; }

  base::testing::TempDir dir_;
  std::unique_ptr<eventlog::Log> log_;
  std::function<void()> unsubscribe_;
  std::vector<eventlog::Event> events_;
  TurnContext turn_;
  base::FakeClock clock_;
};

TEST_F(WrapToolTest, RecordsRequestAndResponse) {
  std::string seen_id;
  std::string answer = Call(
      [&](const base::Context&, const std::string& request_id, const TopicInput& in) -> base::Result<ToolOutput> {
        seen_id = request_id;
        clock_.Advance(std::chrono::microseconds(7900));
        return ToolOutput{"Topic " + in.name, Obj(R"({"name":"x"})")};
      },
      R"({"name":"get_topic","arguments":{"name":"x"}})", log_.get());
  EXPECT_EQ(answer, R"({"content":[{"type":"text","text":"{\"_text\":\"Topic x\",\"name\":\"x\"}"}],)"
                    R"("structuredContent":{"_text":"Topic x","name":"x"}})");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].kind, "mcp.tool_request");
  EXPECT_EQ(Data(0), R"({"tool":"get_topic","arguments":{"name":"x"}})");
  EXPECT_EQ(seen_id, events_[0].id);
  EXPECT_EQ(events_[1].kind, "mcp.tool_response");
  EXPECT_EQ(Data(1), R"({"tool":"get_topic","result":{"_text":"Topic x","name":"x"},"latency_ms":7})");
  EXPECT_EQ(events_[1].parent_id, events_[0].id);
  for (const auto& e : events_) {
    // The caller's own Profile, never the target Profile.
    EXPECT_EQ(e.profile_id, "default");
    EXPECT_EQ(e.agent_id, "assistant");
    EXPECT_EQ(e.stream, "in-app-default");
    EXPECT_EQ(e.turn_id, "trn-0123456789abcdef");
    EXPECT_EQ(e.task_id, "");
  }
}

TEST_F(WrapToolTest, FailuresBecomeToolErrors) {
  using Runner = ToolRunner<TopicInput>;
  struct Case {
    std::string name;
    Runner runner;
    std::string error;
  };
  const Case cases[] = {
      {"body error, value dropped",
       [](auto&, auto&, auto&) -> base::Result<ToolOutput> {
         return base::Error::New("tasks: agent has queued or running run");
       },
       "tasks: agent has queued or running run"},
      {"nothing returned", [](auto&, auto&, auto&) -> base::Result<ToolOutput> { return ToolOutput{}; },
       "mcp: get_topic result: empty result"},
      {"empty map",
       [](auto&, auto&, auto&) -> base::Result<ToolOutput> {
         return ToolOutput{"", Obj("{}")};
       },
       "mcp: get_topic result: empty result"},
      {"list",
       [](auto&, auto&, auto&) -> base::Result<ToolOutput> {
         return ToolOutput{"", Obj("[1]")};
       },
       "mcp: get_topic result: structured result must be an object, got array"},
      {"reserved key",
       [](auto&, auto&, auto&) -> base::Result<ToolOutput> {
         return ToolOutput{"t", Obj(R"({"_text":1})")};
       },
       "mcp: get_topic result: structured result uses reserved _text field"},
      {"throws", [](auto&, auto&, auto&) -> base::Result<ToolOutput> { throw std::runtime_error("boom"); },
       "mcp: get_topic: internal error: boom"},
  };
  for (const Case& c : cases) {
    events_.clear();
    EXPECT_EQ(Call(c.runner, R"({"name":"get_topic","arguments":{}})", log_.get()),
              R"({"content":[{"type":"text","text":")" + c.error + R"("}],"isError":true})")
        << c.name;
    ASSERT_EQ(events_.size(), 2u) << c.name;
    EXPECT_EQ(Data(1), R"({"tool":"get_topic","error":")" + c.error + R"("})") << c.name;
    EXPECT_EQ(events_[1].parent_id, events_[0].id) << c.name;
  }
}

TEST_F(WrapToolTest, WithoutLogOrArguments) {
  auto runner = [](const base::Context&, const std::string& id, const TopicInput&) -> base::Result<ToolOutput> {
    return ToolOutput{"id=[" + id + "]", std::nullopt};
  };
  EXPECT_EQ(Call(runner, R"({"name":"get_topic"})"),
            R"({"content":[{"type":"text","text":"{\"_text\":\"id=[]\"}"}],"structuredContent":{"_text":"id=[]"}})");
  EXPECT_TRUE(events_.empty());
  Call(runner, R"({"name":"get_topic"})", log_.get());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(Data(0), R"({"tool":"get_topic"})");
  // Under a millisecond: no latency.
  EXPECT_EQ(Data(1).find("latency_ms"), std::string::npos) << Data(1);
}

// The two events' data are what their records write with the arguments and the result as raw
// JSON text, for trees of every shape: escapes, UTF-8 and strings that are not, big and odd
// number literals, nesting, repeated keys.
TEST_F(WrapToolTest, EventDataKeepsItsBytesWhateverItsShape) {
  using base::json::Array;
  using base::json::Object;
  struct Case {
    Value arguments;
    std::string text;
    std::optional<Value> structured;
  };
  const std::string odd = "esc \" \\ / \b\f\n\r\t \x01 <&> \xe2\x80\xa8 caf\xc3\xa9 \xf0\x9f\x98\x80";
  const Case cases[] = {
      {Obj(R"({"name":"x"})"), "plain", std::nullopt},
      {Obj(R"({ "s" : "a\u0062\"\\\/\b\f\n\u0001\u003c\u2028\ud83d\ude00\ud800", "t":"caf)"
           "\xc3\xa9 \xff"
           R"(" , "k":1, "k":[2]})"),
       odd, Obj(R"({"z":{"y":[[{}],[]]},"a":"\u00e9","a":"again"})")},
      {Obj(R"({"n":[0,-0,1e400,123456789012345678901234567890,-1.25E-7],"o":{"o":{"o":[[[{}]]]}}})"), "",
       Obj(R"({"n":[0,-0,1e400,123456789012345678901234567890,-1.25E-7]})")},
      {Value(Object{{"bad\xfe", Value("v\xff")}}), "bad \xff", Value(Object{{"k\xc0", Value("\xed\xa0\x80")}})},
      {Value(Object{{"n", Value::Number("1.")}}), "", Value(Object{{"n", Value::Number("0x1")}})},
      {Value(Object{{"d", Value(0.1)}, {"i", Value(int64_t{-7})}}), "", Value(Object{{"big", Value::Number("1E+99")}})},
      {Value::EmptyObject(), odd, Value(Object{{"n", Value::Number("+1")}})},
  };
  for (const Case& c : cases) {
    for (int latency_ms : {0, 5}) {
      events_.clear();
      auto handler = WrapTool<TopicInput>(
          log_.get(), EventContext(turn_), "get_topic",
          [&](auto&, auto&, auto&) -> base::Result<ToolOutput> {
            clock_.Advance(std::chrono::milliseconds(latency_ms));
            return ToolOutput{c.text, c.structured};
          },
          clock_);
      platform::mcp::CallToolRequest req;
      req.name = "get_topic";
      req.arguments = c.arguments;
      base::Result<platform::mcp::CallToolResult> result = handler(base::Context::Background(), req, TopicInput{});
      // What the records write (an event whose data cannot be written is not appended).
      std::vector<std::string> want;
      if (auto data = base::json::Marshal(
              eventlog::MCPToolRequestData{"get_topic", base::json::RawMessage{req.RawArguments()}});
          data.ok()) {
        want.push_back(*data);
      }
      eventlog::MCPToolResponseData response{"get_topic", "", {}, latency_ms, ""};
      if (auto canonical = CanonicalToolResult(c.text, c.structured); canonical.ok()) {
        response.result.text = canonical->json;
        ASSERT_THAT(result, IsOk());
      } else {
        response.error = "mcp: get_topic result: " + canonical.error().Message();
      }
      if (auto data = base::json::Marshal(response); data.ok()) want.push_back(*data);
      std::vector<std::string> got;
      for (const auto& e : events_) got.push_back(e.data.text);
      EXPECT_EQ(got, want) << c.text;
    }
  }
}

TEST_F(WrapToolTest, LargeResultReachesTheCallerWhole) {
  std::string big(200000, 'y');
  std::string answer = Call(
      [&](auto&, auto&, auto&) -> base::Result<ToolOutput> {
        return ToolOutput{big, std::nullopt};
      },
      R"({"name":"get_topic"})", log_.get());
  EXPECT_NE(answer.find(big), std::string::npos);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(Data(1), R"({"tool":"get_topic","result":{"omitted":true}})");
}

}  // namespace
}  // namespace domain::toolhost
