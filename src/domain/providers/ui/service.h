#pragma once
// The setup UI binding service ("providers.SetupService"): the web UI's road to the Providers
// Owner for CLI versions and sign-in states, install and update jobs, the first-launch CLI
// choice, Codex and Pi sign-in, and whether the built-in assistant can reply. It keeps no
// state beyond its three subscriptions, through which the Owner's changes reach the UI as
// "setup:status", "setup:job:status" and "providers:launch" (only between start-up and
// shut-down of the window framework).
//
// Every call that makes the Owner work runs on a fresh background context: a browser that
// goes away does not cancel a check, a job or a launch step half-way.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "domain/onboarding/public/onboarding.h"
#include "domain/providers/owner.h"
#include "platform/webapp/runtime/event.h"

namespace domain::providers::ui {

namespace runtime = platform::webapp::runtime;

inline constexpr runtime::EventType<std::vector<VersionInfo>> kEventStatus{"setup:status"};
inline constexpr runtime::EventType<JobStatusEvent> kEventJobStatus{"setup:job:status"};
inline constexpr runtime::EventType<LaunchState> kEventLaunch{"providers:launch"};

struct CheckVersionsRequest {
  bool force = false;
};
TW_JSON_FIELDS(CheckVersionsRequest, base::json::Field("force", &CheckVersionsRequest::force))

struct CLIRequest {
  std::string cli;
  std::string provider;
};
TW_JSON_FIELDS(CLIRequest, base::json::Field("cli", &CLIRequest::cli),
               base::json::OmitEmpty("provider", &CLIRequest::provider))

struct StartJobRequest {
  std::string op;
};
TW_JSON_FIELDS(StartJobRequest, base::json::Field("op", &StartJobRequest::op))

struct SetCLIEnabledRequest {
  std::string cli;
  bool enabled = false;
};
TW_JSON_FIELDS(SetCLIEnabledRequest, base::json::Field("cli", &SetCLIEnabledRequest::cli),
               base::json::Field("enabled", &SetCLIEnabledRequest::enabled))

struct SelectInstallationRequest {
  std::string cli;
  std::string path;
};
TW_JSON_FIELDS(SelectInstallationRequest, base::json::Field("cli", &SelectInstallationRequest::cli),
               base::json::Field("path", &SelectInstallationRequest::path))

struct CodexSignInRequest {
  std::string id;
};
TW_JSON_FIELDS(CodexSignInRequest, base::json::Field("id", &CodexSignInRequest::id))

struct StartPiSignInRequest {
  std::string provider;
};
TW_JSON_FIELDS(StartPiSignInRequest, base::json::Field("provider", &StartPiSignInRequest::provider))

struct PiSignInRequest {
  std::string id;
};
TW_JSON_FIELDS(PiSignInRequest, base::json::Field("id", &PiSignInRequest::id))

struct ReplyPiSignInRequest {
  std::string id;
  std::string prompt_id;
  std::string value;
};
TW_JSON_FIELDS(ReplyPiSignInRequest, base::json::Field("id", &ReplyPiSignInRequest::id),
               base::json::Field("promptID", &ReplyPiSignInRequest::prompt_id),
               base::json::Field("value", &ReplyPiSignInRequest::value))

struct SignInCommandResponse {
  std::string command;
};
TW_JSON_FIELDS(SignInCommandResponse, base::json::Field("command", &SignInCommandResponse::command))

struct AssistantReadiness {
  bool ready = false;
  std::string reason;
  friend bool operator==(const AssistantReadiness&, const AssistantReadiness&) = default;
};
TW_JSON_FIELDS(AssistantReadiness, base::json::Field("ready", &AssistantReadiness::ready),
               base::json::Field("reason", &AssistantReadiness::reason))

// Whether the built-in assistant can reply now; served by the conversations.
class AssistantReadinessSource {
 public:
  virtual ~AssistantReadinessSource() = default;
  virtual base::Result<ui::AssistantReadiness> AssistantReadiness() = 0;
};

class SetupService {
 public:
  struct Options {
    // The Agent registry the onboarding state is computed from; absent: no Agents.
    onboarding::AgentTypeLister agents;
    AssistantReadinessSource* assistant = nullptr;  // absent: always ready
    // Opens the user's terminal with a shell; absent: the terminal launcher.
    std::function<base::Error()> open_shell;
    base::Duration drain = std::chrono::seconds(15);
  };

  // `owner` outlives the service. Subscribes to the Owner at once.
  SetupService(Owner& owner, runtime::Emitter emit, Options options);
  ~SetupService();
  SetupService(const SetupService&) = delete;
  SetupService& operator=(const SetupService&) = delete;

  base::Result<std::vector<VersionInfo>> CheckVersions(const CheckVersionsRequest& request);
  std::vector<VersionInfo> LastVersions();
  base::Result<std::vector<VersionInfo>> RefreshAll();
  // The provider of the request is not passed on: a CLI is checked as a whole.
  base::Result<VersionInfo> CheckAuthentication(const CLIRequest& request);
  base::Error AutoAuthProbe();
  bool NeedsSignIn(const SignInFailure& request);
  base::Result<SignInCommandResponse> GetSignInCommand(const CLIRequest& request);
  base::Error OpenTerminal(const base::Context& ctx);  // native window only

  base::Result<std::string> StartJob(const StartJobRequest& request);
  base::Result<Job> GetJob(const std::string& id);
  base::Error CancelJob(const std::string& id);
  base::Error OpenJobInTerminal(const base::Context& ctx, const std::string& id);  // native window only

  LaunchState GetLaunchState();
  base::Result<LaunchState> RetryLaunch();
  base::Result<LaunchState> ContinueLaunch();
  base::Result<LaunchState> SetCLIEnabled(const SetCLIEnabledRequest& request);
  base::Result<LaunchState> SelectLaunchInstallation(const SelectInstallationRequest& request);
  base::Result<LaunchState> ResetLaunchState();
  base::Result<onboarding::State> OnboardingState();
  base::Result<ui::AssistantReadiness> AssistantReadiness();

  // Codex's sign-in: the caller must be known (the window or a browser session).
  base::Result<SignInState> StartCodexSignIn(const base::Context& ctx);
  base::Result<SignInState> CodexSignIn(const base::Context& ctx, const CodexSignInRequest& request);
  base::Error CancelCodexSignIn(const base::Context& ctx, const CodexSignInRequest& request);
  base::Result<SignInState> StartPiSignIn(const StartPiSignInRequest& request);
  base::Result<SignInState> PiSignIn(const PiSignInRequest& request);
  base::Error ReplyPiSignIn(const ReplyPiSignInRequest& request);
  base::Error CancelPiSignIn(const PiSignInRequest& request);

  // Window-framework hooks: events flow between the two. Shut-down drops the subscriptions,
  // then lets the running job and sign-in end (at most the drain time).
  base::Error ServiceStartup(const base::Context& ctx);
  base::Error ServiceShutdown();

 private:
  template <class T>
  void Emit(const runtime::EventType<T>& type, const T& payload) EXCLUDES(mu_);

  Owner& owner_;
  const runtime::Emitter emit_;
  const Options options_;
  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool shut_down_ GUARDED_BY(mu_) = false;
  base::Registration versions_ GUARDED_BY(mu_);
  base::Registration jobs_ GUARDED_BY(mu_);
  base::Registration launch_ GUARDED_BY(mu_);
};

}  // namespace domain::providers::ui
