// The Profile tools as a CLI reaches them: the MCP SDK's own client (tools/npm; skipped without
// Node 22 or the SDK) on the real tool host, over a real Profiles Owner whose pulled copy
// "field" the user edited since (a conflict plan) and an unedited copy "clean" (a plan without
// conflicts), against the scripted account server.

#include "domain/profiles/mcp/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/testing/matchers.h"
#include "domain/profiles/distribution_test_support.h"
#include "domain/profiles/test_support.h"
#include "domain/profiles/update_plans.h"
#include "domain/prompts/mcp/catalog.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/testing/sdk_client.h"
#include "platform/accountapi/testing/account_server.h"

namespace domain::profiles::mcp {
namespace {

using base::json::Value;
using base::testing::IsOk;
namespace scripted = platform::accountapi::testing;

// The static object lives until the process ends, so the returned reference stays valid for calls
// of any length.
const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// The runtime goes down and up around the install, as the runtime set takes it.
struct Lifecycle : ProfileUpdateLifecycle {
  // Reports success without doing anything, since these tests have no Profile runtime to recover.
  base::Error RecoverProfile(const ID&) override { return {}; }
  // Hands back a resume step that succeeds at once, which is enough for an update to suspend the
  // Profile, install and carry on.
  base::Result<ProfileResume> SuspendProfile(const ID&) override {
    return ProfileResume([](const MutationToken&) -> base::Error { return {}; });
  }
};

// One complete installation with its own home, Owner, remote client and cache. The test has two, a
// publisher and a user, and what passes between them goes through the scripted account server.
struct Side {
  profiles::testing::Home h;
  profiles::testing::Agents agents;
  profiles::testing::Skills skills;
  std::unique_ptr<RemoteClient> remote;
  std::unique_ptr<VersionCache> cache;
  Lifecycle lifecycle;
  explicit Side(scripted::AccountServer& server) {
    // Opening comes first because it provides the Owner that the lines below configure. A
    // constructor can't use ASSERT, hence the abort.
    if (h.Open()) std::abort();
    h.owner->ConfigureUpdateLifecycle(&lifecycle);
    // The same stubs serve both directions: here they supply the content to publish, and on the
    // next line they install pulled definitions.
    h.owner->ConfigureContent(&agents, &skills);
    h.owner->ConfigureDefinitionInstall(&agents, &skills);
    // The Owner is given a plain pointer, so the client is stored in this object before it is
    // passed on. The cache below follows the same pattern.
    remote = MUST(NewAccountRemote(server.ClientSettings()));
    h.owner->ConfigureDistribution(remote.get(), nullptr);
    cache = std::make_unique<VersionCache>(h.home);
    h.owner->ConfigureVersionCache(cache.get());
  }
  // Publishes the "default" Profile in the two steps a user takes: preparing yields a review, and
  // the push must carry that review's version and token.
  base::Result<accountapi::PublishReceipt> Publish(const std::string& changelog) {
    PushPreparation prep = TRY(h.owner->PreparePushReview(Ctx(), "default", {}));
    // The review is optional; without this check the push below would read an empty one.
    if (!prep.review) return base::Error::New("no review page");
    return h.owner->Push(Ctx(), {"default", prep.review->current_version, "", prep.review->review_token, {}, changelog});
  }
};

// Builds one step for the client script. `label` starts its output line, `turn` picks one of the
// URLs made in SetUp, and `show` lists paths into the answer to print, such as
// "conflicts.0.change.id" for the ID of the first conflict's change.
Value Call(std::string label, std::string turn, std::string name, Value args, std::vector<std::string> show = {}) {
  Value v = Value::EmptyObject();
  v.Set("label", std::move(label));
  v.Set("turn", std::move(turn));
  v.Set("name", std::move(name));
  v.Set("args", std::move(args));
  Value paths = Value::EmptyArray();
  for (std::string& p : show) paths.Append(std::move(p));
  v.Set("show", std::move(paths));
  return v;
}

Value Args(std::initializer_list<std::pair<const char*, Value>> fields) {
  Value v = Value::EmptyObject();
  // Elements of an initializer list are const, so each value is copied into the object, not moved.
  for (const auto& [k, val] : fields) v.Set(k, val);
  return v;
}

// An empty choice gives an empty list, which the "no choices" case needs. Otherwise the list holds
// one decision about MEMORY.md, the only file in conflict.
Value Choice(const std::string& choice) {
  Value list = Value::EmptyArray();
  if (!choice.empty()) list.Append(Args({{"kind", "file"}, {"id", "agents/main/MEMORY.md"}, {"choice", choice}}));
  return list;
}

// The publisher's version 1 has a memory and a plan note; version 2 changes both. "field" and
// "clean" are pulled at 1; the user rewrote field's memory, so its plan to 2 has one conflict.
class ProfileToolsTest : public ::testing::Test {
 protected:
  // The order makes the story: publish twice, pull both copies at version 1, edit one of them,
  // then plan. Editing before the pull, or pulling version 2, would leave no conflict to resolve.
  ProfileToolsTest() : publisher_(server_), user_(server_) {
    server_.SetDescriber(profiles::testing::DescribePackage);
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\n");
    published_ = MUST(publisher_.Publish("First")).published_profile_id;
    // The agent's memory is changed through the stub, which supplies agent content when
    // publishing, while the note is an ordinary file in the publisher's home.
    publisher_.agents.memory = "# Memory\nTwo.\n";
    publisher_.h.Write("notes/plan.md", "# Plan\n\nOne.\nTwo.\n");
    EXPECT_THAT(publisher_.Publish("Second").error(), IsOk());
    field_ = Pull("field", "Field");
    clean_ = Pull("clean", "Clean");
    base::testing::WriteFileOrDie(field_.root + "/agents/main/MEMORY.md", "# Memory\nMine.\n");
    // A Profile whose profile.json is damaged is listed like the others.
    user_.h.Write("profiles/broken/profile.json", "{");
    // Preparing twice for the same Profile and version is deliberate: the second plan replaces the
    // first, whose ID is then refused as no longer current.
    old_plan_ = MUST(owner().PrepareUpdate(Ctx(), "field", 2));
    plan_ = MUST(owner().PrepareUpdate(Ctx(), "field", 2));
    // "clean" has no local edits, so its plan to the same version has no conflicts.
    clean_plan_ = MUST(owner().PrepareUpdate(Ctx(), "clean", 2));
  }
  // Starting the host belongs here and not in the constructor, because ASSERT can stop a test only
  // from a function that returns void.
  void SetUp() override {
    toolhost::HostOptions o;
    o.texts = &prompts::mcp::Catalog();
    // The adapter shares `approvals_` with the test, which can then issue codes as the update page
    // would. The callback only counts, so a test can tell how often a change was announced.
    o.providers = {NewAdapter(&owner(), &approvals_, [this] { ++changed_; })};
    host_ = std::make_unique<toolhost::Host>(std::move(o));
    ASSERT_THAT(host_->Start(), IsOk());
    urls_ = Value::EmptyObject();
    // The four Turns cover the cases the tools tell apart: a user agent, the assistant on
    // "default", the assistant working on another Profile, and the assistant with no Profile at
    // all.
    urls_.Set("agent", URL("agent", "default", "", "s1"));
    urls_.Set("assistant", URL("assistant", "default", "", "s2"));
    urls_.Set("targeting field", URL("assistant", "default", "field", "s3"));
    urls_.Set("no Profile", URL("assistant", "", "", "s4"));
  }
  // Stops the host while the Owner and the approvals still exist, since the registered handlers
  // hold pointers to both.
  void TearDown() override { (void)host_->Stop(Ctx()); }

