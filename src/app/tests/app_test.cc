// The tarnwick program as a user starts it: a child process on a temporary home.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/testing/x11_windows.h"
#include "base/testing/build_paths.h"
#include "base/testing/missing_tool.h"
#include "base/testing/process_group.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "platform/http/testing/client.h"
#include "platform/webapp/gui/testing/display.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using base::testing::Eventually;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `ready` until it holds or ten seconds pass.
struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
  std::optional<int> status;

  // Exit status, or nullopt when it has not ended within ten seconds.
  std::optional<int> Wait() {
    if (status) return status;
    Eventually([&] {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status.has_value();
    });
    return status;
  }
  std::string Out() const { return Slurp(out_path); }
  std::string Err() const { return Slurp(err_path); }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The desktop application needs a display (there is no headless mode): these tests run it on
// a private Xvfb, and skip where there is none.
class TarnwickTest : public ::testing::Test {
 protected:
  // The program's start ends what ended instances of its pid namespace left running.
  void SetUp() override { TW_SWEEPS_ONLY_IN_OWN_PID_NAMESPACE(); }

  static bool HaveDisplay() { return platform::webapp::gui::testing::EnsureDisplay(); }

  // Starts tarnwick with `args` and the environment of this test (with its display) plus `env`
  // (an empty value unsets). The child's soft open-file limit starts below its hard limit.
  std::unique_ptr<Child> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto child = std::make_unique<Child>();
    int n = counter_++;
    child->out_path = dir_.Join("out" + std::to_string(n));
    child->err_path = dir_.Join("err" + std::to_string(n));
    std::map<std::string, std::string> all = {{"TARNWICK_HOME", home_},
                                              {"HOME", dir_.path()},
                                              {"TZ", "UTC"},
                                              {"WAYLAND_DISPLAY", ""},
                                              {"XDG_DATA_HOME", dir_.Join("data")},
                                              {"XDG_CACHE_HOME", dir_.Join("cache")},
                                              {"XDG_CONFIG_HOME", dir_.Join("config")},
                                              {"TARNWICK_APPIMAGE_UPDATE_HELPER", ""}};
    for (auto& [k, v] : env) all[k] = v;
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(child->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(child->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (auto& [k, v] : all) {
        if (v.empty()) {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      struct rlimit lim;
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max > 256 ? 256 : lim.rlim_max / 2;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      std::vector<char*> argv;
      std::string prog = base::testing::BuildPath("src/app/tarnwick");
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    child->pid = pid;
    return child;
  }

  // Starts the desktop mode and waits until it holds the home lease.
  std::unique_ptr<Child> StartDesktop() {
    auto child = Start({});
    EXPECT_TRUE(Eventually([&] { return ::access((home_ + "/state/tarnwick.pid").c_str(), F_OK) == 0; }))
        << child->Err();
    return child;
  }

  base::testing::TempDir dir_;
  std::string home_ = dir_.Join("home");
  int counter_ = 0;
};

TEST_F(TarnwickTest, DesktopCommands) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, {}, "0.5.1\n"},
      {{"-v"}, {}, "0.5.1\n"},
      {{"version", "extra"}, {}, "0.5.1\n"},
      {{"-h"}, {}, "Tarnwick \xE2\x80\x94 desktop app.\n"},
      {{"--help", "me"}, {}, "Tarnwick \xE2\x80\x94 desktop app.\n"},
      {{"--version"}, {{"TARNWICK_APPIMAGE_UPDATE_HELPER", "true"}}, "0.5.1\n"},
      {{"--version"}, {{"TARNWICK_APPIMAGE_UPDATE_HELPER", "1 "}}, "0.5.1\n"},
  };
  for (const Case& c : cases) {
    auto child = Start(c.args, c.env);
    EXPECT_EQ(child->Wait(), 0) << c.args[0];
    EXPECT_EQ(child->Out(), c.out) << c.args[0];
  }
  EXPECT_NE(::access(home_.c_str(), F_OK), 0) << "commands must not touch the home";
}

