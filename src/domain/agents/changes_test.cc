// Creating, updating and deleting Agents through the Owner on a real Profiles gate: the form
// errors, what each failing step leaves on disk, the notices, and deletion's admission.

#include <atomic>
#include <thread>

#include "domain/agents/assistant.h"
#include "domain/agents/test_owner.h"

namespace domain::agents {
namespace {

using base::testing::ErrorHasSubstr;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::testing::ElementsAre;
using testing::FormOf;
using ::testing::IsEmpty;
using Form = std::vector<platform::formerrors::Error>;

// The fixture starts with no Agent at all, which is why the first test can check the rule for the
// first id and the others begin by making main.
class CreateTest : public testing::OwnerFixture {};

TEST_F(CreateTest, IDRulesAndTheFirstAgent) {
  // The id helper is well formed, so this refusal can only come from the Profile having no Agent
  // yet. The same id is accepted in a later test once main exists.
  CreateAgentRequest req{.agent_id = "helper", .name = "Helper"};
  base::Result<AgentDetail> first = owner_->CreateAgent(req);
  EXPECT_THAT(first, ErrorIs(&kErrFirstAgentMustBeMain));
  EXPECT_EQ(FormOf(first.error()), (Form{{"agentId", "The first Agent must use the ID main."}}));
  Make("main", "Main");

  const std::string rule =
      "Use 1–32 lowercase letters, numbers, hyphens, or underscores, beginning with a letter or number.";
  // Each malformed id breaks the rule in one way: an upper-case letter, a leading hyphen or
  // underscore, a space, 33 letters where 32 are allowed, and a path that would leave the agents
  // folder. The ids assistant and main are well formed, so they get past the rule and meet their
  // own errors.
  struct Case {
    std::string id;
    Form form;
    const base::Sentinel* err;
  } cases[] = {
      {"Upper", {{"agentId", rule}}, &kErrInvalidAgentID},
      {"-dash", {{"agentId", rule}}, &kErrInvalidAgentID},
      {"_under", {{"agentId", rule}}, &kErrInvalidAgentID},
      {"a b", {{"agentId", rule}}, &kErrInvalidAgentID},
      {std::string(33, 'a'), {{"agentId", rule}}, &kErrInvalidAgentID},
      {"../x", {{"agentId", rule}}, &kErrInvalidAgentID},
      {"assistant", {{"agentId", "That ID is reserved for Halvor. Choose another."}}, &kErrReservedAgentID},
      {"main", {{"agentId", "That Agent ID is already in use. Choose another."}}, &kErrAgentExists},
  };
  // Every refusal is checked in two forms, because callers can use either: the field and text
  // shown in the form, and the fixed error that ErrorIs finds beneath it.
  for (const Case& c : cases) {
    base::Result<AgentDetail> got = owner_->CreateAgent({.agent_id = c.id, .name = "X"});
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_EQ(FormOf(got.error()), c.form) << c.id;
    EXPECT_THAT(got.error(), ErrorIs(c.err)) << c.id;
    // The text names the form error once, then the fixed error.
    EXPECT_EQ(got.error().Message(), "agentId: " + c.form[0].message + "\n" + std::string(c.err->text())) << c.id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/agents/Upper"));

  // A leftover folder without agent.json does not hold the id.
  std::filesystem::create_directories(dir_.path() + "/agents/a1-b_c");
  // The blanks around the name are trimmed before it is stored, so "  Spaced  " reads back as
  // "Spaced". No context is named here and the Agent comes out as personal.
  AgentDetail made = Make("a1-b_c", "  Spaced  ");
  EXPECT_EQ(made.name, "Spaced");
  EXPECT_EQ(made.context, "personal");
  // Creation fills the leftover folder with the Agent's other files too, not just agent.json.
  EXPECT_TRUE(std::filesystem::exists(dir_.AgentFile("a1-b_c", "SOUL.md")));
}

TEST_F(CreateTest, FormErrorsAreCollectedInOrder) {
  Make("main");
  // Three faults in one request must come back together, so the user can correct them in one go. A
  // name of blanks counts as missing, and the context is case-sensitive: "Personal" is refused
  // although "personal" is a valid value.
  base::Result<AgentDetail> got =
      owner_->CreateAgent({.agent_id = "two", .name = "  ", .context = "Personal", .group = "gone"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(FormOf(got.error()), (Form{{"name", "Give this Agent a name."},
                                       {"context", "Choose Personal or Business context."},
                                       {"group", "That Group is no longer available. Choose another, or None."}}));
  // The fixed error of the missing Group can still be found when it is joined with the other form
  // errors.
  EXPECT_THAT(got.error(), ErrorIs(&groups::kErrNotFound));

  // Pictures: bad data, another media type, a missing file.
  got = owner_->CreateAgent({.agent_id = "two", .name = "Two", .display = {.avatar = "data:image/png;base64,!!!"}});
  EXPECT_EQ(FormOf(got.error()),
            (Form{{"display.avatar", "Choose a valid PNG, JPEG, GIF, or WebP image up to 32 MB."}}));
  // The media type decides here: text/plain is refused as a picture, again with exactly one form
  // error.
  got = owner_->CreateAgent({.agent_id = "two", .name = "Two", .display = {.avatar = "data:text/plain;base64,aGk="}});
  EXPECT_EQ(FormOf(got.error()).size(), 1u);
  // Only notes.txt is ever written, so nope.png covers the missing file and notes.txt covers a
  // file that exists but holds no picture. Both must end in the same fixed error.
  for (std::string path : {dir_.path() + "/nope.png", dir_.path() + "/notes.txt"}) {
    base::testing::WriteFileOrDie(dir_.path() + "/notes.txt", "not a picture");
    got = owner_->CreateAgent({.agent_id = "two", .name = "Two", .display = {.avatar = path}});
    EXPECT_THAT(got, ErrorHasSubstr("agents: invalid image")) << path;
    EXPECT_THAT(got, ErrorIs(&platform::imageasset::kErrInvalidImage)) << path;
    EXPECT_EQ(FormOf(got.error()).size(), 1u) << path;
  }
  // None of the refused requests above may leave a folder behind, or a failed form would litter
  // the Profile.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/agents/two"));
}

// Every text the form stores has a bound, and the colour must be a colour: a 20 MiB name or a
// script in the colour would otherwise reach every listing and page.
TEST_F(CreateTest, TextsAreBoundedAndTheColourIsAColour) {
  // Without main, every request below would be refused for breaking the first-Agent rule and the
  // bounds would not be what is tested.
  Make("main");
  // The accepted cases sit exactly on the bounds and most refused ones are one over: 500 against
  // 501 for the role, 80 against 81 for the vibe, 17 for an emoji limited to 16. The first name is
  // 80 characters but 160 bytes in UTF-8, which shows that characters are counted and not bytes.
  struct Case {
    std::string name;
    CreateAgentRequest request;
    Form form;  // empty: accepted
  } cases[] = {
      {"80 characters of two bytes", {.name = [] { std::string s; for (int i = 0; i < 80; ++i) s += "\u00e9"; return s; }(),
                                      .role = std::string(500, 'r'),
                                      .display = {.creature = std::string(80, 'c'), .emoji = "\U0001F98A", .color = "#64748b"}},
       {}},
      {"short colour", {.name = "Two", .display = {.color = "#abc"}}, {}},
      {"long name", {.name = std::string(20 << 20, 'n')}, {{"name", "Use at most 80 characters."}}},
      {"long role and vibe",
       {.name = "Two", .role = std::string(501, 'r'), .display = {.vibe = std::string(81, 'v')}},
       {{"role", "Use at most 500 characters."}, {"display.vibe", "Use at most 80 characters."}}},
      {"long emoji", {.name = "Two", .display = {.emoji = std::string(17, 'e')}}, {{"display.emoji", "Use at most 16 characters."}}},
  };
  // The near misses matter most: "#12345" has five digits where three or six are accepted, and
  // "#ggg" has the right length but no hex digits. The id two can be used for every colour because
  // each request is refused.
  for (const char* color : {"javascript:alert(1)", "#12345", "red", "#ggg", "url(x)"}) {
    base::Result<AgentDetail> got = owner_->CreateAgent({.agent_id = "two", .name = "Two", .display = {.color = color}});
    ASSERT_FALSE(got.ok()) << color;
    EXPECT_EQ(FormOf(got.error()), (Form{{"display.color", "Choose a colour such as #64748b."}})) << color;
  }
  int made = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number moves on only after a success, since a created Agent holds its id. The first two
    // cases take agent0 and agent1, and the three refused ones all ask for agent2.
    c.request.agent_id = fmt::format("agent{}", made);
    base::Result<AgentDetail> got = owner_->CreateAgent(c.request);
    if (c.form.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
      ++made;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(FormOf(got.error()), c.form);
    }
  }
  // An update is held to the same bounds.
  base::Result<AgentDetail> got = owner_->UpdateAgent({.agent_id = "main", .name = std::string(81, 'n')});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(FormOf(got.error()), (Form{{"name", "Use at most 80 characters."}}));
}

TEST_F(CreateTest, PlacesTheAgentAndPublishes) {
  Make("main");
  groups::Group team = owner_->groups()->Create({.name = "Team"}).value();
  // Drops the notices of the set-up, so that the later check sees those of the creation alone.
  TakeNotices();
  std::string picture = Picture(10);
  base::Result<AgentDetail> got = owner_->CreateAgent({.agent_id = "helper",
                                                       .name = "Helper",
                                                       .context = "business",
                                                       .role = " Writes ",
                                                       .group = team.id,
                                                       .auto_onboard = true,
                                                       .display = {.emoji = "x", .avatar = picture}});
  ASSERT_THAT(got, IsOk());
  // The role is trimmed in the same way as the name.
  EXPECT_EQ(got->role, "Writes");
  EXPECT_EQ(got->group, "team");
  ASSERT_EQ(Avatars("helper").size(), 1u);
  // The caller gets back an address for the stored copy and not the picture value it sent. The
  // file name is read from disk because the test does not fix it in advance.
  EXPECT_EQ(got->display.avatar, "/identity-images/profiles/work/agents/helper/" + Avatars("helper")[0]);
  EXPECT_TRUE(owner_->IsOnboardingPending("helper").value());
  // Creating an Agent announces only the list. The identity notice belongs to updates of an
  // existing Agent.
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));
  // New Agents go to the end of the order, and joining a Group does not keep helper out of it.
  EXPECT_THAT(OrderedAgents(), ElementsAre("main", "helper"));
  Make("other");
  EXPECT_THAT(OrderedAgents(), ElementsAre("main", "helper", "other"));
}

// Makes the steps of a creation fail one at a time and checks what remains. Up to the registry's
// create a failure leaves nothing. From bootstrap on, agent.json and the picture stay. A failing
// order is tolerated, so the call still succeeds, while a failing final read reports an error
// although the Agent is fully in place.
TEST_F(CreateTest, EachFailingStepLeavesWhatItShould) {
  Make("main");
  std::string picture = Picture(20);
  std::string state = dir_.path() + "/state/agent-onboarding.json";
  // The field fails tells whether CreateAgent returns an error; the fields after it tell what must
  // be found afterwards, whatever the call returned. The two callbacks set up the fault and take
  // it away again.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool fails;
    bool agent_json;
    size_t avatars;
    bool pending;
    bool ordered;
  } cases[] = {
      {"onboarding mark", [&] { base::testing::WriteFileOrDie(state, "{"); }, [&] { std::filesystem::remove(state); },
       true, false, 0, false, false},
      {"registry create", [&] { registry_->fail_create = true; }, [&] { registry_->fail_create = false; }, true, false,
       0, false, false},
      {"bootstrap", [&] { registry_->fail_bootstrap = true; }, [&] { registry_->fail_bootstrap = false; }, true, true,
       1, false, false},
      {"order",
       [&] {
         // A folder standing where order.json belongs makes the write fail. Undoing this removes
         // the folder, so the next case starts with no order file and must still find its own
         // Agent in the order.
         std::filesystem::remove(dir_.path() + "/groups/order.json");
         std::filesystem::create_directories(dir_.path() + "/groups/order.json");
       },
       [&] { std::filesystem::remove_all(dir_.path() + "/groups/order.json"); }, false, true, 1, true, false},
      {"detail", [&] { registry_->fail_get_after = 1; }, [&] { registry_->fail_get_after = 0; }, true, true, 1, true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs a fresh id, agent1 to agent5, because some failures leave an agent.json that
    // would hold the id against the next case.
    std::string id = "agent" + std::to_string(++n);
    c.arrange();
    TakeNotices();
    base::Result<AgentDetail> got =
        owner_->CreateAgent({.agent_id = id, .name = "A", .auto_onboard = true, .display = {.avatar = picture}});
    // The fault has to be gone before the checks, since they read the same state: with the broken
    // onboarding file still there, IsOnboardingPending could not give a clean answer.
    c.undo();
    EXPECT_EQ(!got.ok(), c.fails) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir_.AgentFile(id)), c.agent_json) << c.name;
    EXPECT_EQ(Avatars(id).size(), c.avatars) << c.name;
    EXPECT_EQ(owner_->IsOnboardingPending(id).value(), c.pending) << c.name;
    EXPECT_EQ(::testing::Value(OrderedAgents(), ::testing::Contains(id)), c.ordered) << c.name;
    // A failed creation announces nothing, even where the Agent is already on disk as after
    // bootstrap. Only the order case succeeds, and it yields one notice.
    EXPECT_EQ(TakeNotices().size(), c.fails ? 0u : 1u) << c.name;
  }
}

