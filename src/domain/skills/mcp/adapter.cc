/*
 * Offers Skill management as tools for one turn, translating tool inputs into Manager and
 * Distribution calls. RegisterTools resolves the turn's Profile to a Manager, packs it with the
 * resolver, the copier and the turn's agent id into a TurnTools, and registers one of two tool
 * sets by turn kind. A handler picks its Manager, runs the call and answers with readable text
 * plus JSON. Mutations run as the Agent's accepted work when the turn has an agent id, and as
 * plain calls otherwise. Their failures pass through MutationError, which tells a change that was
 * made but left the links unrefreshed from one that failed.
 */
#include "domain/skills/mcp/adapter.h"

#include "base/format.h"
#include "base/strings.h"
#include "domain/profiles/public/profile.h"
#include "domain/toolhost/registrar.h"

namespace domain::skills::mcp {
namespace {

using base::json::Value;
using toolhost::ToolOutput;
using Ctx = const base::Context&;
using Ev = const std::string&;

// A value that cannot be converted becomes null instead of an error, so the tool still answers,
// for instance after a mutation that has already happened.
template <class T>
Value ValueOf(const T& v) {
  base::Result<Value> out = base::json::ToValue(v);
  return out.ok() ? std::move(out).release_value() : Value();
}

// Whitespace alone counts as missing, but this is only a test: callers pass the string on
// untrimmed. "  " is refused, while " fmt " reaches the Manager with its spaces.
bool Blank(const std::string& s) { return base::strings::TrimSpace(s).empty(); }
base::Error Required(std::string_view what) { return base::Error::New(std::string(what) + " is required"); }

// Starts from an explicit empty array, so an empty list comes out as [] and not as the null of a
// default Value.
Value Strings(const std::vector<std::string>& list) {
  Value out = Value::EmptyArray();
  for (const std::string& s : list) out.as_array().push_back(Value(s));
  return out;
}

// A Skill as the tools show it; "displayName" is there even when empty.
Value SkillValue(const Skill& s) {
  Value v = Value::EmptyObject();
  v.Set("id", s.id);
  v.Set("name", s.name);
  v.Set("folder", s.folder);
  v.Set("displayName", s.display_name);
  v.Set("description", s.description);
  v.Set("sourcePath", s.source_path);
  return v;
}

// "reasons" is left out when there are none, so a reader must take a missing key as an empty list.
Value IntegrityValue(const integrity::Report& r) {
  Value v = Value::EmptyObject();
  v.Set("status", r.status);
  if (!r.reasons.empty()) v.Set("reasons", Strings(r.reasons));
  return v;
}

// The leading space lets callers append the result straight to an id: "fmt" becomes "fmt
// [broken]". Any other status adds nothing.
std::string Marker(const integrity::Report& r) {
  if (r.status == integrity::kStatusBroken) return " [broken]";
  if (r.status == integrity::kStatusDegraded) return " [degraded]";
  return "";
}

Assignment FromInput(bool global, const std::vector<std::string>& agents, const std::vector<std::string>& groups) {
  return Assignment{global, agents, groups};
}

// The Manager of one call, with the Profile it reports.
struct CallManager {
  // Shared ownership keeps the Manager alive until the call ends, whatever the resolver does with
  // its own reference meanwhile.
  std::shared_ptr<Manager> manager;
  std::string profile_id;
};

// One Turn's tools: the tool Profile's Manager, the resolver, the Distribution, and the Agent
// whose accepted work the changes are.
struct TurnTools {
  std::shared_ptr<Manager> manager;
  std::string profile_id;
  // Not owned. It is used again whenever a call names another Profile, so it must outlive the
  // registered handlers and not just the registration.
  ProfileManagerResolver* resolver = nullptr;
  // Not owned either. Null disables copy_skill alone; no other tool uses it.
  const Distribution* copier = nullptr;
  // The turn's agent id. When set, changes pass as work that is already admitted for that Agent; a
  // mutation of its own could wait behind a snapshot that is itself waiting for this turn's work
  // to be released. Empty selects the plain Manager calls.
  std::string work_source;