// The static preview run mode comes before everything else, the update helper included.
TEST_F(TarnwickTest, RunModesComeFirstAndFailClearly) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"--tarnwick-static-service", "/tmp", "0"},
       {{"TARNWICK_APPIMAGE_UPDATE_HELPER", "1"}},
       "invalid static Service port\n"},
      {{"--tarnwick-static-service", "/nonexistent-tarnwick-site", "8080"},
       {},
       "stat /nonexistent-tarnwick-site: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto child = Start(c.args, c.env);
    EXPECT_EQ(child->Wait(), 1);
    EXPECT_EQ(child->Err(), c.err);
  }
  auto helper = Start({"--version"}, {{"TARNWICK_APPIMAGE_UPDATE_HELPER", "1"}});
  EXPECT_EQ(helper->Wait(), 1);
  EXPECT_EQ(helper->Out(), "");
  EXPECT_THAT(
      helper->Err(),
      testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} tarnwick: apply AppImage update: "
                            "invalid AppImage update parent PID\n"));
  EXPECT_NE(::access(home_.c_str(), F_OK), 0);
}

TEST_F(TarnwickTest, DesktopStartLogsRaisesTheLimitAndRefusesASecondInstance) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  auto first = StartDesktop();
  // The soft open-file limit was raised to the hard one.
  std::string limits = Slurp("/proc/" + std::to_string(first->pid) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+) +([0-9]+)"))) << limits;
  EXPECT_EQ(m[1], m[2]);

  // Without a display the refusal's texts reach standard error.
  auto second = Start({}, {{"DISPLAY", ""}});
  EXPECT_EQ(second->Wait(), 1);
  std::string err = second->Err();
  EXPECT_THAT(err, HasSubstr("Tarnwick is already using this data\n"
                             "Quit the other Tarnwick app, or open Tarnwick Launcher and stop Tarnwick, then open "
                             "this app again. Your data has been retained.\n"));
  EXPECT_THAT(err, HasSubstr(" tarnwick: claim Tarnwick home: Tarnwick home is already owned by another process\n"));
  EXPECT_FALSE(first->status) << "the first instance keeps running";
  EXPECT_EQ(::waitpid(first->pid, nullptr, WNOHANG), 0);

  ::kill(first->pid, SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Err();

  // Both runs appended to the one log file, every line behind the local-time prefix.
  std::string log = Slurp(home_ + "/logs/tarnwick.log");
  std::istringstream lines(log);
  std::vector<std::string> started;
  std::regex prefix("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) [^ ].*");
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
    if (line.find("tarnwick: process logging started version=0.5.1") != std::string::npos) started.push_back(line);
  }
  EXPECT_EQ(started.size(), 2u) << log;
  EXPECT_THAT(log.substr(0, log.find('\n')), HasSubstr(" tarnwick: process logging started version=0.5.1"));
  // Standard error got the same lines.
  EXPECT_THAT(first->Err(), HasSubstr(started[0]));

  // The lease was given back: a new start works.
  auto third = StartDesktop();
  ::kill(third->pid, SIGINT);
  EXPECT_EQ(third->Wait(), 0);
}

// The TCP ports the process listens on at 127.0.0.1.
std::vector<int> LoopbackListeners(pid_t pid) {
  std::set<std::string> sockets;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::istringstream table(Slurp("/proc/" + std::to_string(pid) + "/net/tcp"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && sockets.contains(inode)) {
      ports.push_back(std::stoi(local.substr(9), nullptr, 16));
    }
  }
  return ports;
}

