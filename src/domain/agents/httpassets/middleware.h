#pragma once
// The Agent image route of the window host's asset chain:
// "/identity-images/profiles/<Profile ID>/agents/<Agent ID>/<file name>" answers GET and HEAD
// with the Agent's current managed picture (conditional and range requests included, cached
// for a year: a new picture gets a new name). Any other path is passed on unchanged; every
// refusal of a matching path is the plain 404.

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/http/handler.h"

namespace domain::agents {
class Owner;
}

namespace domain::agents::httpassets {

// Finds a Profile's Agents Owner. Implemented by the composition root's Profile runtime set.
class Owners {
 public:
  virtual ~Owners() = default;
  virtual base::Result<std::shared_ptr<Owner>> ResolveAgents(const std::string& profile_id) = 0;
};

// `owners` (may be null: every matching path is not found) outlives the handlers.
platform::http::Middleware Middleware(Owners* owners);

}  // namespace domain::agents::httpassets
