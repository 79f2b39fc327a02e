// Setup jobs through the Owner: real shell steps from a scripted plan, the gate they hold,
// cancellation, the terminal hand-off and the outcome sentence; assisted and terminal sign-in;
// the sign-in checks the UI asks for.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "domain/providers/test_fixture.h"

namespace domain::providers {
namespace {

namespace invokers = platform::invokers;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using SetupFake = Fake<Describes, Installs, Versions, Pins, Probes, Plans, Streams, Authenticates, SignsIn>;

class SetupTest : public ProvidersTest {
 protected:
  void SetUp() override {
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.40.0");
    codex_ = bin_.CLI("codex");
    codex_->display_name = "Codex";
    codex_->npm_package = std::string(kCodexPackage);
    registry_->Register(std::make_shared<SetupFake>(codex_, ""));
    claude_ = bin_.CLI("claude");  // not installed yet
    claude_->display_name = "Claude";
    claude_->npm_package = std::string(kClaudePackage);
    registry_->Register(std::make_shared<SetupFake>(claude_, ""));
    npm_.SetVersion(std::string(kCodexPackage), "0.41.0");
    npm_.SetVersion(std::string(kClaudePackage), "2.1.0");
  }

  OwnerConfig SetupConfig() {
    OwnerConfig c = Config();
    c.setup_wait_delay = std::chrono::milliseconds(200);
    c.open_terminal = [this](std::string_view cmd) {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.emplace_back(cmd);
      return base::Error();
    };
    return c;
  }
  std::unique_ptr<Owner> Start(bool sealed) {
    if (sealed) {
      WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
                   codex_path_ + R"("}}})");
    }
    auto owner = OpenOwner(SetupConfig());
    jobs_sub_ = owner->SubscribeJobs([this](const JobStatusEvent& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    });
    EXPECT_EQ(owner->PrepareLaunch(ctx_, !sealed).value.phase, sealed ? "sealed" : "action_required");
    return owner;
  }
  // Steps for the next plan of `cli`: {description, command, needs_sudo}.
  static void Plan(FakeCLI& cli, std::vector<invokers::SetupStep> steps) {
    cli.plan = [steps](const invokers::SetupOperation&, const invokers::Installation&) { return steps; };
  }
  Job Finished(Owner& owner, const std::string& id) {
    Job job;
    EXPECT_TRUE(Eventually([&] {
      job = MUST(owner.GetJob(id));
      return IsTerminal(job.status) && (job.status != kJobSucceeded || job.feedback);
    })) << job.status;
    return job;
  }
  // The job's status events once `n` of them arrived: the job record turns terminal before
  // the event bus has delivered its last event.
  std::vector<std::string> Statuses(const std::string& id, size_t n) {
    Eventually([&] { return Statuses(id).size() >= n; });
    return Statuses(id);
  }
  std::vector<std::string> Statuses(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const JobStatusEvent& e : events_) {
      if (e.job_id == id) out.push_back(e.status + (e.feedback ? "+" + e.feedback->kind : ""));
    }
    return out;
  }

  std::string codex_path_;
  std::shared_ptr<FakeCLI> codex_, claude_;
  base::Registration jobs_sub_;
  std::mutex mu_;
  std::vector<JobStatusEvent> events_;
  std::vector<std::string> opened_;
};

