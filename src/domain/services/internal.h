#pragma once
// What the Owner's files share: the registry entry, the definition checks and the port and
// probe helpers. Private to this library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/process/pipe.h"
#include "base/result.h"
#include "domain/services/services.h"
#include "platform/managedprocess/managedprocess.h"

namespace domain::services {

struct Owner::Entry {
  Registration reg;
  // The run state; never written to disk.
  std::shared_ptr<platform::managedprocess::Process> process;
  bool starting = false;  // a launch is under way outside the lock
  bool stopping = false;
  bool stopped = true;
  bool restart_pending = false;
  std::string last_error;
  Health health;
  std::optional<base::CancelFunc> cancel_health;
  std::shared_ptr<base::Notification> health_done;
  uint64_t run_id = 0;
  uint64_t web_revision = 0;
  std::optional<std::pair<base::Context, base::CancelFunc>> web_changed;
  int64_t target_port = 0;  // of the current run, or of the launch under way
  // A static site's internal port, held from its choice on (see HoldPort): replaced by the next
  // run's, closed with the entry.
  base::process::UniqueFd static_hold;
  std::string open_url;
  std::string open_problem;

  bool ProcessRunning() const { return process && !process->Done().IsDone(); }
  // For the limit of running Services and the port rule, a launch under way counts.
  bool Occupied() const { return starting || ProcessRunning(); }
};

struct Owner::Servable {
  uint64_t run_id = 0;
  uint64_t revision = 0;
  std::shared_ptr<platform::managedprocess::Process> process;
};

inline constexpr size_t kMaxRegistryBytes = 4 << 20;
inline constexpr size_t kMaxServices = 100;
inline constexpr size_t kMaxRunning = 8;
inline constexpr size_t kMaxNameRunes = 100;
inline constexpr size_t kMaxDefinitionBytes = 32768;
inline constexpr std::string_view kPreparingAccess = "Preparing browser access\u2026";

size_t RuneCount(std::string_view s);
std::string Trimmed(std::string_view s);

// The definition checks: shape only, then with the file system.
base::Error ValidateShape(const Definition& def);
base::Error Validate(const Definition& def);
// Trimmed name, "/" for an empty open path, the full check, and a deep copy whose lists are
// present (empty rather than absent).
base::Result<Definition> PrepareDefinition(const Definition& def);
bool RuntimeChanged(const Definition& a, const Definition& b);

base::Error ReservedPortError(int64_t port);
// Whether a TCP listener can be opened on 127.0.0.1:port right now.
base::Error AvailablePort(int64_t port);
// A free ephemeral port on 127.0.0.1, let go at once (HoldPort's, closed).
base::Result<int64_t> ReservePort();
// A free ephemeral port on 127.0.0.1, kept: bound with address reuse but not listening, so the
// kernel gives it to no other socket (an ephemeral bind or connect elsewhere) while our static
// server, which binds with address reuse too, takes it and listens.
struct PortHold {
  int64_t port = 0;
  base::process::UniqueFd fd;
};
base::Result<PortHold> HoldPort();
uint32_t Fnv1a(std::string_view s);

// Group failures as the forms show them: a form-error List joined with the cause.
base::Error ExplainGroupChange(base::Error err);

// One GET of http://127.0.0.1:PORT PATH without keep-alive or redirects: the status line's
// code and text ("503 Service Unavailable"), or the failure.
struct ProbeAnswer {
  int code = 0;
  std::string status;
};
base::Result<ProbeAnswer> Probe(const base::Context& ctx, int64_t port, const std::string& path);

}  // namespace domain::services
