/*
 * Builds a temporary folder of shell scripts that stand in for provider CLIs, and supplies the
 * default behaviour the adapter templates in the header forward to. FakeBin writes the scripts and
 * hands out a FakeCLI record whose search path points at them. The functions in `internal` take
 * that record, count turns, version runs and probes in its atomic counters, then call the hook a
 * test has set or fall back to a fixed success.
 */
#include "domain/providers/testing/fake_cli.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/process/process.h"
#include "platform/invokers/cli.h"

namespace domain::providers::testing {

// `temp_` is declared before `dir_` in the class, so the temporary folder exists by the time Join
// is called on it.
FakeBin::FakeBin() : dir_(temp_.Join("bin")) { std::filesystem::create_directories(dir_); }

std::string FakeBin::Folder(const std::string& name) {
  std::string path = dir_ + "/" + name;
  // Succeeds when the folder already exists, so asking twice for one name gives the same path.
  std::filesystem::create_directories(path);
  return path;
}

std::string FakeBin::AddScript(const std::string& name, const std::string& body, const std::string& folder) {
  std::string dir = folder.empty() ? dir_ : Folder(folder);
  std::string path = dir + "/" + name;
  // Written to a new name and moved into place, so a script never runs while half written.
  std::string tmp = path + ".tmp";
  // The mode is set while the file still has its ".tmp" name, so the final name never shows a
  // script that cannot be run.
  base::testing::WriteFileOrDie(tmp, "#!/bin/sh\n" + body);
  ::chmod(tmp.c_str(), 0755);
  // Replaces an earlier script of the same name, which lets a test change a CLI's version midway.
  std::filesystem::rename(tmp, path);
  return path;
}

std::string FakeBin::AddCLI(const std::string& name, const std::string& version_output, const std::string& folder) {
  std::string quoted;
  for (char c : version_output) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
      // escaped quote and reopens it: it's becomes it'\''s.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return AddScript(name, "if [ \"$1\" = --version ]; then printf '%s\\n' '" + quoted + "'; exit 0; fi\nexit 1\n",
                   folder);
}

std::shared_ptr<FakeCLI> FakeBin::CLI(const std::string& name, const std::vector<std::string>& extra_folders) {
  auto cli = std::make_shared<FakeCLI>();
  cli->name = name;
  cli->search_path = dir_;
  // The bin's own folder comes first, then the extras in the order given: {"a", "b"} yields
  // "<dir>:<dir>/a:<dir>/b".
  for (const std::string& f : extra_folders) cli->search_path += ":" + Folder(f);
  return cli;
}

namespace internal {

invokers::Outcome RunTurn(FakeCLI& cli, const base::Context& ctx, const invokers::Request& req,
                          const std::string& bin) {
  cli.invocations.fetch_add(1, std::memory_order_relaxed);
  if (cli.invoke) return cli.invoke(ctx, req, bin);
  invokers::Outcome out;
  out.response.text = "ok";
  return out;
}

std::vector<invokers::Installation> Installations(const FakeCLI& cli) {
  return invokers::ResolveInstallationsIn(cli.name, cli.search_path);
}

base::Result<std::string> RunVersion(FakeCLI& cli, const base::Context& ctx, const std::string& path) {
  cli.version_runs.fetch_add(1);
  return invokers::InspectVersionWithEnv(ctx, path, base::process::CurrentEnviron(),
                                         cli.version_clock != nullptr ? *cli.version_clock : base::RealClock());
}

base::Result<bool> Probe(FakeCLI& cli, const base::Context& ctx, const std::string& path) {
  cli.probes.fetch_add(1);
  if (cli.probe) return cli.probe(ctx, path);
  return true;
}

base::Result<bool> ProbeProvider(FakeCLI& cli, const base::Context& ctx, const std::string& path,
                                 const std::string& provider) {
  // Shares its counter with Probe, so `probes` is the sum of both kinds.
  cli.probes.fetch_add(1);
  if (cli.provider_probe) return cli.provider_probe(ctx, path, provider);
  return true;
}

base::Result<std::vector<invokers::ModelOffering>> QueryModels(FakeCLI& cli, const base::Context& ctx,
                                                               const std::string& path) {
  if (cli.models) return cli.models(ctx, path);
  return std::vector<invokers::ModelOffering>{};
}

std::optional<std::vector<invokers::SetupStep>> Plan(const FakeCLI& cli, const invokers::SetupOperation& op,
                                                     const invokers::Installation& inst) {
  if (cli.plan) return cli.plan(op, inst);
  // For op "install" and name "claude" the step's first field reads "install claude".
  return std::vector<invokers::SetupStep>{invokers::SetupStep{op + " " + cli.name, "true", false}};
}

}  // namespace internal
}  // namespace domain::providers::testing
