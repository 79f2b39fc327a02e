// Creating, updating and deleting Agents: the form check every Agent form goes through, the
// steps that write an Agent's files, and what each step undoes when a later one fails.

#include <span>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "domain/agents/assistant.h"
#include "domain/agents/messages.h"
#include "domain/agents/owner.h"
#include "platform/formerrors/form_errors.h"

namespace domain::agents {
namespace {

using platform::formerrors::List;
using platform::formerrors::ListError;

// Tells a form problem, which can be shown beside a field, from a failure of the check itself. The
// Explain functions use it to leave an already explained error alone, so no entry is added twice.
bool HasList(const base::Error& err) { return base::As<ListError>(err) != nullptr; }

// What a check joined beside its form-error List. The form merges the check's entries into its
// own List, so keeping the check's List too would write each entry out twice in the error's text.
base::Error BesideList(const base::Error& err) {
  const base::ErrorNode* node = err.node();
  // No error, or a List standing alone, has nothing beside it.
  if (node == nullptr || dynamic_cast<const ListError*>(node) != nullptr) return {};
  std::span<const base::Error> causes = node->Causes();
  if (causes.size() < 2) return err;  // a wrap or a leaf: its text is its own
  std::vector<base::Error> rest;
  // Only direct causes are looked at. For FormError("agentId", ..., kErrAgentExists) the causes
  // are the List and the sentinel; the List is dropped and kErrAgentExists remains, so callers can
  // still test for it.
  for (const base::Error& cause : causes) {
    if (dynamic_cast<const ListError*>(cause.node()) == nullptr) rest.push_back(cause);
  }
  return base::Join(std::move(rest));
}

// Joins the text for the window with the cause for the code: the List names the field, while
// base::Is still finds the sentinel. An empty field name puts the message on the form as a whole.
base::Error FormError(std::string field, std::string message, base::Error cause) {
  List list;
  list.Add(std::move(field), std::move(message));
  return base::Join(list.Err(), std::move(cause));
}

// Gives a bare sentinel from a step outside the form check, such as the registry's own Create, a
// text for the form. Errors that already hold a List, and those with no form text, pass unchanged.
base::Error ExplainAgentFormError(base::Error err) {
  if (!err || HasList(err)) return err;
  if (base::Is(err, kErrAgentExists)) return FormError("agentId", FormText(FormMsg::kIDInUse), std::move(err));
  if (base::Is(err, kErrReservedAgentID)) {
    return FormError("", FormText(FormMsg::kBuiltIn, kAssistantName), std::move(err));
  }
  return err;
}

// The counterpart for both ways of deleting. A wrong confirmation name is not handled here because
// DeleteAgentWith already builds its List where it compares the name.
base::Error ExplainAgentRemovalError(base::Error err) {
  if (!err || HasList(err)) return err;
  if (base::Is(err, kErrConfirmationIDMismatch)) {
    return FormError("confirmationId", FormText(FormMsg::kConfirmID), std::move(err));
  }
  if (base::Is(err, kErrAgentProtected)) return FormError("", FormText(FormMsg::kProtected), std::move(err));
  if (base::Is(err, kErrAgentNotBroken)) return FormError("", FormText(FormMsg::kReadableAgain), std::move(err));
  return err;
}

// Puts the quoted id into the text while keeping kErrInvalidAgentID as the cause, so callers can
// match the sentinel and need not read the message.
base::Error InvalidAgentID(std::string_view id) {
  return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidAgentID.text(), base::Quote(id)), kErrInvalidAgentID);
}

bool Protected(std::string_view id) { return id == kMainID || id == kAssistantID; }

}  // namespace

// --- the form check ---

