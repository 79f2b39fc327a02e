/*
 * Offers the operations of the agents Owner as tools for one Turn. RegisterTools resolves the
 * Owner of the Turn's Profile, stores it with the resolver in a TurnTools, and registers a single
 * listing tool for an agent Turn or the full set for an assistant Turn. Each handler keeps its own
 * copy of that TurnTools and asks it for the Owner of the Profile the call names. It then runs the
 * operation and returns a sentence to read together with a JSON value. An error from any step ends
 * the call through TRY and becomes the tool's result.
 */
#include "domain/agents/mcp/adapter.h"

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/owner.h"
#include "domain/toolhost/registrar.h"

namespace domain::agents::mcp {
namespace {

using base::json::Value;
using toolhost::ToolOutput;

// Values declared for the name argument of read_agent_file and write_agent_file. The handlers do
// not compare the name themselves but pass it on to the Owner.
const toolhost::EnumSets kFileEnums = {{"name", {"SOUL.md", "AGENTS.md", "MEMORY.md", "USER.md"}}};
const toolhost::EnumSets kContextEnums = {{"context", {"personal", "business"}}};

// A value that cannot be converted becomes a default Value instead of an error, so a tool whose
// operation has already succeeded still reports success.
template <class T>
Value ValueOf(const T& v) {
  base::Result<Value> out = base::json::ToValue(v);
  return out.ok() ? std::move(out).release_value() : Value();
}

// Keeps "not given" apart from "given as empty": an unset optional gives a default Value, while ""
// stays an empty string.
Value OrNull(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// An id of nothing but spaces counts as missing. This is only a check; the handlers pass the id on
// untrimmed.
base::Error RequireAgentID(const std::string& id) {
  if (base::strings::TrimSpace(id).empty()) return base::Error::New("agent_id is required");
  return {};
}

// The Owner of one call, with the Profile it reports.
struct CallOwner {
  // Shared, so the Owner stays alive until the call ends even if the resolver lets go of it
  // meanwhile.
  std::shared_ptr<Owner> owner;
  std::string profile_id;
};

// One Turn's tools: the Owner of the Turn's Profile, the resolver, and the Agent whose Turn it is.
struct TurnTools {
  std::shared_ptr<Owner> owner;
  // Not owned. The handlers hold copies of this pointer, so the resolver must outlive the
  // registered tools.
  OwnerResolver* owners = nullptr;
  std::string profile_id;
  // When empty, the handlers that have a choice call the plain Owner methods; otherwise they call
  // the FromAcceptedWork forms and pass this along.
  std::string work_source;

  // Picks the Owner for one call. In a Turn of Profile "a", an empty input means "a" and input "b"
  // asks the resolver for "b". Without a resolver there is just the Turn's Owner, and its own
  // profile_id is reported, so the reply names the Profile that was really used.
  base::Result<CallOwner> For(const std::string& input_profile, const std::string& agent_id) const {
    std::string profile = input_profile.empty() ? profile_id : input_profile;
    if (owners == nullptr) return CallOwner{owner, profile_id};
    // Resolved afresh on each call, even for the Turn's own Profile. Callers pass an empty
    // agent_id when the operation concerns the whole Profile and not one existing Agent.
    std::shared_ptr<Owner> resolved = TRY(owners->ResolveAgentOwner(profile, agent_id));
    // The resolver can succeed and still give no Owner. Turning that into an error here lets every
    // handler use c.owner without a check of its own.
    if (!resolved) return base::Error::New("agents: owner not configured");
    return CallOwner{std::move(resolved), profile};
  }
};

// Serves both kinds of Turn. With assistant set, it lists every Agent along with its integrity.
// Without it, the assistant and broken Agents are left out, and a degraded Agent is listed with no
// mark.
base::Result<ToolOutput> ListAgents(const CallOwner& c, bool assistant) {
  std::vector<Checked> all = TRY(c.owner->ListCheckedAgents());
  // Filtered in a first pass because the heading needs the final count. The pointers refer into
  // all, which must not change while they are in use.
  std::vector<const Checked*> listed;
  for (const Checked& a : all) {
    if (!assistant && (a.agent.IsAssistant() || a.report.IsBroken())) continue;
    listed.push_back(&a);
  }
  std::string text = listed.empty() ? "No agents." : fmt::format("{} agent(s):\n", listed.size());
  Value agents = Value::EmptyArray();
  for (const Checked* a : listed) {
    const Agent& g = a->agent;
    // An Agent without a type is reported as a user Agent, in the text and in the JSON alike.
    std::string type = g.type.empty() ? std::string(kTypeUser) : g.type;
    text += fmt::format("- {} [{}] {}", g.id, type, g.name);
    if (assistant && a->report.status == integrity::kStatusBroken) text += " [broken]";
    if (assistant && a->report.status == integrity::kStatusDegraded) text += " [degraded]";
    if (!g.context.empty()) text += fmt::format(" [{}]", g.context);
    if (!g.role.empty()) text += fmt::format(" — {}", g.role);
    if (!g.group.empty()) text += fmt::format(" (group: {})", g.group);
    Value entry = Value::EmptyObject();
    entry.Set("id", g.id);
    entry.Set("name", g.name);
    entry.Set("type", type);
    if (assistant) {
      Value health = Value::EmptyObject();
      health.Set("status", a->report.status);
      // Optional members are set only when they hold something, so a reader of the JSON must
      // expect reasons, context, role and group to be absent.
      if (!a->report.reasons.empty()) health.Set("reasons", ValueOf(a->report.reasons));
      entry.Set("integrity", std::move(health));
    }
    if (!g.context.empty()) entry.Set("context", g.context);
    if (!g.role.empty()) entry.Set("role", g.role);
    if (!g.group.empty()) entry.Set("group", g.group);
    // The assistant's entry has no path. For any other Agent a failing AgentPath ends the whole
    // listing, not just its entry.
    if (!g.IsAssistant()) {
      std::string path = TRY(c.owner->AgentPath(g.id));
      text += fmt::format("\n  path: {}", path);
      entry.Set("path", path);
    }
    text += "\n";
    // Comes last in the loop body, as entry is empty to use after the move.
    agents.as_array().push_back(std::move(entry));
  }
  Value out = Value::EmptyObject();
  out.Set("profile_id", c.profile_id);
  out.Set("agents", std::move(agents));
  return ToolOutput{text, std::move(out)};
}

// The arguments fill the placeholders by position, so both lists must be changed together. The
// total comes first: with 3 current and 2 superseded signals and a total of 5, the text reads "5
// signal(s) (3 current, 2 superseded)".
std::string ImpactText(const DeleteAgentImpact& i) {
  std::string text = fmt::format(
      "Impact for {}: {} signal(s) ({} current, {} superseded), {} legacy Fact(s), {} agent turn(s) across {} "
      "transcript day(s), {} byte(s) on disk, {} provider session(s), and {} saved task(s) ({} scheduled, {} active "
      "run(s)).",
      i.agent_id, i.total_signals, i.signals, i.superseded_signals, i.legacy_facts, i.turns, i.transcript_days,
      i.disk_bytes, i.provider_sessions, i.saved_tasks, i.scheduled_tasks, i.active_task_runs);
  if (i.undeletable) text += " This agent is undeletable.";
  // The reason and the outputs message are set off by a blank line each and appear only when
  // present.
  if (!i.blocker_reason.empty()) text += "\n\n" + i.blocker_reason;
  if (!i.outputs_message.empty()) text += "\n\n" + i.outputs_message;
  return text;
}

// Sets every member, even an empty blocker_reason, so the shape of the value does not depend on
// the Agent. It also carries the output counts and path, which the sentence does not spell out.
Value ImpactValue(const std::string& profile_id, const DeleteAgentImpact& i) {
  Value v = Value::EmptyObject();
  v.Set("profile_id", profile_id);
  v.Set("agent_id", i.agent_id);
  v.Set("signals", i.signals);
  v.Set("superseded_signals", i.superseded_signals);
  v.Set("total_signals", i.total_signals);
  v.Set("legacy_facts", i.legacy_facts);
  v.Set("turns", i.turns);
  v.Set("transcript_days", i.transcript_days);
  v.Set("disk_bytes", i.disk_bytes);
  v.Set("provider_sessions", i.provider_sessions);
  v.Set("saved_tasks", i.saved_tasks);
  v.Set("scheduled_tasks", i.scheduled_tasks);
  v.Set("active_task_runs", i.active_task_runs);
  v.Set("output_files", i.output_files);
  v.Set("output_bytes", i.output_bytes);
  v.Set("output_path", i.output_path);
  v.Set("deletion_allowed", i.deletion_allowed);
  v.Set("blocker_reason", i.blocker_reason);
  v.Set("undeletable", i.undeletable);
  v.Set("outputs_message", i.outputs_message);
  return v;
}

// The handlers capture t by value because the reference points at a local of RegisterTools, which
// is gone once registration has returned.
void RegisterAssistantTools(toolhost::ToolRegistrar& tools, const TurnTools& t) {
  using Ctx = const base::Context&;
  using Ev = const std::string&;
  tools.Add("list_agents", [t](Ctx, Ev, const ListAgentsInput& in) -> base::Result<ToolOutput> {
    return ListAgents(TRY(t.For(in.profile_id, "")), true);
  });
  tools.Add("get_agent_directory", [t](Ctx, Ev, const GetAgentDirectoryInput& in) -> base::Result<ToolOutput> {
    CallOwner c = TRY(t.For(in.profile_id, ""));
    AgentDirectory dir = TRY(c.owner->GetAgentDirectory());
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("directory", ValueOf(dir));
    // Counts the top level only; what lies inside a group is found in the directory value.
    return ToolOutput{fmt::format("Agent directory contains {} root item(s).", dir.roots.size()), std::move(out)};
  });
  tools.Add("get_agent", [t](Ctx, Ev, const GetAgentInput& in) -> base::Result<ToolOutput> {
    // Comes before the Owner is resolved, so a blank id is answered with this plain message and
    // not with whatever the resolver makes of it.
    TRY(RequireAgentID(in.agent_id));
    CallOwner c = TRY(t.For(in.profile_id, in.agent_id));
    AgentDetail a = TRY(c.owner->GetAgent({.agent_id = in.agent_id}));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("agent", ValueOf(a));
    return ToolOutput{fmt::format("Agent {} is {}.", a.id, base::Quote(a.name)), std::move(out)};
  });
  tools.Add("read_agent_file", kFileEnums, [t](Ctx, Ev, const ReadAgentFileInput& in) -> base::Result<ToolOutput> {
    TRY(RequireAgentID(in.agent_id));
    CallOwner c = TRY(t.For(in.profile_id, in.agent_id));
    FileBody f = TRY(c.owner->ReadAgentFile(in.agent_id, in.name));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("agent_id", in.agent_id);
    out.Set("name", in.name);
    out.Set("body", f.body);
    // Returned with the body so that a later write_agent_file can send it back as expected_mtime.
    out.Set("mtime", f.mtime);
    return ToolOutput{fmt::format("Read {} from {} ({} bytes).", in.name, in.agent_id, f.body.size()), std::move(out)};
  });
  tools.Add("create_agent", kContextEnums, [t](Ctx, Ev, const CreateAgentInput& in) -> base::Result<ToolOutput> {
    // Resolved by Profile alone, since the Agent to be created does not exist yet.
    CallOwner c = TRY(t.For(in.profile_id, ""));
    CreateAgentRequest req;
    req.agent_id = in.id;
    req.name = in.name;
    req.context = in.context.empty() ? std::string(kContextPersonal) : in.context;
    req.role = in.role;
    req.group = in.group;
    req.display = in.display.value_or(Display{});
    req.auto_onboard = in.auto_onboard;
    // Only the error of either call matters here; the reply below is put together from the
    // request.
    if (t.work_source.empty()) {
      TRY(c.owner->CreateAgent(req));
    } else {
      TRY(c.owner->CreateAgentFromAcceptedWork(t.work_source, req));
    }
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("id", in.id);
    out.Set("name", in.name);
    // Taken from req and not from in, so the reply shows the context that was filled in when the
    // caller gave none.
    out.Set("context", req.context);
    out.Set("role", in.role);
    out.Set("group", in.group);
    out.Set("auto_onboard", in.auto_onboard);
    return ToolOutput{fmt::format("Created agent {} ({}).", base::Quote(in.name), in.id), std::move(out)};
  });
  tools.Add("update_agent", kContextEnums, [t](Ctx, Ev, const UpdateAgentInput& in) -> base::Result<ToolOutput> {
    CallOwner c = TRY(t.For(in.profile_id, in.id));
    // Filled by position, so the order must match the members of the struct. Name, context, role
    // and group are all optional strings here, and a swapped pair could compile unnoticed.
    PartialUpdateInput p{in.id, in.name, in.context, in.role, in.group, in.display};
    if (t.work_source.empty()) {
      TRY(c.owner->UpdateAgentPartial(p));
    } else {
      TRY(c.owner->UpdateAgentPartialFromAcceptedWork(t.work_source, p));
    }
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("id", in.id);
    // Repeats what was asked for, not the stored record: a member without a value is one the
    // caller did not supply.
    out.Set("name", OrNull(in.name));
    out.Set("context", OrNull(in.context));
    out.Set("role", OrNull(in.role));
    out.Set("group", OrNull(in.group));
    return ToolOutput{fmt::format("Updated agent {}.", in.id), std::move(out)};
  });
  // The three group tools have no plain variant: work_source is passed on even when it is empty.
  tools.Add("create_agent_group", [t](Ctx, Ev, const CreateAgentGroupInput& in) -> base::Result<ToolOutput> {
    CallOwner c = TRY(t.For(in.profile_id, ""));
    GroupSummary g = TRY(c.owner->CreateGroupFromAcceptedWork(
        t.work_source, {.name = in.name, .emoji = in.emoji, .parent_id = in.parent_id}));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("group", ValueOf(g));
    return ToolOutput{fmt::format("Created Agent Group {} ({}).", base::Quote(g.name), g.id), std::move(out)};
  });
  tools.Add("update_agent_group", [t](Ctx, Ev, const UpdateAgentGroupInput& in) -> base::Result<ToolOutput> {
    CallOwner c = TRY(t.For(in.profile_id, ""));
    GroupSummary g = TRY(c.owner->UpdateGroupPartialFromAcceptedWork(
        t.work_source, {.group_id = in.id, .name = in.name, .emoji = in.emoji, .parent_id = in.parent_id}));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    // Built from the summary the Owner returns, so it shows the group after the update and not
    // just the fields that were sent.
    out.Set("group", ValueOf(g));
    return ToolOutput{fmt::format("Updated Agent Group {} ({}).", base::Quote(g.name), g.id), std::move(out)};
  });
  tools.Add("delete_agent_group", [t](Ctx, Ev, const DeleteAgentGroupInput& in) -> base::Result<ToolOutput> {
    CallOwner c = TRY(t.For(in.profile_id, ""));
    TRY(c.owner->DeleteGroupFromAcceptedWork(t.work_source, {.group_id = in.id}));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("id", in.id);
    return ToolOutput{fmt::format("Deleted Agent Group {}.", in.id), std::move(out)};
  });
  tools.Add("write_agent_file", kFileEnums, [t](Ctx, Ev, const WriteAgentFileInput& in) -> base::Result<ToolOutput> {
    // Refused before the Owner is resolved, so the answer is the same for every Profile. The
    // message adds the id, and the cause keeps the error recognisable as kErrReservedAgentID.
    if (in.agent_id == kAssistantID) {
      return base::Error::WithCause(fmt::format("{}: {}", kErrReservedAgentID.text(), in.agent_id),
                                    kErrReservedAgentID);
    }
    CallOwner c = TRY(t.For(in.profile_id, in.agent_id));
    // Both branches yield the same Result type, so the choice can be made in one expression and
    // the error handled once, on the line after it.
    base::Result<int64_t> written =
        t.work_source.empty()
            ? c.owner->WriteAgentFile(in.agent_id, in.name, in.body, in.expected_mtime)
            : c.owner->WriteAgentFileFromAcceptedWork(t.work_source, in.agent_id, in.name, in.body, in.expected_mtime);
    int64_t mtime = TRY(std::move(written));
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("agent_id", in.agent_id);
    out.Set("name", in.name);
    // The file's new mtime, which the caller needs as expected_mtime for its next write to the
    // same file.
    out.Set("mtime", mtime);
    // The size in bytes, so text outside ASCII counts for more than its number of characters.
    out.Set("bytes", static_cast<int64_t>(in.body.size()));
    return ToolOutput{fmt::format("Wrote {} to {} ({} bytes).", in.name, in.agent_id, in.body.size()), std::move(out)};
  });
  // Only reports and deletes nothing. The value includes deletion_allowed and blocker_reason, so a
  // caller can learn before delete_agent whether it is blocked.
  tools.Add("delete_agent_impact", [t](Ctx, Ev, const DeleteAgentImpactInput& in) -> base::Result<ToolOutput> {
    TRY(RequireAgentID(in.agent_id));
    CallOwner c = TRY(t.For(in.profile_id, in.agent_id));
    DeleteAgentImpact impact = TRY(c.owner->DeleteAgentImpact({.agent_id = in.agent_id}));
    return ToolOutput{ImpactText(impact), ImpactValue(c.profile_id, impact)};
  });
  tools.Add("delete_agent", [t](Ctx, Ev, const DeleteAgentInput& in) -> base::Result<ToolOutput> {
    TRY(RequireAgentID(in.agent_id));
    // The two built-in ids are turned away before any Owner is resolved, so neither the Profile
    // nor the confirmation name makes a difference.
    if (in.agent_id == kMainID || in.agent_id == kAssistantID) {
      return base::Error::WithCause(fmt::format("{}: {}", kErrAgentProtected.text(), in.agent_id), kErrAgentProtected);
    }
    CallOwner c = TRY(t.For(in.profile_id, in.agent_id));
    // The confirmation name is handed on as it came; this handler does not compare it with
    // anything.
    DeleteAgentRequest req{.agent_id = in.agent_id, .confirmation_name = in.confirmation_name};
    if (t.work_source.empty()) {
      TRY(c.owner->DeleteAgent(req));
    } else {
      TRY(c.owner->DeleteAgentFromAcceptedWork(t.work_source, req));
    }
    Value out = Value::EmptyObject();
    out.Set("profile_id", c.profile_id);
    out.Set("agent_id", in.agent_id);
    return ToolOutput{fmt::format("Deleted agent {}.", in.agent_id), std::move(out)};
  });
}

}  // namespace

// Called with the context of one Turn. A Turn of another kind gets no tools, and that counts as
// success.
base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  if (turn.kind != toolhost::kKindAgent && turn.kind != toolhost::kKindAssistant) return {};
  TurnTools t;
  t.profile_id = turn.ToolProfileID();
  t.owners = owners_;
  // The acting Agent's id serves as the work source, so it decides which form of the Owner calls
  // the handlers use.
  t.work_source = turn.agent_id;
  if (owners_ != nullptr) {
    // Resolving here makes an unusable Profile fail the registration instead of each later call.
    // The handlers still resolve again through For.
    base::Result<std::shared_ptr<Owner>> owner = owners_->ResolveAgentOwner(t.profile_id, "");
    if (!owner.ok()) return base::Wrapf(owner.error(), "resolve Profile Agents: {}", owner.error().Message());
    t.owner = std::move(owner).release_value();
  } else {
    t.owner = owner_;
  }
  // An adapter without an Owner adds no tools and reports no error.
  if (!t.owner) return {};
  toolhost::ToolRegistrar tools(server, log, turn);
  if (turn.kind == toolhost::kKindAgent) {
    tools.Add("list_agents",
              [t](const base::Context&, const std::string&, const AgentListAgentsInput&) -> base::Result<ToolOutput> {
                // The input is ignored and both arguments are empty, so an agent Turn can list
                // only its own Profile; the false hides the assistant and broken Agents.
                return ListAgents(TRY(t.For("", "")), false);
              });
    return {};
  }
  RegisterAssistantTools(tools, t);
  return {};
}

// Sets no fixed Owner, so RegisterTools has to go through the resolver. The pointer is not owned
// and must outlive the adapter.
std::shared_ptr<Adapter> NewProfileAdapter(OwnerResolver* owners) { return std::make_shared<Adapter>(nullptr, owners); }

}  // namespace domain::agents::mcp
