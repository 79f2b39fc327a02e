/*
 * Finds Skill folders on disk, grades each one's SKILL.md as healthy, degraded or broken, and
 * splits, rebuilds and names their contents. Listing runs as a chain: DiscoverAt locates the
 * folders, LoadCheckedSkill classifies each one, ListCheckedAt sorts the results, ListAt drops the
 * broken ones, and FindAt and DeleteAt search what is left. Nothing is kept between calls, so a
 * lookup by id reads every Skill under the root again. The text functions work on strings alone
 * and touch no file.
 */
#include "domain/skills/skill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/skills/fsutil.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

namespace {

constexpr std::string_view kReasonNoFrontmatter = "SKILL.md has no frontmatter block";
constexpr std::string_view kReasonUnterminated = "SKILL.md frontmatter is unterminated";
constexpr std::string_view kReasonNoDescription = "SKILL.md frontmatter is missing the description key";
constexpr std::string_view kDisplayNotIndependent = "Skill display-name metadata must be an independent regular file";
constexpr std::string_view kDisplayUnsupported = "Skill display-name metadata is unreadable or unsupported";

// The JSON stored in the display-name file. DisplayNameFileContent writes version 1 and
// ReadSkillDisplayName accepts no other, so the two must change together.
struct DisplayMetadata {
  int64_t version = 0;
  std::string name;
};
TW_JSON_FIELDS(DisplayMetadata, base::json::Field("version", &DisplayMetadata::version),
               base::json::Field("name", &DisplayMetadata::name))

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Appends the regular files below `top` to `out`, depth first, with paths relative to `top`; `rel`
// is empty on the first call and names the subfolder on recursive ones. The first failure ends the
// walk, and entries appended before it stay in `out`.
base::Error WalkContents(const std::string& top, const std::string& rel, std::vector<SkillFile>& out) {
  std::string dir = rel.empty() ? top : top + "/" + rel;
  std::vector<platform::filestore::DirEntry> entries = TRY(platform::filestore::ReadDir(dir));
  for (const auto& e : entries) {
    std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    struct stat st {};
    std::string path = top + "/" + child_rel;
    // lstat does not follow links, so a linked folder is never entered and a linked file is not
    // listed; the walk cannot leave the Skill or loop through a link.
    if (::lstat(path.c_str(), &st) != 0) return base::Errno("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      TRY(WalkContents(top, child_rel, out));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // The whole relative path is compared, so only the two files at the Skill's top are left out;
    // files with the same names in a subfolder are listed.
    if (child_rel == kSkillFile || child_rel == kDisplayNameFile) continue;
    out.push_back({child_rel, static_cast<int64_t>(st.st_size)});
  }
  return {};
}

}  // namespace

// Looks at most two levels deep: a folder with its own SKILL.md is an ungrouped Skill, and
// otherwise its direct subfolders that have one are Skills of the Group named after it. The result
// follows directory order, not id order.
base::Result<std::vector<SkillLocation>> DiscoverAt(const std::string& skills_root) {
  base::Result<std::vector<platform::filestore::DirEntry>> top = platform::filestore::ReadDir(skills_root);
  if (!top.ok()) {
    // A missing root means no Skills yet, not a failure; other read errors are reported.
    if (base::Is(top.error(), base::kErrNotExist)) return std::vector<SkillLocation>{};
    return base::Wrapf(top.error(), "skills: read source: {}", top.error());
  }
  std::vector<SkillLocation> out;
  for (const auto& d : *top) {
    if (!d.is_dir) continue;
    std::string path = skills_root + "/" + d.name;
    if (HasSkillMD(path)) {
      out.push_back({"", d.name, path});
      // A Skill's own subfolders are not searched, so a SKILL.md inside one does not make a second
      // Skill.
      continue;
    }
    base::Result<std::vector<platform::filestore::DirEntry>> children = platform::filestore::ReadDir(path);
    if (!children.ok()) return base::Wrapf(children.error(), "skills: read folder {}: {}", path, children.error());
    for (const auto& c : *children) {
      if (!c.is_dir) continue;
      std::string child = path + "/" + c.name;
      if (HasSkillMD(child)) out.push_back({d.name, c.name, child});
    }
  }
  return out;
}

base::Result<std::vector<CheckedSkill>> ListCheckedAt(const std::string& skills_root) {
  std::vector<SkillLocation> found = TRY(DiscoverAt(skills_root));
  std::vector<CheckedSkill> out;
  out.reserve(found.size());
  for (const SkillLocation& l : found) {
    CheckedSkill c = LoadCheckedSkill(l.folder, l.name, l.path);
    // A folder whose SKILL.md went between discovery and the read is no Skill any more (it is
    // being removed or renamed): listed as broken, the reconcile would keep its assignment
    // entry, and the views show it, until the next reconcile.
    if (c.report.IsBroken() && !HasSkillMD(l.path)) continue;
    out.push_back(std::move(c));
  }
  // Discovery order does not follow ids, because a grouped Skill's id is composed from its folder
  // and name, so the list is sorted once the ids are known.
  std::stable_sort(out.begin(), out.end(),
                   [](const CheckedSkill& a, const CheckedSkill& b) { return a.skill.id < b.skill.id; });
  return out;
}

base::Result<std::vector<Skill>> ListAt(const std::string& skills_root) {
  std::vector<CheckedSkill> all = TRY(ListCheckedAt(skills_root));
  std::vector<Skill> out;
  for (CheckedSkill& c : all) {
    if (!c.report.IsBroken()) out.push_back(std::move(c.skill));
  }
  return out;
}

// Searches only Skills that are not broken, so the id of a broken one gives kErrUnknownSkillID.
// That error is wrapped, not replaced, because DeleteAt recognises it with base::Is.
base::Result<Skill> FindAt(const std::string& skills_root, std::string_view id) {
  std::vector<Skill> all = TRY(ListAt(skills_root));
  for (Skill& s : all) {
    if (s.id == id) return std::move(s);
  }
  return base::Wrapf(kErrUnknownSkillID, "{}: {}", kErrUnknownSkillID.text(), base::Quote(id));
}

base::Error DeleteAt(const std::string& skills_root, std::string_view id) {
  if (id.empty()) return base::Errorf("skills: empty id");
  base::Result<Skill> found = FindAt(skills_root, id);
  if (!found.ok()) {
    if (base::Is(found.error(), kErrUnknownSkillID))
      return base::Errorf("skills: delete: unknown id {}", base::Quote(id));
    return found.error();
  }
  return RemoveAll(found->source_path);
}

// True only for a regular file: a symbolic link named SKILL.md does not count, and a failed lstat
// reads as "no Skill here".
bool HasSkillMD(const std::string& folder) {
  struct stat st {};
  std::string path = folder + "/" + std::string(kSkillFile);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Never fails: problems with either file end up in the report. An unreadable display name leaves
// display_name empty and lowers a healthy Skill to degraded, adding its reason after those already
// there; a broken report stays as it is.
CheckedSkill LoadCheckedSkill(std::string_view group_folder, std::string_view name, const std::string& path) {
  Classified c = ClassifySkillMD(path + "/" + std::string(kSkillFile));
  base::Result<std::string> display = ReadSkillDisplayName(path);
  CheckedSkill out;
  out.report = std::move(c.report);
  if (!display.ok() && !out.report.IsBroken()) {
    out.report.status = std::string(integrity::kStatusDegraded);
    out.report.reasons.push_back(display.error().Message());
  }
  out.skill.id = skillidentity::Compose(group_folder, name);
  out.skill.name = std::string(name);
  if (display.ok()) out.skill.display_name = std::move(*display);
  out.skill.folder = std::string(group_folder);
  if (!out.report.IsBroken()) out.skill.description = std::move(c.description);
  out.skill.source_path = path;
  return out;
}

// A read failure becomes a broken report rather than an error, so one unreadable SKILL.md does not
// stop the whole listing.
Classified ClassifySkillMD(const std::string& path) {
  base::Result<std::string> content = ReadRegularFile(path);
  if (!content.ok()) {
    Classified c;
    c.report = {std::string(integrity::kStatusBroken), {fmt::format("SKILL.md unreadable: {}", content.error())}};
    return c;
  }
  return ClassifySkillContent(*content);
}

// A missing opening fence, closing fence or description key makes the Skill broken. Lines without
// a colon only degrade it, each with its own reason, and blank lines are ignored.
Classified ClassifySkillContent(std::string_view text) {
  Classified c;
  auto broken = [&c](std::string_view reason) {
    c.report = {std::string(integrity::kStatusBroken), {std::string(reason)}};
    c.description.clear();
    return c;
  };
  size_t first_end = 0;
  if (text.starts_with("---\n")) {
    first_end = 4;
  } else if (text.starts_with("---\r\n")) {
    first_end = 5;
  } else {
    return broken(kReasonNoFrontmatter);
  }
  std::string_view rest = text.substr(first_end);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return broken(kReasonUnterminated);
  std::string_view fm = rest.substr(0, close);
  bool have_description = false;
  std::vector<std::string> malformed;
  while (true) {
    size_t nl = fm.find('\n');
    std::string_view line = fm.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::strings::TrimSpace(line).empty()) {
      FrontmatterPair pair = SplitFrontmatterPair(line);
      if (!pair.found) {
        malformed.push_back(fmt::format("skipped malformed frontmatter line {}", base::Quote(line)));
      } else if (pair.key == "description") {
        // The key's presence is what counts, so an empty description still passes. When the key is
        // repeated, the last one wins.
        have_description = true;
        c.description = pair.value;
        if (!pair.value.empty()) {
          // A value that parses as a JSON string is unquoted and null becomes empty; anything else
          // stays as written. So `description: "Say: hi"` gives Say: hi, while `description: 42`
          // gives the text 42.
          base::Result<base::json::Value> v = base::json::Parse(pair.value);
          if (v.ok() && v->is_string()) {
            c.description = v->as_string();
          } else if (v.ok() && v->is_null()) {
            c.description.clear();
          }
        }
      }
    }
    // With no newline left, the line just handled was the last one; substr with npos had already
    // taken all of it.
    if (nl == std::string_view::npos) break;
    fm.remove_prefix(nl + 1);
  }
  if (!have_description) return broken(kReasonNoDescription);
  if (!malformed.empty()) {
    c.report = {std::string(integrity::kStatusDegraded), std::move(malformed)};
  } else {
    c.report = {std::string(integrity::kStatusHealthy), {}};
  }
  return c;
}

// Splits at the first colon only, so later colons stay in the value: `a: b: c` gives key a and
// value `b: c`. Without a colon, `found` stays unset.
FrontmatterPair SplitFrontmatterPair(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(base::strings::TrimSpace(line.substr(0, colon))),
          std::string(base::strings::TrimSpace(line.substr(colon + 1))), true};
}