base::Error Owner::CheckNewAgentID(std::string_view agent_id) const {
  // The result has two kinds: an error with a List means the id was judged and refused, one
  // without means it could not be judged. PrepareAgentForm relies on this difference. The cheap
  // checks on the id itself come before those that need the registry.
  if (!ValidAgentID(agent_id)) return FormError("agentId", FormText(FormMsg::kIDRule), kErrInvalidAgentID);
  if (agent_id == kAssistantID) {
    return FormError("agentId", FormText(FormMsg::kIDReserved, kAssistantName), kErrReservedAgentID);
  }
  if (runtime_ == nullptr || !registry_) return base::Error::New("agents: registry not configured");
  if (agent_id != kMainID) {
    base::Result<std::vector<Agent>> all = registry_->List();
    if (!all.ok()) return base::Wrap(all.error(), "agents: list for first-agent check");
    // The assistant does not count as a first Agent. In a Profile holding only the assistant,
    // "helper" is refused with kErrFirstAgentMustBeMain, while "main" skips this block and goes on
    // to the availability check.
    bool has_user = std::any_of(all->begin(), all->end(), [](const Agent& a) { return !a.IsAssistant(); });
    if (!has_user) return FormError("agentId", FormText(FormMsg::kFirstMustBeMain), kErrFirstAgentMustBeMain);
  }
  bool available = TRY(AgentIDAvailable(agent_id));
  if (!available) return FormError("agentId", FormText(FormMsg::kIDInUse), kErrAgentExists);
  return {};
}

// Gathers as many form problems as it can, so the user sees them together, and returns the avatar
// parts only when there are none. A null existing means creation. A failure that is no form
// mistake returns at once and drops the entries gathered so far. Callers must trim the name and
// fill in a default context before the call.
base::Result<Owner::PreparedForm> Owner::PrepareAgentForm(const Agent* existing, std::string_view agent_id,
                                                          std::string_view name, std::string_view context,
                                                          std::string_view group, std::string_view role,
                                                          const Display& display) const {
  const std::string& avatar = display.avatar;
  List list;
  std::vector<base::Error> causes;
  // Splits an error of an inner check: its entries go into this form's List, and what stood beside
  // them goes into causes, so the sentinel is not lost.
  auto keep = [&](const base::Error& err) {
    if (const ListError* inner = base::As<ListError>(err)) {
      for (const auto& e : inner->list().errors) list.Add(e.field, e.message);
    }
    if (base::Error rest = BesideList(err)) causes.push_back(std::move(rest));
  };
  // Works for a name of only spaces because both callers trim it first. The role arrives untrimmed
  // and is trimmed below just for counting, in the same way as when it is stored.
  if (name.empty()) list.Add("name", FormText(FormMsg::kNameRequired));
  platform::formerrors::AddIfTooLong(list, "name", name, kMaxAgentNameChars);
  // An update cannot change the id, so these checks apply to creation only; on an update the
  // Agent's own id would count as taken.
  if (existing == nullptr) {
    base::Error err = CheckNewAgentID(agent_id);
    if (err && !HasList(err)) return err;
    if (err) keep(err);
  }
  if (context != kContextPersonal && context != kContextBusiness) list.Add("context", FormText(FormMsg::kContext));
  platform::formerrors::AddIfTooLong(list, "role", base::strings::TrimSpace(role), kMaxAgentRoleChars);
  platform::formerrors::AddIfTooLong(list, "display.creature", display.creature, kMaxAgentDisplayChars);
  platform::formerrors::AddIfTooLong(list, "display.vibe", display.vibe, kMaxAgentDisplayChars);
  platform::formerrors::AddIfTooLong(list, "display.emoji", display.emoji, kMaxAgentEmojiChars);
  if (!display.color.empty() && !IsDisplayColor(display.color)) list.Add("display.color", FormText(FormMsg::kColor));
  // An unchanged Group is not checked again. An Agent whose Group has since disappeared can
  // therefore still get a new name or role; only moving it, or creating one, needs a valid Group.
  if (existing == nullptr || existing->group != group) {
    base::Error err = ValidateGroup(group);
    if (err) {
      // These three say that the chosen Group cannot be used, which the user can fix in the form.
      // Anything else means the check itself failed, and is returned as it is.
      if (!base::Is(err, groups::kErrNotFound) && !base::Is(err, groups::kErrInvalidGroupID) &&
          !base::Is(err, groups::kErrGroupBroken)) {
        return err;
      }
      list.Add("group", FormText(FormMsg::kGroupGone));
      causes.push_back(std::move(err));
    }
  }
  PreparedForm out;
  // Runs even when the List already has entries, so a bad picture is reported along with the other
  // problems.
  base::Result<PreparedAvatar> prepared = PrepareAvatar(agent_id, avatar);
  if (!prepared.ok()) {
    if (!base::Is(prepared.error(), platform::imageasset::kErrInvalidImage)) return prepared.error();
    list.Add("display.avatar", FormText(FormMsg::kAvatar));
    causes.push_back(prepared.error());
  } else {
    out.reference = std::move(prepared->reference);
    out.image = std::move(prepared->picture);
  }
  if (!list.errors.empty()) {
    // The List goes in front so that the joined error starts with the form's entries. The
    // sentinels follow and stay reachable through base::Is.
    causes.insert(causes.begin(), list.Err());
    return base::Join(std::move(causes));
  }
  return out;
}

