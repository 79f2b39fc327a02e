// The tarnwick program running scheduled Tasks as a user has it: a child process on a
// temporary home, with the real `claude` (tools/npm) answering from the scripted Messages API
// server inside the loopback-only network namespace, under libfaketime so that the test moves
// the wall clock (monotonic time stays real, as across a suspend).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/build_paths.h"
#include "base/testing/process_group.h"
#include "base/testing/matchers.h"
#include "base/testing/missing_tool.h"
#include "base/testing/temp_dir.h"
#include "base/testing/wait.h"
#include "domain/tasks/records.h"
#include "platform/claude/testing/messages_server.h"
#include "platform/claude/testing/real_claude.h"
#include "platform/filestore/filestore.h"
#include "platform/webapp/gui/testing/display.h"

namespace {

namespace tasks = domain::tasks;
using platform::claude::testing::MessagesServer;
using platform::claude::testing::Reply;
using ::testing::HasSubstr;

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
constexpr int64_t kHour = 3'600'000;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t RealNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Child {
  pid_t pid = -1;
  std::string err_path;
  std::optional<int> status;
  std::optional<int> Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (status) return status;
    base::testing::Eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return status.has_value();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return status;
  }
  std::string Err() const { return Slurp(err_path); }
  ~Child() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A home with the pinned claude chosen and signed in by API key, the default Profile holding
// `main`, and Tasks written into it; tarnwick started on it under libfaketime.
class TasksRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program's start ends what ended instances of its pid namespace left running.
    TW_SWEEPS_ONLY_IN_OWN_PID_NAMESPACE();
    if (auto why = platform::claude::testing::SkipReason()) GTEST_SKIP() << *why;
    if (!platform::webapp::gui::testing::EnsureDisplay())
      GTEST_SKIP() << base::testing::MissingTool("no X display (Xvfb)");
    if (::access(kFakeTimeLibrary, R_OK) != 0)
      GTEST_SKIP() << base::testing::MissingTool("libfaketime is not installed");
    server_ = MUST(MessagesServer::Start());
    claude_ = *platform::claude::testing::PinnedClaude();
    std::filesystem::create_directories(dir_.Join("user"));
    base::testing::WriteFileOrDie(home_ + "/USER.md", "Me.");
    base::testing::WriteFileOrDie(
        home_ + "/state/provider-launch.json",
        R"({"format_version":2,"completed":true,"choices":{"claude":{"enabled":true,"selected_path":")" + claude_ +
            R"("}}})");
    base::testing::WriteFileOrDie(
        home_ + "/settings.json",
        R"({"agent_defaults":{"preload_level":"none","pipeline":{"agent":{"model":"claude/anthropic/claude-sonnet-4-6","reasoning_effort":""}}}})");
    shell_ = dir_.Join("shell.sh");
    base::testing::WriteFileOrDie(shell_, "#!/bin/sh\nexec env -0\n");
    ::chmod(shell_.c_str(), 0755);
    // The Scheduler's tick waits on a kernel timer armed for the end of the minute on the clock
    // it read, and the kernel knows nothing of libfaketime's clock: a move of that clock is seen
    // when the timer fires, up to a minute later. The lead puts the end of the fake minute a
    // quarter of a minute from now, after the program's first check on a machine that is not
    // starved, so that a move made after that check waits seconds for its tick, not a minute.
    const int64_t into_minute = (RealNowMs() + 15'000) % 60'000;
    lead_ms_ = (60'000 - into_minute + 999) / 1000 % 60 * 1000;
    SetFakeOffset(0);
  }

  // The wall clock of tarnwick and its children: real time plus the lead plus `offset_ms`. The
  // file is replaced whole, as libfaketime reads it at every call for the time.
  void SetFakeOffset(int64_t offset_ms) {
    const std::string next = faketime_file_ + ".next";
    base::testing::WriteFileOrDie(next, "+" + std::to_string((lead_ms_ + offset_ms) / 1000) + "\n");
    std::filesystem::rename(next, faketime_file_);
  }

  // An hourly Task of main anchored at `anchor`, written as the Task store writes it.
  std::string WriteHourlyTask(const std::string& id, const std::string& name, int64_t anchor) {
    tasks::Task t;
    t.id = id;
    t.name = name;
    t.agent_id = "main";
    t.prompt = "Write the digest of " + name + ".";
    t.context_preload = "none";
    t.output_destination.kind = "default";
    t.schedule_enabled = true;
    tasks::Schedule s;
    s.kind = "interval";
    s.interval = {1, "hours"};
    s.catch_up = true;
    s.anchor_at = s.last_checked_at = anchor;
    s.next_run_at = anchor + kHour;
    t.schedule = s;
    t.created_at = t.updated_at = anchor;
    std::filesystem::create_directories(home_ + "/tasks/" + id);
    EXPECT_THAT(platform::filestore::WriteJSONFile(home_ + "/tasks/" + id + "/task.json", t, 0644),
                base::testing::IsOk());
    return id;
  }

  std::unique_ptr<Child> StartTarnwick() {
    auto child = std::make_unique<Child>();
    child->err_path = dir_.Join("err" + std::to_string(counter_++));
    std::map<std::string, std::string> env = {
        {"TARNWICK_HOME", home_},
        {"HOME", dir_.Join("user")},
        {"TZ", "UTC"},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_DATA_HOME", dir_.Join("data")},
        {"XDG_CACHE_HOME", dir_.Join("cache")},
        {"XDG_CONFIG_HOME", dir_.Join("config")},
        {"TARNWICK_APPIMAGE_UPDATE_HELPER", ""},
        {"SHELL", shell_},
        {"LD_PRELOAD", kFakeTimeLibrary},
        {"FAKETIME_TIMESTAMP_FILE", faketime_file_},
        {"FAKETIME_NO_CACHE", "1"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
        {"FAKETIME_DONT_RESET", "1"},
    };
    for (const std::string& entry : platform::claude::testing::OfflineEnv(server_->BaseURL(), dir_.Join("user"))) {
      size_t eq = entry.find('=');
      if (entry.starts_with("HOME=")) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(child->err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 1);
      ::dup2(err, 2);
      for (auto& [k, v] : env) {
        if (v.empty()) {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::string prog = base::testing::BuildPath("src/app/tarnwick");
      char* argv[] = {prog.data(), nullptr};
      ::execv(prog.c_str(), argv);
      ::_exit(127);
    }
    child->pid = pid;
    // Started once the Profile's Tasks have looked at their schedules (after readiness).
    return child;
  }

  std::string Log() { return Slurp(home_ + "/logs/tarnwick.log"); }
  // The processes that carry this home in their environment (tarnwick and what it started).
  std::vector<pid_t> ProcessesOfHome() {
    std::vector<pid_t> out;
    const std::string needle = std::string("TARNWICK_HOME=") + home_;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::string env = Slurp(e.path().string() + "/environ");
      for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, needle) == 0) {
          std::string stat = Slurp(e.path().string() + "/stat");
          if (stat.find(") Z ") == std::string::npos) out.push_back(std::stoi(name));  // zombies are gone
          break;
        }
        at = end + 1;
      }
    }
    return out;
  }
  // The runs of the Tasks as failure messages show them.
  std::string Dump(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
      for (const tasks::RunRecord& r : Runs(id)) {
        out += id + "/" + r.id + " " + r.status + " error=" + r.error + " skip=" + r.skip_reason +
               " notice=" + r.chat_notification.state + "\n";
      }
    }
    return out;
  }

  tasks::Task ReadTask(const std::string& id) {
    return MUST(platform::filestore::ReadJSONFile<tasks::Task>(home_ + "/tasks/" + id + "/task.json"));
  }
  std::vector<tasks::RunRecord> Runs(const std::string& id) {
    std::vector<tasks::RunRecord> out;
    std::string dir = home_ + "/tasks/" + id + "/runs";
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() != ".json" || e.path().filename().string().starts_with(".")) continue;
      base::Result<tasks::RunRecord> r = platform::filestore::ReadJSONFile<tasks::RunRecord>(e.path().string());
      EXPECT_THAT(r, base::testing::IsOk()) << e.path();
      if (r.ok()) out.push_back(std::move(r).value());
    }
    std::sort(out.begin(), out.end(),
              [](const tasks::RunRecord& a, const tasks::RunRecord& b) { return a.created_at < b.created_at; });
    return out;
  }
  // Waits until the Scheduler saved a check of the Task after `after`.
  bool WaitChecked(const std::string& id, int64_t after, std::chrono::seconds limit) {
    return base::testing::Eventually(
        [&] {
          base::Result<tasks::Task> t =
              platform::filestore::ReadJSONFile<tasks::Task>(home_ + "/tasks/" + id + "/task.json");
          return t.ok() && t->schedule && t->schedule->last_checked_at > after;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  std::string Transcript() {
    std::string out;
    std::string dir = home_ + "/agents/main/memory";
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".md") out += Slurp(e.path().string());
    }
    return out;
  }

  base::testing::TempDir dir_;
  std::string home_ = dir_.Join("home");
  std::string faketime_file_ = dir_.Join("faketime");
  std::string shell_;
  std::string claude_;
  int64_t lead_ms_ = 0;
  int counter_ = 0;
  std::unique_ptr<MessagesServer> server_;
};

