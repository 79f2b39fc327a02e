#pragma once
// A temporary home with the default Profile's Agent "main" and the real Profile runtime set,
// whose Agents reach a fake `claude` (a shell script) through the real Claude adapter, and the
// real chat UI service over the set. Each call of the fake runs the turn script the test wrote
// for it (turn-N.sh, else turn-default.sh) with three helpers: `emit LINE` prints one
// stream-json line, `await NAME` waits until the file NAME exists in the fake's folder, and
// `tool_use`/`tool_result` print one tool call's two halves. SIGINT ends the fake with 130.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/profile_runtimes.h"
#include "base/testing/matchers.h"
#include "base/testing/temp_dir.h"
#include "domain/conversation/sessions/sessions.h"
#include "domain/conversation/ui/binding.h"
#include "domain/conversation/ui/service.h"
#include "domain/desktoplifecycle/lifecycle.h"
#include "domain/inputsources/owner.h"
#include "domain/profiles/owner.h"
#include "domain/referencedfiles/public/referencedfiles.h"
#include "platform/claude/invoker.h"
#include "platform/webapp/runtime/event.h"
#include "platform/webapp/runtime/service.h"

namespace app::testing {

inline constexpr std::string_view kFakeModel = "claude-sonnet-4-5";

// The stream-json lines of the fake's turn scripts.
inline std::string InitLine(const std::string& session) {
  return R"({"type":"system","subtype":"init","session_id":")" + session +
         R"(","tools":[],"claude_code_version":"2.1.347","model":"claude-sonnet-4-5"})";
}
inline std::string TextLine(const std::string& text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
         text + R"("}}})";
}
inline std::string MessageStartLine() {
  return R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1}}}})";
}
inline std::string ToolUseLine(const std::string& id, const std::string& name, const std::string& input) {
  return R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}}";
}
inline std::string ToolResultLine(const std::string& id, const std::string& output) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","content":")" +
         output + R"("}]}})";
}
inline std::string ResultLine(const std::string& session, const std::string& text) {
  return R"({"type":"result","subtype":"success","is_error":false,"result":")" + text + R"(","session_id":")" +
         session + R"(","usage":{"input_tokens":7,"output_tokens":5}})";
}

// A turn script: `Emit` lines and `Await` files, in order.
class TurnScript {
 public:
  TurnScript& Emit(const std::string& line) {
    text_ += "emit '" + line + "'\n";
    return *this;
  }
  TurnScript& Await(const std::string& name) {
    text_ += "await '" + name + "'\n";
    return *this;
  }
  // Ends the call with `code`, after writing `stderr_line` to its standard error.
  TurnScript& Exit(int code, const std::string& stderr_line = "") {
    if (!stderr_line.empty()) text_ += "echo '" + stderr_line + "' >&2\n";
    text_ += "exit " + std::to_string(code) + "\n";
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class FakeClaude {
 public:
  explicit FakeClaude(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/claude";
    base::testing::WriteFileOrDie(
        path_,
        "#!/bin/sh\n"
        "d='" +
            dir_ +
            "'\n"
            "trap 'exit 130' INT TERM\n"
            "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
            "echo $n > \"$d/count\"\n"
            "printf '%s\\0' \"$@\" > \"$d/argv-$n\"\n"
            "case \" $* \" in\n"
            "  *\" --input-format \"*) read -r line; printf '%s\\n' \"$line\" > \"$d/stdin-$n\" ;;\n"
            "  *) cat > \"$d/stdin-$n\" ;;\n"
            "esac\n"
            "emit() { printf '%s\\n' \"$1\"; }\n"
            "await() { while [ ! -e \"$d/$1\" ]; do sleep 0.02; done; }\n"
            "if [ -e \"$d/turn-$n.sh\" ]; then . \"$d/turn-$n.sh\"; else . \"$d/turn-default.sh\"; fi\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    SetDefault(TurnScript().Emit(InitLine("sess-default")).Emit(ResultLine("sess-default", "ok")));
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  void SetTurn(int n, const TurnScript& s) {
    base::testing::WriteFileOrDie(dir_ + "/turn-" + std::to_string(n) + ".sh", s.text());
  }
  void SetDefault(const TurnScript& s) { base::testing::WriteFileOrDie(dir_ + "/turn-default.sh", s.text()); }
  // Lets an `Await(name)` go on.
  void Go(const std::string& name) { base::testing::WriteFileOrDie(dir_ + "/" + name, ""); }
  // The prompt line the fake read in call n (1-based); empty before that call.
  std::string Stdin(int n) const {
    std::string p = dir_ + "/stdin-" + std::to_string(n);
    return std::filesystem::exists(p) ? base::testing::ReadFileOrDie(p) : "";
  }
  int Calls() const {
    std::string p = dir_ + "/count";
    return std::filesystem::exists(p) ? std::stoi(base::testing::ReadFileOrDie(p)) : 0;
  }

 private:
  std::string dir_;
  std::string path_;
};

// Every role runs on the fake through the real Claude adapter.
class FakeProviders final : public domain::agents::ProviderSource {
 public:
  explicit FakeProviders(const FakeClaude& fake) {
    platform::claude::Options o;
    o.bin = fake.path();
    o.user_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; };
    invoker_ = std::make_shared<platform::claude::Invoker>(o);
    installation_ = fake.path();
  }
  domain::agents::TargetResult ResolveTarget(std::string_view, std::string_view, std::string_view) const override {
    domain::agents::TargetResult r;
    domain::agents::InvocationTarget& t = r.resolution.target;
    t.selection = {"claude", "anthropic", std::string(kFakeModel)};
    t.installation.path = installation_;
    t.installation.resolved_path = installation_;
    t.invoker = invoker_;
    return r;
  }
  bool AvailabilityKnown() const override { return true; }
  std::vector<domain::providers::catalog::Model> Models() const override { return {}; }

 private:
  std::shared_ptr<platform::invokers::Invoker> invoker_;
  std::string installation_;
};

class SealedLaunch final : public domain::desktoplifecycle::LaunchProvider {
 public:
  domain::desktoplifecycle::LaunchState GetLaunchState() override { return {"sealed", "test"}; }
  base::Partial<domain::desktoplifecycle::LaunchState> PrepareLaunch(const base::Context&, bool) override {
    return {{"sealed", "test"}, base::Error()};
  }
  base::Registration SubscribeLaunch(std::function<void(const domain::desktoplifecycle::LaunchState&)>) override {
    return base::Registration();
  }
};

// The UI events the chat service sent, in order.
class EventRecorder {
 public:
  platform::webapp::runtime::Emitter Emitter() {
    return platform::webapp::runtime::Emitter([this](platform::webapp::runtime::Event ev) {
      std::lock_guard lock(mu_);
      events_.push_back({ev.name, ev.data});
      cv_.notify_all();
    });
  }
  // Waits up to 20 s for `n` events named `name`; their payloads.
  std::vector<std::string> WaitFor(std::string_view name, size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return NamedLocked(name).size() >= n; });
    return NamedLocked(name);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [name, data] : events_) out.push_back(name);
    return out;
  }

