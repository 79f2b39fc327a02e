/*
 * Fills a staged Profile root from a pulled package's definitions, completes the Agent folders an
 * update has written, and reads back how Agents and Groups are nested. An install writes the files
 * first, then bootstraps each declared Agent through a registry and compares the result with its
 * definition. Permission modes are removed before an Agent is bootstrapped: in memory during an
 * install, on disk after an update, where the record is already written. The passes share no state
 * beyond the files under the root.
 */
#include "domain/agents/distribution.h"

#include <sys/stat.h>
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/groups/store.h"
#include "domain/agents/owner.h"
#include "domain/agents/public/registry.h"
#include "domain/agents/scaffold.h"
#include "domain/profiles/public/package/install.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::agents {
namespace {

namespace package = profiles::package;

base::Result<std::string> AgentRoot(std::string_view root, std::string_view id) {
  if (!ValidAgentID(id)) return base::Error::WithCause("agents: invalid id", kErrInvalidAgentID);
  return platform::paths::Join({std::string(root), "agents", std::string(id)});
}

// agents/<id>/agent.json, the record of whatever id.
bool IsAgentRecordPath(std::string_view path) {
  constexpr std::string_view kPrefix = "agents/";
  constexpr std::string_view kSuffix = "/agent.json";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  // What is left between prefix and suffix: "agents/main/agent.json" has 22 characters, and taking
  // off 7 and 11 leaves the 4 of "main". "agents/a/b/agent.json" leaves "a/b" and is no record
  // path.
  std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

base::Error AddEmptyUserFile(std::string_view root, std::string_view id) {
  std::string dir = TRY(AgentRoot(root, id));
  return WriteProfileScaffoldFile(platform::paths::Join({dir, "USER.md"}), "");
}

// Rewrites the Agent's agent.json without permission modes when it holds any; a link or
// anything but a regular file is left alone (the registry reports it).
base::Error DropStoredPermissionModes(std::string_view root, std::string_view id) {
  std::string path = platform::paths::Join({TRY(AgentRoot(root, id)), "agent.json"});
  struct stat st {};
  // lstat reports a link itself where stat would follow it to its target. A missing record is no
  // error, as bootstrap comes after this call.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok()) return {};
  std::string cleaned = WithoutPermissionModes(*data);
  // Equal text means nothing was removed; skipping the write keeps the record's modification time,
  // which the editor counts among the identity times.
  if (cleaned == *data) return {};
  // The mask strips the file type and keeps the permission bits, so a record of 0100644 is
  // replaced by one of 0644.
  return base::Wrap(platform::atomicfile::Write(path, cleaned, st.st_mode & 07777),
                    "agents: drop pulled permission modes");
}

}  // namespace

std::string WithoutPermissionModes(std::string_view agent_json) {
  base::Result<base::json::Value> parsed = base::json::Parse(agent_json);
  if (!parsed.ok() || !parsed->is_object()) return std::string(agent_json);
  base::json::Value* knobs = parsed->Find("knobs");
  if (knobs == nullptr || !knobs->is_object()) return std::string(agent_json);
  auto& members = knobs->as_object();
  size_t before = members.size();
  std::erase_if(members, [](const base::json::Member& m) { return m.key == "permission_modes"; });
  // Returned as it came and not re-encoded, so a compact record keeps its layout and
  // DropStoredPermissionModes sees equal texts.
  if (members.size() == before) return std::string(agent_json);
  base::Result<std::string> text = base::json::MarshalIndent(*parsed, "  ");
  if (!text.ok()) return std::string(agent_json);
  return *text + "\n";
}

base::Result<package::InstalledAgents> Distribution::InstallProfileDefinition(const base::Context&,
                                                                              const profiles::AgentInstall& install) {
  const std::string& root = install.stage.root;
  if (!root.starts_with("/")) return base::Error::New("agents: pulled Profile staging root must be absolute");
  for (std::string_view folder : {"agents", "groups"}) {
    if (base::Error err = platform::filestore::MkdirAll(platform::paths::Join({root, std::string(folder)}), 0755)) {
      return base::Wrapf(err, "agents: scaffold pulled {}: {}", folder, err.Message());
    }
  }
  for (const package::DefinitionFile& f : install.definitions.files) {
    if (!f.path.starts_with("agents/") && !f.path.starts_with("groups/")) {
      return base::Error::New(fmt::format("agents: refused non-Agent portable path {}", base::Quote(f.path)));
    }
    // Every pulled record, declared or not, arrives without the package's permission modes.
    std::string content = IsAgentRecordPath(f.path) ? WithoutPermissionModes(f.content) : f.content;
    TRY(package::InstallPackageFile(root, f.path, content, f.mode));
  }
  // Bootstrap must follow the file writes: it adds a default SOUL.md where none exists, and a
  // packaged one has to be there first to be kept.
  std::shared_ptr<Registry> registry = TRY(NewProfileRegistry(install.stage));
  std::set<std::string> seen;
  package::InstalledAgents out;
  for (const package::AgentDefinition& def : install.definitions.agents) {
    // insert reports false for an id already seen, so a second "main" is refused here, before it
    // is bootstrapped again.
    if (!ValidAgentID(def.id) || def.id == kAssistantID || !seen.insert(def.id).second) {
      return base::Error::New(fmt::format("agents: invalid pulled Agent {}", base::Quote(def.id)));
    }
    Agent a = TRY(registry->EnsureBootstrapped(def.id));
    // A record that names the Agent "Other" fails against a definition that says "Main". Type and
    // knobs are left out of the comparison.
    if (a.id != def.id || a.name != def.name || a.context != def.context || a.role != def.role ||
        a.group != def.group_id || a.display.emoji != def.emoji || a.display.creature != def.creature ||
        a.display.vibe != def.vibe || a.display.avatar != def.avatar || a.display.color != def.color) {
      return base::Error::New(
          fmt::format("agents: pulled Agent {} does not match its definition", base::Quote(def.id)));
    }
    TRY(AddEmptyUserFile(root, def.id));
    out.ids.push_back(def.id);
  }
  // binary_search needs sorted ids; callers also get them in this order, "helper" before "main",
  // whatever the package's.
  std::sort(out.ids.begin(), out.ids.end());
  if (!std::binary_search(out.ids.begin(), out.ids.end(), std::string(kMainID))) {
    return base::Error::New("agents: pulled Profile requires main Agent");
  }
  return out;
}

base::Error Distribution::PrepareUpdatedAgents(const profiles::Scope& scope,
                                               const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  std::shared_ptr<Registry> registry = TRY(NewProfileRegistry(scope));
  for (const std::string& id : ids) {
    // Checked per id inside the loop, so with {"main", "assistant"} main is already completed when
    // the error returns.
    if (!ValidAgentID(id) || id == kAssistantID) {
      return base::Error::New(fmt::format("agents: invalid updated Agent {}", base::Quote(id)));
    }
    // The update's record may carry permission modes: they go before anything loads it.
    TRY(DropStoredPermissionModes(scope.root, id));
    TRY(registry->EnsureBootstrapped(id));
    TRY(AddEmptyUserFile(scope.root, id));
  }
  return {};
}

base::Result<package::ProfileStructure> Distribution::ReadProfileStructure(const profiles::Scope& scope) const {
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(scope.root));
  package::ProfileStructure out;
  for (const Checked& c : TRY(ScanAt(root))) {
    // A scan entry with an empty id has no key for the map; a broken Agent that has one keeps its
    // Group here, since its check result is not consulted.
    if (c.agent.id.empty() || c.agent.id == kAssistantID) continue;
    out.agent_groups[c.agent.id] = c.agent.group;
  }
  groups::Store store = TRY(groups::NewProfileStore(scope.root));
  for (const auto& [id, g] : TRY(store.List())) out.group_parents[id] = g.parent_id;
  return out;
}

}  // namespace domain::agents
