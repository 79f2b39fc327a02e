#include "platform/claude/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/sync.h"
#include "base/testing/matchers.h"

namespace platform::claude {
namespace {

namespace inv = platform::invokers;
namespace json = base::json;
using base::testing::ErrorIs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

json::Value J(std::string_view text) { return MUST(json::Parse(text)); }

class MemorySink final : public InputSink {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool closed = false;
    // Waits until `n` lines were written.
    bool WaitLines(size_t n) {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return lines.size() >= n; });
    }
  };
  explicit MemorySink(std::shared_ptr<State> s) : s_(std::move(s)) {}
  base::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->closed) return base::kErrClosed;
    s_->lines.emplace_back(data);
    s_->cv.notify_all();
    return {};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

// A channel between a scripted CLI (`Cli`) and a reader that takes every relayed line.
struct Harness {
  explicit Harness(inv::PermissionHandler p = nullptr, inv::QuestionHandler q = nullptr) {
    channel =
        std::make_unique<ControlChannel>(std::make_unique<MemorySink>(sink), std::move(p), std::move(q), "/work/dir");
    reader = &channel->Relay(base::Context::Background(), cli);
  }
  ~Harness() {
    cli.CloseWrite({});
    reader->CloseRead();
  }
  // Plays the CLI's lines, then its end, and reads everything the relay hands on. Like the
  // CLI, it waits for the answer to each control request before it goes on.
  std::vector<std::string> Play(const std::vector<std::string>& lines, bool wait_for_answers = true) {
    std::vector<std::string> got;
    std::thread feeder([&] {
      size_t answers = 0;
      {
        std::lock_guard<std::mutex> lock(sink->mu);
        answers = sink->lines.size();
      }
      for (const std::string& l : lines) {
        cli.Push(l + "\n");
        if (wait_for_answers && l.find("\"control_request\"") != std::string::npos) {
          EXPECT_TRUE(sink->WaitLines(++answers));
        }
      }
      cli.CloseWrite({});
    });
    for (;;) {
      base::Result<std::string> line = reader->Next();
      if (!line.ok()) break;
      got.push_back(*line);
    }
    feeder.join();
    channel->WaitRelay();
    return got;
  }
  // The answers written, as parsed JSON; the prompt message is left out.
  std::vector<json::Value> Written() {
    std::lock_guard<std::mutex> lock(sink->mu);
    std::vector<json::Value> out;
    for (const std::string& l : sink->lines) out.push_back(J(l));
    return out;
  }
  bool Closed() {
    std::lock_guard<std::mutex> lock(sink->mu);
    return sink->closed;
  }

  std::shared_ptr<MemorySink::State> sink = std::make_shared<MemorySink::State>();
  LinePipe cli;
  std::unique_ptr<ControlChannel> channel;
  LinePipe* reader = nullptr;
};

std::string Request(std::string_view id, std::string_view body) {
  return R"({"type":"control_request","request_id":")" + std::string(id) + R"(","request":)" + std::string(body) + "}";
}
constexpr std::string_view kResult = R"({"type":"result","result":"done"})";

const std::string kBashRequest = Request("r1", R"({"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu1",
  "input":{"command":"git push","description":"push"},"decision_reason":"asks first",
  "permission_suggestions":[{"type":"addRules","behavior":"allow","destination":"localSettings",
    "rules":[{"toolName":"Bash","ruleContent":"git push:*"}]},
    {"type":"setMode","mode":"acceptEdits","destination":"session"}]})");