base::Result<std::string> DisplayNameFileContent(std::string_view name) {
  std::string text = TRY(base::json::MarshalIndent(DisplayMetadata{1, std::string(name)}, "  "));
  return text + "\n";
}

// Returns an empty string when the file does not exist, since a display name is optional; every
// other problem is an error.
base::Result<std::string> ReadSkillDisplayName(const std::string& folder) {
  std::string path = folder + "/" + std::string(kDisplayNameFile);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Errno("lstat", path, errno);
  }
  // A link count of 2 or more means the same file is also reachable under another name, where a
  // change would show up here too, so it is refused like a symbolic link.
  if (!S_ISREG(st.st_mode) || st.st_nlink >= 2) return base::Error::New(std::string(kDisplayNotIndependent));
  std::string text = TRY(ReadRegularFile(path));
  DisplayMetadata meta;
  if (base::json::Unmarshal(text, meta) || meta.version != 1 || !skillidentity::ValidSkillDisplayName(meta.name))
    return base::Error::New(std::string(kDisplayUnsupported));
  return std::move(meta.name);
}

// The frontmatter keeps both fences and their line ends, and the body loses the blank line after
// them. For "---\ndescription: x\n---\n\nHi\n" the frontmatter is the first 23 bytes and the body
// is "Hi\n".
base::Result<SplitMarkdown> SplitSkillMarkdown(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || StripLineEnd(text.substr(0, nl + 1)) != "---")
    return base::Errorf("skills: SKILL.md has no frontmatter");
  size_t pos = nl + 1;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t line_end = end == std::string_view::npos ? text.size() : end + 1;
    if (StripLineEnd(text.substr(pos, line_end - pos)) == "---") {
      SplitMarkdown out;
      out.frontmatter = std::string(text.substr(0, line_end));
      std::string_view body = text.substr(line_end);
      if (body.starts_with("\r\n")) body.remove_prefix(2);
      if (body.starts_with("\n")) body.remove_prefix(1);
      out.body = std::string(body);
      return out;
    }
    pos = line_end;
  }
  return base::Errorf("skills: SKILL.md's frontmatter is never closed");
}

