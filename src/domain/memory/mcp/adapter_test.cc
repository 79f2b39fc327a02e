// The memory tools as a CLI reaches them: JSON-RPC over loopback to the tool host, on real
// Stores of two Profiles.

#include "domain/memory/mcp/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "base/testing/fake_clock.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/memory/public/store.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/toolhost/host.h"
#include "platform/http/testing/client.h"

namespace domain::memory::mcp {
namespace {

using base::json::Value;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kJan1 = 1735689600000;  // 2025-01-01T00:00:00Z

// Two Profiles, "default" and "work", each with known Agents; opens real Stores and counts
// admissions still held.
class FakeResolver final : public StoreResolver {
 public:
  // Creates the roots only; no Agent exists until Know adds it.
  explicit FakeResolver(const std::string& base) {
    roots_["default"] = platform::paths::NewProfileRoot(base + "/default").value();
    roots_["work"] = platform::paths::NewProfileRoot(base + "/work").value();
  }
  // Looks up the Profile before the Agent, and InputErrors depends on that order: for Profile
  // "nope" and Agent "main" neither lookup would succeed, and the expected text is the unknown
  // Profile one.
  base::Result<OpenedMemory> OpenMemory(const std::string& profile_id, const std::string& agent_id) override {
    std::lock_guard lock(mu_);
    auto root = roots_.find(profile_id);
    if (root == roots_.end()) return base::Error::New("profiles: unknown Profile " + profile_id);
    if (!known_.count({profile_id, agent_id})) return base::Error::New("agents: no Agent " + agent_id);
    // A reference into the map, so the Store opened below lands in its slot and later calls share
    // it. If opening fails the slot stays null, and the next call tries again.
    std::shared_ptr<Store>& s = stores_[{profile_id, agent_id}];
    if (!s) s = std::shared_ptr<Store>(TRY(Store::OpenAt(root->second, agent_id)));
    ++held;
    // The release callback takes mu_ itself, so a registration must not be released while mu_ is
    // held: std::mutex is not recursive and the thread would block on itself.
    return OpenedMemory{s, base::Registration([this] {
                          std::lock_guard l(mu_);
                          --held;
                        })};
  }
  // The admission ends when this returns, so test code that reads or seeds a Store leaves Held()
  // unchanged. The reference stays valid because stores_ keeps a shared_ptr to the Store.
  Store& StoreOf(const std::string& profile, const std::string& agent) {
    base::Result<OpenedMemory> m = OpenMemory(profile, agent);
    EXPECT_THAT(m, IsOk());
    return *m.value().store;
  }
  // Takes no lock. SetUp calls it before the host starts, so no request can be reading known_ at
  // the same time.
  void Know(std::string profile, std::string agent) { known_.insert({std::move(profile), std::move(agent)}); }
  int Held() {
    std::lock_guard lock(mu_);
    return held;
  }

 private:
  // Guards held and stores_: a test waits inside Post while the host answers on another thread,
  // and both sides open memory.
  std::mutex mu_;
  int held = 0;
  std::map<std::string, platform::paths::ProfileRoot> roots_;
  std::set<std::pair<std::string, std::string>> known_;
  // Keyed by Profile and Agent together, so "main" of "default" and "main" of "work" are separate
  // Stores.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Store>> stores_;
};

// Runs a real host for each test. A test gets a token from Register, sends calls through Call or
// CallError, and may look at the same Stores directly through resolver_ to check what a tool
// really wrote.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // Agents are made known before Start, as Know is unlocked. A failed ASSERT here keeps the test
  // body from running against a host that is not up.
  void SetUp() override {
    resolver_.Know("default", "main");
    resolver_.Know("default", "scout");
    resolver_.Know("work", "main");
    toolhost::HostOptions o;
    o.texts = &prompts::mcp::Catalog();
    o.providers = {NewProfileAdapter(&resolver_, clock_)};
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }
  void TearDown() override { EXPECT_EQ(resolver_.Held(), 0) << "every call releases its memory"; }

  // Registers a Turn and returns the token that Post puts in the URL path. The Profile is
  // "default" for both kinds, so that is where an assistant call without profile_id ends up.
  std::string Register(std::string kind, std::string agent = "main") {
    toolhost::TurnContext t;
    t.profile_id = "default";
    // The assistant kind fixes the Agent id, and the `agent` argument is then ignored.
    t.agent_id = kind == "assistant" ? "assistant" : std::move(agent);
    t.stream = "in-app-default";
    t.turn_id = "trn-1";
    t.kind = std::move(kind);
    t.record_signal = [this](const std::string& id, const std::string& body) { recorded_.push_back(id + "=" + body); };
    return MUST(host_->RegisterTurn(t)).token;
  }

