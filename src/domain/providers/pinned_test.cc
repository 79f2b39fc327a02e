// Targets and the installation-pinned invoker: every call passes the CLI gate and runs only
// on the installation fixed for this run.

#include <sys/stat.h>
#include <unistd.h>

#include "base/thread.h"
#include "domain/providers/test_fixture.h"
#include "platform/invokers/errors.h"

namespace domain::providers {
namespace {

namespace invokers = platform::invokers;
using ::testing::ElementsAre;

const std::string kRevalidate =
    "the selected codex installation needs revalidation; use Refresh after restoring or updating it, or choose "
    "another installation in Settings";

class PinnedTest : public ProvidersTest {
 protected:
  void SetUp() override {
    codex_path_ = bin_.AddCLI("codex", "codex-cli 0.177.3");
    codex_ = bin_.CLI("codex");
    registry_->Register(MakeFake<Describes, Installs, Versions, Pins, Probes, Plans>(codex_));  // no streaming
    claude_path_ = bin_.AddCLI("claude", "2.1.347");
    claude_ = AddFullCLI("claude", "");
  }
  std::unique_ptr<Owner> Sealed() {
    WriteChoices(R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" +
                 codex_path_ + R"("},"claude":{"enabled":true,"selected_path":")" + claude_path_ + R"("}}})");
    auto owner = OpenOwner();
    EXPECT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
    return owner;
  }

  std::string codex_path_, claude_path_;
  std::shared_ptr<FakeCLI> codex_, claude_;
};

TEST_F(PinnedTest, WhatATargetResolvesTo) {
  auto unpinnable = bin_.CLI("opencode");
  registry_->Register(MakeFake<Installs>(unpinnable));
  auto owner = OpenOwner();
  EXPECT_EQ(owner->TargetInstallation("gemini").reason, "gemini is not installed");
  Target plain = owner->TargetInstallation("opencode");
  EXPECT_EQ(plain.invoker, registry_->ByName("opencode")) << "an adapter that cannot be pinned is used as it is";
  EXPECT_EQ(plain.reason, "");
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "Tarnwick is still preparing CLI installations");
  EXPECT_EQ(owner->TargetInstallation("codex").invoker, nullptr);

  owner.reset();
  auto sealed = Sealed();
  Target codex = sealed->TargetInstallation("codex");
  EXPECT_EQ(codex.path, codex_path_);
  EXPECT_EQ(codex.reason, "");
  ASSERT_NE(codex.invoker, nullptr);
  EXPECT_EQ(codex.invoker->Name(), "codex");
  EXPECT_TRUE(codex.invoker->SupportsAgentRole());
  EXPECT_EQ(invokers::Offers<invokers::VersionInspector>(codex.invoker), nullptr) << "a pinned invoker only runs turns";

  std::string bound;
  codex_->invoke = [&](const base::Context&, const invokers::Request&, const std::string& bin) {
    bound = bin;
    return invokers::Outcome{};
  };
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, IsOk());
  EXPECT_EQ(bound, codex_path_) << "the call runs the pinned executable";
}

TEST_F(PinnedTest, AChangeNeverRunsUnderARunningTurn) {
  auto owner = Sealed();
  base::Notification entered, finish;
  claude_->invoke = [&](const base::Context&, const invokers::Request&, const std::string&) {
    entered.Notify();
    finish.Wait();
    invokers::Outcome out;
    out.response.text = "done";
    return out;
  };
  Target claude = owner->TargetInstallation("claude");
  std::vector<std::string> chunks;
  base::Thread turn("turn", [&] {
    auto* streamer = dynamic_cast<invokers::Streamer*>(claude.invoker.get());
    invokers::Outcome out =
        streamer->InvokeStream(ctx_, {}, [&](const invokers::StreamChunk& c) { chunks.push_back(c.text); });
    EXPECT_THAT(out.error, IsOk());
  });
  entered.Wait();
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "codex", false).error, ErrorIs(&clis::kErrCLIBusy));
  // A version check (an observation) runs beside turns.
  EXPECT_THAT(owner->CheckVersions(ctx_, false).error, IsOk());
  finish.Notify();
  turn.Join();
  EXPECT_THAT(chunks, ElementsAre("done"));
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "codex", false).error, IsOk());
  EXPECT_EQ(owner->TargetInstallation("codex").reason,
            "codex is disabled or needs an installation choice; configure it in Settings");
}

