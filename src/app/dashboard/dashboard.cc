/*
 * Presents the Providers, Agents, conversation and usage owners to the dashboard in the
 * dashboard's own types. ComposeDashboard wires the pieces once; after that, a request for a
 * Profile goes through HomeSources, which resolves the Profile's owners and wraps them in an
 * adapter. The adapters ask their owner again on each call and convert the answer, so nothing is
 * cached here. Provider records take a shorter path through ProviderVersions, which is not bound
 * to a Profile.
 */
#include "app/dashboard/dashboard.h"

#include "app/profile_runtimes.h"
#include "app/usage/usage.h"
#include "base/format.h"
#include "domain/agents/owner.h"
#include "domain/conversation/owner.h"
#include "domain/providers/rules.h"

namespace app::dashboard {

namespace dash = domain::dashboard;
namespace providers = domain::providers;

// Copies the record field by field, so a field added to VersionInfo reaches the dashboard only
// when it is also copied here. Readiness is the one value worked out rather than copied.
dash::CLIVersion DashboardVersion(const providers::VersionInfo& v) {
  dash::CLIVersion out;
  out.providers.reserve(v.providers.size());
  for (const providers::ProviderStatus& p : v.providers) {
    // The values are positional: their order must match dash::ProviderStatus, and swapping two of
    // the same type would still compile.
    out.providers.push_back(dash::ProviderStatus{p.provider, p.sign_in_hint, p.auth_status, p.auth_error,
                                                 p.auth_checked_at, p.model_count});
  }
  out.catalog_error = v.catalog_error;
  out.enabled = v.enabled;
  out.choice_confirmed = v.choice_confirmed;
  out.cli = v.cli;
  out.status = v.status;
  out.installed = v.installed;
  out.latest = v.latest;
  out.path = v.path;
  out.method = v.method;
  out.installations.reserve(v.installations.size());
  for (const providers::InstallationInfo& i : v.installations) {
    out.installations.push_back(dash::Installation{i.method, i.path, i.resolved, i.version, i.error});
  }
  out.error = v.error;
  out.auth_checked_at = v.auth_checked_at;
  out.auth_status = v.auth_status;
  out.auth_error = v.auth_error;
  out.process_resolved = v.process_resolved;
  out.restart_required = v.restart_required;
  // Stays unset when the record offers no action.
  if (v.setup_action) out.setup_action = dash::SetupAction{v.setup_action->op, v.setup_action->label};
  // Readiness is judged from this record alone, so the state of other CLIs has no influence on it.
  out.ready = providers::IsReady(v.cli, {v});
  return out;
}

namespace {

std::vector<dash::CLIVersion> DashboardVersions(const std::vector<providers::VersionInfo>& versions) {
  std::vector<dash::CLIVersion> out;
  out.reserve(versions.size());
  for (const providers::VersionInfo& v : versions) out.push_back(DashboardVersion(v));
  return out;
}

// One Profile's Agents owner as the dashboard reads it; keeps the owner (and its runtime) alive.
// A chat reply counts as work of its Agent: it can run for minutes while the CLI retries a
// failing model server, and the card says "Working" all along.
class OwnerAgents final : public dash::AgentSource {
 public:
  OwnerAgents(std::shared_ptr<domain::agents::Owner> owner, std::shared_ptr<domain::conversation::Owner> chat)
      : owner_(std::move(owner)), chat_(std::move(chat)) {}

  dash::Activity AgentActivity(std::string_view agent_id) const override {
    domain::agents::Activity a = owner_->AgentActivity(agent_id);
    int64_t in_flight = a.in_flight;
    // Adds at most one, for the default stream only: with 2 already in flight and a reply
    // streaming, the result is 3. The busy flag is passed on as the Agents owner gave it, so the
    // reply shows only in the count. A null chat owner adds nothing.
    if (chat_ != nullptr && chat_->GetChatStreamState(agent_id, domain::conversation::kDefaultStream).in_flight) {
      ++in_flight;
    }
    return dash::Activity{a.busy, in_flight};
  }
  base::Result<dash::AgentStatistics> AgentStats(const dash::AgentStatsRequest& request) const override {
    domain::agents::AgentStats s =
        TRY(owner_->AgentStats(domain::agents::AgentStatsRequest{request.profile_id, request.agent_id}));
    return dash::AgentStatistics{s.turns, s.signals, s.days, s.bytes, s.last_turn_ts};
  }
  base::Result<std::vector<dash::AgentSummary>> ListAgents() const override {
    std::vector<domain::agents::AgentSummary> listed = TRY(owner_->ListAgents());
    std::vector<dash::AgentSummary> out;
    out.reserve(listed.size());
    // The loop variable is a non-const reference so that strings can be moved out of the list,
    // which is dropped afterwards.
    for (domain::agents::AgentSummary& a : listed) {
      out.push_back(dash::AgentSummary{std::move(a.id), std::move(a.name), std::move(a.type),
                                       dash::Display{a.display.emoji, a.display.avatar, a.display.color},
                                       std::move(a.integrity.status)});
    }
    return out;
  }