 private:
  std::vector<std::string> NamedLocked(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [n, data] : events_)
      if (n == name) out.push_back(data);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Its runtimes start threads that read the environment from the start (the task scheduler, the
// skills watcher): a test sets what else it needs in the environment before making one, and
// restores it after this has ended.
struct ChatWorld {
  base::testing::TempDir tmp;
  std::string home = tmp.Join("home");
  base::testing::ScopedEnv home_env{"TARNWICK_HOME", home.c_str()};
  base::testing::ScopedEnv tmpdir_env{"TMPDIR", tmp.path().c_str()};
  FakeClaude fake{tmp.Join("fake")};
  FakeProviders providers{fake};
  SealedLaunch launch;
  domain::desktoplifecycle::Owner life{&launch, [] { return base::Result<bool>(false); }};
  std::unique_ptr<domain::profiles::Owner> profiles;
  std::unique_ptr<domain::conversation::sessions::Manager> sessions;
  std::unique_ptr<domain::referencedfiles::Manager> referenced_files = domain::referencedfiles::Manager::New();
  std::unique_ptr<domain::inputsources::Owner> input_sources = domain::inputsources::Owner::OpenOwner(nullptr);
  std::unique_ptr<ProfileRuntimeSet> set;
  EventRecorder events;
  std::unique_ptr<domain::conversation::ui::ChatService> chat;

  // `emit` receives the chat events (the recorder's when absent). With `settings` the Agents
  // read their defaults from it, as in the application.
  explicit ChatWorld(platform::webapp::runtime::Emitter emit = {}, const domain::settings::Owner* settings = nullptr)
      : emit_(std::move(emit)), settings_(settings) {
    base::testing::WriteFileOrDie(home + "/USER.md", "");  // Profile content: main is made
    EXPECT_THAT(life.Start(base::Context::Background()), base::testing::IsOk());
    Open();
  }
  ~ChatWorld() {
    Close();
    life.Stop();
  }
  // As a restart does: the owners over the home are closed and opened again. A window bound
  // to the old chat service must be closed first.
  void Restart() {
    Close();
    Open();
  }
  // Waits up to 20 s for a stream of the default Profile to go idle: "chat:turn-completed"
  // goes out before the Turn's last steps end, and a message sent meanwhile is queued.
  bool WaitIdle(const std::string& agent = "main", const std::string& stream = "") {
    for (int i = 0; i < 400; ++i) {
      auto state = chat->GetChatStreamState({.profile_id = "default", .agent_id = agent, .stream = stream});
      if (state.ok() && !state->in_flight) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The day files of main's transcript, joined.
  std::string Transcript() const {
    std::string out;
    std::string mem = home + "/agents/main/memory";
    if (!std::filesystem::is_directory(mem)) return out;
    for (auto& e : std::filesystem::directory_iterator(mem))
      if (e.path().extension() == ".md") out += base::testing::ReadFileOrDie(e.path().string());
    return out;
  }

 private:
  void Open() {
    profiles = MUST(domain::profiles::Owner::Open(home, AgentScaffolder()));
    sessions = MUST(domain::conversation::sessions::Manager::Open(home + "/state/sessions.json"));
    set = MUST(ProfileRuntimeSet::New({.profiles = profiles.get(),
                                       .lifecycle = &life,
                                       .settings = settings_,
                                       .agent_providers = &providers,
                                       .agent_registry = domain::agents::NewRegistry(),
                                       .sessions = sessions.get(),
                                       .referenced_files = referenced_files.get(),
                                       .input_sources = input_sources.get()}));
    chat = std::make_unique<domain::conversation::ui::ChatService>(*set, emit_ ? emit_ : events.Emitter());
  }
  void Close() {
    chat.reset();
    if (set) set->Close();
    set.reset();
    sessions.reset();
    profiles.reset();
  }

  platform::webapp::runtime::Emitter emit_;
  const domain::settings::Owner* settings_;
};

}  // namespace app::testing
