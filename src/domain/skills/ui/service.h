/*
 * Declares the JSON shapes of the page's calls and the class that answers them. A request struct
 * is filled from the page's JSON and passed by const reference to a service method; the answer is
 * either one of the structs below or a domain type sent without a wrapper. TW_JSON_FIELDS ties the
 * fields of these structs to the keys the page uses. Answers are built by position in the
 * service's source, so reordering the fields of an answer struct needs matching changes there.
 */
#pragma once
// The Skills UI binding service ("skills.SkillsService"): the web UI reads and changes a
// Profile's Skills only through it. It keeps no state: each call names its Profile, finds that
// Profile's Skills Manager through the resolver and forwards to one Manager operation with a
// fresh context that is never cancelled (a change the user started finishes even when the page
// goes away). What it adds: the Profile lookup, a few argument checks, absent lists as empty
// lists, and outcomes that report a partly done bulk change or a saved but unfinished edit as
// a success with its message. Form errors pass through as they are; the window host sends
// them as {"errors": [...]}.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "domain/skills/distribution.h"
#include "domain/skills/manager.h"
#include "platform/webapp/runtime/event.h"

namespace domain::skills::ui {

// The payload of "skills:changed": which Profile's Skills changed.
struct SkillsChanged {
  // The payload names the Profile and not what changed, so a listener that needs details has to
  // query again.
  std::string profile_id;
};
// Pairs a member pointer with its JSON key, so it has to follow the complete struct. The page sees
// the key "profileId", not the C++ name; renaming the field leaves the contract intact, while
// changing the key breaks it.
TW_JSON_FIELDS(SkillsChanged, base::json::Field("profileId", &SkillsChanged::profile_id))
inline constexpr platform::webapp::runtime::EventType<SkillsChanged> kEventSkillsChanged{"skills:changed"};

// Finds the Skills Manager of a Profile (the composition root's Profile runtime set).
using ProfileResolver = ProfileManagerResolver;

// Shared by ListSkills, ListEligibleAgents and Reconcile, so a field added here becomes part of
// three calls.
struct ProfileRequest {
  std::string profile_id;
};
TW_JSON_FIELDS(ProfileRequest, base::json::Field("profileId", &ProfileRequest::profile_id))

struct PreviewSkillAssignmentRequest {
  std::string profile_id;
  // Holds both the current assignment and the toggle to apply to it; PreviewSkillAssignment passes
  // them on separately.
  AssignmentDraftInput draft;
};
TW_JSON_FIELDS(PreviewSkillAssignmentRequest,
               base::json::Field("profileId", &PreviewSkillAssignmentRequest::profile_id),
               base::json::Field("draft", &PreviewSkillAssignmentRequest::draft))

struct BulkEditSkillsRequest {
  std::string profile_id;
  // Handed to Manager::BulkEdit unopened; the service itself checks only the Profile ID.
  BulkEditInput edit;
};
TW_JSON_FIELDS(BulkEditSkillsRequest, base::json::Field("profileId", &BulkEditSkillsRequest::profile_id),
               base::json::Field("edit", &BulkEditSkillsRequest::edit))

struct BulkDeleteSkillsRequest {
  std::string profile_id;
  // May be empty as far as the service is concerned: the list goes to BulkDelete without a check.
  std::vector<std::string> ids;
};
TW_JSON_FIELDS(BulkDeleteSkillsRequest, base::json::Field("profileId", &BulkDeleteSkillsRequest::profile_id),
               base::json::Field("ids", &BulkDeleteSkillsRequest::ids))

struct PrepareSkillCreationRequest {
  std::string profile_id;
  // Its brief, import and assignment parts are passed on one by one, so a new part reaches the
  // Manager only after PrepareSkillCreation is changed too.
  CreationRequestInput request;
};
TW_JSON_FIELDS(PrepareSkillCreationRequest, base::json::Field("profileId", &PrepareSkillCreationRequest::profile_id),
               base::json::Field("request", &PrepareSkillCreationRequest::request))

struct EditSkillRequest {
  std::string profile_id;
  // Says which Skill is edited as well as how; there is no separate id in this request for the
  // service to check.
  EditInput edit;
};
TW_JSON_FIELDS(EditSkillRequest, base::json::Field("profileId", &EditSkillRequest::profile_id),
               base::json::Field("edit", &EditSkillRequest::edit))

struct CreateSkillRequest {
  // The form fields lie flat beside the Profile ID. CreateSkill leaves that ID out and copies the
  // other five, in this order, into a ScaffoldInput.
  std::string profile_id;
  std::string name;
  std::string folder;
  std::string description;
  std::string instructions;
  Assignment assignment;
};
TW_JSON_FIELDS(CreateSkillRequest, base::json::Field("profileId", &CreateSkillRequest::profile_id),
               base::json::Field("name", &CreateSkillRequest::name),
               base::json::Field("folder", &CreateSkillRequest::folder),
               base::json::Field("description", &CreateSkillRequest::description),
               base::json::Field("instructions", &CreateSkillRequest::instructions),
               base::json::Field("assignment", &CreateSkillRequest::assignment))

struct SkillContentsRequest {
  std::string profile_id;
  // Not tested for emptiness by the service, unlike the id of a rename, move or delete.
  std::string id;
};
TW_JSON_FIELDS(SkillContentsRequest, base::json::Field("profileId", &SkillContentsRequest::profile_id),
               base::json::Field("id", &SkillContentsRequest::id))

struct QuerySkillsRequest {
  std::string profile_id;
  // Forwarded whole, and the ManagementPage that comes back is returned as it is.
  ManagementQuery query;
};
TW_JSON_FIELDS(QuerySkillsRequest, base::json::Field("profileId", &QuerySkillsRequest::profile_id),
               base::json::Field("query", &QuerySkillsRequest::query))

struct SetSkillAssignmentInput {
  std::string profile_id;
  std::string id;
  // Sent as a complete Assignment, with no way here to mark a part as left alone.
  Assignment assignment;
};
TW_JSON_FIELDS(SetSkillAssignmentInput, base::json::Field("profileId", &SetSkillAssignmentInput::profile_id),
               base::json::Field("id", &SetSkillAssignmentInput::id),
               base::json::Field("assignment", &SetSkillAssignmentInput::assignment))

struct DeleteSkillInput {
  std::string profile_id;
  // An empty id is answered as an invalid argument before the Profile is looked up.
  std::string id;
};
TW_JSON_FIELDS(DeleteSkillInput, base::json::Field("profileId", &DeleteSkillInput::profile_id),
               base::json::Field("id", &DeleteSkillInput::id))

struct RemoveBrokenSkillInput {
  std::string profile_id;
  std::string id;
  // A second id beside the one to remove. The service does not compare the two; both go to
  // Manager::RemoveBroken.
  std::string confirmation_id;
};
TW_JSON_FIELDS(RemoveBrokenSkillInput, base::json::Field("profileId", &RemoveBrokenSkillInput::profile_id),
               base::json::Field("id", &RemoveBrokenSkillInput::id),
               base::json::Field("confirmationId", &RemoveBrokenSkillInput::confirmation_id))

struct MoveSkillInput {
  std::string profile_id;
  std::string id;
  // An empty value is passed on, not refused; only the Skill's id is checked for emptiness.
  std::string new_folder;
};
TW_JSON_FIELDS(MoveSkillInput, base::json::Field("profileId", &MoveSkillInput::profile_id),
               base::json::Field("id", &MoveSkillInput::id),
               base::json::Field("newFolder", &MoveSkillInput::new_folder))

struct RenameSkillInput {
  std::string profile_id;
  std::string id;
  // Goes to Manager::Rename as typed: the service neither trims it nor tests it for emptiness.
  std::string new_name;
};
TW_JSON_FIELDS(RenameSkillInput, base::json::Field("profileId", &RenameSkillInput::profile_id),
               base::json::Field("id", &RenameSkillInput::id),
               base::json::Field("newName", &RenameSkillInput::new_name))

struct ListUsableSkillsRequest {
  std::string profile_id;
  // May be empty, and its key is then left out when the struct is written as JSON, unlike the
  // profileId key beside it.
  std::string agent_id;
};
TW_JSON_FIELDS(ListUsableSkillsRequest, base::json::Field("profileId", &ListUsableSkillsRequest::profile_id),
               base::json::OmitEmpty("agentId", &ListUsableSkillsRequest::agent_id))

struct CreateSkillGroupRequest {
  std::string profile_id;
  // The only thing a new group is given; its folder is not chosen by the page in this request.
  std::string name;
};
TW_JSON_FIELDS(CreateSkillGroupRequest, base::json::Field("profileId", &CreateSkillGroupRequest::profile_id),
               base::json::Field("name", &CreateSkillGroupRequest::name))

struct RenameSkillGroupRequest {
  std::string profile_id;
  // Identifies the existing group, while name holds the new one. Mixing them up would look for a
  // group under its future name.
  std::string folder;
  std::string name;
};
TW_JSON_FIELDS(RenameSkillGroupRequest, base::json::Field("profileId", &RenameSkillGroupRequest::profile_id),
               base::json::Field("folder", &RenameSkillGroupRequest::folder),
               base::json::Field("name", &RenameSkillGroupRequest::name))

struct SkillGroupRequest {
  // Serves both DeleteSkillGroup and FindSkillGroupReferences, so the page can ask for a group's
  // references and then delete it with the same body.
  std::string profile_id;
  std::string folder;
};
TW_JSON_FIELDS(SkillGroupRequest, base::json::Field("profileId", &SkillGroupRequest::profile_id),
               base::json::Field("folder", &SkillGroupRequest::folder))

struct MoveSkillDirectoryItemRequest {
  std::string profile_id;
  // A plain string with no check in the service, so an unknown kind gets as far as the Manager.
  std::string kind;
  std::string id;
  std::string parent_folder;
  // Names a neighbour instead of a numeric position, so the request does not depend on how the
  // page counts its rows.
  std::string before_id;
};
TW_JSON_FIELDS(MoveSkillDirectoryItemRequest,
               base::json::Field("profileId", &MoveSkillDirectoryItemRequest::profile_id),
               base::json::Field("kind", &MoveSkillDirectoryItemRequest::kind),
               base::json::Field("id", &MoveSkillDirectoryItemRequest::id),
               base::json::Field("parentFolder", &MoveSkillDirectoryItemRequest::parent_folder),
               base::json::Field("beforeId", &MoveSkillDirectoryItemRequest::before_id))

struct CopySkillInput {
  // Unlike the single-Profile requests this one names two Profiles, and CopySkill hands both to
  // the copier without resolving either.
  std::string source_profile_id;
  std::string source_skill_id;
  std::string destination_profile_id;
  std::string destination_name;
  std::string destination_folder;
  // The assignment for the destination is stated in full by the page, so CopySkill does not derive
  // it from the source Skill.
  Assignment destination_assignment;
};
TW_JSON_FIELDS(CopySkillInput, base::json::Field("sourceProfileId", &CopySkillInput::source_profile_id),
               base::json::Field("sourceSkillId", &CopySkillInput::source_skill_id),
               base::json::Field("destinationProfileId", &CopySkillInput::destination_profile_id),
               base::json::Field("destinationName", &CopySkillInput::destination_name),
               base::json::Field("destinationFolder", &CopySkillInput::destination_folder),
               base::json::Field("destinationAssignment", &CopySkillInput::destination_assignment))

struct OpenSkillInput {
  std::string profile_id;
  // Quoted in the error text when the folder cannot be opened, so the user can tell which Skill
  // was meant.
  std::string id;
};
TW_JSON_FIELDS(OpenSkillInput, base::json::Field("profileId", &OpenSkillInput::profile_id),
               base::json::Field("id", &OpenSkillInput::id))

struct FindReferencesInput {
  std::string profile_id;
  // References are looked up by the Skill's name. An empty one is refused as an invalid argument.
  std::string name;
};
TW_JSON_FIELDS(FindReferencesInput, base::json::Field("profileId", &FindReferencesInput::profile_id),
               base::json::Field("name", &FindReferencesInput::name))

struct CopySkillOutcome {
  // CopySkill sets it to true in the answer it returns; a failed copy arrives as a call error, not
  // as false.
  bool copied = false;
  // Left out of the JSON when it holds no value, so the page has to allow for the key being
  // absent.
  std::optional<CopyResult> result;
};
TW_JSON_FIELDS(CopySkillOutcome, base::json::Field("copied", &CopySkillOutcome::copied),
               base::json::OmitEmpty("result", &CopySkillOutcome::result))

struct BulkSkillOutcome {
  // False means stopped after some progress: {false, 3, text} says three items were changed before
  // or despite the error. When nothing was changed and there is an error, the page gets that error
  // and not this struct.
  bool completed = false;
  // Taken from the size of the applied list. A completed change may report 0.
  int64_t applied_count = 0;
  std::string message;
};
TW_JSON_FIELDS(BulkSkillOutcome, base::json::Field("completed", &BulkSkillOutcome::completed),
               base::json::Field("appliedCount", &BulkSkillOutcome::applied_count),
               base::json::Field("message", &BulkSkillOutcome::message))

struct EditSkillOutcome {
  // True in both answers EditSkill builds, so the page has to read message to tell a finished edit
  // from one that failed after saving.
  bool saved = false;
  Skill skill;
  // Empty after a full success; otherwise the text of the error that followed the save.
  std::string message;
};
TW_JSON_FIELDS(EditSkillOutcome, base::json::Field("saved", &EditSkillOutcome::saved),
               base::json::Field("skill", &EditSkillOutcome::skill),
               base::json::Field("message", &EditSkillOutcome::message))

struct ReconcileResult {
  // The first three lists are what the message counts: sizes 1, 0 and 2 give "3 places".
  std::vector<std::string> created;
  std::vector<std::string> removed;
  std::vector<std::string> replaced;
  // Conflicting entries, kept apart from the changes. They alter the message only when the three
  // lists above are empty.
  std::vector<ForeignEntry> foreign;
  std::string message;
};
TW_JSON_FIELDS(ReconcileResult, base::json::Field("created", &ReconcileResult::created),
               base::json::Field("removed", &ReconcileResult::removed),
               base::json::Field("replaced", &ReconcileResult::replaced),
               base::json::Field("foreign", &ReconcileResult::foreign),
               base::json::Field("message", &ReconcileResult::message))

struct ListSkillsResult {
  std::vector<ManagedSkill> skills;
  std::vector<EligibleAgent> agents;
  std::vector<ForeignEntry> foreign;
  // Problem text from the catalog read that did not stop it; the lists beside it are still filled
  // in.
  std::string warning;
};
TW_JSON_FIELDS(ListSkillsResult, base::json::Field("skills", &ListSkillsResult::skills),
               base::json::Field("agents", &ListSkillsResult::agents),
               base::json::Field("foreign", &ListSkillsResult::foreign),
               base::json::Field("warning", &ListSkillsResult::warning))

struct UsableSkill {
  // Copied field by field from a CheckedSkill, so the page gets these four texts and the report,
  // not the whole Skill. ListUsableSkills fills the struct by position, and a swap among the
  // strings would go unnoticed by the compiler.
  std::string id;
  std::string name;
  std::string folder;
  std::string description;
  integrity::Report integrity;
};
TW_JSON_FIELDS(UsableSkill, base::json::Field("id", &UsableSkill::id), base::json::Field("name", &UsableSkill::name),
               base::json::Field("folder", &UsableSkill::folder),
               base::json::Field("description", &UsableSkill::description),
               base::json::Field("integrity", &UsableSkill::integrity))

struct ListUsableSkillsResult {
  // Wrapped in an object instead of sent as a bare array, which leaves room for further keys
  // later.
  std::vector<UsableSkill> skills;
};
TW_JSON_FIELDS(ListUsableSkillsResult, base::json::Field("skills", &ListUsableSkillsResult::skills))

struct ListEligibleAgentsResult {
  std::vector<EligibleAgent> agents;
};
TW_JSON_FIELDS(ListEligibleAgentsResult, base::json::Field("agents", &ListEligibleAgentsResult::agents))

// Shows a Skill's folder on the desktop, tied to the call (the window's file manager).
using FolderOpener = std::function<base::Error(const base::Context& ctx, const std::string& folder)>;
// Hands "file://" + the folder to the desktop's opener.
base::Error OpenFolderOnDesktop(const base::Context& ctx, const std::string& folder);

// The members are set once in the constructor and are const, so calls share no changing state
// here; what changes lives behind the Manager and the copier. Errors come back as values: a method
// returning base::Error signals success with an empty one, and the others carry either an answer
// or an error.
class SkillsService {
 public:
  // `resolver` and `copier` may be null (every Profile call, or every copy, then fails) and
  // outlive the service.
  explicit SkillsService(ProfileResolver* resolver, const Distribution* copier = nullptr,
                         FolderOpener open = OpenFolderOnDesktop)
      : resolver_(resolver), copier_(copier), open_(std::move(open)) {}