class UpdateTest : public testing::OwnerFixture {
 protected:
  // Every update test starts with main in place and no notices waiting, so an expected list of
  // notices holds only what the test itself caused.
  UpdateTest() {
    Make("main", "Main");
    TakeNotices();
  }
  // UpdateAgent takes the whole record and not just the changes, so a test copies the current
  // values and alters the one field it is about. A field left out of this copy would be sent as
  // empty.
  UpdateAgentRequest Current() {
    AgentDetail d = owner_->GetAgent({.agent_id = "main"}).value();
    return {
        .agent_id = d.id, .name = d.name, .context = d.context, .role = d.role, .group = d.group, .display = d.display};
  }
};

TEST_F(UpdateTest, NoticesFollowWhatChanged) {
  UpdateAgentRequest req = Current();
  // The emoji is only shown in listings: no identity notice is sent and the runtime is not told to
  // drop anything.
  req.display.emoji = "🙂";
  ASSERT_THAT(owner_->UpdateAgent(req), IsOk());
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));
  EXPECT_THAT(runtime_.Invalidated(), IsEmpty());

  // The role belongs to the Agent's identity, so its change adds the identity notice and
  // invalidates main in the runtime. The identity notice comes before the list notice.
  req.role = " Planner ";
  base::Result<AgentDetail> got = owner_->UpdateAgent(req);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->role, "Planner");
  EXPECT_EQ(got->display.emoji, "🙂");
  EXPECT_THAT(TakeNotices(), ElementsAre("identity:main", "list:"));
  EXPECT_THAT(runtime_.Invalidated(), ElementsAre("main"));

  // A partial update that names no field is accepted and still announces the list, but not the
  // identity.
  ASSERT_THAT(owner_->UpdateAgentPartial({.agent_id = "main"}), IsOk());
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));
  got = owner_->UpdateAgentPartial({.agent_id = "main", .name = "Renamed"});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->name, "Renamed");
  // The role was not named in the partial request, so it keeps its earlier value.
  EXPECT_EQ(got->role, "Planner");
  EXPECT_THAT(TakeNotices(), ElementsAre("identity:main", "list:"));

  // Unknown and empty ids both fail, and neither may leave a notice behind.
  EXPECT_THAT(owner_->UpdateAgent({.agent_id = "nobody", .name = "X"}), ::testing::Not(IsOk()));
  EXPECT_THAT(owner_->UpdateAgent({.agent_id = "", .name = "X"}), base::testing::ErrorText("agents: empty agent id"));
  EXPECT_THAT(TakeNotices(), IsEmpty());
}

