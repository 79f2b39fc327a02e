#pragma once
// The application's knowledge of the models it can run: which CLI runs a model under which
// provider, its display texts, context window, effort levels and fast mode; how a model choice
// is written as one key ("invoker/provider/model"); the effort order; the permission modes of
// each CLI; retired ids; the assistant's models and the role defaults.
//
// Everything here is an immutable value: a Catalog hands out copies, so no caller can change
// it through a result; the owner of the live catalog swaps whole values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/invokers/contract.h"

namespace domain::providers::catalog {

struct Selection {
  std::string invoker;
  std::string provider;
  std::string model;

  // invoker/provider/model; empty when all three are empty.
  std::string Key() const;
  // All three set, and neither invoker nor provider holds "/" (a model id may).
  bool Valid() const;
  bool empty() const { return invoker.empty() && provider.empty() && model.empty(); }
  friend bool operator==(const Selection&, const Selection&) = default;
};
TW_JSON_FIELDS(Selection, base::json::Field("invoker", &Selection::invoker),
               base::json::Field("provider", &Selection::provider), base::json::Field("model", &Selection::model))

// Reads a key. Three "/"-separated parts (the third keeps further "/") are taken as they are;
// one or two parts are a bare model id completed by Recorded.
Selection Parse(std::string_view key);
// Completes a selection as an older record stored it: "claude-..." ids get invoker "claude",
// "gpt-..." ids "codex" (when invoker and provider are both empty); then an empty provider
// becomes "anthropic" or "openai" for those invokers.
Selection Recorded(std::string_view invoker, std::string_view provider, std::string_view model);
// Whether the key names a retired model (exact ids only).
bool Retired(std::string_view key);
// Whether the built-in assistant may run on this selection.
bool AssistantAllowed(const Selection& s);
// The default model id of `invoker` for `role` ("agent" or "entity"), or empty.
std::string DefaultModel(std::string_view invoker, std::string_view role);
// The display name of a CLI: "Claude", "Codex", "Pi", else the invoker text itself.
std::string InvokerLabel(std::string_view invoker);

// --- efforts ---

// The effort order, lowest first.
inline constexpr std::string_view kEffortOrder[] = {"none", "minimal", "low", "medium",
                                                    "high", "xhigh",   "max", "ultra"};
// The position of `effort` in the order (0..7), or -1 when it is not a level.
int EffortRank(std::string_view effort);
// True for the empty text and the eight levels.
bool ValidMainEffort(std::string_view effort);
std::string EffortLabel(std::string_view effort);

// --- models ---

struct Reasoning {
  std::string recommended_effort;
  std::vector<std::string> main_levels;  // lowest first
  std::string recommended_helper_effort;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

struct FastModePolicy {
  std::string service_tier;  // what Request.service_tier carries for fast mode
  double speed_multiplier = 0;
  double usage_multiplier = 0;
  friend bool operator==(const FastModePolicy&, const FastModePolicy&) = default;
};

inline constexpr int kClassMain = 0;
inline constexpr int kClassHelper = 1;

struct Model {
  std::string id;
  std::string label;
  std::string description;
  std::string provider;
  std::string vendor;
  std::string invoker;
  int64_t context_window = 0;
  int model_class = kClassMain;
  std::optional<catalog::Reasoning> reasoning;  // absent: takes no effort setting
  std::optional<FastModePolicy> fast_mode;      // absent: no fast mode

  catalog::Selection Selection() const { return {invoker, provider, id}; }
  std::string InvokerLabel() const { return catalog::InvokerLabel(invoker); }
  friend bool operator==(const Model&, const Model&) = default;
};

class Catalog {
 public:
  Catalog() = default;

  std::vector<Model> All() const { return models_; }
  // The model whose selection equals the parsed key exactly.
  std::optional<Model> Find(std::string_view key) const;
  // The model with the longest id that is a prefix of the key's model id (same invoker and
  // provider), so dated ids resolve to their family.
  std::optional<Model> Resolve(std::string_view key) const;
  std::optional<std::string> InvokerFor(std::string_view key) const;
  int64_t ContextWindowFor(std::string_view key) const;
  std::optional<FastModePolicy> FastModeFor(std::string_view key) const;
  bool ReasoningCapable(std::string_view key) const;
  // The model's level with the highest rank not above the wanted one (the request, or the
  // recommended effort when it is empty), else its lowest; nullopt when the model takes no
  // effort or the wanted effort is not a level.
  std::optional<std::string> ResolveEffort(std::string_view key, std::string_view requested) const;
  std::string RecommendedHelperEffort(std::string_view key) const;
  // The fixed effort of the built-in assistant on `s`; empty when it may not run there.
  std::string AssistantEffort(const Selection& s) const;

  // The other invokers' models in order, then one model per offering. Fails as New does,
  // leaving this catalog as it is.
  base::Result<Catalog> WithOfferings(std::string_view invoker,
                                      const std::vector<platform::invokers::ModelOffering>& offerings) const;
  Catalog WithoutInvoker(std::string_view invoker) const;

 private:
  friend base::Result<Catalog> New(std::vector<Model> models);
  friend Catalog BuiltIn();
  explicit Catalog(std::vector<Model> models) : models_(std::move(models)) {}
  const Model* ResolvePtr(std::string_view key) const;

  std::vector<Model> models_;
};

// The 11 built-in Claude models followed by the 7 built-in Codex models.
Catalog BuiltIn();
// Errors: "catalog: incomplete model selection %q", "catalog: duplicate selection %q" (the
// first failing model in order).
base::Result<Catalog> New(std::vector<Model> models);

// --- permission modes ---

struct PermissionMode {
  std::string value;  // what Request.permission_mode carries
  std::string label;
  std::string short_label;
  std::string description;
  std::string tone;  // "careful", "edits", "auto", "full", "read-only"
  friend bool operator==(const PermissionMode&, const PermissionMode&) = default;
};
TW_JSON_FIELDS(PermissionMode, base::json::Field("value", &PermissionMode::value),
               base::json::Field("label", &PermissionMode::label),
               base::json::Field("short", &PermissionMode::short_label),
               base::json::Field("description", &PermissionMode::description),
               base::json::Field("tone", &PermissionMode::tone))

struct PermissionCatalog {
  std::string invoker;
  std::vector<PermissionMode> modes;
  std::string recommended;

  std::optional<PermissionMode> Mode(std::string_view value) const;
  friend bool operator==(const PermissionCatalog&, const PermissionCatalog&) = default;
};
TW_JSON_FIELDS(PermissionCatalog, base::json::Field("invoker", &PermissionCatalog::invoker),
               base::json::Field("modes", &PermissionCatalog::modes),
               base::json::Field("recommended", &PermissionCatalog::recommended))

// "claude" then "codex"; fresh copies.
std::vector<PermissionCatalog> PermissionCatalogs();
std::optional<PermissionCatalog> PermissionCatalogFor(std::string_view invoker);

}  // namespace domain::providers::catalog