// --- creation ---

base::Result<AgentDetail> Owner::CreateAgent(const CreateAgentRequest& request) {
  // An empty accepted id marks a call that does not come from accepted work, and nullopt leaves
  // the picture to the form's avatar field. The update entry points use the same two conventions.
  return CreateAgentWith("", std::nullopt, request);
}

base::Result<AgentDetail> Owner::CreateAgentPrepared(platform::imageasset::Prepared image,
                                                     const CreateAgentRequest& request) {
  return CreateAgentWith("", std::move(image), request);
}

base::Result<AgentDetail> Owner::CreateAgentFromAcceptedWork(std::string_view accepted_agent_id,
                                                             const CreateAgentRequest& request) {
  return CreateAgentWith(accepted_agent_id, std::nullopt, request);
}

base::Result<AgentDetail> Owner::CreateAgentWith(std::string_view accepted_agent_id,
                                                 std::optional<platform::imageasset::Prepared> image,
                                                 const CreateAgentRequest& request) {
  AgentDetail detail;
  base::Error err = Mutate({.accepted_agent_id = std::string(accepted_agent_id)},
                           [&](const profiles::MutationToken&, std::vector<Change>& notices) -> base::Error {
                             // Taken inside Mutate here, and on the update and delete paths as
                             // well. Keep that order: a path that took this lock first and then
                             // waited in Mutate could deadlock with the others.
                             base::MutexLock lock(agent_mutation_mu_);
                             detail = TRY(CreateAgentLocked(std::move(image), request));
                             // Reached only when the creation succeeded, since TRY leaves the
                             // lambda earlier, so a refused form announces no list change.
                             notices.push_back({{}, std::string(kChangeList), {}, {}});
                             return {};
                           });
  if (err) return ExplainAgentFormError(std::move(err));
  return detail;
}