// The agent tool host runs in the desktop application: a loopback MCP endpoint that refuses
// tokens it never issued.
TEST_F(TarnwickTest, ToolHostServesOnLoopback) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  auto child = StartDesktop();
  std::vector<std::string> answers;
  ASSERT_TRUE(Eventually([&] {
    answers.clear();
    for (int port : LoopbackListeners(child->pid)) {
      platform::http::testing::Client c("127.0.0.1", port);
      platform::httpmsg::Request req;
      req.method = "POST";
      req.path = "/mcp/0123456789abcdef0123456789abcdef";
      req.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
      req.headers.Set("Content-Type", "application/json");
      auto r = c.Do(req);
      if (r.ok()) answers.push_back(std::to_string(r->status) + " " + r->body);
    }
    return std::find(answers.begin(), answers.end(), "400 no server available\n") != answers.end();
  })) << ::testing::PrintToString(answers)
      << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  EXPECT_THAT(child->Err(), Not(HasSubstr("mcp host")));
}

// A port on 127.0.0.1 that nothing listens on now.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The tailnet owner as composed: a connection the user asked for comes up on the loopback
// stand-in at start, and the tailnet UI server serves the node at the addresses it shows, as a
// browser on this machine opens them (no name to resolve).
TEST_F(TarnwickTest, ConnectedTailnetIsServedOnTheStandInAtStart) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  base::testing::WriteFileOrDie(home_ + "/state/tailscale.json",
                                R"({"enabled":true,"hostname":"tarnwick","signedIn":true})");
  const int http_port = FreeLoopbackPort(), https_port = FreeLoopbackPort();
  auto child = Start({}, {{"TARNWICK_TAILNET_STANDIN", "loopback"},
                          {"TARNWICK_TAILNET_STANDIN_HTTP_PORT", std::to_string(http_port)},
                          {"TARNWICK_TAILNET_STANDIN_HTTPS_PORT", std::to_string(https_port)}});
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    platform::http::testing::Client c("127.0.0.1", http_port);
    platform::httpmsg::Request req;
    req.path = "/";
    req.host = "127.0.0.1:" + std::to_string(http_port);
    auto r = c.Do(req);
    seen = r.ok() ? std::to_string(r->status) + " " + r->body : r.error().Message();
    // Port 80 serves the login until HTTPS is up, then sends pages there.
    return r.ok() && (r->body.find("Sign in to Remote access") != std::string::npos ||
                      (r->status == 308 &&
                       r->headers.GetOr("Location") == "https://127.0.0.1:" + std::to_string(https_port) + "/"));
  })) << seen
      << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  EXPECT_THAT(child->Err(), Not(HasSubstr("open Tailscale state")));
}

// The activity migration runs at start-up, before the event log opens: records of the
// Profiles the registry resolves are merged under their roots, those of Profiles that no
// longer exist are dropped, and the marker keeps it from running again.
TEST_F(TarnwickTest, StartUpMigratesActivityOnce) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  std::string events = home_ + "/logs/events";
  std::string marker = events + "/.activity-migration-v2";
  std::filesystem::create_directories(events);
  base::testing::WriteFileOrDie(home_ + "/profiles/work/profile.json",
                                R"({"formatVersion": 1, "id": "work", "name": "Work", "color": ""})");
  auto turn = [](std::string profile, std::string id) {
    return R"({"ts":1740913200000,"id":"ev-)" + id + R"(","kind":"turn.started","profile_id":")" + profile +
           R"(","agent_id":"main","turn_id":")" + id +
           R"(","data":null})"
           "\n";
  };
  base::testing::WriteFileOrDie(events + "/2025-03-02.jsonl",
                                turn("default", "trn-1") + turn("work", "trn-2") + turn("gone", "trn-3"));

  auto first = StartDesktop();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); })) << first->Err();
  ::kill(first->pid, SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Err();
  EXPECT_THAT(first->Err(), Not(HasSubstr("migrate Activity")));
  EXPECT_THAT(Slurp(home_ + "/agents/main/activity/2025-03-02.jsonl"), HasSubstr(R"("turn_id":"trn-1")"));
  EXPECT_THAT(Slurp(home_ + "/profiles/work/agents/main/activity/2025-03-02.jsonl"), HasSubstr(R"("turn_id":"trn-2")"));

  base::testing::WriteFileOrDie(events + "/2025-03-02.jsonl", turn("default", "trn-4"));
  auto second = StartDesktop();
  ASSERT_TRUE(Eventually([&] { return second->Err().find("process logging started") != std::string::npos; }));
  ::kill(second->pid, SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->Err();
  EXPECT_THAT(Slurp(home_ + "/agents/main/activity/2025-03-02.jsonl"), Not(HasSubstr(R"("turn_id":"trn-4")")));
}

TEST_F(TarnwickTest, UnwritableLogFolderStillStarts) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
  base::testing::WriteFileOrDie(home_ + "/logs", "a file where the folder should be");
  auto child = StartDesktop();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_THAT(child->Err(), Not(HasSubstr("process logging started")));
  EXPECT_THAT(child->Err(), testing::ContainsRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} tarnwick: received SIGTERM"));
}

