// The Agent directory and its Group operations, the Agent list in display order, and the
// suggestion and check of new Agent ids.

#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "domain/agents/assistant.h"
#include "domain/agents/messages.h"
#include "domain/agents/owner.h"
#include "platform/formerrors/form_errors.h"

namespace domain::agents {
namespace {

// A Group whose report carries no status counts as healthy, so callers get a filled status either
// way. A report that already has one is passed on unchanged, with its reasons.
GroupSummary SummaryOf(const groups::Group& g) {
  GroupSummary s{g.id, g.name, g.emoji, g.parent_id, g.report};
  if (s.integrity.status.empty()) s.integrity = {std::string(integrity::kStatusHealthy), {}};
  return s;
}

// Builds the summary from loose values for a caller that has just written the Group and holds no
// report for it. The strings are taken by value and moved into the result.
GroupSummary HealthySummary(std::string id, std::string name, std::string emoji, std::string parent) {
  return {std::move(id),
          std::move(name),
          std::move(emoji),
          std::move(parent),
          {std::string(integrity::kStatusHealthy), {}}};
}

base::Error GroupsNotConfigured() { return base::Error::New("agents: groups not configured"); }

// Turns listed Agents into the input of a projection. Assistants are left out because they have no
// place in the Group tree. The broken flag travels along here, unlike in AgentRefs, which sets it
// to false throughout.
std::vector<groups::AgentRef> RefsOf(const std::vector<AgentSummary>& summaries) {
  std::vector<groups::AgentRef> refs;
  for (const AgentSummary& s : summaries) {
    if (s.type == kTypeAssistant) continue;
    refs.push_back({s.id, s.group, s.integrity.IsBroken()});
  }
  return refs;
}

// Converts one projected node and, by recursion, the subtree below it, keeping the order of the
// children. An Agent node without an entry in by_id still appears, with its id and a default
// summary.
AgentDirectoryNode ConvertNode(const groups::Node& n, const std::map<std::string, const AgentSummary*>& by_id) {
  AgentDirectoryNode out;
  out.kind = n.kind;
  out.id = n.id;
  out.movable = n.movable;
  out.allowed_parent_group_ids = n.allowed_parent_ids;
  if (n.kind == groups::kKindGroup) {
    out.group = SummaryOf(n.group);
  } else if (auto it = by_id.find(n.id); it != by_id.end()) {
    // The summary is copied, so the pointers in by_id need to stay valid only until the conversion
    // ends.
    out.agent = *it->second;
  }
  for (const groups::Node& c : n.children) out.children.push_back(ConvertNode(c, by_id));
  return out;
}

}  // namespace

// The common frame of the Group operations and moves: fn runs inside Mutate with
// agent_mutation_mu_ held, and the list notice is added only if fn succeeds.
base::Error Owner::ListChange(std::string_view accepted_agent_id, const std::function<base::Error()>& fn) {
  return Mutate({.accepted_agent_id = std::string(accepted_agent_id)},
                [&](const profiles::MutationToken&, std::vector<Change>& notices) -> base::Error {
                  // Held for the whole of fn, so its reads, its writes and the undoing of a
                  // half-done change form one step for others that take this mutex.
                  base::MutexLock lock(agent_mutation_mu_);
                  TRY(fn());
                  notices.push_back({{}, std::string(kChangeList), {}, {}});
                  return {};
                });
}

// Reads the registry afresh, so a call made after SetGroup sees the new Group of the moved Agent.
// The assistant is skipped by type and also by id.
base::Result<std::vector<groups::AgentRef>> Owner::AgentRefs() const {
  if (!registry_) return base::Error::New("agents: registry not configured");
  std::vector<Agent> all = TRY(registry_->List());
  std::vector<groups::AgentRef> refs;
  for (const Agent& a : all) {
    if (a.IsAssistant() || a.id == kAssistantID) continue;
    refs.push_back({a.id, a.group, false});
  }
  return refs;
}

base::Error Owner::ValidateGroup(std::string_view group_id) const {
  // An empty id means the top level. It passes even when no Groups are configured.
  if (group_id.empty()) return {};
  if (!groups_) return GroupsNotConfigured();
  groups::Group g = TRY(groups_->Get(group_id));
  if (g.IsBroken()) {
    // The cause is kept beside the text so that callers can still match kErrGroupBroken.
    return base::Error::WithCause(fmt::format("{}: {}", groups::kErrGroupBroken.text(), group_id),
                                  groups::kErrGroupBroken);
  }
  return {};
}

// Puts assistants first, then the other Agents in the flat order of the projection. An Agent the
// projection leaves out, such as one inside a Group loop, is left out here too. Without Groups, or
// when the projection fails, the input comes back in its own order.
std::vector<AgentSummary> Owner::OrderAgentSummaries(std::vector<AgentSummary> summaries) const {
  if (!groups_) return summaries;
  base::Result<groups::Projection> projected = groups_->Project(RefsOf(summaries));
  if (!projected.ok()) return summaries;
  std::vector<AgentSummary> out;
  std::map<std::string, const AgentSummary*> by_id;
  for (const AgentSummary& s : summaries) {
    if (s.type == kTypeAssistant) {
      out.push_back(s);
    } else {
      // Points into summaries, which must not change until the loop below has copied the entries
      // out.
      by_id.emplace(s.id, &s);
    }
  }
  for (const std::string& id : projected->flat_agent_ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
  }
  return out;
}

// Builds the tree from the same summaries that fill the flat list, so both show the same data per
// Agent. Unlike OrderAgentSummaries, it returns an error when Groups are not configured or the
// projection fails.
base::Result<AgentDirectory> Owner::GetAgentDirectory() {
  std::vector<AgentSummary> ordered = TRY(ListAgents());
  AgentDirectory dir;
  std::map<std::string, const AgentSummary*> by_id;
  for (const AgentSummary& s : ordered) {
    if (s.type == kTypeAssistant) {
      dir.builtins.push_back(s);
    } else {
      by_id.emplace(s.id, &s);
    }
  }
  if (!groups_) return GroupsNotConfigured();
  groups::Projection projected = TRY(groups_->Project(RefsOf(ordered)));
  for (const groups::Node& n : projected.roots) dir.roots.push_back(ConvertNode(n, by_id));
  // The flat list keeps the assistants, which are also in builtins but not among the Agents handed
  // to the projection.
  dir.flat_agents = ordered;
  dir.max_group_nesting_depth = groups::kMaxDepth;
  return dir;
}

// --- Group changes ---

base::Result<GroupSummary> Owner::CreateGroup(const CreateGroupRequest& request) { return CreateGroupIn("", request); }

base::Result<GroupSummary> Owner::CreateGroupFromAcceptedWork(std::string_view accepted_agent_id,
                                                              const CreateGroupRequest& request) {
  return CreateGroupIn(accepted_agent_id, request);
}

// Creates the Group and then gives it a place in the order. If the second part fails, the new
// Group is deleted and the caller gets the error that caused it.
base::Result<GroupSummary> Owner::CreateGroupIn(std::string_view accepted_agent_id, const CreateGroupRequest& request) {
  GroupSummary out;
  TRY(ListChange(accepted_agent_id, [&]() -> base::Error {
    if (!groups_) return GroupsNotConfigured();
    groups::Group g = TRY(groups_->Create({request.name, request.emoji, request.parent_id}));
    base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
    // No refs could be read, so the undo has to pass an empty list.
    if (!refs.ok()) {
      (void)groups_->Delete(g.id, {});
      return refs.error();
    }
    // The target index is the number of Agents other than the assistant. With one Agent, a new
    // top-level Group goes to index 1, right behind the first entry.
    if (base::Error err =
            groups_->Reorder(groups::kKindGroup, g.id, g.parent_id, static_cast<int64_t>(refs->size()), *refs)) {
      (void)groups_->Delete(g.id, *refs);
      return err;
    }
    // Set only once the place is stored, because a failure above deletes the Group again.
    out = SummaryOf(g);
    return {};
  }));
  return out;
}

base::Result<GroupSummary> Owner::UpdateGroup(const UpdateGroupRequest& request) {
  return UpdateGroupIn("", &request, nullptr);
}

base::Result<GroupSummary> Owner::UpdateGroupPartialFromAcceptedWork(std::string_view accepted_agent_id,
                                                                     const PartialGroupUpdate& request) {
  return UpdateGroupIn(accepted_agent_id, nullptr, &request);
}

// Exactly one of full and partial must be non-null. A full request replaces name, emoji and
// parent, while a partial one changes only the fields it carries.
base::Result<GroupSummary> Owner::UpdateGroupIn(std::string_view accepted_agent_id, const UpdateGroupRequest* full,
                                                const PartialGroupUpdate* partial) {
  GroupSummary out;
  TRY(ListChange(accepted_agent_id, [&]() -> base::Error {
    if (!groups_) return GroupsNotConfigured();
    std::string id = full != nullptr ? full->group_id : partial->group_id;
    groups::Group current = TRY(groups_->Get(id));
    groups::Group next = current;
    if (full != nullptr) {
      next.name = full->name;
      next.emoji = full->emoji;
      next.parent_id = full->parent_id;
    } else {
      // A field that is absent keeps its current value, but one that is present and empty is
      // applied: an empty parent_id moves the Group to the top level.
      next.name = partial->name.value_or(current.name);
      next.emoji = partial->emoji.value_or(current.emoji);
      next.parent_id = partial->parent_id.value_or(current.parent_id);
    }
    TRY(groups_->Update(next));
    // The order is touched only when the parent changes. A mere rename keeps the Group in its
    // place.
    if (next.parent_id != current.parent_id) {
      base::Error err;
      base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
      if (!refs.ok()) {
        err = refs.error();
      } else {
        err = groups_->Reorder(groups::kKindGroup, id, next.parent_id, static_cast<int64_t>(refs->size()), *refs);
      }
      // Writes the former name, emoji and parent back, so a failed move does not leave half of the
      // update behind.
      if (err) {
        (void)groups_->Update(current);
        return err;
      }
    }
    out = HealthySummary(id, std::string(base::strings::TrimSpace(next.name)), next.emoji, next.parent_id);
    return {};
  }));
  return out;
}

base::Error Owner::DeleteGroup(const DeleteGroupRequest& request) { return DeleteGroupIn("", request); }

base::Error Owner::DeleteGroupFromAcceptedWork(std::string_view accepted_agent_id, const DeleteGroupRequest& request) {
  return DeleteGroupIn(accepted_agent_id, request);
}

// Uses ScanAgents rather than AgentRefs because it needs the integrity report of each record. One
// broken Agent blocks the deletion of any Group, even an empty one, since its own Group cannot be
// known.
base::Error Owner::DeleteGroupIn(std::string_view accepted_agent_id, const DeleteGroupRequest& request) {
  return ListChange(accepted_agent_id, [&]() -> base::Error {
    if (!groups_) return GroupsNotConfigured();
    std::vector<Checked> all = TRY(ScanAgents());
    std::vector<groups::AgentRef> refs;
    for (const Checked& c : all) {
      if (c.report.IsBroken()) {
        // A broken record hides its Group: the Group might not be empty.
        platform::formerrors::List list;
        list.Add("", FormText(FormMsg::kBrokenAgentInProfile, c.agent.id));
        // The joined error carries the form message for the user and a plain text that names the
        // Agent.
        return base::Join(list.Err(), base::Error::New(fmt::format(
                                          "agents: cannot verify that group is empty while agent {} is broken; "
                                          "repair or delete the agent first",
                                          base::Quote(c.agent.id))));
      }
      refs.push_back({c.agent.id, c.agent.group, false});
    }
    return groups_->Delete(request.group_id, refs);
  });
}

// Both kinds follow the same steps: save the new parent, read the refs, store the place, and
// restore the old parent if one of the last two steps fails.
base::Error Owner::MoveAgentDirectoryItem(const MoveAgentDirectoryItemRequest& request) {
  return ListChange("", [&]() -> base::Error {
    if (!groups_) return GroupsNotConfigured();
    const std::string& parent = request.parent_group_id;
    // Comes before any write, so a missing or broken target leaves the item where it was.
    TRY(ValidateGroup(parent));
    if (request.kind == groups::kKindAgent) {
      if (!registry_) return base::Error::New("agents: registry not configured");
      Agent agent = TRY(registry_->Get(request.id));
      if (agent.IsAssistant()) return kErrReservedAgentID;
      TRY(registry_->SetGroup(request.id, parent));
      base::Error err;
      // Must follow SetGroup, so that the refs given to Reorder already show the Agent under its
      // new parent.
      base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
      if (!refs.ok()) {
        err = refs.error();
      } else {
        err = groups_->Reorder(groups::kKindAgent, request.id, parent, request.index, *refs);
      }
      // The Agent read before the change still holds its former Group.
      if (err) (void)registry_->SetGroup(request.id, agent.group);
      return err;
    }
    if (request.kind == groups::kKindGroup) {
      groups::Group current = TRY(groups_->Get(request.id));
      groups::Group next = current;
      next.parent_id = parent;
      // Saved before Reorder, which is then asked to place the Group under that new parent. If
      // Update refuses, for instance because of the nesting depth, the order has not been touched.
      TRY(groups_->Update(next));
      base::Error err;
      base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
      if (!refs.ok()) {
        err = refs.error();
      } else {
        err = groups_->Reorder(groups::kKindGroup, request.id, parent, request.index, *refs);
      }
      if (err) (void)groups_->Update(current);
      return err;
    }
    return base::Error::New(fmt::format("agents: unknown directory item kind {}", base::Quote(request.kind)));
  });
}

// --- ids of new Agents ---

base::Result<AgentIDSuggestion> Owner::SuggestAgentID(const SuggestAgentIDRequest& request) const {
  if (!registry_) return base::Error::New("agents: registry not configured");
  std::vector<Agent> all = TRY(registry_->List());
  // The first Agent beside the assistant gets kMainID, whatever name was asked for. Later ones get
  // an id made from the name.
  bool has_user = std::any_of(all.begin(), all.end(), [](const Agent& a) { return !a.IsAssistant(); });
  if (!has_user) {
    if (TRY(AgentIDAvailable(kMainID))) return AgentIDSuggestion{std::string(kMainID)};
    return base::Error::New(
        "agents: main id is occupied by a broken agent; repair or remove it before creating an agent");
  }
  base::Error failed;
  // The callback answers whether a candidate is taken. With data-analyst in use, the search goes
  // on and ends at data-analyst-2. A name that gives no slug falls back to agent.
  std::string id = groups::Allocate(groups::Slug(request.name, "agent"), [&](const std::string& candidate) {
    // After a failed check, each candidate is reported as free, which ends the search.
    if (failed) return false;
    // An id that breaks the format counts as taken, so it is never suggested.
    if (!ValidAgentID(candidate)) return true;
    base::Result<bool> free = AgentIDAvailable(candidate);
    if (!free.ok()) {
      failed = free.error();
      return false;
    }
    return !*free;
  });
  // Must be tested before id is used: after a failure, id is just the candidate at which the
  // search stopped.
  if (failed) return failed;
  return AgentIDSuggestion{id};
}

// Turns a refusal that has a form message into a result. Errors without one, such as a failed
// read, go back to the caller as errors.
base::Result<AgentIDValidation> Owner::ValidateAgentID(const ValidateAgentIDRequest& request) const {
  std::string id(base::strings::TrimSpace(request.agent_id));
  base::Error err = CheckNewAgentID(id);
  if (!err) return AgentIDValidation{true, true, ""};
  const auto* list = base::As<platform::formerrors::ListError>(err);
  if (list == nullptr || list->list().errors.empty()) return err;
  // An id that is well formed but in use or reserved stays valid and is only unavailable.
  bool valid = !base::Is(err, kErrInvalidAgentID);
  return AgentIDValidation{valid, false, list->list().errors[0].message};
}

}  // namespace domain::agents