// Needs agent_mutation_mu_ held, so that the id found free by the form check is not taken by
// another change made under that lock. The picture and the onboarding mark are written before the
// record; when the registry refuses the record, both are taken back.
base::Result<AgentDetail> Owner::CreateAgentLocked(std::optional<platform::imageasset::Prepared> image,
                                                   const CreateAgentRequest& request) {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  std::string name(base::strings::TrimSpace(request.name));
  if (!registry_) return base::Error::New("agents: registry not configured");
  std::string context = request.context.empty() ? std::string(kContextPersonal) : request.context;
  const std::string& id = request.agent_id;
  PreparedForm form = TRY(PrepareAgentForm(nullptr, id, name, context, request.group, request.role, request.display));
  // A picture prepared by the caller wins over the one from the form. This must come before
  // stored_image is computed, or the cleanup would not know about it.
  if (image) form.image = std::move(image);
  const bool stored_image = form.image.has_value();
  std::string reference = TRY(StoreAvatar(id, form.reference, form.image));
  // Returns no error when no picture was stored, so the failure paths can call it without a
  // condition.
  auto remove_avatar = [&]() -> base::Error { return stored_image ? RemoveAvatar(id, reference) : base::Error(); };
  const bool onboard = request.auto_onboard && agent_onboarding_ != nullptr;
  if (onboard) {
    // Marked before the record exists, so the Agent never appears in the registry without its
    // pending onboarding. If marking fails, only the picture has to be undone.
    if (base::Error err = agent_onboarding_->MarkPending(id)) return base::Join(std::move(err), remove_avatar());
  }
  Agent record;
  record.name = name;
  record.context = context;
  record.role = std::string(base::strings::TrimSpace(request.role));
  record.group = request.group;
  record.display = request.display;
  // Must follow the copy of display: the request's avatar text is replaced by the reference that
  // StoreAvatar gave.
  record.display.avatar = reference;
  if (base::Error err = registry_->Create(id, record)) {
    // Both cleanups run even if the first one fails, and all errors are reported together. The
    // local variables also fix their order, which C++ leaves open for the arguments of one call.
    base::Error removed = remove_avatar();
    base::Error completed = onboard ? agent_onboarding_->Complete(id) : base::Error();
    return base::Join(std::move(err), base::Join(std::move(removed), std::move(completed)));
  }
  if (base::Result<Agent> boot = registry_->EnsureBootstrapped(id); !boot.ok()) {
    return base::Join(boot.error(), onboard ? agent_onboarding_->Complete(id) : base::Error());
  }
  // The place in the visual order is a convenience: the Agent already exists, so a failure is
  // logged and the creation still succeeds. The position is the number of refs, which lies past
  // the last index; with three refs it is 3, after 0 to 2, and so means the end.
  if (groups_) {
    base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
    if (!refs.ok()) {
      base::log::Printf("agents: list order refs after creating {}: {}", base::Quote(id), refs.error().Message());
    } else if (base::Error err =
                   groups_->Reorder(groups::kKindAgent, id, request.group, static_cast<int64_t>(refs->size()), *refs)) {
      base::log::Printf("agents: append {} to visual order: {}", base::Quote(id), err.Message());
    }
  }
  // Read back through GetAgent, so the caller gets the state as stored and not an echo of the
  // request.
  return GetAgent({.agent_id = id});
}

// --- update ---

base::Result<AgentDetail> Owner::UpdateAgent(const UpdateAgentRequest& request) {
  return UpdateAgentWith("", std::nullopt, request, nullptr);
}

base::Result<AgentDetail> Owner::UpdateAgentPrepared(platform::imageasset::Prepared image,
                                                     const UpdateAgentRequest& request) {
  return UpdateAgentWith("", std::move(image), request, nullptr);
}

base::Result<AgentDetail> Owner::UpdateAgentFromAcceptedWork(std::string_view accepted_agent_id,
                                                             const UpdateAgentRequest& request) {
  return UpdateAgentWith(accepted_agent_id, std::nullopt, request, nullptr);
}

base::Result<AgentDetail> Owner::UpdateAgentPartial(const PartialUpdateInput& input) {
  // The empty request is only a placeholder. UpdateAgentWith takes the id from the partial input
  // and fills in the fields once it holds the lock.
  return UpdateAgentWith("", std::nullopt, {}, &input);
}

base::Result<AgentDetail> Owner::UpdateAgentPartialFromAcceptedWork(std::string_view accepted_agent_id,
                                                                    const PartialUpdateInput& input) {
  return UpdateAgentWith(accepted_agent_id, std::nullopt, {}, &input);
}