TEST_F(UpdateTest, Avatars) {
  UpdateAgentRequest req = Current();
  req.display.avatar = Picture(30);
  ASSERT_THAT(owner_->UpdateAgent(req), IsOk());
  std::vector<std::string> first = Avatars("main");
  ASSERT_EQ(first.size(), 1u);

  // An empty value without avatar_set keeps it; the same picture again changes nothing.
  req = Current();
  req.display.avatar = "";
  EXPECT_EQ(owner_->UpdateAgent(req)->display.avatar, "/identity-images/profiles/work/agents/main/" + first[0]);
  req.display.avatar = Picture(30);
  ASSERT_THAT(owner_->UpdateAgent(req), IsOk());
  // Comparing the whole listing shows that the picture was not stored a second time under another
  // name.
  EXPECT_EQ(Avatars("main"), first);

  // A new picture replaces the old file.
  req.display.avatar = Picture(40);
  ASSERT_THAT(owner_->UpdateAgent(req), IsOk());
  std::vector<std::string> second = Avatars("main");
  // One file with a different name means that the new picture was stored and the old one removed.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);

  // A failing record write removes the new file and keeps the old one.
  registry_->fail_update = true;
  req.display.avatar = Picture(50);
  EXPECT_THAT(owner_->UpdateAgent(req), ::testing::Not(IsOk()));
  registry_->fail_update = false;
  EXPECT_EQ(Avatars("main"), second);

  // avatar_set with an empty value clears it and removes the file.
  req.display.avatar = "";
  // The flag is needed because an empty value alone means keep. With it, the same empty value
  // means remove.
  req.avatar_set = true;
  EXPECT_EQ(owner_->UpdateAgent(req)->display.avatar, "");
  EXPECT_THAT(Avatars("main"), IsEmpty());
}

