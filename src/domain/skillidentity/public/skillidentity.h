#pragma once
// How a Skill is named. A Skill lives in skills/<name> (ungrouped) or in one Skill Group
// folder, skills/<folder>/<name>; its ID is "tarvo-<name>" or "tarvo-<folder>-<name>". Names
// and folders are segments of 1 to 32 bytes of a-z, 0-9 and "-", neither starting nor ending
// with "-" and never starting with the ID prefix, so an ID reads back into its parts only one
// way. Every function here is pure and may run on any thread.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace domain::skillidentity {

inline constexpr base::Sentinel kErrInvalidName{"skills: invalid name"};

inline constexpr std::string_view kIDPrefix = "tarvo-";
inline constexpr size_t kMaxSegmentBytes = 32;
inline constexpr size_t kMaxIDBytes = 64;

// Check a Skill name or a Skill Group folder. Errors wrap kErrInvalidName:
// "name is empty", "name \"X\" exceeds 32 chars", "must not start with \"tarvo-\"",
// "has leading or trailing hyphen", "has disallowed char 'C'" (for the first such byte).
base::Error ValidateName(std::string_view name);
base::Error ValidateFolder(std::string_view folder);
// Whether the ID of the pair fits in 64 bytes (the segments themselves are not checked).
base::Error ValidateCombined(std::string_view folder, std::string_view name);
// "tarvo-" + name, or "tarvo-" + folder + "-" + name; checks nothing.
std::string Compose(std::string_view folder, std::string_view name);

// The Skill Group folder of a root ("skills/<folder>/<name>"), or empty for any other shape.
std::string SkillGroupFolder(std::string_view root);
// The non-empty Skill Group folders of the roots.
std::set<std::string> PopulatedSkillGroups(const std::vector<std::string>& roots);
// The populated Skill Groups in display order: those the stored order lists, each at its
// first listing, then the rest sorted by bytes. Entries naming empty or unknown folders drop.
std::vector<std::string> NormalizedSkillGroupOrder(const std::vector<std::string>& order,
                                                   const std::vector<std::string>& roots);
// The index of the root's Skill Group in the normalised order, or -1 (ungrouped or absent).
int SkillGroupPosition(std::string_view root, const std::vector<std::string>& order,
                       const std::vector<std::string>& roots);

// The name a Skill's group is shown under: "Ungrouped" for an ungrouped root, else the
// folder's display name when it has a non-empty one, else the folder itself.
std::string SkillGroupName(std::string_view root, const std::map<std::string, std::string>& names);

// A display name for a Skill or Skill Group: not empty, no surrounding Unicode white space,
// valid UTF-8, no C0 or C1 control character and no DEL.
bool ValidSkillDisplayName(std::string_view name);

}  // namespace domain::skillidentity