TEST(ControlChannelTest, PermissionAnswers) {
  struct Case {
    std::string name;
    std::string request;
    bool has_handler;
    base::Result<inv::PermissionDecision> decision;
    std::string want;  // the "response" object written back
  };
  const std::string suppressed = Request("r1", R"({"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"tu1",
    "input":{"command":"git push"},"suppress_always_allow_rule":true,
    "permission_suggestions":[{"type":"addRules","behavior":"allow","rules":[{"toolName":"Bash","ruleContent":"git push:*"}]}]})");
  const std::string not_object = Request("r1", R"({"subtype":"can_use_tool","tool_name":"Write","input":[1]})");
  const Case cases[] = {
      {"allow once", kBashRequest, true, inv::PermissionDecision{"allow_once", ""},
       R"({"behavior":"allow","updatedInput":{"command":"git push","description":"push"}})"},
      {"allow always keeps the suggestion", kBashRequest, true, inv::PermissionDecision{"allow_always", ""},
       R"({"behavior":"allow","updatedInput":{"command":"git push","description":"push"},"updatedPermissions":[
         {"type":"addRules","behavior":"allow","destination":"userSettings","rules":[{"toolName":"Bash","ruleContent":"git push:*"}]}]})"},
      {"allow always without offered rules", suppressed, true, inv::PermissionDecision{"allow_always", ""},
       R"({"behavior":"allow","updatedInput":{"command":"git push"}})"},
      {"an input that is no object", not_object, true, inv::PermissionDecision{"allow_once", ""},
       R"({"behavior":"allow","updatedInput":null})"},
      {"deny with a message", kBashRequest, true, inv::PermissionDecision{"deny", "  not today \n"},
       R"({"behavior":"deny","message":"not today"})"},
      {"an unknown behaviour denies", kBashRequest, true, inv::PermissionDecision{"maybe", ""},
       R"({"behavior":"deny","message":"The user denied this."})"},
      {"handler error", kBashRequest, true, base::Error::New("ui gone"),
       R"({"behavior":"deny","message":"The user denied this."})"},
      {"no handler", kBashRequest, false, inv::PermissionDecision{},
       R"({"behavior":"deny","message":"The user denied this."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inv::PermissionRequest seen;
    inv::PermissionHandler handler;
    if (c.has_handler) {
      handler = [&](const base::Context&, const inv::PermissionRequest& r) -> base::Result<inv::PermissionDecision> {
        seen = r;
        return c.decision;
      };
    }
    Harness h(handler);
    std::vector<std::string> relayed = h.Play({c.request, std::string(kResult)});
    // Every line reaches the reader unchanged and in order.
    EXPECT_THAT(relayed, ElementsAre(c.request + "\n", std::string(kResult) + "\n"));
    std::vector<json::Value> written = h.Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0],
              J(R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":)" + c.want +
                "}}"));
    EXPECT_TRUE(h.Closed());
  }
}

TEST(ControlChannelTest, AlwaysAllowRulesReachTheHandler) {
  inv::PermissionRequest seen;
  Harness h([&](const base::Context&, const inv::PermissionRequest& r) -> base::Result<inv::PermissionDecision> {
    seen = r;
    return inv::PermissionDecision{"deny", ""};
  });
  h.Play({kBashRequest, std::string(kResult)});
  EXPECT_EQ(seen.id, "r1");
  EXPECT_EQ(seen.tool_call_id, "tu1");
  EXPECT_EQ(seen.kind, "command");
  EXPECT_EQ(seen.command, "git push");
  EXPECT_EQ(seen.dir, "/work/dir");
  EXPECT_EQ(seen.reason, "asks first");
  EXPECT_TRUE(seen.can_always_allow);
  ASSERT_EQ(seen.always_allow.size(), 1u);
  EXPECT_EQ(seen.always_allow[0].kind, "command_prefix");
  EXPECT_EQ(seen.always_allow[0].value, "git push");
}

TEST(ControlChannelTest, RefusesWhatItDoesNotHandle) {
  Harness h([](const base::Context&, const inv::PermissionRequest&) -> base::Result<inv::PermissionDecision> {
    return inv::PermissionDecision{"allow_once", ""};
  });
  h.Play({Request("a", R"({"subtype":"set_model","model":"x"})"), Request("b", R"("not an object")"),
          Request("c", R"({"subtype":"can_use_tool","tool_name":7})"), "garbage {", std::string(kResult)});
  std::vector<std::string> refused;
  for (const json::Value& w : h.Written()) {
    EXPECT_EQ(w.Find("response")->Find("error")->as_string(), kRefusal);
    refused.push_back(w.Find("response")->Find("request_id")->as_string());
  }
  EXPECT_THAT(refused, ElementsAre("a", "b", "c"));
}

