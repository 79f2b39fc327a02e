/*
 * Keeps Agent records as agent.json files, one folder per Agent, under a Profile root. The free
 * functions work on a root they are given; the FilesystemRegistry methods get theirs from Root()
 * first and read the files anew on each call, holding no records in memory. A change refuses the
 * assistant's id, checks or loads what is stored, builds the new record in memory and saves it
 * last, so a refused change writes nothing. Damaged records stay visible in Scan, are dropped by
 * List and come back as an error from Get.
 */
#include "domain/agents/registry.h"

#include <algorithm>

#include "base/format.h"
#include "domain/agents/agent_json.h"
#include "domain/agents/assistant.h"
#include "domain/agents/files.h"
#include "domain/prompts/runtime.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {
namespace {

// The owner may write and all others may read; the folders made beside these files get 0755 so
// that they can also be entered.
constexpr mode_t kBootstrapFileMode = 0644;

// Adds `name` to the Agent folder when it is missing, with the text `make` gives; an
// existing file, even one that appeared meanwhile, is never touched.
template <class MakeText>
base::Error BootstrapFile(const std::string& dir, std::string_view name, MakeText make) {
  std::string path = platform::paths::Join({dir, name});
  // Looked up before make() runs, so a text that cannot be produced does not fail the bootstrap of
  // a file that is already there.
  std::optional<struct stat> st = TRY(internal::StatIfExists(path));
  if (st) return {};
  std::string text = TRY(make());
  return internal::CreateNewFile(path, text, kBootstrapFileMode);
}

}  // namespace

base::Result<platform::paths::ProfileRoot> HomeRoot() {
  std::string home = TRY(platform::paths::TarnwickHome());
  return platform::paths::NewProfileRoot(home);
}

// The id stays in the text for the log; callers match the sentinel.
base::Error NotFound(std::string_view id) {
  return base::Wrapf(kErrAgentNotFound, "agents: {} not found", base::Quote(id));
}

// The sentinel goes in twice: as the cause that base::Is finds, and as the start of the text,
// which for "assistant" reads "agents: id reserved for the built-in assistant: assistant".
base::Error ReservedIDError(std::string_view id) {
  return base::Wrapf(kErrReservedAgentID, "{}: {}", base::Error(kErrReservedAgentID), id);
}

base::Result<std::vector<Checked>> ScanAt(const platform::paths::ProfileRoot& root) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(root.AgentsRoot());
  if (!entries.ok()) {
    // A Profile without an agents folder simply has no Agents yet; any other read failure is
    // passed on, so it is not mistaken for an empty Profile.
    if (base::Is(entries.error(), base::kErrNotExist)) return std::vector<Checked>{};
    return base::Wrap(entries.error(), "agents: scan");
  }
  std::vector<Checked> out;
  for (const platform::filestore::DirEntry& entry : *entries) {
    // A link is not an Agent folder, even one that points at a folder.
    if (!entry.is_dir || entry.name == kAssistantID) continue;
    // Damaged JSON is no error here: the Agent is found and its report says broken. An error ends
    // the whole scan.
    Classified c = TRY(ClassifyAgentAt(root, entry.name));
    // A folder without agent.json is no Agent.
    if (!c.found) continue;
    out.push_back({std::move(c.agent), std::move(c.report)});
  }
  // Ids compare byte by byte, not as numbers: "a10" comes before "a2" because '1' is less than
  // '2'.
  std::sort(out.begin(), out.end(), [](const Checked& a, const Checked& b) { return a.agent.id < b.agent.id; });
  return out;
}

base::Result<std::vector<Checked>> Scan() { return ScanAt(TRY(HomeRoot())); }

// An id is taken once its agent.json exists, even when that file cannot be parsed; a folder alone
// does not take it. A malformed id gives an error rather than false.
base::Result<bool> AgentIDAvailableAt(const platform::paths::ProfileRoot& root, std::string_view id) {
  if (!ValidAgentID(id)) return base::Error(kErrInvalidAgentID);
  std::string path = TRY(root.AgentFile(id, kAgentFileName));
  std::optional<struct stat> st = TRY(internal::StatIfExists(path));
  return !st.has_value();
}

base::Result<std::shared_ptr<Registry>> NewProfileRegistry(std::string_view root_path, bool root_backed) {
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(root_path));
  // Runs before the registry exists, so its first read already sees migrated records; if migration
  // fails, the caller gets no registry.
  if (root_backed) TRY(MigrateLegacyAgentJSONIn(root.AgentsRoot()));
  return std::shared_ptr<Registry>(std::make_shared<FilesystemRegistry>(std::move(root)));
}

base::Result<platform::paths::ProfileRoot> FilesystemRegistry::Root() const {
  if (!root_.empty()) return root_;
  return HomeRoot();
}

base::Result<std::vector<Checked>> FilesystemRegistry::Scan() const { return ScanAt(TRY(Root())); }

// Keeps the id order of Scan. One broken record costs just its own entry, but a scan that fails
// makes the list fail too.
base::Result<std::vector<Agent>> FilesystemRegistry::List() const {
  std::vector<Checked> all = TRY(Scan());
  std::vector<Agent> out;
  out.reserve(all.size());
  for (Checked& c : all) {
    if (!c.report.IsBroken()) out.push_back(std::move(c.agent));
  }
  return out;
}

