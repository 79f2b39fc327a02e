#pragma once
// The Profile tools of the assistant's Turns: the local Profiles, one Profile with its folders,
// a stored update plan with previews of its conflicts, and applying a conflict plan with the
// choices the user approved. User Agents' Turns get none of them.
//
// A conflict preview carries the other publisher's file contents, which may try to talk the
// assistant into applying "published" everywhere. The plan's approval text alone therefore
// approves nothing: the apply needs that text followed by the one-time code the user had the
// update page issue for exactly these choices (AssistantApprovals), which only the user can
// hand over.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "domain/profiles/assistant_approval.h"
#include "domain/profiles/owner.h"
#include "domain/toolhost/turn.h"

namespace domain::profiles::mcp {

struct ListProfilesInput {
  static constexpr std::string_view kSchemaName = "";  // the catalog keys list_profiles by no record
};
TW_JSON_FIELDS(ListProfilesInput)

struct GetProfileInput {
  std::string profile_id;  // omitted or blank: the Turn Profile
};
TW_JSON_FIELDS(GetProfileInput, base::json::OmitEmpty("profile_id", &GetProfileInput::profile_id))

struct GetProfileUpdatePlanInput {
  std::string profile_id;
  std::string plan_id;
};
TW_JSON_FIELDS(GetProfileUpdatePlanInput, base::json::Field("profile_id", &GetProfileUpdatePlanInput::profile_id),
               base::json::Field("plan_id", &GetProfileUpdatePlanInput::plan_id))

struct ProfileUpdateDecision {
  std::string kind;
  std::string id;
  std::string choice;  // "local" or "published"
};
TW_JSON_FIELDS(ProfileUpdateDecision, base::json::Field("kind", &ProfileUpdateDecision::kind),
               base::json::Field("id", &ProfileUpdateDecision::id),
               base::json::Field("choice", &ProfileUpdateDecision::choice))

struct ApplyProfileUpdatePlanInput {
  std::string profile_id;
  std::string plan_id;
  std::vector<ProfileUpdateDecision> resolutions;
  std::string approval;
};
TW_JSON_FIELDS(ApplyProfileUpdatePlanInput, base::json::Field("profile_id", &ApplyProfileUpdatePlanInput::profile_id),
               base::json::Field("plan_id", &ApplyProfileUpdatePlanInput::plan_id),
               base::json::Field("resolutions", &ApplyProfileUpdatePlanInput::resolutions),
               base::json::Field("approval", &ApplyProfileUpdatePlanInput::approval))

inline constexpr std::string_view kErrNoTurnProfile = "profile_id is required when the turn has no Turn Profile";
inline constexpr std::string_view kErrProfileIDRequired = "profile_id is required";
inline constexpr std::string_view kErrPlanIDRequired = "plan_id is required";
inline constexpr std::string_view kErrApprovalRequired = "approval is required";
inline constexpr std::string_view kErrNoConflicts = "this plan has no conflicts; the user applies it in the app";
inline constexpr std::string_view kErrApprovalMismatch =
    "approval must be the plan's approvalText exactly as the user supplied it";

// Holds no state of its own: every lock is the Owner's, every code the approvals'.
class Adapter final : public toolhost::ToolProvider {
 public:
  // `owner` and `approvals` must outlive the tool host's use of the adapter; without approvals
  // no apply is ever approved. `on_changed` (may be empty) runs after each successful apply, on
  // the calling thread.
  Adapter(Owner* owner, AssistantApprovals* approvals, std::function<void()> on_changed)
      : owner_(owner), approvals_(approvals), on_changed_(std::move(on_changed)) {}
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  Owner* const owner_;
  AssistantApprovals* const approvals_;
  const std::function<void()> on_changed_;
};

std::shared_ptr<Adapter> NewAdapter(Owner* owner, AssistantApprovals* approvals, std::function<void()> on_changed);

// The Profile ID of the two plan tools: blank IDs are refused; the values are then used as sent.
base::Result<std::string> RequiredUpdateIdentifiers(std::string_view profile_id, std::string_view plan_id);

}  // namespace domain::profiles::mcp
