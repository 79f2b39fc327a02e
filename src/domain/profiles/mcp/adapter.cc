/*
 * Gives the assistant's Turns four tools over the Profiles Owner: three that read and one that
 * applies a conflict plan. Registration copies the Owner, the approvals, the change callback and
 * the Turn's Profile into the handlers, which run later, once per call. Reading handlers ask the
 * Owner and turn its records into JSON beside a one-line text. The applying handler checks its
 * input, fetches the current plan, redeems the user's code for the exact choices, and only then
 * lets the Owner change the Profile and announces it. An error from any of these steps ends the
 * call and becomes its answer.
 */
#include "domain/profiles/mcp/adapter.h"

#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/update_plans.h"
#include "domain/toolhost/registrar.h"

namespace domain::profiles::mcp {
namespace {

using base::json::Value;
using toolhost::ToolOutput;

// A Profile as profile.json holds it; the run-time health flags stay out.
struct ProfileRecord {
  std::string id;
  std::string name;
  std::string image;
  std::string emoji;
  std::string color;
  std::string published_profile_id;
  int64_t base_version = 0;
  bool deleted = false;
};
// Empty optional fields are left out: a Profile that was not pulled, with base version 0 and no
// image or emoji, shows just its id, name and color.
TW_JSON_FIELDS(ProfileRecord, base::json::Field("id", &ProfileRecord::id),
               base::json::Field("name", &ProfileRecord::name), base::json::OmitEmpty("image", &ProfileRecord::image),
               base::json::OmitEmpty("emoji", &ProfileRecord::emoji), base::json::Field("color", &ProfileRecord::color),
               base::json::OmitEmpty("publishedProfileId", &ProfileRecord::published_profile_id),
               base::json::OmitEmpty("baseVersion", &ProfileRecord::base_version),
               base::json::OmitEmpty("deleted", &ProfileRecord::deleted))

template <class T>
base::Result<Value> ToJSON(const T& v) {
  // Going through text lets the field lists declared with TW_JSON_FIELDS decide names and
  // omissions, and yields a Value that can be nested in a larger answer.
  return base::json::Parse(TRY(base::json::Marshal(v)));
}

// The values are matched to ProfileRecord's members by position. Most are strings, so a changed
// order would still compile and put values under the wrong names.
base::Result<Value> ProfileJSON(const Profile& p) {
  return ToJSON(ProfileRecord{p.id, p.name, p.image, p.emoji, p.color, p.published_profile_id, p.base_version,
                              p.deleted});
}

bool Blank(std::string_view s) { return base::strings::TrimSpace(s).empty(); }

base::Error Refuse(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace

std::shared_ptr<Adapter> NewAdapter(Owner* owner, AssistantApprovals* approvals, std::function<void()> on_changed) {
  return std::make_shared<Adapter>(owner, approvals, std::move(on_changed));
}

// The profile ID is checked first, so its message wins when both are blank. The plan ID is only
// checked; callers go on using their own input. Blanks around a value are kept, unlike in
// get_profile: " field " is looked up with its spaces.
base::Result<std::string> RequiredUpdateIdentifiers(std::string_view profile_id, std::string_view plan_id) {
  if (Blank(profile_id)) return Refuse(kErrProfileIDRequired);
  if (Blank(plan_id)) return Refuse(kErrPlanIDRequired);
  return std::string(profile_id);
}

base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  // Returns success without adding tools, so other kinds of Turn are set up normally and simply
  // lack these.
  if (owner_ == nullptr || turn.kind != toolhost::kKindAssistant) return {};
  // The handlers capture these local copies instead of `this`, so they don't need the Adapter
  // object itself to be alive when they run.
  Owner* owner = owner_;
  AssistantApprovals* approvals = approvals_;
  std::function<void()> on_changed = on_changed_;
  const std::string turn_profile = turn.ToolProfileID();
  toolhost::ToolRegistrar tools(server, log, turn);

  tools.Add("list_profiles",
            [owner](const base::Context&, const std::string&, const ListProfilesInput&) -> base::Result<ToolOutput> {
              std::vector<Profile> list = TRY(owner->List());
              Value profiles = Value::EmptyArray();
              for (const Profile& p : list) profiles.Append(TRY(ProfileJSON(p)));
              Value v = Value::EmptyObject();
              v.Set("profiles", std::move(profiles));
              return ToolOutput{fmt::format("{} Profile(s).", list.size()), std::move(v)};
            });

  tools.Add("get_profile", [owner, turn_profile](const base::Context&, const std::string&,
                                                 const GetProfileInput& in) -> base::Result<ToolOutput> {
    std::string id(base::strings::TrimSpace(in.profile_id));
    // A blank ID falls back to the Turn's Profile, and only a Turn without one is refused.
    if (id.empty()) id = turn_profile;
    if (id.empty()) return Refuse(kErrNoTurnProfile);
    Scope scope = TRY(owner->Resolve(id));
    Value v = Value::EmptyObject();
    v.Set("profile", TRY(ProfileJSON(scope.profile)));
    v.Set("root", scope.root);
    v.Set("shared_user_context_path", scope.root + "/USER.md");
    return ToolOutput{fmt::format("Profile {} has ID {}.", base::Quote(scope.profile.name), base::Quote(scope.profile.id)),
                      std::move(v)};
  });

  tools.Add("get_profile_update_plan",
            [owner](const base::Context& ctx, const std::string&,
                    const GetProfileUpdatePlanInput& in) -> base::Result<ToolOutput> {
              std::string profile_id = TRY(RequiredUpdateIdentifiers(in.profile_id, in.plan_id));
              // Both calls must succeed. A plan can still be current here and yet be refused by
              // the previews, because the Profile's files changed after planning.
              UpdatePlan plan = TRY(owner->GetUpdatePlan(profile_id, in.plan_id));
              std::vector<UpdateConflictPreview> conflicts =
                  TRY(owner->PreviewUpdateConflicts(ctx, profile_id, in.plan_id));
              Value v = Value::EmptyObject();
              v.Set("plan", TRY(ToJSON(plan)));
              Value previews = Value::EmptyArray();
              for (const UpdateConflictPreview& c : conflicts) previews.Append(TRY(ToJSON(c)));
              v.Set("conflicts", std::move(previews));
              return ToolOutput{fmt::format("Profile update plan {} for {} targets {} and has {} conflict(s).", plan.id,
                                             plan.profile_name, plan.target_version_label, plan.conflict_count),
                                std::move(v)};
            });

  tools.Add("apply_profile_update_plan",
            [owner, approvals, on_changed](const base::Context& ctx, const std::string&,
                                           const ApplyProfileUpdatePlanInput& in) -> base::Result<ToolOutput> {
              std::string profile_id = TRY(RequiredUpdateIdentifiers(in.profile_id, in.plan_id));
              if (Blank(in.approval)) return Refuse(kErrApprovalRequired);
              UpdatePlan plan = TRY(owner->GetUpdatePlan(profile_id, in.plan_id));
              // Comes before the code is redeemed, so a plan without conflicts does not use up a
              // code.
              if (!plan.has_conflicts) return Refuse(kErrNoConflicts);
              // The same list is redeemed and then applied, so what the user approved is exactly
              // what the Owner receives.
              std::vector<UpdateResolution> resolutions;
              resolutions.reserve(in.resolutions.size());
              for (const ProfileUpdateDecision& d : in.resolutions) resolutions.push_back({d.kind, d.id, d.choice});
              // The text the user pasted holds the code the update page issued for these exact
              // choices; the plan's text alone is readable by the assistant and proves nothing.
              if (approvals == nullptr ||
                  !approvals->Redeem(profile_id, in.plan_id, resolutions, plan.approval_text, in.approval)) {
                // Missing approvals, a wrong code and altered choices share one answer, so the
                // caller can't tell which of them failed.
                return Refuse(kErrApprovalMismatch);
              }
              // The code is already spent at this point. If the Owner refuses the choices, the
              // user needs a new code for another try.
              Scope applied = TRY(owner->ApplyUpdate(ctx, {profile_id, in.plan_id, std::move(resolutions)}));
              Value v = Value::EmptyObject();
              v.Set("profile_id", applied.profile.id);
              v.Set("base_version", applied.profile.base_version);
              ToolOutput out{fmt::format("Applied Profile update plan {} to {}.", in.plan_id, applied.profile.name),
                             std::move(v)};
              // Reached only after a successful apply; each earlier return skips it.
              if (on_changed) on_changed();
              return out;
            });
  return {};
}

}  // namespace domain::profiles::mcp
