// Turning the user's conflict choices into what an update writes. Pure over its inputs: the
// apply runs it before touching anything and again on the work read after the Profile's
// runtime is suspended, and both runs must agree.
#include <algorithm>

#include <fmt/format.h>

#include "domain/profiles/update.h"
#include "platform/formerrors/form_errors.h"

namespace domain::profiles {
namespace {

// Joins the field messages with one fixed error, so a caller can recognize a refused choice and
// still show each message at its field.
base::Error Refusal(const platform::formerrors::List& list) {
  return base::Join(list.Err(), base::Error(kErrInvalidUpdateChoices));
}

}  // namespace

// Turns the user's resolutions into a yes or no for each unit: upstream-only units are taken,
// identical ones are not, and conflicts follow the choice. Problems are collected and returned
// together rather than one at a time.
base::Result<AcceptedUnits> Published(const UpdateWork& work, const std::vector<UpdateResolution>& resolutions) {
  platform::formerrors::List errors;
  std::map<std::string, std::string> choices;
  for (const UpdateResolution& r : resolutions) {
    // This must be built exactly as Key builds it for a unit, for example
    // "file:agents/a1/notes.md", or the lookup below finds nothing.
    std::string key = r.kind + ":" + r.id;
    if (choices.contains(key)) {
      errors.Add(UpdateResolutionField(r.kind, r.id), "Choose one version for this conflict.");
    }
    choices[key] = r.choice;  // a later duplicate wins
  }
  std::vector<bool> taken(work.units.size(), false);
  for (size_t i = 0; i < work.units.size(); ++i) {
    const UpdateChange& c = work.units[i].change;
    if (c.classification == kUpstreamOnly) {
      taken[i] = true;
      continue;
    }
    if (c.classification != kConflict) continue;
    const std::string field = UpdateResolutionField(c.kind, c.id);
    auto it = choices.find(Key(work.units[i]));
    if (it == choices.end()) {
      errors.Add(field, "Choose which version to keep.");
      continue;
    }
    std::string choice = std::move(it->second);
    // Used choices are removed, so whatever is left after the loop names something that isn't a
    // conflict in this plan.
    choices.erase(it);
    // A blocked unit offers only the local version, so asking for the published one is refused
    // here.
    if (std::find(c.choices.begin(), c.choices.end(), choice) == c.choices.end()) {
      errors.Add(field, "That version can't be used here. Choose another.");
      continue;
    }
    taken[i] = choice == kChoicePublished;
  }
  for (const auto& [key, choice] : choices) {  // the map is in ascending key order
    errors.Add(
        "", fmt::format("{} isn't a conflict in this update. Close this window and check for the update again.", key));
  }
  if (!errors.errors.empty()) return Refusal(errors);
  // The predicate owns its vector and can outlive this call. It answers by position, so it fits
  // only the unit order of the work it was made from; an index past the end counts as not
  // accepted.
  return AcceptedUnits([taken = std::move(taken)](size_t i) { return i < taken.size() && taken[i]; });
}

// Collects the writes and the new Skill state of the accepted units without touching the disk.
// Stranding is checked again first, because the user's choices can combine units in ways the
// planner's hold step didn't test.
base::Result<UpdateOutcome> Outcome(const UpdateWork& work, const AcceptedUnits& accepted) {
  std::vector<StrandingProblem> problems = StrandingProblems(accepted, work);
  if (!problems.empty()) {
    platform::formerrors::List errors;
    for (const StrandingProblem& p : problems) {
      const UpdateChange& c = work.units[p.unit].change;
      errors.Add(UpdateResolutionField(c.kind, c.id), p.detail);
    }
    return Refusal(errors);
  }
  const package::SkillState& local = work.local.skills;
  package::SkillState state;
  state.skills = local.skills;
  state.format_version = local.format_version;
  state.assignments = local.assignments;
  state.group_names = local.group_names;
  bool changed = false;
  std::map<std::string, bool> written;
  UpdateOutcome out;
  for (size_t i = 0; i < work.units.size(); ++i) {
    if (!accepted(i)) continue;
    const UpdateUnit& unit = work.units[i];
    for (const UpdateWrite& w : unit.writes) {
      out.writes.push_back(w);
      // A write with an empty kind removes the path.
      const bool puts = !w.entry.kind.empty();
      written[w.path] = puts;
      if (auto id = IsDefinitionPath(w.path, "agents", "agent.json"); id && puts) {
        // An Agent is new only if its agent.json is put where the Profile had nothing; replacing
        // an existing record doesn't count.
        auto local_entry = work.local.entries.find(w.path);
        if (local_entry == work.local.entries.end() || !Present(local_entry->second)) {
          out.new_agent_ids.push_back(*id);
        }
      }
    }
    if (unit.assignment) state.assignments[unit.assignment->id] = unit.assignment->value;
    if (unit.group_name) state.group_names[unit.group_name->folder] = unit.group_name->name;
    if (unit.change.kind == "structure" && unit.change.id == "skill-group-order") state.group_order = unit.group_order;
    changed = changed || unit.assignment || unit.group_name ||
              (unit.change.kind == "structure" && unit.change.id == "skill-group-order");
  }
  // A Skill the update installs gets the publisher's access unless a unit decided it; a
  // Skill that exists locally keeps its own.
  for (const package::SkillManifest& s : work.target.manifest.skills) {
    if (state.assignments.contains(s.id)) continue;
    auto w = written.find(s.root + "/SKILL.md");
    // A target Skill counts as installed only when an accepted unit puts its SKILL.md in place:
    // for root "skills/x" that is "skills/x/SKILL.md".
    if (w == written.end() || !w->second) continue;
    state.assignments[s.id] = ManifestSkillAssignment(s);
    changed = true;
  }
  std::sort(out.new_agent_ids.begin(), out.new_agent_ids.end());
  out.new_agent_ids.erase(std::unique(out.new_agent_ids.begin(), out.new_agent_ids.end()), out.new_agent_ids.end());
  // Left unset when no Skill setting changed, so a caller can tell that there is no Skill state to
  // write.
  if (changed) out.skill_state = std::move(state);
  return out;
}

}  // namespace domain::profiles
