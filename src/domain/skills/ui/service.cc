/*
 * Turns page requests into Manager or Distribution calls and shapes their answers. Methods that
 * work within one Profile get its Manager from Resolve and leave at the first failure through TRY;
 * the two copy methods span two Profiles and go to copier_ instead. The bulk methods hand over a
 * BulkResult to be filled and let BulkOutcome weigh it against the returned error. Inputs for the
 * domain layer are often filled by position, so the order inside the braces has to follow the
 * field order of the target type.
 */
#include "domain/skills/ui/service.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/process/process.h"
#include "platform/callorigin/callorigin.h"
#include "platform/webapp/runtime/service.h"

namespace domain::skills::ui {

namespace {

// A call without what it names is the page's mistake, answered as such.
base::Error EmptyID() { return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "skills: empty id"); }
// Carries no invalid-arguments mark, unlike EmptyID: what is absent belongs to the service's
// setup, which the page cannot correct.
base::Error NoCopier() { return base::Errorf("skills: cross-Profile copy is unavailable"); }

}  // namespace

// The shared_ptr gives the calling method its own hold on the Manager, which therefore lives until
// that method returns even if the resolver lets go of it meanwhile.
base::Result<std::shared_ptr<Manager>> SkillsService::Resolve(const std::string& profile_id) const {
  // Tested before the resolver, so an empty ID is answered as a bad argument even in a service
  // built without a resolver.
  if (profile_id.empty()) return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "skills: Profile ID is required");
  if (resolver_ == nullptr) return base::Errorf("skills: Profile manager resolver is unavailable");
  return resolver_->ResolveSkills(profile_id);
}

// Keeps partial progress visible. With 3 applied and an error the page gets {false, 3, text}; with
// 0 applied and the same error the call itself fails; without an error the answer is {true, count,
// ""}, also when count is 0.
base::Result<BulkSkillOutcome> BulkOutcome(const BulkResult& result, const base::Error& err) {
  auto count = static_cast<int64_t>(result.applied.size());
  if (!err) return BulkSkillOutcome{true, count, ""};
  // Past this point at least one item was changed, and a bare error would hide that from the page.
  if (count == 0) return err;
  return BulkSkillOutcome{false, count, err.Message()};
}

// Counts changed places, not Skills: 2 created and 1 replaced give a total of 3 and the text "in 3
// places". Foreign entries stay out of the total and matter only when it is 0.
std::string ReconcileMessage(const Result& r) {
  size_t total = r.created.size() + r.removed.size() + r.replaced.size();
  if (total == 0 && r.foreign.empty()) return "Every Agent already has the right Skills.";
  if (total == 0) return "Skill availability is up to date, but some conflicting files still need attention.";
  // Once something changed, foreign entries no longer affect the text: 1 created with 4 foreign
  // still reads as one updated place. The page finds them in the result's own foreign list.
  if (total == 1) return "Updated Skill availability in 1 place.";
  return fmt::format("Updated Skill availability in {} places.", total);
}

// Joins two separate Manager reads; if either fails, the page gets the error and no half-filled
// answer. A catalog warning is not a failure and travels beside the lists.
base::Result<ListSkillsResult> SkillsService::ListSkills(const ProfileRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  ManagementCatalog catalog = TRY(m->ManagementCatalog());
  std::vector<ForeignEntry> foreign = TRY(m->ScanForeign());
  return ListSkillsResult{std::move(catalog.skills), std::move(catalog.agents), std::move(foreign),
                          std::move(catalog.warning)};
}

base::Result<ListUsableSkillsResult> SkillsService::ListUsableSkills(const ListUsableSkillsRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  // The agent id goes on unchecked, even when empty; how to treat that is left to ListUsableFor.
  std::vector<CheckedSkill> usable = TRY(m->ListUsableFor(req.agent_id));
  ListUsableSkillsResult out;
  // The non-const reference lets the strings and the report be moved out, so the entries of usable
  // must not be read after the loop.
  for (CheckedSkill& c : usable) {
    out.skills.push_back({std::move(c.skill.id), std::move(c.skill.name), std::move(c.skill.folder),
                          std::move(c.skill.description), std::move(c.report)});
  }
  return out;
}

base::Result<ListEligibleAgentsResult> SkillsService::ListEligibleAgents(const ProfileRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  std::vector<EligibleAgent> agents = TRY(m->EligibleAgents());
  return ListEligibleAgentsResult{std::move(agents)};
}

