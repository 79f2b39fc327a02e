#pragma once
// The usage views as the UI asks for them: one Profile's, or every usable Profile's at one
// common instant merged into one chart and one set of period tiles. Agents of different
// Profiles stay apart (their keys and labels carry the Profile's name); models and roles
// merge. Holds nothing but its two borrowed interfaces; safe for concurrent calls when they
// are.

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "domain/usage/owner.h"

namespace domain::usage {

inline constexpr base::Sentinel kErrNoAvailableProfiles{"usage: no available Profiles"};
inline constexpr base::Sentinel kErrDifferentWindows{"usage: Profile projections use different windows"};

// Every Profile in listing order; implemented by the Profiles owner.
class ProfileCatalog {
 public:
  virtual ~ProfileCatalog() = default;
  virtual base::Result<std::vector<Profile>> List() = 0;
};

// Profile ID -> its usage Owner (building the Profile's runtime on first use); implemented by
// the Profile runtime set.
class ProfileOwnerResolver {
 public:
  virtual ~ProfileOwnerResolver() = default;
  virtual base::Result<std::shared_ptr<const Owner>> ResolveUsage(std::string_view profile_id) = 0;
};

// What the usage UI service reads.
class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  virtual base::Result<std::vector<Period>> UsagePeriods(std::string_view profile_id, bool all_profiles) const = 0;
  virtual base::Result<Series> UsageSeries(std::string_view profile_id, const SeriesRequest& request) const = 0;
};

class ProfileSeries final : public SeriesSource {
 public:
  ProfileSeries(ProfileCatalog& profiles, ProfileOwnerResolver& owners) : profiles_(profiles), owners_(owners) {}

  // With request.all_profiles the Profile ID is not used. Errors of one Profile: the
  // resolver's, kErrRuntimeNotConfigured; across Profiles: the listing's, "usage: resolve
  // Profile %s: %w", "usage: project Profile %s: %w", kErrNoAvailableProfiles,
  // kErrDifferentWindows.
  base::Result<Series> UsageSeries(std::string_view profile_id, const SeriesRequest& request) const override;
  // Week, month and year; across Profiles the labels of the first and the sums of all.
  // Errors as above, with "usage: summarise Profile %s: %w" for a Profile's periods.
  base::Result<std::vector<Period>> UsagePeriods(std::string_view profile_id, bool all_profiles) const override;

 private:
  struct Source {
    Profile profile;
    std::shared_ptr<const Owner> owner;
  };
  base::Result<std::vector<Source>> Sources() const;
  base::Result<std::shared_ptr<const Owner>> One(std::string_view profile_id) const;

  ProfileCatalog& profiles_;
  ProfileOwnerResolver& owners_;
};

}  // namespace domain::usage
