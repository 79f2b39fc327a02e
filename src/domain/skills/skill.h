#pragma once
// Skill folders and their health. A Profile keeps its Skills as plain folders under
// ROOT/skills: skills/<name>/SKILL.md is an Ungrouped Skill, skills/<group>/<name>/SKILL.md a
// Skill of a Skill Group (a folder without a SKILL.md of its own). Nothing here keeps state:
// every call reads the disk again, so a change made by hand is seen by the next call. Only
// real folders and regular SKILL.md files count; links are never followed.
//
//   std::vector<CheckedSkill> all = TRY(ListCheckedAt(root.SkillsRoot()));   // broken ones too
//   Skill s = TRY(FindAt(root.SkillsRoot(), "tarvo-tools-fmt"));            // usable ones only

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/integrity/integrity.h"
#include "domain/skillidentity/public/skillidentity.h"

namespace domain::skills {

inline constexpr base::Sentinel kErrUnknownSkillID{"skills: unknown skill id"};
// The Skill identity rules' own value, so that a test for either recognises both.
inline constexpr const base::Sentinel& kErrInvalidName = skillidentity::kErrInvalidName;

inline constexpr std::string_view kSkillFile = "SKILL.md";
inline constexpr std::string_view kDisplayNameFile = ".tarnwick-skill.json";

struct Skill {
  std::string id;
  std::string name;          // the Skill folder's name
  std::string display_name;  // from the display-name file; empty without a valid one
  std::string folder;        // the Skill Group folder; empty when Ungrouped
  std::string description;   // empty when broken
  std::string source_path;   // S/name or S/group/name
  // What users see: the display name, else the folder name.
  const std::string& ShownName() const { return display_name.empty() ? name : display_name; }
  friend bool operator==(const Skill&, const Skill&) = default;
};
TW_JSON_FIELDS(Skill, base::json::Field("id", &Skill::id), base::json::Field("name", &Skill::name),
               base::json::OmitEmpty("displayName", &Skill::display_name), base::json::Field("folder", &Skill::folder),
               base::json::Field("description", &Skill::description),
               base::json::Field("sourcePath", &Skill::source_path))

struct CheckedSkill {
  Skill skill;
  integrity::Report report;
  friend bool operator==(const CheckedSkill&, const CheckedSkill&) = default;
};
TW_JSON_FIELDS(CheckedSkill, base::json::Field("skill", &CheckedSkill::skill),
               base::json::Field("report", &CheckedSkill::report))

struct SkillFile {
  std::string path;  // relative to the Skill folder, "/"-separated
  int64_t size = 0;
  friend bool operator==(const SkillFile&, const SkillFile&) = default;
};
TW_JSON_FIELDS(SkillFile, base::json::Field("path", &SkillFile::path), base::json::Field("size", &SkillFile::size))

struct SkillContents {
  std::string instructions;
  std::vector<SkillFile> files;  // never absent, sorted by path
};
TW_JSON_FIELDS(SkillContents, base::json::Field("instructions", &SkillContents::instructions),
               base::json::Field("files", &SkillContents::files))

struct SkillLocation {
  std::string folder;  // empty when Ungrouped
  std::string name;
  std::string path;
  friend bool operator==(const SkillLocation&, const SkillLocation&) = default;
};

struct Classified {
  std::string description;
  integrity::Report report;
};

// Every Skill folder of `skills_root` in name order. A missing folder is an empty library.
// Errors: "skills: read source: %w", "skills: read folder %s: %w".
base::Result<std::vector<SkillLocation>> DiscoverAt(const std::string& skills_root);
// Every Skill with its health, broken ones included, sorted by id.
base::Result<std::vector<CheckedSkill>> ListCheckedAt(const std::string& skills_root);
// The Skills that are not broken, sorted by id.
base::Result<std::vector<Skill>> ListAt(const std::string& skills_root);
// The first usable Skill with that id; kErrUnknownSkillID ("%w: %q") when there is none.
base::Result<Skill> FindAt(const std::string& skills_root, std::string_view id);
// Removes the folder of the usable Skill with that id.
base::Error DeleteAt(const std::string& skills_root, std::string_view id);

// Whether the folder holds a regular file SKILL.md (examined without following links).
bool HasSkillMD(const std::string& folder);
// One Skill with its health; problems of the Skill become its report, never an error.
CheckedSkill LoadCheckedSkill(std::string_view group_folder, std::string_view name, const std::string& path);
Classified ClassifySkillMD(const std::string& path);
Classified ClassifySkillContent(std::string_view content);

struct FrontmatterPair {
  std::string key;
  std::string value;
  bool found = false;
};
FrontmatterPair SplitFrontmatterPair(std::string_view line);

// The display-name file's bytes: {"version": 1, "name": NAME}, two-space indent, final newline.
base::Result<std::string> DisplayNameFileContent(std::string_view name);
// The display name of a Skill folder (empty without a display-name file).
base::Result<std::string> ReadSkillDisplayName(const std::string& folder);

struct SplitMarkdown {
  std::string frontmatter;  // through the closing line, its line end included
  std::string body;
};
// Errors: "skills: SKILL.md has no frontmatter", "skills: SKILL.md's frontmatter is never closed".
base::Result<SplitMarkdown> SplitSkillMarkdown(std::string_view text);
// The SKILL.md bytes with new instructions; the front matter is kept byte for byte.
base::Result<std::string> ReplaceInstructions(std::string_view content, std::string_view instructions);

// The folder name for a typed (already trimmed) Skill name: "Daily Report" -> "daily-report".
// Error: "%w: enter a Skill name without control characters" wrapping kErrInvalidName.
base::Result<std::string> SkillNameSlug(std::string_view name);
// Lower-cased, a-z and 0-9 kept, every other run one "-", at most 32 bytes, no "tarvo-" prefix;
// `fallback` when nothing is left.
std::string DisplayNameSlug(std::string_view name, std::string_view fallback);

// The SKILL.md body and the other regular files of a Skill folder (links and special files
// left out), walked without following links.
base::Result<SkillContents> ReadContents(const std::string& folder);

}  // namespace domain::skills
