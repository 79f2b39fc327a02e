// The Skills Manager's changes: creating (through the staged install), editing, renaming,
// moving and deleting one Skill, the bulk changes and the removal of a broken Skill, with the
// destination planning and the form checks they share. Every change is planned in full
// before its first write and applied in a fixed order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/agents/public/membership.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/internal.h"
#include "domain/skills/manager.h"
#include "domain/skills/order.h"
#include "domain/skills/text.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"
#include "platform/formerrors/form_errors.h"

namespace domain::skills {

namespace formerrors = platform::formerrors;

namespace {

// Returned by the removal of a broken Skill when the Skill turns out to be readable.
inline constexpr base::Sentinel kErrSkillNotBroken{"skills: Skill is not broken"};
// Characters of a Skill's name.
constexpr size_t kMaxSkillNameChars = 80;
// Used wherever one id matches more than one listed Skill, so that the change stops instead of
// choosing one of them.
constexpr std::string_view kAmbiguous = "skills: Skill identity is ambiguous; repair its conflicting name first";
constexpr std::string_view kMissingSkillsForm = "Some selected Skills no longer exist. Select them again.";
// Shown for a missing Agent as well as a missing Group; both errors lead to this one text in the
// edit, bulk and creation forms.
constexpr std::string_view kGoneAgentsForm = "Some chosen Agents or Groups no longer exist. Choose again.";

// Puts the id in the text but keeps the sentinel as the cause, because callers recognise the
// failure with base::Is and not by its wording.
base::Error UnknownID(std::string_view id) {
  return base::Wrapf(kErrUnknownSkillID, "{}: {}", kErrUnknownSkillID.text(), id);
}

// The id counts across all Groups, the shown name only within one. "Fmt" and "fmt" collide in the
// same Group through case folding; in two Groups they do so only if their ids are equal.
bool Collide(const Skill& a, const Skill& b) {
  return a.id == b.id || (a.folder == b.folder && SimpleCaseFold(a.ShownName()) == SimpleCaseFold(b.ShownName()));
}

// Adds nesting to the collision test. If one Skill sat at skills/tools and another at
// skills/tools/fmt, the folder tools would be a Skill and a Group at once, so either direction
// counts.
bool Overlap(const Skill& a, const Skill& b) {
  return Collide(a, b) || ParentOf(a.source_path) == b.source_path || ParentOf(b.source_path) == a.source_path;
}

// Keeps the destination-exists sentinel as its cause, which is how the form helpers below find the
// matching text.
base::Error DestinationCollision(const Skill& after) {
  return base::Wrapf(kErrDestinationExists,
                     "{}: {} conflicts with another Skill; rename or move the conflicting Skill first",
                     kErrDestinationExists.text(), base::Quote(after.ShownName()));
}

bool SameAssignment(const Assignment& a, const Assignment& b) { return a == b; }

}  // namespace

// Cuts at the last slash. A path without a slash gives an empty string, and so does one whose only
// slash is the first character.
std::string ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Joins the form message with the original error. The form can show the text at its field, while
// base::Is still finds the cause for callers that decide by it.
base::Error FormJoin(std::string field, std::string message, base::Error err) {
  formerrors::List list;
  list.Add(std::move(field), std::move(message));
  return base::Join(list.Err(), std::move(err));
}

// Uses lstat, so a symbolic link to a directory is refused and not followed. A missing path is an
// error unless the caller passes a flag. The flag is only ever set to true here, so the caller has
// to start it at false.
base::Error RealFolder(const std::string& path, bool* missing) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (missing != nullptr && errno == ENOENT) {
      *missing = true;
      return {};
    }
    return base::Errno("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return kErrNotIndependent;
  return {};
}

// Only ENOENT counts as free. Since lstat does not follow links, a dangling link also occupies the
// name, and failures such as a denied search are returned instead of being read as absence.
base::Error AbsentSkillDestination(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errno("lstat", path, errno);
  }
  return base::Wrapf(kErrDestinationExists, "{}: the destination is already occupied; choose another name or Group",
                     kErrDestinationExists.text());
}

// Creates the file and never replaces one: O_EXCL makes the open fail if the name exists, even as
// a link. The content is synced before success is returned. After a failure the file, perhaps
// incomplete, stays at the path.
base::Error WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return base::Errno("open", path, errno);
  base::Error err;
  // The umask may have removed bits from the mode given to open, so the mode is set again on the
  // open descriptor.
  if (::fchmod(fd, mode) != 0) err = base::Errno("chmod", path, errno);
  size_t done = 0;
  while (!err && done < content.size()) {
    // One write may take only part of the data, so the loop goes on from the count reached. An
    // interrupted call is repeated without moving on.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Errno("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = base::Errno("sync", path, errno);
  // The descriptor is closed in every case, but a close error is reported only when nothing failed
  // before it, so the first cause is kept.
  if (::close(fd) != 0 && !err) err = base::Errno("close", path, errno);
  return err;
}