  // Pulls version 1 although version 2 is already published, so that there is an update to plan.
  Scope Pull(const std::string& id, const std::string& name) {
    PullInput pull;
    pull.published_profile_id = published_;
    pull.version = 1;
    pull.id = id;
    pull.name = name;
    pull.color = "#336699";
    pull.image_choice = "none";
    return MUST(owner().Pull(Ctx(), pull));
  }
  Owner& owner() { return *user_.h.owner; }

  std::string URL(std::string kind, std::string profile, std::string target, std::string stream) {
    toolhost::TurnContext t;
    t.profile_id = std::move(profile);
    t.target_profile_id = std::move(target);
    // `kind` is compared here and moved into the context only at the end; moving it earlier would
    // leave this line an unspecified string.
    t.agent_id = kind == "assistant" ? "assistant" : "main";
    t.stream = std::move(stream);
    t.turn_id = "trn-1";
    t.kind = std::move(kind);
    return MUST(host_->RegisterTurn(t)).url;
  }

  // Runs the steps through the SDK's client; its output with the varying parts named.
  std::string Run(const std::vector<Value>& steps) {
    // Passes the client one JSON argument holding the Turn URLs and the steps. The steps of one
    // call share a single client run and are answered in order.
    Value run = Value::EmptyObject();
    run.Set("urls", urls_);
    Value list = Value::EmptyArray();
    for (const Value& s : steps) list.Append(s);
    run.Set("steps", std::move(list));
    std::string out = toolhost::testing::RunSDKClient("src/domain/profiles/mcp/testdata/profile_tools_client.mjs",
                                                      {MUST(base::json::Marshal(run))});
    // The home path and the IDs differ from run to run, so they are replaced by fixed names and
    // the output can be compared as plain text.
    for (const auto& [from, to] : std::map<std::string, std::string>{{user_.h.home, "<home>"},
                                                                      {plan_.id, "<plan>"},
                                                                      {old_plan_.id, "<old plan>"},
                                                                      {clean_plan_.id, "<clean plan>"},
                                                                      {published_, "<published>"}}) {
      // The search resumes at the start of the replacement. It ends because no placeholder
      // contains the text it stands for; a new entry must keep to that and must not have an empty
      // text to find.
      for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) out.replace(at, from.size(), to);
    }
    return out;
  }
  // Joins the plan's approval text and a code the way a user would paste them, always for the
  // current conflict plan.
  std::string Approval(const std::string& code) { return ApprovalWithCode(plan_.approval_text, code); }
  // Reads the file afresh on each call, so it shows what an apply really did to the disk.
  std::string Memory() { return base::testing::ReadFileOrDie(field_.root + "/agents/main/MEMORY.md"); }

