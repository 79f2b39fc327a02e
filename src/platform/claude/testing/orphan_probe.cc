// A program for the exit-guard test: it starts a desktop program that may outlive it (a
// `sleep` with `outlives_program`), then runs one streamed Claude turn with the CLI given on
// the command line and waits in it until it is killed. The test SIGKILLs it mid-turn and looks
// at what is left.
//
//   tw_claude_orphan_probe CLI RECORD_DIR

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process/process.h"
#include "platform/claude/invoker.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CLI RECORD_DIR\n", argv[0]);
    return 2;
  }
  const std::string cli = argv[1], dir = argv[2];

  base::process::Command keep;
  keep.path = "/bin/sleep";
  keep.args = {"300"};
  keep.outlives_program = true;
  auto kept = base::process::Start(std::move(keep));
  if (!kept.ok()) {
    std::fprintf(stderr, "start kept program: %s\n", kept.error().Message().c_str());
    return 1;
  }
  std::ofstream(dir + "/kept.pid") << (*kept)->pid() << "\n";
  base::process::Child::Detach(std::move(*kept));

  platform::claude::Options options;
  options.bin = cli;
  options.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C"}; };
  platform::claude::Invoker invoker(options);
  platform::invokers::Request req;
  req.role = "agent";
  req.model = "claude-sonnet-4-5";
  req.prompt = "run the tool";
  // The turn runs on a thread that is joined before the end, as the chat's turns do: nothing
  // about the child may hang on the thread that started it.
  std::thread turn([&] {
    platform::invokers::Outcome out = invoker.InvokeStream(base::Context::Background(), req, nullptr);
    std::fprintf(stderr, "turn ended: %s\n", out.error.Message().c_str());
  });
  turn.join();
  return 0;
}