// Tells whether a relative path could leave its root. It is true for a leading slash or any part
// that is exactly "..": "a/../b" escapes, while "a/..b" does not. The test is on the text alone,
// so links on disk play no part in it.
bool Escapes(std::string_view rel) {
  if (rel.starts_with('/')) return true;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    std::string_view part = rel.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// --- shared texts ---

base::Error BulkFailure(std::string_view operation, size_t applied, size_t total, base::Error cause) {
  return base::Wrapf(
      cause, "skills: bulk {} stopped after applying changes to {} of {} Skills; review the refreshed Skills: {}",
      operation, applied, total, cause);
}

base::Error ExplainBulk(const std::vector<BulkSkillChange>& applied, base::Error err) {
  // Form texts are used only while nothing has been changed. Once a Skill is in the applied list,
  // the count in the bulk error matters more than advice to choose again, so the error passes
  // through as it is.
  if (!err || !applied.empty()) return err;
  std::string text;
  if (base::Is(err, kErrDestinationExists)) {
    text =
        "Some selected Skills would end up with the same name as each other, or as a Skill already there. Rename "
        "them first.";
  } else if (base::Is(err, kErrInvalidName)) {
    text = "Some selected Skills' names are too long for that Group. Shorten them, or choose another Group.";
  } else if (base::Is(err, kErrUnknownSkillID)) {
    text = std::string(kMissingSkillsForm);
  } else if (base::Is(err, kErrUnknownUserAgent) || base::Is(err, kErrUnknownAgentGroup)) {
    text = std::string(kGoneAgentsForm);
  } else {
    return err;
  }
  return FormJoin("", std::move(text), std::move(err));
}

// Ties a planning error to the field the user can correct. Collisions and names that are too long
// go to the name, missing Agents or Groups to the form as a whole, and other errors pass through
// unchanged.
base::Error ExplainSkillDetails(base::Error err) {
  if (!err) return err;
  if (base::Is(err, kErrDestinationExists))
    return FormJoin("name", "Another Skill in this Group already has this name. Choose another.", std::move(err));
  if (base::Is(err, kErrInvalidName))
    return FormJoin("name", "This name is too long for this Group. Shorten it, or choose another Group.",
                    std::move(err));
  if (base::Is(err, kErrUnknownUserAgent) || base::Is(err, kErrUnknownAgentGroup))
    return FormJoin("", std::string(kGoneAgentsForm), std::move(err));
  return err;
}

// Replaces only the bytes of the description entry, so all other keys, comments and the body keep
// their exact text. Whatever cannot be located without doubt is refused: no front matter, no
// closing line, no description or more than one.
base::Result<std::string> EditDescription(std::string_view content, std::string_view description) {
  bool valid = base::utf8::Valid(description);
  for (std::string_view rest = description; valid && !rest.empty();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    rest.remove_prefix(d.width);
    char32_t r = d.rune;
    // Tab, line feed and carriage return are accepted because the encoding below escapes them. The
    // other control characters are refused, including DEL and the range up to 0x9f.
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || (r >= 0x7f && r <= 0x9f)) valid = false;
  }
  if (!valid) return base::Errorf("skills: description contains unsupported control characters");
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < content.size();) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    // Each piece keeps its line ending, so the lengths of the pieces add up to byte positions in
    // the original content.
    lines.push_back(content.substr(pos, end - pos));
    pos = end;
  }
  auto strip = [](std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return l;
  };
  if (lines.size() <= 2 || strip(lines[0]) != "---")
    return base::Errorf("skills: SKILL.md has no editable frontmatter");
  bool found = false, closed = false, inside = false, block = false;
  size_t range_begin = 0, range_end = 0, offset = lines[0].size();
  // The offset moves in the loop header, so each continue below also advances it, and it is always
  // the start of line i.
  for (size_t i = 1; i < lines.size(); offset += lines[i].size(), ++i) {
    std::string_view line = strip(lines[i]);
    if (line == "---") {
      closed = true;
      break;
    }
    bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (inside) {
      // A blank line does not extend the range yet. If an indented line of the block follows, that
      // line's end takes the blank one in as well; otherwise the blank line stays in the file
      // after the new description.
      if (base::strings::TrimSpace(line).empty()) continue;
      if (indented) {
        if (block) {
          range_end = offset + lines[i].size();
        } else if (!base::strings::TrimSpace(line).starts_with("#")) {
          return base::Errorf(
              "skills: description has ambiguous continuation lines; repair its frontmatter before changing the "
              "description");
        }
        continue;
      }
      inside = false;
    }
    size_t colon = line.find(':');
    // An indented key belongs to a nested mapping, so only a description that starts in the first
    // column counts.
    if (indented || colon == std::string_view::npos || base::strings::TrimSpace(line.substr(0, colon)) != "description")
      continue;
    if (found) return base::Errorf("skills: SKILL.md has multiple descriptions; repair it before editing");
    found = inside = true;
    std::string_view value = base::strings::TrimSpace(line.substr(colon + 1));
    // A value that starts with | or > is a YAML block whose text is on the indented lines below,
    // and these have to be replaced together with the key line.
    block = value.starts_with("|") || value.starts_with(">");
    range_begin = offset;
    range_end = offset + lines[i].size();
  }
  if (!found || !closed) return base::Errorf("skills: SKILL.md has no unambiguous editable description");
  // The JSON string serves as a double-quoted YAML value and always fits on one line. A
  // description of two lines, a and b, becomes "a\nb" with the break escaped, so it cannot end the
  // front matter early.
  std::string encoded = TRY(base::json::Marshal(std::string(description)));
  // Follows the line ending of the opening line, so a CRLF file gets a CRLF line here too.
  std::string_view eol = lines[0].ends_with("\r\n") ? "\r\n" : "\n";
  std::string out(content.substr(0, range_begin));
  out += "description: ";
  out += encoded;
  out += eol;
  out += content.substr(range_end);
  return out;
}

// --- form checks and destinations ---

base::Result<std::vector<SkillGroupChoice>> Manager::StrictChoicesLocked() {
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  return StrictGroupChoices(files_.Root(), files_.SkillsRoot(), listed);
}

