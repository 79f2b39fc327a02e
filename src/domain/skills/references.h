#pragma once
// Which Skills name an id in their instructions: a plain scan of every SKILL.md (broken Skills'
// too) for the id as a substring, read afresh on every call. Lines end at "\n" (one "\r"
// before it is dropped); a line may be at most 1 MiB long.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "domain/skills/records.h"

namespace domain::skills {

inline constexpr size_t kMaxReferenceLine = 1 << 20;

// Every line naming `id` in the Skills of `skills_root`, by file path and line number; a
// Skill never references itself. Empty when nothing names it or the folder is missing.
// Errors: "skills: empty name", "skills: read source: %w", "skills: read folder %s: %w",
// "skills: open %s: %w", "skills: scan %s: %w"; no references come with an error.
base::Result<std::vector<Reference>> FindReferences(std::string_view id, const std::string& skills_root);

}  // namespace domain::skills
