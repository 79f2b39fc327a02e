/*
 * Asks a model, once per batch, which names each Signal mentions, and reads the answer into a map
 * from Signal id to names. ExtractBatch trims and filters the items, renders both prompts, sends
 * the request through the event log, and passes the reply text to ParseBatchedEntities, which cuts
 * a JSON object out of any surrounding prose. The result then keeps just the ids that were asked
 * about. An unreadable reply gives an empty map, while failures of the prompts or the invoker come
 * back as errors.
 */
#include "domain/memory/public/entities/extractor.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "domain/eventlog/public/logged.h"
#include "domain/memory/text.h"
#include "platform/invokers/contract.h"

namespace domain::memory::entities {
namespace {

// The names of one member, or nullopt when the member is skipped.
std::optional<std::vector<std::string>> MemberNames(const base::json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const base::json::Value& e : v.as_array()) {
    // One bad element discards the whole list: ["Ada", null] gives nullopt, not ["Ada"].
    if (e.is_null() || !e.is_string()) return std::nullopt;
    std::string_view name = TrimSpace(e.as_string());
    // Compared after trimming and with case kept: "Ada" and "  Ada  " are one name, "Ada" and
    // "ada" two.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  // [] is an answer meaning no names; ["", "  "] held only blanks and counts as none.
  if (names.empty() && !v.as_array().empty()) return std::nullopt;
  return names;
}

}  // namespace

EntityMap ParseBatchedEntities(std::string_view reply) {
  std::string_view text = TrimSpace(reply);
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  // In "} {" both braces exist but reversed, and the unsigned length below would wrap.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  base::Result<base::json::Value> parsed = base::json::Parse(text.substr(open, close - open + 1));
  if (!parsed.ok() || !parsed->is_object()) return {};
  EntityMap out;
  std::set<std::string_view> done;
  for (const base::json::Member& m : parsed->as_object()) {
    if (!done.insert(m.key).second) continue;
    // Find gives the last member of that name: a member given twice counts with its last value.
    if (std::optional<std::vector<std::string>> names = MemberNames(*parsed->Find(m.key))) {
      out.emplace(m.key, std::move(*names));
    }
  }
  return out;
}

base::Result<EntityMap> Extractor::ExtractBatch(const base::Context& ctx, const BatchRequest& req) const {
  if (config_.invoker == nullptr) return EntityMap{};
  std::vector<SignalItem> kept;
  for (const SignalItem& item : req.items) {
    std::string_view body = TrimSpace(item.body);
    if (item.id.empty() || body.empty()) continue;
    kept.push_back({item.id, std::string(body)});
  }
  if (kept.empty()) return EntityMap{};
  // Checked after the filter, so a batch with nothing to ask succeeds even without prompts.
  if (config_.prompts == nullptr) return base::Error::New("entities: prompts not configured");
  std::string system = TRY(config_.prompts->HelperSystem());
  std::string user = TRY(config_.prompts->EntityUser(kept));

  platform::invokers::Request call;
  call.provider = config_.provider;
  call.role = std::string(platform::invokers::kRoleEntity);
  call.model = config_.model;
  call.effort = config_.effort;
  call.system_prompt = std::move(system);
  call.prompt = std::move(user);
  eventlog::Context event_ctx{.profile_id = req.profile_id,
                              .agent_id = req.agent_id,
                              .stream = req.stream,
                              .turn_id = req.turn_id,
                              .parent_id = req.parent_id};
  eventlog::Recorded recorded = eventlog::Logged(ctx, config_.log, *config_.invoker, event_ctx, std::move(call));
  if (recorded.error) return base::Wrap(recorded.error, "entities: invoker");

  EntityMap parsed = ParseBatchedEntities(recorded.response.text);
  EntityMap out;
  for (const SignalItem& item : kept) {
    // Items may share an id; the first one settles it.
    if (out.count(item.id)) continue;
    // An id the reply left out stays absent, distinct from one present with an empty list.
    if (auto it = parsed.find(item.id); it != parsed.end()) out.emplace(item.id, it->second);
  }
  return out;
}

std::string Extractor::InvokerName() const { return config_.invoker ? config_.invoker->Name() : ""; }

base::Result<EntityMap> ExtractBatch(const Extractor* extractor, const base::Context& ctx, const BatchRequest& req) {
  if (extractor == nullptr) return EntityMap{};
  return extractor->ExtractBatch(ctx, req);
}

std::string InvokerName(const Extractor* extractor) { return extractor ? extractor->InvokerName() : ""; }

}  // namespace domain::memory::entities