// Collects the problems of all fields, so the form can show them together. Only a failure to read
// the Groups ends the check early, and it then replaces the messages gathered so far.
base::Error Manager::CheckSkillDetails(std::string_view name, std::string_view folder, std::string_view description,
                                       bool description_required, bool new_folder_allowed) {
  formerrors::List list;
  std::string_view trimmed = base::strings::TrimSpace(name);
  if (trimmed.empty()) {
    list.Add("name", "Give the Skill a name.");
  } else if (!skillidentity::ValidSkillDisplayName(trimmed)) {
    list.Add("name", "Use a name without control characters.");
  } else {
    // The length is tested only for a name that is otherwise valid, so the name field gets at most
    // one message.
    formerrors::AddIfTooLong(list, "name", trimmed, kMaxSkillNameChars);
  }
  std::vector<SkillGroupChoice> choices = TRY(StrictChoicesLocked());
  // Ungrouped needs no special case: it is one of the choices, with an empty folder, and is found
  // like any other.
  bool known =
      std::any_of(choices.begin(), choices.end(), [&](const SkillGroupChoice& c) { return c.folder == folder; });
  if (!known && !new_folder_allowed) list.Add("folder", "That Group no longer exists. Choose another, or Ungrouped.");
  if (description_required && base::strings::TrimSpace(description).empty())
    list.Add("description", "Say what the Skill does and when Agents should use it.");
  return list.Err();
}

// Each pair is a Skill before and after its change; for a new Skill the part before is empty.
// Nothing is written here. The result is the order of the indexes in which no move meets an id or
// path that a later one has yet to give up.
base::Result<std::vector<size_t>> Manager::PlanSkillDestinations(const std::vector<std::pair<Skill, Skill>>& moves) {
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  // Folders that are about to be left. They are not counted as occupied, or one Skill could not
  // take the place that another in the same selection gives up.
  std::set<std::string> moving;
  for (const auto& [before, after] : moves) {
    if (!before.source_path.empty()) moving.insert(before.source_path);
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    const Skill& after = moves[i].second;
    for (const CheckedSkill& c : listed) {
      if (moving.count(c.skill.source_path) == 0 && Overlap(c.skill, after)) return DestinationCollision(after);
    }
    // Two moves must not end in the same place either. Comparing with the earlier ones is enough
    // to test each pair once.
    for (size_t j = 0; j < i; ++j) {
      if (Overlap(moves[j].second, after)) return DestinationCollision(after);
    }
    // The listing holds only Skills, so a stray file or folder with that name would be missed by
    // it; the disk is asked as well.
    if (moving.count(after.source_path) == 0) TRY(AbsentSkillDestination(after.source_path));
  }
  std::vector<size_t> order;
  std::vector<bool> placed(moves.size(), false);
  // Each pass places the moves whose target is no longer held. With a to b as move 0 and b to c as
  // move 1, move 0 waits for b, move 1 is placed, and the next pass places 0: the order is 1, 0.
  // If a and b swap places, no move can go first and the plan is refused.
  while (order.size() < moves.size()) {
    bool any = false;
    for (size_t i = 0; i < moves.size(); ++i) {
      if (placed[i]) continue;
      bool blocked = false;
      for (size_t j = 0; j < moves.size() && !blocked; ++j) {
        // A move is never blocked by itself, so a Skill whose id and path stay the same can be
        // placed at once.
        if (j == i || placed[j]) continue;
        const Skill& before = moves[j].first;
        blocked = (!before.id.empty() && before.id == moves[i].second.id) ||
                  (!before.source_path.empty() && before.source_path == moves[i].second.source_path);
      }
      if (blocked) continue;
      placed[i] = true;
      order.push_back(i);
      any = true;
    }
    if (!any)
      return base::Wrapf(kErrDestinationExists,
                         "{}: Skill destinations depend on one another; move one Skill separately first",
                         kErrDestinationExists.text());
  }
  return order;
}

// Renames the folder and carries its access and its place in the order along. An unchanged path
// returns at once without a write.
base::Error Manager::MoveSkillDirectory(int format_version, Assignments& assignments, const Skill& before,
                                        const Skill& after, const Assignment& carried) {
  if (before.source_path == after.source_path) return {};
  if (before.id != after.id) {
    // The entry for the new id is saved before the folder appears there. A Skill without an entry
    // is open to all Agents, so the other order could widen a restricted Skill's access if the
    // work stopped in between.
    assignments[after.id] = carried;
    TRY(SaveAssignments(files_.Root(), format_version, assignments));
  }
  // Asked again just before the rename, since earlier steps may have changed the disk, and rename
  // would silently replace an empty directory at the target.
  TRY(AbsentSkillDestination(after.source_path));
  TRY(Fault("rename", before.source_path));
  if (::rename(before.source_path.c_str(), after.source_path.c_str()) != 0)
    return base::Errno("rename", before.source_path + " " + after.source_path, errno);
  // By now the folder has moved. A failure to update the order is only logged, because it affects
  // sorting and should not make a finished move look failed.
  if (base::Error err = RenameInOrder(files_.Root(), "skill", before.id, "skill", after.id))
    base::log::Printf("skills: follow the move in the Skill order: {}", err);
  return {};
}

// --- creation: the staged install ---

