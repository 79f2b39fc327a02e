/*
 * Offers a Turn the tools for managing Services, each a handler that turns typed input into a call
 * on the Owner and the answer into JSON. RegisterTools first fixes the Turn's Scope and default
 * Profile, and the handlers copy these, so they don't depend on the Turn object later. Agent and
 * assistant Turns share the Service tools, while the tools that manage Groups directly go to the
 * assistant alone. Failures from the Owner are returned as the tool's error, except where a
 * listing or chat card can be left out. The handlers hold a plain Owner pointer, so the Owner must
 * outlive them.
 */
#include "domain/services/mcp/adapter.h"

#include "domain/toolhost/policy.h"
#include "domain/toolhost/registrar.h"

namespace domain::services::mcp {
namespace {

using base::json::Value;
using toolhost::ToolOutput;

// Goes through text and back, which turns the Service's JSON form into a Value that can be nested
// in a larger answer.
Value ToJSON(const Service& s) { return MUST(base::json::Parse(MUST(base::json::Marshal(s)))); }

// The whole answer travels in the structured part. with_card relies on that part being present
// when it adds its own keys.
ToolOutput Output(Value structured) { return ToolOutput{"", std::move(structured)}; }

ToolOutput ServiceResult(const Service& s) {
  Value v = Value::EmptyObject();
  v.Set("service", ToJSON(s));
  return Output(std::move(v));
}

// The Profile is passed in because the handlers know it from their own input. The report is left
// out, so a broken Group shows its directory name as both id and name.
Value GroupName(const std::string& profile, const Group& g) {
  Value v = Value::EmptyObject();
  v.Set("profileId", profile);
  v.Set("id", g.id);
  v.Set("name", g.name);
  return v;
}

}  // namespace

std::shared_ptr<Adapter> NewAdapter(Owner* owner) { return std::make_shared<Adapter>(owner); }
std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Owner> owner) {
  return std::make_shared<Adapter>(std::move(owner));
}

