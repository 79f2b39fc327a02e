// The Agents UI service through its binding, as the web UI calls it: routing to two Profiles'
// Owners and Halvor's, one subscription per Owner, the three events, the picture upload with
// its refusals, and the folder opener that only the native window may use.

#include "domain/agents/ui/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/agents/public/testing/test_support.h"
#include "domain/agents/test_runtime.h"
#include "domain/agents/ui/binding.h"
#include "platform/callorigin/callorigin.h"
#include "platform/formerrors/form_errors.h"
#include "platform/imageasset/codec.h"
#include "platform/paths/errors.h"
#include "platform/webapp/runtime/runtime.h"

namespace domain::agents::ui {
namespace {

namespace runtime = platform::webapp::runtime;
using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One Profile: its folder, gate, runtime and Owner.
struct ProfileHome {
  // The id given here is the one that later appears as "profileId" in the events of this Owner.
  explicit ProfileHome(std::string id) : runtime(dir.root()) {
    profiles::Profile p;
    p.id = std::move(id);
    scope = profiles::Scope(p, dir.path(), std::make_shared<profiles::OperationGate>());
    // The Owner gets the address of the runtime member, so a ProfileHome has to stay where it was
    // built.
    owner =
        Owner::NewProfileOwner(scope, nullptr, &runtime, NewProfileRegistry(scope).value(), nullptr, nullptr).value();
  }
  // Member order matters: the runtime is built from the folder, and the Owner, declared last,
  // releases its reference before the runtime and the folder are destroyed.
  testing::ProfileDir dir;
  profiles::Scope scope;
  testing::AdmissionRuntime runtime;
  std::shared_ptr<Owner> owner;
};

// Plays the composition root's part with a plain map, so a test decides which names lead to which
// Owner.
class Owners final : public AgentOwners {
 public:
  base::Result<std::shared_ptr<Owner>> ResolveAgentOwner(const std::string& profile_id,
                                                         const std::string& agent_id) override {
    // Tested before the Profile, so "play" with "assistant" gives the assistant's Owner, and so
    // would a Profile that does not exist.
    if (agent_id == "assistant") return halvor;
    // An empty Profile id is looked up as "default".
    if (auto it = profiles.find(profile_id.empty() ? "default" : profile_id); it != profiles.end()) return it->second;
    return base::Error::New("profiles: profile not found");
  }
  std::shared_ptr<Owner> halvor;
  std::map<std::string, std::shared_ptr<Owner>> profiles;
};

// Encodes a real 8 by 8 picture, since a completed upload has to pass as an image; the refusal
// test sends "abcd" to show the opposite.
std::string PNG(uint8_t shade) {
  auto pixels = platform::imageasset::internal::Image::Transparent(8, 8);
  for (uint8_t& b : pixels.pix) b = shade;
  return platform::imageasset::internal::EncodePNG(pixels).value();
}

// Drives the service through its binding with JSON requests, recording emitted events and opened
// URLs instead of sending them anywhere. Two Profiles and the assistant have separate Owners and
// folders, so a call routed to the wrong one shows up in the wrong event or file.
class AgentsServiceTest : public ::testing::Test {
 protected:
  AgentsServiceTest() : halvor_runtime_(halvor_home_.root()) {
    // "default" and "work" share one Owner on purpose: subscriptions are counted by Owner, not by
    // name.
    owners_.profiles = {{"default", work_.owner}, {"work", work_.owner}, {"play", play_.owner}};
    owners_.halvor = Owner::NewOwner(nullptr, &halvor_runtime_, NewRegistry(), nullptr);
    // Done through the registry before the service exists, so this set-up leaves no event behind.
    EXPECT_THAT(owners_.halvor->registry()->EnsureBootstrapped("assistant"), IsOk());
    service_ = std::make_unique<AgentsService>(
        &owners_, runtime::Emitter([this](runtime::Event e) { events_.push_back(e.name + " " + e.data); }),
        [this](const std::string& url) {
          // Records the URL and reports success; no desktop program is started.
          opened_.push_back(url);
          return base::Error();
        });
    // From here calls go by name and JSON, so the tests also cover the bound names and the field
    // names.
    bound_ = AgentsBinding().For(*service_);
    // Without start-up, events would be dropped and the folder opener would refuse.
    EXPECT_THAT(service_->ServiceStartup(base::Context::Background()), IsOk());
  }
  // The id tells browser callers apart; an upload begun by one is not found for another.
  static base::Context Browser(std::string id) {
    return platform::callorigin::WithBrowser(base::Context::Background(), std::move(id));
  }
  // A call that comes from a window counts as native, which OpenAgentFolder requires.
  static base::Context Native() { return runtime::WithWindow(base::Context::Background(), {1, "main"}); }
  // The form error as JSON, or an empty string when the error has no form to show.
  static std::string Form(const base::Error& err) { return platform::formerrors::Marshal(err).value_or(""); }