base::Partial<Skill> Manager::CreateLocked(const base::Context& ctx, const ScaffoldInput& in) {
  if (base::Error done = ctx.Err()) return {{}, done};
  std::string encoded;
  if (base::Result<std::string> e = base::json::Marshal(in.description); e.ok()) {
    // The encoded string is valid as a quoted YAML value, so a colon, quote or line break in the
    // description cannot change the structure of the front matter.
    encoded = std::move(e).release_value();
  } else {
    return {{}, e.error()};
  }
  std::string instructions(base::strings::TrimSpace(in.instructions));
  // Instructions end in exactly one line break after trimming. Empty ones stay empty, and the file
  // then ends after the front matter and a blank line.
  if (!instructions.empty()) instructions += "\n";
  CopySnapshot snapshot;
  snapshot.description = in.description;
  snapshot.directories = {{".", 0755}};
  snapshot.files = {{std::string(kSkillFile), "---\ndescription: " + encoded + "\n---\n\n" + instructions, 0644}};
  CopyRequest req;
  req.destination_profile_id = profile_.profile.id;
  req.destination_name = in.name;
  req.destination_folder = in.folder;
  // When no access was chosen, the new Skill is open to all Agents.
  req.destination_assignment = in.assignment.value_or(Assignment{true, {}, {}});
  base::Partial<CopyResult> made = InstallCopyLocked(ctx, req, snapshot);
  // The install reports a late reconcile failure under the name "copy". It is rebuilt as "create"
  // with the same id and cause, so the message fits what the user did; other errors are left
  // alone.
  if (const auto* late = base::As<ReconcileAfterMutationError>(made.error);
      late != nullptr && late->operation() == "copy")
    made.error = NewReconcileAfterMutationError("create", late->id(), late->err());
  return {std::move(made.value.skill), std::move(made.error)};
}

base::Partial<Skill> Manager::CreateIn(const base::Context& ctx, std::string_view agent_id, const ScaffoldInput& in) {
  base::Partial<Skill> out;
  base::Error err = WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    out = CreateLocked(ctx, in);
    return out.error;
  });
  if (err && !out.error) out = {{}, std::move(err)};  // refused before the change ran
  return out;
}

base::Partial<Skill> Manager::Create(const base::Context& ctx, const ScaffoldInput& in) {
  return CreateIn(ctx, "", in);
}

// Takes the same path as a direct creation, except that the Agent's id goes to WithChange along
// with the change.
base::Partial<Skill> Manager::CreateFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                     const ScaffoldInput& in) {
  return CreateIn(ctx, agent_id, in);
}

// Here the description is required and the Group must already exist. Errors found later by the
// install are translated into form messages on the way out.
base::Result<Skill> Manager::CreateFromForm(const base::Context& ctx, const ScaffoldInput& in) {
  Skill out;
  base::Error err = profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    {
      base::MutexLock lock(operations_);
      TRY(CheckSkillDetails(in.name, in.folder, in.description, true, false));
    }
    base::MutexLock lock(operations_);
    base::Partial<Skill> made = CreateLocked(ctx, in);
    out = std::move(made.value);
    return made.error;
  });
  if (err) return ExplainSkillDetails(std::move(err));
  return out;
}

// Composes the request text and writes nothing. An import may come without a brief, since the
// attached files say what is wanted; otherwise an empty brief is a form error.
base::Result<std::string> Manager::PrepareCreation(std::string_view brief, bool import, const Assignment& assignment) {
  base::MutexLock lock(operations_);
  std::string_view trimmed = base::strings::TrimSpace(brief);
  if (!import && trimmed.empty()) {
    formerrors::List list;
    list.Add("brief", "Say what the Skill should do.");
    return list.Err();
  }
  base::Result<Assignment> prepared =
      PrepareAssignment(assignment.global, assignment.agent_ids, assignment.agent_group_ids);
  if (!prepared.ok()) {
    if (base::Is(prepared.error(), kErrUnknownUserAgent) || base::Is(prepared.error(), kErrUnknownAgentGroup))
      return FormJoin("assignment", std::string(kGoneAgentsForm), prepared.error());
    return prepared.error();
  }
  std::string access;
  if (prepared->global) {
    access = "all Agents";
  } else {
    agents::Membership m = TRY(agents::ReadMembership(agents_.get(), profile_));
    // Puts the id after the name, so that equal names can be told apart: an Agent gives "Ann
    // (ann)", a Group "Writers (group: w)". If the name is blank or the entry is not found, the id
    // stands alone.
    auto named = [](std::string_view name, std::string fallback) {
      if (base::strings::TrimSpace(name).empty()) return fallback;
      return fmt::format("{} ({})", name, fallback);
    };
    std::vector<std::string> entries;
    for (const std::string& id : prepared->agent_ids) {
      auto a = std::find_if(m.agents.begin(), m.agents.end(), [&](const agents::Agent& x) { return x.id == id; });
      entries.push_back(named(a == m.agents.end() ? "" : a->name, id));
    }
    for (const std::string& id : prepared->agent_group_ids) {
      auto g = m.groups.find(id);
      entries.push_back(named(g == m.groups.end() ? "" : g->second.name, "group: " + id));
    }
    if (entries.empty()) access = "no Agents";
    for (size_t i = 0; i < entries.size(); ++i) access += (i == 0 ? "" : ", ") + entries[i];
  }
  // The import sentence and the brief are separate paragraphs. With both present the brief follows
  // after a blank line, and without an import it stands alone.
  std::vector<std::string> paragraphs;
  if (import) paragraphs.push_back("Import the existing Skill in the attached files.");
  if (!trimmed.empty()) paragraphs.emplace_back(trimmed);
  std::string request;
  for (size_t i = 0; i < paragraphs.size(); ++i) request += (i == 0 ? "" : "\n\n") + paragraphs[i];
  return fmt::format("{}\n\n{}\n\nAgent access: {}\n",
                     "Propose a new Skill for me to approve, following the Skill request workflow:", request, access);
}

