// The Service tools as a CLI reaches them: JSON-RPC over loopback to the tool host, over a real
// Services Owner whose Services run under the built program's supervisor.
#include "domain/services/mcp/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/sync.h"
#include "base/testing/build_paths.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/toolhost/host.h"
#include "platform/http/testing/client.h"

namespace domain::services::mcp {
namespace {

using base::json::Value;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Gives a test its own directory, Owner and running Host. Register opens a Turn and returns its
// token, Raw posts one JSON-RPC request under that token, Tool wraps a tools/call, and Call and
// CallError expect that call to succeed or to fail.
class ServiceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeper names this folder as its directory, and registration refuses a directory that does
    // not exist.
    std::filesystem::create_directories(dir_.Join("work"));
    Options o;
    // The state folder is not created here: a missing file loads as an empty registry, and the
    // first Save makes the folder.
    o.path = dir_.Join("state/services.json");
    o.launcher = {base::testing::BuildPath("src/app/tarnwick"), {"--tarnwick-service-supervisor"}};
    o.profile_root = [d = dir_.path()](const std::string& id) -> base::Result<std::string> {
      return d + "/profiles/" + id;
    };
    // Only alice and bob can own Services. The registry turns away an empty id and "assistant"
    // before it asks this callback.
    o.validate_owner = [](const std::string& profile, const std::string& agent) -> base::Error {
      if (agent == "alice" || agent == "bob") return {};
      return base::Error::New("agents: no Agent " + base::Quote(agent));
    };
    // Open reports no failure itself; a registry that could not be loaded shows up later as the
    // problem text of list_services.
    owner_ = Owner::Open(std::move(o));
    toolhost::HostOptions ho;
    ho.texts = &prompts::mcp::Catalog();
    // The raw-pointer overload leaves ownership with the fixture, which is why TearDown has an
    // order to keep.
    ho.providers = {NewAdapter(owner_.get())};
    host_ = std::make_unique<toolhost::Host>(std::move(ho));
    ASSERT_THAT(host_->Start(), IsOk());
  }
  void TearDown() override {
    // The Host goes first, because its Adapter still points at the Owner that is closed next.
    host_.reset();
    (void)owner_->Close();
  }