  base::Result<base::json::Value> Call(const base::Context& ctx, std::string_view method, std::string_view request) {
    // Arguments travel as an array: a request {"size":10} becomes [{"size":10}], and an empty
    // request becomes [], which suits methods without parameters.
    base::json::Value args = MUST(base::json::Parse("[" + std::string(request) + "]"));
    for (auto& [name, fn] : bound_.methods) {
      if (name == method) return fn(ctx, args);
    }
    // Reached when a name is missing from the binding, so a renamed call fails the test that uses
    // it.
    return base::Error::New("no method");
  }
  // The caller is "x" by default, so a picture meant for a CreateAgent made this way has to be
  // uploaded by Browser("x").
  base::Result<base::json::Value> Call(std::string_view method, std::string_view request) {
    return Call(Browser("x"), method, request);
  }
  base::Result<base::json::Value> Append(const base::Context& ctx, const std::string& id, int64_t offset,
                                         std::string_view chunk) {
    // The chunk is Base64 text because JSON strings cannot carry arbitrary bytes.
    return Call(ctx, "AppendAgentImageUpload",
                R"({"uploadId":")" + id + R"(","offset":)" + std::to_string(offset) + R"(,"bytes":")" +
                    base::Base64Encode(chunk) + R"("})");
  }
  std::string Begin(const base::Context& ctx, int64_t size) {
    base::json::Value up = MUST(Call(ctx, "BeginAgentImageUpload", R"({"size":)" + std::to_string(size) + "}"));
    // The reply tells the UI how large a chunk may be: 1048576 bytes, or 1024 times 1024.
    EXPECT_EQ(up.Find("maxChunkBytes")->as_int(), 1048576);
    return up.Find("uploadId")->as_string();
  }
  // A picture sent in two chunks; the finished upload's id.
  std::string Upload(const base::Context& ctx, const std::string& data) {
    std::string id = Begin(ctx, static_cast<int64_t>(data.size()));
    // For 101 bytes the first chunk has 50 and the second 51, starting at offset 50, so an odd
    // size loses nothing.
    size_t half = data.size() / 2;
    EXPECT_FALSE(MUST(Append(ctx, id, 0, data.substr(0, half))).Find("ready")->as_bool());
    base::json::Value last = MUST(Append(ctx, id, static_cast<int64_t>(half), data.substr(half)));
    // An upload turns ready once the declared number of bytes has arrived; there is no separate
    // finishing call.
    EXPECT_TRUE(last.Find("ready")->as_bool());
    return id;
  }
  // Empties the record as it returns it, so a check sees just the events since the previous one.
  std::vector<std::string> TakeEvents() { return std::exchange(events_, {}); }

  testing::ProfileDir halvor_home_;
  // Declared after the folder whose path it reads and before the constructor body that makes the
  // assistant's registry, so the variable is already set when that registry is used.
  base::testing::ScopedEnv env_{"TARNWICK_HOME", halvor_home_.path().c_str()};
  testing::AdmissionRuntime halvor_runtime_;
  ProfileHome work_{"work"};
  ProfileHome play_{"play"};
  Owners owners_;
  std::vector<std::string> events_;
  std::vector<std::string> opened_;
  // Declared after the Owners and the event record its callbacks use, so it is destroyed before
  // them.
  std::unique_ptr<AgentsService> service_;
  runtime::Service bound_;
};

