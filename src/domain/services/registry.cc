// The registry half of the Owner: loading and saving state/services.json, the definition
// checks, registration, reading and the projection into the Service view.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "domain/services/internal.h"
#include "platform/atomicfile/atomic_file.h"
#include "platform/filestore/filestore.h"

namespace domain::services {

namespace {

constexpr std::string_view kInvalidRegistry =
    "Services registry is invalid. It has been preserved; repair state/services.json and restart Tarnwick.";
constexpr std::string_view kQuarantined =
    "Some Service registrations are invalid and have been quarantined. Repair state/services.json and restart "
    "Tarnwick before changing registrations.";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A path with an optional query, as a request line carries it.
bool ValidOpenPath(std::string_view p) {
  // A leading "//" is refused because a browser would read what follows as a host and leave the
  // Service.
  if (p.empty() || p[0] != '/' || p.starts_with("//")) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    // Spaces and control bytes would break the request line, and "#" starts a fragment, which is
    // not sent to a server.
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ' ' || c == '#') return false;
    // A percent sign needs two hex digits after it: "/a%2F" passes, "/a%2" ends too early.
    if (c == '%' && (i + 2 >= p.size() || !IsHex(p[i + 1]) || !IsHex(p[i + 2]))) return false;
  }
  return true;
}

base::Error ValidateWeb(const Definition& def) {
  if (!def.open_path.empty() && !ValidOpenPath(def.open_path)) {
    return base::Error::New("openPath must be a path within the Service");
  }
  if (!def.static_path.empty()) {
    bool has_args = def.arguments && !def.arguments->empty();
    // static_path and a command exclude each other, and arguments alone already count as a
    // command.
    if (def.static_path[0] != '/' || !def.executable.empty() || has_args) {
      return base::Error::New("staticPath must be absolute; choose static files or an executable");
    }
    if (def.port != 0) return base::Error::New("omit port for static files; Tarnwick allocates the internal port");
  }
  if (def.health_check && Trimmed(def.health_check->executable).empty()) {
    return base::Error::New("healthCheck requires an executable");
  }
  return {};
}

// Treats a missing list as an empty one, so comparisons and JSON output do not depend on which of
// the two was stored.
std::vector<std::string> ListOf(const std::optional<std::vector<std::string>>& v) {
  return v ? *v : std::vector<std::string>{};
}

// Joins four 32-bit draws, zero-padded to 8 hex digits, into an id of 32 characters. random_device
// may throw, which becomes an ordinary error here.
base::Result<std::string> NewID() {
  std::random_device rd;  // the kernel's random source
  std::string id;
  try {
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
  } catch (const std::exception& e) {
    return base::Errorf("services: random Service id: {}", e.what());
  }
  return id;
}

}  // namespace

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // Steps at least one byte, as a width of 0 would keep the loop from ending.
    s.remove_prefix(d.width == 0 ? 1 : d.width);
    ++n;
  }
  return n;
}

std::string Trimmed(std::string_view s) { return std::string(base::strings::TrimSpace(s)); }

// Checks only what the definition itself says and does not touch the disk. Load relies on that: a
// saved Service whose folder is missing at the moment keeps its registration.
base::Error ValidateShape(const Definition& def) {
  std::string name = Trimmed(def.name);
  // Either an executable or a static path must be given. The name's limit counts characters, not
  // bytes.
  if (name.empty() || RuneCount(name) > kMaxNameRunes || (Trimmed(def.executable).empty() && def.static_path.empty())) {
    return base::Error::New("name and executable are required (name at most 100 characters)");
  }
  if (def.directory.empty() || def.directory[0] != '/') return base::Error::New("directory must be absolute");
  if (def.port < 0 || def.port > 65535) return base::Error::New("port must be 0 or a valid HTTP port");
  TRY(ValidateWeb(def));
  std::string encoded = TRY(base::json::Marshal(def));
  // Measures the encoded JSON, so long arguments and escaped characters count towards the limit as
  // well.
  if (encoded.size() > kMaxDefinitionBytes) return base::Error::New("Service definition is too large");
  return {};
}

