#pragma once
// Tests of Profile distribution: definition owners that keep one Agent in memory, and the
// scripted account server's describer of real packages.

#include <string>
#include <vector>

#include "domain/profiles/distribution.h"
#include "domain/profiles/public/install.h"
#include "domain/profiles/public/package/install.h"
#include "domain/profiles/public/package/test_package.h"
#include "platform/accountapi/testing/account_server.h"

namespace domain::profiles::testing {

namespace pkgt = package::testing;
namespace scripted = platform::accountapi::testing;

// The Agents' side: Agent main with its identity files, as capture and install see them.
struct Agents : AgentDefinitionOwner {
  std::string memory = "# Memory\n";
  base::Result<package::AgentDefinitions> CaptureProfileDefinition(const ID&) const override {
    package::AgentDefinitions d;
    d.agents = {package::AgentDefinition{"main", "Main", "personal"}};
    d.directory = {package::DirectoryItem{"agent", "main"}};
    d.files = {
        {"agents/main/AGENTS.md", "# Working notes\n", 0644},
        {"agents/main/MEMORY.md", memory, 0644},
        {"agents/main/SOUL.md", "# Soul\n", 0644},
        {"agents/main/agent.json", pkgt::AgentJSON("main", "Main"), 0644},
        {"groups/order.json", pkgt::OrderJSON(d.directory), 0600},
    };
    return d;
  }
  base::Result<package::ProfileStructure> ReadProfileStructure(const Scope&) const override {
    return package::ProfileStructure{};
  }
  base::Error PrepareUpdatedAgents(const Scope&, const std::vector<std::string>&) const override { return {}; }
  base::Result<package::InstalledAgents> InstallProfileDefinition(const base::Context&,
                                                                  const AgentInstall& in) override {
    package::InstalledAgents out;
    for (const package::DefinitionFile& f : in.definitions.files) {
      TRY(package::InstallPackageFile(in.stage.root, f.path, f.content, f.mode));
    }
    for (const package::AgentDefinition& a : in.definitions.agents) out.ids.push_back(a.id);
    return out;
  }
};

struct Skills : SkillDefinitionOwner {
  base::Result<package::SkillDefinitions> CaptureProfileDefinition(const std::string&,
                                                                   const std::vector<std::string>&) override {
    return package::SkillDefinitions{};
  }
  base::Result<std::string> DescribeProfileSkill(std::string_view) override { return std::string(); }
  base::Result<std::vector<package::DefinitionFile>> EncodeProfileSkillState(const package::SkillState&,
                                                                             const Scope&) override {
    return std::vector<package::DefinitionFile>{};
  }
  base::Result<package::SkillState> ReadProfileSkillState(const Scope&) override { return package::SkillState{}; }
  base::Error InstallProfileDefinition(const base::Context&, const SkillDefinitionInstall&) override { return {}; }
};

// The server describes what it receives by decoding it as a Profile package.
inline base::Result<scripted::Described> DescribePackage(const std::string& archive) {
  package::Package pkg = TRY(package::DecodePackageArchive(archive));
  scripted::Described d;
  d.package_format = pkg.format_version;
  d.presentation = WirePresentation(pkg.presentation);
  d.manifest_json = TRY(base::json::Marshal(pkg.manifest));
  d.content_digest = pkg.manifest.content_digest;
  return d;
}

}  // namespace domain::profiles::testing
