#pragma once
// The usage ledger as the composition root wires it: one recorder for the whole application,
// subscribed to the event log; the series across Profiles behind the usage UI service; and
// the ledger's reported context windows for the preload preamble.
//
// The Profiles come from the Profiles owner when one is given; without it (tests of the ledger
// alone) only the default Profile, rooted at the home, is known. The views read each Profile's
// usage Owner from the Profile runtime set, which builds it over that Profile's Agents; only
// without the set (the ledger alone) does HomeProfile stand in, with a Profile's Agents as its
// Agent folders that hold a ledger, named by ID.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include "base/sync.h"
#include "domain/agents/public/preload/preamble.h"
#include "domain/usage/owner.h"
#include "domain/usage/profile_series.h"
#include "domain/usage/recorder.h"
#include "domain/usage/ui/service.h"

namespace domain::eventlog {
class Log;
}
namespace domain::profiles {
class Owner;
}
namespace domain::conversation::ui {
class ConversationOwners;
}

namespace app::usage {

inline constexpr std::string_view kDefaultProfileID = "default";
// Any other Profile when no Profiles owner is composed. Not the registry's "Profile not
// found": nothing here may take another Profile for deleted.
inline constexpr base::Sentinel kErrOnlyDefaultProfile{"profiles: only the default Profile is known in this build"};

// ReportedContextWindow of the ledger, for the preload preamble.
class LedgerWindows final : public domain::agents::preload::ReportedWindows {
 public:
  base::Result<int64_t> ReportedContextWindow(const std::string& usage_dir, std::string_view invoker,
                                              std::string_view provider, std::string_view model,
                                              int64_t now_ms) override;
};

// The Profiles as Profile resolver, Profile catalog and usage owner resolver: those of
// `profiles`, or the default Profile alone when it is null.
class HomeProfile final : public domain::usage::ProfileResolver,
                          public domain::usage::ProfileCatalog,
                          public domain::usage::ProfileOwnerResolver {
 public:
  // `clock` (null: the real one) and `profiles` (may be null) must outlive the object.
  explicit HomeProfile(std::string home, const base::Clock* clock = nullptr,
                       domain::profiles::Owner* profiles = nullptr);
  ~HomeProfile() override;

  base::Result<domain::usage::ResolvedProfile> Resolve(std::string_view profile_id) override;
  base::Result<std::vector<domain::usage::Profile>> List() override;
  base::Result<std::shared_ptr<const domain::usage::Owner>> ResolveUsage(std::string_view profile_id) override;

  // The conversation Owners whose session policy the token statistics show (the context-refresh
  // warning, the bootstrap estimate); set once the Profile runtimes exist and outliving this.
  void SetConversations(domain::conversation::ui::ConversationOwners* owners) { conversations_.store(owners); }

 private:
  class LedgerAgents;
  class LedgerConversation;
  struct ProfileLedger;
  static std::shared_ptr<const domain::usage::Owner> NewLedgerOwner(const std::string& root, LedgerAgents* agents,
                                                                    LedgerConversation* conversation,
                                                                    domain::usage::Profile profile,
                                                                    const base::Clock* clock);

  const std::string home_;
  const base::Clock* const clock_;
  domain::profiles::Owner* const profiles_;
  std::atomic<domain::conversation::ui::ConversationOwners*> conversations_{nullptr};
  std::unique_ptr<LedgerAgents> agents_;
  std::unique_ptr<LedgerConversation> conversation_;
  std::shared_ptr<const domain::usage::Owner> owner_;
  base::Mutex mu_;
  // The other Profiles' ledgers, made on first use and remade when the root changes.
  std::map<std::string, std::shared_ptr<ProfileLedger>, std::less<>> ledgers_ GUARDED_BY(mu_);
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
// subscription; `clock` is the views' (null: the real one); `owners` (the Profile runtime set;
// null: HomeProfile's ledgers) serves the views and outlives the composition.
std::unique_ptr<UsageComposition> ComposeUsage(domain::eventlog::Log* events, std::string home,
                                               const base::Clock* clock = nullptr,
                                               domain::profiles::Owner* profiles = nullptr,
                                               domain::usage::ProfileOwnerResolver* owners = nullptr);

}  // namespace app::usage