base::Result<Agent> FilesystemRegistry::Get(std::string_view id) const {
  platform::paths::ProfileRoot root = TRY(Root());
  // An id that cannot name a folder names no Agent; callers learn only that it is not there.
  if (!root.AgentDir(id).ok()) return NotFound(id);
  // Three outcomes: a record, nothing when there is no agent.json, or an error for a damaged one.
  // Only the second becomes NotFound.
  std::optional<Agent> agent = TRY(LoadAgentJSONAt(root, id));
  if (!agent) return NotFound(id);
  return std::move(*agent);
}

base::Error FilesystemRegistry::Create(std::string_view id, const Agent& agent) const {
  if (id == kAssistantID) return ReservedIDError(id);
  platform::paths::ProfileRoot root = TRY(Root());
  bool available = TRY(AgentIDAvailableAt(root, id));
  if (!available) return kErrAgentExists;
  Agent record = agent;
  // The id argument wins over whatever id the caller's record carries.
  record.id = std::string(id);
  // The default is filled in before the check below, so an empty context is accepted and stored as
  // personal.
  if (record.context.empty()) record.context = std::string(kContextPersonal);
  if (!ValidContext(record.context)) return base::Errorf("agents: invalid context {}", base::Quote(record.context));
  return SaveAgentJSONAt(root, record);
}

base::Error FilesystemRegistry::Update(std::string_view id, const Agent& agent, const UpdateOptions& options) const {
  if (id == kAssistantID) return ReservedIDError(id);
  if (id.empty()) return base::Error::New("agents: empty id");
  platform::paths::ProfileRoot root = TRY(Root());
  std::optional<Agent> stored = TRY(LoadAgentJSONAt(root, id));
  if (!stored) return NotFound(id);
  // Starting from the stored record keeps what the caller cannot change here: id, type, group and
  // knobs.
  Agent merged = std::move(*stored);
  if (!agent.name.empty()) merged.name = agent.name;
  if (!agent.context.empty()) {
    if (!ValidContext(agent.context)) return base::Errorf("agents: invalid context {}", base::Quote(agent.context));
    merged.context = agent.context;
  }
  // Role, emoji and color are taken as given, so an empty one clears the stored value; name,
  // context, creature and vibe keep theirs.
  merged.role = agent.role;
  merged.display.emoji = agent.display.emoji;
  merged.display.color = agent.display.color;
  // An empty avatar is ambiguous, so the flag decides: with "avatar-a.png" stored, an empty one
  // keeps it, and replace_avatar clears it.
  if (options.replace_avatar || !agent.display.avatar.empty()) merged.display.avatar = agent.display.avatar;
  if (!agent.display.creature.empty()) merged.display.creature = agent.display.creature;
  if (!agent.display.vibe.empty()) merged.display.vibe = agent.display.vibe;
  return SaveAgentJSONAt(root, merged);
}

base::Error FilesystemRegistry::SetGroup(std::string_view id, std::string_view group_id) const {
  if (id == kAssistantID) return ReservedIDError(id);
  if (id.empty()) return base::Error::New("agents: empty id");
  platform::paths::ProfileRoot root = TRY(Root());
  std::optional<Agent> stored = TRY(LoadAgentJSONAt(root, id));
  if (!stored) return NotFound(id);
  // An empty group_id takes the Agent out of its group.
  stored->group = std::string(group_id);
  return SaveAgentJSONAt(root, *stored);
}

base::Result<Agent> FilesystemRegistry::EnsureBootstrapped(std::string_view id) const {
  if (id.empty()) return base::Error::New("agents: empty id");
  if (id == kAssistantID) {
    if (root_.empty()) return EnsureAssistantFolder();
    return ReservedIDError(id);
  }
  platform::paths::ProfileRoot root = TRY(Root());
  std::string dir = TRY(root.AgentDir(id));
  // Must come before the files, which need the folder; folders that already exist are fine, so a
  // repeated call passes through.
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "agents: mkdir agent root");
  for (std::string_view sub : {"memory", "signals"}) {
    std::string path = platform::paths::Join({dir, sub});
    if (base::Error err = platform::filestore::MkdirAll(path, 0755)) {
      return base::Wrapf(err, "agents: mkdir {}: {}", path, err);
    }
  }
  // Each file is created whole or not at all, so a crash never leaves a cut record or soul.
  TRY(BootstrapFile(dir, kAgentFileName, [&]() -> base::Result<std::string> {
    // The id doubles as the name until someone renames the Agent.
    Agent fresh;
    fresh.id = std::string(id);
    fresh.name = std::string(id);
    return internal::EncodeAgentJSON(fresh);
  }));
  TRY(BootstrapFile(dir, "SOUL.md", [] { return prompts::DefaultSoulText(); }));
  TRY(BootstrapFile(dir, "AGENTS.md", [] { return prompts::DefaultAgentInstructions(); }));
  TRY(BootstrapFile(dir, "MEMORY.md", [] { return base::Result<std::string>(std::string()); }));
  // Reads the record back from disk, since an existing agent.json was left alone and may differ
  // from the fresh one. A damaged one fails here, after the other missing files were added.
  return Get(id);
}

}  // namespace domain::agents
