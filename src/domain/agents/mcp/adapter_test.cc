// The Agent tools as a CLI reaches them: JSON-RPC over loopback to the real tool host, on the
// real Owners of two Profiles and Halvor's.

#include "domain/agents/mcp/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "domain/agents/mcp/test_world.h"
#include "domain/agents/owner.h"
#include "domain/agents/test_runtime.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/toolhost/host.h"
#include "platform/http/testing/client.h"

namespace domain::agents::mcp {
namespace {

using testworld::ProfileHome;
using testworld::Resolver;

using base::json::Value;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Starts a real tool host over three Agents Owners (the Profiles "default" and "work", and
// Halvor's) and drives it with HTTP requests. A test first calls Register for a Turn of some kind;
// the token it gets back becomes part of the request path, and the Turn's kind settles which tools
// answer. Every request leaves through Post; Raw wraps a tool call for it, while Call and
// CallError read the reply as a success or as a refusal. Tests then compare texts and structured
// results, and look into the Profile folder to see what reached the disk.
class AgentToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.halvor = Owner::NewOwner(nullptr, &halvor_runtime_, NewRegistry(), nullptr);
    // Halvor's record must exist before any test runs: list_agents ends with it and get_agent
    // reads it.
    ASSERT_THAT(resolver_.halvor->registry()->EnsureBootstrapped("assistant"), IsOk());
    // These keys are the Profile IDs the resolver accepts. An ID outside the map, such as "gone",
    // ends in its unknown Profile error.
    resolver_.profiles = {{"default", default_.owner}, {"work", work_.owner}};
    // Both Profiles own an Agent "main", but under different names, so an answer from the wrong
    // Owner shows up as "Main" in place of "Worker" or the reverse.
    ASSERT_THAT(default_.owner->CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());
    ASSERT_THAT(work_.owner->CreateAgent({.agent_id = "main", .name = "Worker"}), IsOk());
    toolhost::HostOptions o;
    o.texts = &prompts::mcp::Catalog();
    o.providers = {NewProfileAdapter(&resolver_)};
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
  }
  void TearDown() override { (void)host_->Stop(base::Context::Background()); }

