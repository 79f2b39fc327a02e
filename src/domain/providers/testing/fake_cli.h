#pragma once
// Fake provider CLIs for tests: shell scripts in a folder that stands in for the search path,
// behind adapters whose capabilities are chosen one by one.
//
//   FakeBin bin;                                           // a temporary folder
//   std::string path = bin.AddCLI("claude", "2.1.0 (Claude Code)");
//   auto cli = bin.CLI("claude");                          // behaviour shared by its adapters
//   auto adapter = MakeFake<Installs, Versions, Pins, Describes>(cli);
//   registry.Register(adapter);
//
// An adapter offers exactly the capabilities named in its type (callers find them with
// invokers::Offers), so a test can show what the providers do without one. Installations are
// looked up in the kit's folders, never on the login-shell PATH; versions come from running the
// script with --version, as the real adapters do.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/testing/temp_dir.h"
#include "platform/invokers/contract.h"

namespace domain::providers::testing {

namespace invokers = platform::invokers;

// The behaviour of one fake CLI; every adapter made for it shares this record.
struct FakeCLI {
  std::string name;
  std::string search_path;  // colon-separated folders searched for `name`
  std::string display_name;
  std::string npm_package;
  bool supports_agent_role = true;
  // The 5 s limit of the --version run runs on it; null: the real clock.
  base::Clock* version_clock = nullptr;
  // A turn; `bin` is the pinned executable (empty when unpinned). Default: text "ok".
  std::function<invokers::Outcome(const base::Context&, const invokers::Request&, const std::string& bin)> invoke;
  // The sign-in probe. Default: signed in.
  std::function<base::Result<bool>(const base::Context&, const std::string& path)> probe;
  std::vector<invokers::AuthenticationProvider> providers;
  // Default: signed in to every provider.
  std::function<base::Result<bool>(const base::Context&, const std::string& path, const std::string& provider)>
      provider_probe;
  // Default: no offerings.
  std::function<base::Result<std::vector<invokers::ModelOffering>>(const base::Context&, const std::string& path)>
      models;

  // The setup plan. Default: one step running "true".
  std::function<std::optional<std::vector<invokers::SetupStep>>(const invokers::SetupOperation& op,
                                                                const invokers::Installation& inst)>
      plan;
  // The assisted sign-in flow. Default: succeeds at once.
  std::function<base::Error(const base::Context&, const std::string& path, const std::string& provider,
                            const invokers::SignInInteraction& io)>
      authenticate;
  // The terminal sign-in command of `path` (and `provider`, for provider sign-in).
  std::function<base::Result<std::string>(const std::string& path, const std::string& provider)> sign_in_command;

  std::atomic<int> invocations{0};
  std::atomic<int> version_runs{0};
  std::atomic<int> probes{0};
  std::mutex mu;
  std::vector<std::string> retired;  // guarded by mu
};

// One folder of fake executables.
class FakeBin {
 public:
  FakeBin();
  const std::string& dir() const { return dir_; }
  // Writes `dir/<name>`: with "--version" it prints `version_output` and exits 0, otherwise it
  // exits 1. Returns the path.
  std::string AddCLI(const std::string& name, const std::string& version_output, const std::string& folder = "");
  // Writes an executable shell script with `body` after the "#!/bin/sh" line.
  std::string AddScript(const std::string& name, const std::string& body, const std::string& folder = "");
  // A new behaviour record for `name`, searching this bin's folder (and the extra folders).
  std::shared_ptr<FakeCLI> CLI(const std::string& name, const std::vector<std::string>& extra_folders = {});
  // A folder below the bin, made on first use.
  std::string Folder(const std::string& name);