TEST(ControlChannelTest, QuestionAnswers) {
  const std::string ask = Request("q1", R"({"subtype":"can_use_tool","tool_name":"AskUserQuestion","tool_use_id":"tq",
    "input":{"questions":[{"question":"Which color?","header":"Color","multiSelect":true,
      "options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},{"question":"Why?","header":"Reason","options":[]}]}})");
  struct Case {
    std::string name;
    bool has_handler;
    base::Result<inv::QuestionReply> reply;
    std::string want;
  };
  std::string dismissed = R"({"behavior":"deny","message":")" + std::string(kQuestionsDismissed) + "\"}";
  const Case cases[] = {
      {"answered, unknown ids ignored", true,
       inv::QuestionReply{
           {{"0", {"Red", "Blue"}, "  teal "}, {"7", {"x"}, ""}, {"one", {"y"}, ""}, {"1", {}, "because"}}, false},
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which color?","header":"Color","multiSelect":true,
         "options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},{"question":"Why?","header":"Reason","options":[]}],
         "answers":{"Which color?":"Red, Blue, teal","Why?":"because"}}})"},
      {"no usable answer still allows", true, inv::QuestionReply{{{"9", {"x"}, ""}}, false}, ""},
      {"dismissed", true, inv::QuestionReply{{}, true}, dismissed},
      {"handler error", true, base::Error::New("closed"), dismissed},
      {"no handler", false, inv::QuestionReply{}, dismissed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inv::QuestionRequest seen;
    inv::QuestionHandler handler;
    if (c.has_handler) {
      handler = [&](const base::Context&, const inv::QuestionRequest& r) -> base::Result<inv::QuestionReply> {
        seen = r;
        return c.reply;
      };
    }
    Harness h(nullptr, handler);
    h.Play({ask, std::string(kResult)});
    std::vector<json::Value> written = h.Written();
    ASSERT_EQ(written.size(), 1u);
    const json::Value& response = *written[0].Find("response")->Find("response");
    if (c.want.empty()) {
      EXPECT_EQ(response.Find("behavior")->as_string(), "allow");
      EXPECT_EQ(*response.Find("updatedInput")->Find("answers"), json::Value::EmptyObject());
    } else {
      EXPECT_EQ(response, J(c.want));
    }
    if (c.has_handler) {
      EXPECT_EQ(seen.id, "q1");
      EXPECT_EQ(seen.tool_call_id, "tq");
      ASSERT_EQ(seen.questions.size(), 2u);
      EXPECT_EQ(seen.questions[0].id, "0");
      EXPECT_EQ(seen.questions[0].header, "Color");
      EXPECT_TRUE(seen.questions[0].multi_select);
      EXPECT_TRUE(seen.questions[0].allow_other);
      EXPECT_EQ(seen.questions[0].options[0].description, "warm");
    }
  }
}

TEST(ControlChannelTest, CancelledRequestsAreNotAnswered) {
  base::Notification asked;
  std::atomic<int> cancelled{0};
  std::atomic<bool> late_returned{false};
  Harness h([&](const base::Context& ctx, const inv::PermissionRequest& r) -> base::Result<inv::PermissionDecision> {
    if (r.id == "kept") return inv::PermissionDecision{"allow_once", ""};
    if (r.id == "gone") asked.Notify();
    ctx.done().Wait();  // taken back by the CLI, or by the end of the turn
    ++cancelled;
    if (r.id == "late") late_returned = true;
    return inv::PermissionDecision{"allow_once", ""};
  });
  auto read = [&](std::string_view id) {
    return Request(id, R"({"subtype":"can_use_tool","tool_name":"Read","input":{}})") + "\n";
  };
  std::thread cli([&] {
    h.cli.Push(read("gone"));
    asked.Wait();
    h.cli.Push(R"({"type":"control_cancel_request","request_id":"nobody"})"
               "\n");
    h.cli.Push(R"({"type":"control_cancel_request","request_id":"gone"})"
               "\n");
    h.cli.Push(read("kept"));
    EXPECT_TRUE(h.sink->WaitLines(1));
    // The turn ends while this one is still being decided.
    h.cli.Push(read("late"));
    h.cli.Push(std::string(kResult) + "\n");
    h.cli.CloseWrite({});
  });
  size_t lines = 0;
  for (;;) {
    base::Result<std::string> line = h.reader->Next();
    if (!line.ok()) break;
    ++lines;
    if (line->find("\"result\"") != std::string::npos) {
      // The result waits for every open answer and for standard input to close.
      EXPECT_TRUE(late_returned.load());
      EXPECT_TRUE(h.Closed());
    }
  }
  cli.join();
  h.channel->WaitRelay();
  EXPECT_EQ(lines, 6u);
  EXPECT_EQ(cancelled.load(), 2);
  std::vector<json::Value> written = h.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Find("response")->Find("request_id")->as_string(), "kept");
  // Nothing can be written after the end.
  EXPECT_THAT(h.channel->Write(J("{}")), ErrorIs(&base::kErrClosed));
}

