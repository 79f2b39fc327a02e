#pragma once
// The Profile image route of the window host's asset chain:
// "/identity-images/profiles/<Profile ID>/<file name>" answers GET and HEAD with the
// Profile's current image (conditional and range requests included, cached for a year: a
// new picture gets a new name); any other request is passed on unchanged.

#include "platform/http/handler.h"

namespace domain::profiles {
class Owner;
}

namespace domain::profiles::httpassets {

// `owner` must outlive the handlers made from it.
platform::http::Middleware Middleware(Owner& owner);

}  // namespace domain::profiles::httpassets
