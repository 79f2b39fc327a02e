#pragma once
// The Profile package: one Profile's publishable content (Agents, Agent Groups, Skills, files
// and symbolic links, with the Profile's presentation) as one self-checking unit. In memory it
// is a Package; as bytes it is a canonical ZIP archive (file extension ".twprofile"): for every
// valid Package exactly one byte sequence is its archive, and reading accepts only that
// sequence, so two readers of one archive always see the same package and its digest means
// one thing.
//
//   std::string bytes = TRY(package::EncodePackageArchive(pkg));
//   package::Package back = TRY(package::DecodePackageArchive(bytes));
//
// Every refusal of package content matches kErrInvalidPackage; a package of a newer format is
// kErrPackageNeedsUpdate. All functions are pure: they touch no file and share no state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace domain::profiles::package {

inline constexpr base::Sentinel kErrInvalidPackage{"profiles: invalid Published Profile package"};
inline constexpr base::Sentinel kErrPackageNeedsUpdate{
    "profiles: newer Published Profile package requires an app update"};

inline constexpr std::string_view kFileExtension = ".twprofile";
inline constexpr std::string_view kMediaType = "application/vnd.tarnwick.profile+zip";

inline constexpr int kMinFormatVersion = 1;
inline constexpr int kMaxFormatVersion = 2;
// Files plus symbolic links.
inline constexpr int64_t kMaxEntries = 2048;
inline constexpr int64_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr int64_t kMaxContentBytes = 64 * 1024 * 1024;
inline constexpr int64_t kMaxManifestBytes = 4 * 1024 * 1024;
inline constexpr int64_t kMaxArchiveBytes = 68 * 1024 * 1024;
// The JSON form of a whole Package, contents in Base64.
inline constexpr int64_t kMaxEncodedPackageBytes = 96 * 1024 * 1024;

struct PackagePresentation {
  std::string name;
  std::string image;  // a managed image ("image-<sha256>.png|.jpg" at the package root) or another reference
  std::string emoji;
  std::string color;  // "#" and six hexadecimal digits, or empty
  friend bool operator==(const PackagePresentation&, const PackagePresentation&) = default;
};
TW_JSON_FIELDS(PackagePresentation, base::json::Field("name", &PackagePresentation::name),
               base::json::OmitEmpty("image", &PackagePresentation::image),
               base::json::OmitEmpty("emoji", &PackagePresentation::emoji),
               base::json::Field("color", &PackagePresentation::color))

struct AgentManifest {
  std::string id;
  std::string name;
  std::string context;  // "personal" or "business"
  std::string role;
  std::string group_id;
  std::string emoji;
  std::string creature;
  std::string vibe;
  std::string avatar;  // a managed image "avatar-<sha256>.png|.jpg" in the Agent's folder
  std::string color;
  friend bool operator==(const AgentManifest&, const AgentManifest&) = default;
};
TW_JSON_FIELDS(
    AgentManifest, base::json::Field("id", &AgentManifest::id), base::json::Field("name", &AgentManifest::name),
    base::json::Field("context", &AgentManifest::context), base::json::OmitEmpty("role", &AgentManifest::role),
    base::json::OmitEmpty("group_id", &AgentManifest::group_id), base::json::OmitEmpty("emoji", &AgentManifest::emoji),
    base::json::OmitEmpty("creature", &AgentManifest::creature), base::json::OmitEmpty("vibe", &AgentManifest::vibe),
    base::json::OmitEmpty("avatar", &AgentManifest::avatar), base::json::OmitEmpty("color", &AgentManifest::color))

struct GroupManifest {
  std::string id;
  std::string name;
  std::string emoji;
  std::string parent_id;  // empty for a top-level Group; nesting is one level deep
  friend bool operator==(const GroupManifest&, const GroupManifest&) = default;
};
TW_JSON_FIELDS(GroupManifest, base::json::Field("id", &GroupManifest::id),
               base::json::Field("name", &GroupManifest::name), base::json::OmitEmpty("emoji", &GroupManifest::emoji),
               base::json::OmitEmpty("parent_id", &GroupManifest::parent_id))

// One place in the Agent directory: kind "agent" or "group".
struct DirectoryItem {
  std::string kind;
  std::string id;
  friend bool operator==(const DirectoryItem&, const DirectoryItem&) = default;
};
TW_JSON_FIELDS(DirectoryItem, base::json::Field("kind", &DirectoryItem::kind),
               base::json::Field("id", &DirectoryItem::id))

struct SkillManifest {
  std::string id;
  std::string root;  // "skills/<name>" or "skills/<folder>/<name>"
  bool global = false;
  // Absent (written as null) and empty are both valid and stay as they were read: the
  // digest and the canonical bytes tell them apart.
  std::optional<std::vector<std::string>> agent_ids;
  std::vector<std::string> agent_group_ids;  // format 2
  friend bool operator==(const SkillManifest&, const SkillManifest&) = default;
};
TW_JSON_FIELDS(SkillManifest, base::json::Field("id", &SkillManifest::id),
               base::json::Field("root", &SkillManifest::root), base::json::Field("global", &SkillManifest::global),
               base::json::Field("agent_ids", &SkillManifest::agent_ids),
               base::json::OmitEmpty("agent_group_ids", &SkillManifest::agent_group_ids))

