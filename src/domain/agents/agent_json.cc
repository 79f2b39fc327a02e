#include "domain/agents/agent_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/format.h"
#include "base/log.h"
#include "domain/agents/files.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::agents {

using base::json::RawMessage;
using RawObject = std::map<std::string, RawMessage>;

namespace internal {

base::Result<std::string> EncodeAgentJSON(const Agent& agent) {
  std::string text = TRY(base::json::MarshalIndent(agent, "  "));
  text += '\n';
  return text;
}

}  // namespace internal

namespace {

constexpr mode_t kNewAgentFileMode = 0644;

// Every object of the tree with its member names in byte order (a repeated name keeps its
// last value, as a map would).
base::json::Value SortedKeys(base::json::Value value) {
  if (value.is_array()) {
    for (base::json::Value& item : value.as_array()) item = SortedKeys(std::move(item));
  } else if (value.is_object()) {
    std::map<std::string, base::json::Value> members;
    for (base::json::Member& m : value.as_object()) members[m.key] = SortedKeys(std::move(m.value));
    base::json::Object sorted;
    sorted.reserve(members.size());
    for (auto& [key, v] : members) sorted.push_back({key, std::move(v)});
    value.as_object() = std::move(sorted);
  }
  return value;
}

// The permission bits an existing file keeps, or the mode of a new one.
base::Result<mode_t> ModeFor(const std::string& path, mode_t fresh) {
  std::optional<struct stat> st = TRY(internal::StatIfExists(path));
  return st ? static_cast<mode_t>(st->st_mode & 07777) : fresh;
}

Classified Broken(std::string_view id, std::string dir, std::string reason) {
  Classified c;
  c.agent.id = std::string(id);
  c.agent.root_dir = std::move(dir);
  c.report = {std::string(integrity::kStatusBroken), {std::move(reason)}};
  c.found = true;
  return c;
}

// agent.json read for its knobs alone.
struct KnobsFile {
  AgentKnobs knobs;
};
TW_JSON_FIELDS(KnobsFile, base::json::Field("knobs", &KnobsFile::knobs))

void MigrateOrLog(const std::string& path, std::string_view data, AgentKnobs& knobs, std::string_view id) {
  if (base::Error err = MigrateRetiredModels(path, data, knobs)) {
    base::log::Printf("agents: could not persist retired model reset for {}: {}", base::Quote(id), err);
  }
}

}  // namespace

base::Result<Classified> ClassifyAgentAt(const platform::paths::ProfileRoot& root, std::string_view id) {
  std::string path = TRY(root.AgentFile(id, kAgentFileName));
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok() && base::Is(data.error(), base::kErrNotExist)) return Classified{};
  std::string dir = TRY(root.AgentDir(id));
  if (!data.ok()) return Broken(id, dir, fmt::format("agent.json unreadable: {}", data.error()));

  Agent agent;
  if (base::Error err = base::json::Unmarshal(*data, agent)) {
    return Broken(id, dir, fmt::format("agent.json is not valid JSON: {}", err));
  }
  // The folder decides who the Agent is: an id in the file naming another folder would send
  // every operation on the listed Agent elsewhere, and the built-in assistant's record is made
  // by the program, so a file cannot claim it. The file keeps what it says.
  agent.id = std::string(id);
  agent.type = std::string(kTypeUser);
  if (agent.context.empty()) agent.context = std::string(kContextPersonal);
  if (!ValidContext(agent.context)) {
    return Broken(id, dir, fmt::format("agent.json has invalid context {}", base::Quote(agent.context)));
  }
  MigrateOrLog(path, *data, agent.knobs, id);
  agent.root_dir = std::move(dir);
  Classified c;
  c.agent = std::move(agent);
  c.report = {std::string(integrity::kStatusHealthy), {}};
  c.found = true;
  return c;
}