base::Error Adapter::RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                                   const toolhost::TurnContext& turn) {
  bool assistant = turn.kind == toolhost::kKindAssistant;
  // Other kinds of Turn, or an Adapter without an Owner, get no tools, and that counts as success.
  if (owner_ == nullptr || (!assistant && turn.kind != toolhost::kKindAgent)) return {};
  Owner* owner = owner_;
  const Scope scope{turn.profile_id, turn.agent_id, assistant};
  const std::string tool_profile = turn.ToolProfileID();
  auto record = turn.record_service;
  toolhost::ToolRegistrar tools(server, log, turn);

  // The Service with its chat card, when the Turn keeps cards.
  auto with_card = [record](const std::string& action, const Service& s) {
    ToolOutput out = ServiceResult(s);
    // Without a recorder the Turn keeps no cards, and the answer carries neither of the two card
    // keys.
    if (!record) return out;
    const Registration& r = s.registration;
    base::Error err = record(eventlog::ServiceActivity{r.id, r.profile_id, r.agent_id, r.definition.name, {action}});
    if (err) {
      // The action has already taken effect, so a failed card becomes a warning inside a
      // successful answer. An error here would invite the model to repeat the action, such as
      // registering the Service twice.
      out.structured->Set("activityWarning", "The Service action succeeded, but its chat card could not be saved: " +
                                                 err.Message() + ". Do not repeat the action to repair the card.");
    } else {
      out.structured->Set("chatCardSaved", true);
    }
    return out;
  };

  tools.Add("register_service",
            [=](const base::Context&, const std::string&, const RegisterServiceInput& in) -> base::Result<ToolOutput> {
              Scope own{scope.profile_id, scope.agent_id, false};
              if (!assistant) {
                // An Agent may leave out the ids or give its own. Any other value is refused
                // outright, not quietly replaced by its own.
                if ((in.agent_id && *in.agent_id != scope.agent_id) ||
                    (!in.profile_id.empty() && in.profile_id != scope.profile_id)) {
                  return base::Error::New(std::string(kOwnServicesOnly));
                }
              } else {
                // The assistant may name any Profile and Agent. Left out, the Profile falls back
                // to the Turn's tool Profile and the Agent id is empty.
                own.profile_id = in.profile_id.empty() ? tool_profile : in.profile_id;
                own.agent_id = in.agent_id.value_or("");
              }
              Definition def;
              def.name = in.name;
              def.executable = in.executable;
              // An empty list is not copied, so def.arguments keeps its default; the health
              // check's arguments below are treated the same way.
              if (!in.arguments.empty()) def.arguments = in.arguments;
              def.directory = in.directory;
              def.port = in.port;
              def.open_path = in.open_path;
              def.static_path = in.static_path;
              if (in.health_check) {
                CheckCommand c{in.health_check->executable, {}};
                if (!in.health_check->arguments.empty()) c.arguments = in.health_check->arguments;
                def.health_check = std::move(c);
              }
              Service s = TRY(owner->RegisterInGroup(own, def, in.group));
              return with_card("registered", s);
            });

  tools.Add("update_service",
            [=](const base::Context&, const std::string&, const UpdateServiceInput& in) -> base::Result<ToolOutput> {
              // The fields stay optional all the way through, so a field that was left out remains
              // distinct from one given as empty.
              DefinitionChange c;
              c.name = in.name;
              c.executable = in.executable;
              c.arguments = in.arguments;
              c.directory = in.directory;
              c.port = in.port;
              c.open_path = in.open_path;
              c.static_path = in.static_path;
              if (in.health_check) {
                c.health_check = CheckCommand{in.health_check->executable.value_or(""), in.health_check->arguments};
              }
              // True when the Group is the one thing to change. With just an id and group "web",
              // Update is skipped and `restarted` stays false; with a port as well, both calls
              // run. With no field at all this is false, so Update still runs and `service` is set
              // on each path that reaches the answer.
              bool only_group = in.group && !in.name && !in.executable && !in.arguments && !in.directory && !in.port &&
                                !in.open_path && !in.static_path && !in.health_check;
              std::optional<Service> service;
              // Runs before Update, so a refused Group name stops the call with the definition
              // untouched. An empty string counts as given and takes the Service out of its Group;
              // an unused name creates the Group.
              if (in.group) service = TRY(owner->SetGroupNamed(scope, in.id, *in.group));
              bool restarted = false;
              if (!only_group) {
                Owner::UpdateResult r = owner->Update(scope, in.id, c);
                if (r.err) return r.err;
                // Replaces the Service from SetGroupNamed, which was read before this update.
                service = std::move(r.service);
                restarted = r.restarted;
              }
              Value v = Value::EmptyObject();
              v.Set("service", ToJSON(*service));
              v.Set("restarted", restarted);
              return Output(std::move(v));
            });

  tools.Add("list_services",
            [=](const base::Context&, const std::string&, const ListServicesInput&) -> base::Result<ToolOutput> {
              std::vector<Service> list = owner->List(scope);
              // Starts with the Turn's own Profile, so its Groups are listed even when it has no
              // Services. Further Profiles come from the visible Services, each added once.
              std::vector<std::string> profiles{tool_profile};
              for (const auto& s : list) {
                if (std::find(profiles.begin(), profiles.end(), s.registration.profile_id) == profiles.end()) {
                  profiles.push_back(s.registration.profile_id);
                }
              }
              Value services = Value::EmptyArray();
              for (const auto& s : list) services.Append(ToJSON(s));
              Value groups = Value::EmptyArray();
              for (const auto& p : profiles) {
                auto gs = owner->Groups(p);
                // A Profile whose Groups can't be read is passed over, so the Services and the
                // other Profiles' Groups are still returned.
                if (!gs.ok()) continue;
                for (const auto& g : *gs) groups.Append(GroupName(p, g));
              }
              Value v = Value::EmptyObject();
              v.Set("services", std::move(services));
              v.Set("serviceGroups", std::move(groups));
              v.Set("problem", owner->Problem());
              return Output(std::move(v));
            });

  tools.Add("set_service_access", {{"access", toolhost::EnumValues(toolhost::enums::kServiceAccess)}},
            [=](const base::Context&, const std::string&, const SetServiceAccessInput& in) -> base::Result<ToolOutput> {
              return ServiceResult(TRY(owner->SetAccess(scope, in.id, in.access)));
            });

  tools.Add("get_service",
            [=](const base::Context&, const std::string&, const ServiceInput& in) -> base::Result<ToolOutput> {
              return ServiceResult(TRY(owner->Get(scope, in.id)));
            });

  tools.Add("start_service",
            [=](const base::Context&, const std::string&, const ServiceInput& in) -> base::Result<ToolOutput> {
              Owner::RunResult r = owner->StartWithOutcome(scope, in.id);
              if (r.err) return r.err;
              // Only a call that really started the Service gets a card; otherwise the plain
              // Service is returned.
              return r.started ? with_card("started", r.service) : ServiceResult(r.service);
            });

  tools.Add("stop_service",
            [=](const base::Context&, const std::string&, const ServiceInput& in) -> base::Result<ToolOutput> {
              Owner::RunResult r = owner->Stop(scope, in.id);
              if (r.err) return r.err;
              return ServiceResult(r.service);
            });

  tools.Add("remove_service",
            [=](const base::Context&, const std::string&, const ServiceInput& in) -> base::Result<ToolOutput> {
              TRY(owner->Remove(scope, in.id));
              Value v = Value::EmptyObject();
              v.Set("removed", true);
              return Output(std::move(v));
            });

  // Agents stop here. They can still choose or create a Group by name through register_service and
  // update_service.
  if (!assistant) return {};
  auto group_result = [](const std::string& profile, const Group& g) {
    Value v = Value::EmptyObject();
    v.Set("group", GroupName(profile, g));
    return Output(std::move(v));
  };
  tools.Add(
      "create_service_group",
      [=](const base::Context&, const std::string&, const CreateServiceGroupInput& in) -> base::Result<ToolOutput> {
        std::string profile = in.profile_id.empty() ? tool_profile : in.profile_id;
        return group_result(profile, TRY(owner->CreateGroup(profile, in.name)));
      });
  tools.Add(
      "rename_service_group",
      [=](const base::Context&, const std::string&, const RenameServiceGroupInput& in) -> base::Result<ToolOutput> {
        std::string profile = in.profile_id.empty() ? tool_profile : in.profile_id;
        // Also the way to repair a Group with a damaged group.json, since Owner::RenameGroup
        // accepts broken ones and writes the file anew.
        return group_result(profile, TRY(owner->RenameGroup(profile, in.id, in.name)));
      });
  tools.Add(
      "delete_service_group",
      [=](const base::Context&, const std::string&, const DeleteServiceGroupInput& in) -> base::Result<ToolOutput> {
        std::string profile = in.profile_id.empty() ? tool_profile : in.profile_id;
        // Removes the Group, not its Services: they stay registered, with their Group cleared.
        TRY(owner->DeleteGroup(profile, in.id));
        Value v = Value::EmptyObject();
        v.Set("deleted", true);
        return Output(std::move(v));
      });
  return {};
}

}  // namespace domain::services::mcp