// Keeps the frontmatter byte for byte and writes one blank line, then the new text with its
// trailing whitespace cut. Leading whitespace stays, and empty instructions leave just the
// frontmatter and the blank line.
base::Result<std::string> ReplaceInstructions(std::string_view content, std::string_view instructions) {
  SplitMarkdown split = TRY(SplitSkillMarkdown(content));
  // The line end of the closing fence decides the ones added here, so a CRLF file gets CRLF around
  // the new text; line ends inside `instructions` are not converted.
  std::string_view eol = std::string_view(split.frontmatter).ends_with("\r\n") ? "\r\n" : "\n";
  while (!instructions.empty() && (instructions.back() == ' ' || instructions.back() == '\t' ||
                                   instructions.back() == '\r' || instructions.back() == '\n'))
    instructions.remove_suffix(1);
  std::string out = std::move(split.frontmatter);
  out += eol;
  if (!instructions.empty()) {
    out += instructions;
    out += eol;
  }
  return out;
}

base::Result<std::string> SkillNameSlug(std::string_view name) {
  if (!skillidentity::ValidSkillDisplayName(name))
    return base::Wrapf(kErrInvalidName, "{}: enter a Skill name without control characters", kErrInvalidName.text());
  return DisplayNameSlug(name, "skill");
}

