/*
 * Drives SetupService over an Owner from the fixture, with codex as a small scripted executable
 * and a fake adapter around it. What the service emits goes into a list of names and a map of
 * payload types, so a test can ask what was sent since it last looked and compare the payload
 * types with the ones SetupBinding declares. The tests follow the service through startup, sealing
 * the launch, a job and shutdown, then cover refused callers, a sign-in that ignores cancellation,
 * and the generated description.
 */
#include "domain/providers/ui/service.h"

#include "domain/providers/test_fixture.h"
#include "domain/providers/ui/binding.h"
#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/typescript.h"

namespace domain::providers::ui {
namespace {

namespace invokers = platform::invokers;
namespace callorigin = platform::callorigin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using SetupFake = Fake<Describes, Installs, Versions, Pins, Probes, Plans, Streams, Authenticates, SignsIn>;

class SetupServiceTest : public ProvidersTest {
 protected:
  void SetUp() override {
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.40.0");
    codex_ = bin_.CLI("codex");
    codex_->display_name = "Codex";
    registry_->Register(std::make_shared<SetupFake>(codex_, ""));
  }
  // The emitter takes mu_ because a job started by StartJob goes on after the call returns, so its
  // events can arrive while the test thread reads the list.
  std::unique_ptr<SetupService> Service(Owner& owner, SetupService::Options options = {}) {
    return std::make_unique<SetupService>(owner, runtime::Emitter([this](runtime::Event e) {
                                            std::lock_guard<std::mutex> lock(mu_);
                                            events_.push_back(e.name);
                                            payloads_[e.name] = e.payload_type;
                                          }),
                                          std::move(options));
  }
  // Hands over the names and leaves the list empty, so a second call returns just what came in
  // between. payloads_ is not cleared and keeps one entry per event name for the whole test.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }
  // Writes a completed choice with codex enabled at the scripted path. Call it before OpenOwner,
  // so that PrepareLaunch can reach "sealed" without SetCLIEnabled and ContinueLaunch.
  void Seal() {
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
                 codex_path_ + R"("}}})");
  }

  std::string codex_path_;
  std::shared_ptr<FakeCLI> codex_;
  // Guards events_ and payloads_.
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, const void*> payloads_;  // the payload type each event went out with
};

TEST_F(SetupServiceTest, EventsFlowOnlyBetweenStartupAndShutdown) {
  auto owner = OpenOwner();
  auto svc = Service(*owner);
  ASSERT_THAT(owner->PrepareLaunch(ctx_, true).error, IsOk());
  EXPECT_THAT(Events(), ElementsAre()) << "nothing is shown before the window framework starts";

  ASSERT_THAT(svc->ServiceStartup(ctx_), IsOk());
  // With codex turned on the launch may continue, and ContinueLaunch then seals it; these two
  // steps produce the status and launch events looked for below.
  auto state = MUST(svc->SetCLIEnabled({"codex", true}));
  EXPECT_TRUE(state.can_continue);
  state = MUST(svc->ContinueLaunch());
  EXPECT_EQ(state.phase, "sealed");
  std::vector<std::string> seen = Events();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "providers:launch"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "setup:status"), seen.end());

  std::string id = MUST(svc->StartJob({"update_codex"}));
  ASSERT_TRUE(Eventually([&] { return MUST(svc->GetJob(id)).feedback.has_value(); }));
  // The feedback is stored before its event goes out: wait for the third event, not the field.
  seen.clear();
  // Events() empties the list on each poll, so the names are gathered in seen. Waiting for at
  // least three lets the exact count below catch a surplus event instead of timing out here.
  EXPECT_TRUE(Eventually([&] {
    for (auto& e : Events()) seen.push_back(e);
    return std::count(seen.begin(), seen.end(), "setup:job:status") >= 3;
  }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "setup:job:status"), 3);  // running, succeeded, feedback

  // Each event went out with the payload type the binding declares for it, so the window
  // framework passes it on (an undeclared or mismatched one never reaches the page's types).
  std::map<std::string, const void*> declared;
  for (const runtime::EventDeclaration& e : SetupBinding().For(*svc).events) declared[e.name] = e.payload_type;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Three names, not three events: the three job events share one key in the map.
    EXPECT_EQ(payloads_.size(), 3u);
    for (const auto& [name, tag] : payloads_) {
      ASSERT_TRUE(declared.contains(name)) << name << " is sent but not declared";
      EXPECT_EQ(declared[name], tag) << name;
    }
  }

  // The Owner still works after the service has shut down, so the forced check succeeds, but
  // nothing from it may reach the emitter.
  ASSERT_THAT(svc->ServiceShutdown(), IsOk());
  ASSERT_THAT(owner->CheckVersions(ctx_, true).error, IsOk());
  EXPECT_THAT(Events(), ElementsAre());
}