  // Sends one JSON-RPC request and returns its "result". `params` is spliced in as it stands, so
  // it must already be JSON text. A tool failure still arrives as status 200 with a result that
  // carries isError; a JSON-RPC level error has no result and fails the test here.
  Value Post(const std::string& token, const std::string& method, const std::string& params) {
    std::string base = host_->BaseURL();
    // The port is whatever follows the last colon of the base URL; stoi stops at the first
    // character that is no digit.
    platform::http::testing::Client client("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    platform::httpmsg::Request req;
    req.method = "POST";
    req.path = "/mcp/" + token;
    req.headers.Set("Content-Type", "application/json");
    // MCP's HTTP transport asks clients to accept both types, although the body is parsed below as
    // plain JSON.
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    platform::httpmsg::Response resp = MUST(client.Do(req));
    EXPECT_EQ(resp.status, 200) << resp.body;
    Value v = MUST(base::json::Parse(resp.body));
    const Value* result = v.Find("result");
    EXPECT_NE(result, nullptr) << resp.body;
    return result ? *result : Value();
  }
  Value Raw(const std::string& token, const std::string& tool, const std::string& args) {
    return Post(token, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
  }
  // For calls that must succeed: isError has to be absent, not merely false. Returns the
  // structured part, or a default Value when the reply has none.
  Value Call(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Raw(token, tool, args);
    EXPECT_EQ(r.Find("isError"), nullptr) << MUST(base::json::Marshal(r));
    const Value* st = r.Find("structuredContent");
    return st ? *st : Value();
  }
  // The counterpart of Call for calls that must fail; returns the text of the first content item,
  // which is where the error message travels.
  std::string CallError(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Raw(token, tool, args);
    const Value* is_error = r.Find("isError");
    EXPECT_TRUE(is_error != nullptr && is_error->as_bool()) << MUST(base::json::Marshal(r));
    return r.Find("content")->as_array()[0].Find("text")->as_string();
  }
  // Signals body0..body{n-1} of `agent`, one minute apart from `from`.
  void Seed(const std::string& profile, const std::string& agent, int n, int64_t from = kJan1) {
    // Goes straight to the Store rather than through add_signal, so the timestamps can be chosen.
    // Numbering restarts at 0 on each call, so two calls for one Agent repeat bodies.
    Store& s = resolver_.StoreOf(profile, agent);
    for (int i = 0; i < n; ++i) {
      Signal sig;
      sig.body = agent + " note " + std::to_string(i);
      sig.ts = from + i * 60000;
      // A failed ASSERT leaves only Seed, not the test that called it.
      ASSERT_THAT(s.AppendSignal(sig), IsOk());
    }
  }
  static std::vector<std::string> Bodies(const Value& st) {
    std::vector<std::string> out;
    for (const Value& s : st.Find("signals")->as_array()) out.push_back(s.Find("body")->as_string());
    return out;
  }

  // Pins the zone, so bare dates such as 2025-01-01 and the expected UTC times do not depend on
  // the machine.
  base::testing::ScopedEnv tz_{"TZ", "UTC"};
  base::testing::TempDir dir_;
  // Stands at 03:00 UTC on Jan 1, later than the 60 notes of the largest Seed, which end at 00:59.
  base::FakeClock clock_{base::FromUnixMilli(kJan1 + 3 * 3600000)};
  // Declaration order matters: dir_ must exist before its path is used here, and host_ comes later
  // so that it is destroyed before the resolver and clock its provider was given.
  FakeResolver resolver_{dir_.path()};
  std::unique_ptr<toolhost::Host> host_;
  std::vector<std::string> recorded_;
};

TEST_F(MemoryToolsTest, ToolsPerCallerKind) {
  auto names = [&](const std::string& token) {
    std::vector<std::string> out;
    Value list = Post(token, "tools/list", "{}");
    for (const Value& t : list.Find("tools")->as_array()) {
      std::string name = t.Find("name")->as_string();
      // Keeps only the Signal tools, so other tools the host may list do not affect the result.
      // ElementsAre then checks their order too.
      if (name.find("signal") != std::string::npos) out.push_back(name);
    }
    return out;
  };
  EXPECT_THAT(names(Register("agent")), ElementsAre("search_signals", "get_signal", "add_signal", "supersede_signal"));
  EXPECT_THAT(names(Register("assistant")), ElementsAre("search_signals", "get_signal"));
}

// Follows one Signal through add, two repeats, get and supersede. The first body has spaces around
// it and the repeat has none, so the match shows that bodies are trimmed before they are compared.
TEST_F(MemoryToolsTest, AddSignalWritesOnceAndDedups) {
  std::string token = Register("agent");
  Value first = Call(token, "add_signal", R"({"body":"  Prefers tea  ","raw_quotes":["I like tea"]})");
  std::string id = first.Find("signal_id")->as_string();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(first.Find("deduped")->as_bool());
  Value again = Call(token, "add_signal", R"({"body":"Prefers tea"})");
  EXPECT_TRUE(again.Find("deduped")->as_bool());
  // A deduped reply leaves signal_id empty and names the existing Signal in matching_signal_id, so
  // a caller can tell that nothing was written.
  EXPECT_EQ(again.Find("signal_id")->as_string(), "");
  EXPECT_EQ(again.Find("matching_signal_id")->as_string(), id);
  EXPECT_THAT(
      Raw(token, "add_signal", R"({"body":"Prefers tea"})").Find("content")->as_array()[0].Find("text")->as_string(),
      HasSubstr("Deduped against existing signal " + id + " (within dedup window"));
  // The callback hears only the written Signal, with the body as sent.
  EXPECT_THAT(recorded_, ElementsAre(id + "=  Prefers tea  "));
  // Reads the Store behind the tools: the body is trimmed, the sources name the tool and the Turn
  // from Register, and the time is the fake clock's.
  Signal stored = MUST(resolver_.StoreOf("default", "main").GetSignal(id));
  EXPECT_EQ(stored.body, "Prefers tea");
  EXPECT_EQ(stored.sources, (std::vector<SignalSource>{{"agent-tool", ""}, {"turn", "trn-1"}}));
  EXPECT_EQ(stored.ts, kJan1 + 3 * 3600000);

  Value got = Call(token, "get_signal", R"({"signal_id":")" + id + R"("})");
  EXPECT_EQ(got.Find("body")->as_string(), "Prefers tea");
  EXPECT_TRUE(got.Find("supersedes")->is_null());
  // The id is sent with a space on each side, yet the stored list must hold the bare id.
  Value sup = Call(token, "supersede_signal", R"({"body":"Prefers green tea","supersedes_id":" )" + id + R"( "})");
  Signal newer = MUST(resolver_.StoreOf("default", "main").GetSignal(sup.Find("signal_id")->as_string()));
  EXPECT_EQ(newer.supersedes, std::vector<std::string>{id});
}

TEST_F(MemoryToolsTest, InputErrors) {
  std::string agent = Register("agent");
  std::string halvor = Register("assistant");
  struct Case {
    std::string token, tool, args, error;
  };
  // Blank means only spaces here, and ids are trimmed before they are compared, as " assistant "
  // shows. With body and supersedes_id both blank, the body error wins. "Main" fails because Agent
  // ids are case-sensitive.
  const std::vector<Case> cases = {
      {agent, "add_signal", R"({"body":"  "})", "body is required"},
      {agent, "supersede_signal", R"({"body":" ","supersedes_id":" "})", "body is required"},
      {agent, "supersede_signal", R"({"body":"x","supersedes_id":" "})", "supersedes_id is required"},
      {agent, "get_signal", R"({"signal_id":" "})", "signal_id is required"},
      {agent, "search_signals", R"({"agent_id":" assistant "})", "Halvor's Memory is not readable by user Agents"},
      {agent, "search_signals", R"({"text":"a","regex":"b"})", "memory: text and regex are mutually exclusive"},
      {agent, "search_signals", R"({"cursor":"time:!!!"})", "invalid time-range cursor"},
      {agent, "search_signals", R"({"cursor":"time:bm90IGpzb24"})", "invalid time-range cursor"},
      // {"cursor":"","input":{}} and a cursor without input.
      {agent, "search_signals", R"({"cursor":"time:eyJjdXJzb3IiOiIiLCJpbnB1dCI6e319"})", "invalid time-range cursor"},
      {agent, "search_signals", R"({"cursor":"time:eyJjdXJzb3IiOiJ4In0"})", "invalid time-range cursor"},
      {agent, "search_signals", R"({"time_range":{}})", "time_range requires from or before"},
      {agent, "search_signals", R"({"agent_id":".."})", "mcp: open memory for \"..\": agents: no Agent .."},
      {agent, "search_signals", R"({"agent_id":"Main"})", "mcp: open memory for \"Main\": agents: no Agent Main"},
      {agent, "search_signals", R"({"agent_id":")" + std::string(300, 'a') + R"("})", "mcp: open memory for \""},
      {halvor, "search_signals", R"({"agent_id":"  "})", "agent_id is required"},
      // The schema makes the assistant's agent_id required.
      {halvor, "search_signals", R"({})", "invalid arguments: missing required property \"agent_id\""},
      {halvor, "get_signal", R"({"agent_id":"assistant","signal_id":"x"})",
       "the assistant has no Signal store; target a user Agent"},
      {halvor, "search_signals", R"({"profile_id":"nope","agent_id":"main"})",
       "mcp: open memory for \"main\": profiles: unknown Profile nope"},
  };
  for (const Case& c : cases) {
    // Matches a prefix, which lets the row with the 300-character id stop at the opening quote
    // instead of spelling out the rest.
    EXPECT_THAT(CallError(c.token, c.tool, c.args), StartsWith(c.error)) << c.tool << " " << c.args;
  }
}

TEST_F(MemoryToolsTest, SearchReadsOwnOtherAgentsAndLimits) {
  Seed("default", "main", 60);
  Seed("default", "scout", 2);
  Seed("work", "main", 1);
  std::string agent = Register("agent");
  struct Case {
    std::string args;
    size_t count;
  };
  // With 60 Signals stored, a missing or negative limit gives the default of 50, while a huge one
  // returns all 60 instead of failing.
  for (const Case& c : std::vector<Case>{{R"({})", 50},
                                         {R"({"limit":-5})", 50},
                                         {R"({"limit":1000000000})", 60},
                                         {R"({"limit":3})", 3},
                                         {R"({"agent_id":"scout"})", 2}}) {
    EXPECT_EQ(Bodies(Call(agent, "search_signals", c.args)).size(), c.count) << c.args;
  }
  // The newest record comes first: note 1, one minute past midnight. The doubled backslash means
  // the expected text holds a backslash and an "n", not a line break.
  Value text = Raw(agent, "search_signals", R"({"agent_id":"scout"})");
  EXPECT_THAT(text.Find("content")->as_array()[0].Find("text")->as_string(),
              HasSubstr("2 record(s):\\n- [2025-01-01T00:01:00Z] [Signal] scout note 1 [id:"));
  // Halvor names the Profile, or works in the Turn's tool Profile.
  std::string halvor = Register("assistant");
  // One result proves the Profile was honoured, since "main" of "default" would have returned 50.
  EXPECT_THAT(Bodies(Call(halvor, "search_signals", R"({"profile_id":"work","agent_id":"main"})")),
              ElementsAre("main note 0"));
  // "scout" is known only in "default", so two results show that the Turn's Profile was used.
  EXPECT_EQ(Bodies(Call(halvor, "search_signals", R"({"agent_id":"scout"})")).size(), 2u);
}

TEST_F(MemoryToolsTest, TimeCursorsKeepTheirWindow) {
  // Three Signals on Jan 1, two on Jan 2.
  Seed("default", "main", 3);
  // The first of these falls exactly on the window's `before`, midnight of Jan 2, and must be left
  // out. Page 1 then holds notes 2 and 1 of Jan 1, and page 2 just note 0.
  Seed("default", "main", 2, kJan1 + 86400000);
  std::string agent = Register("agent");
  Value page1 =
      Call(agent, "search_signals", R"({"time_range":{"from":"2025-01-01","before":"2025-01-02"},"limit":2})");
  EXPECT_EQ(Bodies(page1).size(), 2u);
  std::string cursor = page1.Find("next_cursor")->as_string();
  ASSERT_THAT(cursor, StartsWith("time:"));
  EXPECT_EQ(page1.Find("time_range")->Find("from")->as_string(), "2025-01-01T00:00:00Z");
  const std::string resolved = R"({"from":"2025-01-01T00:00:00Z","before":"2025-01-02T00:00:00Z"})";
  // The same cursor is used three times: without a range, with the range as first written, and
  // with its resolved form. All three must continue the same window.
  for (std::string range : {std::string(), std::string(R"(,"time_range":{"from":"2025-01-01","before":"2025-01-02"})"),
                            R"(,"time_range":)" + resolved}) {
    Value page2 = Call(agent, "search_signals", R"({"limit":2,"cursor":")" + cursor + "\"" + range + "}");
    EXPECT_EQ(Bodies(page2), std::vector<std::string>{"main note 0"}) << range;
    // An empty next_cursor marks the last page.
    EXPECT_EQ(page2.Find("next_cursor")->as_string(), "");
  }
  // A range that differs from the cursor's is refused rather than silently replacing it.
  EXPECT_EQ(CallError(agent, "search_signals", R"({"cursor":")" + cursor + R"(","time_range":{"from":"2025-01-02"}})"),
            "time_range changed during pagination; omit cursor to start a new query");
}

}  // namespace
}  // namespace domain::memory::mcp
