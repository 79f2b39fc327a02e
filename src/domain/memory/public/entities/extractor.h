#pragma once
// Entity extraction: one helper-model call per batch of Signals, through the CLI configured
// for an Agent's "entity" role, answered with one JSON object that maps each Signal id to the
// names (people, organisations, products, places, projects) the Signal mentions.
//
// An Extractor is built by the Agent runtime from the Agent's resolved entity target and is
// read-only afterwards; several Turns may use it at once. An Agent whose entity role has no
// runnable CLI has none, and every operation accepts an absent Extractor.

#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace platform::invokers {
class Invoker;
}
namespace domain::eventlog {
class Log;
}

namespace domain::memory::entities {

struct SignalItem {
  std::string id;
  std::string body;
  friend bool operator==(const SignalItem&, const SignalItem&) = default;
};

struct BatchRequest {
  std::string profile_id;
  std::string agent_id;
  std::string stream;
  std::string turn_id;
  std::string parent_id;  // the caller's event-log event to hang the helper call under
  std::vector<SignalItem> items;
};

// Signal id -> names. An id that is absent got no usable answer; an empty list means the
// helper found no names.
using EntityMap = std::unordered_map<std::string, std::vector<std::string>>;

// The two prompt texts of a helper call (the runtime texts' "helper_system" and the rendered
// "entity_user"). Implemented over the prompt templates by the composition root.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual base::Result<std::string> HelperSystem() = 0;
  virtual base::Result<std::string> EntityUser(const std::vector<SignalItem>& signals) = 0;
};

struct ExtractorConfig {
  platform::invokers::Invoker* invoker = nullptr;  // runs in the Agent's folder
  std::string provider;
  std::string model;
  std::string effort;
  eventlog::Log* log = nullptr;  // may be null: the call is then not recorded
  Prompts* prompts = nullptr;
};

class Extractor {
 public:
  explicit Extractor(ExtractorConfig config) : config_(std::move(config)) {}

  // The names of every kept item (non-empty id and non-blank body). Nothing is called when
  // no item is kept. Errors: "entities: invoker: %w", and the prompt templates' unchanged.
  base::Result<EntityMap> ExtractBatch(const base::Context& ctx, const BatchRequest& req) const;
  std::string InvokerName() const;

 private:
  ExtractorConfig config_;
};

// The forms that accept an absent Extractor (no result, no error; an empty name).
base::Result<EntityMap> ExtractBatch(const Extractor* extractor, const base::Context& ctx, const BatchRequest& req);
std::string InvokerName(const Extractor* extractor);

// Reads a helper reply: the text from its first "{" to its last "}" as a JSON object (a member
// given twice counts with its last value) whose members are arrays of strings. A member with a
// null element or of any other shape is skipped; names are trimmed, blank and repeated ones
// dropped; an array left without names skips the member, while an empty array stays empty.
EntityMap ParseBatchedEntities(std::string_view reply);

}  // namespace domain::memory::entities