// --- editing ---

struct Manager::SkillEdit {
  // Names the operation in the error given when the change was saved but the reconcile after it
  // failed.
  std::string operation = "edit";
  bool create_folder = false;
  Skill before;
  Skill after;
  std::optional<std::string> skill_md;
  mode_t skill_md_mode = 0644;
  std::optional<std::string> metadata;
  // The entries of all Skills as last loaded, since saving writes the whole set. The field below
  // is the access wanted for this Skill only.
  AssignmentState assignments;
  Assignment assignment;
};

// Works out one edit against the given catalog without writing. It checks the name, the row, the
// Group, the folders, the access and the file contents in turn, and the first problem ends it.
base::Error Manager::PrepareSkillEdit(const Catalog& catalog, const std::vector<SkillGroupChoice>& choices,
                                      const EditInput& in, SkillEdit& out) {
  out.operation = "edit";
  std::string name(base::strings::TrimSpace(in.name));
  std::string slug = TRY(SkillNameSlug(name));
  const ManagedSkill* row = nullptr;
  for (const ManagedSkill& s : catalog.skills) {
    // The loop goes on after the first match, because only a full pass shows whether the id is
    // given twice.
    if (s.skill.id != in.id) continue;
    if (row != nullptr) return base::Error::New(std::string(kAmbiguous));
    row = &s;
  }
  if (row == nullptr) return UnknownID(in.id);
  if (row->integrity.IsBroken()) return base::Errorf("skills: repair this broken Skill before editing");
  out.before = row->skill;
  // The value is not needed here, but a display-name file that cannot be read has to stop the edit
  // before it is replaced.
  TRY(ReadSkillDisplayName(out.before.source_path));
  // An unchanged shown name keeps the folder name, even if the slug rules would give another one
  // today. Otherwise an edit of the description alone could move the folder and change the id.
  std::string folder_name = name == out.before.ShownName() ? out.before.name : slug;
  if (std::none_of(choices.begin(), choices.end(), [&](const SkillGroupChoice& c) { return c.folder == in.folder; }))
    return base::Errorf("skills: select an existing Skill Group or Ungrouped");
  if (base::Error err = skillidentity::ValidateCombined(in.folder, folder_name))
    return base::Wrapf(err, "skills: Skill name is too long for this Group: {}", err);
  std::string skills_root = files_.SkillsRoot();
  out.after =
      Skill{skillidentity::Compose(in.folder, folder_name),
            folder_name,
            name,
            in.folder,
            in.description,
            in.folder.empty() ? skills_root + "/" + folder_name : skills_root + "/" + in.folder + "/" + folder_name};
  // Both the present and the future parent must be real directories, so a link in the path cannot
  // send the change to another place.
  for (const std::string& path :
       {skills_root, ParentOf(out.before.source_path), out.before.source_path, ParentOf(out.after.source_path)}) {
    TRY(RealFolder(path));
  }
  Assignment wanted = NormalizedAssignment(in.assignment);
  // Unchanged access is taken over as it is. It may still name an Agent that has since been
  // deleted, and checking it again would block an edit that has nothing to do with access.
  out.assignment = SameAssignment(wanted, row->assignment)
                       ? wanted
                       : TRY(PrepareAssignment(wanted.global, wanted.agent_ids, wanted.agent_group_ids));
  out.assignments = TRY(LoadAssignments(files_.Root()));
  std::string md_path = out.before.source_path + "/" + std::string(kSkillFile);
  std::optional<struct stat> st = TRY(Lstat(md_path));
  // A second hard link means the same content is reachable under another name, so such a file is
  // refused like a link or a folder.
  if (!st.has_value() || !S_ISREG(st->st_mode) || st->st_nlink > 1)
    return base::Errorf("skills: SKILL.md must be an independent regular file");
  std::string content = TRY(ReadRegularFile(md_path));
  std::string next = content;
  if (in.description != out.before.description) next = TRY(EditDescription(next, in.description));
  // Works on the text that may already have a new description, so both changes end up in one
  // write.
  if (in.instructions.has_value()) next = TRY(ReplaceInstructions(next, *in.instructions));
  // Equal text leaves the content unset and the file untouched. When it is rewritten, the file's
  // present permission bits are used again.
  if (next != content) {
    out.skill_md = std::move(next);
    out.skill_md_mode = st->st_mode & 0777;
  }
  if (name != out.before.ShownName()) out.metadata = TRY(DisplayNameFileContent(name));
  return {};
}

// Plans all the edits against one reading of the catalog and then puts them in the order that the
// destinations allow. The output is replaced only at the end, so a refusal leaves it as it was.
base::Error Manager::PlanSkillEdits(const std::vector<EditInput>& inputs, std::vector<SkillEdit>& out) {
  Catalog catalog = TRY(StrictCatalog());
  std::vector<CheckedSkill> checked;
  for (const ManagedSkill& s : catalog.skills) checked.push_back({s.skill, s.integrity});
  std::vector<SkillGroupChoice> choices = TRY(StrictGroupChoices(files_.Root(), files_.SkillsRoot(), checked));
  std::vector<SkillEdit> planned(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) TRY(PrepareSkillEdit(catalog, choices, inputs[i], planned[i]));
  std::vector<std::pair<Skill, Skill>> moves;
  for (const SkillEdit& e : planned) moves.emplace_back(e.before, e.after);
  std::vector<size_t> order = TRY(PlanSkillDestinations(moves));
  out.clear();
  for (size_t i : order) out.push_back(std::move(planned[i]));
  return {};
}

