#pragma once
// The Services Owner: the one registry and supervisor of every Service of the application,
// across all Profiles. A Service is a long-running program (a web preview, a small server, a
// static site) that an Agent registers; the Owner keeps the registrations in
// state/services.json, starts each run under the supervisor (platform/managedprocess),
// watches it with health checks, keeps the ports apart and files Services into Service Groups.
//
// One lock guards the registry and every run state. What the Owner calls out to (the owner
// check, the Profile-root lookup) runs before it is taken; the tailnet status is read with it
// held, so the tailnet owner must never call in here while holding its own lock. A launch
// runs outside the lock: the entry is marked as starting (it counts as running for the limit
// and the ports), and whoever must act on that Service (a second start, a stop, a change, a
// removal) waits for the launch to finish.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "domain/integrity/integrity.h"
#include "platform/managedprocess/managedprocess.h"

namespace domain::services {

// A health-check command, run in the Service's folder.
struct CheckCommand {
  std::string executable;
  std::optional<std::vector<std::string>> arguments;  // absent: read as null or missing
  friend bool operator==(const CheckCommand&, const CheckCommand&) = default;
};
TW_JSON_FIELDS(CheckCommand, base::json::Field("executable", &CheckCommand::executable),
               base::json::Field("arguments", &CheckCommand::arguments))

// What to run.
struct Definition {
  std::string name;
  std::string executable;  // empty for a static site
  std::optional<std::vector<std::string>> arguments;
  std::string directory;  // absolute
  int64_t port = 0;       // the upstream port; 0 without a web page
  std::string open_path;
  std::string static_path;  // a file or folder served instead of a program
  std::optional<CheckCommand> health_check;