TEST_F(UpdateTest, GroupChanges) {
  // These two Agents stay outside any Group, so that the directory has other roots beside team.
  Make("b");
  Make("c");
  groups::Group team = owner_->groups()->Create({.name = "Team"}).value();
  UpdateAgentRequest req = Current();
  req.group = team.id;
  ASSERT_THAT(owner_->UpdateAgent(req), IsOk());
  EXPECT_EQ(owner_->GetAgent({.agent_id = "main"})->group, "team");
  auto dir = owner_->GetAgentDirectory().value();
  // With main moved under team, the roots are the two ungrouped Agents followed by the Group,
  // which puts team at index 2.
  ASSERT_EQ(dir.roots.size(), 3u);
  EXPECT_EQ(dir.roots[2].id, "team");
  EXPECT_EQ(dir.roots[2].children[0].id, "main");

  // The order cannot be written: the Agent keeps its Group and its record.
  std::filesystem::remove(dir_.path() + "/groups/order.json");
  std::filesystem::create_directories(dir_.path() + "/groups/order.json");
  req = Current();
  // An empty Group means None. The name is changed in the same request, so the checks show that
  // neither half is applied when the order write fails.
  req.group = "";
  req.name = "Moved";
  EXPECT_THAT(owner_->UpdateAgent(req), ::testing::Not(IsOk()));
  AgentDetail after = owner_->GetAgent({.agent_id = "main"}).value();
  EXPECT_EQ(after.group, "team");
  EXPECT_EQ(after.name, "Main");
  std::filesystem::remove_all(dir_.path() + "/groups/order.json");

  // A Group deleted meanwhile is refused; keeping the same, now broken, Group is not.
  base::testing::WriteFileOrDie(dir_.path() + "/groups/team/group.json", "{");
  // The copied request still names team, whose group.json no longer parses. The update passes
  // because the Group is not being changed; otherwise a damaged Group would block every edit of
  // its Agents.
  req = Current();
  req.role = "Still here";
  EXPECT_THAT(owner_->UpdateAgent(req), IsOk());
  req.group = "gone";
  base::Result<AgentDetail> got = owner_->UpdateAgent(req);
  EXPECT_EQ(FormOf(got.error()), (Form{{"group", "That Group is no longer available. Choose another, or None."}}));
}

