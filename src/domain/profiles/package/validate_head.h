#pragma once
// The first validation checks, which need only the manifest: the archive reader applies them
// before it reads content that the manifest declares over the limits.

#include <cstdint>

#include "base/error.h"
#include "domain/profiles/public/package/package.h"

namespace domain::profiles::package {

// Format, presentation, explicit collections and the inventory, as ValidatePackage checks
// them, with `payloads` standing for the number of file payloads.
base::Error ValidatePackageHead(const Package& pkg, int64_t payloads);

}  // namespace domain::profiles::package