// Damaged tailnet and remote-access state files cost one log line each, never the start, and
// neither file is rewritten.
TEST_F(TarnwickTest, DamagedTailnetAndRemoteAccessStatesStillStart) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  const std::string tailnet = home_ + "/state/tailscale.json", remote = home_ + "/state/remote-access.json";
  base::testing::WriteFileOrDie(tailnet, R"({"enabled":tru)");
  base::testing::WriteFileOrDie(remote, R"({"formatVersion":1} trailing)");
  auto child = StartDesktop();
  ASSERT_TRUE(Eventually([&] { return child->Err().find("open Remote access authentication") != std::string::npos; }))
      << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  EXPECT_THAT(child->Err(), HasSubstr(" tarnwick: open Tailscale state: "));
  EXPECT_THAT(child->Err(), HasSubstr(" tarnwick: open Remote access authentication: remoteaccess: parse state: "));
  EXPECT_EQ(Slurp(tailnet), R"({"enabled":tru)");
  EXPECT_EQ(Slurp(remote), R"({"formatVersion":1} trailing)");
}

// Under a real X server the refusal shows the dialog window; closing it ends the process, and
// so does SIGINT or SIGTERM while it is shown.
TEST_F(TarnwickTest, SecondInstanceShowsTheDialogOnADisplay) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  std::string display = std::getenv("DISPLAY");
  auto first = StartDesktop();
  app::testing::X11Windows x(display);
  ASSERT_TRUE(x.ok());
  const std::string title = "Tarnwick is already using this data";

  auto second = Start({});
  EXPECT_TRUE(Eventually([&] { return x.Find(title); })) << second->Err();
  EXPECT_FALSE(second->status.has_value());
  x.Close(title);  // as a window manager would
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(second->Err(),
              HasSubstr("tarnwick: claim Tarnwick home: Tarnwick home is already owned by another process"));
  EXPECT_THAT(second->Err(), Not(HasSubstr("Your data has been retained.")));

  for (int sig : {SIGTERM, SIGINT}) {
    auto third = Start({});
    ASSERT_TRUE(Eventually([&] { return x.Find(title); })) << third->Err();
    ::kill(third->pid, sig);
    EXPECT_EQ(third->Wait(), 128 + sig) << "the signal must end the process while the dialog is shown";
  }

  ::kill(first->pid, SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

// A failure after the home is claimed (here the Profiles folder cannot be made: a file holds
// its name, as a write failure would) shows the start-up dialog instead of ending without a
// window, then ends with status 1.
TEST_F(TarnwickTest, AFailureAfterTheClaimShowsTheStartUpDialog) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  base::testing::WriteFileOrDie(home_ + "/profiles", "not a folder");
  app::testing::X11Windows x(std::getenv("DISPLAY"));
  ASSERT_TRUE(x.ok());
  const std::string title = "Tarnwick could not start";

  auto child = Start({});
  ASSERT_TRUE(Eventually([&] { return x.Find(title); })) << child->Err();
  EXPECT_FALSE(child->status.has_value()) << "the process waits for the dialog";
  x.Close(title);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_THAT(child->Err(), HasSubstr(" tarnwick: open Profiles: profiles: create metadata directory: "));
  EXPECT_THAT(Slurp(home_ + "/logs/tarnwick.log"), HasSubstr("tarnwick: open Profiles: "));

  // Without a display the same texts reach standard error.
  auto headless = Start({}, {{"DISPLAY", ""}});
  EXPECT_EQ(headless->Wait(), 1);
  EXPECT_THAT(headless->Err(),
              HasSubstr("Tarnwick could not start\nopen Profiles: profiles: create metadata directory: "));
}