TEST_F(SetupTest, AFailingStepFailsTheJobWithAShortSentence) {
  auto owner = Start(false);
  Plan(*claude_, {{"download", "echo progress; exit 2", false}, {"never", "touch " + home_.Join("ran"), false}});
  std::string id = MUST(owner->StartJob(ctx_, "install_claude"));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(id.starts_with("job-"));
  Job job = Finished(*owner, id);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.exit_code, 2);
  EXPECT_EQ(job.error, "Claude setup failed. Try again.");
  EXPECT_GT(job.finished_at, 0);
  EXPECT_FALSE(job.feedback.has_value());
  EXPECT_THAT(Statuses(id, 2), ElementsAre("running", "failed"));
  EXPECT_NE(access(home_.Join("ran").c_str(), F_OK), 0) << "no step runs after a failed one";

  // The gate was given back: the next job starts, and the earlier one stays readable.
  Plan(*claude_, {{"again", "exit 3", false}});
  std::string second = MUST(owner->StartJob(ctx_, "install_claude"));
  EXPECT_EQ(Finished(*owner, second).exit_code, 3);
  EXPECT_EQ(MUST(owner->GetJob(id)).exit_code, 2);
  EXPECT_THAT(owner->GetJob("job-000000000000").error(), ErrorText("setup: unknown job \"job-000000000000\""));
  EXPECT_THAT(owner->CancelJob("nope"), ErrorText("setup: unknown job \"nope\""));
  EXPECT_THAT(owner->OpenJobInTerminal(id), ErrorText("setup: job \"" + id + "\" not in terminal-handoff state"));
}

