#include "domain/skillidentity/public/skillidentity.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace domain::skillidentity {
namespace {

bool SegmentByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

base::Error ValidateSegment(std::string_view label, std::string_view value) {
  if (value.empty()) return base::Wrapf(kErrInvalidName, "{}: {} is empty", kErrInvalidName.text(), label);
  if (value.size() > kMaxSegmentBytes) {
    return base::Wrapf(kErrInvalidName, "{}: {} {} exceeds {} chars", kErrInvalidName.text(), label, base::Quote(value),
                       kMaxSegmentBytes);
  }
  if (value.starts_with(kIDPrefix)) {
    return base::Wrapf(kErrInvalidName, "{}: {} {} must not start with {}", kErrInvalidName.text(), label,
                       base::Quote(value), base::Quote(kIDPrefix));
  }
  if (value.front() == '-' || value.back() == '-') {
    return base::Wrapf(kErrInvalidName, "{}: {} {} has leading or trailing hyphen", kErrInvalidName.text(), label,
                       base::Quote(value));
  }
  for (char c : value) {
    if (SegmentByte(c)) continue;
    // The byte shows as the character with its value as code, so the first byte of a
    // multi-byte character reads as a Latin-1 letter.
    std::string quoted = "'";
    base::AppendQuotedRune(quoted, static_cast<unsigned char>(c), '\'');
    quoted += '\'';
    return base::Wrapf(kErrInvalidName, "{}: {} {} has disallowed char {}", kErrInvalidName.text(), label,
                       base::Quote(value), quoted);
  }
  return {};
}

}  // namespace

base::Error ValidateName(std::string_view name) { return ValidateSegment("name", name); }

base::Error ValidateFolder(std::string_view folder) { return ValidateSegment("folder", folder); }

base::Error ValidateCombined(std::string_view folder, std::string_view name) {
  std::string id = Compose(folder, name);
  if (id.size() <= kMaxIDBytes) return {};
  return base::Wrapf(kErrInvalidName, "{}: combined {} exceeds {} chars ({})", kErrInvalidName.text(), base::Quote(id),
                     kMaxIDBytes, id.size());
}

std::string Compose(std::string_view folder, std::string_view name) {
  std::string id(kIDPrefix);
  if (!folder.empty()) {
    id += folder;
    id += '-';
  }
  id += name;
  return id;
}

std::string SkillGroupFolder(std::string_view root) {
  size_t first = root.find('/');
  if (first == std::string_view::npos) return {};
  size_t second = root.find('/', first + 1);
  if (second == std::string_view::npos) return {};
  if (root.find('/', second + 1) != std::string_view::npos) return {};
  return std::string(root.substr(first + 1, second - first - 1));
}

std::set<std::string> PopulatedSkillGroups(const std::vector<std::string>& roots) {
  std::set<std::string> folders;
  for (const std::string& root : roots) {
    std::string folder = SkillGroupFolder(root);
    if (!folder.empty()) folders.insert(std::move(folder));
  }
  return folders;
}

std::vector<std::string> NormalizedSkillGroupOrder(const std::vector<std::string>& order,
                                                   const std::vector<std::string>& roots) {
  std::set<std::string> populated = PopulatedSkillGroups(roots);
  std::vector<std::string> result;
  result.reserve(populated.size());
  for (const std::string& folder : order) {
    auto it = populated.find(folder);
    if (it == populated.end()) continue;
    result.push_back(folder);
    populated.erase(it);
  }
  result.insert(result.end(), populated.begin(), populated.end());  // std::set iterates sorted
  return result;
}

int SkillGroupPosition(std::string_view root, const std::vector<std::string>& order,
                       const std::vector<std::string>& roots) {
  std::string folder = SkillGroupFolder(root);
  if (folder.empty()) return -1;
  std::vector<std::string> normalized = NormalizedSkillGroupOrder(order, roots);
  auto it = std::find(normalized.begin(), normalized.end(), folder);
  return it == normalized.end() ? -1 : static_cast<int>(it - normalized.begin());
}

std::string SkillGroupName(std::string_view root, const std::map<std::string, std::string>& names) {
  std::string folder = SkillGroupFolder(root);
  if (folder.empty()) return "Ungrouped";
  auto it = names.find(folder);
  if (it != names.end() && !it->second.empty()) return it->second;
  return folder;
}

bool ValidSkillDisplayName(std::string_view name) {
  if (name.empty() || base::strings::TrimSpace(name) != name || !base::utf8::Valid(name)) return false;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(i));
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    i += d.width;
  }
  return true;
}

}  // namespace domain::skillidentity
