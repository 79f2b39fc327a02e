/*
 * Checks the reply parser on its own through a table of replies, then the whole extractor with a
 * scripted invoker and fake prompts in place of a model. The fixture owns both fakes, so a test
 * sets the outcome first, runs a batch, and then inspects the requests the invoker kept. The last
 * test adds a real event log in a temporary folder to see what a call records.
 */
#include "domain/memory/public/entities/extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "platform/invokers/contract.h"

namespace domain::memory::entities {
namespace {

namespace inv = platform::invokers;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorText;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Answers each call with the outcome the test has set and keeps a copy of the request, so its
// fields can be checked after the extractor's own request is gone.
class ScriptedInvoker : public inv::Invoker {
 public:
  inv::Outcome Invoke(const base::Context&, const inv::Request& req) override {
    calls.push_back(req);
    return outcome;
  }
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }

  std::vector<inv::Request> calls;
  inv::Outcome outcome;
};

// Renders one line per Signal, which makes the prompt show exactly which items passed the filter
// and how they were trimmed. The fail switch affects EntityUser alone; HelperSystem still
// succeeds.
class FakePrompts : public Prompts {
 public:
  base::Result<std::string> HelperSystem() override { return std::string("SYSTEM"); }
  base::Result<std::string> EntityUser(const std::vector<SignalItem>& signals) override {
    if (fail) return base::Error::New("prompts: render entity_user: boom");
    std::string out;
    for (const SignalItem& s : signals) out += "[id:" + s.id + "] " + s.body + "\n";
    return out;
  }
  bool fail = false;
};

TEST(ParseBatchedEntitiesTest, Replies) {
  struct Case {
    std::string name;
    std::string reply;
    EntityMap want;
  };
  // The parser reads from the first opening brace to the last closing one, which explains two
  // rows. For "two objects" the slice includes the word between them and is not valid JSON, so
  // nothing is returned. For "array not object" the square brackets fall outside the slice, and
  // the object within is read as usual.
  const Case kCases[] = {
      {"prose and fences around one object",
       "Sure!\n```json\n{\"a1\": [\"Ada Park\", \"Ada\", \"  Ada  \", \"\"], \"zz\": [\"X\"]}\n```\nDone.",
       {{"a1", {"Ada Park", "Ada"}}, {"zz", {"X"}}}},
      {"empty array is an answer", R"({"a1": []})", {{"a1", {}}}},
      {"only blank names", R"({"a1": ["", "  "]})", {}},
      {"null element skips the member", R"({"a1": ["Ada", null], "b2": ["Bo"]})", {{"b2", {"Bo"}}}},
      {"other shapes", R"({"a1": "Ada", "b2": [1, 2], "c3": null, "d4": {"x": 1}})", {}},
      {"last duplicate wins", R"({"a1": ["First"], "a1": ["Second"]})", {{"a1", {"Second"}}}},
      {"last duplicate invalid", R"({"a1": ["First"], "a1": null})", {}},
      {"case kept apart", R"({"a1": ["Ada", "ada"]})", {{"a1", {"Ada", "ada"}}}},
      {"no braces", "no entities here", {}},
      {"braces reversed", "} {", {}},
      {"invalid json", "{a1: [Ada]}", {}},
      {"two objects", R"({"a1": ["A"]} and {"b2": ["B"]})", {}},
      {"empty object", "{}", {}},
      {"array not object", R"([{"a1": ["A"]}])", {{"a1", {"A"}}}},
      {"empty", "   ", {}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseBatchedEntities(c.reply), c.want) << c.name;
  }
}

class ExtractorTest : public ::testing::Test {
 protected:
  // The extractor gets plain pointers to the fixture's fakes, so it must not outlive the test.
  // Changing a fake after Make still affects the extractor.
  Extractor Make(eventlog::Log* log = nullptr) {
    return Extractor({.invoker = &invoker_,
                      .provider = "anthropic",
                      .model = "claude-haiku",
                      .effort = "low",
                      .log = log,
                      .prompts = &prompts_});
  }
  ScriptedInvoker invoker_;
  FakePrompts prompts_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ExtractorTest, OneCallPerBatchAndOnlyAskedIDs) {
  invoker_.outcome.response.text =
      "Here you go: {\"a1\": [\"Ada Park\", \"Ada\", \" Ada \", \"\"], \"zz\": [\"X\"]} thanks";
  Extractor ex = Make();
  // Of four items, the one without an id and the blank c3 are dropped before the prompt. Then b2
  // is asked about but not answered, and zz is answered but was not asked about, which leaves a1
  // alone in the result.
  EntityMap got = MUST(
      ex.ExtractBatch(ctx_, {.items = {{"a1", " Met Ada Park "}, {"b2", "Likes tea"}, {"", "no id"}, {"c3", "  "}}}));
  EXPECT_THAT(got, UnorderedElementsAre(Pair("a1", ElementsAre("Ada Park", "Ada"))));
  ASSERT_EQ(invoker_.calls.size(), 1u);
  const inv::Request& req = invoker_.calls[0];
  EXPECT_EQ(req.role, "entity");
  EXPECT_EQ(req.provider, "anthropic");
  EXPECT_EQ(req.model, "claude-haiku");
  EXPECT_EQ(req.effort, "low");
  EXPECT_EQ(req.system_prompt, "SYSTEM");
  EXPECT_EQ(req.prompt, "[id:a1] Met Ada Park\n[id:b2] Likes tea\n");
  // The extractor leaves these request fields unset, so the helper call carries no session, tool
  // server, permissions or questions.
  EXPECT_TRUE(req.session_id.empty() && req.mcp_url.empty() && !req.permissions && !req.questions);
  EXPECT_EQ(ex.InvokerName(), "claude");
}

TEST_F(ExtractorTest, NothingToAskAndAbsentExtractors) {
  Extractor ex = Make();
  // The first item has a blank body and the second no id, so none is left and the invoker is not
  // called.
  EXPECT_TRUE(MUST(ex.ExtractBatch(ctx_, {.items = {{"a1", " "}, {"", "body"}}})).empty());
  EXPECT_TRUE(invoker_.calls.empty());
  EXPECT_TRUE(MUST(ExtractBatch(nullptr, ctx_, {.items = {{"a1", "x"}}})).empty());
  EXPECT_EQ(InvokerName(nullptr), "");
  Extractor no_invoker({});
  // This configuration has no prompts either; the missing invoker is checked first, so the result
  // is an empty map and not an error.
  EXPECT_TRUE(MUST(no_invoker.ExtractBatch(ctx_, {.items = {{"a1", "x"}}})).empty());
  EXPECT_EQ(no_invoker.InvokerName(), "");
}

TEST_F(ExtractorTest, Errors) {
  invoker_.outcome.error = base::Error::New("claude: exit status 1");
  EXPECT_THAT(Make().ExtractBatch(ctx_, {.items = {{"a1", "x"}}}),
              ErrorText("entities: invoker: claude: exit status 1"));
  // The invoker's error is still set, but prompts are rendered before the call, so theirs is the
  // one returned, without the "entities: invoker" prefix.
  prompts_.fail = true;
  EXPECT_THAT(Make().ExtractBatch(ctx_, {.items = {{"a1", "x"}}}), ErrorText("prompts: render entity_user: boom"));
}

TEST_F(ExtractorTest, RecordedUnderTheCallersEvent) {
  base::testing::TempDir dir;
  auto log = MUST(eventlog::Log::Open(dir.Join("events"), {}));
  std::vector<eventlog::Event> events;
  // Subscribed before the batch runs, so the request event is not missed.
  auto unsub = log->Subscribe([&](const eventlog::Event& ev) { events.push_back(ev); });
  invoker_.outcome.response.text = R"({"a1": ["Ada"]})";
  EntityMap got = MUST(Make(log.get()).ExtractBatch(ctx_, {.profile_id = "p",
                                                           .agent_id = "main",
                                                           .stream = "s",
                                                           .turn_id = "trn-1",
                                                           .parent_id = "ev-parent",
                                                           .items = {{"a1", "Met Ada"}}}));
  unsub();
  EXPECT_THAT(got, UnorderedElementsAre(Pair("a1", ElementsAre("Ada"))));
  // Stops the test here if nothing was recorded, since front and back on an empty vector are
  // undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, "invoker.request");
  EXPECT_EQ(events.front().parent_id, "ev-parent");
  EXPECT_EQ(events.front().turn_id, "trn-1");
  EXPECT_EQ(events.back().kind, "invoker.response");
}

}  // namespace
}  // namespace domain::memory::entities
