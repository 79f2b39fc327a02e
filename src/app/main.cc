// The tarnwick executable: picks the run mode from the command line and the environment
// before anything else happens (no home, no logging, no lease yet).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process/instance_mark.h"
#include "base/process/process.h"
#include "domain/appupdates/ui/helper.h"
#include "platform/managedprocess/managedprocess.h"
#include "platform/startup/startup.h"
#include "platform/staticserver/staticserver.h"
#include "platform/version/version.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 4 && args[1] == "--tarnwick-static-service") {
    base::Error err = platform::staticserver::Run(args[2], args[3]);
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  if (args.size() == 2 && args[1] == "--tarnwick-service-supervisor") return platform::managedprocess::Supervise();
  if (domain::appupdates::ui::HelperOutcome helper = domain::appupdates::ui::RunApplicationUpdateHelper();
      helper.handled) {
    if (helper.err) {
      base::log::Printf("tarnwick: apply AppImage update: {}", helper.err);
      return 1;
    }
    return 0;
  }
  if (platform::version::HandleDesktopCommand(args)) return 0;

  // Before anything else starts: children's cgroups, the exit guard, adoption of orphans, the
  // instance mark, and the end of what a killed earlier run left behind.
  platform::startup::HoldChildren();

  // Termination signals are taken by the desktop run mode's own wait; blocking them here,
  // before any thread exists, keeps every later thread from receiving them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  base::Error err = app::RunWithApplicationPlatform();
  base::process::EndAdoptedOrphans(std::chrono::seconds(2));
  base::process::EndInstanceCgroup();
  if (err) base::log::Printf("tarnwick: {}", err);
  // Everything the program owns was closed by its shutdown steps, but threads it does not wait
  // for may still run: the login-shell capture started at start-up goes on for up to 3 s after a
  // refused start. exit()'s destructors would tear down library state (the time-zone database
  // its log line formats with) under such a thread, so the process ends without them.
  std::fflush(nullptr);
  std::_Exit(err ? 1 : 0);
}