// Adds the disk checks to ValidateShape, for definitions that are about to be accepted.
base::Error Validate(const Definition& def) {
  TRY(ValidateShape(def));
  struct stat st;
  if (::stat(def.directory.c_str(), &st) != 0) return base::Errno("stat", def.directory, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("directory must be a folder");
  // static_path may be a file or a folder; only its existence is checked.
  if (!def.static_path.empty() && ::stat(def.static_path.c_str(), &st) != 0) {
    return base::Errno("stat", def.static_path, errno);
  }
  return {};
}

// Brings a definition into the form that is stored: trimmed name, "/" for an empty open path and
// lists that are present. Registration compares names in this form, so " web " clashes with "web".
base::Result<Definition> PrepareDefinition(const Definition& def) {
  Definition out = def;
  out.name = Trimmed(def.name);
  if (out.open_path.empty()) out.open_path = "/";
  TRY(Validate(out));
  out.arguments = ListOf(def.arguments);
  if (out.health_check) out.health_check->arguments = ListOf(out.health_check->arguments);
  return out;
}

// Compares what affects a running Service. The name is left out, so a rename alone does not count,
// and a missing argument list equals an empty one.
bool RuntimeChanged(const Definition& a, const Definition& b) {
  if (a.executable != b.executable || ListOf(a.arguments) != ListOf(b.arguments) || a.directory != b.directory ||
      a.port != b.port || a.open_path != b.open_path || a.static_path != b.static_path) {
    return true;
  }
  if (a.health_check.has_value() != b.health_check.has_value()) return true;
  // Here both definitions have a health check or neither has, so testing one is enough before
  // reading both.
  return a.health_check && (a.health_check->executable != b.health_check->executable ||
                            ListOf(a.health_check->arguments) != ListOf(b.health_check->arguments));
}

std::string EndedBySignalText(int signal) {
  // Fixed words, not strsignal: that one speaks the process's locale and is not thread-safe.
  static constexpr std::string_view kNames[] = {"",
                                                "hangup",
                                                "interrupt",
                                                "quit",
                                                "illegal instruction",
                                                "trace/breakpoint trap",
                                                "aborted",
                                                "bus error",
                                                "floating point exception",
                                                "killed",
                                                "user defined signal 1",
                                                "segmentation fault",
                                                "user defined signal 2",
                                                "broken pipe",
                                                "alarm clock",
                                                "terminated"};
  // The signal number is the index, so the order of the names must follow Linux numbering: 9 gives
  // "Stopped by signal 9 (killed)". Numbers past the table get the text without a name.
  if (signal > 0 && static_cast<size_t>(signal) < std::size(kNames))
    return fmt::format("Stopped by signal {} ({})", signal, kNames[signal]);
  return fmt::format("Stopped by signal {}", signal);
}

ServiceView ViewOf(const Service& s) {
  // The initialisers below must keep the order in which ServiceView declares its members, as C++
  // requires.
  const Registration& reg = s.registration;
  ServiceView v{.upstream_port = s.upstream_port,
                .id = reg.id,
                .profile_id = reg.profile_id,
                .agent_id = reg.agent_id,
                .definition = reg.definition,
                .browser_port = reg.browser_port,
                .access = reg.access,
                .group = reg.group,
                .state = s.state,
                .output = s.output,
                .exit_code = s.exit_code,
                .ended_by = s.ended_by,
                .error = s.error,
                .health = s.health,
                .open_url = s.open_url,
                .open_problem = s.open_problem,
                .open_ready = s.open_ready,
                .local_access_problem = s.local_access_problem};
  // Missing lists become empty ones, so readers of the JSON get [] and need not handle null.
  v.definition.arguments = ListOf(v.definition.arguments);
  if (v.definition.health_check) v.definition.health_check->arguments = ListOf(v.definition.health_check->arguments);
  return v;
}

void JsonEncode(base::json::Writer& w, const Service& s) { base::json::Encode(w, ViewOf(s)); }

// --- the Owner ---

Owner::Owner(Options options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? options_.clock : &base::RealClock()) {}

// Returns an Owner even when the registry could not be read. The reason stays in problem_, and
// registration is refused while it is set.
std::unique_ptr<Owner> Owner::Open(Options options) {
  std::unique_ptr<Owner> owner(new Owner(std::move(options)));
  owner->Load();
  return owner;
}

// Cancels the health monitors under the lock but joins them after releasing it; a monitor that
// needs mu_ to finish would otherwise block the join for good.
Owner::~Owner() {
  {
    base::MutexLock l(mu_);
    for (auto& [id, e] : entries_) {
      if (e->cancel_health) (*e->cancel_health)();
    }
  }
  monitors_.JoinAll();
}

void Owner::Load() {
  base::MutexLock l(mu_);
  int fd = ::open(options_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet means a fresh start, not a problem.
    if (errno == ENOENT) return;
    problem_ = fmt::format("Services registry could not be read: {}", base::Errno("open", options_.path, errno));
    return;
  }
  std::string text;
  base::Error read_err;
  char buf[64 * 1024];
  while (text.size() <= kMaxRegistryBytes) {
    // Reads at most one byte beyond the limit. That is enough to tell a file of exactly the
    // permitted size from a longer one without loading all of a huge file.
    size_t want = std::min(sizeof buf, kMaxRegistryBytes + 1 - text.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_err = base::Errno("read", options_.path, errno);
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  base::Error close_err;
  if (::close(fd) != 0 && errno != EINTR) close_err = base::Errno("close", options_.path, errno);
  if (read_err || close_err) {
    problem_ = fmt::format("Services registry could not be read: {}", base::Join(read_err, close_err));
    return;
  }
  if (text.size() > kMaxRegistryBytes) {
    // entries_ stays empty, and the problem text keeps registration from saving over the file.
    problem_ = kInvalidRegistry;
    return;
  }
  base::Result<base::json::Value> parsed = base::json::Parse(text);
  // null counts as an empty registry. The size is asked only once the value is known to be an
  // array.
  if (!parsed.ok() || !(parsed->is_array() || parsed->is_null()) ||
      (parsed->is_array() && parsed->as_array().size() > kMaxServices)) {
    problem_ = kInvalidRegistry;
    return;
  }
  // Collects the ids of rejected rows too, so a later good row with the id of a bad one is also
  // rejected.
  std::set<std::string> seen;
  if (parsed->is_array()) {
    for (const base::json::Value& row : parsed->as_array()) {
      Registration reg;
      base::Error decode_err = base::json::Decode(row, reg);
      // Copied now because reg is moved into its Entry below, while seen still needs the id.
      std::string row_id = reg.id;
      // An empty access and a browser port of 0 are accepted, as both are filled in later.
      bool valid = !decode_err && !reg.id.empty() && !reg.agent_id.empty() && !ValidateShape(reg.definition) &&
                   (reg.access.empty() || reg.access == kAccessLocal || reg.access == kAccessTailscale) &&
                   (reg.browser_port == 0 || (reg.browser_port >= 1024 && reg.browser_port <= 65535)) &&
                   !seen.contains(reg.id);
      if (!valid) {
        // With a repeated id there is no telling which row is right, so neither is kept: for rows
        // a, b, a the third removes the first, and only b remains.
        if (seen.contains(row_id)) entries_.erase(row_id);
        // The good rows still load and can be listed. The problem text blocks new registrations,
        // whose Save would drop the rows left out here.
        problem_ = kQuarantined;
      } else {
        auto e = std::make_unique<Entry>();
        if (reg.access.empty()) reg.access = DefaultAccess(reg.definition);
        if (reg.definition.open_path.empty()) reg.definition.open_path = "/";
        e->reg = std::move(reg);
        entries_[e->reg.id] = std::move(e);
      }
      seen.insert(row_id);
    }
  }
  // A second pass, because BrowserPort avoids only ports found in entries_. During the first pass
  // it could hand out a port that a later row already owns.
  for (auto& [id, e] : entries_) {
    if (e->reg.browser_port != 0) continue;
    base::Result<int64_t> port = BrowserPort(id, e->reg.definition.port);
    if (!port.ok()) {
      problem_ = "Could not allocate a browser port for a saved Service: " + port.error().Message();
      // The Service stays registered without a browser port, and the remaining ones still get
      // theirs.
      continue;
    }
    // Kept in memory only, as Load does not save. While the same ports are free, the id leads to
    // the same number at the next start.
    e->reg.browser_port = *port;
  }
}

// Writes the entire registry from entries_, so anything not loaded would be lost; callers refuse
// changes while problem_ is set. The caller holds mu_ and undoes its change in memory if this
// fails.
base::Error Owner::Save() {
  std::vector<Registration> regs;
  regs.reserve(entries_.size());
  for (const auto& [id, e] : entries_) regs.push_back(e->reg);
  std::string text = TRY(base::json::MarshalIndent(regs, "  "));
  // Load rejects anything above the same limit, so a larger file could not be read back.
  if (text.size() > kMaxRegistryBytes) return base::Error::New("Services registry exceeds 4 MiB");
  std::string dir = std::filesystem::path(options_.path).parent_path().string();
  // The folder and the file are open only to the account that runs the program.
  if (!dir.empty()) TRY(platform::filestore::MkdirAll(dir, 0700));
  return platform::atomicfile::Write(options_.path, text, 0600);
}

// The fixed rules come first, then the callback. Without a callback any other id is accepted.
base::Error Owner::ValidateOwner(const std::string& profile_id, const std::string& agent_id) const {
  if (agent_id.empty()) return base::Error::New("agent_id is required");
  if (agent_id == "assistant") return base::Error::New("Halvor can't own a Service; supply the owning user agent_id");
  if (options_.validate_owner) return options_.validate_owner(profile_id, agent_id);
  return {};
}

// Empty for a Service without a web face. Otherwise it is Tailscale if that reports itself ready
// at this moment, and local if not; the choice is stored and does not follow later changes.
std::string Owner::DefaultAccess(const Definition& def) const {
  if (!def.HasWebFace()) return "";
  if (options_.tailscale_status && options_.tailscale_status().first) return std::string(kAccessTailscale);
  return std::string(kAccessLocal);
}

bool Owner::ProfileRemoving(const std::string& profile_id) const { return profile_removals_.contains(profile_id); }

// Another Agent's Service gives null just like an unknown id, so callers answer both alike. The
// caller holds mu_, and the pointer is good only while the Entry stays in the map.
Owner::Entry* Owner::Find(const Scope& scope, const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  Entry* e = it->second.get();
  if (!scope.all && (e->reg.profile_id != scope.profile_id || e->reg.agent_id != scope.agent_id)) return nullptr;
  return e;
}

// Waits until the Service is no longer starting; the caller holds mu_. The wait releases the lock,
// so the Entry may vanish meanwhile and is looked up afresh on each round. A result of true warns
// the caller that anything read before the call may be out of date.
bool Owner::AwaitLaunch(const std::string& id) {
  bool waited = false;
  for (;;) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second->starting) return waited;
    waited = true;
    launch_cv_.Wait(mu_);
  }
}

base::Result<Service> Owner::Register(const Scope& scope, const Definition& def) {
  return RegisterInGroup(scope, def, "");
}

// Checks the owner, the definition and the disk before taking the lock, and does the rest under
// it, so two calls cannot claim the same name or port.
base::Result<Service> Owner::RegisterInGroup(const Scope& scope, const Definition& def, const std::string& group_name) {
  TRY(ValidateOwner(scope.profile_id, scope.agent_id));
  Definition prepared = TRY(PrepareDefinition(def));
  std::string group = Trimmed(group_name);
  std::string folder;
  if (!group.empty()) folder = TRY(GroupFiles(scope.profile_id));

  base::MutexLock l(mu_);
  if (!problem_.empty()) return base::Error::New(problem_);
  if (closed_) return kErrShuttingDown;
  if (ProfileRemoving(scope.profile_id)) return kErrProfileRemoving;
  if (entries_.size() >= kMaxServices) return base::Error::New("at most 100 Services may be registered");
  // Ports are compared across all Profiles, while the names below must differ only within one
  // Agent's Services: alice and bob may both have a "web".
  if (prepared.port != 0 && Reserved(prepared.port, nullptr)) return ReservedPortError(prepared.port);
  for (const auto& [id, e] : entries_) {
    if (e->reg.profile_id == scope.profile_id && e->reg.agent_id == scope.agent_id &&
        e->reg.definition.name == prepared.name) {
      return base::Error::New("this Agent already has a Service with that name");
    }
  }
  std::string id = TRY(NewID());
  auto e = std::make_unique<Entry>();
  e->reg.id = id;
  e->reg.profile_id = scope.profile_id;
  e->reg.agent_id = scope.agent_id;
  e->reg.access = DefaultAccess(prepared);
  e->reg.definition = std::move(prepared);
  // The new Entry is not in entries_ yet, so Reserved cannot see its upstream port, which is
  // therefore passed as excluded.
  e->reg.browser_port = TRY(BrowserPort(id, e->reg.definition.port));
  // Comes after the other checks because an unknown name creates a Group, and a registration
  // refused above should not leave one behind.
  if (!group.empty()) {
    GroupMap groups = TRY(ListGroups(folder));
    base::Result<std::string> gid = GroupNamed(folder, groups, group);
    if (!gid.ok()) return ExplainGroupChange(gid.error());
    e->reg.group = *gid;
  }
  // Taken before the move. The Entry lives on the heap, so its address stays the same inside the
  // map.
  Entry* raw = e.get();
  entries_[id] = std::move(e);
  if (base::Error err = Save()) {
    // Undoes the insertion, so memory and file agree after a failed save.
    entries_.erase(id);
    return err;
  }
  return Project(*raw);
}

std::vector<Service> Owner::List(const Scope& scope) {
  base::MutexLock l(mu_);
  std::vector<Service> out;
  for (const auto& [id, e] : entries_) {
    if (Find(scope, id) == nullptr) continue;
    Service s = Project(*e);
    // A list leaves out the captured output; Get returns it.
    s.output.clear();
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<Service> Owner::Get(const Scope& scope, const std::string& id) {
  base::MutexLock l(mu_);
  Entry* e = Find(scope, id);
  if (e == nullptr) return kErrNotFound;
  return Project(*e);
}

// Builds the outward picture from the saved registration and the process, if there is one. The
// caller holds mu_.
Service Owner::Project(const Entry& e) const {
  Service s;
  s.upstream_port = e.reg.definition.port;
  s.error = e.last_error;
  s.registration = e.reg;
  s.registration.definition.arguments = ListOf(e.reg.definition.arguments);
  if (s.registration.definition.health_check) {
    s.registration.definition.health_check->arguments = ListOf(s.registration.definition.health_check->arguments);
  }
  // A port conflict replaces the last error, as it is worked out afresh on each call and
  // disappears once the ports differ.
  if (base::Error conflict = RegistrationPortConflict(e)) s.error = conflict.Message();
  if (e.process) {
    s.output = e.process->Output();
    if (e.ProcessRunning()) {
      s.state = e.stopping ? "stopping" : "running";
      // Only a running process has a real target port; otherwise the configured port from above
      // stands.
      s.upstream_port = e.target_port;
      s.health = e.health;
      s.open_url = e.open_url;
      s.open_problem = e.open_problem;
    } else {
      // "stopped" means that e.stopped was set; a process that ended without it has "exited".
      s.state = e.stopped ? "stopped" : "exited";
      // A process ended by a signal has no exit code of its own, so only one of the two fields is
      // filled.
      if (int sig = e.process->EndSignal(); sig > 0) {
        s.ended_by = EndedBySignalText(sig);
      } else {
        s.exit_code = e.process->ExitCode();
      }
    }
  }
  if (e.reg.definition.HasWebFace()) {
    s.open_ready = s.state == "running" && !e.open_url.empty() && e.open_problem.empty();
    std::string scheme = "http";
    std::string host = "127.0.0.1";
    if (e.reg.access == kAccessTailscale) {
      scheme = "https";
      // Without a Tailscale status the host stays empty, and no address is made up below.
      host = options_.tailscale_status ? options_.tailscale_status().second : "";
    }
    if (s.open_url.empty() && !host.empty()) {
      // A colon means an IPv6 address, which needs brackets in a URL to keep it apart from the
      // port.
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      s.open_url = fmt::format("{}://{}:{}{}", scheme, host, e.reg.browser_port, e.reg.definition.open_path);
    }
    if (s.state != "running") s.open_problem = "Start this Service to open it.";
  }
  return s;
}

}  // namespace domain::services
