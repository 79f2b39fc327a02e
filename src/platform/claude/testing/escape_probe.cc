// A program for the escape test: it takes charge of its children as the desktop program does at
// start (cgroups where it may have them, the exit guard, the instance mark, the sweep of what
// ended instances left) and opens its log, then, when given a CLI, runs one streamed Claude
// turn with it and waits until it is killed.
//
//   tw_claude_escape_probe RECORD_DIR cgroups|marks [CLI]

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/context.h"
#include "base/process/process.h"
#include "platform/claude/invoker.h"
#include "platform/startup/startup.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s RECORD_DIR cgroups|marks [CLI]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1], mode = argv[2];
  if (mode == "marks") base::process::internal::DisableCgroupsForTesting();
  // As the desktop program starts, up to its log file (under TARNWICK_HOME).
  platform::startup::HoldChildren();
  platform::startup::SetupLogging();
  if (argc == 3) return 0;

  std::ofstream(dir + "/guard.pid") << base::process::internal::ExitGuardPidForTesting() << "\n";
  platform::claude::Options options;
  options.bin = argv[3];
  options.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}; };
  platform::claude::Invoker invoker(options);
  platform::invokers::Request req;
  req.role = "agent";
  req.model = "claude-sonnet-4-5";
  req.prompt = "run the tool";
  platform::invokers::Outcome out = invoker.InvokeStream(base::Context::Background(), req, nullptr);
  {
    std::ofstream done(dir + "/turn.ended.new");
    done << out.error.Message() << "\n";
  }
  std::rename((dir + "/turn.ended.new").c_str(), (dir + "/turn.ended").c_str());
  for (;;) ::pause();
}