// Serves full and partial updates; a non-null partial decides which. The notices go out after
// Mutate has returned, when agent_mutation_mu_ is free again, so a listener that calls back into
// the Owner does not meet this lock.
base::Result<AgentDetail> Owner::UpdateAgentWith(std::string_view accepted_agent_id,
                                                 std::optional<platform::imageasset::Prepared> image,
                                                 const UpdateAgentRequest& given, const PartialUpdateInput* partial) {
  AgentDetail detail;
  bool identity = false;
  std::string agent_id = partial != nullptr ? partial->agent_id : given.agent_id;
  base::Error err = Mutate({.accepted_agent_id = std::string(accepted_agent_id)},
                           [&](const profiles::MutationToken&, std::vector<Change>&) -> base::Error {
                             base::MutexLock lock(agent_mutation_mu_);
                             // A copy, because a partial update fills it field by field and the
                             // caller's request is const.
                             UpdateAgentRequest request = given;
                             if (partial != nullptr) {
                               // Read under the same lock as the update, so a change made by
                               // another caller in between is not overwritten with stale values.
                               AgentDetail current = TRY(GetAgent({.agent_id = partial->agent_id}));
                               request.agent_id = partial->agent_id;
                               // value_or tells an absent field from an empty one. An absent role
                               // keeps "Editor", a role given as "" clears it. An empty name is
                               // passed on and refused by the form check, while an empty context
                               // later falls back to the current one.
                               request.name = partial->name.value_or(current.name);
                               request.context = partial->context.value_or(current.context);
                               request.role = partial->role.value_or(current.role);
                               request.group = partial->group.value_or(current.group);
                               request.display = partial->display.value_or(current.display);
                             }
                             detail = TRY(UpdateAgentLocked(std::move(image), request, &identity));
                             return {};
                           });
  if (err) return ExplainAgentFormError(std::move(err));
  // Set only when the name, context or role changed; a new emoji alone gives just the list notice.
  // The bundle is dropped before publishing, so a listener that reacts by loading the Agent does
  // not find the old one. The runtime cannot be null here, as UpdateAgentLocked would have
  // refused.
  if (identity) {
    runtime_->InvalidateBundle(agent_id);
    Publish({{}, std::string(kChangeIdentity), agent_id, std::string(accepted_agent_id)});
  }
  Publish({{}, std::string(kChangeList), {}, std::string(accepted_agent_id)});
  return detail;
}

// Changes the Agent's record first and its place in the visual order second. Unlike at creation, a
// failure of the order fails the whole step, and the former Group is written back so that the
// record and the order do not disagree.
base::Error Owner::UpdateAgentGroup(const Agent& current, std::string_view group) {
  // If this fails, nothing else has been touched and there is nothing to undo.
  TRY(registry_->SetGroup(current.id, group));
  if (!groups_) return {};
  base::Error err;
  base::Result<std::vector<groups::AgentRef>> refs = AgentRefs();
  if (!refs.ok()) {
    err = refs.error();
  } else {
    // As at creation, the count of refs serves as a position past the end, so a moved Agent lands
    // last in its new Group.
    err = groups_->Reorder(groups::kKindAgent, current.id, group, static_cast<int64_t>(refs->size()), *refs);
  }
  if (!err) return {};
  // A failure to restore the Group is joined to the first error, so neither is hidden.
  return base::Join(std::move(err), registry_->SetGroup(current.id, current.group));
}