// There is no headless mode: without a display start-up fails with the window framework's
// error and status 1, and gives the home back.
TEST_F(TarnwickTest, WithoutADisplayStartUpFails) {
  auto child = Start({}, {{"DISPLAY", ""}});
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_THAT(child->Err(), HasSubstr(" tarnwick: run window framework application: webview: cannot open display\n"));
  EXPECT_THAT(Slurp(home_ + "/logs/tarnwick.log"), HasSubstr("webview: cannot open display"));
  if (!HaveDisplay()) return;
  auto next = StartDesktop();
  ::kill(next->pid, SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

// Start-up sets the login-shell environment capture going in the background, so the first
// user of the environment does not wait for the shell.
TEST_F(TarnwickTest, StartUpStartsTheLoginShellCapture) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  std::string shell = dir_.Join("shell.sh"), marker = dir_.Join("shell-ran");
  base::testing::WriteFileOrDie(shell, "#!/bin/sh\necho \"$@\" > \"$TW_MARKER\"\nexec env -0\n");
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  auto child = Start({}, {{"SHELL", shell}, {"TW_MARKER", marker}});
  EXPECT_TRUE(Eventually([&] { return Slurp(marker) == "-ilc env -0\n"; })) << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace

namespace {

// A fake codex on the login shell's PATH: it reports its version and fails everything else.
struct FakeCodexHome {
  explicit FakeCodexHome(base::testing::TempDir& dir) {
    std::string bin = dir.Join("bin");
    codex = bin + "/codex";
    base::testing::WriteFileOrDie(
        codex, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\nexit 1\n");
    ::chmod(codex.c_str(), 0755);
    shell = dir.Join("shell.sh");
    base::testing::WriteFileOrDie(shell, "#!/bin/sh\nexec env -0\n");
    ::chmod(shell.c_str(), 0755);
    path = bin + ":/usr/bin:/bin";
  }
  std::string codex, shell, path;
};

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(TarnwickTest, ConfirmedChoicesSealAtStartAndTheWorkBegins) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  FakeCodexHome fake(dir_);
  base::testing::WriteFileOrDie(
      home_ + "/state/provider-launch.json",
      R"({"format_version":2,"completed":true,"choices":{"codex":{"enabled":true,"selected_path":")" + fake.codex +
          R"("}}})");
  auto child = Start({}, {{"SHELL", fake.shell}, {"PATH", fake.path}});
  const std::string log = home_ + "/logs/tarnwick.log";
  ASSERT_TRUE(Eventually([&] {
    return Slurp(log).find("providers: start-up readiness check finished") != std::string::npos;
  })) << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  std::string text = Slurp(log);
  EXPECT_THAT(text, HasSubstr("desktop lifecycle: launch phase=sealed reason=none resolved=1"));
  EXPECT_THAT(text, HasSubstr("desktop lifecycle: phase launch -> ordinary"));
  EXPECT_THAT(text, Not(HasSubstr("Providers is not configured")));
  EXPECT_THAT(text, Not(HasSubstr("windowhost: start services")));
  EXPECT_EQ(CountOf(text, "providers: start-up readiness check finished"), 1);
  // setup.json lists each CLI with its version.
  std::string setup = Slurp(home_ + "/state/setup.json");
  EXPECT_THAT(setup, HasSubstr("\"cli\": \"codex\""));
  EXPECT_THAT(setup, HasSubstr("\"installed\": \"0.177.3\""));
  EXPECT_THAT(setup, HasSubstr("\"process_resolved\": true"));
  EXPECT_NE(setup.back(), '\n');
}