// Keeps ASCII letters, lowercased, and digits, and turns each run of other characters into one
// dash: "A, b!" becomes "a-b-" and is trimmed to "a-b". A name with nothing to keep, such as one
// in a non-Latin script, gives `fallback`, which is returned unchecked.
std::string DisplayNameSlug(std::string_view name, std::string_view fallback) {
  std::string slug;
  // Each character adds at most one byte, so the slug cannot pass kMaxSegmentBytes; the rest of a
  // longer name is dropped.
  while (!name.empty() && slug.size() < skillidentity::kMaxSegmentBytes) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name);
    name.remove_prefix(d.width);
    char32_t r = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      slug.push_back(static_cast<char>(r));
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  auto trim = [&slug] {
    size_t b = slug.find_first_not_of('-');
    if (b == std::string::npos) {
      slug.clear();
      return;
    }
    size_t e = slug.find_last_not_of('-');
    slug = slug.substr(b, e - b + 1);
  };
  trim();
  // A loop, because removing one prefix can bring another to the front. Trimming each time also
  // removes a dash left at the start.
  while (slug.starts_with(skillidentity::kIDPrefix)) {
    slug.erase(0, skillidentity::kIDPrefix.size());
    trim();
  }
  if (slug.empty()) return std::string(fallback);
  return slug;
}

// Reads the instructions and lists the Skill's other files by relative path and size, sorted by
// path; their contents are not read. A SKILL.md that cannot be split is an error here, not a
// report.
base::Result<SkillContents> ReadContents(const std::string& folder) {
  std::string text = TRY(ReadRegularFile(folder + "/" + std::string(kSkillFile)));
  SplitMarkdown split = TRY(SplitSkillMarkdown(text));
  SkillContents out;
  out.instructions = std::move(split.body);
  TRY(WalkContents(folder, "", out.files));
  std::sort(out.files.begin(), out.files.end(), [](const SkillFile& a, const SkillFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace domain::skills
