#pragma once
// The usage ledger as the composition root wires it: one recorder for the whole application,
// subscribed to the event log; the series across Profiles behind the usage UI service; and
// the ledger's reported context windows for the preload preamble.
//
// The Profiles owner and the Profile runtime set are not in this build yet. Until they are,
// HomeProfile stands in for both with the one Profile every home has: the default Profile,
// rooted at the home, whose Agents are the Agent folders that hold a ledger.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agents/preload/preamble.h"
#include "domain/usage/owner.h"
#include "domain/usage/profile_series.h"
#include "domain/usage/recorder.h"
#include "domain/usage/ui/service.h"

namespace domain::eventlog {
class Log;
}

namespace app::usage {

inline constexpr std::string_view kDefaultProfileID = "default";
// Any other Profile, until the Profiles owner is composed. Not the registry's "Profile not
// found": nothing here may take another Profile for deleted.
inline constexpr base::Sentinel kErrOnlyDefaultProfile{"profiles: only the default Profile is known in this build"};

// ReportedContextWindow of the ledger, for the preload preamble.
class LedgerWindows final : public domain::agents::preload::ReportedWindows {
 public:
  base::Result<int64_t> ReportedContextWindow(const std::string& usage_dir, std::string_view invoker,
                                              std::string_view provider, std::string_view model,
                                              int64_t now_ms) override;
};

// The default Profile alone, as Profile resolver, Profile catalog and usage owner resolver.
class HomeProfile final : public domain::usage::ProfileResolver,
                          public domain::usage::ProfileCatalog,
                          public domain::usage::ProfileOwnerResolver {
 public:
  // `clock` (null: the real one) must outlive the object.
  explicit HomeProfile(std::string home, const base::Clock* clock = nullptr);
  ~HomeProfile() override;

  base::Result<domain::usage::ResolvedProfile> Resolve(std::string_view profile_id) override;
  base::Result<std::vector<domain::usage::Profile>> List() override;
  base::Result<std::shared_ptr<const domain::usage::Owner>> ResolveUsage(std::string_view profile_id) override;

 private:
  class LedgerAgents;
  const std::string home_;
  std::unique_ptr<LedgerAgents> agents_;
  std::shared_ptr<const domain::usage::Owner> owner_;
};

struct UsageComposition {
  UsageComposition() = default;
  UsageComposition(const UsageComposition&) = delete;
  UsageComposition& operator=(const UsageComposition&) = delete;
  ~UsageComposition() { StopRecording(); }

  std::unique_ptr<HomeProfile> profiles;
  std::unique_ptr<domain::usage::Recorder> recorder;  // null without an event log
  std::function<void()> unsubscribe;                  // the recorder's subscription
  std::unique_ptr<domain::usage::ProfileSeries> series;
  std::unique_ptr<domain::usage::ui::UsageService> service;

  // Ends the recorder's subscription (before the Profile runtimes close); safe to repeat.
  void StopRecording();
};

// `events` may be null (no usage is recorded then) and must outlive the composition's
// subscription; `clock` is the views' (null: the real one).
std::unique_ptr<UsageComposition> ComposeUsage(domain::eventlog::Log* events, std::string home,
                                               const base::Clock* clock = nullptr);

}  // namespace app::usage