  // Chooses the Manager for the Profile named in a tool input. On a turn bound to "work", both ""
  // and "work" give the bound Manager without a lookup, and the answer reports "work". "home" is
  // resolved anew on each call and reported as "home"; a failed lookup goes back to the caller
  // through TRY.
  base::Result<CallManager> For(const std::string& profile) const {
    if (profile.empty() || profile == profile_id) return CallManager{manager, profile_id};
    if (resolver == nullptr) return base::Error(profiles::kErrProfileNotFound);
    return CallManager{TRY(resolver->ResolveSkills(profile)), profile};
  }
};

// Lists what one Agent can use. A shared, degraded Skill "fmt" gives the line "- fmt [degraded]
// (shared) — Formats code", with its source path indented on the next line. With no description
// the dash goes too, and an empty list still gets its heading with a count of 0.
base::Result<ToolOutput> ListForAgent(const CallManager& c, const std::string& agent_id) {
  std::vector<AgentSkill> own = TRY(c.manager->ListForAgent(agent_id));
  std::string text = fmt::format("{} skill(s) you can use:\n", own.size());
  Value skills = Value::EmptyArray();
  for (const AgentSkill& a : own) {
    const Skill& s = a.skill.skill;
    text += fmt::format("- {}{}", s.id, Marker(a.skill.report));
    if (a.shared) text += " (shared)";
    if (!s.description.empty()) text += fmt::format(" — {}", s.description);
    text += fmt::format("\n  {}\n", s.source_path);
    Value v = SkillValue(s);
    v.Set("integrity", IntegrityValue(a.skill.report));
    v.Set("shared", a.shared);
    skills.as_array().push_back(std::move(v));
  }
  Value out = Value::EmptyObject();
  out.Set("profile_id", c.profile_id);
  out.Set("skills", std::move(skills));
  return ToolOutput{text, std::move(out)};
}

// The management view: every catalog entry with its integrity and assignment, then the groups and
// Agents an assignment can name. The groups come from a second Manager call, and if that call
// fails the whole tool fails, even though the catalog was read.
base::Result<ToolOutput> ListAll(const CallManager& c) {
  skills::ManagementCatalog catalog = TRY(c.manager->ManagementCatalog());
  std::string text;
  Value skills = Value::EmptyArray();
  if (catalog.skills.empty())
    text = "No tarnwick-managed skills.";
  else
    text = fmt::format("{} skill(s):\n", catalog.skills.size());
  for (const ManagedSkill& m : catalog.skills) {
    const Skill& s = m.skill;
    text += s.description.empty() ? fmt::format("- {}{}\n", s.id, Marker(m.integrity))
                                  : fmt::format("- {}{} — {}\n", s.id, Marker(m.integrity), s.description);
    Value v = SkillValue(s);
    v.Set("integrity", IntegrityValue(m.integrity));
    Value a = Value::EmptyObject();
    a.Set("global", m.assignment.global);
    a.Set("agent_ids", Strings(m.assignment.agent_ids));
    a.Set("agent_group_ids", Strings(m.assignment.agent_group_ids));
    v.Set("assignment", std::move(a));
    skills.as_array().push_back(std::move(v));
  }
  // The warning goes into the text only when there is one, while the JSON key is set either way.
  if (!catalog.warning.empty()) text += "\n" + catalog.warning;
  std::vector<SkillGroupChoice> groups;
  for (SkillGroupChoice& g : TRY(c.manager->ListGroups())) {
    // An empty folder means top level, as it does in move_skill, so such a choice names no group
    // folder and is left out.
    if (!g.folder.empty()) groups.push_back(std::move(g));
  }
  Value out = Value::EmptyObject();
  out.Set("profile_id", c.profile_id);
  out.Set("skills", std::move(skills));
  // Empty lists are written as [] here and not left to ValueOf, so a reader finds an array when
  // there is nothing to list.
  out.Set("skill_groups", groups.empty() ? Value::EmptyArray() : ValueOf(groups));
  out.Set("agents", catalog.agents.empty() ? Value::EmptyArray() : ValueOf(catalog.agents));
  out.Set("warning", catalog.warning);
  return ToolOutput{text, std::move(out)};
}

// The text holds only the count; the Skills themselves are in the JSON. Unlike ListAll, the
// entries carry no assignment, since the Agent asked about is echoed once as "agent_id".
base::Result<ToolOutput> ListUsable(const CallManager& c, const std::string& agent_id) {
  std::vector<CheckedSkill> usable = TRY(c.manager->ListUsableFor(agent_id));
  Value skills = Value::EmptyArray();
  for (const CheckedSkill& s : usable) {
    Value v = SkillValue(s.skill);
    v.Set("integrity", IntegrityValue(s.report));
    skills.as_array().push_back(std::move(v));
  }
  Value out = Value::EmptyObject();
  out.Set("profile_id", c.profile_id);
  out.Set("skills", std::move(skills));
  out.Set("agent_id", agent_id);
  return ToolOutput{fmt::format("{} usable skill(s) assigned to Agent {}.", usable.size(), agent_id), std::move(out)};
}

std::string CreatedText(const Skill& s) {
  std::string text = fmt::format("Created skill {} at {}.", base::Quote(s.id), s.source_path);
  if (!s.folder.empty()) text += fmt::format(" Folder: {}.", s.folder);
  if (!s.description.empty()) text += fmt::format(" Description: {}.", s.description);
  return text;
}

// A Partial can hold a Skill and an error at once. The error wins: a Skill that was made but whose
// links were not refreshed is answered as an error, and MutationError puts its id into the message
// so the caller still learns it.
base::Result<ToolOutput> Created(base::Partial<Skill> made) {
  if (made.error) return MutationError(std::move(made.error));
  Value out = Value::EmptyObject();
  out.Set("skill", SkillValue(made.value));
  return ToolOutput{CreatedText(made.value), std::move(out)};
}

Value SkillResult(const Skill& s) {
  Value out = Value::EmptyObject();
  out.Set("skill", SkillValue(s));
  return out;
}

Value GroupResult(const std::string& profile_id, const SkillGroupChoice& g) {
  Value out = Value::EmptyObject();
  out.Set("profile_id", profile_id);
  out.Set("group", ValueOf(g));
  return out;
}

// The lambdas copy t because they run after RegisterTools has returned and its local TurnTools is
// gone. A reference capture would dangle.
void RegisterAssistantTools(toolhost::ToolRegistrar& tools, const TurnTools& t) {
  tools.Add("list_skills", [t](Ctx, Ev, const ListSkillsInput& in) -> base::Result<ToolOutput> {
    CallManager c = TRY(t.For(in.profile_id));
    // agent_id changes the question as well as the filter: with it the answer holds only what that
    // Agent can use, without it the whole catalog.
    if (!in.agent_id.empty()) return ListUsable(c, in.agent_id);
    return ListAll(c);
  });
  tools.Add("find_skill_references", [t](Ctx, Ev, const FindSkillReferencesInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.name)) return Required("name");
    CallManager c = TRY(t.For(in.profile_id));
    std::vector<Reference> refs = TRY(c.manager->FindReferences(in.name));
    std::string text = refs.empty() ? fmt::format("No other skill references {}.", base::Quote(in.name))
                                    : fmt::format("{} reference(s) to {}:\n", refs.size(), base::Quote(in.name));
    for (const Reference& r : refs)
      text += fmt::format("- {} ({}:{}): {}\n", r.skill_id, r.file_path, r.line_number, r.line_text);
    Value out = Value::EmptyObject();
    out.Set("references", refs.empty() ? Value() : ValueOf(refs));  // nothing found: null
    return ToolOutput{text, std::move(out)};
  });
  tools.Add("reconcile_skills", [t](Ctx ctx, Ev, const ReconcileSkillsInput& in) -> base::Result<ToolOutput> {
    CallManager c = TRY(t.For(in.profile_id));
    Result r = t.work_source.empty() ? TRY(c.manager->Reconcile(ctx))
                                     : TRY(c.manager->ReconcileFromAcceptedWork(ctx, t.work_source));
    // Conflicting entries alone are enough for the long text. With nothing created, removed or
    // replaced and one foreign entry, the sum is 0 but the answer still reports 1 conflicting
    // entry, not that all is up to date.
    std::string text =
        r.created.size() + r.removed.size() + r.replaced.size() > 0 || !r.foreign.empty()
            ? fmt::format(
                  "Repaired Agent Skill access: added {} links, removed {} stale links, replaced {} incorrect "
                  "links; {} conflicting entries still need attention.",
                  r.created.size(), r.removed.size(), r.replaced.size(), r.foreign.size())
            : std::string("Agent Skill access is already up to date.");
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("created", Strings(r.created));
    out.Set("removed", Strings(r.removed));
    out.Set("replaced", Strings(r.replaced));
    out.Set("foreign", r.foreign.empty() ? Value::EmptyArray() : ValueOf(r.foreign));
    return ToolOutput{text, std::move(out)};
  });
  tools.Add("create_skill", [t](Ctx ctx, Ev, const CreateSkillInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.name)) return Required("name");
    CallManager c = TRY(t.For(in.profile_id));
    // The assignment starts unset and is filled only when the input has one. This keeps "not
    // given" distinct from an assignment that names nobody, which would be global false with two
    // empty lists.
    ScaffoldInput s{in.name, in.folder, in.description, "", std::nullopt};
    if (in.assignment.has_value())
      s.assignment = FromInput(in.assignment->global, in.assignment->agent_ids, in.assignment->agent_group_ids);
    return Created(t.work_source.empty() ? c.manager->Create(ctx, s)
                                         : c.manager->CreateFromAcceptedWork(ctx, t.work_source, s));
  });
  tools.Add("rename_skill", [t](Ctx ctx, Ev, const RenameSkillInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.id)) return Required("id");
    if (Blank(in.new_name)) return Required("new_name");
    CallManager c = TRY(t.For(in.profile_id));
    RenameInput r{in.id, in.new_name};
    base::Result<Skill> s =
        t.work_source.empty() ? c.manager->Rename(ctx, r) : c.manager->RenameFromAcceptedWork(ctx, t.work_source, r);
    if (!s.ok()) return MutationError(s.error());
    // A rename gives the Skill another id, so the answer takes it from the returned Skill, not
    // from new_name. Later calls need that id.
    return ToolOutput{fmt::format("Renamed {} to {} at {}.", base::Quote(in.id), base::Quote(s->id), s->source_path),
                      SkillResult(*s)};
  });
  tools.Add("move_skill", [t](Ctx ctx, Ev, const MoveSkillInput& in) -> base::Result<ToolOutput> {
    // Only the id is required. An empty new_folder is a valid destination, the top level, and must
    // not be refused as blank.
    if (Blank(in.id)) return Required("id");
    CallManager c = TRY(t.For(in.profile_id));
    MoveInput m{in.id, in.new_folder};
    base::Result<Skill> s =
        t.work_source.empty() ? c.manager->Move(ctx, m) : c.manager->MoveFromAcceptedWork(ctx, t.work_source, m);
    if (!s.ok()) return MutationError(s.error());
    std::string label = in.new_folder.empty() ? std::string("top-level") : in.new_folder;
    // An unchanged id is read as "already there". If moving "fmt" returns "fmt", the text says
    // nothing moved; any other id gives the "Moved" text with both the old and the new id.
    std::string text = s->id == in.id
                           ? fmt::format("Skill {} is already at {} ({}).", base::Quote(s->id), label, s->source_path)
                           : fmt::format("Moved {} to {} (now {} at {}).", base::Quote(in.id), label,
                                         base::Quote(s->id), s->source_path);
    return ToolOutput{text, SkillResult(*s)};
  });
  tools.Add("delete_skill", [t](Ctx ctx, Ev, const DeleteSkillInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.id)) return Required("id");
    // An exact comparison without trimming: for the id "fmt", the confirmation "fmt " is refused.
    // It runs before the Manager is chosen, so a mismatch touches nothing.
    if (in.confirmation_id != in.id) return base::Error::New("confirmation_id must exactly match id");
    CallManager c = TRY(t.For(in.profile_id));
    base::Error err = t.work_source.empty() ? c.manager->Delete(ctx, in.id)
                                            : c.manager->DeleteFromAcceptedWork(ctx, t.work_source, in.id);
    if (err) return MutationError(std::move(err));
    Value out = Value::EmptyObject();
    out.Set("id", in.id);
    return ToolOutput{fmt::format("Deleted skill {}.", base::Quote(in.id)), std::move(out)};
  });
  tools.Add("set_skill_assignment", [t](Ctx ctx, Ev, const SetSkillAssignmentInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.id)) return Required("id");
    CallManager c = TRY(t.For(in.profile_id));
    base::Error err = t.work_source.empty()
                          ? c.manager->SetAssignment(ctx, in.id, in.global, in.agent_ids, in.agent_group_ids)
                          : c.manager->SetAssignmentFromAcceptedWork(ctx, t.work_source, in.id, in.global, in.agent_ids,
                                                                     in.agent_group_ids);
    if (err) return MutationError(std::move(err));
    // Read back after the change, so the answer shows what the Manager stored and not an echo of
    // the input. A Skill without a stored entry is reported with a null assignment.
    Assignments stored = TRY(c.manager->AssignmentsCopy());
    auto entry = stored.find(in.id);
    Value out = Value::EmptyObject();
    out.Set("id", in.id);
    out.Set("assignment", entry == stored.end() ? Value() : ValueOf(entry->second));
    return ToolOutput{fmt::format("Updated assignment for skill {}.", base::Quote(in.id)), std::move(out)};
  });
  tools.Add("copy_skill", [t](Ctx ctx, Ev, const CopySkillInput& in) -> base::Result<ToolOutput> {
    if (t.copier == nullptr) return base::Error::New("cross-Profile Skill copy is unavailable");
    // Both Profiles must be named. An empty id does not fall back to the turn's Profile as in the
    // other tools, because this call goes to the Distribution and not through For. The destination
    // folder may stay empty.
    if (Blank(in.source_profile_id) || Blank(in.source_skill_id) || Blank(in.destination_profile_id) ||
        Blank(in.destination_name))
      return base::Error::New(
          "source_profile_id, source_skill_id, destination_profile_id, and destination_name are required");
    CopyRequest req{in.source_profile_id,      in.source_skill_id,
                    in.destination_profile_id, in.destination_name,
                    in.destination_folder,     FromInput(in.global, in.agent_ids, in.agent_group_ids)};
    base::Partial<CopyResult> copied =
        t.work_source.empty() ? t.copier->Copy(ctx, req) : t.copier->CopyFromAcceptedWork(ctx, t.work_source, req);
    if (copied.error) return MutationError(std::move(copied.error));
    Value out = Value::EmptyObject();
    out.Set("profile_id", copied.value.profile_id);
    out.Set("skill_id", copied.value.skill.id);
    out.Set("assignment", ValueOf(copied.value.assignment));
    return ToolOutput{fmt::format("Copied skill {} to Profile {} as {}.", base::Quote(in.source_skill_id),
                                  in.destination_profile_id, base::Quote(copied.value.skill.id)),
                      std::move(out)};
  });
  // The name is not checked here; it reaches the Manager as given, and a refusal comes back
  // through MutationError, which leaves ordinary errors unchanged.
  tools.Add("create_skill_group", [t](Ctx, Ev, const CreateSkillGroupInput& in) -> base::Result<ToolOutput> {
    CallManager c = TRY(t.For(in.profile_id));
    base::Result<SkillGroupChoice> g = t.work_source.empty()
                                           ? c.manager->CreateGroup(in.name)
                                           : c.manager->CreateGroupFromAcceptedWork(t.work_source, in.name);
    if (!g.ok()) return MutationError(g.error());
    return ToolOutput{fmt::format("Created Skill Group {} in folder {}.", base::Quote(g->name), g->folder),
                      GroupResult(c.profile_id, *g)};
  });
  tools.Add("rename_skill_group", [t](Ctx ctx, Ev, const RenameSkillGroupInput& in) -> base::Result<ToolOutput> {
    CallManager c = TRY(t.For(in.profile_id));
    // The folder says which group is meant and the name is the new one. The answer reads both from
    // the returned group, since the folder may differ after the rename.
    GroupRenameInput r{in.folder, in.name};
    base::Result<SkillGroupChoice> g = t.work_source.empty()
                                           ? c.manager->RenameGroup(ctx, r)
                                           : c.manager->RenameGroupFromAcceptedWork(ctx, t.work_source, r);
    if (!g.ok()) return MutationError(g.error());
    return ToolOutput{fmt::format("Renamed Skill Group to {} in folder {}; its {} Skill(s) moved with it.",
                                  base::Quote(g->name), g->folder, g->count),
                      GroupResult(c.profile_id, *g)};
  });
  tools.Add("delete_skill_group", [t](Ctx ctx, Ev, const DeleteSkillGroupInput& in) -> base::Result<ToolOutput> {
    CallManager c = TRY(t.For(in.profile_id));
    base::Error err = t.work_source.empty() ? c.manager->DeleteGroup(ctx, in.folder)
                                            : c.manager->DeleteGroupFromAcceptedWork(ctx, t.work_source, in.folder);
    if (err) return MutationError(std::move(err));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("folder", in.folder);
    return ToolOutput{fmt::format("Deleted Skill Group {}; its Skills are now Ungrouped.", in.folder), std::move(out)};
  });
}

