/*
 * Declares the JSON arguments of the Service tools and the Adapter that offers those tools to the
 * tool host. The TW_JSON_FIELDS line after a struct fixes its wire names, so renaming a member
 * leaves callers alone while changing a quoted name breaks them. Registration takes mostly plain
 * values whose defaults stand for a missing argument; the update shapes use optionals, because a
 * change must tell a missing field from an empty one. The host passes a tool server and the Turn's
 * context to RegisterTools, and the Adapter supplies the Owner that the tools act on.
 */
#pragma once
// The Service tools of a Turn: user Agents register, change, start, stop, inspect and remove
// their own Services and choose their browser access; the assistant does so for every Service
// of every Profile and also manages Service Groups. A tool that registers or starts a Service
// hands a Service card to the running Turn; a card that cannot be saved never undoes the action.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "domain/services/services.h"
#include "domain/toolhost/turn.h"

namespace domain::services::mcp {

struct ListServicesInput {};
TW_JSON_FIELDS(ListServicesInput)

struct HealthCheckInput {
  std::string executable;
  std::vector<std::string> arguments;
};
TW_JSON_FIELDS(HealthCheckInput, base::json::Field("executable", &HealthCheckInput::executable),
               base::json::OmitEmpty("arguments", &HealthCheckInput::arguments))

struct RegisterServiceInput {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  // The registry accepts only an absolute path to a folder that exists at the time of
  // registration.
  std::string directory;
  // 0 means no fixed port. Any other value must be at most 65535 and not reserved by another
  // Service, and it must stay 0 when static_path is set.
  int64_t port = 0;
  std::string open_path;
  // Excludes executable and arguments: a Service either serves files or runs a command.
  std::string static_path;
  std::optional<HealthCheckInput> health_check;
  // A user Agent may name its own Profile and id here; any other value is answered with
  // kOwnServicesOnly.
  std::string profile_id;
  // Needed when the assistant calls, as it cannot own a Service itself.
  std::optional<std::string> agent_id;
  // A Group's name, not its id. A blank one leaves the Service without a Group.
  std::string group;
};
TW_JSON_FIELDS(RegisterServiceInput, base::json::Field("name", &RegisterServiceInput::name),
               base::json::OmitEmpty("executable", &RegisterServiceInput::executable),
               base::json::OmitEmpty("arguments", &RegisterServiceInput::arguments),
               base::json::Field("directory", &RegisterServiceInput::directory),
               base::json::OmitEmpty("port", &RegisterServiceInput::port),
               base::json::OmitEmpty("open_path", &RegisterServiceInput::open_path),
               base::json::OmitEmpty("static_path", &RegisterServiceInput::static_path),
               base::json::OmitEmpty("health_check", &RegisterServiceInput::health_check),
               base::json::OmitEmpty("profile_id", &RegisterServiceInput::profile_id),
               base::json::OmitEmpty("agent_id", &RegisterServiceInput::agent_id),
               base::json::OmitEmpty("group", &RegisterServiceInput::group))

// Absent or null: keep; present: change it (an empty value included).
struct HealthCheckChange {
  // The members are optional one by one, so a caller can replace the arguments and keep the
  // executable.
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> arguments;
};
TW_JSON_FIELDS(HealthCheckChange, base::json::OmitEmpty("executable", &HealthCheckChange::executable),
               base::json::OmitEmpty("arguments", &HealthCheckChange::arguments))

struct UpdateServiceInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> directory;
  // 0 is a real change here: {"port":0} drops a fixed port of 45123, while {"port":null} keeps it.
  std::optional<int64_t> port;
  std::optional<std::string> open_path;
  std::optional<std::string> static_path;
  // Two levels of absence: without this field the whole check stays as it is, and inside a present
  // one the members are still judged singly.
  std::optional<HealthCheckChange> health_check;
  std::optional<std::string> group;
};
TW_JSON_FIELDS(UpdateServiceInput, base::json::Field("id", &UpdateServiceInput::id),
               base::json::OmitEmpty("name", &UpdateServiceInput::name),
               base::json::OmitEmpty("executable", &UpdateServiceInput::executable),
               base::json::OmitEmpty("arguments", &UpdateServiceInput::arguments),
               base::json::OmitEmpty("directory", &UpdateServiceInput::directory),
               base::json::OmitEmpty("port", &UpdateServiceInput::port),
               base::json::OmitEmpty("open_path", &UpdateServiceInput::open_path),
               base::json::OmitEmpty("static_path", &UpdateServiceInput::static_path),
               base::json::OmitEmpty("health_check", &UpdateServiceInput::health_check),
               base::json::OmitEmpty("group", &UpdateServiceInput::group))

struct SetServiceAccessInput {
  std::string id;
  // Plain text, so decoding lets any string through. The registry knows kAccessLocal and
  // kAccessTailscale, besides the empty value of a Service without a web face.
  std::string access;
};
TW_JSON_FIELDS(SetServiceAccessInput, base::json::Field("id", &SetServiceAccessInput::id),
               base::json::Field("access", &SetServiceAccessInput::access))

struct ServiceInput {
  std::string id;
};
TW_JSON_FIELDS(ServiceInput, base::json::Field("id", &ServiceInput::id))

struct CreateServiceGroupInput {
  // May be left out: a call from a Turn in Profile p1 then creates the Group in p1.
  std::string profile_id;
  std::string name;
};
TW_JSON_FIELDS(CreateServiceGroupInput, base::json::OmitEmpty("profile_id", &CreateServiceGroupInput::profile_id),
               base::json::Field("name", &CreateServiceGroupInput::name))

struct RenameServiceGroupInput {
  std::string profile_id;
  std::string id;
  std::string name;
};
TW_JSON_FIELDS(RenameServiceGroupInput, base::json::OmitEmpty("profile_id", &RenameServiceGroupInput::profile_id),
               base::json::Field("id", &RenameServiceGroupInput::id),
               base::json::Field("name", &RenameServiceGroupInput::name))

struct DeleteServiceGroupInput {
  std::string profile_id;
  std::string id;
};
TW_JSON_FIELDS(DeleteServiceGroupInput, base::json::OmitEmpty("profile_id", &DeleteServiceGroupInput::profile_id),
               base::json::Field("id", &DeleteServiceGroupInput::id))

inline constexpr std::string_view kOwnServicesOnly = "Agents may register only their own Services";

// One Adapter serves many Turns of a host, so data about a single caller belongs in what
// RegisterTools sets up and not in a member.
class Adapter final : public toolhost::ToolProvider {
 public:
  // Borrows the Owner. The caller must keep it alive until the host that holds this Adapter is
  // gone.
  explicit Adapter(Owner* owner) : owner_(owner) {}
  // Keeps the Owner alive as long as the tool host holds the Adapter.
  explicit Adapter(std::shared_ptr<Owner> owner) : owner_(owner.get()), keep_(std::move(owner)) {}
  // The set of tools depends on the Turn's kind: a user Agent gets eight Service tools, the
  // assistant the same eight followed by the three for Groups.
  base::Error RegisterTools(toolhost::ToolServer& server, eventlog::Log* log,
                            const toolhost::TurnContext& turn) override;

 private:
  // Must stay declared before keep_. Members are initialised in declaration order, and the shared
  // constructor reads owner.get() here before it moves the pointer into keep_; the other way round
  // this would be null.
  Owner* owner_;
  // Empty when the Adapter only borrows the Owner.
  std::shared_ptr<Owner> keep_;
};

std::shared_ptr<Adapter> NewAdapter(Owner* owner);
std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Owner> owner);

}  // namespace domain::services::mcp