  bool HasWebFace() const { return !static_path.empty() || port > 0; }
  friend bool operator==(const Definition&, const Definition&) = default;
};
TW_JSON_FIELDS(Definition, base::json::Field("name", &Definition::name),
               base::json::Field("executable", &Definition::executable),
               base::json::Field("arguments", &Definition::arguments),
               base::json::Field("directory", &Definition::directory), base::json::Field("port", &Definition::port),
               base::json::Field("openPath", &Definition::open_path),
               base::json::Field("staticPath", &Definition::static_path),
               base::json::Field("healthCheck", &Definition::health_check))

inline constexpr std::string_view kAccessLocal = "local";
inline constexpr std::string_view kAccessTailscale = "tailscale";

// One row of state/services.json.
struct Registration {
  std::string id;
  std::string profile_id;
  std::string agent_id;
  Definition definition;
  int64_t browser_port = 0;
  std::string access;  // "local", "tailscale", or empty without a web face
  std::string group;   // the Service Group id; empty: Ungrouped
};
TW_JSON_FIELDS(Registration, base::json::Field("id", &Registration::id),
               base::json::Field("profileId", &Registration::profile_id),
               base::json::Field("agentId", &Registration::agent_id),
               base::json::Field("definition", &Registration::definition),
               base::json::Field("browserPort", &Registration::browser_port),
               base::json::Field("access", &Registration::access), base::json::Field("group", &Registration::group))

struct Health {
  std::string state = "unknown";  // "unknown", "checking", "healthy", "unhealthy"
  std::string detail;
  friend bool operator==(const Health&, const Health&) = default;
};
TW_JSON_FIELDS(Health, base::json::Field("state", &Health::state), base::json::Field("detail", &Health::detail))

// A registered Service as the UI and the tools see it. Its JSON form is its ServiceView.
struct Service {
  int64_t upstream_port = 0;
  Registration registration;
  std::string state = "stopped";  // "stopped", "running", "stopping", "exited"
  std::string output;
  std::optional<int> exit_code;
  std::string ended_by;  // "Stopped by signal 9 (killed)" for a run a signal ended by itself
  std::string error;
  Health health;
  std::string open_url;
  std::string open_problem;
  bool open_ready = false;
  std::string local_access_problem;
};

// How a run that a signal ended reads: "Stopped by signal 9 (killed)".
std::string EndedBySignalText(int signal);

// The one JSON form of a Service: the registration's keys at the top level between
// "upstreamPort" and "state", and every "arguments" a list ([] when empty).
struct ServiceView {
  int64_t upstream_port = 0;
  std::string id;
  std::string profile_id;
  std::string agent_id;
  Definition definition;
  int64_t browser_port = 0;
  std::string access;
  std::string group;
  std::string state;
  std::string output;
  std::optional<int> exit_code;
  std::string ended_by;
  std::string error;
  Health health;
  std::string open_url;
  std::string open_problem;
  bool open_ready = false;
  std::string local_access_problem;
};
TW_JSON_FIELDS(ServiceView, base::json::Field("upstreamPort", &ServiceView::upstream_port),
               base::json::Field("id", &ServiceView::id), base::json::Field("profileId", &ServiceView::profile_id),
               base::json::Field("agentId", &ServiceView::agent_id),
               base::json::Field("definition", &ServiceView::definition),
               base::json::Field("browserPort", &ServiceView::browser_port),
               base::json::Field("access", &ServiceView::access), base::json::Field("group", &ServiceView::group),
               base::json::Field("state", &ServiceView::state), base::json::Field("output", &ServiceView::output),
               base::json::Field("exitCode", &ServiceView::exit_code),
               base::json::OmitEmpty("endedBy", &ServiceView::ended_by),
               base::json::Field("error", &ServiceView::error), base::json::Field("health", &ServiceView::health),
               base::json::Field("openURL", &ServiceView::open_url),
               base::json::Field("openProblem", &ServiceView::open_problem),
               base::json::Field("openReady", &ServiceView::open_ready),
               base::json::Field("localAccessProblem", &ServiceView::local_access_problem))

ServiceView ViewOf(const Service& s);
// A Service is written as its view.
void JsonEncode(base::json::Writer& w, const Service& s);

// Who is asking: the Services of one Agent, or all of them.
struct Scope {
  std::string profile_id;
  std::string agent_id;
  bool all = false;
};

// A partial Definition: an absent field leaves that part unchanged.
struct DefinitionChange {
  std::optional<std::string> name;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> directory;
  std::optional<int64_t> port;
  std::optional<std::string> open_path;
  std::optional<std::string> static_path;
  std::optional<CheckCommand> health_check;
};

// The snapshot of one running web Service that the web gateway polls.
struct WebService {
  std::string id;
  uint64_t run_id = 0;
  int64_t port = 0;
  int64_t browser_port = 0;
  std::string access;
  std::string open_path;
  uint64_t revision = 0;
  std::optional<base::Done> changed;  // ends when the revision moves on
  std::optional<base::Done> done;     // ends with the run's process
};

// One Service Group of a Profile.
struct Group {
  std::string id;
  std::string name;
  integrity::Report report;
};

struct Options {
  std::string path;  // the registry file
  platform::managedprocess::Launcher launcher;
  // Whether the owning Agent exists; absent: every owner passes.
  std::function<base::Error(const std::string& profile_id, const std::string& agent_id)> validate_owner;
  // A Profile's root folder, for its Service Group files; absent: no Service Groups.
  std::function<base::Result<std::string>(const std::string& profile_id)> profile_root;
  base::Duration check_interval{0};        // 0: 5 s
  base::Duration startup_grace_period{0};  // 0: 30 s
  // The tailnet connection: enabled, and the node's DNS name. Absent: disabled, no name.
  std::function<std::pair<bool, std::string>()> tailscale_status;
  // The clock of health-check pauses, time limits and the start-up grace; null: the real one.
  base::Clock* clock = nullptr;
};

// Texts the callers compare by identity.
inline constexpr base::Sentinel kErrNotFound{"Service not found"};
inline constexpr base::Sentinel kErrShuttingDown{"Services are shutting down"};
inline constexpr base::Sentinel kErrProfileRemoving{"the Service's Profile is being removed or has been removed"};
inline constexpr base::Sentinel kErrStopping{"Service is stopping"};
inline constexpr base::Sentinel kErrNotRunning{"Service is not running"};
inline constexpr base::Sentinel kErrGroupNotFound{"services: Service Group not found"};
inline constexpr base::Sentinel kErrGroupNameEmpty{"services: a Service Group needs a name"};
inline constexpr base::Sentinel kErrGroupNameTooLong{"services: Service Group name is too long"};
inline constexpr base::Sentinel kErrGroupNameTaken{"services: another Service Group uses that name"};

// The finish step of a prepared Profile removal: removed says whether the Profile went.
using RemovalFinish = std::function<void(bool removed)>;

struct PortHold;

class Owner {
 public:
  // Never fails: problems of the registry file become Problem().
  static std::unique_ptr<Owner> Open(Options options);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Empty when the registry loaded cleanly; otherwise why no registration may change.
  const std::string& Problem() const { return problem_; }

  // Registry.
  base::Result<Service> Register(const Scope& scope, const Definition& def);
  base::Result<Service> RegisterInGroup(const Scope& scope, const Definition& def, const std::string& group_name);
  std::vector<Service> List(const Scope& scope);
  base::Result<Service> Get(const Scope& scope, const std::string& id);

  // Changes and removal.
  struct UpdateResult {
    Service service;
    bool restarted = false;
    base::Error err;
  };
  UpdateResult Update(const Scope& scope, const std::string& id, const DefinitionChange& change);
  base::Error Remove(const Scope& scope, const std::string& id);
  base::Error RemoveMany(const Scope& scope, const std::vector<std::string>& ids);
  base::Result<RemovalFinish> PrepareProfileRemoval(const std::string& profile_id);

  // Access modes and the web gateway's view.
  base::Result<Service> SetAccess(const Scope& scope, const std::string& id, const std::string& access);
  std::vector<WebService> WebServices();
  // Ends when the next web Service's run starts: what the gateway waits on while it has nothing
  // to forward. Take it before the snapshot, so that a start in between still ends it.
  base::Done WebServiceStarted();
  base::Error WebAccess(const WebService& snapshot) const;
  void SetWebEndpoint(const std::string& open_url, const std::string& open_problem, const WebService& snapshot);

