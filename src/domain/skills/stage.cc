// The staged install of a new Skill folder (creation and copies): the destination planned in
// full, the folder built in a hidden stage under state/, the assignment staged beside it and
// renamed in first, then the stage renamed onto the final folder and the links reconciled.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "domain/skills/fsutil.h"
#include "domain/skills/internal.h"
#include "domain/skills/manager.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::skills {

// Works out the destination Skill and its assignment from the request and refuses what cannot be
// installed; the folders are made later. "Daily Report" in Group tools becomes the name
// daily-report at skills/tools/daily-report. The description stays empty until InstallCopyLocked
// fills it from the snapshot.
base::Result<Manager::PlannedCopy> Manager::PlanCopyDestination(const CopyRequest& req) {
  PlannedCopy plan;
  std::string display(base::strings::TrimSpace(req.destination_name));
  std::string name = TRY(SkillNameSlug(display));
  const std::string& folder = req.destination_folder;
  if (!folder.empty()) TRY(skillidentity::ValidateFolder(folder));
  TRY(skillidentity::ValidateCombined(folder, name));
  // Agent ids are never translated between Profiles: one the destination lacks fails here.
  const Assignment& a = req.destination_assignment;
  plan.assignment = TRY(PrepareAssignment(a.global, a.agent_ids, a.agent_group_ids));
  std::string skills_root = files_.SkillsRoot();
  plan.skill = Skill{skillidentity::Compose(folder, name),
                     name,
                     display,
                     folder,
                     "",
                     folder.empty() ? skills_root + "/" + name : skills_root + "/" + folder + "/" + name};
  TRY(PlanSkillDestinations({{Skill{}, plan.skill}}));
  // With no Group the first two paths are the same. The missing flag is not consulted:
  // InstallCopyLocked creates the state folder and the parent before it needs them.
  for (const std::string& path : {skills_root, ParentOf(plan.skill.source_path), files_.StateRoot()}) {
    bool missing = false;
    base::Error err = RealFolder(path, &missing);
    if (base::Is(err, kErrNotIndependent))
      return base::Errorf("skills: destination paths must be independent directories");
    if (err) return err;
  }
  if (!folder.empty()) {
    // A folder with its own SKILL.md is a Skill, so anything placed below it would be its content
    // and would not be listed.
    std::optional<struct stat> md = TRY(Lstat(skills_root + "/" + folder + "/" + std::string(kSkillFile)));
    if (md.has_value()) return base::Errorf("skills: destination Group conflicts with an Ungrouped Skill");
  }
  AssignmentState state = TRY(LoadAssignments(files_.Root()));
  if (state.skills.count(plan.skill.id) > 0)
    return base::Wrapf(kErrDestinationExists, "{}: assignment for {}", kErrDestinationExists.text(), plan.skill.id);
  return plan;
}