  std::string Register(std::string kind, std::string agent = "alice") {
    toolhost::TurnContext t;
    t.profile_id = "p1";
    t.agent_id = kind == "assistant" ? "assistant" : std::move(agent);
    t.stream = "in-app-p1";
    t.turn_id = "trn-1";
    // kind is moved only here, after the agent_id line above has compared it.
    t.kind = std::move(kind);
    // Stands in for the chat. It notes a card as name:action:agent, for example
    // "web:registered:alice", and then returns card_error_, so a test can let the saving fail. The
    // lock is needed because this runs while the test's own thread is waiting in client.Do.
    t.record_service = [this](const eventlog::ServiceActivity& a) -> base::Error {
      base::MutexLock lk(mu_);
      cards_.push_back(a.name + ":" + a.actions.at(0) + ":" + a.agent_id);
      return card_error_;
    };
    return MUST(host_->RegisterTurn(t)).token;
  }
  Value Raw(const std::string& token, const std::string& method, const std::string& params) {
    std::string base = host_->BaseURL();
    // Takes the digits after the last colon, so a base URL ending in ":4100" gives port 4100.
    platform::http::testing::Client client("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    platform::httpmsg::Request req;
    req.method = "POST";
    // The token in the path is the only thing in the request that tells the host which Turn, and
    // so which caller, is asking.
    req.path = "/mcp/" + token;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    // method and params are spliced in without escaping, so params must already be valid JSON.
    req.body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    platform::httpmsg::Response resp = MUST(client.Do(req));
    // A tool that fails still answers with status 200; its failure is in the result's isError.
    EXPECT_EQ(resp.status, 200) << resp.body;
    Value v = MUST(base::json::Parse(resp.body));
    const Value* result = v.Find("result");
    EXPECT_NE(result, nullptr) << resp.body;
    // EXPECT_NE does not end the function, so a missing result must not be dereferenced.
    return result ? *result : Value();
  }
  Value Tool(const std::string& token, const std::string& tool, const std::string& args) {
    return Raw(token, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
  }
  Value Call(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Tool(token, tool, args);
    // Success is shown by the absence of isError, not by a false value.
    EXPECT_EQ(r.Find("isError"), nullptr) << MUST(base::json::Marshal(r));
    const Value* st = r.Find("structuredContent");
    return st ? *st : Value();
  }
  std::string CallError(const std::string& token, const std::string& tool, const std::string& args) {
    Value r = Tool(token, tool, args);
    const Value* is_error = r.Find("isError");
    EXPECT_TRUE(is_error != nullptr && is_error->as_bool()) << MUST(base::json::Marshal(r));
    return r.Find("content")->as_array()[0].Find("text")->as_string();
  }
  // Keeps the order in which the host lists the tools, since ToolsPerCallerKind compares ordered
  // lists. Tools without "service" in their name are dropped.
  std::vector<std::string> Names(const std::string& token) {
    std::vector<std::string> out;
    Value list = Raw(token, "tools/list", "{}");
    if (list.Find("tools") == nullptr) {
      ADD_FAILURE() << MUST(base::json::Marshal(list));
      return out;
    }
    for (const Value& t : list.Find("tools")->as_array()) {
      std::string name = t.Find("name")->as_string();
      if (name.find("service") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // extra lands inside the JSON object after the last member, so it must begin with a comma, as in
  // ,"port":45123. The command sleeps for 30 seconds so that a started Service is still running
  // when its state is checked.
  std::string Sleeper(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","executable":"sh","arguments":["-c","echo up; sleep 30"],"directory":")" +
           dir_.Join("work") + "\"" + extra + "}";
  }
  // Returns a copy taken under the lock, so matchers can read it while the Host goes on working.
  std::vector<std::string> Cards() {
    base::MutexLock lk(mu_);
    return cards_;
  }

  // Members are destroyed in reverse order, so the directory outlasts the Owner. mu_ and cards_
  // would go before host_, whose callback uses them, which is one more reason why TearDown resets
  // the Host itself.
  base::testing::TempDir dir_;
  std::unique_ptr<Owner> owner_;
  std::unique_ptr<toolhost::Host> host_;
  base::Mutex mu_;
  std::vector<std::string> cards_;
  // Holds no error by default, so cards count as saved until a test sets it.
  base::Error card_error_;
};

TEST_F(ServiceToolsTest, ToolsPerCallerKind) {
  std::vector<std::string> agent = {"register_service", "update_service", "list_services", "set_service_access",
                                    "get_service",      "start_service",  "stop_service",  "remove_service"};
  EXPECT_EQ(Names(Register("agent")), agent);
  agent.insert(agent.end(), {"create_service_group", "rename_service_group", "delete_service_group"});
  EXPECT_EQ(Names(Register("assistant")), agent);
}

TEST_F(ServiceToolsTest, AgentsReachOnlyTheirOwnServices) {
  std::string alice = Register("agent", "alice");
  std::string bob = Register("agent", "bob");
  std::string assistant = Register("assistant");

  // Naming oneself as owner is allowed; the two calls that name bob or p2 are not.
  Value reg = Call(alice, "register_service", Sleeper("web", R"(,"agent_id":"alice","profile_id":"p1")"));
  std::string id = reg.Find("service")->Find("id")->as_string();
  EXPECT_EQ(reg.Find("service")->Find("agentId")->as_string(), "alice");
  EXPECT_TRUE(reg.Find("chatCardSaved")->as_bool());
  EXPECT_EQ(CallError(alice, "register_service", Sleeper("other", R"(,"agent_id":"bob")")), kOwnServicesOnly);
  EXPECT_EQ(CallError(alice, "register_service", Sleeper("other", R"(,"profile_id":"p2")")), kOwnServicesOnly);

  // The answer is the same as for an unknown id, so bob cannot tell that the Service exists.
  EXPECT_EQ(CallError(bob, "get_service", R"({"id":")" + id + R"("})"), "Service not found");
  EXPECT_EQ(CallError(bob, "remove_service", R"({"id":")" + id + R"("})"), "Service not found");
  EXPECT_TRUE(Call(bob, "list_services", "{}").Find("services")->as_array().empty());
  EXPECT_EQ(Call(assistant, "get_service", R"({"id":")" + id + R"("})").Find("service")->Find("id")->as_string(), id);

  // The assistant owns nothing: without an owning Agent nothing is registered.
  EXPECT_EQ(CallError(assistant, "register_service", Sleeper("mine")), "agent_id is required");
  // Still one: the refused registration just above left nothing behind.
  EXPECT_EQ(Call(assistant, "list_services", "{}").Find("services")->as_array().size(), 1u);
  Value for_bob = Call(assistant, "register_service", Sleeper("bobs", R"(,"agent_id":"bob","group":"Tools")"));
  EXPECT_EQ(for_bob.Find("service")->Find("agentId")->as_string(), "bob");
  Value listed = Call(alice, "list_services", "{}");
  ASSERT_EQ(listed.Find("services")->as_array().size(), 1u);
  // The Group came with bob's Service, yet alice sees it, because Groups belong to the Profile and
  // not to an Agent.
  ASSERT_EQ(listed.Find("serviceGroups")->as_array().size(), 1u);
  EXPECT_EQ(listed.Find("serviceGroups")->as_array()[0].Find("name")->as_string(), "Tools");
  EXPECT_EQ(listed.Find("problem")->as_string(), "");
  // Refused registrations left no card, and the second card names the owner bob, not the assistant
  // that made the call.
  EXPECT_THAT(Cards(), ElementsAre("web:registered:alice", "bobs:registered:bob"));
}

// Absent and null keep a field, a present value changes it, an empty one included.
TEST_F(ServiceToolsTest, UpdateTellsAbsentNullAndEmptyApart) {
  std::string alice = Register("agent");
  std::string id = Call(alice, "register_service", Sleeper("web", R"(,"open_path":"/app/","port":45123)"))
                       .Find("service")
                       ->Find("id")
                       ->as_string();
  Value kept = Call(alice, "update_service", R"({"id":")" + id + R"(","name":null,"port":null})");
  EXPECT_EQ(kept.Find("service")->Find("definition")->Find("name")->as_string(), "web");
  EXPECT_EQ(kept.Find("service")->Find("definition")->Find("port")->as_int(), 45123);
  EXPECT_FALSE(kept.Find("restarted")->as_bool());

  Value cleared = Call(alice, "update_service", R"({"id":")" + id + R"(","open_path":"","port":0})");
  EXPECT_EQ(cleared.Find("service")->Find("definition")->Find("port")->as_int(), 0);
  // Checks only that the old path is gone, since an empty open path is stored as a default:
  // PrepareDefinition turns it into "/".
  EXPECT_NE(cleared.Find("service")->Find("definition")->Find("openPath")->as_string(), "/app/");
  // An empty name counts as a change, and the definition checks refuse it, whereas the null above
  // kept "web".
  EXPECT_THAT(CallError(alice, "update_service", R"({"id":")" + id + R"(","name":""})"), Not(IsEmpty()));

  Value grouped = Call(alice, "update_service", R"({"id":")" + id + R"(","group":"Web things"})");
  // The Service carries the Group's id and not the name that was sent, so the test can only ask
  // for a non-empty value.
  EXPECT_FALSE(grouped.Find("service")->Find("group")->as_string().empty());
  EXPECT_FALSE(grouped.Find("restarted")->as_bool());
}

TEST_F(ServiceToolsTest, StartingPutsOneCardAndAFailedCardKeepsTheAction) {
  std::string alice = Register("agent");
  std::string id = Call(alice, "register_service", Sleeper("web")).Find("service")->Find("id")->as_string();
  Value started = Call(alice, "start_service", R"({"id":")" + id + R"("})");
  EXPECT_EQ(started.Find("service")->Find("state")->as_string(), "running");
  EXPECT_TRUE(started.Find("chatCardSaved")->as_bool());
  Value again = Call(alice, "start_service", R"({"id":")" + id + R"("})");
  // Starting a running Service succeeds but makes no card, and then the field is absent, not
  // false.
  EXPECT_EQ(again.Find("chatCardSaved"), nullptr);
  EXPECT_THAT(Cards(), ElementsAre("web:registered:alice", "web:started:alice"));
  // A running Service cannot be removed; it has to be stopped first, as the next two calls do.
  EXPECT_THAT(CallError(alice, "remove_service", R"({"id":")" + id + R"("})"), Not(IsEmpty()));
  EXPECT_NE(Call(alice, "stop_service", R"({"id":")" + id + R"("})").Find("service")->Find("state")->as_string(),
            "running");
  EXPECT_TRUE(Call(alice, "remove_service", R"({"id":")" + id + R"("})").Find("removed")->as_bool());

  {
    base::MutexLock lk(mu_);
    // From here on record_service fails, while the Service actions themselves still work.
    card_error_ = base::Error::New("conversation is closed");
  }
  Value reg = Call(alice, "register_service", Sleeper("second"));
  EXPECT_EQ(reg.Find("chatCardSaved"), nullptr);
  EXPECT_EQ(reg.Find("activityWarning")->as_string(),
            "The Service action succeeded, but its chat card could not be saved: conversation is closed. Do not "
            "repeat the action to repair the card.");
  // The first Service was removed above, so the one left is "second", registered although its card
  // failed.
  EXPECT_EQ(Call(alice, "list_services", "{}").Find("services")->as_array().size(), 1u);
}

TEST_F(ServiceToolsTest, AssistantManagesServiceGroups) {
  std::string assistant = Register("assistant");
  Value g = Call(assistant, "create_service_group", R"({"name":"Tools"})");
  EXPECT_EQ(g.Find("group")->Find("profileId")->as_string(), "p1");
  std::string gid = g.Find("group")->Find("id")->as_string();
  Value r = Call(assistant, "rename_service_group", R"({"id":")" + gid + R"(","name":"Kit"})");
  EXPECT_EQ(r.Find("group")->Find("name")->as_string(), "Kit");
  // The Group was just renamed to "Kit", so "kit" shows that names clash regardless of case.
  EXPECT_THAT(CallError(assistant, "create_service_group", R"({"name":"kit"})"), Not(IsEmpty()));
  EXPECT_TRUE(Call(assistant, "delete_service_group", R"({"id":")" + gid + R"("})").Find("deleted")->as_bool());
}

}  // namespace
}  // namespace domain::services::mcp
