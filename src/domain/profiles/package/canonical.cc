// The canonical JSON of packages: compact, members in their fixed order, the optional ones
// left out when empty, and strings escaped as the JSON writer of base does (quotation mark,
// backslash and control bytes; "<", ">" and "&"; U+2028 and U+2029; invalid UTF-8 as
// \ufffd). The archive reader relies on it: it re-encodes what it read and compares bytes.

#include "base/format.h"
#include "base/json.h"
#include "domain/profiles/public/package/package.h"
#include "platform/digest/digest.h"

namespace domain::profiles::package {
namespace {

void WriteDigestInput(base::json::Writer& w, const PackagePresentation& presentation, const PackageManifest& m) {
  w.BeginObject();
  w.Key("presentation");
  base::json::Encode(w, presentation);
  w.Key("agents");
  base::json::Encode(w, m.agents);
  w.Key("groups");
  base::json::Encode(w, m.groups);
  w.Key("directory");
  base::json::Encode(w, m.directory);
  w.Key("skills");
  base::json::Encode(w, m.skills);
  if (!m.skill_group_order.empty()) {
    w.Key("skill_group_order");
    base::json::Encode(w, m.skill_group_order);
  }
  if (!m.skill_group_names.empty()) {
    w.Key("skill_group_names");
    base::json::Encode(w, m.skill_group_names);
  }
  w.Key("files");
  base::json::Encode(w, m.files);
  w.Key("links");
  base::json::Encode(w, m.links);
  w.EndObject();
}

int64_t Base64Length(int64_t n) { return (n + 2) / 3 * 4; }

}  // namespace

base::Error InvalidPackage(std::string_view message) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidPackage.text(), message), kErrInvalidPackage);
}

std::string ArchiveManifestJSON(const Package& pkg) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  w.Key("format_version");
  w.Int(pkg.format_version);
  w.Key("presentation");
  base::json::Encode(w, pkg.presentation);
  w.Key("manifest");
  base::json::Encode(w, pkg.manifest);
  w.EndObject();
  return out;
}

base::Result<std::string> ManifestDigest(const PackagePresentation& presentation, const PackageManifest& manifest) {
  std::string out;
  base::json::Writer w(out);
  WriteDigestInput(w, presentation, manifest);
  if (base::Error err = w.err()) return base::Wrapf(err, "profiles: encode manifest digest: {}", err);
  return platform::digest::Sha256Hex(out);
}

int64_t PackageJSONSize(const Package& pkg) {
  // {"format_version":N,"presentation":P,"manifest":M,"files":[{"path":Q,"content":"B64"},...]}
  std::string head;
  base::json::Writer w(head);
  w.BeginObject();
  w.Key("format_version");
  w.Int(pkg.format_version);
  w.Key("presentation");
  base::json::Encode(w, pkg.presentation);
  w.Key("manifest");
  base::json::Encode(w, pkg.manifest);
  w.EndObject();
  // `head` ends with "}"; the files member goes before it.
  int64_t size = static_cast<int64_t>(head.size()) + static_cast<int64_t>(std::string_view(",\"files\":[]").size());
  for (size_t i = 0; i < pkg.files.size(); ++i) {
    if (i > 0) size += 1;  // ","
    size += static_cast<int64_t>(std::string_view("{\"path\":,\"content\":\"\"}").size());
    size += static_cast<int64_t>(base::json::QuoteString(pkg.files[i].path).size());
    size += Base64Length(static_cast<int64_t>(pkg.files[i].content.size()));
  }
  return size;
}

int64_t FormatVersionFor(const PackageManifest& manifest) {
  if (!manifest.skill_group_order.empty() || !manifest.skill_group_names.empty()) return 2;
  for (const SkillManifest& skill : manifest.skills) {
    if (!skill.agent_group_ids.empty()) return 2;
  }
  return 1;
}

}  // namespace domain::profiles::package