TEST_F(AgentsServiceTest, RoutesToEachOwnerAndPublishesItsEvents) {
  // Both Profiles get an Agent with the same id, "main", so only the Profile id can tell the two
  // calls apart.
  ASSERT_THAT(Call("CreateAgent", R"({"profileId":"work","agentId":"main","name":"Main","context":"personal",)"
                                  R"("role":"","group":"","autoOnboard":false,"display":{}})"),
              IsOk());
  ASSERT_THAT(Call("CreateAgent", R"({"profileId":"play","agentId":"main","name":"Player","context":"personal",)"
                                  R"("role":"","group":"","autoOnboard":false,"display":{}})"),
              IsOk());
  EXPECT_THAT(TakeEvents(), ElementsAre(R"(agents:list-changed {"profileId":"work"})",
                                        R"(agents:list-changed {"profileId":"play"})"));
  // One subscription for each of the two Owners reached so far; the assistant's has not been
  // called yet.
  EXPECT_EQ(service_->SubscriptionCount(), 2u);

  base::json::Value list = MUST(Call("ListAgents", R"({"profileId":"play"})"));
  // The name proves the routing: the Agent "main" of the other Profile is called "Main".
  EXPECT_EQ(list.as_array().back().Find("name")->as_string(), "Player");
  // An empty Profile id is the default Profile's; the same Owner keeps its one subscription.
  EXPECT_THAT(Call("GetAgent", R"({"agentId":"main"})"), IsOk());
  EXPECT_EQ(service_->SubscriptionCount(), 2u);

  ASSERT_THAT(Call("SetAgentKnobs", R"({"profileId":"work","agentId":"main","knobs":{"preloadMode":"custom",)"
                                    R"("pipelineMode":"","reasoningEfforts":{},"models":{},"preloadLevel":"rich",)"
                                    R"("reasoningEffort":"","fastMode":false,"permissionModes":{}}})"),
              IsOk());
  base::json::Value written = MUST(Call("WriteAgentFile", R"({"profileId":"play","agentId":"main","name":"SOUL.md",)"
                                                          R"("body":"calm","expectedMtime":0})"));
  EXPECT_GT(written.Find("mtime")->as_int(), 0);
  // Exactly two events: the ListAgents and GetAgent calls in between published nothing, and the
  // two changes appear in the order they were made.
  EXPECT_THAT(TakeEvents(), ElementsAre(R"(agents:knobs-changed {"profileId":"work","agentId":"main"})",
                                        R"(agents:identity-changed {"profileId":"play","agentId":"main"})"));

  // "assistant" reaches Halvor's Owner whatever the Profile; its events carry no Profile id.
  ASSERT_THAT(Call("WriteAgentFile", R"({"profileId":"play","agentId":"assistant","name":"MEMORY.md",)"
                                     R"("body":"notes","expectedMtime":0})"),
              IsOk());
  EXPECT_THAT(TakeEvents(), ElementsAre(R"(agents:identity-changed {"profileId":"","agentId":"assistant"})"));
  // The text is in the assistant's own folder although the request named the Profile "play".
  EXPECT_EQ(halvor_home_.Read("assistant", "MEMORY.md"), "notes");
  EXPECT_EQ(service_->SubscriptionCount(), 3u);
  // Works with no Profile at all: the defaults view and the models use Halvor's Owner.
  EXPECT_THAT(Call("GetAgentDefaultsConfiguration", ""), IsOk());
  // The call did reach an Owner: this error is about its providers, not about a Profile that was
  // not found.
  EXPECT_THAT(Call("GetAvailableModels", ""), ErrorHasSubstr("agents: providers not configured"));

  // Fails in the resolver, before any Owner is involved.
  EXPECT_THAT(Call("ListAgents", R"({"profileId":"gone"})"), ErrorHasSubstr("profiles: profile not found"));

  // After shut-down no Owner's notice reaches the UI.
  ASSERT_THAT(service_->ServiceShutdown(), IsOk());
  EXPECT_EQ(service_->SubscriptionCount(), 0u);
  // Written straight to the Owner, because a call through the service would subscribe to it again
  // and defeat the check.
  ASSERT_THAT(work_.owner->WriteAgentFile("main", "SOUL.md", "x", 0), IsOk());
  EXPECT_THAT(TakeEvents(), IsEmpty());
}