  base::Result<ListSkillsResult> ListSkills(const ProfileRequest& req);
  base::Result<ListUsableSkillsResult> ListUsableSkills(const ListUsableSkillsRequest& req);
  base::Result<ListEligibleAgentsResult> ListEligibleAgents(const ProfileRequest& req);
  base::Result<ManagementPage> QuerySkills(const QuerySkillsRequest& req);
  base::Result<SkillContents> GetSkillContents(const SkillContentsRequest& req);
  base::Result<AssignmentDraft> PreviewSkillAssignment(const PreviewSkillAssignmentRequest& req);
  base::Result<CreationRequest> PrepareSkillCreation(const PrepareSkillCreationRequest& req);
  base::Result<Skill> CreateSkill(const CreateSkillRequest& req);
  // A success does not prove that the whole edit finished; look at the message of the outcome.
  base::Result<EditSkillOutcome> EditSkill(const EditSkillRequest& req);
  base::Result<Skill> RenameSkill(const RenameSkillInput& req);
  base::Result<Skill> MoveSkill(const MoveSkillInput& req);
  base::Error DeleteSkill(const DeleteSkillInput& req);
  base::Error RemoveBrokenSkill(const RemoveBrokenSkillInput& req);
  base::Error SetSkillAssignment(const SetSkillAssignmentInput& req);
  // This method, BulkDeleteSkills and BulkCopySkills share one reading: a success may be partial,
  // and completed tells which.
  base::Result<BulkSkillOutcome> BulkEditSkills(const BulkEditSkillsRequest& req);
  base::Result<BulkSkillOutcome> BulkDeleteSkills(const BulkDeleteSkillsRequest& req);
  base::Result<ReconcileResult> Reconcile(const ProfileRequest& req);
  base::Result<SkillGroupChoice> CreateSkillGroup(const CreateSkillGroupRequest& req);
  base::Result<SkillGroupChoice> RenameSkillGroup(const RenameSkillGroupRequest& req);
  base::Error DeleteSkillGroup(const SkillGroupRequest& req);
  base::Error MoveSkillDirectoryItem(const MoveSkillDirectoryItemRequest& req);
  base::Result<std::vector<Reference>> FindReferences(const FindReferencesInput& req);
  base::Result<std::vector<Reference>> FindSkillGroupReferences(const SkillGroupRequest& req);
  // Needs the copier and not the resolver, as does BulkCopySkills; the other methods need the
  // resolver.
  base::Result<CopySkillOutcome> CopySkill(const CopySkillInput& req);
  base::Result<BulkSkillOutcome> BulkCopySkills(const BulkCopyRequest& req);
  // The native window only: a remote browser's call fails with "native call required".
  base::Error OpenSkill(const base::Context& ctx, const OpenSkillInput& req);

 private:
  // Returns the Manager or the reason there is none, so callers need TRY and no null test of
  // resolver_ of their own.
  base::Result<std::shared_ptr<Manager>> Resolve(const std::string& profile_id) const;

  // Not owned, and may be null; Resolve is the one place that uses it.
  ProfileResolver* const resolver_;
  // Not owned, and may be null; both copy methods test it before use.
  const Distribution* const copier_;
  // Held by value, so a captured state lives as long as the service. It may be empty, which
  // OpenSkill reports as an error; a caller can pass another function to replace the desktop.
  const FolderOpener open_;
};

// The outcome of a bulk change: completed, partly applied (a success with the error's text),
// or the error when nothing was applied.
base::Result<BulkSkillOutcome> BulkOutcome(const BulkResult& result, const base::Error& err);
// The repair message of a manual reconcile.
std::string ReconcileMessage(const Result& r);

}  // namespace domain::skills::ui
