/*
 * Lays out the folder of a Profile's main Agent, directories first and then the record and the
 * text files, each written through the same create-only helper. The first failure ends the run and
 * what was made so far stays, so a later call fills in the rest.
 */
#include "domain/agents/scaffold.h"

#include "base/format.h"
#include "domain/agents/public/agent.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/files.h"
#include "domain/prompts/runtime.h"
#include "platform/filestore/filestore.h"
#include "platform/paths/paths.h"

namespace domain::agents {

base::Error WriteProfileScaffoldFile(const std::string& path, std::string_view content) {
  return internal::CreateNewFile(path, content, 0644,
                                 {.create = "agents: create Profile main file",
                                  .write = "agents: write Profile main file",
                                  .close = "agents: close Profile main file"});
}

base::Error ProfileScaffolder::ScaffoldMain(const std::string& profile_root) const {
  // Checked before anything touches the disk, since a relative root would depend on the process's
  // current folder.
  if (profile_root.empty() || profile_root[0] != '/') {
    return base::Error::New("agents: Profile root must be an absolute path");
  }
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(profile_root));
  std::string dir = TRY(root.AgentDir(kMainID));
  std::string signals = TRY(root.SignalsDir(kMainID));
  // Folders come first because creating a file does not make its parent folder and would fail.
  for (const std::string& folder : {dir, platform::paths::Join({dir, "memory"}), signals}) {
    TRY_WRAP(platform::filestore::MkdirAll(folder, 0755), "agents: scaffold main directory");
  }
  Agent main;
  main.id = std::string(kMainID);
  main.name = std::string(kMainID);
  std::string record = TRY_WRAP(internal::EncodeAgentJSON(main), "agents: encode main identity");
  TRY(WriteProfileScaffoldFile(platform::paths::Join({dir, kAgentFileName}), record));
  TRY(WriteProfileScaffoldFile(platform::paths::Join({dir, "SOUL.md"}), TRY(prompts::DefaultSoulText())));
  TRY(WriteProfileScaffoldFile(platform::paths::Join({dir, "AGENTS.md"}), TRY(prompts::DefaultAgentInstructions())));
  return WriteProfileScaffoldFile(platform::paths::Join({dir, "MEMORY.md"}), "");
}

}  // namespace domain::agents