// A call naming an Agent the Profile does not have: a change or a look-up of the Agent itself
// (its statistics among them) fails with the not-found sentinel, a read of its files or knobs
// answers as for an Agent without any, and nothing is written or opened for it; an id no folder could have is refused
// as invalid. So the browser is told 404, 400 or the empty answer, never 500.
TEST_F(AgentsServiceTest, CallsNamingAnUnknownAgent) {
  // The Profile has a real Agent, so the refusals below are about the id and not about an empty
  // Profile.
  ASSERT_THAT(Call("CreateAgent", R"({"profileId":"work","agentId":"main","name":"Main","context":"personal",)"
                                  R"("role":"","group":"","autoOnboard":false,"display":{}})"),
              IsOk());
  // One row for each call. `reads_empty` marks those that succeed for an Agent that does not
  // exist.
  const struct {
    const char* method;
    const char* rest;  // the request after its Profile and Agent
    bool reads_empty;
  } kCalls[] = {
      {"GetAgent", "", false},
      {"UpdateAgent", R"(,"name":"X","context":"personal","role":"","group":"","display":{})", false},
      {"DeleteAgent", R"(,"confirmationName":"X")", false},
      {"DeleteAgentImpact", "", false},
      {"WriteAgentFile", R"(,"name":"SOUL.md","body":"x","expectedMtime":0)", false},
      {"GetPipeline", "", false},
      {"ReadAgentFile", R"(,"name":"SOUL.md")", true},
      {"AgentStats", "", false},
      {"GetAgentKnobs", "", true},
  };
  // Joins the fixed start and the row's rest: "ReadAgentFile" with "ghost" gives
  // {"profileId":"work","agentId":"ghost","name":"SOUL.md"}. A row with an empty rest closes right
  // after the Agent id.
  auto request = [](const auto& c, std::string_view id) {
    return R"({"profileId":"work","agentId":")" + std::string(id) + "\"" + c.rest + "}";
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.method);
    if (c.reads_empty) {
      EXPECT_THAT(Call(c.method, request(c, "ghost")), IsOk());
    } else {
      EXPECT_THAT(Call(c.method, request(c, "ghost")), ErrorIs(&kErrAgentNotFound));
    }
    // This id would climb out of the agents folder, so even the calls that answer empty for
    // "ghost" have to fail. Which of the three errors comes back depends on the call, and each one
    // is a refusal.
    EXPECT_THAT(Call(c.method, request(c, "../../etc")),
                ::testing::AnyOf(ErrorIs(&kErrAgentNotFound), ErrorIs(&kErrInvalidAgentID),
                                 ErrorIs(&platform::paths::kErrInvalidID)));
  }
  // The write among the calls above must not have made a folder for the Agent it refused.
  EXPECT_FALSE(std::filesystem::exists(work_.dir.root().AgentsRoot() + "/ghost"));
}

TEST_F(AgentsServiceTest, EventsWaitForStartup) {
  // A second service that is not started. The fixture's own service is started, but no call goes
  // through it in this test, so it has no subscription that could add an event.
  AgentsService quiet(&owners_, runtime::Emitter([this](runtime::Event e) { events_.push_back(e.name); }));
  // This read subscribes the quiet service, so the creation that follows does reach its Publish
  // and is dropped there.
  ASSERT_THAT(quiet.ListAgents({"work"}), IsOk());
  ASSERT_THAT(work_.owner->CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());
  EXPECT_THAT(TakeEvents(), IsEmpty());
  // The caller is native and the Agent exists, so the missing start-up is the one reason left to
  // refuse. It also keeps the default opener from running.
  base::Error err = quiet.OpenAgentFolder(Native(), {"work", "main"});
  EXPECT_THAT(err, ErrorHasSubstr("agents: browser not configured"));
}

TEST_F(AgentsServiceTest, CreateWithAnUploadedPicture) {
  // Uploaded as "x", the same caller that Call uses below; another caller would not find the
  // upload.
  std::string id = Upload(Browser("x"), PNG(90));
  base::json::Value made = MUST(Call("CreateAgent", R"({"profileId":"work","agentId":"main","name":"Main",)"
                                                    R"("context":"personal","role":"","group":"",)"
                                                    R"("autoOnboard":false,"display":{},"avatarUploadId":")" +
                                                        id + R"("})"));
  // The reply points at a managed copy under the Profile and Agent, not at the upload.
  EXPECT_THAT(made.Find("display")->Find("avatar")->as_string(),
              ::testing::StartsWith("/identity-images/profiles/work/agents/main/avatar-"));

  // A used, unknown or unfinished upload: the form error, and no Agent.
  std::string unfinished = Begin(Browser("x"), 100);
  // Three ways to have no picture: `id` was used up by the creation above, "nope" was not begun,
  // and `unfinished` declared 100 bytes but received none.
  for (const std::string& gone : {id, std::string("nope"), unfinished}) {
    base::Result<base::json::Value> got = Call("CreateAgent", R"({"profileId":"work","agentId":"helper",)"
                                                              R"("name":"Helper","context":"personal","role":"",)"
                                                              R"("group":"","autoOnboard":false,"display":{},)"
                                                              R"("avatarUploadId":")" +
                                                                  gone + R"("})");
    ASSERT_FALSE(got.ok()) << gone;
    // The same message for the three cases, placed on the field the user can correct.
    EXPECT_EQ(Form(got.error()), R"({"errors":[{"field":"avatarUploadId","message":"This image upload is no )"
                                 R"(longer available. Choose the image again."}]})")
        << gone;
  }
  // The upload is taken before the Owner is asked to create, so a refusal leaves no half-made
  // Agent.
  EXPECT_FALSE(std::filesystem::exists(work_.dir.path() + "/agents/helper"));
}