 private:
  const std::shared_ptr<domain::agents::Owner> owner_;
  const std::shared_ptr<domain::conversation::Owner> chat_;
};

}  // namespace

base::Partial<std::vector<dash::CLIVersion>> ProviderVersions::CheckVersions(const base::Context& ctx, bool force) {
  // The list and the error travel together: versions that were obtained are still converted and
  // returned when err is set.
  auto [versions, err] = owner_.CheckVersions(ctx, force);
  return {DashboardVersions(versions), err};
}

std::vector<dash::CLIVersion> ProviderVersions::LastVersions() const {
  return DashboardVersions(owner_.LastVersions());
}

base::Result<int64_t> LedgerTotals::FullPriceTotal(const dash::FullPriceTotalRequest& r) const {
  return owner_->FullPriceTotal(domain::usage::FullPriceTotalRequest{r.agent_id, r.stream, r.from_ms, r.to_ms});
}

base::Result<std::shared_ptr<const dash::AgentSource>> HomeSources::ResolveAgents(std::string_view profile_id) {
  // Checked before either branch, so an empty id is an error with or without a runtime set and
  // never stands for the default Profile.
  if (profile_id.empty()) return kErrExplicitProfileID;
  if (runtimes_ != nullptr) {
    // Both owners must resolve: if the conversation owner fails, the whole call fails, even though
    // the Agents owner was found.
    std::shared_ptr<domain::agents::Owner> owner = TRY(runtimes_->ResolveAgents(std::string(profile_id)));
    // The Agents' chats are of the same Profile; the dashboard lists no assistant.
    std::shared_ptr<domain::conversation::Owner> chat = TRY(runtimes_->ResolveConversation(profile_id, ""));
    return std::shared_ptr<const dash::AgentSource>(std::make_shared<OwnerAgents>(std::move(owner), std::move(chat)));
  }
  // Without a runtime set only the default Profile is accepted. Any other id gives an error that
  // names it, while the default id gives a successful result holding a null source, which callers
  // must check for.
  if (profile_id != usage::kDefaultProfileID) {
    return base::Wrapf(usage::kErrOnlyDefaultProfile, "{}: {}", usage::kErrOnlyDefaultProfile.text(), profile_id);
  }
  return std::shared_ptr<const dash::AgentSource>();  // no Agents owner composed
}

base::Result<std::shared_ptr<const dash::UsageSource>> HomeSources::ResolveUsage(std::string_view profile_id) {
  // The id is not checked here; whatever the usage resolver decides about it, including an error,
  // is what the caller gets.
  std::shared_ptr<const domain::usage::Owner> owner = TRY(usage_.ResolveUsage(profile_id));
  return std::shared_ptr<const dash::UsageSource>(std::make_shared<LedgerTotals>(std::move(owner)));
}

std::string HomeSources::SettingsProblem() {
  // An empty string means no problem to report, which covers both a missing settings owner and a
  // successful read. Settings are read anew on each call.
  if (settings_ == nullptr) return {};
  base::Result<domain::settings::Settings> read = settings_->Read();
  return read.ok() ? std::string() : read.error().Message();
}

std::unique_ptr<DashboardComposition> ComposeDashboard(domain::usage::ProfileOwnerResolver& usage,
                                                       providers::Owner* providers, ProfileRuntimeSet* runtimes,
                                                       const base::Clock* clock, domain::settings::Owner* settings) {
  auto out = std::make_unique<DashboardComposition>();
  out->storage = std::make_unique<domain::storage::ui::StorageService>();
  // Left null without a Providers owner; the get() below then hands a null pointer to the
  // resolver.
  if (providers != nullptr) out->providers = std::make_unique<ProviderVersions>(*providers);
  out->sources = std::make_unique<HomeSources>(usage, runtimes, settings);
  // Built last because the resolver refers to sources and providers made above. They are held by
  // unique_ptr inside the composition, so their addresses stay the same when it is returned, and
  // service, declared last in the struct, is destroyed before them.
  out->service = domain::dashboard::ui::NewProfileDashboardService(
      domain::dashboard::ui::NewProfileOwnerResolver(*out->sources, out->providers.get(), clock));
  return out;
}

}  // namespace app::dashboard