TEST_F(UpdateTest, TheAssistantIsBuiltIn) {
  base::testing::TempDir home;
  // Locals are destroyed in reverse order, so the Owner goes first, then the changed environment,
  // then the folder it points to.
  base::testing::ScopedEnv env("TARNWICK_HOME", home.path().c_str());
  std::unique_ptr<Owner> halvors = Owner::NewOwner(nullptr, &runtime_, NewRegistry(), nullptr);
  base::Result<AgentDetail> got =
      halvors->UpdateAgent({.agent_id = "assistant", .name = "Halvor", .context = "personal"});
  EXPECT_THAT(got, ErrorIs(&kErrReservedAgentID));
  // The field name is empty because the refusal concerns the Agent as a whole and not one input of
  // the form.
  EXPECT_EQ(FormOf(got.error()), (Form{{"", "Halvor is built in and cannot be edited here."}}));
}

class DeleteTest : public testing::OwnerFixture {
 protected:
  DeleteTest() {
    Make("main");
    Make("helper", "Helper");
    // The output folder lies outside agents/helper. It is there to show that deleting an Agent
    // leaves such output alone.
    std::filesystem::create_directories(dir_.path() + "/output/helper");
    base::testing::WriteFileOrDie(dir_.path() + "/output/helper/report.txt", "kept");
    TakeNotices();
  }
};