TEST_F(TarnwickTest, AFreshHomeWaitsInLaunch) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  FakeCodexHome fake(dir_);
  auto child = Start({}, {{"SHELL", fake.shell}, {"PATH", fake.path}});
  const std::string log = home_ + "/logs/tarnwick.log";
  ASSERT_TRUE(Eventually([&] { return Slurp(log).find("desktop lifecycle: launch phase=") != std::string::npos; }))
      << child->Err();
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->Wait(), 0) << child->Err();
  std::string text = Slurp(log);
  EXPECT_THAT(text, HasSubstr("desktop lifecycle: launch phase=action_required reason=no_cli resolved=0"));
  EXPECT_THAT(text, Not(HasSubstr("phase launch -> ordinary")));
  EXPECT_THAT(text, Not(HasSubstr("readiness check finished")));
}

}  // namespace

namespace {

// A kill at any moment of the first start never leaves the default Profile's main Agent cut
// or empty: every file is whole or absent, and the next start completes the folder.
TEST_F(TarnwickTest, KilledFirstStartLeavesMainWholeForTheNextStart) {
  if (!HaveDisplay()) GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
  FakeCodexHome fake(dir_);
  const std::map<std::string, std::string> env = {{"SHELL", fake.shell}, {"PATH", fake.path}};
  const std::string main = home_ + "/agents/main/";
  auto whole_or_absent = [&](const std::string& when) {
    for (const char* name : {"agent.json", "SOUL.md", "AGENTS.md"}) {
      if (std::filesystem::exists(main + name)) {
        EXPECT_NE(Slurp(main + name), "") << name << " " << when;
      }
    }
    if (std::filesystem::exists(main + "agent.json")) {
      EXPECT_THAT(Slurp(main + "agent.json"), HasSubstr("\"name\": \"main\"")) << when;
    }
  };
  // The start-up steps in the order they leave their marks: the lease, the main folder and
  // its files (the Profiles owner opening the home), Halvor's folder (the runtime set).
  for (const char* mark : {"state/tarnwick.pid", "agents/main", "agents/main/agent.json", "agents/main/SOUL.md",
                           "agents/main/AGENTS.md", "agents/assistant"}) {
    SCOPED_TRACE(mark);
    std::filesystem::remove_all(home_);
    // A home that already holds Profile content gets its main Agent at start.
    base::testing::WriteFileOrDie(home_ + "/USER.md", "Me.");
    auto first = Start({}, env);
    const std::string at = home_ + "/" + mark;
    for (auto until = Clock::now() + std::chrono::seconds(10);
         Clock::now() < until && ::access(at.c_str(), F_OK) != 0;) {
      std::this_thread::yield();
    }
    ::kill(first->pid, SIGKILL);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL) << first->Err();
    whole_or_absent(std::string("after the kill at ") + mark);

    auto next = Start({}, env);
    ASSERT_TRUE(Eventually([&] {
      return Slurp(home_ + "/logs/tarnwick.log").find("desktop lifecycle: launch phase=") != std::string::npos;
    })) << next->Err();
    ::kill(next->pid, SIGTERM);
    EXPECT_EQ(next->Wait(), 0) << next->Err();
    whole_or_absent("after the next start");
    EXPECT_TRUE(std::filesystem::exists(main + "agent.json"));
    EXPECT_TRUE(std::filesystem::exists(main + "MEMORY.md"));
    EXPECT_TRUE(std::filesystem::is_directory(main + "memory"));
    EXPECT_FALSE(std::filesystem::exists(main + "USER.md"));
    EXPECT_THAT(Slurp(home_ + "/agents/assistant/agent.json"), HasSubstr("\"knobs\""));
    EXPECT_EQ(Slurp(home_ + "/USER.md"), "Me.");
  }
}

}  // namespace
