// The extractor through the real Claude Code CLI (pinned in tools/npm) as an Agent's entity
// helper, offline: the CLI runs inside a loopback-only network namespace against a scripted
// Messages API server, whose reply the extractor reads into each Signal's names. Skipped when
// the CLI or the namespace is not available.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/eventlog/public/log.h"
#include "domain/memory/public/entities/extractor.h"
#include "platform/claude/invoker.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"

namespace domain::memory::entities {
namespace {

namespace inv = platform::invokers;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

class HelperPrompts final : public Prompts {
 public:
  base::Result<std::string> HelperSystem() override { return std::string("You extract names. Answer with JSON only."); }
  base::Result<std::string> EntityUser(const std::vector<SignalItem>& signals) override {
    std::string out = "List the names each Signal mentions, as {\"<id>\": [names]}.\n";
    for (const SignalItem& s : signals) out += "[id:" + s.id + "] " + s.body + "\n";
    return out;
  }
};

// The entity CLI as the Agent runtime hands it over: it runs in the Agent's folder.
class InAgentFolder final : public inv::Invoker {
 public:
  InAgentFolder(inv::Invoker& inner, std::string folder) : inner_(inner), folder_(std::move(folder)) {}
  inv::Outcome Invoke(const base::Context& ctx, const inv::Request& req) override {
    inv::Request r = req;
    r.working_dir = folder_;
    return inner_.Invoke(ctx, r);
  }
  std::string Name() const override { return inner_.Name(); }
  bool SupportsAgentRole() const override { return inner_.SupportsAgentRole(); }

 private:
  inv::Invoker& inner_;
  std::string folder_;
};

TEST(RealClaudeEntitiesTest, TheHelpersReplyBecomesEachSignalsNames) {
  if (std::optional<std::string> why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
  std::unique_ptr<MessagesServer> server = MUST(MessagesServer::Start());
  base::testing::TempDir dir;
  base::testing::ScopedEnv home("TARNWICK_HOME", dir.Join("home").c_str());
  std::filesystem::create_directories(dir.Join("user"));
  std::filesystem::create_directories(dir.Join("agent"));
  platform::claude::Options o;
  o.bin = *platform::claude::testing::PinnedClaude();
  o.user_env = [url = server->BaseURL(), user = dir.Join("user")] {
    return platform::claude::testing::OfflineEnv(url, user);
  };
  platform::claude::Invoker claude(o);
  InAgentFolder entity_cli(claude, dir.Join("agent"));
  std::unique_ptr<eventlog::Log> log = MUST(eventlog::Log::Open(dir.Join("events")));
  HelperPrompts prompts;
  Extractor extractor({.invoker = &entity_cli,
                       .provider = "anthropic",
                       .model = "claude-haiku-4-5",
                       .effort = "low",
                       .log = log.get(),
                       .prompts = &prompts});

  // Models wrap JSON in prose and fences; an id nobody asked about is dropped, one left out
  // stays absent, and an empty list is an answer.
  server->Push(Reply().Text({"Here are the names:\n```json\n{\"sig-1\": [\"Ada Park\", \"Tarnwick\"], ",
                             "\"sig-2\": [], \"sig-9\": [\"Nobody\"]}\n```"}));
  EntityMap got = MUST(extractor.ExtractBatch(
      base::Context::Background(),
      {.profile_id = "default",
       .agent_id = "main",
       .stream = "in-app-default",
       .turn_id = "trn-00000000000000e1",
       .parent_id = "ev-signal",
       .items = {
           {"sig-1", "Ada Park joined the Tarnwick team."}, {"sig-2", "It rained."}, {"sig-3", "Lunch at noon."}}}));
  EXPECT_THAT(got, UnorderedElementsAre(Pair("sig-1", ElementsAre("Ada Park", "Tarnwick")), Pair("sig-2", IsEmpty())));

  // One model request, carrying the helper's system text and every Signal of the batch.
  std::vector<platform::claude::testing::ReceivedRequest> asked = server->Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].model, "claude-haiku-4-5");
  EXPECT_THAT(asked[0].SystemText(), HasSubstr("You extract names. Answer with JSON only."));
  EXPECT_THAT(asked[0].LastUserText(),
              HasSubstr("[id:sig-1] Ada Park joined the Tarnwick team.\n[id:sig-2] It rained.\n"
                        "[id:sig-3] Lunch at noon.\n"));

  // The helper call is in the day file under the caller's event.
  base::SystemTime now = base::RealClock().Now();
  std::vector<eventlog::Event> events = MUST(log->IterateRange(now - 1h, now + 1min, {}));
  std::vector<std::string> kinds;
  for (const eventlog::Event& e : events) {
    kinds.push_back(e.kind);
    EXPECT_EQ(e.turn_id, "trn-00000000000000e1");
  }
  EXPECT_THAT(kinds, ElementsAre("invoker.request", "invoker.response"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].parent_id, "ev-signal");
  eventlog::InvokerRequestData req = MUST(base::json::UnmarshalAs<eventlog::InvokerRequestData>(events[0].data.text));
  EXPECT_EQ(req.role, "entity");
  EXPECT_EQ(req.invoker, "claude");
  eventlog::InvokerResponseData resp =
      MUST(base::json::UnmarshalAs<eventlog::InvokerResponseData>(events[1].data.text));
  EXPECT_THAT(resp.text, HasSubstr(R"("sig-1": ["Ada Park", "Tarnwick"])"));
}

}  // namespace
}  // namespace domain::memory::entities