base::Result<ManagementPage> SkillsService::QuerySkills(const QuerySkillsRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->QueryManagement(req.query);
}

// An empty id is not refused here, unlike in RenameSkill; Contents receives it as sent.
base::Result<SkillContents> SkillsService::GetSkillContents(const SkillContentsRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->Contents(req.id);
}

// The request carries the whole draft plus the toggle to apply, so nothing has to be remembered
// between two previews.
base::Result<AssignmentDraft> SkillsService::PreviewSkillAssignment(const PreviewSkillAssignmentRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  const Assignment& a = req.draft.assignment;
  return m->PreviewAssignment(a.global, a.agent_ids, a.agent_group_ids, req.draft.toggle);
}

base::Result<CreationRequest> SkillsService::PrepareSkillCreation(const PrepareSkillCreationRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  std::string body = TRY(m->PrepareCreation(req.request.brief, req.request.import, req.request.assignment));
  return CreationRequest{std::move(body)};
}

// Regroups the flat form fields as one ScaffoldInput. Four of them are strings, so a swapped pair
// would still compile and put, say, the folder in the name.
base::Result<Skill> SkillsService::CreateSkill(const CreateSkillRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->CreateFromForm(base::Context::Background(),
                           ScaffoldInput{req.name, req.folder, req.description, req.instructions, req.assignment});
}

// Ends in one of three ways: a full success with an empty message, a saved Skill with the text of
// what failed afterwards, or a plain error.
base::Result<EditSkillOutcome> SkillsService::EditSkill(const EditSkillRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  // A Result holds either a Skill or an error, so Edit gets this second place to leave the Skill
  // when it also has an error to return.
  Skill partial;
  base::Result<Skill> edited = m->Edit(base::Context::Background(), req.edit, &partial);
  if (edited.ok()) return EditSkillOutcome{true, std::move(edited).release_value(), ""};
  // This error type means the save itself went through. Failing the call would make the page treat
  // stored text as unsaved, so it is answered as saved, with the Skill from partial.
  if (base::As<EditAfterSaveError>(edited.error()) != nullptr)
    return EditSkillOutcome{true, std::move(partial), edited.error().Message()};
  return edited.error();
}

base::Result<Skill> SkillsService::RenameSkill(const RenameSkillInput& req) {
  // Checked before Resolve, so a request lacking both ids is answered with the Skill id message.
  if (req.id.empty()) return EmptyID();
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->Rename(base::Context::Background(), {req.id, req.new_name});
}

base::Result<Skill> SkillsService::MoveSkill(const MoveSkillInput& req) {
  if (req.id.empty()) return EmptyID();
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->Move(base::Context::Background(), {req.id, req.new_folder});
}

// An empty Error means success. TRY works here as in the Result methods: a failed lookup is
// returned as this method's Error.
base::Error SkillsService::DeleteSkill(const DeleteSkillInput& req) {
  if (req.id.empty()) return EmptyID();
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->Delete(base::Context::Background(), req.id);
}

// Tests only id for emptiness; confirmation_id goes to RemoveBroken as sent.
base::Error SkillsService::RemoveBrokenSkill(const RemoveBrokenSkillInput& req) {
  if (req.id.empty()) return EmptyID();
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->RemoveBroken(base::Context::Background(), req.id, req.confirmation_id);
}

// Takes the assignment apart, since SetAssignment expects its three parts as separate arguments.
base::Error SkillsService::SetSkillAssignment(const SetSkillAssignmentInput& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  const Assignment& a = req.assignment;
  return m->SetAssignment(base::Context::Background(), req.id, a.global, a.agent_ids, a.agent_group_ids);
}

base::Result<BulkSkillOutcome> SkillsService::BulkEditSkills(const BulkEditSkillsRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  // Passed as an out parameter because the list of applied items has to survive when err is set;
  // BulkOutcome needs both.
  BulkResult result;
  base::Error err = m->BulkEdit(base::Context::Background(), req.edit, result);
  return BulkOutcome(result, err);
}

base::Result<BulkSkillOutcome> SkillsService::BulkDeleteSkills(const BulkDeleteSkillsRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  BulkResult result;
  base::Error err = m->BulkDelete(base::Context::Background(), req.ids, result);
  return BulkOutcome(result, err);
}

