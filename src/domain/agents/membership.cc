#include "domain/agents/public/membership.h"

#include <algorithm>
#include <set>

#include "domain/agents/groups/store.h"

namespace domain::agents {

base::Result<Membership> ReadMembership(const Registry* registry, const profiles::Scope& scope) {
  if (registry == nullptr) return base::Error::New("agents: registry not configured");
  Membership out;
  out.agents = TRY(registry->List());
  groups::Store store = TRY(groups::NewProfileStore(scope.root));
  std::map<std::string, groups::Group> all = TRY(store.List());
  std::map<std::string, std::vector<std::string>> ancestry;
  for (const auto& [id, g] : all) {
    std::vector<std::string> chain;
    std::set<std::string> seen;
    const groups::Group* at = &g;
    bool usable = true;
    for (;;) {
      if (at->IsBroken() || !seen.insert(at->id).second || chain.size() == 2) {
        usable = false;
        break;
      }
      chain.push_back(at->id);
      if (at->parent_id.empty()) break;
      auto parent = all.find(at->parent_id);
      if (parent == all.end()) {
        usable = false;
        break;
      }
      at = &parent->second;
    }
    if (!usable) chain.clear();
    std::sort(chain.begin(), chain.end());
    GroupSummary s{g.id, g.name, g.emoji, g.parent_id, g.report};
    if (s.integrity.status.empty()) s.integrity = {std::string(integrity::kStatusHealthy), {}};
    if (chain.empty() && !s.integrity.IsBroken()) {
      s.integrity = {std::string(integrity::kStatusBroken), {"Agent Group hierarchy is invalid"}};
    }
    out.groups.emplace(id, std::move(s));
    ancestry.emplace(id, std::move(chain));
  }
  for (const Agent& a : out.agents) {
    if (a.IsAssistant() || a.id == kAssistantID) continue;
    auto it = a.group.empty() ? ancestry.end() : ancestry.find(a.group);
    out.of[a.id] = it == ancestry.end() ? std::vector<std::string>{} : it->second;
  }
  return out;
}

}  // namespace domain::agents
