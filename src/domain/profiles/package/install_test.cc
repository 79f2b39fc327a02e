/*
 * Checks installation against real temporary folders, and ownership and lookup against a package
 * built in memory. The installation tests look at the disk after a refusal as well as at the
 * error, since a refused call must leave existing content alone. The ownership tests share
 * OwnedPackage, which holds a skill, an image and a loose file under agents, so that the different
 * routes through PackagePathOwner are taken.
 */
#include "domain/profiles/public/package/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/format.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/profiles/public/package/test_package.h"

namespace domain::profiles::package {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::ErrorText;
using base::testing::IsOk;
using base::testing::ReadFileOrDie;
using base::testing::TempDir;

// Missing parent folders are created on the way, but an existing file is refused rather than
// replaced.
TEST(InstallPackageFile, WritesNewFilesOnly) {
  TempDir dir;
  ASSERT_THAT(InstallPackageFile(dir.path(), "notes/deep/readme.md", "hi", 0600), IsOk());
  EXPECT_EQ(ReadFileOrDie(dir.Join("notes/deep/readme.md")), "hi");
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("notes/deep/readme.md").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Mode 0600 has no group or other
  // bits, so a usual umask such as 022 does not change the result.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Both the content and the mode differ from the first call, so an overwrite would show in the
  // next check.
  EXPECT_THAT(InstallPackageFile(dir.path(), "notes/deep/readme.md", "again", 0644), ErrorIs(&base::kErrExist));
  EXPECT_EQ(ReadFileOrDie(dir.Join("notes/deep/readme.md")), "hi");
  // The paths reach different rules: protected root names, a root name matched after lowercasing
  // (USER.md), a protected folder inside an agent, and the assistant's whole folder.
  for (std::string_view path :
       {"tasks/x", "profile.json", "USER.md", "agents/main/memory/2025-01-01.md", "agents/assistant/SOUL.md"}) {
    EXPECT_THAT(InstallPackageFile(dir.path(), path, "x", 0644),
                ErrorText("profiles: refused protected pulled path " + base::Quote(path)));
  }
  // An unsafe path fails validation before the protected check, so it carries the invalid package
  // error instead of the message above.
  EXPECT_THAT(InstallPackageFile(dir.path(), "../escape", "x", 0644), ErrorIs(&kErrInvalidPackage));
  EXPECT_FALSE(fs::exists(dir.path() + "/../escape"));
  // A link in the way is never followed.
  fs::create_directory_symlink("/tmp", dir.Join("through"));
  // If the link were followed, the write would land in /tmp and succeed, so the failure itself is
  // the proof.
  EXPECT_THAT(InstallPackageFile(dir.path(), "through/file", "x", 0644), ::testing::Not(IsOk()));
  // The installation root must already exist. Just the start of the message is compared, since the
  // cause follows it.
  EXPECT_THAT(
      InstallPackageFile(dir.path() + "/missing", "a", "x", 0644),
      ::testing::Property(&base::Error::Message, ::testing::StartsWith("profiles: open package installation root: ")));
}

// Targets are stored as given and need not exist: neither "notes" nor the readme is present in
// this folder. Parent folders of a link are created as for files.
TEST(InstallPackageLinks, CreatesLinksWithTheirTargets) {
  TempDir dir;
  ASSERT_THAT(InstallPackageLinks(dir.path(), {{"docs", "notes"}, {"deep/er/l", "../../notes/readme.md"}}), IsOk());
  EXPECT_EQ(fs::read_symlink(dir.Join("docs")), "notes");
  EXPECT_EQ(fs::read_symlink(dir.Join("deep/er/l")), "../../notes/readme.md");
  // "docs" is left from the first call, so the second call fails in the middle of its list, after
  // "new" and before "never".
  base::Error err = InstallPackageLinks(dir.path(), {{"new", "notes"}, {"docs", "elsewhere"}, {"never", "x"}});
  EXPECT_THAT(err, ::testing::Property(&base::Error::Message,
                                       ::testing::StartsWith("profiles: install pulled link \"docs\": ")));
  EXPECT_THAT(err, ErrorIs(&base::kErrExist));
  // symlink_status looks at the link itself. A plain exists call would follow "never" to the
  // absent "x" and return false even if the link had been made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Join("never"))));
  EXPECT_THAT(InstallPackageLinks(dir.path(), {{"state/l", "notes"}}),
              ErrorText("profiles: refused protected pulled path \"state/l\""));
}

// The files are put in out of path order, yet the tests below expect them sorted by path once the
// package is sealed. Sealing therefore comes after the last file.
Package OwnedPackage() {
  Package pkg = testing::SmallPackage();
  pkg.manifest.skills = {
      SkillManifest{"tarvo-tools-review", "skills/tools/review", false, std::vector<std::string>{"main"}, {}}};
  testing::PutFile(pkg, "skills/tools/review/SKILL.md", "---\nname: review\n---\n");
  testing::PutFile(pkg, "skills/tools/review/notes/a.md", "a");
  testing::PutFile(pkg, "agents/README.md", "about");
  pkg.presentation.image = "image-" + std::string(64, 'c') + ".png";
  testing::PutFile(pkg, pkg.presentation.image, "png");
  testing::Seal(pkg);
  return pkg;
}

TEST(PackageDefinitions, PathOwners) {
  Package pkg = OwnedPackage();
  struct Case {
    std::string_view path;
    PathOwner want;
  };
  // Near misses matter most here: an unknown agent or group keeps its kind but loses its ID, a
  // different case makes a plain file, and "reviewer" must not fall under the "review" skill.
  const Case cases[] = {
      {"groups/order.json", {"structure", "directory"}},
      {pkg.presentation.image, {"presentation", "image"}},
      {"agents/main/SOUL.md", {"agent", "main"}},
      {"agents/x/SOUL.md", {"agent", ""}},
      {"agents/README.md", {"agent", ""}},
      {"Agents/main/SOUL.md", {"file", "Agents/main/SOUL.md"}},
      {"groups/g/group.json", {"group", ""}},
      {"skills/tools/review/SKILL.md", {"skill", "tarvo-tools-review"}},
      {"skills/tools/reviewer/SKILL.md", {"file", "skills/tools/reviewer/SKILL.md"}},
      {"notes/readme.md", {"file", "notes/readme.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PackagePathOwner(c.path, pkg), c.want) << c.path;
}

TEST(PackageDefinitions, FilesGoToTheirOwners) {
  Package pkg = OwnedPackage();
  PackageDefinitions d = DefinitionsFromPackage(pkg);
  auto paths = [](const std::vector<DefinitionFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path);
    return out;
  };
  // The order is that of the package's files, by byte value, which is why "README.md" comes before
  // "main" and "SOUL.md" before "agent.json".
  EXPECT_THAT(paths(d.agents.files),
              ::testing::ElementsAre("agents/README.md", "agents/main/AGENTS.md", "agents/main/MEMORY.md",
                                     "agents/main/SOUL.md", "agents/main/agent.json", "groups/order.json"));
  ASSERT_EQ(d.skills.skills.size(), 1u);
  EXPECT_EQ(d.skills.skills[0].name, "review");
  EXPECT_EQ(d.skills.skills[0].agent_ids, (std::vector<std::string>{"main"}));
  EXPECT_THAT(paths(d.skills.skills[0].files),
              ::testing::ElementsAre("skills/tools/review/SKILL.md", "skills/tools/review/notes/a.md"));
  // The image belongs to none of the three.
  EXPECT_THAT(paths(d.files), ::testing::ElementsAre("notes/readme.md"));
  // The last of these files is groups/order.json, and its mode has to come from the manifest entry
  // at the same index.
  EXPECT_EQ(d.agents.files.back().mode, 0600u);
  // The fields after the third are left at their defaults, so the comparison also requires them to
  // be unset in the result.
  EXPECT_EQ(d.agents.agents, (std::vector<AgentDefinition>{AgentDefinition{"main", "Main", "personal"}}));
}

TEST(PackageDefinitions, EntriesByExactPath) {
  Package pkg = OwnedPackage();
  pkg.manifest.links = {LinkManifest{"docs", "notes"}};
  EXPECT_EQ(PackageEntryAt("notes/readme.md", pkg).kind, "file");
  EXPECT_EQ(PackageEntryAt("notes/readme.md", pkg).file.size, 15);
  EXPECT_EQ(PackageEntryAt("docs", pkg).kind, "link");
  EXPECT_EQ(PackageEntryAt("docs", pkg).link.target, "notes");
  EXPECT_EQ(PackageEntryAt("notes", pkg).kind, "");  // a folder is no entry
  // This path sorts after the others, so both searches run to the end of their lists and must not
  // read there.
  EXPECT_EQ(PackageEntryAt("zzz", pkg).kind, "");
}

}  // namespace
}  // namespace domain::profiles::package