// Carries out one plan in a fixed order: new Group folder, move, SKILL.md, display name, access.
// The result follows the steps that succeeded, so after a failure it describes what is on disk and
// not what was wanted.
base::Error Manager::ApplySkillEdit(const base::Context& ctx, SkillEdit& edit, Skill& result) {
  result = edit.before;
  // Cancellation is respected only here, before the first write; once a change has begun it is not
  // cut short by the context.
  if (base::Error done = ctx.Err()) return done;
  bool saved = false;
  // The steps run inside a lambda so that an error leaves only them, and the reconcile and the
  // notice below still follow.
  base::Error step = [&]() -> base::Error {
    OperationsHeld();
    if (edit.create_folder) {
      std::string parent = ParentOf(edit.after.source_path);
      if (::mkdir(parent.c_str(), 0755) != 0) return base::Errno("mkdir", parent, errno);
      saved = true;
    }
    if (edit.before.source_path != edit.after.source_path) {
      // The move carries the present access. The wanted access is stored by the last step, so
      // until then the Skill has the same access under its new id as before.
      auto present = edit.assignments.skills.find(edit.before.id);
      Assignment carried = present == edit.assignments.skills.end() ? Assignment{true, {}, {}} : present->second;
      TRY(MoveSkillDirectory(edit.assignments.format_version, edit.assignments.skills, edit.before, edit.after,
                             carried));
      result.id = edit.after.id;
      result.name = edit.after.name;
      result.folder = edit.after.folder;
      // The next two writes build their paths from the result, so it has to point to the new
      // folder before they run.
      result.source_path = edit.after.source_path;
      saved = true;
    }
    if (edit.skill_md.has_value()) {
      TRY(platform::atomicfile::Write(result.source_path + "/" + std::string(kSkillFile), *edit.skill_md,
                                      edit.skill_md_mode));
      result.description = edit.after.description;
      saved = true;
    }
    if (edit.metadata.has_value()) {
      TRY(platform::atomicfile::Write(result.source_path + "/" + std::string(kDisplayNameFile), *edit.metadata, 0644));
      result.display_name = edit.after.display_name;
      saved = true;
    }
    edit.assignments.skills[result.id] = edit.assignment;
    TRY(SaveAssignments(files_.Root(), edit.assignments.format_version, edit.assignments.skills));
    saved = true;
    return {};
  }();
  // Runs after a failed step too, because an earlier step may already have moved the Skill, and
  // the links should match what is there now.
  base::Result<Result> r = ReconcileProfileFrom(files_.SkillsRoot());
  NotifyChanged();
  base::Error reconcile;
  if (!r.ok())
    reconcile = !step && saved ? NewReconcileAfterMutationError(edit.operation, result.id, r.error()) : r.error();
  base::Error err = base::Join(step, reconcile);
  // Marks an error that came after something was saved. The bulk edit relies on this type to count
  // the Skill as changed.
  if (err && saved) err = base::Error::Make<EditAfterSaveError>(std::move(err));
  return err;
}

base::Result<Skill> Manager::Edit(const base::Context& ctx, const EditInput& in, Skill* partial) {
  Skill out;
  base::Error err = profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    TRY(CheckSkillDetails(in.name, in.folder, "", false, false));
    std::vector<SkillEdit> plan;
    if (base::Error planned = PlanSkillEdits({in}, plan)) return ExplainSkillDetails(std::move(planned));
    return ApplySkillEdit(ctx, plan[0], out);
  });
  // Filled on failure too, so the caller can see how far the edit came. If the checks refused it,
  // this is an empty Skill.
  if (partial != nullptr) *partial = out;
  if (err) return err;
  return out;
}

// A rename is an edit with the Skill's own description, Group and access filled in and no
// instructions, so only the name can differ. The operation is then renamed for the error text.
base::Result<Skill> Manager::RenameIn(const base::Context& ctx, std::string_view agent_id, const RenameInput& in) {
  Skill out;
  TRY(WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    Skill s = TRY(FindAt(files_.SkillsRoot(), in.id));
    AssignmentState state = TRY(LoadAssignments(files_.Root()));
    auto present = state.skills.find(s.id);
    // A missing entry stands for access by all Agents. Passing anything else would make the plan
    // see an access change that nobody asked for.
    Assignment a = present == state.skills.end() ? Assignment{true, {}, {}} : present->second;
    std::vector<SkillEdit> plan;
    TRY(PlanSkillEdits({EditInput{in.id, in.new_name, s.description, s.folder, a, std::nullopt}}, plan));
    plan[0].operation = "rename";
    return ApplySkillEdit(ctx, plan[0], out);
  }));
  return out;
}

base::Result<Skill> Manager::Rename(const base::Context& ctx, const RenameInput& in) { return RenameIn(ctx, "", in); }
base::Result<Skill> Manager::RenameFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                    const RenameInput& in) {
  return RenameIn(ctx, agent_id, in);
}