TEST_F(DeleteTest, ConfirmationAndProtectedAgents) {
  // The confirmation must equal the current name "Helper" exactly. The id does not count, a
  // trailing blank is not trimmed as it is at creation, and an empty value is refused too.
  for (std::string typed : {"helper", "Helper ", ""}) {
    base::Error err = owner_->DeleteAgent({.agent_id = "helper", .confirmation_name = typed});
    EXPECT_THAT(err, ErrorIs(&kErrConfirmationNameMismatch)) << typed;
    EXPECT_EQ(FormOf(err),
              (Form{{"confirmationName", "The Agent name changed. Enter its current name to confirm deletion."}}));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.AgentFile("helper")));

  // main and assistant are refused before their running work is waited for.
  int asked = runtime_.ExclusiveRequests();
  // This turn on main is held by the test's own thread, so a deletion that waited for it would
  // hang here and never return.
  std::function<void()> turn = runtime_.AcquireRead("main").value();
  for (std::string id : {"main", "assistant"}) {
    base::Error err = owner_->DeleteAgent({.agent_id = id, .confirmation_name = "x"});
    EXPECT_THAT(err, ErrorIs(&kErrAgentProtected)) << id;
    EXPECT_EQ(FormOf(err), (Form{{"", "This built-in Agent cannot be deleted."}}));
    // Removing a broken Agent is barred in the same way, even when the confirmation id is right.
    err = owner_->RemoveBrokenAgent({.agent_id = id, .confirmation_id = id});
    EXPECT_EQ(FormOf(err), (Form{{"", "This built-in Agent cannot be deleted."}}));
  }
  // An unchanged count proves that the refusals came before exclusive access was asked for.
  EXPECT_EQ(runtime_.ExclusiveRequests(), asked);
  turn();
  EXPECT_THAT(TakeNotices(), IsEmpty());
}

TEST_F(DeleteTest, WaitsForTheRunningTurnRefusesNewOnesAndCleansUp) {
  std::vector<std::string> forgotten;
  // The callback fails on purpose. The deletion below must succeed all the same, and the callback
  // must have been called with the id.
  owner_->SetPreloadNoticeForgetter([&](std::string_view id) {
    forgotten.push_back(std::string(id));
    return base::Error::New("notice state unreadable");  // only logged
  });
  // Onboarding is switched on so that there is a pending mark for the deletion to clear.
  ASSERT_THAT(owner_->CreateAgent({.agent_id = "fresh", .name = "Fresh", .auto_onboard = true}), IsOk());
  ASSERT_TRUE(owner_->IsOnboardingPending("fresh").value());
  TakeNotices();
  // Holding read access stands in for a running turn, which the deletion has to wait for.
  std::function<void()> turn = runtime_.AcquireRead("fresh").value();
  // The flag is atomic because this thread reads it while the other may write it. The plain result
  // is read only after the join, which makes that read well ordered.
  std::atomic<bool> done{false};
  base::Error result;
  std::thread deleter([&] {
    result = owner_->DeleteAgent({.agent_id = "fresh", .confirmation_name = "Fresh"});
    done = true;
  });
  // Without this wait the next check could pass merely because the deleting thread had not started
  // yet.
  runtime_.WaitExclusiveRequested(1);
  EXPECT_FALSE(done);
  // As soon as the deletion is waiting, new turns of this Agent are refused; otherwise a steady
  // flow of them could hold it off for ever.
  EXPECT_THAT(runtime_.AcquireRead("fresh"), ErrorIs(&testing::kErrAgentBusy));
  base::Result<std::function<void()>> other = runtime_.AcquireRead("helper");  // other Agents keep working
  ASSERT_THAT(other, IsOk());
  (*other)();
  EXPECT_TRUE(std::filesystem::exists(dir_.AgentFile("fresh")));
  // The turn must end before the join, or the two threads would wait for each other.
  turn();
  deleter.join();
  EXPECT_THAT(result, IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/agents/fresh"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/output/helper/report.txt"));
  // The deleted id has also left the stored order, while the others keep their places.
  EXPECT_THAT(OrderedAgents(), ElementsAre("main", "helper"));
  EXPECT_FALSE(owner_->IsOnboardingPending("fresh").value());
  EXPECT_THAT(forgotten, ElementsAre("fresh"));
  EXPECT_THAT(TakeNotices(), ElementsAre("list:"));
  // The block on new turns ends with the deletion and does not stick to the id.
  base::Result<std::function<void()>> again = runtime_.AcquireRead("fresh");
  ASSERT_THAT(again, IsOk());
  (*again)();
  // The id is free again.
  Make("fresh");
}

}  // namespace
}  // namespace domain::agents