  // The server is declared first because both sides are built from it. The host comes after the
  // Owner, the approvals and the counter that its handlers use, so it is also destroyed before
  // them.
  scripted::AccountServer server_;
  Side publisher_;
  Side user_;
  std::string published_;
  Scope field_, clean_;
  UpdatePlan old_plan_, plan_, clean_plan_;
  AssistantApprovals approvals_;
  // Atomic because the callback runs on whichever thread handles the tool call, while the test
  // reads the count from its own.
  std::atomic<int> changed_{0};
  std::unique_ptr<toolhost::Host> host_;
  Value urls_;
};

// Which Turns get the tools, their inputs and hints, and what the three reading tools answer.
TEST_F(ProfileToolsTest, OnlyTheAssistantReadsProfilesAndPlans) {
  if (auto why = toolhost::testing::SDKClientSkipReason()) GTEST_SKIP() << *why;
  Value list = Value::EmptyObject();
  // A listing step sets `list` in place of a tool name and arguments; the client then prints the
  // tools that Turn can see.
  auto listing = [](const char* label, const char* turn) {
    Value v = Value::EmptyObject();
    v.Set("label", label);
    v.Set("turn", turn);
    v.Set("list", true);
    return v;
  };
  const std::string plan = plan_.id;
  // A blank profile_id is treated in two ways here: get_profile falls back to the Turn's target,
  // "field" and not "default", while the plan tools refuse it. A blank plan_id reaches the handler
  // and gets its message, but one left out fails the argument check before that. The four Profiles
  // are "default", the two pulled copies and the damaged one, which is shown under its folder
  // name.
  EXPECT_EQ(Run({
                listing("agent tools", "agent"),
                listing("assistant tools", "assistant"),
                Call("list", "assistant", "list_profiles", Value::EmptyObject(), {"profiles"}),
                Call("the Turn Profile", "assistant", "get_profile", Value::EmptyObject(),
                     {"root", "shared_user_context_path"}),
                Call("blank reads the target", "targeting field", "get_profile", Args({{"profile_id", "  "}}),
                     {"profile", "root", "shared_user_context_path"}),
                Call("no Turn Profile", "no Profile", "get_profile", Value::EmptyObject()),
                Call("unknown", "assistant", "get_profile", Args({{"profile_id", "gone"}})),
                Call("the plan", "assistant", "get_profile_update_plan",
                     Args({{"profile_id", "field"}, {"plan_id", plan}}),
                     {"plan.approvalText", "plan.conflictCount", "conflicts.length", "conflicts.0.change.id",
                      "conflicts.0.preview.files.0.local.content", "conflicts.0.preview.files.0.published.content"}),
                Call("a plan without conflicts", "assistant", "get_profile_update_plan",
                     Args({{"profile_id", "clean"}, {"plan_id", clean_plan_.id}}), {"conflicts"}),
                Call("an older plan", "assistant", "get_profile_update_plan",
                     Args({{"profile_id", "field"}, {"plan_id", old_plan_.id}})),
                Call("blank profile_id", "assistant", "get_profile_update_plan",
                     Args({{"profile_id", " \t"}, {"plan_id", plan}})),
                Call("blank plan_id", "assistant", "get_profile_update_plan",
                     Args({{"profile_id", "field"}, {"plan_id", ""}})),
                Call("plan_id left out", "assistant", "get_profile_update_plan", Args({{"profile_id", "field"}})),
            }),
            R"(agent tools: 
assistant tools: list_profiles,get_profile,get_profile_update_plan,apply_profile_update_plan
  list_profiles() required [] {"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}
  get_profile(profile_id) required [] {"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}
  get_profile_update_plan(profile_id,plan_id) required [profile_id,plan_id] {"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}
  apply_profile_update_plan(profile_id,plan_id,resolutions,approval) required [profile_id,plan_id,resolutions,approval] {"readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false}
list: ok: 4 Profile(s).
  profiles = [{"id":"default","name":"Default","color":"#64748b"},{"id":"clean","name":"Clean","color":"#336699","publishedProfileId":"<published>","baseVersion":1},{"id":"field","name":"Field","color":"#336699","publishedProfileId":"<published>","baseVersion":1},{"id":"broken","name":"broken","color":"#64748b"}]
the Turn Profile: ok: Profile "Default" has ID "default".
  root = "<home>"
  shared_user_context_path = "<home>/USER.md"
blank reads the target: ok: Profile "Field" has ID "field".
  profile = {"id":"field","name":"Field","color":"#336699","publishedProfileId":"<published>","baseVersion":1}
  root = "<home>/profiles/field"
  shared_user_context_path = "<home>/profiles/field/USER.md"
no Turn Profile: error: profile_id is required when the turn has no Turn Profile
unknown: error: profiles: Profile not found: gone
the plan: ok: Profile update plan <plan> for Field targets Profile version 2 and has 1 conflict(s).
  plan.approvalText = "Apply Profile version 2 to Field with the conflict choices I approved"
  plan.conflictCount = 1
  conflicts.length = 1
  conflicts.0.change.id = "agents/main/MEMORY.md"
  conflicts.0.preview.files.0.local.content = "# Memory\nMine.\n"
  conflicts.0.preview.files.0.published.content = "# Memory\nTwo.\n"
a plan without conflicts: ok: Profile update plan <clean plan> for Clean targets Profile version 2 and has 0 conflict(s).
  conflicts = []
an older plan: error: profiles: Profile update plan is no longer current
blank profile_id: error: profile_id is required
blank plan_id: error: plan_id is required
plan_id left out: error: invalid arguments: missing required property "plan_id"
)");

  // A local edit since planning: the previews refuse the plan as stale.
  base::testing::WriteFileOrDie(field_.root + "/agents/main/MEMORY.md", "# Memory\nMine, again.\n");
  // The same plan ID was answered in the run above, so the refusal comes from the edited file and
  // not from the plan being replaced. The answer carries a sentence for the user first and the
  // underlying error on the next line.
  EXPECT_EQ(Run({Call("after a local edit", "assistant", "get_profile_update_plan",
                      Args({{"profile_id", "field"}, {"plan_id", plan}}))}),
            "after a local edit: error: This Profile changed after the update was prepared. Close this window and "
            "check for the update again.\nprofiles: Profile update plan is stale\n");
}

// Every refusal of an apply, in its order, and the one code the user had the page issue: the
// plan's approval text alone, another choice, a trailing blank or a code used once approve
// nothing, and a refusal changes nothing. The right code applies the plan, once, and announces
// the change once.
TEST_F(ProfileToolsTest, AnApplyNeedsTheCodeTheUserWasGivenForTheseChoices) {
  if (auto why = toolhost::testing::SDKClientSkipReason()) GTEST_SKIP() << *why;
  const std::string plan = plan_.id;
  auto apply = [&](const char* label, Value args) {
    return Call(label, "assistant", "apply_profile_update_plan", std::move(args));
  };
  // Fills in all four fields. The case with the approval left out builds its arguments directly,
  // since even an empty string here would count as present.
  auto input = [&](const std::string& profile, const std::string& plan_id, Value choices, const std::string& approval) {
    return Args({{"profile_id", profile}, {"plan_id", plan_id}, {"resolutions", std::move(choices)},
                 {"approval", approval}});
  };
  const std::string text = plan_.approval_text;
  // The cases follow the handler's checks: each one passes the earlier checks and fails at the
  // next. The plan without conflicts comes with an approval that has a code attached, and the
  // answer still names the missing conflicts, so that check precedes the code. The last case fails
  // before the handler runs.
  EXPECT_EQ(Run({
                apply("blank profile_id", input("", plan, Choice("published"), text)),
                apply("blank plan_id", input("field", " ", Choice("published"), text)),
                apply("blank approval", input("field", plan, Choice("published"), " \n")),
                apply("another plan", input("field", old_plan_.id, Choice("published"), text)),
                apply("a plan without conflicts", input("clean", clean_plan_.id, Value::EmptyArray(),
                                                        ApprovalWithCode(clean_plan_.approval_text, "ABCDEFGH"))),
                apply("the plan's approval text alone", input("field", plan, Choice("published"), text)),
                apply("approval left out", Args({{"profile_id", "field"}, {"plan_id", plan},
                                                 {"resolutions", Choice("published")}})),
            }),
            R"(blank profile_id: error: profile_id is required
blank plan_id: error: plan_id is required
blank approval: error: approval is required
another plan: error: profiles: Profile update plan is no longer current
a plan without conflicts: error: this plan has no conflicts; the user applies it in the app
the plan's approval text alone: error: approval must be the plan's approvalText exactly as the user supplied it
approval left out: error: invalid arguments: missing required property "approval"
)");

  // A code the page issued for a choice the Owner then refuses: that apply used it up.
  std::string refused = MUST(approvals_.Issue("field", plan, {{"file", "agents/main/MEMORY.md", "both"}}));
  // The two answers show where each attempt stopped. The first passed the code check, because the
  // choices match those the code was issued for, and was refused by the Owner. The second is
  // identical but no longer gets that far.
  EXPECT_EQ(Run({
                apply("a choice the Owner refuses", input("field", plan, Choice("both"), Approval(refused))),
                apply("that code again", input("field", plan, Choice("both"), Approval(refused))),
            }),
            "a choice the Owner refuses: error: resolutions.file:agents/main/MEMORY.md: That version can't be used "
            "here. Choose another.\nprofiles: invalid Profile update conflict choices\n"
            "that code again: error: approval must be the plan's approvalText exactly as the user supplied it\n");

  // The user's code for "published": nothing else passes, and a miss keeps the code.
  std::string code = MUST(approvals_.Issue("field", plan, {{"file", "agents/main/MEMORY.md", "published"}}));
  EXPECT_EQ(code.size(), kApprovalCodeLength);
  const std::string mismatch = "error: approval must be the plan's approvalText exactly as the user supplied it\n";
  // Each attempt differs from the right one in a single respect: the choice, the list of choices,
  // one extra space, or the missing approval text. The space matters because the approval is
  // compared as sent, without trimming.
  EXPECT_EQ(Run({
                apply("another choice", input("field", plan, Choice("local"), Approval(code))),
                apply("no choices", input("field", plan, Choice(""), Approval(code))),
                apply("a trailing blank", input("field", plan, Choice("published"), Approval(code) + " ")),
                apply("the code alone", input("field", plan, Choice("published"), code)),
            }),
            "another choice: " + mismatch + "no choices: " + mismatch + "a trailing blank: " + mismatch +
                "the code alone: " + mismatch);
  EXPECT_EQ(Memory(), "# Memory\nMine.\n");
  // Comparing the whole plan shows that the failed attempts neither removed nor altered it.
  EXPECT_EQ(MUST(owner().GetUpdatePlan("field", plan)), plan_);
  // The refusals so far, including the one made by the Owner itself, must not have announced a
  // change.
  EXPECT_EQ(changed_.load(), 0);

  // Uses the very code that the four misses above were tried with, so its success shows that they
  // did not spend it.
  Value accepted = Call("the user's code", "assistant", "apply_profile_update_plan",
                        input("field", plan, Choice("published"), Approval(code)), {"profile_id", "base_version"});
  // Both steps go into one run, so the second follows a completed apply. It fails when the plan is
  // fetched, before the code is looked at, which is why the answer speaks of the plan and not of
  // the approval.
  std::string out = Run({accepted, apply("the same code again", input("field", plan, Choice("published"),
                                                                       Approval(code)))});
  // Once applied, the plan is gone: the code is never what answers a second apply.
  EXPECT_EQ(out, "the user's code: ok: Applied Profile update plan <plan> to Field.\n  profile_id = \"field\"\n"
                 "  base_version = 2\nthe same code again: error: profiles: Profile update plan is no longer "
                 "available\n");
  // The base version moves from 1 to 2, so the Profile now counts as a copy of the version it was
  // updated to.
  EXPECT_EQ(MUST(owner().Resolve("field")).profile.base_version, 2);
  // Choosing "published" replaced the user's "Mine." with the publisher's text.
  EXPECT_EQ(Memory(), "# Memory\nTwo.\n");
  // One announcement for two apply calls: the repeated one was refused and did not add to the
  // count.
  EXPECT_EQ(changed_.load(), 1);
}

}  // namespace
}  // namespace domain::profiles::mcp