  // Returns the token of a new Turn in Profile "default", which is therefore the Profile used when
  // a call names none. Kind "assistant" runs as Agent "assistant"; other kinds, "task" included,
  // run as "main".
  std::string Register(std::string kind) {
    toolhost::TurnContext t;
    t.profile_id = "default";
    t.agent_id = kind == "assistant" ? "assistant" : "main";
    t.stream = "in-app-default";
    t.turn_id = "trn-1";
    t.kind = std::move(kind);
    return MUST(host_->RegisterTurn(t)).token;
  }
  // Sends one JSON-RPC request and returns its "result" member, or the whole reply when there is
  // none, so that CallError can still find "error" in it. `method` and `params` are pasted into
  // the body unescaped, so `params` must already be valid JSON.
  Value Post(const std::string& token, const std::string& method, const std::string& params) {
    std::string base = host_->BaseURL();
    // The port is what follows the last colon; searching from the end skips the colon after the
    // scheme. A base URL ending in ":4312" gives 4312.
    platform::http::testing::Client client("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    platform::httpmsg::Request req;
    req.method = "POST";
    req.path = "/mcp/" + token;
    req.headers.Set("Content-Type", "application/json");
    // MCP's HTTP transport asks clients to accept both types. The reply is parsed below as a
    // single JSON document, so these tests rely on the host answering with plain JSON.
    req.headers.Set("Accept", "application/json, text/event-stream");
    req.body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    platform::httpmsg::Response resp = MUST(client.Do(req));
    EXPECT_EQ(resp.status, 200) << resp.body;
    Value v = MUST(base::json::Parse(resp.body));
    const Value* result = v.Find("result");
    if (result == nullptr) return v;  // a protocol error
    return *result;
  }
  // Passes no judgement on the reply; Call and CallError each check it for the outcome they
  // expect. `args` must be a JSON object in text form.
  Value Raw(const std::string& token, const std::string& tool, const std::string& args) {
    return Post(token, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
  }
  // The text and structured result of a call that must succeed.
  std::pair<std::string, Value> Call(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Raw(token, tool, args);
    // A success leaves "isError" out altogether; a present but false value would fail here too.
    EXPECT_EQ(r.Find("isError"), nullptr) << tool << " " << MUST(base::json::Marshal(r));
    const Value* st = r.Find("structuredContent");
    // The tool host puts the text beside the structured keys, as "_text".
    const Value* text = st ? st->Find("_text") : nullptr;
    // A reply without structured content or without "_text" yields an empty string instead of a
    // null dereference, and the caller's comparison then fails with a readable message.
    return {text ? text->as_string() : "", st ? *st : Value()};
  }
  // Returns the message of a refused call, whichever of two shapes it takes: a JSON-RPC "error"
  // with a message, or an ordinary result with "isError" true whose first content item holds the
  // text.
  std::string CallError(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Raw(token, tool, args);
    if (const Value* err = r.Find("error")) return err->Find("message")->as_string();
    const Value* is_error = r.Find("isError");
    EXPECT_TRUE(is_error != nullptr && is_error->as_bool()) << tool << " " << MUST(base::json::Marshal(r));
    return r.Find("content")->as_array()[0].Find("text")->as_string();
  }
  // Lists the tools a Turn sees, in the host's order, keeping just the names that contain "agent",
  // so other tools on the host would not disturb the comparisons.
  std::vector<std::string> Tools(const std::string& token) {
    std::vector<std::string> out;
    Value list = Post(token, "tools/list", "{}");
    const Value* tools = list.Find("tools");
    EXPECT_NE(tools, nullptr) << MUST(base::json::Marshal(list));
    // EXPECT_NE records the failure but lets the function go on, so the null pointer still has to
    // be caught here.
    if (tools == nullptr) return out;
    for (const Value& t : tools->as_array()) {
      std::string name = t.Find("name")->as_string();
      if (name.find("agent") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: env_ takes its path from
  // halvor_home_, and halvor_runtime_ takes its root from there, so both must come after it.
  testing::ProfileDir halvor_home_;
  base::testing::ScopedEnv env_{"TARNWICK_HOME", halvor_home_.path().c_str()};
  testing::AdmissionRuntime halvor_runtime_{halvor_home_.root()};
  ProfileHome default_{"default"};
  ProfileHome work_{"work"};
  Resolver resolver_;
  // Declared last so that it is destroyed first, while the resolver its Adapter was given by raw
  // pointer still exists.
  std::unique_ptr<toolhost::Host> host_;
};

TEST_F(AgentToolsTest, ToolsPerCallerKind) {
  EXPECT_THAT(Tools(Register("task")), IsEmpty());
  std::string agent = Register("agent");
  EXPECT_THAT(Tools(agent), ElementsAre("list_agents"));
  // ElementsAre checks order as well as content, so reordering the registrations breaks this test
  // even when the set of tools stays the same.
  EXPECT_THAT(Tools(Register("assistant")),
              ElementsAre("list_agents", "get_agent_directory", "get_agent", "read_agent_file", "create_agent",
                          "update_agent", "create_agent_group", "update_agent_group", "delete_agent_group",
                          "write_agent_file", "delete_agent_impact", "delete_agent"));
}

TEST_F(AgentToolsTest, ListsForEachKind) {
  ASSERT_THAT(default_.owner->CreateAgent({.agent_id = "scout", .name = "Scout", .role = "Finds things"}), IsOk());
  // A lone brace is not valid JSON, so this Agent's folder exists but its record cannot be read.
  default_.dir.Put("broken", "agent.json", "{");
  auto [text, st] = Call(Register("agent"), "list_agents", "{}");
  // The user Agent is told of two Agents, not three: the broken one is left out. The dash and role
  // appear for scout alone, as main has no role.
  EXPECT_EQ(text, "2 agent(s):\n- main [user] Main [personal]\n  path: " + default_.dir.path() +
                      "/agents/main\n- scout [user] Scout [personal] — Finds things\n  path: " + default_.dir.path() +
                      "/agents/scout\n");
  EXPECT_EQ(st.Find("profile_id")->as_string(), "default");
  EXPECT_EQ(st.Find("agents")->as_array().size(), 2u);
  EXPECT_EQ(st.Find("agents")->as_array()[0].Find("integrity"), nullptr);

  std::string halvor = Register("assistant");
  auto [all, full] = Call(halvor, "list_agents", "{}");
  // The four are broken, main, scout and Halvor. The double space after "[user]" is where the
  // broken Agent's name would stand, which is empty.
  EXPECT_THAT(all, HasSubstr("4 agent(s):\n- broken [user]  [broken]\n  path: "));
  EXPECT_THAT(all, ::testing::EndsWith("- assistant [assistant] Halvor — Built-in assistant\n"));
  const Value& last = full.Find("agents")->as_array().back();
  EXPECT_EQ(last.Find("id")->as_string(), "assistant");
  EXPECT_EQ(last.Find("path"), nullptr);
  EXPECT_EQ(full.Find("agents")->as_array()[0].Find("integrity")->Find("status")->as_string(), "broken");
  // Another Profile by name, and one that does not exist.
  auto [work, work_st] = Call(halvor, "list_agents", R"({"profile_id":"work"})");
  EXPECT_THAT(work, HasSubstr("- main [user] Worker"));
  EXPECT_EQ(work_st.Find("profile_id")->as_string(), "work");
  EXPECT_EQ(CallError(halvor, "list_agents", R"({"profile_id":"gone"})"), "profiles: unknown Profile \"gone\"");
}

// One chain of calls in which later steps use earlier results: the group ID from its creation, the
// mtime from the read. The steps cannot be reordered freely.
TEST_F(AgentToolsTest, HalvorManagesAgentsAndGroups) {
  std::string h = Register("assistant");
  auto [made, made_st] = Call(h, "create_agent", R"({"id":"scout","name":"Scout"})");
  EXPECT_EQ(made, "Created agent \"Scout\" (scout).");
  EXPECT_EQ(made_st.Find("context")->as_string(), "personal");
  auto [group, group_st] = Call(h, "create_agent_group", R"({"name":"Field Team"})");
  // The creation input has no ID field, so the group's ID can be learned only from the result.
  std::string gid = group_st.Find("group")->Find("id")->as_string();
  EXPECT_EQ(group, "Created Agent Group \"Field Team\" (" + gid + ").");
  auto [upd, upd_st] = Call(h, "update_agent", R"({"id":"scout","role":"Looks around","group":")" + gid + R"("})");
  EXPECT_EQ(upd, "Updated agent scout.");
  // Fields the call did not send come back as null, not as empty strings, which keeps "left alone"
  // apart from "set to empty".
  EXPECT_TRUE(upd_st.Find("name")->is_null());
  EXPECT_TRUE(upd_st.Find("context")->is_null());
  EXPECT_EQ(upd_st.Find("group")->as_string(), gid);
  auto [got, got_st] = Call(h, "get_agent", R"({"agent_id":"scout"})");
  EXPECT_EQ(got, "Agent scout is \"Scout\".");
  EXPECT_EQ(got_st.Find("agent")->Find("role")->as_string(), "Looks around");
  auto [dir, dir_st] = Call(h, "get_agent_directory", "{}");
  // The two root items are main and the group; scout was moved into the group by the update above,
  // otherwise there would be three.
  EXPECT_EQ(dir, "Agent directory contains 2 root item(s).");

  auto [read, read_st] = Call(h, "read_agent_file", R"({"agent_id":"scout","name":"SOUL.md"})");
  // The write below must send this value as expected_mtime, the state of the file it means to
  // replace.
  int64_t mtime = read_st.Find("mtime")->as_int().value();
  auto [wrote, wrote_st] = Call(h, "write_agent_file",
                                R"({"agent_id":"scout","name":"SOUL.md","body":"Calm.",)"
                                R"("expected_mtime":)" +
                                    std::to_string(mtime) + "}");
  EXPECT_EQ(wrote, "Wrote SOUL.md to scout (5 bytes).");
  EXPECT_EQ(default_.dir.Read("scout", "SOUL.md"), "Calm.");
  // Halvor's own record through its Owner.
  EXPECT_EQ(Call(h, "get_agent", R"({"agent_id":"assistant"})").first, "Agent assistant is \"Halvor\".");

  auto [impact, impact_st] = Call(h, "delete_agent_impact", R"({"agent_id":"scout"})");
  EXPECT_THAT(impact, ::testing::StartsWith("Impact for scout: 0 signal(s) (0 current, 0 superseded)"));
  EXPECT_EQ(impact_st.as_object().size(), 21u);  // the twenty keys and the text
  // A wrong confirmation must leave the Agent in place, or the deletion with the right name just
  // after it could not succeed.
  EXPECT_THAT(CallError(h, "delete_agent", R"({"agent_id":"scout","confirmation_name":"Wrong"})"),
              HasSubstr("agents: "));
  EXPECT_EQ(Call(h, "delete_agent", R"({"agent_id":"scout","confirmation_name":"Scout"})").first,
            "Deleted agent scout.");
  EXPECT_FALSE(std::filesystem::exists(default_.dir.path() + "/agents/scout"));
  EXPECT_EQ(Call(h, "delete_agent_group", R"({"id":")" + gid + R"("})").first, "Deleted Agent Group " + gid + ".");
}

TEST_F(AgentToolsTest, Refusals) {
  std::string h = Register("assistant");
  for (auto [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_agent", R"({"agent_id":"  "})"},
           {"read_agent_file", R"({"agent_id":" ","name":"SOUL.md"})"},
           {"delete_agent_impact", R"({"agent_id":""})"},
           {"delete_agent", R"({"agent_id":"\t","confirmation_name":"x"})"}}) {
    // Two spaces, one space, an empty string and a tab (JSON decodes the escape) all count as a
    // missing ID.
    EXPECT_EQ(CallError(h, tool, args), "agent_id is required") << tool;
  }
  EXPECT_EQ(
      CallError(h, "write_agent_file", R"({"agent_id":"assistant","name":"SOUL.md","body":"x","expected_mtime":0})"),
      "agents: id reserved for the built-in assistant: assistant");
  // The confirmation name is correct here, so the refusal comes from main being protected and not
  // from a mismatch.
  EXPECT_EQ(CallError(h, "delete_agent", R"({"agent_id":"main","confirmation_name":"Main"})"),
            "runtime: agent protected: main");
  EXPECT_THAT(CallError(h, "read_agent_file", R"({"agent_id":"main","name":"secrets.txt"})"), HasSubstr("name"));
  EXPECT_THAT(CallError(h, "create_agent", R"({"id":"x","name":"X","context":"work"})"), HasSubstr("context"));
  // A refused creation tells the CLI each form error once, then the fixed error.
  for (auto [args, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"main","name":"Again"})",
            "agentId: That Agent ID is already in use. Choose another.\nagents: already exists"},
           {R"({"id":"main","name":" "})",
            "name: Give this Agent a name.; agentId: That Agent ID is already in use. Choose another.\n"
            "agents: already exists"},
           {R"({"id":"assistant","name":"Halvor"})",
            "agentId: That ID is reserved for Halvor. Choose another.\nagents: id reserved for the built-in assistant"},
       }) {
    // In the second case both form checks fail: the name and agentId messages are joined by "; ",
    // and the fixed error follows on its own line.
    EXPECT_EQ(CallError(h, "create_agent", args), want) << args;
  }
  // The creation refused above for its context must not leave a folder behind.
  EXPECT_FALSE(std::filesystem::exists(default_.dir.path() + "/agents/x"));
  // Kept out of the loop above because a blank ID gets a different message from this tool, one
  // that mentions "agents".
  EXPECT_THAT(CallError(h, "write_agent_file", R"({"agent_id":" ","name":"SOUL.md","body":"x","expected_mtime":0})"),
              HasSubstr("agents"));
}

}  // namespace
}  // namespace domain::agents::mcp
