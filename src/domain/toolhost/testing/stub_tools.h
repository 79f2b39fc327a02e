#pragma once
// Stand-ins for the tool providers of every domain, for tests: each registers the tools its
// domain gives each caller kind, in the domain's order, with input records of the domain's
// names, property paths and shapes (enumerated properties, nested and nullable records). Their
// bodies answer {"tool": NAME}. Also the catalog entries they need.
//
// A domain whose own tool adapter exists takes its stand-in's place through `real`, so that
// tests over the whole tool set (the tool text catalog's check) run against the real records
// where there are some and say which domains are still stand-ins. The Profiles domain has no
// stand-in any more: its tools are there only when `real` brings its adapter.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/toolhost/registration.h"
#include "domain/toolhost/turn.h"

namespace domain::toolhost::testing {

// The domains with tool providers, in the composition root's order.
inline constexpr std::string_view kToolDomains[] = {"eventlog", "memory",   "agents",  "tasks",
                                                    "skills",   "services", "profiles"};
// The domains without a stand-in.
inline constexpr std::string_view kRealOnlyDomains[] = {"profiles"};
// Real providers by domain name (kToolDomains), in place of those domains' stand-ins.
using RealProviders = std::map<std::string, std::shared_ptr<ToolProvider>, std::less<>>;

// The providers in the composition root's order: event log, memory, Agents, Tasks, Skills,
// Services, Profiles; the stand-in of every domain that `real` does not name (none for the
// real-only domains).
std::vector<std::shared_ptr<ToolProvider>> StubDomainProviders(const RealProviders& real = {});
// The domains that StubDomainProviders(real) gives stand-ins for, in order.
std::vector<std::string> StandInDomains(const RealProviders& real);
// The host's own tool (get_topic).
std::shared_ptr<ToolProvider> StubHostTools();
// A catalog entry for every (tool, input record) the stubs register.
std::unique_ptr<MapToolTexts> StubToolTexts();

}  // namespace domain::toolhost::testing