// Needs agent_mutation_mu_ held. The new picture is stored first, then the record, then the Group,
// and the old picture goes last, so each step that can still fail has the former state to return
// to.
base::Result<AgentDetail> Owner::UpdateAgentLocked(std::optional<platform::imageasset::Prepared> image,
                                                   const UpdateAgentRequest& request, bool* identity_changed) {
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  if (request.agent_id.empty()) return base::Error::New("agents: empty agent id");
  const std::string& id = request.agent_id;
  std::string name(base::strings::TrimSpace(request.name));
  if (!registry_) return base::Error::New("agents: registry not configured");
  // This snapshot serves three purposes: the form check compares the Group with it, the rollback
  // writes it back, and the identity flag is computed from it.
  Agent current = TRY(registry_->Get(id));
  std::string context = request.context.empty() ? current.context : request.context;
  PreparedForm form = TRY(PrepareAgentForm(&current, id, name, context, request.group, request.role, request.display));
  // A caller that did not touch the avatar keeps the current one. Without this line the reference
  // could come out empty and differ from the current one, and the last step would then delete a
  // picture still wanted.
  if (!request.avatar_set && form.reference.empty()) form.reference = current.display.avatar;
  if (image) form.image = std::move(image);
  const bool used_image = form.image.has_value();
  std::string reference = TRY(StoreAvatar(id, form.reference, form.image));
  // Undoes only a picture stored by this call under a new reference. If the reference equals the
  // current one, the existing record still uses that picture, so it has to stay.
  auto remove_new = [&]() -> base::Error {
    return used_image && reference != current.display.avatar ? RemoveAvatar(id, reference) : base::Error();
  };
  Agent record;
  record.name = name;
  record.context = context;
  record.role = std::string(base::strings::TrimSpace(request.role));
  record.display = request.display;
  record.display.avatar = reference;
  if (base::Error err = registry_->Update(id, record, {.replace_avatar = request.avatar_set})) {
    return base::Join(std::move(err), remove_new());
  }
  // The record built above carries no Group; moving is a separate step because it also changes the
  // visual order.
  if (request.group != current.group) {
    if (base::Error err = UpdateAgentGroup(current, request.group)) {
      // replace_avatar is true here whatever the request said, since the old reference must return
      // to the record along with the other fields.
      base::Error back = registry_->Update(id, current, {.replace_avatar = true});
      // The new picture may go only once the old record is back. If restoring failed, the stored
      // record can still point to the new picture.
      if (!back) back = remove_new();
      return base::Join(std::move(err), std::move(back));
    }
  }
  *identity_changed = name != current.name || context != current.context || record.role != current.role;
  AgentDetail detail = TRY(GetAgent({.agent_id = id}));
  // Done last, because until here a rollback could still need the old picture. When the reference
  // did not change, the file is in use and is left alone.
  if (reference != current.display.avatar) TRY(RemoveAvatar(id, current.display.avatar));
  return detail;
}

// --- deletion ---

base::Error Owner::DeleteAgent(const DeleteAgentRequest& request) { return DeleteAgentWith("", request); }

base::Error Owner::DeleteAgentFromAcceptedWork(std::string_view accepted_agent_id, const DeleteAgentRequest& request) {
  return DeleteAgentWith(accepted_agent_id, request);
}

// Deletes an Agent that the registry can read, confirmed by its name. The protected ids are
// refused here, and the name is compared later, inside DeleteAgentWithValidation.
base::Error Owner::DeleteAgentWith(std::string_view accepted_agent_id, const DeleteAgentRequest& request) {
  base::Error err =
      Mutate({.accepted_agent_id = std::string(accepted_agent_id)},
             [&](const profiles::MutationToken&, std::vector<Change>& notices) -> base::Error {
               const std::string& id = request.agent_id;
               if (id.empty()) return base::Error::New("agents: empty agent id");
               // Refused before the Agent's admission: waiting for main's running
               // turn would hold every Agent change of the Profile for nothing.
               if (Protected(id)) return kErrAgentProtected;
               // The check is passed as a function so that it runs under the mutation lock and
               // after the Agent's admission. The name is thus compared with the record as it
               // stands just before deletion, not as it was when the request arrived.
               TRY(DeleteAgentWithValidation(id, [&]() -> base::Error {
                 if (!registry_) return base::Error::New("agents: registry not configured");
                 Agent agent = TRY(registry_->Get(id));
                 // Compared exactly, with neither trimming nor case folding: "helper" does not
                 // confirm "Helper".
                 if (request.confirmation_name != agent.name) {
                   return FormError("confirmationName", FormText(FormMsg::kConfirmName), kErrConfirmationNameMismatch);
                 }
                 return {};
               }));
               notices.push_back({{}, std::string(kChangeList), {}, {}});
               return {};
             });
  return ExplainAgentRemovalError(std::move(err));
}

