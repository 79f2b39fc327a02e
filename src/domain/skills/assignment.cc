/*
 * Turns a choice of Agents and Agent Groups into a checked, minimal grant and keeps the grants of
 * a Profile in one JSON file. PrepareAssignment normalises and checks a choice, SaveAssignments
 * encodes the whole map and replaces the file, and LoadAssignments reads it back and refuses
 * anything incomplete. Saving replaces all entries, so a change to one Skill has to load the
 * state, edit the map and save it with the loaded format version, as RemoveAssignment does.
 */
#include "domain/skills/assignment.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

namespace {

// The file as it is read: absent members stay absent, so that a null entry and an entry
// without "global" can be told from a real one.
struct StoredEntry {
  std::optional<bool> global;
  std::vector<std::string> agent_ids;
  std::vector<std::string> agent_group_ids;
};
TW_JSON_FIELDS(StoredEntry, base::json::Field("global", &StoredEntry::global),
               base::json::Field("agentIds", &StoredEntry::agent_ids),
               base::json::Field("agentGroupIds", &StoredEntry::agent_group_ids))

struct StoredFile {
  // Starts at 0, not 1, so that a file without a version fails the check in LoadAssignments.
  int64_t format_version = 0;
  // The outer optional catches a missing or null "skills", the inner one a null entry; both are
  // refused instead of being read as no grants.
  std::optional<std::map<std::string, std::optional<StoredEntry>>> skills;
};
TW_JSON_FIELDS(StoredFile, base::json::Field("formatVersion", &StoredFile::format_version),
               base::json::Field("skills", &StoredFile::skills))

struct WrittenFile {
  int64_t format_version = 1;
  Assignments skills;
};
TW_JSON_FIELDS(WrittenFile, base::json::Field("formatVersion", &WrittenFile::format_version),
               base::json::Field("skills", &WrittenFile::skills))

bool IsAssistant(const agents::Agent& a) { return a.id == "assistant" || a.type == "assistant"; }

}  // namespace

std::vector<std::string> NormalizedAgentIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::string_view t = base::strings::TrimSpace(id);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique drops only equal neighbours, so the sort has to come first: {" bob ", "bob", "",
  // "ann"} becomes {"ann", "bob"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Assignment NormalizedAssignment(const Assignment& a) {
  // Lists next to a global grant carry no meaning; dropping them lets equal grants compare equal.
  if (a.global) return Assignment{true, {}, {}};
  return Assignment{false, NormalizedAgentIDs(a.agent_ids), NormalizedAgentIDs(a.agent_group_ids)};
}

bool Covers(const Assignment& a, std::string_view agent_id, const std::vector<std::string>& ancestry) {
  if (a.global) return true;
  if (std::find(a.agent_ids.begin(), a.agent_ids.end(), agent_id) != a.agent_ids.end()) return true;
  // One granted Group anywhere in the ancestry is enough, so a grant to a parent Group reaches the
  // Agents of its child Groups.
  for (const std::string& g : a.agent_group_ids) {
    if (std::find(ancestry.begin(), ancestry.end(), g) != ancestry.end()) return true;
  }
  return false;
}

std::string AssignmentPath(const std::string& profile_root) { return profile_root + "/state/skill-assignments.json"; }

base::Result<AssignmentState> LoadAssignments(const std::string& profile_root) {
  std::string path = AssignmentPath(profile_root);
  base::Result<std::string> text = platform::filestore::ReadWholeFile(path);
  if (!text.ok()) {
    // Only a missing file means an empty state; any other read error is passed on, since a later
    // save would otherwise replace entries that were never read.
    if (base::Is(text.error(), base::kErrNotExist)) return AssignmentState{};
    return base::Wrapf(text.error(), "skills: read assignments: {}", text.error());
  }
  StoredFile stored;
  if (base::Error err = base::json::Unmarshal(*text, stored))
    return base::Wrapf(err, "skills: decode assignments: {}", err);
  if ((stored.format_version != 1 && stored.format_version != 2) || !stored.skills.has_value())
    return base::Errorf("skills: unsupported assignment state");
  AssignmentState out;
  out.format_version = static_cast<int>(stored.format_version);
  for (auto& [id, entry] : *stored.skills) {
    if (!entry.has_value() || !entry->global.has_value())
      return base::Errorf("skills: assignment for {} is null or incomplete", base::Quote(id));
    // Format 1 has no Group grants, so such an entry fails the whole load and is not quietly
    // raised to format 2.
    if (out.format_version == 1 && !entry->agent_group_ids.empty())
      return base::Errorf("skills: live Group assignments require format 2");
    // The lists are moved out of the decoded file without trimming or sorting; a caller that needs
    // the normal form calls NormalizedAssignment.
    out.skills[id] = Assignment{*entry->global, std::move(entry->agent_ids), std::move(entry->agent_group_ids)};
  }
  return out;
}