TEST_F(SetupServiceTest, CallerChecksAndForwarding) {
  auto owner = OpenOwner();
  bool opened = false;
  // The stub only notes that it ran, so opened staying false shows that the refusals come before a
  // shell is opened.
  auto svc = Service(*owner, {.open_shell = [&] {
    opened = true;
    return base::Error();
  }});
  base::Context browser = callorigin::WithBrowser(ctx_, "session-1");
  EXPECT_THAT(svc->OpenTerminal(browser), ErrorText("native call required"));
  // ctx_ carries no call origin at all. That is refused as well, with a different message from
  // that of a browser call.
  EXPECT_THAT(svc->OpenTerminal(ctx_), ErrorText("call origin is unknown"));
  EXPECT_THAT(svc->OpenJobInTerminal(browser, "job-1"), ErrorText("native call required"));
  EXPECT_FALSE(opened);
  EXPECT_THAT(svc->StartCodexSignIn(ctx_).error(), ErrorText("call origin is unknown"));
  // A browser passes the check and reaches the Owner.
  EXPECT_THAT(svc->StartCodexSignIn(browser).error(),
              ErrorText("Enable Codex and select its installation in Settings before signing in"));
  // No sign-in was started, so no flow has this id; the browser origin itself is accepted.
  EXPECT_THAT(svc->CodexSignIn(browser, {"gone"}).error(),
              ErrorText("This sign-in is no longer available. Start again"));
  EXPECT_THAT(svc->StartPiSignIn({"anthropic"}).error(), ErrorText("This Pi provider is not supported"));
  EXPECT_THAT(svc->GetJob("job-x").error(), ErrorText("setup: unknown job \"job-x\""));
  EXPECT_THAT(svc->StartJob({"frobnicate"}).error(), ErrorText("setup: unsupported operation \"frobnicate\""));
  EXPECT_EQ(MUST(svc->AssistantReadiness()), (AssistantReadiness{true, ""}));
  EXPECT_EQ(MUST(svc->OnboardingState()).user_agent_count, 0);
  EXPECT_EQ(MUST(svc->GetSignInCommand({"codex", ""})).command, codex_path_ + " login");

  // A provider in the request changes nothing about the check.
  VersionInfo plain = MUST(svc->CheckAuthentication({"codex", ""}));
  VersionInfo with = MUST(svc->CheckAuthentication({"codex", "openai"}));
  // The times are cleared on both sides so that the comparison covers what the check found, not
  // when it ran.
  plain.checked_at = with.checked_at = plain.auth_checked_at = with.auth_checked_at = 0;
  EXPECT_EQ(plain, with);
  EXPECT_EQ(plain.auth_status, "authenticated");
  EXPECT_FALSE(svc->NeedsSignIn({"codex", ""}));
}

TEST_F(SetupServiceTest, ShutdownGivesAHangingSignInItsDrainTime) {
  std::atomic<bool> release{false};  // outlives the Owner, which joins the flow's worker
  Seal();
  auto owner = OpenOwner();
  // The launch has to be sealed with codex enabled, or StartCodexSignIn would be refused before it
  // reached the hanging adapter.
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  codex_->authenticate = [&](const base::Context&, const std::string&, const std::string&,
                             const invokers::SignInInteraction&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // deaf to cancellation
    return base::Error();
  };
  auto svc = Service(*owner, {.drain = std::chrono::milliseconds(50)});
  MUST(svc->StartCodexSignIn(callorigin::WithBrowser(ctx_, "s")));
  auto log = LogCapture::Install();
  // A sign-in still running after the 50 ms drain is no error for the caller; the timeout shows up
  // only in the log.
  EXPECT_THAT(svc->ServiceShutdown(), IsOk());
  log->Restore();
  EXPECT_EQ(log->Count("setup: ServiceShutdown drain timed out"), 1);
  // The worker loops until this is set. Without it the Owner's destructor would wait for that
  // worker forever when the test ends.
  release = true;
}

TEST(SetupBinding, DescribesEveryOperation) {
  runtime::TypeScriptTypes types;
  runtime::ServiceDescription d = SetupBinding().Describe(types);
  ASSERT_THAT(types.err(), IsOk());
  EXPECT_EQ(d.name, "providers.SetupService");
  // Adding or removing a bound method changes this number, so it has to be updated together with
  // the binding.
  EXPECT_EQ(d.methods.size(), 27u);
  EXPECT_THAT(types.Declarations(), HasSubstr("providers.InstallationInfo[]"));
  std::map<std::string, std::string> events;
  for (const runtime::EventDescription& e : d.events) events[e.name] = e.payload;
  // The match is exact apart from order, so a newly declared event fails here until it is listed
  // with its payload type.
  EXPECT_THAT(events, ::testing::UnorderedElementsAre(::testing::Pair("setup:status", "providers.VersionInfo[]"),
                                                      ::testing::Pair("setup:job:status", "providers.JobStatusEvent"),
                                                      ::testing::Pair("providers:launch", "providers.LaunchState")));
}

}  // namespace
}  // namespace domain::providers::ui