struct FileManifest {
  std::string path;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits, 1 to 0777
  std::string sha256;
  friend bool operator==(const FileManifest&, const FileManifest&) = default;
};
TW_JSON_FIELDS(FileManifest, base::json::Field("path", &FileManifest::path),
               base::json::Field("size", &FileManifest::size), base::json::Field("mode", &FileManifest::mode),
               base::json::Field("sha256", &FileManifest::sha256))

struct LinkManifest {
  std::string path;
  std::string target;  // relative to the link's folder, cleaned
  friend bool operator==(const LinkManifest&, const LinkManifest&) = default;
};
TW_JSON_FIELDS(LinkManifest, base::json::Field("path", &LinkManifest::path),
               base::json::Field("target", &LinkManifest::target))

// Which of the always-written collections a decoded manifest.json left out or gave as null.
// A manifest built in memory has them all; validation refuses a package missing any.
struct AbsentCollections {
  bool agents = false;
  bool groups = false;
  bool directory = false;
  bool skills = false;
  bool files = false;
  bool links = false;
  bool any() const { return agents || groups || directory || skills || files || links; }
  friend bool operator==(const AbsentCollections&, const AbsentCollections&) = default;
};

struct PackageManifest {
  std::vector<AgentManifest> agents;                     // sorted by ID
  std::vector<GroupManifest> groups;                     // sorted by ID
  std::vector<DirectoryItem> directory;                  // the items of groups/order.json
  std::vector<SkillManifest> skills;                     // sorted by ID
  std::vector<std::string> skill_group_order;            // format 2
  std::map<std::string, std::string> skill_group_names;  // format 2: folder to display name
  std::vector<FileManifest> files;                       // sorted by path
  std::vector<LinkManifest> links;                       // sorted by path
  std::string content_digest;                            // ManifestDigest of the presentation and the rest
  AbsentCollections absent;                              // never written
  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};
TW_JSON_FIELDS(PackageManifest, base::json::Field("agents", &PackageManifest::agents),
               base::json::Field("groups", &PackageManifest::groups),
               base::json::Field("directory", &PackageManifest::directory),
               base::json::Field("skills", &PackageManifest::skills),
               base::json::OmitEmpty("skill_group_order", &PackageManifest::skill_group_order),
               base::json::OmitEmpty("skill_group_names", &PackageManifest::skill_group_names),
               base::json::Field("files", &PackageManifest::files), base::json::Field("links", &PackageManifest::links),
               base::json::Field("content_digest", &PackageManifest::content_digest))

struct PackageFile {
  std::string path;
  std::string content;
  friend bool operator==(const PackageFile&, const PackageFile&) = default;
};

struct Package {
  int64_t format_version = 0;
  PackagePresentation presentation;
  PackageManifest manifest;
  std::vector<PackageFile> files;  // one payload per manifest file, in the same order
  friend bool operator==(const Package&, const Package&) = default;
};

// The refusal of package content: "profiles: invalid Published Profile package: <message>",
// matching kErrInvalidPackage.
base::Error InvalidPackage(std::string_view message);

// The publish-limit guidance: its text is the guidance alone, and it matches
// kErrInvalidPackage.
class PackageLimitError final : public base::ErrorNode {
 public:
  explicit PackageLimitError(std::string guidance) : guidance_(std::move(guidance)) {}
  void Format(std::string& out) const override { out += guidance_; }
  bool Matches(const base::Sentinel& s) const override { return &s == &kErrInvalidPackage; }
  const std::string& guidance() const { return guidance_; }

 private:
  std::string guidance_;
};

// Validates the package and writes its archive; the validation error is returned unchanged.
// Also refuses an archive over 68 MiB.
base::Result<std::string> EncodePackageArchive(const Package& pkg);
// Reads an archive back: only the exact bytes EncodePackageArchive gives for the decoded
// package are accepted. Nothing of the package is returned on failure.
base::Result<Package> DecodePackageArchive(std::string_view archive);

// The 64 lowercase hexadecimal digits of the SHA-256 of the canonical JSON of the presentation
// and the manifest without its content_digest.
base::Result<std::string> ManifestDigest(const PackagePresentation& presentation, const PackageManifest& manifest);

// The first failing check of the whole package, or nothing.
base::Error ValidatePackage(const Package& pkg);
// Exactly 64 characters of 0-9 and a-f.
bool ValidHexDigest(std::string_view text);
// Whether `id` is the Skill ID of the Skill folder `root`.
bool ValidSkillID(std::string_view id, std::string_view root);

// The format a package is written with: 2 when it uses Skill Group order or names or
// assignments to Agent Groups, else 1.
int64_t FormatVersionFor(const PackageManifest& manifest);

// The compact canonical JSON that manifest.json holds, and the JSON form of the whole
// package's length (contents in Base64), which the size limit counts.
std::string ArchiveManifestJSON(const Package& pkg);
int64_t PackageJSONSize(const Package& pkg);

}  // namespace domain::profiles::package