base::Result<ReconcileResult> SkillsService::Reconcile(const ProfileRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  Result r = TRY(m->Reconcile(base::Context::Background()));
  // Has to be built before the return statement moves the lists out of r, since their sizes cannot
  // be relied on afterwards.
  std::string message = ReconcileMessage(r);
  return ReconcileResult{std::move(r.created), std::move(r.removed), std::move(r.replaced), std::move(r.foreign),
                         std::move(message)};
}

base::Error OpenFolderOnDesktop(const base::Context&, const std::string& folder) {
  return base::process::OpenWithDesktop("file://" + folder);
}

base::Result<SkillGroupChoice> SkillsService::CreateSkillGroup(const CreateSkillGroupRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->CreateGroup(req.name);
}

// The folder says which group is meant and the name is what it becomes; both are strings, so their
// order matters.
base::Result<SkillGroupChoice> SkillsService::RenameSkillGroup(const RenameSkillGroupRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->RenameGroup(base::Context::Background(), {req.folder, req.name});
}

base::Error SkillsService::DeleteSkillGroup(const SkillGroupRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->DeleteGroup(base::Context::Background(), req.folder);
}

// Four strings matched by position: kind, id, parent folder, before id. A wrong order would still
// compile.
base::Error SkillsService::MoveSkillDirectoryItem(const MoveSkillDirectoryItemRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->MoveSkillDirectoryItem(base::Context::Background(), {req.kind, req.id, req.parent_folder, req.before_id});
}

base::Result<std::vector<Reference>> SkillsService::FindReferences(const FindReferencesInput& req) {
  // The search goes by name, not by id, and an empty name is refused before the Profile is looked
  // up.
  if (req.name.empty()) return base::Wrapf(platform::webapp::runtime::kErrInvalidArguments, "skills: empty name");
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->FindReferences(req.name);
}

base::Result<std::vector<Reference>> SkillsService::FindSkillGroupReferences(const SkillGroupRequest& req) {
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  return m->GroupReferences(req.folder);
}

// Does not use Resolve: both Profile IDs go to the copier as sent, so a service with a null
// resolver can still reach this path.
base::Result<CopySkillOutcome> SkillsService::CopySkill(const CopySkillInput& req) {
  if (copier_ == nullptr) return NoCopier();
  base::Partial<CopyResult> copied = copier_->Copy(
      base::Context::Background(), {req.source_profile_id, req.source_skill_id, req.destination_profile_id,
                                    req.destination_name, req.destination_folder, req.destination_assignment});
  // A Partial can hold a value and an error together. Here the error wins and the value is
  // dropped, unlike in EditSkill.
  if (copied.error) return copied.error;
  return CopySkillOutcome{true, std::move(copied.value)};
}

base::Result<BulkSkillOutcome> SkillsService::BulkCopySkills(const BulkCopyRequest& req) {
  if (copier_ == nullptr) return NoCopier();
  BulkResult result;
  base::Error err = copier_->BulkCopy(base::Context::Background(), req.source_profile_id, req.ids,
                                      req.destination_profile_id, req.assignment, result);
  return BulkOutcome(result, err);
}

base::Error SkillsService::OpenSkill(const base::Context& ctx, const OpenSkillInput& req) {
  // Comes first, so a remote browser's call ends before a Profile is looked up or the desktop is
  // involved.
  TRY(platform::callorigin::RequireNative(ctx));
  std::shared_ptr<Manager> m = TRY(Resolve(req.profile_id));
  std::string folder = TRY(m->SkillFolder(req.id));
  // Adds the Skill's id to the failures below; errors from the Profile or folder lookup above pass
  // without it.
  auto failed = [&](base::Error err) { return base::Wrapf(err, "skills: open {}: {}", base::Quote(req.id), err); };
  struct stat st {};
  // Asks the file system first, so a folder that is gone is reported with the system's reason
  // instead of being handed to the desktop.
  if (::stat(folder.c_str(), &st) != 0) return failed(base::Errno("stat", folder, errno));
  // Calling an empty std::function throws, so that case is turned into an Error.
  if (!open_) return failed(base::Errorf("no desktop opener"));
  // Passes on the caller's own context, not a background one as the changing methods do.
  if (base::Error err = open_(ctx, folder)) return failed(std::move(err));
  return {};
}

}  // namespace domain::skills::ui