// An installer fetched and run in one step: when the download fails the job fails with the
// download's reason and nothing of the script runs; a script that fails after a whole download
// fails as any step does.
TEST_F(SetupTest, AFailedInstallerDownloadSaysWhy) {
  auto owner = Start(false);
  const std::string ran = home_.Join("ran");
  const std::string script = "touch " + ran;
  struct Case {
    std::string name;
    std::string curl;  // a stand-in's body, empty for the real curl, "-" for none at all
    std::string url;
    std::string error;  // the job's error; a prefix when it ends with "…"
    bool script_ran;
  } cases[] = {
      {"no name service", "echo 'curl: (6) Could not resolve host: claude.ai' >&2; exit 6", "https://claude.ai/x",
       "Could not download the Claude Code installer: Could not resolve host: claude.ai.", false},
      {"cut off after part of the script", "echo 'touch " + ran + "'; echo 'curl: (18) transfer closed' >&2; exit 18",
       "https://claude.ai/x", "Could not download the Claude Code installer: transfer closed.", false},
      {"nothing listening, the real curl", "", "http://127.0.0.1:1/install.sh",
       "Could not download the Claude Code installer: Failed to connect to 127.0.0.1 port 1…", false},
      {"no curl on the machine", "-", "https://claude.ai/x",
       "Could not download the Claude Code installer: curl is not installed (the curl package provides it).", false},
      {"the script itself fails", "echo '" + script + "; exit 3'", "https://claude.ai/x",
       "Claude setup failed. Try again.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ran);
    std::string curl = c.curl.empty()  ? "curl"
                       : c.curl == "-" ? home_.Join("no-such-dir/curl")
                                       : bin_.AddScript("curl-" + std::to_string(&c - cases), c.curl);
    Plan(*claude_, {{"Install claude code", invokers::DownloadAndRun(curl, "'" + c.url + "'", "/bin/sh"), false,
                     "Could not download the Claude Code installer"}});
    Job job = Finished(*owner, MUST(owner->StartJob(ctx_, "install_claude")));
    EXPECT_EQ(job.status, "failed");
    if (c.error.ends_with("…")) {
      EXPECT_THAT(job.error, ::testing::StartsWith(c.error.substr(0, c.error.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(job.error, c.error);
    }
    EXPECT_EQ(std::filesystem::exists(ran), c.script_ran);
  }
}

TEST_F(SetupTest, CancelStopsTheWholeProcessGroup) {
  auto owner = Start(false);
  std::string pid_file = home_.Join("child.pid");
  Plan(*claude_, {{"slow", "sleep 30 & echo $! > " + pid_file + "; wait", false}});
  std::string id = MUST(owner->StartJob(ctx_, "install_claude"));
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(pid_file);
    int pid = 0;
    return static_cast<bool>(in >> pid) && pid > 0;
  }));
  int child = 0;
  std::ifstream(pid_file) >> child;

  // The job holds the CLI gate: no second job, no sign-in, no turn meanwhile.
  EXPECT_THAT(owner->StartJob(ctx_, "install_claude").error(), ErrorIs(&clis::kErrCLIBusy));
  EXPECT_THAT(owner->StartCodexSignIn().error(), ErrorIs(&clis::kErrCLIBusy));
  auto [all, refresh_err] = owner->RefreshAll(ctx_);
  EXPECT_THAT(refresh_err, ErrorIs(&clis::kErrCLIBusy));

  ASSERT_THAT(owner->CancelJob(id), IsOk());
  Job job = Finished(*owner, id);
  EXPECT_EQ(job.status, "canceled");
  EXPECT_EQ(job.error, "canceled");
  EXPECT_THAT(Statuses(id, 2), ElementsAre("running", "canceled"));
  // The background sleep was in the step's group: it is gone (or only awaits its reaper).
  EXPECT_TRUE(Eventually([&] {
    if (kill(child, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    return state == "Z";
  }));
  EXPECT_TRUE(owner->Wait(std::chrono::seconds(10)));
  EXPECT_THAT(owner->StartJob(ctx_, "install_claude"), IsOk());
}

TEST_F(SetupTest, AStepNeedingRootIsHandedToTheTerminal) {
  auto owner = Start(false);
  std::string marker = home_.Join("first");
  Plan(*claude_, {{"prepare", "touch " + marker, false},
                  {"system package", "sudo apt-get install -y nodejs", true},
                  {"nothing", "", false},
                  {"install", "npm install -g claude", false}});
  std::string id = MUST(owner->StartJob(ctx_, "install_claude"));
  Job job = Finished(*owner, id);
  EXPECT_EQ(job.status, "needs_terminal");
  EXPECT_EQ(job.terminal_cmd, "sudo apt-get install -y nodejs && npm install -g claude");
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the steps before the hand-off ran";
  // The record turns terminal before the bus delivers the hand-off event.
  EXPECT_THAT(Statuses(id, 2), ElementsAre("running", "needs_terminal"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().terminal_cmd, job.terminal_cmd);
  }
  EXPECT_THAT(owner->OpenJobInTerminal(id), IsOk());
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_THAT(opened_, ElementsAre(job.terminal_cmd));
  }
  EXPECT_EQ(MUST(owner->GetJob(id)).status, "needs_terminal");
  // The hand-off released the gate.
  Plan(*claude_, {{"root first", "sudo true", true}});
  std::string second = MUST(owner->StartJob(ctx_, "install_claude"));
  EXPECT_EQ(Finished(*owner, second).terminal_cmd, "sudo true");
  EXPECT_EQ(Finished(*owner, second).exit_code, 0) << "nothing ran";
}

TEST_F(SetupTest, StartRefusals) {
  auto unsealed = Start(false);
  struct Case {
    std::string op, text;
  };
  for (const Case& c : std::vector<Case>{
           {"install_gemini", "setup: unsupported operation \"install_gemini\""},
           {"remove_codex", "setup: unsupported operation \"remove_codex\""},
           {"update_claude", "setup: claude can only be updated through its Resolved installation"},
       }) {
    EXPECT_THAT(unsealed->StartJob(ctx_, c.op).error(), ErrorText(c.text)) << c.op;
  }
  claude_->plan = [](const invokers::SetupOperation&, const invokers::Installation&) { return std::nullopt; };
  EXPECT_THAT(unsealed->StartJob(ctx_, "install_claude").error(), ErrorText("setup: unknown op \"install_claude\""));
  unsealed.reset();
  jobs_sub_.Reset();

  auto sealed = Start(true);
  EXPECT_THAT(sealed->StartJob(ctx_, "install_codex").error(),
              ErrorText("setup: codex is already process-resolved; use its update action"));
  codex_->plan = [](const invokers::SetupOperation&, const invokers::Installation&) { return std::nullopt; };
  EXPECT_THAT(sealed->StartJob(ctx_, "update_codex").error(),
              ErrorText("setup: Tarnwick cannot safely update the selected codex installation; update the selected "
                        "codex installation manually"));
  // Nothing was left holding the gate.
  EXPECT_THAT(sealed->RefreshAll(ctx_).error, IsOk());
}

TEST_F(SetupTest, AnUpdateIsVerifiedAndReportsTheNewVersion) {
  auto owner = Start(true);
  std::string next = bin_.AddCLI("codex", "codex-cli 0.41.0", "staging");
  invokers::Installation seen;
  codex_->plan = [&](const invokers::SetupOperation& op, const invokers::Installation& inst) {
    seen = inst;
    return std::vector<invokers::SetupStep>{{"npm update", "cp " + next + " " + codex_path_, false}};
  };
  std::string id = MUST(owner->StartJob(ctx_, "update_codex"));
  Job job = Finished(*owner, id);
  EXPECT_EQ(seen.path, codex_path_);
  EXPECT_EQ(job.status, "succeeded");
  ASSERT_TRUE(job.feedback.has_value());
  EXPECT_EQ(*job.feedback, (SetupFeedback{"updated", "Codex updated to 0.41.0."}));
  EXPECT_THAT(Statuses(id, 3), ElementsAre("running", "succeeded", "succeeded+updated"));
  // The refresh after the update put the pinned installation back in service.
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "");
  std::vector<VersionInfo> versions = owner->LastVersions();
  const VersionInfo* codex = Find(versions, "codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->installed, "0.41.0");
  EXPECT_EQ(codex->status, "installed");
}

TEST_F(SetupTest, AnInstallBeforeSealingTurnsTheCLIOn) {
  auto owner = Start(false);
  std::string staged = bin_.AddCLI("claude", "2.1.0 (Claude Code)", "staging");
  std::string target = bin_.dir() + "/claude";
  Plan(*claude_, {{"npm install", "cp " + staged + " " + target, false}});
  std::string id = MUST(owner->StartJob(ctx_, "install_claude"));
  Job job = Finished(*owner, id);
  ASSERT_TRUE(job.feedback.has_value());
  EXPECT_EQ(*job.feedback, (SetupFeedback{"completed", "Claude 2.1.0 is installed."}));
  LaunchState launch = owner->CurrentLaunchState();
  const LaunchCLI* row = Row(launch, "claude");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(row->path, target);
}

TEST_F(SetupTest, AnInstallThatLeavesNothingUsableCannotBeVerified) {
  auto owner = Start(false);
  Plan(*claude_, {{"npm install", "true", false}});
  Job job = Finished(*owner, MUST(owner->StartJob(ctx_, "install_claude")));
  EXPECT_EQ(job.status, "succeeded");
  ASSERT_TRUE(job.feedback.has_value());
  EXPECT_EQ(*job.feedback,
            (SetupFeedback{"verification_failed",
                           "Claude setup finished, but Tarnwick couldn't verify the installed version. Use Refresh to "
                           "check again."}));
}

TEST(SetupFeedback, EveryKind) {
  auto rec = [](std::string installed, std::string latest, std::string path = "/bin/codex",
                std::string status = "installed", std::string method = "npm") {
    VersionInfo v;
    v.cli = "codex";
    v.installed = std::move(installed);
    v.latest = std::move(latest);
    v.path = std::move(path);
    v.status = std::move(status);
    v.method = std::move(method);
    return v;
  };
  struct Case {
    std::string op;
    std::optional<VersionInfo> after;
    VersionInfo baseline;
    SetupFeedback want;
  };
  std::vector<Case> cases = {
      {"install_codex", std::nullopt, {}, {"completed", "Codex setup finished."}},
      {"install_codex", rec("", ""), {}, {"completed", "Codex setup finished."}},
      {"install_codex", rec("0.41.0", ""), {}, {"completed", "Codex 0.41.0 is installed."}},
      {"update_codex", rec("0.41.0", "0.41.0"), rec("0.40.0", "0.41.0"), {"updated", "Codex updated to 0.41.0."}},
      {"update_codex",
       rec("0.41.0", "0.42.0"),
       rec("0.40.0", "0.41.0"),
       {"upstream_ahead",
        "Codex updated to 0.41.0 through npm, but release 0.42.0 exists upstream and this installation is still "
        "behind."}},
      {"update_codex",
       rec("0.40.0", "", "/bin/codex", "outdated", "homebrew"),
       rec("0.40.0", "0.42.0"),
       {"upstream_ahead",
        "Codex remains on 0.40.0 after the Homebrew update completed. Release 0.42.0 exists upstream and may not be "
        "available through Homebrew yet. Try again later."}},
      {"update_codex",
       rec("0.40.0", "0.42.0", "/bin/codex", "installed", "script"),
       rec("0.40.0", ""),
       {"upstream_ahead",
        "Codex remains on 0.40.0 after the installation channel update completed. Release 0.42.0 exists upstream and "
        "may not be available through installation channel yet. Try again later."}},
      {"update_codex", rec("0.41.0", ""), rec("", ""), {"updated", "Codex updated to 0.41.0."}},
      {"update_codex",
       rec("0.41.0", ""),
       rec("0.40.0", "", "/usr/bin/codex"),
       {"verification_failed",
        "Codex update finished, but Tarnwick couldn't verify the selected installation. Use Refresh to check again."}},
      {"update_codex",
       rec("0.41.0", "", "/bin/codex", "missing"),
       rec("0.40.0", ""),
       {"verification_failed",
        "Codex update finished, but Tarnwick couldn't verify the selected installation. Use Refresh to check again."}},
      {"update_codex",
       std::nullopt,
       rec("0.40.0", ""),
       {"verification_failed",
        "Codex update finished, but Tarnwick couldn't verify the selected installation. Use Refresh to check again."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SetupFeedbackFor("Codex", c.op, c.after ? &*c.after : nullptr, c.baseline), c.want) << c.want.message;
  }
  EXPECT_EQ(InstallationMethodDisplay("official"), "official installer");
}

// --- sign-in ---

TEST_F(SetupTest, AssistedSignInHoldsTheGateAndConfirmsTheResult) {
  auto owner = Start(true);
  std::atomic<bool> finish{false};
  codex_->authenticate = [&](const base::Context& ctx, const std::string& path, const std::string& provider,
                             const invokers::SignInInteraction& io) {
    EXPECT_EQ(path, codex_path_);
    io.notify({"Enter the code", "https://example.test/device", "WXYZ-0000", ""});
    while (!finish) {
      if (ctx.Err()) return ctx.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return base::Error();
  };
  codex_->probe = [](const base::Context&, const std::string&) { return base::Result<bool>(false); };
  SignInState first = MUST(owner->StartCodexSignIn());
  EXPECT_EQ(first.message, "Starting Codex sign-in\u2026");
  EXPECT_THAT(owner->StartCodexSignIn().error(), ErrorIs(&clis::kErrCLIBusy));
  EXPECT_THAT(owner->StartJob(ctx_, "update_codex").error(), ErrorIs(&clis::kErrCLIBusy));
  ASSERT_TRUE(Eventually([&] { return MUST(owner->CodexSignIn(first.id)).code == "WXYZ-0000"; }));
  finish = true;
  SignInState done;
  ASSERT_TRUE(Eventually([&] {
    done = MUST(owner->CodexSignIn(first.id));
    return done.status != "running";
  }));
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.message,
            "Codex completed sign-in, but Tarnwick could not confirm it. Select Refresh to check its current state.");
  EXPECT_EQ(Find(owner->LastVersions(), "codex")->auth_status, "unauthenticated");
  // The change ended with the attempt.
  EXPECT_THAT(owner->RefreshAll(ctx_).error, IsOk());

  // Cancelling ends the flow and returns once it has.
  finish = false;
  SignInState second = MUST(owner->StartCodexSignIn());
  ASSERT_THAT(owner->CancelCodexSignIn(second.id), IsOk());
  EXPECT_EQ(MUST(owner->CodexSignIn(second.id)).status, "canceled");
  EXPECT_THAT(owner->CodexSignIn(first.id).error(), ErrorText("This sign-in is no longer available. Start again"));
}

TEST_F(SetupTest, SignInRefusals) {
  auto bare = bin_.CLI("opencode");
  bin_.AddCLI("opencode", "1.0.0");
  registry_->Register(MakeFake<Describes, Installs, Versions, Pins, Probes>(bare));
  auto unsealed = Start(false);
  EXPECT_THAT(unsealed->SignInCommand("opencode").error(), ErrorText("setup: opencode does not support sign in"));
  EXPECT_THAT(unsealed->StartPiSignIn("anthropic").error(), ErrorText("This Pi provider is not supported"));
  EXPECT_THAT(unsealed->StartCodexSignIn().error(),
              ErrorText("Enable Codex and select its installation in Settings before signing in"));
  // Before sealing, the terminal command uses the one installation found.
  EXPECT_EQ(MUST(unsealed->SignInCommand("codex")), codex_path_ + " login");
  EXPECT_THAT(unsealed->SignInCommand("claude").error(),
              ErrorText("setup: claude has no resolved installation; cannot sign in"));
  unsealed.reset();
  jobs_sub_.Reset();

  auto owner = Start(true);
  EXPECT_THAT(owner->StartPiSignIn("openrouter").error(),
              ErrorText("Enable Pi and select its installation in Settings before signing in"));
  EXPECT_THAT(owner->ProviderSignInCommand("codex", "openrouter").error(),
              ErrorText("setup: codex does not offer Provider-scoped sign-in"));
  EXPECT_EQ(MUST(owner->SignInCommand("codex")), codex_path_ + " login");
  EXPECT_THAT(owner->SignInCommand("claude").error(),
              ErrorText("setup: enable claude and choose its installation in Settings before signing in"));
  // Still free: nothing was left holding the gate.
  EXPECT_THAT(owner->RefreshAll(ctx_).error, IsOk());
}

// --- sign-in checks ---

TEST_F(SetupTest, CheckAuthenticationDefersWhileAJobRuns) {
  auto owner = Start(true);
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  std::vector<std::vector<VersionInfo>> published;
  std::mutex pub_mu;
  base::Registration sub = owner->Subscribe([&](const std::vector<VersionInfo>& v) {
    std::lock_guard<std::mutex> lock(pub_mu);
    published.push_back(v);
  });

  auto [checked, err] = owner->CheckAuthentication(ctx_, "codex");
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(checked.auth_status, "authenticated");
  {
    std::lock_guard<std::mutex> lock(pub_mu);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(Find(published[0], "codex")->auth_status, "authenticated") << "a signed-in CLI is re-checked quietly";
  }

  Plan(*codex_, {{"slow", "sleep 30", false}});
  std::string id = MUST(owner->StartJob(ctx_, "update_codex"));
  auto [deferred, derr] = owner->CheckAuthentication(ctx_, "codex");
  EXPECT_THAT(derr, IsOk());
  EXPECT_TRUE(deferred.authentication_check_deferred);
  EXPECT_EQ(deferred.auth_status, "authenticated");
  EXPECT_THAT(owner->CheckAuthentication(ctx_, "gemini").error, ErrorText("setup: unknown CLI \"gemini\""));
  ASSERT_THAT(owner->CancelJob(id), IsOk());
  EXPECT_TRUE(owner->Wait(std::chrono::seconds(10)));

  EXPECT_THAT(owner->CheckAuthentication(ctx_, "claude").error,
              ErrorText("setup: enable claude and choose its installation in Settings before checking sign-in"));
}

TEST_F(SetupTest, AutoAuthProbeBeforeSealing) {
  auto owner = Start(false);
  int probes = codex_->probes;
  ASSERT_THAT(owner->AutoAuthProbe(ctx_), IsOk());
  EXPECT_EQ(codex_->probes, probes + 1);
  EXPECT_EQ(Find(owner->LastVersions(), "codex")->auth_status, "authenticated");
  // Checked once: the next automatic probe leaves it alone.
  ASSERT_THAT(owner->AutoAuthProbe(ctx_), IsOk());
  EXPECT_EQ(codex_->probes, probes + 1);
}

}  // namespace
}  // namespace domain::providers