// Unlike an edit, a move may name a Group that does not exist yet. The folder name and shown name
// stay, while the id and the path are worked out anew from the Group.
base::Error Manager::PlanSkillMove(std::string_view id, std::string_view new_folder, SkillEdit& out) {
  out.operation = "move";
  if (!new_folder.empty()) TRY(skillidentity::ValidateFolder(new_folder));
  Catalog catalog = TRY(StrictCatalog());
  const ManagedSkill* row = nullptr;
  for (const ManagedSkill& s : catalog.skills) {
    if (s.skill.id != id) continue;
    if (row != nullptr || s.integrity.IsBroken())
      return base::Errorf("skills: repair this broken or ambiguous Skill before moving");
    row = &s;
  }
  if (row == nullptr) return UnknownID(id);
  out.before = row->skill;
  out.assignment = row->assignment;
  TRY(skillidentity::ValidateCombined(new_folder, out.before.name));
  std::string skills_root = files_.SkillsRoot();
  out.after = out.before;
  out.after.id = skillidentity::Compose(new_folder, out.before.name);
  out.after.folder = std::string(new_folder);
  out.after.source_path = new_folder.empty() ? skills_root + "/" + out.before.name
                                             : skills_root + "/" + out.after.folder + "/" + out.before.name;
  for (const std::string& path : {skills_root, ParentOf(out.before.source_path), out.before.source_path}) {
    TRY(RealFolder(path));
  }
  bool missing = false;
  // Only the destination Group may be missing. The plan then records that it has to be created,
  // and a file or a link in its place is still refused.
  TRY(RealFolder(ParentOf(out.after.source_path), &missing));
  out.create_folder = missing;
  // A folder that holds a SKILL.md is itself a Skill. Moving another Skill into it would nest the
  // two, so this is refused as an occupied destination.
  if (!new_folder.empty()) {
    base::Result<std::optional<struct stat>> md =
        Lstat(ParentOf(out.after.source_path) + "/" + std::string(kSkillFile));
    if (!md.ok()) return md.error();
    if (md->has_value())
      return base::Wrapf(kErrDestinationExists, "{}: destination Group is an Ungrouped Skill",
                         kErrDestinationExists.text());
  }
  // There is one move, so its order does not matter; the call is made for its collision checks.
  TRY(PlanSkillDestinations({{out.before, out.after}}));
  out.assignments = TRY(LoadAssignments(files_.Root()));
  return {};
}

base::Result<Skill> Manager::MoveIn(const base::Context& ctx, std::string_view agent_id, const MoveInput& in) {
  Skill out;
  TRY(WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    SkillEdit plan;
    TRY(PlanSkillMove(in.id, in.new_folder, plan));
    return ApplySkillEdit(ctx, plan, out);
  }));
  return out;
}

base::Result<Skill> Manager::Move(const base::Context& ctx, const MoveInput& in) { return MoveIn(ctx, "", in); }
base::Result<Skill> Manager::MoveFromAcceptedWork(const base::Context& ctx, std::string_view agent_id,
                                                  const MoveInput& in) {
  return MoveIn(ctx, agent_id, in);
}

// --- deleting ---

void Manager::SetFaultHookForTest(FaultHook hook) {
  base::MutexLock lock(mu_);
  fault_ = std::move(hook);
}

base::Error Manager::Fault(std::string_view step, const std::string& path) const {
  FaultHook hook;
  {
    // The hook is copied under the lock and called outside it, so a hook that itself needs this
    // mutex cannot deadlock. Without a hook the result is no error.
    base::MutexLock lock(mu_);
    hook = fault_;
  }
  return hook ? hook(step, path) : base::Error();
}

base::Error Manager::RefuseSharedID(std::string_view id) {
  std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
  size_t n = std::count_if(listed.begin(), listed.end(), [&](const CheckedSkill& c) { return c.skill.id == id; });
  // Two folders may give one id; removing "the first" of them could take the wrong one.
  if (n > 1) return base::Error::New(std::string(kAmbiguous));
  return {};
}

// Removes the folder first, then the access entry, then reconciles. A failure in the first two
// steps returns at once; a failed reconcile is reported as coming after the change, because the
// Skill is already gone.
base::Error Manager::DeleteIn(const base::Context& ctx, std::string_view agent_id, std::string_view id) {
  (void)ctx;
  return WithChange(agent_id, [&]() -> base::Error {
    OperationsHeld();
    if (!id.empty()) TRY(RefuseSharedID(id));
    TRY(DeleteAt(files_.SkillsRoot(), id));
    TRY(RemoveAssignment(files_.Root(), id));
    base::Result<Result> r = ReconcileProfileFrom(files_.SkillsRoot());
    // Announced whatever the reconcile did: a Skill nobody had links to changes no link,
    // and other windows would go on showing it.
    NotifyChanged();
    if (!r.ok()) return NewReconcileAfterMutationError("delete", std::string(id), r.error());
    return {};
  });
}

base::Error Manager::Delete(const base::Context& ctx, std::string_view id) { return DeleteIn(ctx, "", id); }
base::Error Manager::DeleteFromAcceptedWork(const base::Context& ctx, std::string_view agent_id, std::string_view id) {
  return DeleteIn(ctx, agent_id, id);
}

// --- bulk changes ---

namespace {

// An empty selection, an empty id or a repeated id is refused. A repeat would otherwise be planned
// or deleted twice and spoil the counts in the messages.
base::Error CheckSelection(const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Errorf("skills: select at least one Skill");
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second)
      return base::Errorf("skills: the selection contains an empty or repeated Skill; select again");
  }
  return {};
}

}  // namespace