  // Runs. A failed Start or Stop gives the error with the current view where there is one.
  struct RunResult {
    Service service;
    bool started = false;
    base::Error err;
  };
  RunResult Start(const Scope& scope, const std::string& id) { return StartImpl(scope, id, false); }
  RunResult StartWithOutcome(const Scope& scope, const std::string& id) { return StartImpl(scope, id, false); }
  RunResult Stop(const Scope& scope, const std::string& id) { return StopImpl(scope, id, false); }
  base::Error StopAll();
  // No start succeeds afterwards; every Service is stopped.
  base::Error Close();

  // Service Groups.
  base::Result<std::vector<Group>> Groups(const std::string& profile_id);
  base::Result<Group> CreateGroup(const std::string& profile_id, const std::string& name);
  base::Result<Group> RenameGroup(const std::string& profile_id, const std::string& group_id, const std::string& name);
  base::Error DeleteGroup(const std::string& profile_id, const std::string& group_id);
  base::Error MoveGroup(const std::string& profile_id, const std::string& group_id, const std::string& before_id);
  base::Error SetGroup(const Scope& scope, const std::vector<std::string>& ids, const std::string& group_id);
  base::Result<Service> SetGroupNamed(const Scope& scope, const std::string& id, const std::string& group_name);

  // The complete environment of every Service process and health-check command.
  static std::vector<std::string> ServiceEnvironment();

 private:
  struct Entry;
  struct Servable;
  using GroupMap = std::map<std::string, Group>;
  using Chooser = std::function<base::Result<std::string>(const std::string& folder, const GroupMap& groups)>;

  explicit Owner(Options options);
  void Load();

  base::Error ValidateOwner(const std::string& profile_id, const std::string& agent_id) const;
  base::Error Save() REQUIRES(mu_);
  Service Project(const Entry& e) const REQUIRES(mu_);
  std::string DefaultAccess(const Definition& def) const;
  bool ProfileRemoving(const std::string& profile_id) const REQUIRES(mu_);
  Entry* Find(const Scope& scope, const std::string& id) REQUIRES(mu_);
  // Waits while a launch of `id` is under way (the lock is released meanwhile); true when it
  // had to wait.
  bool AwaitLaunch(const std::string& id) REQUIRES(mu_);

  // Ports.
  bool Reserved(int64_t port, const std::string* except) const REQUIRES(mu_);
  base::Error RegistrationPortConflict(const Entry& e) const REQUIRES(mu_);
  base::Result<int64_t> BrowserPort(const std::string& id, int64_t excluded) const REQUIRES(mu_);
  base::Result<PortHold> StaticPort() const REQUIRES(mu_);

  // Changes.
  struct Replaced {
    Service service;
    bool restart = false;
  };
  base::Result<Replaced> ReplaceDefinition(const Scope& scope, const std::string& id, const Definition& expected,
                                           const Definition& next);
  void DropPendingRestart(const std::string& id);

  // Runs.
  RunResult StartImpl(const Scope& scope, const std::string& id, bool restart_only);
  RunResult StopImpl(const Scope& scope, const std::string& id, bool keep_pending);
  void Monitor(base::Context run_ctx, std::string id, uint64_t run_id,
               std::shared_ptr<platform::managedprocess::Process> process, Definition def, int64_t target_port,
               std::shared_ptr<base::Notification> health_done);
  Health CheckHealth(const base::Context& ctx, int64_t target_port, const Definition& def);
  void PublishServable(const Entry& e) REQUIRES(mu_);
  void WithdrawServable(const std::string& id) REQUIRES(mu_);

  // Service Groups.
  base::Result<std::string> GroupFiles(const std::string& profile_id) const;
  base::Result<GroupMap> ListGroups(const std::string& folder) const;
  std::vector<Group> Ordered(const std::string& folder, const GroupMap& groups) const;
  base::Result<Group> CreateGroupIn(const std::string& folder, const GroupMap& groups, const std::string& name) const;
  base::Result<std::string> GroupNamed(const std::string& folder, const GroupMap& groups,
                                       const std::string& name) const;
  base::Error ChangeGroups(const std::string& profile_id,
                           const std::function<base::Error(const std::string& folder, const GroupMap& groups)>& change);
  base::Error SetGroupWith(const Scope& scope, const std::vector<std::string>& ids, const Chooser& chooser);

  // Written only while opening, read without the lock.
  std::string problem_;
  Options options_;
  base::Clock* clock_;

  mutable base::Mutex mu_;
  base::CondVar launch_cv_;
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::set<std::string> profile_removals_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::pair<base::Context, base::CancelFunc> web_started_ GUARDED_BY(mu_) =
      base::WithCancel(base::Context::Background());

  // What WebAccess answers from, so a proxied request never waits for the Owner's lock.
  // Written with mu_ held (mu_ before servable_mu_), read alone.
  mutable base::Mutex servable_mu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, std::shared_ptr<const Servable>> servable_ GUARDED_BY(servable_mu_);
  std::atomic<bool> closed_flag_{false};

  base::ThreadGroup monitors_;
};

}  // namespace domain::services