TEST_F(TasksRealTest, ASuspendAndAClosedAppEachGiveOneCaughtUpRun) {
  const int64_t anchor = RealNowMs() - 60'000;
  const std::string id = WriteHourlyTask("task_digest", "Digest", anchor);
  server_->SetResponder([](const platform::claude::testing::ReceivedRequest&) { return Reply().Text("Digest done."); });
  auto app = StartTarnwick();
  ASSERT_TRUE(WaitChecked(id, anchor, std::chrono::seconds(60))) << app->Err() << Log();
  EXPECT_TRUE(Runs(id).empty());

  // Three hours pass on the wall clock while steady time does not, as across a suspend: the
  // Scheduler sees the jump by its next tick (libfaketime's clock is not the kernel's, so no
  // setting is reported before it) and one run catches the three missed starts up.
  SetFakeOffset(3 * kHour);
  ASSERT_TRUE(base::testing::Eventually([&] { return !Runs(id).empty(); }, std::chrono::seconds(70)))
      << app->Err() << Log();
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        std::vector<tasks::RunRecord> runs = Runs(id);
        return runs.size() == 1 && runs[0].status == "succeeded" && runs[0].chat_notification.state == "posted";
      },
      std::chrono::seconds(90)))
      << Dump({id}) << Log();
  tasks::RunRecord first = Runs(id)[0];
  EXPECT_EQ(first.origin.kind, "scheduled");
  EXPECT_TRUE(first.trigger.schedule.missed);
  EXPECT_EQ(first.trigger.schedule.missed_count, 3);
  EXPECT_EQ(first.scheduled_starts.count, 3);
  EXPECT_EQ(first.final_response, "Digest done.");
  EXPECT_THAT(Transcript(), HasSubstr("[task_run:" + first.id + "]"));

  // Quit, five more hours, start: one run on the first pass after readiness.
  ::kill(app->pid, SIGTERM);
  ASSERT_EQ(app->Wait(std::chrono::seconds(60)), 0) << app->Err();
  SetFakeOffset(8 * kHour);
  const int64_t quit_check = ReadTask(id).schedule->last_checked_at;
  auto again = StartTarnwick();
  ASSERT_TRUE(WaitChecked(id, quit_check, std::chrono::seconds(60))) << again->Err() << Log();
  ASSERT_TRUE(base::testing::Eventually([&] { return Runs(id).size() == 2 && Runs(id)[1].status == "succeeded"; },
                                        std::chrono::seconds(90)))
      << Log();
  tasks::RunRecord second = Runs(id)[1];
  EXPECT_EQ(second.trigger.schedule.missed_count, 5);
  EXPECT_TRUE(second.trigger.schedule.missed);
  EXPECT_EQ(second.trigger.schedule.window_start_at, quit_check);
  ::kill(again->pid, SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
  EXPECT_EQ(Runs(id).size(), 2u);
}