// The narrow set for an Agent's own turn. The handlers use the bound Manager directly and take no
// Profile, so a call cannot name another one. Two tool names also exist in the assistant set,
// which works because a turn gets one set or the other. work_source is used without an empty
// check, so an agent turn has to carry its agent id.
void RegisterAgentTools(toolhost::ToolRegistrar& tools, const TurnTools& t) {
  tools.Add("create_skill", [t](Ctx ctx, Ev, const AgentCreateSkillInput& in) -> base::Result<ToolOutput> {
    if (Blank(in.name)) return Required("name");
    // A Skill of the Agent's own: Ungrouped, and no other Agent's.
    ScaffoldInput s{in.name, "", in.description, "", Assignment{false, {t.work_source}, {}}};
    return Created(t.manager->CreateFromAcceptedWork(ctx, t.work_source, s));
  });
  tools.Add("list_skills", [t](Ctx, Ev, const AgentListSkillsInput&) -> base::Result<ToolOutput> {
    return ListForAgent(CallManager{t.manager, t.profile_id}, t.work_source);
  });
}

}  // namespace

// Rewrites the error of a change that took effect but whose link refresh failed, so that the
// caller repairs the links instead of repeating the change. Other errors are returned as they
// came. For operation "rename" with id "lint" the message says the skill was renamed to "lint",
// then gives the repair advice and last the cause. Callers pass an error that is set.
base::Error MutationError(base::Error err) {
  const auto* late = base::As<ReconcileAfterMutationError>(err);
  if (late == nullptr) return err;
  constexpr std::string_view kTail = "Agent Skill access could not be refreshed; Halvor must call reconcile_skills";
  std::string id = base::Quote(late->id());
  std::string text;
  const std::string& op = late->operation();
  if (op == "create") {
    text = fmt::format("mcp: skill {} created, but {}", id, kTail);
  } else if (op == "rename") {
    text = fmt::format("mcp: skill renamed to {}, but {}", id, kTail);
  } else if (op == "move") {
    text = fmt::format("mcp: skill moved to {}, but {}", id, kTail);
  } else if (op == "delete") {
    text = fmt::format("mcp: skill {} deleted, but {}", id, kTail);
  } else if (op == "assign") {
    text = fmt::format("mcp: assignment for skill {} changed, but {}", id, kTail);
  } else if (op == "copy") {
    // Copy has its own wording because the links to refresh are in the destination. A
    // reconcile_skills call without a Profile would work on the turn's own one.
    text = fmt::format(
        "mcp: skill copied as {}, but destination Agent Skill access could not be refreshed; Halvor must call "
        "reconcile_skills in the destination Profile",
        id);
  } else {
    // An operation not listed above keeps its original error, so a new one needs a branch here to
    // get the repair advice.
    return err;
  }
  // Wraps the inner cause, not err, so the new text replaces the outer message and the cause is
  // still reported.
  return base::Wrapf(late->err(), "{}: {}", text, late->err());
}