TEST(ControlChannelTest, TheEndOfOutputFinishesTheChannel) {
  base::Notification release;
  int answered = 0;
  Harness h([&](const base::Context& ctx, const inv::PermissionRequest&) -> base::Result<inv::PermissionDecision> {
    ++answered;
    ctx.done().Wait();
    return inv::PermissionDecision{"allow_once", ""};
  });
  EXPECT_THAT(h.channel->SendPrompt("hi \"there\""), base::testing::IsOk());
  // The output ends with a request still open (the CLI died): the request is cancelled, not
  // answered, and standard input is closed.
  h.Play({Request("r", R"({"subtype":"can_use_tool","tool_name":"Read","input":{}})")}, false);
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(h.Closed());
  std::vector<json::Value> written = h.Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(
      written[0],
      J(R"({"type":"user","message":{"role":"user","content":"hi \"there\""},"parent_tool_use_id":null,"session_id":""})"));
}

TEST(PermissionMappingTest, ToolsBecomeRequests) {
  struct Case {
    std::string tool;
    std::string input;
    std::string kind, command, path, diff, host, tool_name, raw;
  };
  const Case cases[] = {
      {"Bash", R"({"command":"ls -la"})", "command", "ls -la", "", "", "", "", ""},
      {"Write", R"({"file_path":"/a/b.txt","content":"one\ntwo\n"})", "edit", "", "/a/b.txt", "+ one\n+ two", "", "",
       ""},
      {"Edit", R"({"file_path":"/a","old_string":"x\ny","new_string":"z"})", "edit", "", "/a", "- x\n- y\n+ z", "", "",
       ""},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb","new_string":"c"})", "edit", "", "/n.ipynb", "+ c", "", "", ""},
      {"WebFetch", R"({"url":"https://user@example.com:8443/path?q=1"})", "network", "", "", "", "example.com:8443", "",
       ""},
      {"WebFetch", R"({"url":"not a url"})", "network", "", "", "", "not a url", "", ""},
      {"WebSearch", R"({"query":"weather"})", "network", "", "", "", "Search: weather", "", ""},
      {"mcp__tarnwick__get_topic", R"({"name": "x"})", "tool", "", "", "", "", "mcp__tarnwick__get_topic",
       R"({"name":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    json::Value req = J(R"({"subtype":"can_use_tool","tool_name":")" + c.tool + R"(","input":)" + c.input +
                        R"(,"description":"why"})");
    inv::PermissionRequest p = PermissionRequestFor("id", req, "/dir");
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.diff, c.diff);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.tool, c.tool_name);
    EXPECT_EQ(p.input, c.raw);
    EXPECT_EQ(p.reason, "why");
  }
  EXPECT_EQ(EditDiff("", "", ""), "");
}

TEST(PermissionMappingTest, DescribesRules) {
  struct Case {
    std::string tool, content, kind, value;
  };
  const Case cases[] = {
      {"Bash", "npm test:*", "command_prefix", "npm test"},
      {"Bash", "make *", "command_prefix", "make"},
      {"Bash", "rm -rf *tmp*", "other", "rm -rf *tmp*"},
      {"Bash", "a*b:*", "other", "a*b:*"},
      {"Bash", "git status", "command", "git status"},
      {"WebFetch", "domain:example.org", "domain", "example.org"},
      {"Write", "/src/**", "path", "/src/**"},
      {"Read", "", "tool", ""},
      {"Glob", "*.cc", "other", "*.cc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.content);
    inv::PermissionRule r = DescribeClaudeRule(c.tool, c.content);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.tool, c.tool);
  }
}

}  // namespace
}  // namespace platform::claude