 private:
  base::testing::TempDir temp_;
  std::string dir_;
};

// --- capabilities, one mixin each ---

template <class Self>
class Describes : public invokers::CLIDescriber {
 public:
  invokers::CLIInfo CLIInfo() const override;
};
template <class Self>
class Installs : public invokers::InstallationResolver {
 public:
  std::vector<invokers::Installation> ResolveInstallations() const override;
};
template <class Self>
class Locates : public invokers::BinaryLocator {
 public:
  std::optional<std::string> ResolveBinary() const override;
};
template <class Self>
class Versions : public invokers::VersionInspector {
 public:
  base::Result<std::string> InspectVersion(const base::Context& ctx, const std::string& path) override;
};
template <class Self>
class Pins : public invokers::ExecutablePinner {
 public:
  std::shared_ptr<invokers::Invoker> WithExecutable(const std::string& path) const override;
};
template <class Self>
class Probes : public invokers::AuthenticationProber {
 public:
  base::Result<bool> ProbeAuthentication(const base::Context& ctx, const std::string& path) override;
};
template <class Self>
class ProviderProbes : public invokers::ProviderAuthenticationProber {
 public:
  std::vector<invokers::AuthenticationProvider> AuthenticationProviders() const override;
  base::Result<bool> ProbeProviderAuthentication(const base::Context& ctx, const std::string& path,
                                                 const std::string& provider) override;
};
template <class Self>
class Models : public invokers::ModelQuerier {
 public:
  base::Result<std::vector<invokers::ModelOffering>> QueryModels(const base::Context& ctx,
                                                                 const std::string& path) override;
};
template <class Self>
class Plans : public invokers::SetupPlanner {
 public:
  std::optional<std::vector<invokers::SetupStep>> SetupPlan(const invokers::SetupOperation& op,
                                                            const invokers::Installation& inst) const override;
};
template <class Self>
class Retires : public invokers::ExecutableRetirer {
 public:
  base::Error RetireExecutable(const std::string& path) override;
};
template <class Self>
class Authenticates : public invokers::ProviderAuthenticator {
 public:
  base::Error Authenticate(const base::Context& ctx, const std::string& path, const std::string& provider,
                           const invokers::SignInInteraction& io) override {
    FakeCLI& c = static_cast<Self*>(this)->cli();
    return c.authenticate ? c.authenticate(ctx, path, provider, io) : base::Error();
  }
};
template <class Self>
class SignsIn : public invokers::SignInCommander {
 public:
  base::Result<std::string> SignInCommand(const std::string& path) const override {
    const FakeCLI& c = static_cast<const Self*>(this)->cli();
    if (!c.sign_in_command) return path + " login";
    return c.sign_in_command(path, "");
  }
};
template <class Self>
class SignsInProviders : public invokers::ProviderSignInCommander {
 public:
  base::Result<std::string> ProviderSignInCommand(const std::string& path, const std::string& provider) const override {
    const FakeCLI& c = static_cast<const Self*>(this)->cli();
    if (!c.sign_in_command) return "Run " + path + " and sign in to " + provider;
    return c.sign_in_command(path, provider);
  }
};
// Makes the adapter a Streamer: each turn's text also arrives as one "text" chunk.
template <class Self>
class Streams : public invokers::Streamer {
 public:
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override;
  invokers::Outcome InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                 const invokers::StreamHandler& on_chunk) override;
  std::string Name() const override;
  bool SupportsAgentRole() const override;
};

// The plain Invoker of an adapter without Streams.
template <class Self>
class Plain : public invokers::Invoker {
 public:
  invokers::Outcome Invoke(const base::Context& ctx, const invokers::Request& req) override;
  std::string Name() const override;
  bool SupportsAgentRole() const override;
};

struct Unused {};
template <template <class> class... Caps>
inline constexpr bool kStreams = (std::is_same_v<Caps<Unused>, Streams<Unused>> || ...);

template <template <class> class... Caps>
class Fake final : public std::conditional_t<kStreams<Caps...>, Unused, Plain<Fake<Caps...>>>,
                   public Caps<Fake<Caps...>>... {
 public:
  Fake(std::shared_ptr<FakeCLI> cli, std::string bin) : cli_(std::move(cli)), bin_(std::move(bin)) {}
  FakeCLI& cli() const { return *cli_; }
  const std::shared_ptr<FakeCLI>& shared_cli() const { return cli_; }
  // The pinned executable; empty for the registered adapter.
  const std::string& bin() const { return bin_; }

 private:
  std::shared_ptr<FakeCLI> cli_;
  std::string bin_;
};

template <template <class> class... Caps>
std::shared_ptr<Fake<Caps...>> MakeFake(std::shared_ptr<FakeCLI> cli, std::string bin = "") {
  return std::make_shared<Fake<Caps...>>(std::move(cli), std::move(bin));
}

// --- what the mixins do (non-template parts in fake_cli.cc) ---

namespace internal {
invokers::Outcome RunTurn(FakeCLI& cli, const base::Context& ctx, const invokers::Request& req, const std::string& bin);
std::vector<invokers::Installation> Installations(const FakeCLI& cli);
base::Result<std::string> RunVersion(FakeCLI& cli, const base::Context& ctx, const std::string& path);
base::Result<bool> Probe(FakeCLI& cli, const base::Context& ctx, const std::string& path);
base::Result<bool> ProbeProvider(FakeCLI& cli, const base::Context& ctx, const std::string& path,
                                 const std::string& provider);
base::Result<std::vector<invokers::ModelOffering>> QueryModels(FakeCLI& cli, const base::Context& ctx,
                                                               const std::string& path);
std::optional<std::vector<invokers::SetupStep>> Plan(const FakeCLI& cli, const invokers::SetupOperation& op,
                                                     const invokers::Installation& inst);
}  // namespace internal

