#include "domain/profiles/package/presentation.h"

#include "base/strings.h"
#include "platform/imageasset/imageasset.h"

namespace domain::profiles::package {
namespace {

bool Trimmed(std::string_view s) { return base::strings::TrimSpace(s) == s; }

bool HexColor(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool PresentationIsPrepared(const PackagePresentation& p) {
  // A data URL is refused before anything would decode it.
  if (p.image.starts_with("data:")) return false;
  if (!Trimmed(p.name) || !Trimmed(p.image) || !Trimmed(p.emoji) || !Trimmed(p.color)) return false;
  if (p.name.empty() || p.name.size() > 120) return false;
  if (p.emoji.size() > 32) return false;
  if (p.image.size() > platform::imageasset::kMaxReferenceBytes) return false;
  return p.color.empty() || HexColor(p.color);
}

}  // namespace domain::profiles::package
