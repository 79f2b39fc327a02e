#pragma once
// Whether the built-in assistant can reply now and, when not, why, as one reason word: a CLI
// that can run one of the assistant's allowed models must be installed and signed in.

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "domain/providers/public/types.h"

namespace domain::conversation {

inline constexpr std::string_view kReasonProbing = "probing";
inline constexpr std::string_view kReasonSelectionRequired = "selection-required";
inline constexpr std::string_view kReasonProbeError = "probe-error";
inline constexpr std::string_view kReasonUnauthenticated = "unauthenticated";
inline constexpr std::string_view kReasonNoCLI = "no-cli";

struct AssistantReadiness {
  bool ready = false;
  std::string reason;  // empty when ready
  friend bool operator==(const AssistantReadiness&, const AssistantReadiness&) = default;
};
TW_JSON_FIELDS(AssistantReadiness, base::json::Field("ready", &AssistantReadiness::ready),
               base::json::Field("reason", &AssistantReadiness::reason))

// The provider CLIs' versions as the Providers owner knows them.
class ProviderReadiness {
 public:
  virtual ~ProviderReadiness() = default;
  virtual std::vector<providers::VersionInfo> LastVersions() = 0;
  virtual base::Partial<std::vector<providers::VersionInfo>> CheckVersions(const base::Context& ctx, bool force) = 0;
};

// The decision alone, without I/O.
AssistantReadiness AssistantReadinessFor(const std::vector<providers::VersionInfo>& versions);

}  // namespace domain::conversation
