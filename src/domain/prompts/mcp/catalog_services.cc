// The Service and Service Group tools' texts.

#include "domain/prompts/mcp/catalog.h"

namespace domain::prompts::mcp::internal {

namespace {

using Props = std::map<std::string, std::string>;

CatalogEntry Entry(std::string tool, std::string input, Callers callers, std::string description, Props props = {}) {
  return CatalogEntry{std::move(tool), std::move(input), callers,
                      MCPToolText{std::move(description), std::move(props)}};
}

constexpr std::string_view kID = "Id of the Service, as list_services or register_service returned it.";
constexpr std::string_view kHealthCheck =
    "Optional readiness check: a command run every five seconds with a five-second time-out; the Service counts as "
    "healthy while it exits with status 0. Without it, health is an HTTP 2xx or 3xx answer on open_path.";

Props Program(std::string_view health_executable_tail) {
  return {
      {"name", "Short display name of the Service."},
      {"executable",
       "Program to run in the foreground: an absolute path or a name found on PATH. No shell expansion; "
       "use /bin/sh with -c in arguments when a shell is needed."},
      {"arguments", "Arguments passed to the executable, one item each, without shell quoting."},
      {"directory", "Absolute working folder of the program."},
      {"port", "Port the program listens on, on 127.0.0.1; Tarnwick forwards the stable browser port to it."},
      {"open_path", "Path the browser opens and health checks ask, for example / or /app/."},
      {"static_path", "Absolute folder to serve as a static site with live reload, instead of running an executable."},
      {"health_check", std::string(kHealthCheck)},
      {"health_check.executable",
       "Program of the readiness check, run in the Service's folder. " + std::string(health_executable_tail)},
      {"health_check.arguments", "Arguments of the readiness check program, one item each."},
      {"group", "Id of the Service Group to file the Service in; empty for Ungrouped."},
  };
}

}  // namespace

CatalogPart ServicesPart() {
  Props register_props = Program("Leave health_check out for no check.");
  register_props["agent_id"] =
      "The user Agent that owns the Service. Halvor must name it; a user Agent leaves it out and owns the Service.";
  register_props["profile_id"] =
      "Profile of the owning Agent. Only Halvor passes it, for another Profile than the Turn Profile.";
  Props update_props = Program("Leaving health_check out of an update removes the check.");
  update_props["id"] = std::string(kID);
  return {
      "services",
      {
          Entry("list_services", "ListServicesInput", Callers::kBoth,
                "List your Services with their process state, health and browser URLs, and the Service Groups of "
                "their Profiles; a Service's group is a Service Group id, empty when Ungrouped. Halvor sees every "
                "Service of every Profile. Running does not mean ready for HTTP: check health first."),
          Entry("register_service", "RegisterServiceInput", Callers::kBoth,
                "Register a Service to start later. Read get_topic(\"services\") before every new registration. Give a "
                "foreground executable with its arguments and folder, or a static_path to serve with live reload. "
                "Nothing runs until start_service; to change an existing Service use update_service, never a second "
                "registration. The result tells the access mode (access, openURL, openReady, openProblem) and whether "
                "the chat card was saved (chatCardSaved). User Agents own what they register; Halvor owns no Service "
                "and must name the owning user Agent.",
                register_props),
          Entry("update_service", "UpdateServiceInput", Callers::kBoth,
                "Change a Service in place: only the fields you give change, and an empty value clears one. The id, "
                "owner, browser address, port and chat card stay. A running Service restarts when anything but its "
                "name changed, and the result says so; a stopped one stays stopped. A Service whose owner is gone "
                "cannot change.",
                update_props),
          Entry("set_service_access", "SetServiceAccessInput", Callers::kBoth,
                "Switch a web Service's browser access between local (loopback HTTP on this host) and tailscale (HTTPS "
                "on the tailnet, which needs tailnet access and Remote access sign-in), without restarting it. There "
                "is no automatic fallback: check the returned openURL and openProblem before sharing the link.",
                {{"id", std::string(kID)}, {"access", "local or tailscale."}}),
          Entry("get_service", "ServiceInput", Callers::kBoth,
                "Inspect one Service: process state, health, exit code, error, the browser access fields and the "
                "latest bounded standard output and error. Use it to check readiness (openReady) and to diagnose a "
                "start or stop that failed.",
                {{"id", std::string(kID)}}),
          Entry("start_service", "ServiceInput", Callers::kBoth,
                "Start a registered Service; it keeps running independently of this Turn. An already running Service "
                "is returned as it is. There is no automatic restart after it exits or after the application "
                "restarts. The result tells whether the chat card was saved (chatCardSaved, activityWarning).",
                {{"id", std::string(kID)}}),
          Entry("stop_service", "ServiceInput", Callers::kBoth,
                "Stop a Service and its child process group. Safe to repeat. Respect a stop the user made by hand: do "
                "not start it again unasked.",
                {{"id", std::string(kID)}}),
          Entry("remove_service", "ServiceInput", Callers::kBoth,
                "Remove a stopped Service's registration; stop it first with stop_service. Its project files are not "
                "deleted.",
                {{"id", std::string(kID)}}),
          Entry(
              "create_service_group", "CreateServiceGroupInput", Callers::kAssistant,
              "Halvor-only: create an empty Service Group. Services are filed into it by naming the Group in "
              "register_service or update_service.",
              {{"profile_id", "Profile of the Group. Omit it for the Turn Profile."}, {"name", "Name of the Group."}}),
          Entry(
              "rename_service_group", "RenameServiceGroupInput", Callers::kAssistant,
              "Halvor-only: rename a Service Group. Its Services are unchanged. Renaming also repairs a broken Group.",
              {{"profile_id", "Profile of the Group. Omit it for the Turn Profile."},
               {"id", "Id of the Group."},
               {"name", "New name of the Group."}}),
          Entry("delete_service_group", "DeleteServiceGroupInput", Callers::kAssistant,
                "Halvor-only: delete a Service Group. Its Services become Ungrouped and keep running.",
                {{"profile_id", "Profile of the Group. Omit it for the Turn Profile."}, {"id", "Id of the Group."}}),
      }};
}

}  // namespace domain::prompts::mcp::internal