base::Result<std::optional<Agent>> LoadAgentJSONAt(const platform::paths::ProfileRoot& root, std::string_view id) {
  Classified c = TRY(ClassifyAgentAt(root, id));
  if (!c.found) return std::optional<Agent>();
  if (c.report.IsBroken()) {
    std::string reasons;
    for (const std::string& r : c.report.reasons) {
      if (!reasons.empty()) reasons += "; ";
      reasons += r;
    }
    if (reasons.empty()) reasons = "broken";
    return base::Errorf("agents: {}: {}", id, reasons);
  }
  return std::optional<Agent>(std::move(c.agent));
}

base::Error SaveAgentJSONAt(const platform::paths::ProfileRoot& root, const Agent& agent) {
  if (agent.id.empty()) return base::Error::New("agents: empty Agent.ID");
  std::string path = TRY(root.AgentFile(agent.id, kAgentFileName));
  std::string dir = TRY(root.AgentDir(agent.id));
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "agents: mkdir");
  std::string text = TRY_WRAP(internal::EncodeAgentJSON(agent), "agents: marshal agent.json");
  mode_t mode = TRY_WRAP(ModeFor(path, kNewAgentFileMode), "agents: write agent.json");
  return base::Wrap(platform::atomicfile::Write(path, text, mode), "agents: write agent.json");
}

base::Result<AgentKnobs> ReadKnobsAt(const platform::paths::ProfileRoot& root, std::string_view id) {
  if (id.empty()) return base::Error::New("agents: empty id");
  std::string path = TRY(root.AgentFile(id, kAgentFileName));
  base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
  if (!data.ok()) return AgentKnobs{};
  KnobsFile file;
  if (base::json::Unmarshal(*data, file)) return AgentKnobs{};
  MigrateOrLog(path, *data, file.knobs, id);
  return file.knobs;
}

base::Result<AgentKnobs> ReadKnobs(std::string_view id) {
  platform::paths::ProfileRoot root = TRY(platform::paths::NewProfileRoot(TRY(platform::paths::TarnwickHome())));
  return ReadKnobsAt(root, id);
}

base::Error WriteKnobsAt(const platform::paths::ProfileRoot& root, std::string_view id, const AgentKnobs& knobs) {
  if (id.empty()) return base::Error::New("agents: empty id");
  std::string path = TRY(root.AgentFile(id, kAgentFileName));
  std::optional<struct stat> before =
      TRY_WRAP(internal::StatIfExists(path), "agents: stat agent.json before knobs write");

  base::json::Value object = base::json::Value::EmptyObject();
  if (base::Result<std::string> data = platform::filestore::ReadWholeFile(path); data.ok() && !data->empty()) {
    base::Result<base::json::Value> parsed = base::json::Parse(*data);
    if (parsed.ok() && parsed->is_object()) object = std::move(parsed).release_value();
  }
  if (id == kAssistantID) {
    static constexpr std::string_view kIdentityKeys[] = {"id",   "name",  "type",   "context", "description",
                                                         "role", "group", "groups", "display"};
    std::erase_if(object.as_object(), [](const base::json::Member& m) {
      return std::find(std::begin(kIdentityKeys), std::end(kIdentityKeys), m.key) != std::end(kIdentityKeys);
    });
  }
  AgentKnobs written = knobs;  // the caller's models stay as they are
  written.ResetRetiredModels();
  object = SortedKeys(std::move(object));
  object.Set("knobs", TRY_WRAP(base::json::ToValue(written), "agents: marshal agent.json"));

  std::string dir = TRY(root.AgentDir(id));
  TRY_WRAP(platform::filestore::MkdirAll(dir, 0755), "agents: mkdir");
  std::string text = TRY_WRAP(base::json::MarshalIndent(object, "  "), "agents: marshal agent.json");
  text += '\n';
  mode_t mode = before ? static_cast<mode_t>(before->st_mode & 07777) : kNewAgentFileMode;
  TRY_WRAP(platform::atomicfile::Write(path, text, mode), "agents: write agent.json");
  // A knob change is not an identity change: the file keeps the time the editor compares.
  if (before) {
    TRY_WRAP(internal::RestoreModificationTime(path, *before, /*access_now=*/true),
             "agents: preserve agent identity mtime");
  }
  return {};
}

