// Applying a stored update plan: the operation registry, progress and cancel, the journaled
// install and its rollback.

#include "domain/profiles/owner.h"
#include "domain/profiles/update_plans.h"

namespace domain::profiles {

namespace {
constexpr base::Sentinel kErrUpdateApplyUnavailable{"profiles: applying Profile updates is not available yet"};
}  // namespace

base::Result<Scope> Owner::ApplyUpdate(const base::Context& /*ctx*/, const ApplyUpdateInput& /*input*/,
                                       std::vector<UpdateProgressObserver> /*observers*/) {
  return base::Error(kErrUpdateApplyUnavailable);
}

base::Error Owner::CancelUpdate(const base::Context& /*ctx*/, const CancelUpdateInput& /*input*/) {
  return base::Error(kErrUpdateApplyUnavailable);
}

}  // namespace domain::profiles
