// The agent tool host with one trivial tool, for load tests: prints the turn URL of one
// registered Turn, then serves until SIGINT or SIGTERM. Each call takes the path a CLI's call
// takes: the turn URL's chooser, argument checks, the wrapped body with its two event-log
// appends (into a fresh folder under /tmp), the canonical result.
//
//   mcp_bench            # prints http://127.0.0.1:PORT/mcp/TOKEN

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "domain/eventlog/public/log.h"
#include "domain/toolhost/host.h"
#include "domain/toolhost/registrar.h"

namespace {

using namespace domain::toolhost;

struct TopicInput {
  std::string name;
};
TW_JSON_FIELDS(TopicInput, base::json::Field("name", &TopicInput::name))

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  char dir[] = "/tmp/mcp-bench-events-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  auto log = MUST(domain::eventlog::Log::Open(dir));
  MapToolTexts texts;
  texts.Add("get_topic", "TopicInput", {"Fetches one knowledge-base topic by name.", {{"name", "The topic's name."}}});
  HostOptions o;
  o.log = log.get();
  o.texts = &texts;
  o.providers = {std::make_shared<FunctionToolProvider>([](ToolServer& s, domain::eventlog::Log* l,
                                                           const TurnContext& t) {
    ToolRegistrar r(s, l, t);
    r.Add("get_topic", [](const base::Context&, const std::string&, const TopicInput& in) -> base::Result<ToolOutput> {
      return ToolOutput{"Topic " + in.name, std::nullopt};
    });
    return base::Error();
  })};
  Host host(std::move(o));
  if (base::Error e = host.Start()) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.Message().c_str());
    return 1;
  }
  TurnContext turn;
  turn.profile_id = "default";
  turn.agent_id = "main";
  turn.stream = "in-app-default";
  turn.turn_id = "trn-0000000000000001";
  turn.kind = "agent";
  Ticket ticket = MUST(host.RegisterTurn(turn));
  std::printf("%s\n", ticket.url.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  ticket.Release();
  (void)host.Stop(base::Context::Background());
  std::string rm = std::string("rm -rf '") + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