base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  // Other turn kinds succeed with no Skill tools. The check comes before the lookup, so an
  // unresolvable Profile cannot fail a turn that would get none of them.
  if (turn.kind != toolhost::kKindAgent && turn.kind != toolhost::kKindAssistant) return {};
  TurnTools t;
  t.profile_id = turn.ToolProfileID();
  t.resolver = resolver_;
  t.copier = copier_;
  t.work_source = turn.agent_id;
  // The second arm is spelled out as a Result because both arms of the conditional need a common
  // type. A missing resolver is thus handled like an unknown Profile.
  base::Result<std::shared_ptr<Manager>> manager =
      resolver_ != nullptr ? resolver_->ResolveSkills(t.profile_id)
                           : base::Result<std::shared_ptr<Manager>>(base::Error(profiles::kErrProfileNotFound));
  // Returning here, before the registrar exists, means a failed lookup leaves no Skill tool
  // registered.
  if (!manager.ok()) return base::Wrapf(manager.error(), "resolve Profile Skills: {}", manager.error());
  t.manager = std::move(manager).release_value();
  toolhost::ToolRegistrar tools(server, log, turn);
  if (turn.kind == toolhost::kKindAgent) {
    RegisterAgentTools(tools, t);
  } else {
    RegisterAssistantTools(tools, t);
  }
  return {};
}

// Both pointers are borrowed and must outlive the adapter and the tools it registers. Without a
// resolver, RegisterTools fails for agent and assistant turns; without a copier only copy_skill is
// unavailable.
std::shared_ptr<Adapter> NewProfileAdapter(ProfileManagerResolver* resolver, const Distribution* copier) {
  return std::make_shared<Adapter>(resolver, copier);
}

}  // namespace domain::skills::mcp