// Changes the Group, the access or both for the selected Skills. The whole plan is made first, so
// a collision in the last Skill stops the change before the first one is touched. After that the
// Skills are changed one by one, and a failure ends the run without undoing the earlier ones.
base::Error Manager::BulkEdit(const base::Context& ctx, const BulkEditInput& in, BulkResult& result) {
  result.applied.clear();
  base::Error err = profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    TRY(CheckSelection(in.ids));
    if (!in.folder.has_value() && !in.assignment.has_value())
      return base::Errorf("skills: choose a Group or Agent access change");
    Catalog catalog = TRY(StrictCatalog());
    std::vector<EditInput> inputs;
    for (const std::string& id : in.ids) {
      auto row = std::find_if(catalog.skills.begin(), catalog.skills.end(),
                              [&](const ManagedSkill& s) { return s.skill.id == id; });
      if (row == catalog.skills.end())
        return base::Wrapf(kErrUnknownSkillID, "{}: {}; refresh the selection", kErrUnknownSkillID.text(), id);
      // What the form left out is filled with the row's own value, and the planning then sees no
      // change there.
      inputs.push_back(EditInput{id, row->skill.ShownName(), row->skill.description,
                                 in.folder.value_or(row->skill.folder), in.assignment.value_or(row->assignment),
                                 std::nullopt});
    }
    std::vector<SkillEdit> plan;
    TRY(PlanSkillEdits(inputs, plan));
    for (SkillEdit& edit : plan) {
      // Loaded again for each Skill, because every applied edit saves the whole set. The state
      // from the planning would write back entries as they were before the earlier edits of this
      // run.
      base::Result<AssignmentState> state = LoadAssignments(files_.Root());
      if (!state.ok()) return BulkFailure("edit", result.applied.size(), plan.size(), state.error());
      edit.assignments = std::move(state).release_value();
      Skill changed;
      base::Error applied = ApplySkillEdit(ctx, edit, changed);
      // An edit that saved something and then failed is counted as applied too, so the number in
      // the message does not hide a partial change.
      if (!applied || base::As<EditAfterSaveError>(applied) != nullptr)
        result.applied.push_back({edit.before.id, changed});
      if (applied) return BulkFailure("edit", result.applied.size(), plan.size(), applied);
    }
    return {};
  });
  return ExplainBulk(result.applied, std::move(err));
}

// Looks up all the Skills before it removes the first, so an unknown or shared id leaves the whole
// selection in place.
base::Error Manager::BulkDelete(const base::Context& ctx, const std::vector<std::string>& ids, BulkResult& result) {
  (void)ctx;
  result.applied.clear();
  base::Error err = profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    TRY(CheckSelection(ids));
    std::vector<Skill> found;
    for (const std::string& id : ids) {
      base::Result<Skill> s = FindAt(files_.SkillsRoot(), id);
      if (!s.ok()) return base::Wrapf(s.error(), "{}; refresh the selection", s.error());
      // A shared id would delete whichever folder comes first; nothing of the selection goes.
      TRY(RefuseSharedID(id));
      found.push_back(std::move(s).release_value());
    }
    for (const Skill& s : found) {
      base::Error gone = Fault("remove", s.source_path);
      if (!gone) gone = RemoveAll(s.source_path);
      if (gone) return BulkFailure("delete", result.applied.size(), ids.size(), gone);
      // Recorded as soon as the folder is gone. If removing the access entry fails next, the Skill
      // still counts among those applied.
      result.applied.push_back({s.id, s});
      if (base::Error rm = RemoveAssignment(files_.Root(), s.id))
        return BulkFailure("delete", result.applied.size(), ids.size(), rm);
    }
    base::Result<Result> r = ReconcileProfileFrom(files_.SkillsRoot());
    NotifyChanged();
    if (!r.ok()) return NewReconcileAfterMutationError("delete", ids.front(), r.error());
    return {};
  });
  return ExplainBulk(result.applied, std::move(err));
}

// Removes a Skill only if it is broken and its id was typed in exactly. Both are checked against a
// fresh listing under the lock, since the form may have been open for a while.
base::Error Manager::RemoveBroken(const base::Context& ctx, std::string_view id, std::string_view confirmation) {
  (void)ctx;
  return profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    if (id.empty()) return base::Errorf("skills: empty id");
    if (confirmation != id)
      return FormJoin("confirmationId", "Enter the Skill ID exactly to confirm removal.",
                      base::Errorf("skills: confirmation must match Skill id"));
    std::vector<CheckedSkill> listed = TRY(ListCheckedAt(files_.SkillsRoot()));
    auto it = std::find_if(listed.begin(), listed.end(), [&](const CheckedSkill& c) { return c.skill.id == id; });
    if (it == listed.end())
      return FormJoin("", "This Skill no longer exists. Close this form and refresh the Skill list.",
                      base::Wrapf(kErrUnknownSkillID, "{}: {}", kErrUnknownSkillID.text(), base::Quote(id)));
    // If the Skill can be read again in the meantime, it is kept, and the user is told to refresh
    // the list.
    if (!it->report.IsBroken())
      return FormJoin("", "This Skill is readable again. Close this form and refresh the Skill list.",
                      base::Wrapf(kErrSkillNotBroken, "{}: {}", kErrSkillNotBroken.text(), id));
    if (base::Error err = RemoveAll(it->skill.source_path))
      return base::Wrapf(err, "skills: remove {}: {}", it->skill.source_path, err);
    TRY(RemoveAssignment(files_.Root(), id));
    base::Result<Result> r = ReconcileProfileFrom(files_.SkillsRoot());
    NotifyChanged();
    if (!r.ok()) return NewReconcileAfterMutationError("delete", std::string(id), r.error());
    return {};
  });
}

}  // namespace domain::skills