base::Result<std::string> EncodeAssignments(int format_version, const Assignments& skills) {
  WrittenFile f{format_version, skills};
  for (const auto& [id, a] : skills) {
    // The version is only ever raised: 1 becomes 2 with the first Group grant, while a given 2
    // stays even if no entry needs it.
    if (!a.agent_group_ids.empty() && f.format_version < 2) f.format_version = 2;
  }
  base::Result<std::string> text = base::json::MarshalIndent(f, "  ");
  if (!text.ok()) return base::Wrapf(text.error(), "skills: encode assignments: {}", text.error());
  return *text + "\n";
}

base::Error SaveAssignments(const std::string& profile_root, int format_version, const Assignments& skills) {
  if (base::Error err = platform::filestore::MkdirAll(profile_root + "/state", 0755))
    return base::Wrapf(err, "skills: mkdir state: {}", err);
  // Encoding comes before the write, so a failure here leaves the existing file as it was.
  std::string data = TRY(EncodeAssignments(format_version, skills));
  if (base::Error err = platform::atomicfile::Write(AssignmentPath(profile_root), data, 0600))
    return base::Wrapf(err, "skills: replace assignments: {}", err);
  return {};
}

base::Result<Assignment> PrepareAssignment(const agents::Membership& membership, bool global,
                                           const std::vector<std::string>& agent_ids,
                                           const std::vector<std::string>& group_ids) {
  Assignment a = NormalizedAssignment(Assignment{global, agent_ids, group_ids});
  // A global grant has lost its lists by now, so unknown ids given along with it cause no error.
  if (a.global) return a;
  for (const std::string& id : a.agent_ids) {
    // The assistant is in the Agent list but cannot be granted a Skill by id, so it is reported as
    // unknown.
    bool known = std::any_of(membership.agents.begin(), membership.agents.end(),
                             [&id](const agents::Agent& x) { return !x.id.empty() && x.id == id && !IsAssistant(x); });
    if (!known) return base::Wrapf(kErrUnknownUserAgent, "{}: {}", kErrUnknownUserAgent.text(), id);
  }
  for (const std::string& g : a.agent_group_ids) {
    auto it = membership.groups.find(g);
    if (it == membership.groups.end() || it->second.integrity.IsBroken())
      return base::Wrapf(kErrUnknownAgentGroup, "{}: {}", kErrUnknownAgentGroup.text(), g);
  }
  // Runs only after all ids have passed, so an unknown Agent is reported and not silently dropped.
  // With ann in sub, sub in team and team granted, ann's ancestry holds team and her own grant
  // goes; bob, outside team, stays.
  std::vector<std::string> kept;
  for (const std::string& id : a.agent_ids) {
    auto it = membership.of.find(id);
    bool covered = false;
    if (it != membership.of.end()) {
      for (const std::string& g : a.agent_group_ids) {
        if (std::find(it->second.begin(), it->second.end(), g) != it->second.end()) covered = true;
      }
    }
    if (!covered) kept.push_back(id);
  }
  a.agent_ids = std::move(kept);
  return a;
}

base::Error RemoveAssignment(const std::string& profile_root, std::string_view skill_id) {
  AssignmentState state = TRY(LoadAssignments(profile_root));
  // Erasing an id without an entry does nothing and the file is still rewritten. The Manager's
  // catalog treats a Skill without an entry as global, so removal is not the same as granting
  // nobody.
  state.skills.erase(std::string(skill_id));
  return SaveAssignments(profile_root, state.format_version, state.skills);
}

}  // namespace domain::skills
