#pragma once
// Reading, judging and writing agent.json. Four writers touch the file, each with its own
// key order (the golden files in testdata/ pin them):
//   SaveAgentJSONAt        the whole record, in field order; unknown keys dropped
//   WriteKnobsAt           only "knobs" (field order inside); other keys kept, names in byte
//                          order at every level; the modification time put back
//   MigrateRetiredModels   only knobs.models; names in byte order at the top, in knobs and in
//                          models, other values as written; the modification time put back
//   MigrateLegacyAgentJSON the legacy keys; names in byte order at the top; mode 0600
// Every write goes through a temporary file, so a reader sees the old or the new file, never
// a cut one. No function here locks: callers serialise changes (the Agents Owner).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "domain/agents/public/agent.h"
#include "platform/paths/paths.h"

namespace domain::agents {

struct Classified {
  Agent agent;
  integrity::Report report;
  bool found = false;  // false: the folder holds no agent.json, so no Agent
};

// Judges one Agent folder. The folder name is the Agent's id and every record judged from a
// folder is a user Agent, whatever the file says (the built-in assistant is never read from
// a file). A file that cannot be read or parsed, or names an invalid context, gives a broken
// Agent with the reason and is never rewritten. Fails only for an id that is not a path part.
base::Result<Classified> ClassifyAgentAt(const platform::paths::ProfileRoot& root, std::string_view id);

// The record of a healthy folder; nullopt when there is none; "agents: ID: REASONS" for a
// broken one.
base::Result<std::optional<Agent>> LoadAgentJSONAt(const platform::paths::ProfileRoot& root, std::string_view id);

// Writes the whole record (creating the folder, 0755); a new file gets 0644, an existing one
// keeps its mode.
base::Error SaveAgentJSONAt(const platform::paths::ProfileRoot& root, const Agent& agent);

// The knobs alone; empty knobs for a missing or unparsable file.
base::Result<AgentKnobs> ReadKnobsAt(const platform::paths::ProfileRoot& root, std::string_view id);
// The same in the application home.
base::Result<AgentKnobs> ReadKnobs(std::string_view id);

// Replaces the knobs alone. For "assistant" the identity keys are removed, so its file holds
// knobs only.
base::Error WriteKnobsAt(const platform::paths::ProfileRoot& root, std::string_view id, const AgentKnobs& knobs);

// Drops retired models from `knobs` and, when any was dropped, from the file at `path` whose
// bytes are `data`.
base::Error MigrateRetiredModels(const std::string& path, std::string_view data, AgentKnobs& knobs);

// Rewrites legacy agent.json files of the home's agents folder ("groups" and "description"
// removed, "role" and "context" filled).
base::Error MigrateLegacyAgentJSON();
base::Error MigrateLegacyAgentJSONIn(const std::string& agents_dir);

namespace internal {
// The encoded whole record, indented by two spaces, with its final newline.
base::Result<std::string> EncodeAgentJSON(const Agent& agent);
}  // namespace internal

}  // namespace domain::agents