// Removes an Agent that the scan reports as broken. The normal deletion needs a readable record to
// compare the name, so this one is confirmed by repeating the id instead.
base::Error Owner::RemoveBrokenAgent(const RemoveBrokenAgentRequest& request) {
  base::Error err = Mutate({}, [&](const profiles::MutationToken&, std::vector<Change>& notices) -> base::Error {
    const std::string& id = request.agent_id;
    if (!ValidAgentID(id)) return InvalidAgentID(id);
    if (Protected(id)) return kErrAgentProtected;
    if (request.confirmation_id != id) return kErrConfirmationIDMismatch;
    TRY(DeleteAgentWithValidation(id, [&]() -> base::Error {
      // Scanned anew under the lock. If the Agent was repaired after the user saw it as broken, it
      // is refused with kErrAgentNotBroken and keeps its files; it then has to be deleted by name.
      std::vector<Checked> all = TRY(ScanAgents());
      for (const Checked& c : all) {
        if (c.agent.id != id) continue;
        if (!c.report.IsBroken()) {
          return base::Error::WithCause(fmt::format("{}: {}", kErrAgentNotBroken.text(), id), kErrAgentNotBroken);
        }
        return {};
      }
      // Reached when the scan lists no Agent with this id, for instance because another call
      // removed it in the meantime.
      return base::Wrapf(kErrAgentNotFound, "agents: {} not found", base::Quote(id));
    }));
    notices.push_back({{}, std::string(kChangeList), {}, {}});
    return {};
  });
  return ExplainAgentRemovalError(std::move(err));
}

// The shared core of both deletions. It must be entered without agent_mutation_mu_, which it takes
// itself. Nothing is removed until the idle checks and the caller's check have passed, so a
// refusal leaves the Agent as it was.
base::Error Owner::DeleteAgentWithValidation(std::string_view agent_id, const std::function<base::Error()>& check) {
  base::MutexLock lock(agent_mutation_mu_);
  if (runtime_ == nullptr) return base::Error::New("agents: runtime not configured");
  // The first check turns a busy Agent away before asking for exclusive admission, which may have
  // to wait for a running turn.
  if (tasks_ != nullptr) TRY(tasks_->EnsureAgentIdle(agent_id));
  base::Registration admission = runtime_->AcquireExclusive(agent_id);
  // Asked again because a task may have begun while the admission was being acquired. The
  // admission is then held until the function returns, so it covers the deletion and the cleanup
  // too.
  if (tasks_ != nullptr) TRY(tasks_->EnsureAgentIdle(agent_id));
  TRY(check());
  TRY(runtime_->DeleteAgent(agent_id));
  // Only after the runtime has deleted the Agent. Were this done earlier, a failed deletion would
  // leave a living Agent without its place in the order or its onboarding state.
  CleanupDeletedAgent(agent_id);
  return {};
}

// The Agent is already gone, so there is nothing to return to: each failure is logged and the next
// step still runs. State left behind under this id could otherwise be picked up by a later Agent
// created with the same id.
void Owner::CleanupDeletedAgent(std::string_view agent_id) {
  std::string quoted = base::Quote(agent_id);
  if (groups_) {
    if (base::Error err = groups_->Forget(groups::kKindAgent, agent_id)) {
      base::log::Printf("tarnwick: clean Group order after deleting Agent {}: {}", quoted, err.Message());
    }
  }
  if (agent_onboarding_) {
    if (base::Error err = agent_onboarding_->Complete(agent_id)) {
      base::log::Printf("tarnwick: clean onboarding state after deleting Agent {}: {}", quoted, err.Message());
    }
  }
  // An optional callback, like the two owners above; when it is not set, the step is skipped.
  if (forget_preload_notice_) {
    if (base::Error err = forget_preload_notice_(agent_id)) {
      base::log::Printf("tarnwick: clean preload notice state after deleting Agent {}: {}", quoted, err.Message());
    }
  }
}

}  // namespace domain::agents