// The caller must hold operations_, as InstallCopy does. An empty value with an error means that
// the Skill was not placed; a filled value with an error means that it is in place and a later
// step failed. The context is looked at once, on entry, so a cancel during the install has no
// effect here.
base::Partial<CopyResult> Manager::InstallCopyLocked(const base::Context& ctx, const CopyRequest& req,
                                                     const CopySnapshot& snapshot) {
  if (base::Error done = ctx.Err()) return {{}, done};
  base::Result<PlannedCopy> planned = PlanCopyDestination(req);
  if (!planned.ok()) return {{}, planned.error()};
  PlannedCopy plan = std::move(planned).release_value();
  std::string state_dir = files_.StateRoot();
  std::string skills_root = files_.SkillsRoot();

  // The stage: every way out before the final rename removes it.
  if (base::Error err = platform::filestore::MkdirAll(state_dir, 0755)) return {{}, err};
  // rename cannot cross filesystems, so the stage must lie on the same one as the skills folder.
  std::string stage_template = state_dir + "/.skill-copy-stage-XXXXXX";
  if (::mkdtemp(stage_template.data()) == nullptr) return {{}, base::Errno("mkdtemp", stage_template, errno)};
  const std::string stage = stage_template;
  std::string staged_assignments;
  // Joins its own failures to the error it is given, so the first cause is kept. A staged
  // assignment file that is already gone is no failure.
  auto cleanup = [&](base::Error err) -> base::Error {
    if (!staged_assignments.empty() && ::unlink(staged_assignments.c_str()) != 0 && errno != ENOENT) {
      base::Error rm = base::Errno("remove", staged_assignments, errno);
      err = base::Join(err, base::Wrapf(rm, "skills: clean staged assignments: {}", rm));
    }
    if (base::Error rm = RemoveAll(stage)) err = base::Join(err, base::Wrapf(rm, "skills: clean copy stage: {}", rm));
    return err;
  };
  // Wrapping the steps in a lambda lets TRY and each return end in one place, where cleanup runs.
  base::Error staged = [&]() -> base::Error {
    OperationsHeld();
    for (const CopyDirectory& d : snapshot.directories) {
      if (Escapes(d.relative_path)) return base::Errorf("skills: captured source path escapes destination stage");
      // The entry "." is the Skill folder itself, so its mode lands on the stage, which mkdtemp
      // made 0700. The mask below drops the setuid, setgid and sticky bits.
      std::string target = d.relative_path == "." ? stage : stage + "/" + d.relative_path;
      TRY(platform::filestore::MkdirAll(target, 0755));
      if (::chmod(target.c_str(), d.mode & 0777) != 0) return base::Errno("chmod", target, errno);
    }
    for (const CopyFile& f : snapshot.files) {
      if (Escapes(f.relative_path)) return base::Errorf("skills: captured source path escapes destination stage");
      std::string target = stage + "/" + f.relative_path;
      TRY(platform::filestore::MkdirAll(ParentOf(target), 0755));
      TRY(WriteNewFile(target, f.content, f.mode & 0777));
    }
    TRY(Fault("copied", stage));
    // A copied display-name file always follows the new display name.
    std::string staged_name = TRY(ReadSkillDisplayName(stage));
    // The file is needed when the display name differs from the slug, as "Daily Report" does from
    // daily-report, or when the copied folder brought one along, whose old name must be replaced.
    if (plan.skill.display_name != plan.skill.name || !staged_name.empty()) {
      std::string meta = TRY(DisplayNameFileContent(plan.skill.display_name));
      TRY(platform::atomicfile::Write(stage + "/" + std::string(kDisplayNameFile), meta, 0644));
    }
    // Read again because this state is written back whole: the new file has to start from the
    // entries as they are now, not as they were during planning.
    AssignmentState state = TRY(LoadAssignments(files_.Root()));
    if (state.skills.count(plan.skill.id) > 0)
      return base::Wrapf(kErrDestinationExists, "{}: assignment for {}", kErrDestinationExists.text(), plan.skill.id);
    state.skills[plan.skill.id] = plan.assignment;
    std::string bytes = TRY(EncodeAssignments(state.format_version, state.skills));
    std::string tmpl = state_dir + "/.skill-assignments-copy-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return base::Errno("mkstemp", tmpl, errno);
    ::close(fd);
    // mkstemp serves just to find a free name; its empty file is removed and WriteNewFile then
    // writes the real one. The name is recorded before the unlink, so that cleanup knows of the
    // file if that fails.
    staged_assignments = tmpl;
    if (::unlink(staged_assignments.c_str()) != 0) return base::Errno("remove", staged_assignments, errno);
    TRY(WriteNewFile(staged_assignments, bytes, 0600));
    TRY(platform::filestore::MkdirAll(ParentOf(plan.skill.source_path), 0755));
    TRY(Fault("stage", stage));
    // The assignment goes in first: the watcher may see the folder the moment it arrives,
    // and it must never see it without its assignment.
    if (::rename(staged_assignments.c_str(), AssignmentPath().c_str()) != 0)
      return base::Errno("rename", staged_assignments + " " + AssignmentPath(), errno);
    // The staged file is now the live assignment file, so cleanup has nothing left to remove under
    // the old name.
    staged_assignments.clear();
    return Fault("assignments", AssignmentPath());
  }();
  if (staged) return {{}, cleanup(staged)};
  // Checked right before the rename, because POSIX rename replaces an empty folder without an
  // error.
  base::Error placed = AbsentSkillDestination(plan.skill.source_path);
  if (!placed && ::rename(stage.c_str(), plan.skill.source_path.c_str()) != 0)
    placed = base::Errno("rename", stage + " " + plan.skill.source_path, errno);
  if (placed) {
    // The assignment entry stays; the reconcile keeps the links in step with what is there.
    base::Error err = cleanup(placed);
    base::Result<Result> r = ReconcileProfileFrom(skills_root);
    NotifyChanged();
    return {{}, base::Join(err, r.ok() ? base::Error() : r.error())};
  }
  plan.skill.description = snapshot.description;
  CopyResult out{req.destination_profile_id, plan.skill, plan.assignment};
  if (base::Error err = Fault("placed", plan.skill.source_path)) return {std::move(out), err};
  base::Result<Result> r = ReconcileProfileFrom(skills_root);
  NotifyChanged();
  if (!r.ok()) return {std::move(out), NewReconcileAfterMutationError("copy", plan.skill.id, r.error())};
  return {std::move(out), {}};
}

// Enters the Profile's mutation gate first and takes operations_ inside it; the result leaves the
// callback through out.
base::Partial<CopyResult> Manager::InstallCopy(const base::Context& ctx, const CopyRequest& req,
                                               const CopySnapshot& snapshot) {
  base::Partial<CopyResult> out;
  base::Error err = profile_.WithProfileMutation([&](const profiles::MutationToken&) -> base::Error {
    base::MutexLock lock(operations_);
    out = InstallCopyLocked(ctx, req, snapshot);
    return out.error;
  });
  // An error with none in out came from the gate and not from the install. An install error keeps
  // the value that InstallCopyLocked returned with it.
  if (err && !out.error) out = {{}, std::move(err)};
  return out;
}

}  // namespace domain::skills