base::Error MigrateRetiredModels(const std::string& path, std::string_view data, AgentKnobs& knobs) {
  if (!knobs.ResetRetiredModels()) return {};
  RawObject top;
  TRY(base::json::Unmarshal(data, top));
  RawObject knobs_object;
  auto it = top.find("knobs");
  TRY(base::json::Unmarshal(it == top.end() ? std::string_view() : std::string_view(it->second.text), knobs_object));
  knobs_object["models"] = RawMessage{TRY(base::json::Marshal(knobs.models))};
  top["knobs"] = RawMessage{TRY(base::json::Marshal(knobs_object))};
  std::string text = TRY(base::json::MarshalIndent(top, "  "));
  text += '\n';

  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    return base::Wrap(base::Errno("stat", path, errno), "agents: stat before model migration");
  }
  TRY_WRAP(platform::atomicfile::Write(path, text, before.st_mode & 07777), "agents: persist retired model migration");
  return base::Wrap(internal::RestoreModificationTime(path, before, /*access_now=*/false),
                    "agents: preserve identity timestamp after model migration");
}

base::Error MigrateLegacyAgentJSON() {
  std::string dir = TRY(platform::paths::AgentsRoot());
  return MigrateLegacyAgentJSONIn(dir);
}

base::Error MigrateLegacyAgentJSONIn(const std::string& agents_dir) {
  base::Result<std::vector<platform::filestore::DirEntry>> entries = platform::filestore::ReadDir(agents_dir);
  if (!entries.ok()) {
    if (base::Is(entries.error(), base::kErrNotExist)) return {};
    return base::Wrap(entries.error(), "agents: scan legacy metadata");
  }
  for (const platform::filestore::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.name == kAssistantID) continue;
    std::string path = platform::paths::Join({agents_dir, entry.name, kAgentFileName});
    base::Result<std::string> data = platform::filestore::ReadWholeFile(path);
    if (!data.ok()) {
      if (base::Is(data.error(), base::kErrNotExist)) continue;
      return base::Wrapf(data.error(), "agents: read legacy metadata {}: {}", entry.name, data.error());
    }
    RawObject top;
    if (base::json::Unmarshal(*data, top)) continue;
    bool changed = false;
    if (top.erase("groups") > 0) changed = true;
    if (auto desc = top.find("description"); desc != top.end()) {
      std::string description;
      (void)base::json::Unmarshal(desc->second.text, description);  // not a text: no role from it
      std::string role;
      if (auto r = top.find("role"); r != top.end()) {
        if (base::json::Unmarshal(r->second.text, role)) continue;  // a role that is not a text
      }
      if (!description.empty() && role.empty()) {
        base::Result<std::string> encoded = base::json::Marshal(description);
        if (!encoded.ok()) {
          return base::Wrapf(encoded.error(), "agents: marshal legacy role {}: {}", entry.name, encoded.error());
        }
        top["role"] = RawMessage{*encoded};
      }
      top.erase("description");
      changed = true;
    }
    if (auto ctx = top.find("context"); ctx == top.end()) {
      top["context"] = RawMessage{"\"personal\""};
      changed = true;
    } else {
      std::string context;
      if (base::json::Unmarshal(ctx->second.text, context)) continue;  // a context that is not a text
      if (context.empty()) {
        ctx->second = RawMessage{"\"personal\""};
        changed = true;
      }
    }
    if (!changed) continue;
    base::Result<std::string> text = base::json::MarshalIndent(top, "  ");
    if (!text.ok()) {
      return base::Wrapf(text.error(), "agents: marshal legacy metadata {}: {}", entry.name, text.error());
    }
    if (base::Error err = platform::atomicfile::Write(path, *text + "\n", 0600)) {
      return base::Wrapf(err, "agents: migrate legacy metadata {}: {}", entry.name, err);
    }
  }
  return {};
}

}  // namespace domain::agents
