#include "domain/profiles/package/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "domain/profiles/public/package/package.h"

namespace domain::profiles::package {
namespace {

using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;

TEST(PackagePaths, WellFormedPaths) {
  for (std::string_view ok : {"a", "a..b", ".hidden", "notes/a.md", "agents/main/SOUL.md"}) {
    EXPECT_THAT(ValidatePackagePath(ok), IsOk()) << ok;
  }
  for (std::string_view bad : {"", "/a", "a\\b", "a//b", "a/", "./a", ".", "..", "../a", "a/../b", "a/./b"}) {
    EXPECT_THAT(ValidatePackagePath(bad), ErrorIs(&kErrInvalidPackage)) << bad;
  }
  EXPECT_THAT(ValidatePackagePath(std::string("a\0b", 3)),
              ErrorText("profiles: invalid Published Profile package: unsafe path \"a\\x00b\"; package paths must be "
                        "relative, normalized, and contain no backslashes or parent traversal"));
}

TEST(PackagePaths, ProtectedPaths) {
  struct Case {
    std::string_view path;
    bool is_protected;
  };
  const Case cases[] = {
      {"State/x", true},
      {"USER.md", true},
      {"tasks", true},
      {"profile.json", true},
      {"Settings.JSON", true},
      {"output/main/report.pdf", true},
      {"agents/main/memory/2025-01-01.md", true},
      {"agents/main/USER.md", true},
      {"agents/main/.index.sqlite-wal", true},
      {"agents/main/.claude/skills", true},
      {"agents/main/.agents/skills/fmt/SKILL.md", true},
      {"agents/main/facts/people.md", true},
      {"agents/main/Usage/2026-12-01.jsonl", true},
      {"agents/main/activity", true},
      {"agents/main/Signals", true},
      // The built-in assistant's folder, in any case.
      {"agents/assistant", true},
      {"agents/assistant/SOUL.md", true},
      {"agents/ASSISTANT/MEMORY.md", true},
      {"Agents/Assistant/memory/x", true},
      {"agents/main/MEMORY.md", false},  // memory.md, not memory
      {"agents/main/.index.sqlit", false},
      {"agents/README.md", false},
      {"agents", false},
      {"agents/assistants/x", false},
      {"groups/g1/anything", false},
      {"skills/state/SKILL.md", false},
      {"notes/state/x", false},
      {"USER.md.bak", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ProtectedPackagePath(c.path), c.is_protected) << c.path;
}

TEST(PackagePaths, PortableLinkTargets) {
  struct Case {
    std::string_view link, target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"docs/l", "../notes", "../notes"},
      {"docs/l", "sub/../x", "x"},
      {"docs/l", "..", std::nullopt},       // the Profile root
      {"docs/l", "../../x", std::nullopt},  // leaves the Profile
      {"docs/l", "sub/..", std::nullopt},   // cleans to "."
      {"docs/l", "/etc/passwd", std::nullopt},
      {"docs/l", "a\\b", std::nullopt},
      {"docs/l", "", std::nullopt},
      {"l", "..", std::nullopt},
      {"l", "notes", "notes"},
  };
  for (const Case& c : cases) EXPECT_EQ(PortableLinkTarget(c.link, c.target), c.want) << c.link << " -> " << c.target;
}

TEST(PackagePaths, CollisionsIgnoreCaseAndContainment) {
  auto collides = [](std::initializer_list<std::string_view> earlier, std::string_view path) {
    CollisionIndex index;
    for (std::string_view p : earlier) index.emplace(LowerPath(p), std::string(p));
    return CollidingPortablePath(index, path);
  };
  EXPECT_EQ(collides({"notes/a.md"}, "Notes/A.md"), "notes/a.md");
  EXPECT_EQ(collides({"docs"}, "docs/readme.md"), "docs");
  EXPECT_EQ(collides({"docs/readme.md"}, "Docs"), "docs/readme.md");
  EXPECT_EQ(collides({"Docs/b", "docs/a"}, "DOCS"), "Docs/b");  // the first by bytes of the stored paths
  EXPECT_EQ(collides({"agents/y"}, "Agents/x"), "");
  EXPECT_EQ(collides({"docs-old/a"}, "docs"), "");
  // Case folding follows Unicode: the Kelvin sign lowers to k, É to é.
  EXPECT_EQ(collides({"kit/a"}, "\xe2\x84\xaaIT/a"), "kit/a");
  EXPECT_EQ(collides({"caf\xc3\xa9"}, "CAF\xc3\x89"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace domain::profiles::package
