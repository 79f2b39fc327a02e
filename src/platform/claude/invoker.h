#pragma once
// The Claude Code adapter: one turn is one `claude` child in print mode. Tool-using turns
// (roles "agent" and "assistant") called through InvokeStream stream stream-json events, read
// by the stream reader into chunks and the Response; with a permission or question handler the
// child's standard input becomes the control channel. Every other call runs the child with one
// JSON document as its output. Cost per turn comes from the CLI's cumulative session figures
// (cost.h). The adapter also answers provider setup: installations, version, sign-in state, the
// terminal sign-in command and setup plans.
//
// The record is never changed after construction and serves any number of turns at once; each
// turn owns its child, pipes and control channel. Turns read the child's output on the
// caller's thread, which is also the thread the chunk handler is called on.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/invokers/contract.h"

namespace platform::claude {

// The Claude Code install script (a setting of the build).
std::string_view InstallScriptURL();

struct Options {
  // The executable: a bare name is looked up on the child's search path.
  std::string bin = "claude";
  // Used when neither the request nor `timeout_fn` gives a time-out; zero means none.
  base::Duration default_timeout{0};
  // The application's agent time-out setting, read at every turn.
  std::function<base::Duration()> timeout_fn;
  // The settings flag for the user's Claude connectors, read at every turn.
  std::function<bool()> connectors_enabled_fn;
  // Use the user's own Claude configuration instead of the app-managed one. The application
  // never sets it.
  bool inherit_home = false;

  // Time-outs, the stop grace, pipe abandonment and chunk times run on this clock (null: the
  // real clock).
  base::Clock* clock = nullptr;
  // The base of every child environment (null: the user's login-shell environment).
  std::function<std::vector<std::string>()> user_env;
};

class Invoker final : public invokers::Streamer,
                      public invokers::CLIDescriber,
                      public invokers::BinaryLocator,
                      public invokers::InstallationResolver,
                      public invokers::ExecutablePinner,
                      public invokers::VersionInspector,
                      public invokers::AuthenticationProber,
                      public invokers::SignInCommander,
                      public invokers::SetupPlanner {
 public:
  explicit Invoker(Options options = {});

  // Errors: "invokers/claude: empty Model" / "empty Prompt", "claude: resolve configuration
  // home: %w", "claude: prepare configuration home: %w", the cost snapshot's, on a streamed
  // turn "invokers/claude: stdin pipe: %w" / "stdout pipe: %w", "invokers/claude: start: %w",
  // "invokers/claude: send prompt: %w"; a failed CLI run as ExitError builds it
  // (possibly a SessionMissingError, or an AuthenticationError when the model API refused the
  // credentials); "invokers/claude: parse stream: %w" / "parse: %w" or a context-window error.
  // Failures after the start come with the response read so far.
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override;
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override;
  std::string Name() const override { return "claude"; }
  bool SupportsAgentRole() const override { return true; }

  invokers::CLIInfo CLIInfo() const override;
  std::vector<invokers::Installation> ResolveInstallations() const override;
  std::optional<std::string> ResolveBinary() const override;
  std::shared_ptr<invokers::Invoker> WithExecutable(const std::string& path) const override;
  base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path) override;
  // Runs "auth status --json" (30 s limit). Errors: the context's, "claude auth status: %w",
  // "claude auth status returned an invalid response"; a sign-in failure is (false, no error).
  base::Result<bool> ProbeAuthentication(const base::Context& ctx, const std::string& path) override;
  base::Result<std::string> SignInCommand(const std::string& path) const override;
  std::optional<std::vector<invokers::SetupStep>> SetupPlan(const invokers::SetupOperation& op,
                                                            const invokers::Installation& inst) const override;

  // The app-managed configuration home, created with mode 0700; empty when the user's own is
  // inherited.
  base::Result<std::string> ManagedHome() const;
  // The child environment: the login-shell environment with `overrides` and the managed home.
  base::Result<std::vector<std::string>> Environment(std::map<std::string, std::string> overrides) const;

  const Options& options() const { return options_; }

 private:
  base::Clock& clock() const;
  // The installations of `name` on the login-shell search path (the injected environment's,
  // when there is one).
  std::vector<invokers::Installation> Installations(std::string_view name) const;
  std::string Command(std::string_view name) const;
  invokers::Outcome Stream(const base::Context& ctx, const invokers::Request& req,
                           const invokers::StreamHandler& on_chunk);
  invokers::Outcome OneShot(const base::Context& ctx, const invokers::Request& req);

  const Options options_;
};

}  // namespace platform::claude