TEST_F(PinnedTest, ANonStreamingAdapterGivesOneChunk) {
  auto owner = Sealed();
  Target codex = owner->TargetInstallation("codex");
  auto* streamer = dynamic_cast<invokers::Streamer*>(codex.invoker.get());
  ASSERT_NE(streamer, nullptr);
  struct Case {
    std::string text;
    std::vector<invokers::StreamChunk> chunks;
  };
  for (std::string text : {"whole reply", ""}) {
    codex_->invoke = [&](const base::Context&, const invokers::Request&, const std::string&) {
      invokers::Outcome out;
      out.response.text = text;
      return out;
    };
    std::vector<invokers::StreamChunk> chunks;
    invokers::Outcome out =
        streamer->InvokeStream(ctx_, {}, [&](const invokers::StreamChunk& c) { chunks.push_back(c); });
    EXPECT_EQ(out.response.text, text);
    if (text.empty()) {
      EXPECT_TRUE(chunks.empty()) << "an empty reply calls no handler";
    } else {
      ASSERT_EQ(chunks.size(), 1u);
      EXPECT_EQ(chunks[0].kind, "text");
      EXPECT_EQ(chunks[0].text, text);
      EXPECT_EQ(chunks[0].ts, 0);
      EXPECT_FALSE(chunks[0].message_start);
    }
  }
}

TEST_F(PinnedTest, ADeletedExecutableStaysMarkedUntilRevalidated) {
  auto owner = Sealed();
  Target codex = owner->TargetInstallation("codex");
  std::string saved = base::testing::ReadFileOrDie(codex_path_);
  ASSERT_EQ(::unlink(codex_path_.c_str()), 0);
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, ErrorText(kRevalidate));
  base::testing::WriteFileOrDie(codex_path_, saved);
  ASSERT_EQ(::chmod(codex_path_.c_str(), 0755), 0);
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, ErrorText(kRevalidate)) << "the mark outlives the restore";
  EXPECT_EQ(owner->TargetInstallation("codex").reason, kRevalidate);
  EXPECT_EQ(codex_->invocations, 0);
  // A call refused holds no use: changes still go through.
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "claude", true).error, IsOk());

  // Sealing the same path again keeps the mark.
  ASSERT_THAT(owner->PrepareLaunch(ctx_, false).error, IsOk());
  EXPECT_EQ(owner->TargetInstallation("codex").reason, kRevalidate);

  // A refresh that finds it running again with its version clears it.
  auto [versions, err] = owner->RefreshAllInstallations(ctx_, {{"codex", codex_path_}});
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(Find(versions, "codex")->status, "installed");
  EXPECT_EQ(owner->TargetInstallation("codex").reason, "");
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, IsOk());
  EXPECT_GE(env_refreshes_, 1) << "a refresh reads the login environment again";

  // An executable that lost its execute bits counts as gone too.
  ASSERT_EQ(::chmod(codex_path_.c_str(), 0644), 0);
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, ErrorText(kRevalidate));
}

TEST_F(PinnedTest, ABusySessionKeepsTheCLIFromChangingUntilItEnds) {
  auto owner = Sealed();
  auto done = std::make_shared<base::Notification>();
  codex_->invoke = [&](const base::Context&, const invokers::Request&, const std::string&) {
    return invokers::Outcome{{}, base::Error::Make<invokers::SessionBusyError>(done)};
  };
  Target codex = owner->TargetInstallation("codex");
  EXPECT_THAT(codex.invoker->Invoke(ctx_, {}).error, ErrorIs(&invokers::kErrSessionBusy));
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "codex", false).error, ErrorIs(&clis::kErrCLIBusy));
  done->Notify();
  EXPECT_THAT(owner->SetCLIEnabled(ctx_, "codex", false).error, IsOk());
}

