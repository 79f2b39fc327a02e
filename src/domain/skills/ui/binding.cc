/*
 * Builds the table through which the web runtime reaches SkillsService: call names on the left,
 * member functions on the right, and at the end the event the page may listen for. The strings are
 * the contract with the page, so a C++ method can be renamed freely while its string has to stay.
 * The request and result types come from the signature of the bound method.
 */
#include "domain/skills/ui/binding.h"

namespace domain::skills::ui {

// Holds member pointers and no service object, so it can be built before a SkillsService exists.
platform::webapp::runtime::Binding<SkillsService> SkillsBinding() {
  // One name differs from its method: "SkillContents" leads to GetSkillContents. A new service
  // method needs its own Bind line here to be callable by name.
  return platform::webapp::runtime::Binding<SkillsService>("skills.SkillsService")
      .Bind("ListSkills", &SkillsService::ListSkills)
      .Bind("ListUsableSkills", &SkillsService::ListUsableSkills)
      .Bind("ListEligibleAgents", &SkillsService::ListEligibleAgents)
      .Bind("QuerySkills", &SkillsService::QuerySkills)
      .Bind("SkillContents", &SkillsService::GetSkillContents)
      .Bind("PreviewSkillAssignment", &SkillsService::PreviewSkillAssignment)
      .Bind("PrepareSkillCreation", &SkillsService::PrepareSkillCreation)
      .Bind("CreateSkill", &SkillsService::CreateSkill)
      .Bind("EditSkill", &SkillsService::EditSkill)
      .Bind("RenameSkill", &SkillsService::RenameSkill)
      .Bind("MoveSkill", &SkillsService::MoveSkill)
      .Bind("DeleteSkill", &SkillsService::DeleteSkill)
      .Bind("RemoveBrokenSkill", &SkillsService::RemoveBrokenSkill)
      .Bind("SetSkillAssignment", &SkillsService::SetSkillAssignment)
      .Bind("BulkEditSkills", &SkillsService::BulkEditSkills)
      .Bind("BulkDeleteSkills", &SkillsService::BulkDeleteSkills)
      .Bind("Reconcile", &SkillsService::Reconcile)
      .Bind("CreateSkillGroup", &SkillsService::CreateSkillGroup)
      .Bind("RenameSkillGroup", &SkillsService::RenameSkillGroup)
      .Bind("DeleteSkillGroup", &SkillsService::DeleteSkillGroup)
      .Bind("MoveSkillDirectoryItem", &SkillsService::MoveSkillDirectoryItem)
      .Bind("FindReferences", &SkillsService::FindReferences)
      .Bind("FindSkillGroupReferences", &SkillsService::FindSkillGroupReferences)
      .Bind("CopySkill", &SkillsService::CopySkill)
      .Bind("BulkCopySkills", &SkillsService::BulkCopySkills)
      .Bind("OpenSkill", &SkillsService::OpenSkill)
      .Emits(kEventSkillsChanged);
}

}  // namespace domain::skills::ui