TEST_F(AgentsServiceTest, UploadRefusals) {
  const std::string invalid = R"({"errors":[{"field":"avatarUploadId","message":"Choose a valid PNG, JPEG, GIF, )"
                              R"(or WebP image up to 32 MB."}]})";
  // 34603008 is 33 times 1048576, above the 32 MB limit, so the declared size alone is refused
  // before a byte is sent.
  base::Result<base::json::Value> huge = Call("BeginAgentImageUpload", R"({"size":34603008})");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(Form(huge.error()), invalid);

  std::string id = Begin(Browser("x"), 10);
  // Nothing has arrived yet, so the next offset has to be 0; a chunk at 4 would leave a gap.
  EXPECT_THAT(Append(Browser("x"), id, 4, "abc"), ErrorHasSubstr("agents: append image upload: "));
  // Another caller's upload is not found for it.
  base::Result<base::json::Value> other = Append(Browser("y"), id, 0, "abc");
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(Form(other.error()), ::testing::HasSubstr("no longer available"));
  // A chunk larger than the upload is refused as an invalid picture.
  base::Result<base::json::Value> big = Append(Browser("x"), id, 0, std::string(20, 'a'));
  // 20 bytes for an upload that declared 10. The answer is the invalid-picture form and not the
  // "no longer available" one, so the two refused chunks before it left the upload open.
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(Form(big.error()), invalid);
  // Four open uploads per caller; a fifth is refused.
  for (int i = 0; i < 4; ++i) Begin(Browser("z"), 10);
  // Asked as "z", who had no uploads before the loop, so those still open for "x" do not blur the
  // count.
  EXPECT_THAT(Call(Browser("z"), "BeginAgentImageUpload", R"({"size":10})"), ErrorHasSubstr("too many"));
  // Bytes that are no picture fail once complete.
  std::string junk = Begin(Browser("x"), 4);
  // Four bytes declared and four sent, so this single chunk completes the upload and the content
  // is checked at once.
  base::Result<base::json::Value> bad = Append(Browser("x"), junk, 0, "abcd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Form(bad.error()), invalid);
  // Cancelling an id that was not begun succeeds, so the UI can cancel without knowing whether the
  // upload still exists.
  EXPECT_THAT(Call("CancelAgentImageUpload", R"({"uploadId":"unknown"})"), IsOk());
}

TEST_F(AgentsServiceTest, OpenAgentFolderOnlyFromTheWindow) {
  // The Agent has to exist, so that the refusal that follows can only come from the kind of
  // caller.
  ASSERT_THAT(work_.owner->CreateAgent({.agent_id = "main", .name = "Main"}), IsOk());
  EXPECT_THAT(Call(Browser("x"), "OpenAgentFolder", R"({"profileId":"work","agentId":"main"})"),
              ErrorHasSubstr("native call required"));
  // Shows that the refusal came before the opener ran, not after.
  EXPECT_THAT(opened_, IsEmpty());
  ASSERT_THAT(Call(Native(), "OpenAgentFolder", R"({"profileId":"work","agentId":"main"})"), IsOk());
  // One URL in total: the refused browser call left none, and the native one opened this Agent's
  // folder.
  EXPECT_THAT(opened_, ElementsAre("file://" + work_.dir.path() + "/agents/main"));
  // Being native is not enough: an Agent that does not exist gives an error.
  EXPECT_FALSE(Call(Native(), "OpenAgentFolder", R"({"profileId":"work","agentId":"ghost"})").ok());
}

}  // namespace
}  // namespace domain::agents::ui