TEST_F(PinnedTest, ATurnThatFailsToSignInMarksItsInstallation) {
  auto owner = Sealed();
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  ASSERT_EQ(Find(owner->LastVersions(), "codex")->auth_status, "authenticated");
  base::Error next;
  codex_->invoke = [&](const base::Context&, const invokers::Request&, const std::string&) {
    return invokers::Outcome{{}, next};
  };
  Target codex = owner->TargetInstallation("codex");
  struct Case {
    std::string name;
    base::Error err;
    std::string auth_status;
  };
  const Case cases[] = {
      {"rate limit", base::Error::New("codex: 429 rate limit reached"), "authenticated"},
      {"cancelled", base::Wrap(base::kErrCanceled, "codex: not logged in"), "authenticated"},
      {"sign-in", base::Error::New("codex: Not logged in. Run codex login"), "unauthenticated"},
  };
  for (const Case& c : cases) {
    next = c.err;
    clock_.Advance(1s);
    int64_t auth_checked = Find(owner->LastVersions(), "codex")->auth_checked_at;
    invokers::Request req;
    req.provider = "openai";
    base::Error got = codex.invoker->Invoke(ctx_, req).error;
    EXPECT_EQ(got.Message(), c.err.Message()) << c.name;
    const VersionInfo entry = *Find(owner->LastVersions(), "codex");
    EXPECT_EQ(entry.auth_status, c.auth_status) << c.name;
    EXPECT_EQ(entry.auth_checked_at, auth_checked) << c.name;
    if (c.auth_status == "unauthenticated") {
      const auto* auth = base::As<invokers::AuthenticationError>(got);
      ASSERT_NE(auth, nullptr);
      EXPECT_EQ(auth->provider(), "openai");
      EXPECT_EQ(entry.checked_at, clock_.NowUnixMilli());
      EXPECT_TRUE(entry.auto_check_authentication);
      EXPECT_THAT(ReadSetup(), ::testing::HasSubstr("\"auth_status\": \"unauthenticated\""));
    } else {
      EXPECT_EQ(base::As<invokers::AuthenticationError>(got), nullptr) << c.name;
    }
  }
}

TEST_F(PinnedTest, AMultiProviderFailureMarksOnlyThatProvider) {
  std::string pi_path = bin_.AddCLI("pi", "1.6.0");
  auto pi = bin_.CLI("pi");
  pi->providers = {{"openai-codex", ""}, {"openrouter", ""}};
  registry_->Register(MakeFake<Describes, Installs, Versions, Pins, ProviderProbes, Models, Streams>(pi));
  WriteChoices(R"({"format_version":2,"completed":true,"choices":{"pi":{"enabled":true,"selected_path":")" + pi_path +
               R"("}}})");
  OwnerConfig config = Config();
  config.experimental_pi = true;
  auto owner = OpenOwner(std::move(config));
  ASSERT_EQ(owner->PrepareLaunch(ctx_, false).value.phase, "sealed");
  ASSERT_THAT(owner->ProbeProcessAuthentication(ctx_), IsOk());
  pi->invoke = [](const base::Context&, const invokers::Request&, const std::string&) {
    return invokers::Outcome{{}, base::Error::New("401 Unauthorized: invalid api key")};
  };
  invokers::Request req;
  req.provider = "openrouter";
  base::Error got = owner->TargetInstallation("pi").invoker->Invoke(ctx_, req).error;
  ASSERT_NE(base::As<invokers::AuthenticationError>(got), nullptr);
  const VersionInfo entry = *Find(owner->LastVersions(), "pi");
  EXPECT_EQ(entry.auth_status, "not_checked") << "the record's own state stays";
  EXPECT_EQ(entry.providers[0].auth_status, "authenticated");
  EXPECT_EQ(entry.providers[1].auth_status, "unauthenticated");
}

}  // namespace
}  // namespace domain::providers
