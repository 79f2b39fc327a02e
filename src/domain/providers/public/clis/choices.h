#pragma once
// The CLI choices: for every provider CLI the invoker registry knows, whether the user turned
// it on, off or left it undecided, and which installation (one executable path) runs; plus
// whether the first-launch choice as a whole was confirmed. They live in
// state/provider-launch.json:
//
//   {
//     "format_version": 2,
//     "completed": true,
//     "choices": {
//       "claude": {
//         "enabled": true,
//         "selected_path": "/usr/local/bin/claude"
//       }
//     }
//   }
//
// (two-space indent, CLI names sorted, no final newline, mode 0600). Format 1 files (legacy
// decisions) are read and converted, never completed, so the first-launch choice is asked
// again; the next commit writes format 2. Reading is strict: unknown keys and trailing data
// fail, and the failure is held as the store's load error until Reset or a commit succeeds.
//
// Also here: discovering a CLI's installations, inspecting their versions, and probing the
// providers of a multi-provider CLI (Pi).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/invokers/contract.h"
#include "platform/invokers/registry.h"

namespace domain::providers::clis {

inline constexpr std::string_view kChoicesFileName = "provider-launch.json";
inline constexpr std::string_view kNoVersionProblem = "version output did not contain a parseable semver";

// One CLI's decision. `enabled` absent: undecided.
struct Choice {
  std::optional<bool> enabled;
  std::string path;  // the chosen installation's executable; empty when none is chosen
  friend bool operator==(const Choice&, const Choice&) = default;
};
TW_JSON_FIELDS(Choice, base::json::Field("enabled", &Choice::enabled),
               base::json::OmitEmpty("selected_path", &Choice::path))

struct Snapshot {
  bool completed = false;
  std::map<std::string, Choice> choices;  // a CLI without an entry is undecided with no path
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Every CLI name is non-empty and every non-empty path is absolute and lexically clean:
// "invalid CLI choice for %q".
base::Error Validate(const Snapshot& snapshot);
// The file's bytes for `snapshot` (format 2), after validation.
base::Result<std::string> EncodeChoices(const Snapshot& snapshot);
// Decodes a file's bytes. On failure the snapshot holds what was converted before the
// failure (legacy entries), never completed.
base::Partial<Snapshot> DecodeChoices(std::string_view text);

struct InstallationObservation {
  platform::invokers::Installation installation;
  std::string version;  // empty when unknown
  std::string problem;  // empty when the installation is usable
};

struct Observation {
  std::string name;
  Choice choice;
  std::vector<InstallationObservation> installations;  // discovery order
};

struct ProviderObservation {
  std::string provider;
  std::string sign_in_hint;
  bool ready = false;
  std::string error;
  int64_t checked_at = 0;  // Unix ms
  int64_t model_count = 0;
};

struct ProviderInspection {
  std::vector<ProviderObservation> providers;  // in the CLI's provider order
  std::vector<platform::invokers::ModelOffering> models;
  std::string catalog_error;
};

// The installations of a CLI: its own list, else the one executable it locates (method
// "unknown"), else none.
std::vector<platform::invokers::Installation> DiscoverInstallations(platform::invokers::Invoker& inv);
// Asks the adapter for the installation's version; a failure or a missing version becomes
// the problem.
InstallationObservation Inspect(const base::Context& ctx, platform::invokers::Invoker& inv,
                                const platform::invokers::Installation& installation);
// Probes every provider at once (one thread each, all joined), then asks `querier` (may be
// null) for the model offerings.
ProviderInspection InspectProviders(const base::Context& ctx, const std::string& path,
                                    platform::invokers::ProviderAuthenticationProber& prober,
                                    platform::invokers::ModelQuerier* querier, base::Clock& clock = base::RealClock());

class Choices {
 public:
  // An empty folder: no file, an empty snapshot, every commit refused. Otherwise the file is
  // read; a read failure is returned and also held as the load error.
  static base::Partial<std::unique_ptr<Choices>> Open(const std::string& state_dir);

  Choices(const Choices&) = delete;
  Choices& operator=(const Choices&) = delete;

  // A copy of the current snapshot and the held load error.
  base::Partial<Snapshot> Current() const EXCLUDES(mu_);
  // Refused with the load error while one is held.
  base::Error Commit(const Snapshot& snapshot) EXCLUDES(mu_);
  // Commits an empty, not completed snapshot whatever the load error: the way out of an
  // unreadable file.
  base::Error Reset() EXCLUDES(mu_);
  // Changes one CLI's choice: `enabled` absent keeps the current value, an empty `path` keeps
  // the current path. A given path must be a discovered, usable installation; turning a CLI
  // on with no path chooses its single installation. Callers hold the CLI change gate.
  base::Error Change(const base::Context& ctx, const platform::invokers::Registry& registry, const std::string& cli,
                     std::optional<bool> enabled, const std::string& path);
  // One observation per registered CLI in registry order, each installation inspected.
  base::Result<std::vector<Observation>> Observe(const base::Context& ctx,
                                                 const platform::invokers::Registry& registry);

 private:
  explicit Choices(std::string file) : file_(std::move(file)) {}
  base::Error CommitLocked(const Snapshot& snapshot) REQUIRES(mu_);

  const std::string file_;  // empty: the state folder is unknown
  mutable base::Mutex mu_;
  Snapshot current_ GUARDED_BY(mu_);
  base::Error load_error_ GUARDED_BY(mu_);
};

}  // namespace domain::providers::clis
