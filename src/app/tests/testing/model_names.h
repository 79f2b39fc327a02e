#pragma once
// The one call of the Agents service that pages make for models' names (GetAvailableModels), for
// page tests whose world has no Agents service: the models given, as the service lists them.

#include <string>
#include <vector>

#include "base/json.h"
#include "domain/agents/pipeline.h"
#include "domain/providers/public/catalog/catalog.h"
#include "platform/webapp/runtime/service.h"

namespace app::testing {

inline platform::webapp::runtime::Service ModelList(const std::vector<domain::providers::catalog::Model>& models) {
  std::vector<domain::agents::AvailableModel> listed;
  for (const domain::providers::catalog::Model& m : models) {
    domain::agents::AvailableModel a;
    a.id = m.Selection().Key();
    a.invoker = m.invoker;
    a.invoker_label = domain::providers::catalog::InvokerLabel(m.invoker);
    a.provider = m.provider;
    a.group_label = a.invoker_label + " / " + m.provider;
    a.model_id = m.id;
    a.label = m.label;
    a.vendor = m.vendor;
    a.available = true;
    listed.push_back(std::move(a));
  }
  const std::string text = base::json::Marshal(listed).value_or("[]");
  platform::webapp::runtime::Service svc;
  svc.name = "agents.AgentsService";
  svc.methods.emplace_back("GetAvailableModels",
                           [text](const base::Context&, const base::json::Value&) { return base::json::Parse(text); });
  return svc;
}

}  // namespace app::testing
