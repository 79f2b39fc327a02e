#pragma once
// The presentation rule of packages: what the Profile form would accept, already trimmed, and
// no embedded image data.

#include "domain/profiles/public/package/package.h"

namespace domain::profiles::package {

bool PresentationIsPrepared(const PackagePresentation& presentation);

}  // namespace domain::profiles::package
