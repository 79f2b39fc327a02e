#pragma once
// Writing a package into a Profile folder, and reading a package back into the definitions
// the Agents and Skills owners install from. Every write goes through a confined Root, never
// replaces anything and never touches a protected path.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/profiles/public/package/definitions.h"
#include "domain/profiles/public/package/package.h"

namespace domain::profiles::package {

// Writes one file below `root` (absolute), creating missing folders 0755; fails when anything
// is already at the path. The Agents and Skills owners write their own files with it.
base::Error InstallPackageFile(const std::string& root, std::string_view path, std::string_view content, uint32_t mode);
// Creates the links below `root` in order, with their stored targets (validation has checked
// them), creating missing folders; fails when anything is already at a link's path.
base::Error InstallPackageLinks(const std::string& root, const std::vector<LinkManifest>& links);

// The package as the owners' definitions: Agents, Groups and the directory with every file
// under agents/ and groups/ and groups/order.json; each Skill with its files; the rest as
// Profile-level files. The Profile image is none of these: install stores it itself.
struct PackageDefinitions {
  AgentDefinitions agents;
  SkillDefinitions skills;
  std::vector<DefinitionFile> files;
};
PackageDefinitions DefinitionsFromPackage(const Package& pkg);

// Which part of a Profile a package path belongs to: kind "structure" (groups/order.json),
// "presentation" (the Profile image), "agent" or "group" (with the ID when the path lies in
// the folder of one the manifest names, else empty), "skill" (with the Skill ID) or "file"
// (with the path itself as ID).
struct PathOwner {
  std::string kind;
  std::string id;
  friend bool operator==(const PathOwner&, const PathOwner&) = default;
};
PathOwner PackagePathOwner(std::string_view path, const Package& pkg);

// The file or link at exactly `path`, or an entry of kind "" when the package has none.
struct PackageInventoryEntry {
  std::string kind;  // "file", "link" or ""
  FileManifest file;
  LinkManifest link;
};
PackageInventoryEntry PackageEntryAt(std::string_view path, const Package& pkg);

}  // namespace domain::profiles::package