template <class Self>
invokers::CLIInfo Describes<Self>::CLIInfo() const {
  const FakeCLI& c = static_cast<const Self*>(this)->cli();
  return {c.display_name.empty() ? c.name : c.display_name, c.npm_package};
}
template <class Self>
std::vector<invokers::Installation> Installs<Self>::ResolveInstallations() const {
  return internal::Installations(static_cast<const Self*>(this)->cli());
}
template <class Self>
std::optional<std::string> Locates<Self>::ResolveBinary() const {
  auto found = internal::Installations(static_cast<const Self*>(this)->cli());
  if (found.empty()) return std::nullopt;
  return found.front().path;
}
template <class Self>
base::Result<std::string> Versions<Self>::InspectVersion(const base::Context& ctx, const std::string& path) {
  return internal::RunVersion(static_cast<Self*>(this)->cli(), ctx, path);
}
template <class Self>
std::shared_ptr<invokers::Invoker> Pins<Self>::WithExecutable(const std::string& path) const {
  return std::make_shared<Self>(static_cast<const Self*>(this)->shared_cli(), path);
}
template <class Self>
base::Result<bool> Probes<Self>::ProbeAuthentication(const base::Context& ctx, const std::string& path) {
  return internal::Probe(static_cast<Self*>(this)->cli(), ctx, path);
}
template <class Self>
std::vector<invokers::AuthenticationProvider> ProviderProbes<Self>::AuthenticationProviders() const {
  return static_cast<const Self*>(this)->cli().providers;
}
template <class Self>
base::Result<bool> ProviderProbes<Self>::ProbeProviderAuthentication(const base::Context& ctx, const std::string& path,
                                                                     const std::string& provider) {
  return internal::ProbeProvider(static_cast<Self*>(this)->cli(), ctx, path, provider);
}
template <class Self>
base::Result<std::vector<invokers::ModelOffering>> Models<Self>::QueryModels(const base::Context& ctx,
                                                                             const std::string& path) {
  return internal::QueryModels(static_cast<Self*>(this)->cli(), ctx, path);
}
template <class Self>
std::optional<std::vector<invokers::SetupStep>> Plans<Self>::SetupPlan(const invokers::SetupOperation& op,
                                                                       const invokers::Installation& inst) const {
  return internal::Plan(static_cast<const Self*>(this)->cli(), op, inst);
}
template <class Self>
base::Error Retires<Self>::RetireExecutable(const std::string& path) {
  FakeCLI& c = static_cast<Self*>(this)->cli();
  std::lock_guard<std::mutex> lock(c.mu);
  c.retired.push_back(path);
  return {};
}
template <class Self>
invokers::Outcome Streams<Self>::Invoke(const base::Context& ctx, const invokers::Request& req) {
  auto* self = static_cast<Self*>(this);
  return internal::RunTurn(self->cli(), ctx, req, self->bin());
}
template <class Self>
invokers::Outcome Streams<Self>::InvokeStream(const base::Context& ctx, const invokers::Request& req,
                                              const invokers::StreamHandler& on_chunk) {
  invokers::Outcome out = Invoke(ctx, req);
  if (on_chunk && !out.response.text.empty()) {
    invokers::StreamChunk chunk;
    chunk.kind = std::string(invokers::kChunkText);
    chunk.text = out.response.text;
    on_chunk(chunk);
  }
  return out;
}
template <class Self>
std::string Streams<Self>::Name() const {
  return static_cast<const Self*>(this)->cli().name;
}
template <class Self>
bool Streams<Self>::SupportsAgentRole() const {
  return static_cast<const Self*>(this)->cli().supports_agent_role;
}
template <class Self>
invokers::Outcome Plain<Self>::Invoke(const base::Context& ctx, const invokers::Request& req) {
  auto* self = static_cast<Self*>(this);
  return internal::RunTurn(self->cli(), ctx, req, self->bin());
}
template <class Self>
std::string Plain<Self>::Name() const {
  return static_cast<const Self*>(this)->cli().name;
}
template <class Self>
bool Plain<Self>::SupportsAgentRole() const {
  return static_cast<const Self*>(this)->cli().supports_agent_role;
}

}  // namespace domain::providers::testing