TEST_F(TasksRealTest, AKillWhileRunsWorkLeavesNothingStuck) {
  const int64_t anchor = RealNowMs() - 60'000;
  std::vector<std::string> ids = {WriteHourlyTask("task_a", "Alpha", anchor), WriteHourlyTask("task_b", "Beta", anchor),
                                  WriteHourlyTask("task_c", "Gamma", anchor)};
  // The first two model requests hold their streams: two runs work, the third waits.
  server_->Push(Reply().Text({"held ", "reply"}).HangAfter(3));
  server_->Push(Reply().Text({"held ", "reply"}).HangAfter(3));
  server_->SetResponder([](const platform::claude::testing::ReceivedRequest&) { return Reply().Text("Done."); });
  auto app = StartTarnwick();
  for (const std::string& id : ids) ASSERT_TRUE(WaitChecked(id, anchor, std::chrono::seconds(60))) << Log();
  SetFakeOffset(kHour + 60'000);
  auto statuses = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& id : ids) {
      std::vector<tasks::RunRecord> runs = Runs(id);
      out[id] = runs.empty() ? "" : runs.back().status;
    }
    return out;
  };
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        std::map<std::string, std::string> s = statuses();
        int running = 0, queued = 0;
        for (auto& [id, st] : s) {
          running += st == "running";
          queued += st == "queued";
        }
        return running == 2 && queued == 1 && server_->Requests().size() >= 2;
      },
      std::chrono::seconds(90)))
      << Dump(ids) << server_->Requests().size() << " requests\n"
      << Log();
  ASSERT_TRUE(server_->WaitForHang(std::chrono::seconds(30)));
  ::kill(app->pid, SIGKILL);
  ASSERT_EQ(app->Wait(), 128 + SIGKILL);
  // No CLI outlives the program that started it.
  EXPECT_TRUE(base::testing::Eventually([&] { return ProcessesOfHome().empty(); }, std::chrono::seconds(10)))
      << ProcessesOfHome().size() << " processes left";

  // Restarted: the interrupted runs are ended or resumed, the waiting one runs; every record
  // reaches an end and every end has its marker in main's chat.
  auto again = StartTarnwick();
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        for (const std::string& id : ids) {
          for (const tasks::RunRecord& r : Runs(id)) {
            if (r.status == "queued" || r.status == "running") return false;
            if (r.chat_notification.state != "posted") return false;
          }
        }
        return true;
      },
      std::chrono::seconds(120)))
      << Log();
  std::string transcript = Transcript();
  int succeeded = 0;
  for (const std::string& id : ids) {
    std::vector<tasks::RunRecord> runs = Runs(id);
    ASSERT_EQ(runs.size(), 1u) << id;
    const tasks::RunRecord& r = runs[0];
    EXPECT_THAT(transcript, HasSubstr("[task_run:" + r.id + "]")) << id;
    if (r.status == "succeeded") ++succeeded;
    if (r.status == "failed") {
      EXPECT_THAT(r.error, HasSubstr("task run interrupted by app restart")) << id;
    }
  }
  EXPECT_GE(succeeded, 1);  // at least the one that waited ran
  ::kill(again->pid, SIGTERM);
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->Err();
}

}  // namespace
